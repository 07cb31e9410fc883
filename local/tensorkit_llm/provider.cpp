/*
 * Runs chat generations on one engine that is loaded on demand. infer and infer_stream both go
 * through ensure_engine, which returns a guard holding the engine's lease and the generation turn,
 * and then hand a job with that guard to the frame, which also calls load_engine to fill an empty
 * slot. infer awaits the job's output; infer_stream returns the receiver of a channel that the job
 * fills. The adapter registry has its own lock and meets the engine only when load_engine copies
 * it.
 */
#include "local/tensorkit_llm/provider.h"

#include <algorithm>

#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::tensorkit_llm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProviderTarget = "ploven_llm_tensorkit::provider";

/// Runs a stream's generation as a native job that nobody awaits.
rt::Task<void> run_detached(rt::Task<void> job) {
  try {
    // The stream job turns a failed generation into an item of its channel, so such failures do
    // not surface here, where no one could receive them.
    co_await std::move(job);
  } catch (const rt::Cancelled&) {
    // refused at exit: the stream just ends
  }
}

}  // namespace

// ---- the stream channel ----

std::pair<PieceSender, PieceReceiver> piece_channel() {
  auto [sender, receiver] = local::chat::stream_channel<PieceItem>(kStreamCapacity);
  // The token must be taken before the receiver is moved out below. Sender and generation share
  // it, so a reader that goes away also releases a send blocked on a full channel.
  PieceSender pieces(std::move(sender), receiver.cancel_token());
  return {std::move(pieces), std::move(receiver)};
}

// ---- choices ----

std::string_view weight_format_name(WeightFormat format) noexcept {
  return format == WeightFormat::Gguf ? "Gguf" : "Safetensors";
}

void parse_device(const std::optional<std::string>& device) {
  // No device means "cpu". The comparison is case-sensitive, unlike choose_dtype, so "CPU" ends up
  // as unsupported.
  const std::string text = device.value_or("cpu");
  if (text == "cpu") return;
  if (text.size() > 3 && text.starts_with("cuda")) {
    throw TensorkitLlmError::model_load("CUDA device error: the tensor library is built without CUDA support");
  }
  if (text == "metal") {
    throw TensorkitLlmError::model_load("Metal device error: the tensor library is built without Metal support");
  }
  throw TensorkitLlmError::invalid_options("unsupported device: " + text);
}

tensorkit::DType choose_dtype(const std::optional<std::string>& quantization) {
  if (!quantization) return tensorkit::DType::F32;
  // "BF16" and "bf16" give the same type. An unknown name such as "q4" is no error and gives F32.
  const std::string q = codec::ascii_lower(*quantization);
  if (q == "bf16") return tensorkit::DType::BF16;
  if (q == "f16") return tensorkit::DType::F16;
  return tensorkit::DType::F32;
}

// ---- provider ----

TensorkitLlmProvider::TensorkitLlmProvider(llm::TensorkitLlmOptions options, WeightFormat preferred,
                                           unsigned threads, RepositoryAccess access)
    : options_(std::move(options)),
      model_id_(options_.base.model_id),
      preferred_format_(preferred),
      threads_(threads),
      access_(std::move(access)),
      frame_(rt::UnloadPolicy::Wait, "the local engine", [this] { return load_engine(); },
             {&TensorkitLlmError::inference, kJobFailure}),
      generation_turn_(std::make_shared<rt::Lock>()),
      adapters_(std::make_shared<rt::RwLock<std::map<std::string, AdapterRegistration>>>()) {}

std::shared_ptr<TensorkitLlmProvider> TensorkitLlmProvider::from_options(llm::TensorkitLlmOptions options,
                                                                         WeightFormat preferred_format, unsigned threads,
                                                                         RepositoryAccess access) {
  // Only an empty id is refused here. An absent one passes, and load_engine reports it when an
  // engine is first needed.
  if (options.base.model_id && options.base.model_id->empty()) {
    throw TensorkitLlmError::invalid_options("model_id must not be empty when specified");
  }
  if (options.base.device && options.base.device->empty()) {
    throw TensorkitLlmError::invalid_options("device must not be empty when specified");
  }
  // The constructor is private, which std::make_shared could not call, hence the plain new.
  return std::shared_ptr<TensorkitLlmProvider>(
      new TensorkitLlmProvider(std::move(options), preferred_format, threads, std::move(access)));
}

