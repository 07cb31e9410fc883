/*
 * Two error types meet here: OmniengineError, thrown for bad options while a provider is built,
 * and ServiceError, which the requests throw. Both complete and stream send their messages through
 * convert_messages, discard the result and then fail, so the conversion serves them as validation.
 * Loading and the adapter changes fail at once, while unloading and the state queries answer
 * without an engine. No call changes the provider, so the order of calls does not matter.
 */
#include "local/omniengine/provider.h"

#include "platform/codec/base64.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::omniengine {

namespace {

constexpr const char* kContentTarget = "ploven::content";

// The detail is appended for every kind but EngineUnavailable, whose text is fixed. The return
// after the switch is reached only by a value outside the enumerators.
std::string display(OmniengineError::Kind kind, const std::string& detail) {
  switch (kind) {
    case OmniengineError::Kind::InvalidOptions: return "omniengine invalid options: " + detail;
    case OmniengineError::Kind::Init: return "omniengine init failed: " + detail;
    case OmniengineError::Kind::Inference: return "omniengine inference failed: " + detail;
    case OmniengineError::Kind::EngineUnavailable:
      return "omniengine engine not available: compile with the `engine` feature";
    case OmniengineError::Kind::AdapterMount: return "omniengine adapter mount failed: " + detail;
  }
  return detail;
}

// Gives an image or throws ServiceError; no source is skipped silently. A file path is passed on
// without opening the file, so a missing file is not noticed here.
EngineImage convert_image(const llm::ImageSource& source) {
  using Kind = llm::ImageSource::Kind;
  switch (source.kind()) {
    case Kind::Url:
      throw ServiceError::unsupported(
          "omniengine backend does not fetch image URLs -- pass an ImageSource::File or ImageSource::Base64 instead");
    case Kind::Base64:
      // The decoder's own exception is turned into a ServiceError, so callers of convert_messages
      // meet one error type for a refused image, with the decoder's reason kept in the text.
      try {
        return {codec::base64_decode_strict(std::get<llm::source::Base64>(source.value).data)};
      } catch (const codec::Base64Error& error) {
        throw ServiceError::unsupported(std::string("omniengine backend could not decode base64 image data: ") +
                                            error.what());
      }
    case Kind::File: return {std::get<llm::source::File>(source.value).path};
    case Kind::ProviderFile: {
      const auto& file = std::get<llm::source::ProviderFile>(source.value);
      // The event carries the provider and the file id, which the error thrown below leaves out.
      PLOVEN_EVENT(tracing::Level::Warn, kContentTarget,
                   "omniengine: ProviderFile not supported by local inference backend; dropped. Provider file "
                   "references describe remote, cloud-hosted assets, but omniengine runs entirely on-device and cannot "
                   "resolve them. Materialise the image into ImageSource::File or ImageSource::Base64 before sending.",
                   {"provider", std::string(llm::variant_name(file.provider))}, {"id", file.id});
      throw ServiceError::unsupported(
          "omniengine backend does not support ImageSource::ProviderFile -- local inference cannot resolve remote "
          "provider file references; pass an ImageSource::File or ImageSource::Base64 instead");
    }
    case Kind::Handle: {
      const auto& handle = std::get<llm::source::Handle>(source.value);
      PLOVEN_EVENT(tracing::Level::Warn, kContentTarget,
                   "omniengine: ContentHandle not supported by local inference backend; dropped. Content handles point "
                   "at externally-stored bytes that the local engine cannot dereference. Resolve the handle to "
                   "ImageSource::File or ImageSource::Base64 before sending.",
                   {"handle", handle.handle.debug()});
      throw ServiceError::unsupported(
          "omniengine backend does not support ImageSource::Handle -- local inference cannot dereference external "
          "content handles; pass an ImageSource::File or ImageSource::Base64 instead");
    }
  }
  throw ServiceError::unsupported("omniengine backend does not support this image source");
}

}  // namespace

OmniengineError::OmniengineError(Kind kind, std::string detail) : Error(display(kind, detail)), kind_(kind) {}

