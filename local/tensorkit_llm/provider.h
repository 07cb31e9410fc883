#pragma once
// TensorkitLlmProvider: chat completion on the local tensor engine, from a Hugging Face repository or
// a local directory (config.json, tokenizer.json and safetensors weights, or a GGUF file). Built from
// its options without touching disk or network; `ensure_engine` lists the repository, picks the
// format, fetches the files and builds the engine on the blocking pool, keeping it in the engine slot
// until `unload`. Registered PEFT adapters are merged into safetensors weights at build time.
//
// Concurrency: concurrent first calls share one load; a failed load leaves the slot empty and the next
// call tries again. A generation holds a lease on the engine and the provider's generation turn (the
// engine's key-value cache serves one generation at a time), and `unload` waits for the generations in
// flight, so loads and generations on one provider run one at a time. The adapter registry (a
// read-write lock) is taken by the load, only to copy it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/options/local_options.h"
#include "local/chat/stream.h"
#include "local/tensorkit_llm/generation.h"
#include "local/tensorkit_llm/repository.h"
#include "local/tensorkit/tensorkit.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::local::tensorkit_llm {

std::string_view weight_format_name(WeightFormat format) noexcept;

/// "cpu" (or none) is the CPU; "cuda…" and "metal" fail with ModelLoad (no GPU in this build); anything
/// else with InvalidOptions "unsupported device: {}". Throws TensorkitLlmError.
void parse_device(const std::optional<std::string>& device);
/// "bf16", "f16", "f32" in any case; otherwise F32 (the CPU's type).
tensorkit::DType choose_dtype(const std::optional<std::string>& quantization);

struct TensorkitInferenceResult {
  std::string content;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double total_time_secs = 0;
  std::string finish_reason = "stop";
};

/// An item of a stream: a piece of text, the end with its finish reason, or the failure that ends it.
struct StreamFinished {
  std::string finish_reason;
};
using PieceItem = std::variant<std::string, StreamFinished, TensorkitLlmError>;

/// The receiving end of a generation's stream: at most 64 items wait unread (the generation blocks
/// meanwhile). Dropping it cancels the generation, which stops before its next forward pass and
/// releases the engine. Used by one task at a time.
using PieceReceiver = local::chat::StreamReceiver<PieceItem>;

inline constexpr std::size_t kStreamCapacity = 64;

/// The sending end: blocks its (blocking-pool) thread while 64 items wait unread; false once the
/// reader is gone. Copies are further senders; the stream ends when the last one goes.
class PieceSender {
 public:
  PieceSender(rt::bounded::Sender<PieceItem> sender, rt::CancelToken cancel)
      : sender_(std::move(sender)), cancel_(std::move(cancel)) {}
  bool send_blocking(PieceItem item) const { return sender_.blocking_send(std::move(item), cancel_); }
  /// Cancelled when the reader goes: the generation's token.
  const rt::CancelToken& cancel_token() const noexcept { return cancel_; }

 private:
  rt::bounded::Sender<PieceItem> sender_;
  rt::CancelToken cancel_;
};

/// A new stream channel.
std::pair<PieceSender, PieceReceiver> piece_channel();

class TensorkitLlmProvider : public std::enable_shared_from_this<TensorkitLlmProvider> {
 public:
  /// The engine for one piece of work: a lease on the slot's engine (an unload waits for it) with the
  /// provider's generation turn. Move-only; releases both when destroyed.
  class SlotGuard {
   public:
    Engine& operator*() const noexcept { return *lease_; }
    Engine* operator->() const noexcept { return lease_.operator->(); }

   private:
    friend class TensorkitLlmProvider;
    SlotGuard(rt::EngineSlot<Engine>::Lease lease, std::shared_ptr<rt::Lock> turns, rt::LockHold turn)
        : lease_(std::move(lease)), turns_(std::move(turns)), turn_(std::move(turn)) {}
    rt::EngineSlot<Engine>::Lease lease_;
    std::shared_ptr<rt::Lock> turns_;  // outlives `turn_`
    rt::LockHold turn_;
  };

  /// Checks the options: InvalidOptions "model_id must not be empty when specified", "device must not
  /// be empty when specified". Never waits. `threads`: ggml's thread count (0: min(8, cores / 2)).
  static std::shared_ptr<TensorkitLlmProvider> from_options(llm::TensorkitLlmOptions options,
                                                            WeightFormat preferred_format = WeightFormat::Gguf,
                                                            unsigned threads = 0, RepositoryAccess access = {});

  const std::optional<std::string>& model_id() const noexcept { return model_id_; }
  const llm::TensorkitLlmOptions& options() const noexcept { return options_; }

  /// The slot's engine (loaded first when the slot is empty) with the generation turn, taken after any
  /// generation in flight has ended. Throws TensorkitLlmError; a failed load leaves the slot empty.
  rt::Task<SlotGuard> ensure_engine();
  /// Empties the slot once the generations in flight have ended. Never fails.
  rt::Task<void> unload();
  /// Whether the slot holds an engine, once the loads and unloads in progress have ended.
  rt::Task<bool> is_loaded();
  /// The loaded weights' bytes, or none.
  rt::Task<std::optional<std::uint64_t>> memory_bytes();

  /// Registers (or replaces) a PEFT adapter directory; it is merged at the next build of the engine.
  rt::Task<void> register_adapter(AdapterRegistration registration);
  rt::Task<bool> unregister_adapter(std::string name);
  rt::Task<std::vector<AdapterRegistration>> adapters();

  /// One whole answer. Throws TensorkitLlmError.
  rt::Task<TensorkitInferenceResult> infer(std::vector<ChatTurn> turns, GenerationParams params);
  /// Loads when needed, then starts the generation and returns its stream; the generation holds the
  /// engine until it ends. Throws TensorkitLlmError when the model cannot be loaded.
  rt::Task<PieceReceiver> infer_stream(std::vector<ChatTurn> turns, GenerationParams params);

 private:
  TensorkitLlmProvider(llm::TensorkitLlmOptions options, WeightFormat preferred, unsigned threads,
                       RepositoryAccess access);
  rt::Task<std::shared_ptr<Engine>> load_engine();
  rt::Task<Engine> load_gguf(Repository& repository, std::vector<AdapterRegistration> adapters);
  rt::Task<Engine> load_safetensors(Repository& repository, std::vector<AdapterRegistration> adapters);
  std::shared_ptr<tensorkit::Backend> backend();

  // What a failure of the provider's jobs that is no TensorkitLlmError becomes: a generation's an
  // Inference error (the frame's), a load's a ModelLoad error.
  static constexpr std::string_view kJobFailure = "blocking task failed: ";
  static constexpr rt::Failures<TensorkitLlmError> kLoadFailure{&TensorkitLlmError::model_load, kJobFailure};

  llm::TensorkitLlmOptions options_;
  std::optional<std::string> model_id_;
  WeightFormat preferred_format_;
  unsigned threads_;
  RepositoryAccess access_;
  rt::BackendFrame<Engine, TensorkitLlmError> frame_;
  std::shared_ptr<rt::Lock> generation_turn_;
  std::shared_ptr<rt::RwLock<std::map<std::string, AdapterRegistration>>> adapters_;
};

using TensorkitLlmProviderPtr = std::shared_ptr<TensorkitLlmProvider>;

}  // namespace ploven::local::tensorkit_llm