rt::Task<TensorkitLlmProvider::SlotGuard> TensorkitLlmProvider::ensure_engine() {
  // The lease comes before the turn, so the engine cannot be unloaded while this caller queues
  // behind another generation.
  rt::EngineSlot<Engine>::Lease lease = co_await frame_.lease();
  // This copy keeps the lock alive while the coroutine waits and then moves into the guard. There
  // turns_ is declared before turn_, so the hold is released before the lock can go.
  std::shared_ptr<rt::Lock> turns = generation_turn_;
  rt::LockHold turn = co_await turns->lock();
  co_return SlotGuard(std::move(lease), std::move(turns), std::move(turn));
}

rt::Task<std::shared_ptr<Engine>> TensorkitLlmProvider::load_engine() {
  // The registry is copied in a scope of its own so that the read lock is gone before the slow
  // repository work. Held longer, it would make register_adapter wait for the whole load. An
  // adapter registered after the copy has to wait for the next build.
  std::vector<AdapterRegistration> registered;
  {
    auto table = co_await adapters_->read();
    for (const auto& [name, entry] : *table) registered.push_back(entry);
  }
  if (!model_id_) throw TensorkitLlmError::invalid_options("model_id is required for engine init");
  std::shared_ptr<Repository> repository = open_repository(*model_id_, options_.base.revision, access_);
  const WeightListing listing = co_await list_repo_weights(*repository);
  WeightFormat format;
  // The preferred format counts only when both kinds are present. A repository with two GGUF files
  // and no safetensors loads as Gguf even if Safetensors is preferred.
  if (listing.gguf.empty() && listing.safetensors.empty()) {
    throw TensorkitLlmError::invalid_options("repo '" + *model_id_ + "' contains neither GGUF nor safetensors weights");
  } else if (listing.gguf.empty()) {
    format = WeightFormat::Safetensors;
  } else if (listing.safetensors.empty()) {
    format = WeightFormat::Gguf;
  } else {
    format = preferred_format_;
  }
  PLOVEN_EVENT(tracing::Level::Info, kProviderTarget, "tensorkit engine format auto-detect", {"repo", *model_id_},
               {"gguf_count", static_cast<std::uint64_t>(listing.gguf.size())},
               {"safetensors_count", static_cast<std::uint64_t>(listing.safetensors.size())},
               {"choice", std::string(weight_format_name(format))},
               {"pre_registered_adapters", static_cast<std::uint64_t>(registered.size())});
  std::shared_ptr<Engine> engine;
  // (Two statements, not one conditional with a co_await in each arm: coroutine rules, DEVELOPERS.md.)
  if (format == WeightFormat::Gguf) {
    // The loader gets the repository by reference. The shared pointer in this coroutine's frame
    // keeps it alive until the await is over.
    engine = std::make_shared<Engine>(co_await load_gguf(*repository, std::move(registered)));
  } else {
    engine = std::make_shared<Engine>(co_await load_safetensors(*repository, std::move(registered)));
  }
  engine->model_id = *model_id_;
  co_return engine;
}

rt::Task<void> TensorkitLlmProvider::unload() { co_await frame_.unload(); }

rt::Task<bool> TensorkitLlmProvider::is_loaded() { co_return co_await frame_.is_loaded(); }

rt::Task<std::optional<std::uint64_t>> TensorkitLlmProvider::memory_bytes() {
  (void)co_await frame_.is_loaded();  // after a load in progress
  // Looks without loading: an empty slot gives no value instead of starting a load. The lease
  // keeps the engine in place while its weights are measured.
  auto lease = frame_.slot().try_get();
  if (!lease) co_return std::nullopt;
  co_return static_cast<std::uint64_t>((*lease)->model->weight_bytes());
}

