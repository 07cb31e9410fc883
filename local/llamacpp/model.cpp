/*
 * Translates between the model layer and the llama.cpp provider in both directions. Requests are
 * flattened to text messages plus three sampling values and handed to the provider's coroutines;
 * results, chunks and errors are converted on the way back. A backend error from a completion, a
 * load or a mount is caught and rethrown as a provider error, whereas a stream's failures travel
 * as items and are converted when the reader takes them. Adapter sizes are read from disk at the
 * time of the call, so they describe the file as it is then.
 */
#include "local/llamacpp/model.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "platform/codec/text.h"

namespace ploven::local::llamacpp {

namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return codec::utf8_lossy(path.native()); }

Sampling sampling_of(const llm::ModelRequest& request) {
  return Sampling{request.temperature, request.top_p, request.max_tokens};
}

/// The items of a backend stream as model-layer chunks; after a failure, the end.
class ModelChunkStream final : public llm::ChunkStream {
 public:
  explicit ModelChunkStream(ChunkReceiver receiver) : receiver_(std::move(receiver)) {}

  rt::Task<std::optional<llm::StreamChunk>> next() override {
    // Once the stream has ended the receiver is not awaited again, so further calls keep returning
    // nullopt.
    if (ended_) co_return std::nullopt;
    std::optional<StreamItem> item = co_await receiver_.next();
    if (!item) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (auto* error = std::get_if<LlamaCppError>(&*item)) {
      // Set before the throw, so the call after a failure reports the end instead of waiting on
      // the receiver.
      ended_ = true;
      throw ServiceError::completion(CompletionErrorKind::stream(error->what()));
    }
    InferenceChunk& chunk = std::get<InferenceChunk>(*item);
    llm::StreamChunk out;
    out.delta = std::move(chunk.delta);
    out.finish_reason = std::move(chunk.finish_reason);
    co_return out;
  }

 private:
  ChunkReceiver receiver_;
  bool ended_ = false;
};

/// The GGUF file an adapter argument names: the file itself, or the one ".gguf" file of a directory.
fs::path adapter_file(const fs::path& given) {
  std::error_code error;
  // With an error code a missing path counts as "not a directory" and is returned unchanged; the
  // provider's own existence check then reports it.
  if (!fs::is_directory(given, error)) return given;
  std::optional<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(given, error)) {
    // The comparison is case-sensitive: "a.GGUF" is passed over.
    if (entry.path().extension() != ".gguf") continue;
    // Directory order is unspecified, so taking the first of two files could mount a different
    // adapter from one machine to the next.
    if (found) {
      throw LlamaCppError::adapter_mount("more than one .gguf file in adapter directory " + path_text(given));
    }
    found = entry.path();
  }
  if (!found) throw LlamaCppError::adapter_mount("no .gguf adapter file in " + path_text(given));
  return *found;
}

}  // namespace

// The model layer's roles and the local engines' are one list in one order, so a role converts by its value.
static_assert(static_cast<int>(llm::Role::System) == static_cast<int>(ChatRole::System) &&
              static_cast<int>(llm::Role::User) == static_cast<int>(ChatRole::User) &&
              static_cast<int>(llm::Role::Assistant) == static_cast<int>(ChatRole::Assistant) &&
              static_cast<int>(llm::Role::Tool) == static_cast<int>(ChatRole::Tool));

std::vector<ChatMessageInput> to_chat_inputs(const std::vector<llm::ChatMessage>& messages) {
  std::vector<ChatMessageInput> inputs;
  inputs.reserve(messages.size());
  for (const llm::ChatMessage& message : messages) {
    // The cast is valid only while the static_assert above holds; a role added to one enum needs
    // its counterpart at the same position in the other.
    ChatMessageInput input{static_cast<ChatRole>(message.role), {}};
    if (const auto* text = std::get_if<std::string>(&message.content.value)) {
      input.text = *text;
    } else {
      bool first = true;
      for (const llm::ContentPart& part : message.content.into_parts()) {
        const auto* text_part = std::get_if<llm::TextPart>(&part.value);
        if (text_part == nullptr) continue;
        // The flag, not an empty `input.text`, decides on the separator, so empty parts keep their
        // place: "a", an image and "b" give "a\nb", while "" and "b" give "\nb".
        if (!first) input.text += '\n';
        input.text += text_part->text;
        first = false;
      }
    }
    // A message without text parts is still added, with empty text, so inputs and messages match
    // one to one.
    inputs.push_back(std::move(input));
  }
  return inputs;
}

