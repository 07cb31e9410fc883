#pragma once
// The JSON forms of the message-content values (content.h): the media records as records, a content
// part tagged by "type", and `MessageContent` untagged (a string, an image content, or a list of parts).
// Included only where these values are read or written.

#include "llm/types/content.h"
#include "llm/types/media_source_codec.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"
#include "platform/codec/tagged.h"

namespace ploven::llm {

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

inline constexpr codec::TagSpec kContentPartTag{"internally tagged enum ContentPart", "type", kContentPartNames};

template <class Source>
void read_into(Source& in, ContentPart& out) {
  codec::read_union(in, out.value, kContentPartTag);
}
template <class Writer>
void write_into(Writer& out, const ContentPart& part) {
  codec::write_union(out, part.value, kContentPartTag);
}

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
