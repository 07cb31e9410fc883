#pragma once
// ModelManager: models registered under string ids, each in a memory pool with an estimated footprint,
// and per-pool byte budgets fixed at construction. Loading a model that does not fit first unloads the
// least-recently-used loaded models of its pool. Chat completions and streams are dispatched by id, and
// the adapters mounted through the manager are recorded with their footprint.
//
// The budget is never overshot, also under concurrency: a load reserves its footprint before the model
// loads, an eviction keeps its victim's bytes charged until the victim has unloaded, and registering
// again under a loaded id unloads the old model first. A load that finds no victim while loads or
// unloads of its pool are in flight waits for them instead of failing.
//
// A model registered without an estimate (0) is charged what it reports (`memory_bytes`) once it has
// loaded; other models of its pool are evicted to make room, and when no room can be made it is unloaded
// again and the load fails. The figure is kept as its estimate, reserved by its next load and measured
// anew after it. A model unloaded or evicted while calls through `complete` or `stream` still use it is
// no longer loaded for the manager, but its bytes stay charged until its last call has ended.
//
// Thread-safe: one asynchronous mutex guards the registry, never held while a model loads, unloads,
// mounts an adapter or serves a request. Failures are `ServiceError` (invalid input or unsupported for
// the manager's own; the models' errors pass unchanged).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "llm/types/local_model.h"
#include "llm/types/model.h"
#include "manager/pool.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace ploven::manager {

/// One adapter mounted through the manager. A plain value.
struct AdapterRecord {
  std::string adapter_id;
  std::filesystem::path source_dir;
  std::uint64_t memory_bytes = 0;
  float scale = 1.0F;
};

/// One registry entry as `status` reports it. A plain value.
struct EntryStatus {
  std::string id;
  bool loaded = false;
  std::uint64_t memory_estimate_bytes = 0;
  Pool pool;
  std::vector<AdapterRecord> adapters;
};

using Budgets = std::map<Pool, std::uint64_t>;

class ModelManager : public std::enable_shared_from_this<ModelManager> {
 public:
  /// A pool without a row has budget 0. Made with std::make_shared (cancelled operations settle later
  /// through a shared handle).
  explicit ModelManager(Budgets budgets);
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  const Budgets& budgets() const noexcept { return budgets_; }
  std::uint64_t budget_of(const Pool& pool) const noexcept;

  /// Registers a lifecycle-only entry (no chat model) in `pool`, by default the pool of the model's
  /// device. An entry loaded under the same id is unloaded first; that unload's failure is thrown and
  /// keeps the old entry.
  rt::Task<void> register_local(std::string id, llm::LocalModelPtr local, std::uint64_t memory_estimate,
                                std::optional<Pool> pool = std::nullopt);
  /// Registers a dispatchable entry; without a local model it is dispatch-only, in the Remote pool
  /// (`pool` applies to a local model only).
  rt::Task<void> register_provider(std::string id, llm::CompletionModelPtr chat, llm::LocalModelPtr local,
                                   std::uint64_t memory_estimate, std::optional<Pool> pool = std::nullopt);

  /// The entry's chat model; invalid input when not registered, unsupported without a chat model.
  rt::Task<llm::CompletionModelPtr> lookup(std::string id);
  rt::Task<void> touch(std::string id);
  /// Loads the entry (evicting least-recently-used models of its pool as needed), or refreshes its stamp.
  rt::Task<void> load(std::string id);
  rt::Task<void> unload(std::string id);
  /// False for an unknown id; a dispatch-only entry is always loaded.
  rt::Task<bool> is_loaded(std::string id);
  rt::Task<llm::CompletionModelPtr> get(std::string id);
  rt::Task<std::uint64_t> used_bytes(Pool pool);
  rt::Task<std::uint64_t> available_bytes(Pool pool);
  rt::Task<std::vector<EntryStatus>> status();

  /// lookup, load, touch: the chat model, ready to serve.
  rt::Task<llm::CompletionModelPtr> prepare(std::string id);
  /// `complete` and `stream` hold the model as its user until the response has come (the stream has
  /// ended or is dropped).
  rt::Task<llm::ModelResponse> complete(std::string id, llm::ModelRequest request);
  rt::Task<llm::ChunkStreamPtr> stream(std::string id, llm::ModelRequest request);

  /// Mounts an adapter: loads the model, checks the directory against the pool's budget, mounts it and
  /// charges the figure the model reports. Returns the id the model mounted it under.
  rt::Task<std::string> load_adapter(std::string model_id, std::filesystem::path dir, std::string adapter_id, float scale);
  rt::Task<void> unload_adapter(std::string model_id, std::string adapter_id);
  rt::Task<std::vector<AdapterRecord>> list_adapters(std::string model_id);

 private:
  struct Entry;
  struct Registry;
  class Undo;
  struct LoadStep;
  struct Use;
  class HeldStream;

  rt::Task<void> insert(std::string id, llm::CompletionModelPtr chat, llm::LocalModelPtr local,
                        std::uint64_t memory_estimate, std::optional<Pool> pool);
  /// Awaits the unload of an entry marked Unloading, then marks it Unloaded, or Loaded again when the
  /// unload failed (its error is thrown).
  rt::Task<void> unload_unlocked(std::string id, std::uint64_t generation, llm::LocalModelPtr local);
  /// The next step of loading `id`, decided under the lock (held by the caller).
  LoadStep next_load_step(Registry& registry, const std::string& id);
  /// After a model registered without an estimate has loaded: charges what it reports and makes room
  /// for it, or unloads it again and throws when there is none. The entry stays Loading throughout.
  rt::Task<void> charge_measured(std::string id, std::uint64_t generation, llm::LocalModelPtr local);
  /// The next step of making room for a measured model, decided under the lock.
  LoadStep next_room_step(Registry& registry, const std::string& id, std::uint64_t generation);
  /// The chat model of `id`, loaded, with the entry counting one more user.
  rt::Task<Use> use(std::string id);
  /// The change that ends one use of the registration `generation` of `id`.
  static std::function<void(Registry&)> let_go(std::string id, std::uint64_t generation);
  /// Runs `change` under the lock, then wakes the waiters: the end of an operation that ran unlocked.
  rt::Task<void> settle(std::function<void(Registry&)> change);

  Budgets budgets_;
  std::unique_ptr<rt::Mutex<Registry>> registry_;
  rt::Notify settled_;  // a load, unload or eviction ended: waiters look again
};

}  // namespace ploven::manager
