#pragma once
// What a chat message says: content parts (text, image, file, audio, video), the four media records
// between a part and its media source, and `MessageContent` (a text, one image, or a list of parts),
// with the views that providers, counters and the Python classes read. Plain values.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/types/media_source.h"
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

inline const auto& record_spec(std::type_identity<TextPart>) {
  static const auto spec = codec::record<TextPart>("struct variant ContentPart::Text", codec::field("text", &TextPart::text));
  return spec;
}
inline const auto& record_spec(std::type_identity<ImageContent>) {
  static const auto spec = codec::record<ImageContent>("struct ImageContent", codec::field("source", &ImageContent::source),
                                                       codec::field("media_type", &ImageContent::media_type));
  return spec;
}
inline const auto& record_spec(std::type_identity<FileContent>) {
  static const auto spec = codec::record<FileContent>(
      "struct FileContent", codec::field("source", &FileContent::source),
      codec::field("media_type", &FileContent::media_type), codec::field("filename", &FileContent::filename));
  return spec;
}
inline const auto& record_spec(std::type_identity<AudioContent>) {
  static const auto spec = codec::record<AudioContent>(
      "struct AudioContent", codec::field("source", &AudioContent::source),
      codec::field("media_type", &AudioContent::media_type),
      codec::field("duration_seconds", &AudioContent::duration_seconds));
  return spec;
}
inline const auto& record_spec(std::type_identity<VideoContent>) {
  static const auto spec = codec::record<VideoContent>(
      "struct VideoContent", codec::field("source", &VideoContent::source),
      codec::field("media_type", &VideoContent::media_type),
      codec::field("duration_seconds", &VideoContent::duration_seconds));
  return spec;
}

/// One part of a multimodal message. A plain value.
struct ContentPart {
  enum class Kind : std::uint8_t { Text, Image, File, Audio, Video };
  using Variant = std::variant<TextPart, ImageContent, FileContent, AudioContent, VideoContent>;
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
inline constexpr codec::TagSpec kContentPartTag{"internally tagged enum ContentPart", "type", kContentPartNames};

template <class Source>
void read_into(Source& in, ContentPart& out) {
  codec::read_union(in, out.value, kContentPartTag);
}
template <class Writer>
void write_into(Writer& out, const ContentPart& part) {
  codec::write_union(out, part.value, kContentPartTag);
}

/// The content of a message: a text, one image, or a list of parts. Untagged in JSON: a string, an
/// image-content object (or [source, media_type]) or an array of parts. A plain value.
struct MessageContent {
  enum class Kind : std::uint8_t { Text, Image, Parts };
  using Variant = std::variant<std::string, ImageContent, std::vector<ContentPart>>;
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

inline constexpr std::string_view kUntaggedContentMismatch = "data did not match any variant of untagged enum MessageContent";

namespace detail {
/// Tries one form on a fresh reader of the captured value; false when it does not read.
template <class Capture, class T>
bool try_form(const Capture& capture, T& out) {
  try {
    using codec::read_into;
    auto in = capture.reader();
    read_into(in, out);
    return true;
  } catch (const codec::JsonError&) {
    return false;
  }
}
/// The forms tried in order (text, image, parts), but only those the value's shape allows: an object
/// can only be an image, and an array only when it holds two elements, the second a text or null.
template <class Capture>
bool read_content_by_shape(const Capture& capture, MessageContent& out) {
  const codec::Json& value = capture.json();
  if (value.is_string()) {
    out.value = value.as_string();
    return true;
  }
  const bool image_shaped =
      value.is_object() ||
      (value.is_array() && value.as_array().size() == 2 && (value.as_array()[1].is_string() || value.as_array()[1].is_null()));
  ImageContent image;
  if (image_shaped) {
    if (!try_form(capture, image)) return false;
    out.value = std::move(image);
    return true;
  }
  std::vector<ContentPart> parts;
  if (!value.is_array() || !try_form(capture, parts)) return false;
  out.value = std::move(parts);
  return true;
}

}  // namespace detail

template <class Source>
void read_into(Source& in, MessageContent& out) {
  // The common case, a plain text, is read straight from sources that can tell a string ahead.
  if constexpr (requires { in.peek() == codec::JsonReader::Next::String; }) {
    if (in.peek() == codec::JsonReader::Next::String) {
      out.value = in.read_string();
      return;
    }
  } else if constexpr (requires { in.next_is_string(); }) {
    if (in.next_is_string()) {
      out.value = in.read_string();
      return;
    }
  }
  using codec::capture_value;  // and the source's own, found by argument-dependent lookup
  const auto capture = capture_value(in);
  if constexpr (requires { capture.json(); }) {
    if (detail::read_content_by_shape(capture, out)) return;
  } else {
    std::string text;
    ImageContent image;
    std::vector<ContentPart> parts;
    if (detail::try_form(capture, text)) {
      out.value = std::move(text);
      return;
    }
    if (detail::try_form(capture, image)) {
      out.value = std::move(image);
      return;
    }
    if (detail::try_form(capture, parts)) {
      out.value = std::move(parts);
      return;
    }
  }
  in.fail(std::string(kUntaggedContentMismatch));
}

template <class Writer>
void write_into(Writer& out, const MessageContent& content) {
  std::visit(
      [&](const auto& form) {
        using codec::write_into;
        write_into(out, form);
      },
      content.value);
}

}  // namespace ploven::llm
