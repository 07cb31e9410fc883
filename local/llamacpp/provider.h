#pragma once
// LlamaCppProvider: chat completion on a GGUF model through llama.cpp, on this machine. Built from its
// options without touching disk or network; the model is loaded by `load` or by the first inference
// call (from a local path, or from the hub through the model cache) and kept in the engine slot until
// `unload`. LoRA adapters (the options' initial ones, mounted after every fresh load, and those mounted
// later) live in the adapter table and are activated on every generation's own context.
//
// Concurrency: the engine slot serves its loads and unloads one at a time; the adapter table is a
// read-write lock of the runtime, taken inside the slot's turn by a load and an unload. A load keeps the
// turn until the model is in and its initial adapters are mounted, so concurrent first calls load once. Generations hold no lock: each keeps its own engine
// reference and a snapshot of the adapters and runs on the blocking pool with its own context. As many
// run at once as the cores hold their threads (`concurrent_generations`); the others wait in the
// provider's queue, in order, holding no thread. Several providers may hold models at once.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/options/local_options.h"
#include "local/llamacpp/chat.h"
#include "local/llamacpp/chunk_channel.h"
#include "local/llamacpp/engine.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::local::llamacpp {

/// One mounted adapter. A plain value; the handle is shared with the generations that use it.
struct AdapterEntry {
  /// The table key: the path's text for initial adapters, the caller's id for later ones.
  std::string name;
  std::filesystem::path path;
  AdapterPtr handle;
  float scale = 1.0F;
};

/// How many items of a stream wait unread at most.
inline constexpr std::size_t kStreamCapacity = 32;

class LlamaCppProvider : public std::enable_shared_from_this<LlamaCppProvider> {
 public:
  /// Checks the options: InvalidOptions "model_id must not be empty when specified", "device must not be
  /// empty when specified", "context_length must not exceed 2147483647"; warns once when
  /// `tokenizer_repo` is set. Never waits. `threads` is ggml's thread count for its generations (0: the
  /// default, min(8, cores / 2)).
  static std::shared_ptr<LlamaCppProvider> from_options(llm::LlamaCppOptions options, unsigned threads = 0);

  const std::optional<std::string>& model_id() const noexcept { return model_id_; }
  const llm::LlamaCppOptions& options() const noexcept { return options_; }

  /// The loaded engine, loading it first when the slot is empty. Throws LlamaCppError.
  rt::Task<EnginePtr> ensure_engine();
  rt::Task<void> load();
  /// Empties the engine slot and the adapter table; never fails.
  rt::Task<void> unload();
  rt::Task<bool> is_loaded();
  /// The bytes of the loaded model's weights, or none when unloaded.
  rt::Task<std::optional<std::uint64_t>> memory_bytes();

  /// One whole answer. Throws LlamaCppError.
  rt::Task<InferenceResult> complete(std::vector<ChatMessageInput> messages, Sampling sampling = {});
  /// The answer piece by piece; never fails itself: a failure is the stream's last item. Starts a task
  /// on the calling thread's runtime (the shared one outside a runtime). Dropping the receiver aborts
  /// that task and stops the generation within one graph node.
  ChunkReceiver stream(std::vector<ChatMessageInput> messages, Sampling sampling = {});

  /// Mounts the adapter file at `path` under `name` on the loaded model (loading it first), replacing an
  /// entry of the same name. Throws LlamaCppError (AdapterMount).
  rt::Task<void> mount_adapter(std::filesystem::path path, std::string name, float scale);
  /// Removes the entry; false when there is none.
  rt::Task<bool> unmount_adapter(std::string name);
  /// The table's entries, ordered by name.
  rt::Task<std::vector<AdapterEntry>> adapters();

 private:
  LlamaCppProvider(llm::LlamaCppOptions options, unsigned threads);
  rt::Task<void> mount_initial_adapters(EnginePtr engine);
  /// The stream's task; `self` (a parameter, so held from the task's creation) keeps the provider alive.
  static rt::Task<void> run_stream(std::shared_ptr<LlamaCppProvider> self, std::vector<ChatMessageInput> messages,
                                   Sampling sampling, ChunkSender sender);
  rt::Task<std::vector<ActiveAdapter>> snapshot_adapters();

  llm::LlamaCppOptions options_;
  std::optional<std::string> model_id_;
  unsigned threads_;
  /// The model and its initial adapters; a failed mounting leaves the model loaded and is kept in
  /// `*mount_error` when given (the call that ran the load fails with it).
  rt::Task<EnginePtr> load_engine_and_adapters(std::exception_ptr* mount_error);

  // An unload lets the running generations keep their engine. A job's failure that is no LlamaCppError
  // becomes an inference error unless the job says otherwise.
  rt::BackendFrame<const Engine, LlamaCppError> frame_;
  rt::RwLock<std::map<std::string, AdapterEntry>> adapters_;
  /// The queue of generations: one permit per generation that may run at once.
  std::shared_ptr<rt::Semaphore> generation_slots_;
};

using LlamaCppProviderPtr = std::shared_ptr<LlamaCppProvider>;

/// The model file `model_id` names: an existing path as it is, else a hub reference
/// "org/repo/file.gguf" fetched through the model cache under `cache_dir` (default: the model cache's
/// default root). Throws LlamaCppError.
rt::Task<std::filesystem::path> resolve_model_file(std::string model_id, std::optional<std::filesystem::path> cache_dir);

}  // namespace ploven::local::llamacpp
