/*
 * Presents the tensor-engine provider as a model of the model layer. complete and stream convert
 * the request with to_chat_turns and generation_params, await the provider and convert what comes
 * back, a stream by wrapping the provider's receiver in a TensorkitChunkStream. A
 * TensorkitLlmError caught before an answer or stream exists goes through to_model_error; one that
 * arrives as a stream item is thrown by next as a completion error. The adapter methods touch only
 * the provider's registry, not an engine already built.
 */
#include "local/tensorkit_llm/model.h"

#include <cmath>
#include <limits>

namespace ploven::local::tensorkit_llm {

namespace pl = ::ploven::llm;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProviderName = "tensorkit-llm";

std::uint64_t whole_milliseconds(double seconds) noexcept {
  const double ms = seconds * 1000.0;
  // Written as a negation so that NaN gives 0 too, along with zero and negative values.
  if (!(ms > 0)) return 0;
  // The constant is 2^64, the first value that does not fit. Converting such a double to the
  // integer type would be undefined, so it is capped before the cast. Smaller values are
  // truncated: 1.2345 s is 1234.5 ms and gives 1234.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::uint32_t narrow(std::uint64_t value) {
  // Saturates instead of wrapping: 5000000000 gives 4294967295, not its low 32 bits.
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

/// Channel items as model-layer chunks: pieces, then the closing chunk or the error, then the end.
class TensorkitChunkStream final : public pl::ChunkStream {
 public:
  explicit TensorkitChunkStream(PieceReceiver receiver) : receiver_(std::move(receiver)) {}

  rt::Task<std::optional<pl::StreamChunk>> next() override {
    // Once the end or an error has been delivered, further calls return the end without touching
    // the receiver.
    if (finished_) co_return std::nullopt;
    std::optional<PieceItem> item = co_await receiver_.next();
    if (!item) {
      // Every sender is gone without an end: the generation task died before finishing its work.
      finished_ = true;
      throw ploven::ServiceError::completion(ploven::CompletionErrorKind::stream(
          TensorkitLlmError::inference("the generation task ended before finishing").what()));
    }
    if (auto* error = std::get_if<TensorkitLlmError>(&*item)) {
      // Set before the throw, so a caller that calls next again after the error gets the end of
      // the stream.
      finished_ = true;
      throw ploven::ServiceError::completion(ploven::CompletionErrorKind::stream(error->what()));
    }
    pl::StreamChunk chunk;
    if (auto* end = std::get_if<StreamFinished>(&*item)) {
      finished_ = true;
      // The closing chunk carries only the finish reason. The call after it returns nullopt.
      chunk.finish_reason = std::move(end->finish_reason);
    } else {
      // The error and the end are ruled out above, so the item can only hold a string and std::get
      // cannot throw.
      chunk.delta = std::move(std::get<std::string>(*item));
    }
    co_return chunk;
  }

 private:
  // Owned by the stream, so destroying the stream drops the receiver and thereby cancels a
  // generation still running.
  PieceReceiver receiver_;
  bool finished_ = false;
};

}  // namespace

std::vector<ChatTurn> to_chat_turns(const std::vector<pl::ChatMessage>& messages) {
  // Indexed by the numeric value of message.role. The order must match the enum's, and a new role
  // needs an entry here or the lookup runs past the end.
  static constexpr const char* kRoles[] = {"system", "user", "assistant", "tool"};
  std::vector<ChatTurn> turns;
  turns.reserve(messages.size());
  for (const pl::ChatMessage& message : messages) {
    ChatTurn turn{kRoles[static_cast<std::size_t>(message.role)], {}};
    if (const auto* text = std::get_if<std::string>(&message.content.value)) {
      turn.content = *text;
    } else {
      // A flag, not a test for empty content, decides on the separator, so an empty first text
      // part still counts: "" and "b" give "\nb". A message without text parts still yields a
      // turn, with empty content.
      bool first = true;
      for (const pl::ContentPart& part : message.content.into_parts()) {
        const auto* text_part = std::get_if<pl::TextPart>(&part.value);
        if (text_part == nullptr) continue;
        if (!first) turn.content += '\n';
        turn.content += text_part->text;
        first = false;
      }
    }
    turns.push_back(std::move(turn));
  }
  return turns;
}

GenerationParams generation_params(const pl::ModelRequest& request) {
  GenerationParams params;
  params.max_tokens = request.max_tokens.value_or(512);
  // An unset temperature or top_p leaves the default of GenerationParams in place.
  if (request.temperature) params.temperature = static_cast<double>(*request.temperature);
  if (request.top_p) params.top_p = static_cast<double>(*request.top_p);
  return params;
}

pl::ChunkStreamPtr chunk_stream(PieceReceiver receiver) { return std::make_unique<TensorkitChunkStream>(std::move(receiver)); }

ploven::ServiceError to_model_error(const TensorkitLlmError& error) { return ploven::ServiceError::provider(kProviderName, error.what()); }

rt::Task<pl::ModelResponse> TensorkitLlmModel::complete(pl::ModelRequest request) {
  TensorkitInferenceResult result;
  try {
    result = co_await provider_->infer(to_chat_turns(request.messages), generation_params(request));
  } catch (const TensorkitLlmError& error) {
    throw to_model_error(error);
  }
  pl::ModelResponse response;
  response.content = std::move(result.content);
  response.model = model_id_;
  response.finish_reason = std::move(result.finish_reason);
  const std::uint32_t prompt = narrow(result.prompt_tokens), completion = narrow(result.completion_tokens);
  response.usage = pl::TokenUsage{prompt, completion, prompt + completion, 0, 0, 0, 0};
  const std::uint64_t ms = whole_milliseconds(result.total_time_secs);
  // The provider measures one duration, so it fills both millisecond fields and the first field
  // stays empty.
  response.timing = pl::RequestTiming{std::nullopt, ms, ms};
  co_return response;
}

rt::Task<pl::ChunkStreamPtr> TensorkitLlmModel::stream(pl::ModelRequest request) {
  // Declared outside the try block and filled inside it, so that only the provider call is covered
  // by the handler.
  std::optional<PieceReceiver> receiver;
  try {
    receiver.emplace(co_await provider_->infer_stream(to_chat_turns(request.messages), generation_params(request)));
  } catch (const TensorkitLlmError& error) {
    throw to_model_error(error);
  }
  co_return chunk_stream(std::move(*receiver));
}

rt::Task<void> TensorkitLlmModel::load() {
  try {
    // The guard goes at the end of the try block, which gives back the lease and the generation
    // turn at once; the engine stays in the slot. Because the turn is taken too, load also waits
    // for a generation in flight.
    auto guard = co_await provider_->ensure_engine();
  } catch (const TensorkitLlmError& error) {
    throw to_model_error(error);
  }
}

rt::Task<void> TensorkitLlmModel::unload() { co_await provider_->unload(); }

rt::Task<bool> TensorkitLlmModel::is_loaded() { co_return co_await provider_->is_loaded(); }

pl::Device TensorkitLlmModel::device() const { return pl::Device{}; }

rt::Task<std::optional<std::uint64_t>> TensorkitLlmModel::memory_bytes() { co_return co_await provider_->memory_bytes(); }

// Only records the registration. Nothing here opens the directory, so a wrong path does not fail
// in this call.
rt::Task<pl::MountedAdapter> TensorkitLlmModel::load_adapter(fs::path dir, std::string adapter_id, float scale) {
  // The call (and its argument passed by value) is made before it is awaited (coroutine rules, DEVELOPERS.md).
  rt::Task<void> registering = provider_->register_adapter(AdapterRegistration{adapter_id, dir.string(), scale});
  co_await std::move(registering);
  co_return pl::MountedAdapter{std::move(adapter_id), 0};
}

rt::Task<void> TensorkitLlmModel::unload_adapter(std::string adapter_id) {
  rt::Task<bool> unregistering = provider_->unregister_adapter(adapter_id);  // made first, as above
  // False means that no entry had this name. An engine built with the adapter is not changed by
  // removing the entry.
  if (!co_await std::move(unregistering)) {
    throw to_model_error(TensorkitLlmError::invalid_options("no adapter registered as " + adapter_id));
  }
}

rt::Task<std::vector<pl::AdapterInfo>> TensorkitLlmModel::list_adapters() {
  std::vector<pl::AdapterInfo> out;
  // A copy made under the registry's read lock, in name order. It shows what is registered, which
  // can differ from what the loaded engine was built with.
  const std::vector<AdapterRegistration> registered = co_await provider_->adapters();
  for (const AdapterRegistration& entry : registered) out.push_back({entry.name, entry.scale, entry.path, 0});
  co_return out;
}

}  // namespace ploven::local::tensorkit_llm