rt::Task<void> TensorkitLlmProvider::register_adapter(AdapterRegistration registration) {
  // Waits for readers of the table, but for a running load only during its brief copy.
  auto table = co_await adapters_->write();
  std::string name = registration.name;
  (*table)[name] = std::move(registration);
}

rt::Task<bool> TensorkitLlmProvider::unregister_adapter(std::string name) {
  auto table = co_await adapters_->write();
  // False when the name was not registered; TensorkitLlmModel::unload_adapter turns that into an
  // error.
  co_return table->erase(name) > 0;
}

rt::Task<std::vector<AdapterRegistration>> TensorkitLlmProvider::adapters() {
  auto table = co_await adapters_->read();
  std::vector<AdapterRegistration> out;
  for (const auto& [name, entry] : *table) out.push_back(entry);
  co_return out;
}

rt::Task<TensorkitInferenceResult> TensorkitLlmProvider::infer(std::vector<ChatTurn> turns, GenerationParams params) {
  // SlotGuard is move-only. Behind a shared pointer it can be captured by the job, and copies of
  // the job would share one guard.
  auto guard = std::make_shared<SlotGuard>(co_await ensure_engine());
  // Started once the engine and the turn are held, so the reported time leaves out loading and
  // queueing behind other generations.
  const auto start = std::chrono::steady_clock::now();
  // The engine and the turn travel with the job and are released when it ends; a caller that stops
  // waiting cancels the job, which stops before its next forward pass.
  auto job = [guard, turns = std::move(turns), params](const rt::CancelToken& cancel) {
    // With a null sink no pieces are handed out, and the whole text comes back in the output.
    return generate(**guard, turns, params, nullptr, cancel);
  };
  const rt::CancelToken cancel;
  GenerationOutput output = co_await frame_.run(cancel, std::move(job));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return TensorkitInferenceResult{std::move(output.text), output.prompt_tokens, output.completion_tokens, seconds,
                                     std::move(output.finish_reason)};
}

rt::Task<PieceReceiver> TensorkitLlmProvider::infer_stream(std::vector<ChatTurn> turns, GenerationParams params) {
  // Awaited before the channel exists, so a failed load is thrown to the caller and does not
  // become a stream item.
  auto guard = std::make_shared<SlotGuard>(co_await ensure_engine());
  auto [pieces, receiver] = piece_channel();
  // The job takes its own copy of the sender, which keeps the channel open after this coroutine
  // has returned.
  auto job = [guard, turns = std::move(turns), params, pieces]() {
    try {
      // Passes on the result of send_blocking, so generate learns from false that the reader is
      // gone.
      const PieceSink sink = [&](std::string piece) { return pieces.send_blocking(std::move(piece)); };
      GenerationOutput output = generate(**guard, turns, params, &sink, pieces.cancel_token());
      // Sent only after generate has returned, so it follows the last piece. A failure sends an
      // error item in its place, and a cancelled job sends neither.
      pieces.send_blocking(StreamFinished{std::move(output.finish_reason)});
    } catch (const rt::Cancelled&) {
      // The reader went (or the process exits): nobody reads on.
    } catch (const TensorkitLlmError& error) {
      // Handled ahead of std::exception so that the error keeps its own kind and text, without the
      // "generation failed: " prefix.
      pieces.send_blocking(error);
    } catch (const std::exception& error) {
      pieces.send_blocking(TensorkitLlmError::inference(std::string("generation failed: ") + error.what()));
    }
  };
  // Not awaited: the stream's reader follows the channel, and dropping it cancels the generation.
  rt::spawn(run_detached(frame_.run(pieces.cancel_token(), std::move(job)))).detach();
  // The generation may still be running at this point. The job's copy of the guard holds the
  // engine and the turn until it ends.
  co_return std::move(receiver);
}

}  // namespace ploven::local::tensorkit_llm
