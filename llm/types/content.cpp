/*
 * Implements the views of a message's content, each of which branches on whether it holds a text,
 * one image or a list of parts. The text and into_parts views return copies, while the media views
 * return pointers into the message.
 */
#include "llm/types/content.h"

namespace ploven::llm {

// These match the extern template declarations in the header, which stop including files from
// instantiating the templates themselves.
template struct VariantValue<TextPart, ImageContent, FileContent, AudioContent, VideoContent>;
template struct VariantValue<std::string, ImageContent, std::vector<ContentPart>>;

namespace {

// The media records of the parts of one kind, in order.
template <class Media>
std::vector<const Media*> parts_of(const MessageContent& content) {
  // The pointers refer into the content's own part list, so they last only while that list is
  // alive and unchanged.
  std::vector<const Media*> found;
  if (const auto* parts = content.get_if<std::vector<ContentPart>>()) {
    for (const ContentPart& part : *parts) {
      if (const auto* media = part.get_if<Media>()) found.push_back(media);
    }
  }
  return found;
}

}  // namespace

std::optional<std::string> MessageContent::text_content() const {
  if (const auto* text = get_if<std::string>()) return *text;
  const auto* parts = get_if<std::vector<ContentPart>>();
  if (parts == nullptr) return std::nullopt;
  // Stays empty until a text part is found, so no text differs from empty text: parts "" and "b"
  // give "\nb".
  std::optional<std::string> joined;
  for (const ContentPart& part : *parts) {
    const auto* text = part.get_if<TextPart>();
    if (text == nullptr) continue;
    if (joined) {
      *joined += '\n';
      *joined += text->text;
    } else {
      joined = text->text;
    }
  }
  return joined;
}

std::vector<ContentPart> MessageContent::into_parts() const {
  if (const auto* text = get_if<std::string>()) return {ContentPart::text(*text)};
  if (const auto* image = get_if<ImageContent>()) return {ContentPart{*image}};
  // Text and a single image have already returned, which leaves the part list.
  return *get_if<std::vector<ContentPart>>();
}

std::vector<const ImageContent*> MessageContent::image_parts() const {
  // A lone image is not in a part list, so parts_of would miss it.
  if (const auto* image = get_if<ImageContent>()) return {image};
  return parts_of<ImageContent>(*this);
}

std::vector<const FileContent*> MessageContent::file_parts() const { return parts_of<FileContent>(*this); }
std::vector<const AudioContent*> MessageContent::audio_parts() const { return parts_of<AudioContent>(*this); }
std::vector<const VideoContent*> MessageContent::video_parts() const { return parts_of<VideoContent>(*this); }

}  // namespace ploven::llm