// Gives one output message per input message, even when it ends up with neither text nor images,
// so positions in the two lists correspond. Parts that are neither text nor image are left out
// without an error.
std::vector<EngineMessage> convert_messages(const std::vector<llm::ChatMessage>& messages) {
  std::vector<EngineMessage> out;
  out.reserve(messages.size());
  for (const llm::ChatMessage& message : messages) {
    EngineMessage converted{message.role, {}, {}};
    if (const auto* text = std::get_if<std::string>(&message.content.value)) {
      converted.text = *text;
    } else {
      // The flag records that a text part was seen, not that the text is non-empty: parts "" and
      // "b" give "\nb". An image adds no separator, so "a", image, "b" gives "a\nb" and one image;
      // where the image stood between the texts is not kept.
      bool first = true;
      for (const llm::ContentPart& part : message.content.into_parts()) {
        if (const auto* text_part = std::get_if<llm::TextPart>(&part.value)) {
          if (!first) converted.text += '\n';
          converted.text += text_part->text;
          first = false;
        } else if (const auto* image = std::get_if<llm::ImageContent>(&part.value)) {
          converted.images.push_back(convert_image(image->source));
        }
      }
    }
    out.push_back(std::move(converted));
  }
  return out;
}

ServiceError engine_unavailable_error() {
  return ServiceError::provider("omniengine", OmniengineError::engine_unavailable().what());
}

std::shared_ptr<OmniengineProvider> OmniengineProvider::from_options(llm::OmniengineOptions options) {
  const std::optional<std::string>& model_id = options.base.model_id;
  if (!model_id || model_id->empty()) throw OmniengineError::invalid_options("model_id must not be empty");
  if (options.base.tokenizer_repo) {
    PLOVEN_EVENT(tracing::Level::Warn, "ploven::omniengine",
                 "OmniengineOptions.tokenizer_repo is ignored \xE2\x80\x94 omniengine has no separate-tokenizer-repo "
                 "hook; switch to the tensorkit backend if you need it",
                 {"tokenizer_repo", *options.base.tokenizer_repo});
  }
  // The id is copied before the options are moved in the next statement, because model_id refers
  // into those options.
  std::string id = *model_id;
  return std::shared_ptr<OmniengineProvider>(new OmniengineProvider(std::move(options), std::move(id)));
}

// The co_return after the throw is never reached, but it makes the function a coroutine: the
// errors are raised inside the body and go to the task instead of leaving the call as an ordinary
// throw. The other operations that fail here are built the same way.
rt::Task<llm::ModelResponse> OmniengineProvider::complete(llm::ModelRequest request) {
  convert_messages(request.messages);  // a refused image is reported before the missing engine
  throw engine_unavailable_error();
  co_return llm::ModelResponse{};
}

rt::Task<llm::ChunkStreamPtr> OmniengineProvider::stream(llm::ModelRequest request) {
  convert_messages(request.messages);
  throw engine_unavailable_error();
  co_return nullptr;
}

rt::Task<void> OmniengineProvider::load() {
  throw engine_unavailable_error();
  co_return;
}

// Succeeds because there is nothing to release, which agrees with is_loaded answering false.
rt::Task<void> OmniengineProvider::unload() { co_return; }

rt::Task<bool> OmniengineProvider::is_loaded() { co_return false; }

// An absent device and one that does not parse both give the default Device, so a caller cannot
// tell the two apart from the result.
llm::Device OmniengineProvider::device() const {
  if (!options_.base.device) return llm::Device{};
  try {
    return llm::Device::parse(*options_.base.device);
  } catch (const std::exception&) {
    return llm::Device{};
  }
}

// No value means that the amount is not known, which differs from a reported zero.
rt::Task<std::optional<std::uint64_t>> OmniengineProvider::memory_bytes() { co_return std::nullopt; }

rt::Task<llm::MountedAdapter> OmniengineProvider::load_adapter(std::filesystem::path, std::string, float) {
  throw engine_unavailable_error();
  co_return llm::MountedAdapter{};
}

rt::Task<void> OmniengineProvider::unload_adapter(std::string) {
  throw engine_unavailable_error();
  co_return;
}

rt::Task<std::vector<llm::AdapterInfo>> OmniengineProvider::list_adapters() { co_return std::vector<llm::AdapterInfo>{}; }

}  // namespace ploven::local::omniengine
