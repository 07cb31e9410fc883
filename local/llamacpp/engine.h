#pragma once
// The llama.cpp engine: a loaded GGUF model, the LoRA adapters initialised for it, and one generation.
// Every function here blocks and runs on the runtime's blocking pool. A build without llama.cpp has
// the same functions; `load_engine` then fails with the engine-unavailable error, and nothing else can
// be reached.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/llamacpp/chat.h"
#include "platform/runtime/cancel.h"

namespace ploven::local::llamacpp {

/// Whether this build carries llama.cpp.
bool engine_available() noexcept;

/// A loaded model: immutable, shared by every generation on it (each keeps its own reference, so an
/// unloaded engine lives until the last generation ends).
class Engine;
using EnginePtr = std::shared_ptr<const Engine>;

/// A LoRA adapter initialised for one engine's model; keeps that engine alive. Its activation on a
/// context is serialised by its own mutex.
class Adapter;
using AdapterPtr = std::shared_ptr<Adapter>;

struct EngineSettings {
  std::filesystem::path path;
  /// Reported as the model of every result.
  std::string model_name;
  /// The context size of every generation; unset: sized per request (prompt plus max_tokens, at most
  /// the model's training context; without max_tokens the prompt plus 2048 positions at first, grown
  /// as the generation needs, up to the training context).
  std::optional<std::uint32_t> context_length;
  std::optional<std::uint32_t> n_gpu_layers;
  /// ggml's threads for every generation, at most; 0: the default, min(8, usable CPUs / 2). A generation
  /// takes its count from the pool policy: capped by the model's width, fewer on a loaded machine.
  unsigned threads = 0;
};

/// Loads the model; a cancelled `cancel` stops the load between its tensors (ModelLoad). Throws
/// LlamaCppError (ModelLoad, or EngineUnavailable without llama.cpp).
EnginePtr load_engine(const EngineSettings& settings, const rt::CancelToken& cancel = {});

const std::string& engine_model_name(const Engine& engine) noexcept;
/// The bytes of the model's weights.
std::uint64_t engine_memory_bytes(const Engine& engine) noexcept;

/// Initialises the adapter file at `path` for `engine`. Throws LlamaCppError (AdapterMount) with
/// "lora_adapter_init failed for initial adapter '<path>': <reason>".
AdapterPtr init_adapter(const EnginePtr& engine, const std::filesystem::path& path);

/// An adapter as a generation applies it.
struct ActiveAdapter {
  AdapterPtr adapter;
  float scale = 1.0F;
};

/// Where a generation's pieces go: each token's text (a stream), or nowhere until the result (a
/// completion). `send` returns false when the reader is gone, which stops the generation quietly.
struct GenerationSink {
  std::function<bool(InferenceChunk)> send;  // empty: collect the text into the result
  /// Cancelled by a caller that gave up (or by the process's exit): polled before every token and by
  /// llama.cpp after every graph node of a decode, so the generation stops within one node
  /// (rt::Cancelled).
  rt::CancelToken cancel;
};

/// One generation: prompt from the model's chat template (user text kept as data), prompt decode,
/// sampling until end-of-generation, the token budget or the full context. For a stream the last
/// chunk carries the finish reason and the returned result is not used. Throws LlamaCppError
/// (Inference, AdapterMount), or rt::Cancelled once the sink's token is cancelled.
InferenceResult generate(const EnginePtr& engine, const std::vector<ChatMessageInput>& messages, const Sampling& sampling,
                         const std::vector<ActiveAdapter>& adapters, const GenerationSink& sink);

/// The default thread count of generations: min(8, usable CPUs / 2), at least 1.
unsigned default_generation_threads() noexcept;

/// How many generations of `threads` threads each may run at once on one model: the model's thread
/// budget (the usable CPUs) over `threads`, at least 1. The others wait in the model's queue.
unsigned concurrent_generations(unsigned threads) noexcept;

/// Counts over every generation of the process, for tests and benchmarks.
struct GenerationCounters {
  std::uint64_t decoded_tokens = 0;   // tokens of successful decodes (prompt tokens included)
  std::uint64_t aborted_decodes = 0;  // decodes stopped by a cancellation
  std::uint64_t contexts_opened = 0;   // llama.cpp contexts made (grown ones included)
  std::uint64_t context_positions = 0; // their positions, summed
  std::uint64_t contexts_grown = 0;    // contexts that replaced a full one, its cache carried over
};
GenerationCounters generation_counters() noexcept;

}  // namespace ploven::local::llamacpp
