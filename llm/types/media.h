#pragma once
// Media that a model or a compute job produced: one `MediaOutput` (a link, base64 bytes or text, with
// its format, size and provider metadata) and the four records that add what is known about its kind.
// Plain values; their record forms are in media_codec.h.

#include <cstdint>
#include <optional>
#include <string>

#include "llm/types/media_source.h"
#include "platform/codec/json.h"

namespace ploven::llm {

struct MediaOutput {
  std::optional<std::string> url;
  std::optional<std::string> base64;
  std::optional<std::string> raw_content;
  MediaType media_type;
  std::optional<std::uint64_t> file_size;
  codec::Json metadata;
  friend bool operator==(const MediaOutput&, const MediaOutput&) = default;
};

struct GeneratedImage {
  MediaOutput media;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  friend bool operator==(const GeneratedImage&, const GeneratedImage&) = default;
};

struct GeneratedVideo {
  MediaOutput media;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<float> duration_seconds;
  std::optional<float> fps;
  friend bool operator==(const GeneratedVideo&, const GeneratedVideo&) = default;
};

struct GeneratedAudio {
  MediaOutput media;
  std::optional<float> duration_seconds;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint8_t> channels;
  friend bool operator==(const GeneratedAudio&, const GeneratedAudio&) = default;
};

struct Generated3DModel {
  MediaOutput media;
  std::optional<std::uint64_t> vertex_count;
  std::optional<std::uint64_t> face_count;
  bool has_textures = false;
  bool has_animations = false;
  friend bool operator==(const Generated3DModel&, const Generated3DModel&) = default;
};

}  // namespace ploven::llm