ServiceError to_model_error(const LlamaCppError& error) { return ServiceError::provider("llamacpp", error.what()); }

std::uint64_t whole_milliseconds(double seconds) noexcept {
  const double ms = seconds * 1000.0;
  // Written as a negation because NaN fails every comparison and must also end up as 0.
  if (!(ms > 0)) return 0;
  // The literal is 2^64, which a double holds exactly. Converting a double of that size or more to
  // 64 bits is undefined, so it is caught before the cast; 1.2345 seconds passes both tests and
  // becomes 1234.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

llm::ModelResponse to_model_response(InferenceResult result) {
  llm::ModelResponse response;
  response.content = std::move(result.content);
  response.model = std::move(result.model);
  response.finish_reason = std::move(result.finish_reason);
  response.usage = llm::TokenUsage{result.usage.prompt_tokens, result.usage.completion_tokens, result.usage.total_tokens,
                                   0, 0, 0, 0};
  const std::uint64_t ms = whole_milliseconds(result.usage.total_time_sec);
  response.timing = llm::RequestTiming{std::nullopt, ms, ms};
  return response;
}

std::string LlamaCppModel::model_id() const { return provider_->model_id().value_or("llamacpp"); }

rt::Task<llm::ModelResponse> LlamaCppModel::complete(llm::ModelRequest request) {
  try {
    InferenceResult result = co_await provider_->complete(to_chat_inputs(request.messages), sampling_of(request));
    co_return to_model_response(std::move(result));
  } catch (const LlamaCppError& error) {
    throw to_model_error(error);
  }
}

rt::Task<llm::ChunkStreamPtr> LlamaCppModel::stream(llm::ModelRequest request) {
  // No translation of errors is needed here: the provider loads and generates in a task of its
  // own, and what fails there arrives through the receiver.
  ChunkReceiver receiver = provider_->stream(to_chat_inputs(request.messages), sampling_of(request));
  co_return std::make_unique<ModelChunkStream>(std::move(receiver));
}

rt::Task<void> LlamaCppModel::load() {
  try {
    co_await provider_->load();
  } catch (const LlamaCppError& error) {
    throw to_model_error(error);
  }
}

rt::Task<void> LlamaCppModel::unload() { co_await provider_->unload(); }

rt::Task<bool> LlamaCppModel::is_loaded() { co_return co_await provider_->is_loaded(); }

llm::Device LlamaCppModel::device() const {
  const std::optional<std::string>& text = provider_->options().base.device;
  if (!text) return llm::Device{};
  try {
    return llm::Device::parse(*text);
  } catch (const std::exception&) {
    // A device text that does not parse gives the same default as no text, so this getter does not
    // fail on a bad option.
    return llm::Device{};
  }
}

rt::Task<std::optional<std::uint64_t>> LlamaCppModel::memory_bytes() { co_return co_await provider_->memory_bytes(); }

rt::Task<llm::MountedAdapter> LlamaCppModel::load_adapter(fs::path dir, std::string adapter_id, float scale) {
  try {
    fs::path file = adapter_file(dir);
    std::error_code error;
    // Read before `file` is moved into the mount call. A failed read does not stop the mount; the
    // size is then reported as 0.
    const std::uintmax_t size = fs::file_size(file, error);
    co_await provider_->mount_adapter(std::move(file), adapter_id, scale);
    co_return llm::MountedAdapter{std::move(adapter_id), error ? 0 : static_cast<std::uint64_t>(size)};
  } catch (const LlamaCppError& error) {
    throw to_model_error(error);
  }
}

rt::Task<void> LlamaCppModel::unload_adapter(std::string adapter_id) {
  // The provider answers false for a name it does not hold, and only this layer makes that an
  // error.
  const bool removed = co_await provider_->unmount_adapter(adapter_id);
  if (!removed) throw to_model_error(LlamaCppError::adapter_mount("no adapter mounted as " + adapter_id));
  co_return;
}

rt::Task<std::vector<llm::AdapterInfo>> LlamaCppModel::list_adapters() {
  std::vector<llm::AdapterInfo> infos;
  // The provider returns copies of its entries, so its adapter table is not locked while the file
  // sizes are read below.
  const std::vector<AdapterEntry> entries = co_await provider_->adapters();
  for (const AdapterEntry& entry : entries) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(entry.path, error);
    // An adapter whose file was deleted after mounting is still listed, with size 0.
    infos.push_back({entry.name, entry.scale, path_text(entry.path), error ? 0 : static_cast<std::uint64_t>(size)});
  }
  co_return infos;
}

}  // namespace ploven::local::llamacpp
