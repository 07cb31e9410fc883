#pragma once
// What a chat message says: content parts (text, image, file, audio, video), the four media records
// between a part and its media source, and `MessageContent` (a text, one image, or a list of parts),
// with the views that providers, counters and the Python classes read. Plain values; their JSON forms are
// in content_codec.h.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/types/media_source.h"
#include "llm/types/variant_value.h"
#include "platform/core/variant_kind.h"

namespace ploven::llm {

/// A text part's one field.
struct TextPart {
  std::string text;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};

struct ImageContent {
  ImageSource source;
  std::optional<std::string> media_type;
  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

/// A document; the only media record whose media type is required.
struct FileContent {
  ImageSource source;
  std::string media_type;
  std::optional<std::string> filename;
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

struct AudioContent {
  ImageSource source;
  std::optional<std::string> media_type;
  std::optional<float> duration_seconds;
  friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

/// The same fields as audio.
struct VideoContent {
  ImageSource source;
  std::optional<std::string> media_type;
  std::optional<float> duration_seconds;
  friend bool operator==(const VideoContent&, const VideoContent&) = default;
};

extern template struct VariantValue<TextPart, ImageContent, FileContent, AudioContent, VideoContent>;

/// One part of a multimodal message. A plain value.
struct ContentPart {
  enum class Kind : std::uint8_t { Text, Image, File, Audio, Video };
  using Variant = VariantValue<TextPart, ImageContent, FileContent, AudioContent, VideoContent>;
  Variant value;

  static ContentPart text(std::string text) { return {TextPart{std::move(text)}}; }
  Kind kind() const noexcept { return variant_kind<Kind::Video>(value); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

inline constexpr std::array<std::string_view, 5> kContentPartNames = {"text", "image", "file", "audio", "video"};

extern template struct VariantValue<std::string, ImageContent, std::vector<ContentPart>>;

/// The content of a message: a text, one image, or a list of parts. Untagged in JSON: a string, an
/// image-content object (or [source, media_type]) or an array of parts. A plain value.
struct MessageContent {
  enum class Kind : std::uint8_t { Text, Image, Parts };
  using Variant = VariantValue<std::string, ImageContent, std::vector<ContentPart>>;
  Variant value;

  Kind kind() const noexcept { return variant_kind<Kind::Parts>(value); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  /// Text: the text (also when empty); Parts: the texts of the text parts joined by "\n", nothing when
  /// there is none; Image: nothing.
  std::optional<std::string> text_content() const;
  /// Every form as a list of parts (copies).
  std::vector<ContentPart> into_parts() const;
  /// The image contents (of an Image, or of the image parts), in order; references into this value.
  std::vector<const ImageContent*> image_parts() const;
  std::vector<const FileContent*> file_parts() const;
  std::vector<const AudioContent*> audio_parts() const;
  std::vector<const VideoContent*> video_parts() const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

}  // namespace ploven::llm
