#pragma once
// Media that a model or a compute job produced: one `MediaOutput` (a link, base64 bytes or text, with
// its format, size and provider metadata) and the four records that add what is known about its kind.
// Plain values; 32-bit floats are narrowed when read and written as the double equal to them in JSON
// values (as the shortest 32-bit text in JSON text).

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

inline const auto& record_spec(std::type_identity<MediaOutput>) {
  static const auto spec = codec::record<MediaOutput>(
      "struct MediaOutput", codec::field("url", &MediaOutput::url), codec::field("base64", &MediaOutput::base64),
      codec::field("raw_content", &MediaOutput::raw_content), codec::field("media_type", &MediaOutput::media_type),
      codec::field("file_size", &MediaOutput::file_size), codec::field("metadata", &MediaOutput::metadata));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeneratedImage>) {
  static const auto spec =
      codec::record<GeneratedImage>("struct GeneratedImage", codec::field("media", &GeneratedImage::media),
                                    codec::field("width", &GeneratedImage::width),
                                    codec::field("height", &GeneratedImage::height));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeneratedVideo>) {
  static const auto spec = codec::record<GeneratedVideo>(
      "struct GeneratedVideo", codec::field("media", &GeneratedVideo::media), codec::field("width", &GeneratedVideo::width),
      codec::field("height", &GeneratedVideo::height), codec::field("duration_seconds", &GeneratedVideo::duration_seconds),
      codec::field("fps", &GeneratedVideo::fps));
  return spec;
}
inline const auto& record_spec(std::type_identity<GeneratedAudio>) {
  static const auto spec = codec::record<GeneratedAudio>(
      "struct GeneratedAudio", codec::field("media", &GeneratedAudio::media),
      codec::field("duration_seconds", &GeneratedAudio::duration_seconds),
      codec::field("sample_rate", &GeneratedAudio::sample_rate), codec::field("channels", &GeneratedAudio::channels));
  return spec;
}
inline const auto& record_spec(std::type_identity<Generated3DModel>) {
  static const auto spec = codec::record<Generated3DModel>(
      "struct Generated3DModel", codec::field("media", &Generated3DModel::media),
      codec::field("vertex_count", &Generated3DModel::vertex_count),
      codec::field("face_count", &Generated3DModel::face_count),
      codec::field("has_textures", &Generated3DModel::has_textures),
      codec::field("has_animations", &Generated3DModel::has_animations));
  return spec;
}

}  // namespace ploven::llm
