/*
 * Keeps a registry of models behind one asynchronous lock and moves their entries through
 * unloaded, loading, loaded and unloading while a byte total per pool follows. An operation
 * decides its next step under the lock and marks the entry. It then drops the lock for the slow
 * model call and finally takes the lock again through settle, which records the result and wakes
 * the waiters. Since the registry may change while unlocked, later changes find their entry by id
 * and generation, and the loops look again after a wait or an eviction. Completions and streams
 * also count as users of their entry, so an evicted model stays charged until the last of them
 * ends.
 */
#include "manager/registry.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "platform/error/error.h"
#include "manager/hub_probe.h"
#include "platform/runtime/runtime.h"
#include "platform/codec/text.h"

namespace ploven::manager {

namespace {


constexpr std::uint64_t kMax = UINT64_MAX;

// Compares against kMax - b because a + b itself could wrap. With a = kMax - 3 and b = 5, a is
// greater than kMax - 5, so the result is kMax instead of 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

/// The outcome of `task`: its value, or what it threw. Keeps the awaiting frame free of a try block
/// around a co_await and of temporaries in it (coroutine rules, DEVELOPERS.md).
template <class T>
using Outcome = std::variant<T, std::exception_ptr>;

template <class T>
rt::Task<Outcome<T>> attempt(rt::Task<T> task) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    co_return std::current_exception();
  }
}

// A void task has no value to carry, so a null pointer stands for success and callers test the
// result like a flag.
rt::Task<std::exception_ptr> attempt(rt::Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

ServiceError not_registered(const std::string& id) {
  return ServiceError::validation("model " + codec::quoted_value(id) + " is not registered");
}

ServiceError remote_has_no_adapters(const std::string& id) {
  return ServiceError::unsupported("model " + codec::quoted_value(id) + " is a remote provider and does not support LoRA adapters");
}

/// Where an entry's model stands. Every state but Unloaded charges the estimate to the pool: a load in
/// flight has reserved it, and an unload in flight has not freed it yet. Unloaded charges it too while
/// calls still use the model (it is draining).
enum class State : std::uint8_t { Unloaded, Loading, Loaded, Unloading };

}  // namespace

// One registration. A null `chat` makes it lifecycle-only and a null `local` makes it
// dispatch-only. Fields are read and changed under the registry lock, and a change to the state,
// the estimate, the pending bytes or the user count must be followed by `recharge`, or the pool
// total goes stale.
struct ModelManager::Entry {
  std::uint64_t generation = 0;  // new for every registration, so a replaced entry is never mistaken
  Pool pool;
  std::optional<std::uint64_t> last_used;  // a tick of the registry's clock
  std::map<std::string, AdapterRecord> adapters;
  llm::CompletionModelPtr chat;
  llm::LocalModelPtr local;
  // Grows and shrinks with the adapters recorded by load_adapter and unload_adapter, so it is the
  // footprint of the model plus its mounted adapters, not just the figure given at registration.
  std::uint64_t estimate = 0;
  State state = State::Unloaded;
  std::uint64_t pending_adapter_bytes = 0;  // reserved by mounts in flight
  std::uint64_t charged = 0;                // what this entry adds to its pool's used bytes
  bool measured = false;  // registered without an estimate: charged what the model reports once loaded
  std::uint64_t users = 0;  // calls in flight through `complete` and `stream`

  // An unload in flight still counts as loaded, since it may fail and put the entry back to
  // Loaded. A load in flight does not count yet.
  bool loaded_flag() const { return state == State::Loaded || state == State::Unloading; }
  bool draining() const { return state == State::Unloaded && users > 0; }
  // While this holds, a registration under the same id waits, because replacing the entry now
  // would lose bytes that a running operation or call still accounts for.
  bool in_flight() const {
    return state == State::Loading || state == State::Unloading || pending_adapter_bytes > 0 || draining();
  }
};

struct ModelManager::Registry {
  std::unordered_map<std::string, Entry> entries;
  // Per pool, the running sum of the `charged` fields, adjusted by `recharge` alone.
  std::map<Pool, unsigned __int128> used;  // wide, so that sums of huge estimates never wrap
  // Starts at 1, so the 0 of a default-made Entry or of an unset local variable matches no
  // registration.
  std::uint64_t next_generation = 1;
  // A logical clock, not a time: it only orders uses. The first tick is 1, so an entry without a
  // stamp, read as 0, sorts before every stamped one.
  std::uint64_t clock = 0;

  std::uint64_t tick() { return ++clock; }

  // The pointer leads into the map, so use it only while the lock is held; after an unlock, search
  // again, because the entry may have been replaced in place.
  Entry* find(const std::string& id) {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
  }
  /// The entry only when it is still the registration an operation started with.
  Entry* find(const std::string& id, std::uint64_t generation) {
    Entry* entry = find(id);
    return entry != nullptr && entry->generation == generation ? entry : nullptr;
  }

  std::uint64_t used_of(const Pool& pool) const {
    auto it = used.find(pool);
    if (it == used.end()) return 0;
    // Clamps the wide total for callers that compute in 64 bits. A clamped value still compares as
    // at least any budget.
    return it->second > kMax ? kMax : static_cast<std::uint64_t>(it->second);
  }

  /// Brings the pool's total in line with the entry's state and estimate.
  void recharge(Entry& entry) {
    // With an estimate of 100 and 20 pending adapter bytes, a Loaded entry wants 120, an Unloaded
    // one without users wants 20, and an Unloaded one with a user left wants 120 again.
    const std::uint64_t want = entry.state == State::Unloaded && !entry.draining()
                                   ? entry.pending_adapter_bytes
                                   : saturating_add(entry.estimate, entry.pending_adapter_bytes);
    unsigned __int128& total = used[entry.pool];
    // Swaps the entry's old share for the new one, so calling this twice changes nothing. A total
    // of 150 with 60 charged and 0 wanted becomes 90. The old share is part of the total, so the
    // subtraction cannot go below zero.
    total = total - entry.charged + want;
    entry.charged = want;
  }

  void set_state(Entry& entry, State state) {
    entry.state = state;
    // A model loaded again later must not inherit its old age; a finished load gives it a new
    // stamp.
    if (state == State::Unloaded) entry.last_used.reset();
    recharge(entry);
  }

  /// The loaded local entry of `pool` used longest ago (never stamped counts as oldest), other than `id`.
  std::pair<const std::string, Entry>* least_recently_used(const Pool& pool, const std::string& id) {
    std::pair<const std::string, Entry>* victim = nullptr;
    for (auto& item : entries) {
      const Entry& entry = item.second;
      // Dispatch-only entries have no local model to unload, and an entry in Loading or Unloading
      // belongs to another operation. Users do not protect an entry: one in use can be chosen and
      // then drains.
      if (entry.state != State::Loaded || !entry.local || entry.pool != pool || item.first == id) continue;
      // The strict comparison keeps the first one met on a tie, so among entries without a stamp
      // the choice follows the map's unspecified order.
      if (victim == nullptr || entry.last_used.value_or(0) < victim->second.last_used.value_or(0)) victim = &item;
    }
    return victim;
  }

  // Counts every kind of unfinished work in the pool, including an entry that is itself about to
  // be loaded and still draining.
  bool pool_in_flight(const Pool& pool) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& item) { return item.second.pool == pool && item.second.in_flight(); });
  }

  /// Whether an entry of `pool` other than `id` is giving its bytes back: unloading, or draining.
  bool pool_freeing(const Pool& pool, const std::string& id) const {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& item) {
      const Entry& entry = item.second;
      return entry.pool == pool && item.first != id && (entry.state == State::Unloading || entry.draining());
    });
  }
};

/// Settles an operation that ran unlocked when its task is cancelled mid-way: the change runs later,
/// under the lock, so that a reservation or a pending state is never left behind.
class ModelManager::Undo {
 public:
  Undo(std::shared_ptr<ModelManager> owner, std::function<void(Registry&)> change)
      : owner_(std::move(owner)), change_(std::move(change)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    // A destructor cannot await the lock, so the change is handed to the runtime as a task of its
    // own and takes effect some time after the destruction.
    if (change_) rt::Runtime::shared().spawn(owner_->settle(std::move(change_)));
  }
  // For callers that go on to settle the outcome themselves; otherwise the destructor would apply
  // the change as well.
  void disarm() { change_ = nullptr; }
  /// Runs the change now instead of at destruction.
  rt::Task<void> run() {
    std::function<void(Registry&)> change = std::move(change_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly. That makes
    // a second run, and the destructor after a run, do nothing.
    change_ = nullptr;
    if (change) co_await owner_->settle(std::move(change));
  }

 private:
  std::shared_ptr<ModelManager> owner_;
  std::function<void(Registry&)> change_;
};

ModelManager::ModelManager(Budgets budgets)
    : budgets_(std::move(budgets)), registry_(std::make_unique<rt::Mutex<Registry>>()) {}

ModelManager::~ModelManager() = default;

// Reads budgets_ without the lock, which works because the map is not changed after construction.
std::uint64_t ModelManager::budget_of(const Pool& pool) const noexcept {
  auto it = budgets_.find(pool);
  return it == budgets_.end() ? 0 : it->second;
}

rt::Task<void> ModelManager::settle(std::function<void(Registry&)> change) {
  {
    // The inner scope releases the lock before the waiters are woken, so they can take it and find
    // the change already made.
    auto registry = co_await registry_->lock();
    change(*registry);
  }
  settled_.notify_waiters();
}

// ---- registration ----

rt::Task<void> ModelManager::register_local(std::string id, llm::LocalModelPtr local, std::uint64_t memory_estimate,
                                            std::optional<Pool> pool) {
  co_await insert(std::move(id), nullptr, std::move(local), memory_estimate, pool);
}

rt::Task<void> ModelManager::register_provider(std::string id, llm::CompletionModelPtr chat, llm::LocalModelPtr local,
                                               std::uint64_t memory_estimate, std::optional<Pool> pool) {
  co_await insert(std::move(id), std::move(chat), std::move(local), memory_estimate, pool);
}

// Loops until the id is free to take: it waits out work in flight, unloads a loaded predecessor,
// and looks again after either. `chat` and `local` are moved from only in the branch that leaves
// the loop, so they are intact on each retry.
rt::Task<void> ModelManager::insert(std::string id, llm::CompletionModelPtr chat, llm::LocalModelPtr local,
                                    std::uint64_t memory_estimate, std::optional<Pool> chosen_pool) {
  Pool pool = Pool::remote();
  if (local) pool = chosen_pool ? *chosen_pool : pool_of_device(local->device());
  for (;;) {
    std::optional<rt::Notify::Notified> wait;
    llm::LocalModelPtr previous;
    std::uint64_t generation = 0;
    {
      auto registry = co_await registry_->lock();
      Entry* old = registry->find(id);
      if (old != nullptr && old->in_flight()) {
        // The wait is taken out while the lock is held. The operation waited for must get the same
        // lock before it can notify, so its notification cannot come before this wait exists.
        wait.emplace(settled_.notified());
      } else if (old != nullptr && old->local && old->state == State::Loaded) {
        // The old model is unloaded before it is dropped, so the used bytes stay what is loaded.
        registry->set_state(*old, State::Unloading);
        // The pointer is copied out because the entry may not be touched once the lock is gone,
        // while the unload still needs the model.
        previous = old->local;
        generation = old->generation;
      } else {
        if (old != nullptr) {
          old->state = State::Unloaded;
          old->pending_adapter_bytes = 0;
          registry->recharge(*old);
        }
        Entry& entry = registry->entries[id];
        // Nothing of the old registration carries over: its adapters, stamp and user count are
        // dropped.
        entry = Entry{};
        // A new number makes changes still pending from the old registration find no entry, so a
        // late release cannot lower the new entry's user count.
        entry.generation = registry->next_generation++;
        entry.pool = pool;
        entry.chat = std::move(chat);
        entry.local = std::move(local);
        entry.estimate = memory_estimate;
        // Only a local model can report its size, so an estimate of 0 on a dispatch-only entry
        // simply means 0.
        entry.measured = memory_estimate == 0 && entry.local != nullptr;
        break;
      }
    }
    if (wait) {
      co_await std::move(*wait);
      continue;
    }
    // If the unload throws, the registration ends here with the old entry in place. If it
    // succeeds, the next pass finds the entry Unloaded and replaces it, first waiting for any
    // calls that still use the old model.
    co_await unload_unlocked(id, generation, std::move(previous));
  }
  // The replacement may have changed what waiting loads will find, so they are woken to look
  // again.
  settled_.notify_waiters();
}

rt::Task<void> ModelManager::unload_unlocked(std::string id, std::uint64_t generation, llm::LocalModelPtr local) {
  // Builds the closing change for either outcome. It acts only on the same registration and only
  // while that is still Unloading, so a late run cannot overwrite a state set by a newer
  // operation.
  auto back_to = [id, generation](State state) {
    return [id, generation, state](Registry& registry) {
      if (Entry* entry = registry.find(id, generation); entry != nullptr && entry->state == State::Unloading) {
        registry.set_state(*entry, state);
      }
    };
  };
  // Cancelled mid-way, the model may or may not have unloaded: it keeps counting, as loaded.
  Undo undo(shared_from_this(), back_to(State::Loaded));
  const std::exception_ptr failure = co_await attempt(local->unload());
  undo.disarm();
  // The state is settled before the error is rethrown, so waiters are woken on failure too. On
  // success, an entry with calls in flight becomes Unloaded but keeps its charge until they end.
  co_await settle(back_to(failure ? State::Loaded : State::Unloaded));
  if (failure) std::rethrow_exception(failure);
}

// ---- lookups ----

rt::Task<llm::CompletionModelPtr> ModelManager::lookup(std::string id) {
  auto registry = co_await registry_->lock();
  const Entry* entry = registry->find(id);
  if (entry == nullptr) throw not_registered(id);
  if (!entry->chat) {
    throw ServiceError::unsupported(
        "model " + codec::quoted_value(id) +
        " is registered for lifecycle/memory management only and does not implement the chat Model interface; "
        "register it via register_provider with a Model to dispatch completions");
  }
  co_return entry->chat;
}

// An unknown id is ignored here, unlike in lookup, load and unload, which throw.
rt::Task<void> ModelManager::touch(std::string id) {
  auto registry = co_await registry_->lock();
  if (Entry* entry = registry->find(id)) entry->last_used = registry->tick();
}

rt::Task<bool> ModelManager::is_loaded(std::string id) {
  auto registry = co_await registry_->lock();
  const Entry* entry = registry->find(id);
  // A dispatch-only entry answers true even before its first use, whereas status reports its state
  // flag and shows it as loaded only after that use.
  co_return entry != nullptr && (entry->loaded_flag() || !entry->local);
}

// Null has two meanings here: the id is unknown, or the entry has no chat model. lookup tells the
// two apart by its errors.
rt::Task<llm::CompletionModelPtr> ModelManager::get(std::string id) {
  auto registry = co_await registry_->lock();
  const Entry* entry = registry->find(id);
  co_return entry == nullptr ? nullptr : entry->chat;
}

rt::Task<std::uint64_t> ModelManager::used_bytes(Pool pool) {
  auto registry = co_await registry_->lock();
  co_return registry->used_of(pool);
}

rt::Task<std::uint64_t> ModelManager::available_bytes(Pool pool) {
  const std::uint64_t budget = budget_of(pool);
  const std::uint64_t used = co_await used_bytes(pool);
  // The total can pass the budget for a while when a measured model is charged, so the difference
  // is held at 0: a budget of 100 with 130 used gives 0, not a wrapped number.
  co_return used >= budget ? 0 : budget - used;
}

rt::Task<std::vector<EntryStatus>> ModelManager::status() {
  auto registry = co_await registry_->lock();
  std::vector<EntryStatus> rows;
  rows.reserve(registry->entries.size());
  // Rows come in the unspecified order of the hash map, while the adapters within a row are
  // ordered by id.
  for (const auto& [id, entry] : registry->entries) {
    EntryStatus row{id, entry.loaded_flag(), entry.estimate, entry.pool, {}};
    for (const auto& item : entry.adapters) row.adapters.push_back(item.second);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

// ---- loading and unloading ----

/// What loading a model does next, as decided under the lock: nothing more (`done`), wait for an
/// operation to end and look again, unload the victim first, or load `local` (now marked Loading).
struct ModelManager::LoadStep {
  // At most one of `done`, `wait`, `local` and `victim` is set in a step, and the loops that carry
  // the steps out branch on which one it is.
  bool done = false;
  std::optional<rt::Notify::Notified> wait;
  llm::LocalModelPtr local;
  std::uint64_t generation = 0;
  llm::LocalModelPtr victim;
  std::string victim_id;
  std::uint64_t victim_generation = 0;
  bool measured = false;  // the model is charged what it reports once loaded
  std::optional<std::string> refusal;  // making room failed: `local` is unloaded again, then this is thrown
};

// Takes one decision and marks its effect in the registry before the caller unlocks, so two
// concurrent loads cannot claim the same free bytes or the same victim. The caller must carry the
// step out, because an entry marked here stays in its pending state until that work settles.
ModelManager::LoadStep ModelManager::next_load_step(Registry& registry, const std::string& id) {
  LoadStep step;
  Entry* entry = registry.find(id);
  if (entry == nullptr) throw not_registered(id);
  if (entry->state == State::Loaded || !entry->local) {
    // A dispatch-only entry has nothing to load: it only counts as loaded from its first use on.
    if (entry->state != State::Loaded) registry.set_state(*entry, State::Loaded);
    entry->last_used = registry.tick();
    step.done = true;
    return step;
  }
  // With a budget of 100 and 70 used, a need of 30 makes exactly 100 and loads. A need of 40 makes
  // 110, so one victim is evicted per pass until it fits. A need of 120 is refused at once, before
  // any model is evicted for nothing.
  const std::uint64_t need = entry->estimate;
  const std::uint64_t budget = budget_of(entry->pool);
  const std::string label = entry->pool.label();
  if (entry->state != State::Unloaded) {
    step.wait.emplace(settled_.notified());  // loading or unloading already: look again once it ends
  } else if (need > budget) {
    throw ServiceError::validation("model " + codec::quoted_value(id) + " requires " + std::to_string(need) + " bytes but pool " + label +
                                  " budget is only " + std::to_string(budget) + " bytes");
  } else if (const std::uint64_t used = registry.used_of(entry->pool); saturating_add(need, used) <= budget) {
    registry.set_state(*entry, State::Loading);  // reserves the footprint while the model loads
    step.local = entry->local;
    step.generation = entry->generation;
    step.measured = entry->measured;
  } else if (auto* lru = registry.least_recently_used(entry->pool, id)) {
    registry.set_state(lru->second, State::Unloading);  // still charged until it has unloaded
    step.victim_id = lru->first;
    step.victim_generation = lru->second.generation;
    step.victim = lru->second.local;
  } else if (registry.pool_in_flight(entry->pool)) {
    // The entry itself may be the one in flight. With a budget of 100, a model of 60 that is still
    // draining already fills 60, so loading it again waits until its last call ends.
    step.wait.emplace(settled_.notified());
  } else {
    throw ServiceError::validation("cannot free enough memory to load model " + codec::quoted_value(id) + " in pool " + label + " (need " +
                                  std::to_string(need) + ", used " + std::to_string(used) + ", budget " +
                                  std::to_string(budget) + ")");
  }
  return step;
}

// Differs from next_load_step in that the model is already in memory and its bytes are already
// part of the pool's total. The test is therefore whether the total fits, not whether the need can
// be added to it.
ModelManager::LoadStep ModelManager::next_room_step(Registry& registry, const std::string& id,
                                                    std::uint64_t generation) {
  LoadStep step;
  Entry* entry = registry.find(id, generation);
  const std::uint64_t used = entry != nullptr ? registry.used_of(entry->pool) : 0;
  const std::uint64_t budget = entry != nullptr ? budget_of(entry->pool) : 0;
  if (entry == nullptr || entry->state != State::Loading || used <= budget) {
    step.done = true;  // it fits (or the load was given up meanwhile)
    return step;
  }
  const std::uint64_t need = entry->estimate;
  // The total without this model's own share, for the message: 130 used with 80 charged here gives
  // 50. The minimum keeps the subtraction from wrapping.
  const std::uint64_t others = used - std::min(used, entry->charged);
  const std::string label = entry->pool.label();
  if (need > budget) {
    step.refusal = "model " + codec::quoted_value(id) + " requires " + std::to_string(need) + " bytes but pool " + label +
                   " budget is only " + std::to_string(budget) + " bytes";
  } else if (auto* lru = registry.least_recently_used(entry->pool, id)) {
    // The loading entry itself stays in Loading, so no other load can pick it as a victim while
    // room is being made.
    registry.set_state(lru->second, State::Unloading);
    step.victim_id = lru->first;
    step.victim_generation = lru->second.generation;
    step.victim = lru->second.local;
    return step;
  } else if (registry.pool_freeing(entry->pool, id)) {
    // Only entries that give bytes back are waited for: two measured loads never wait on each other.
    step.wait.emplace(settled_.notified());
    return step;
  } else {
    step.refusal = "cannot free enough memory to load model " + codec::quoted_value(id) + " in pool " + label + " (need " +
                   std::to_string(need) + ", used " + std::to_string(others) + ", budget " + std::to_string(budget) +
                   ")";
  }
  // unload_unlocked settles only an entry marked Unloading, so this mark has to come before the
  // unload.
  registry.set_state(*entry, State::Unloading);  // still charged until it has unloaded again
  step.local = entry->local;
  step.generation = generation;
  return step;
}

rt::Task<void> ModelManager::charge_measured(std::string id, std::uint64_t generation, llm::LocalModelPtr local) {
  // A model that cannot say gives no figure: there is nothing to charge.
  const Outcome<std::optional<std::uint64_t>> reported = co_await attempt(local->memory_bytes());
  const auto* figure = std::get_if<std::optional<std::uint64_t>>(&reported);
  // A thrown error and an empty answer both become 0, so a model that cannot report its size still
  // loads.
  const std::uint64_t bytes = figure != nullptr ? figure->value_or(0) : 0;
  {
    auto registry = co_await registry_->lock();
    Entry* entry = registry->find(id, generation);
    // The lock was free while the model answered, so the registration may have been replaced or
    // the load given up; then there is nothing to charge.
    if (entry == nullptr || entry->state != State::Loading) co_return;
    std::uint64_t total = bytes;
    // The estimate covers recorded adapters as well, and unload_adapter later takes their bytes
    // off it. A reported 100 with adapters of 10 and 5 gives 115.
    for (const auto& item : entry->adapters) total = saturating_add(total, item.second.memory_bytes);
    entry->estimate = total;
    // This may lift the total above the budget, because the load had reserved only the earlier
    // estimate. The loop below evicts, waits or gives up until that is resolved.
    registry->recharge(*entry);
  }
  for (;;) {
    std::optional<LoadStep> step;
    {
      auto registry = co_await registry_->lock();
      step.emplace(next_room_step(*registry, id, generation));
    }
    if (step->done) co_return;
    if (step->wait) {
      co_await std::move(*step->wait);
    } else if (step->victim) {
      co_await unload_unlocked(std::move(step->victim_id), step->victim_generation, std::move(step->victim));
    } else {
      // Once this returns, the entry is Unloaded and the refusal is thrown. If the unload itself
      // fails, its error is thrown instead and the entry is left Loaded and charged, as the model
      // is still there.
      co_await unload_unlocked(id, generation, std::move(step->local));
      throw ServiceError::validation(*step->refusal);
    }
  }
}

// Works in two phases: the loop repeats steps until the entry is reserved as Loading, then the
// model is loaded without the lock. Until the reservation there is nothing to undo, so an error
// from a victim's unload simply ends the call.
rt::Task<void> ModelManager::load(std::string id) {
  llm::LocalModelPtr local;
  std::uint64_t generation = 0;
  bool measured = false;
  for (;;) {
    std::optional<LoadStep> step;
    {
      auto registry = co_await registry_->lock();
      step.emplace(next_load_step(*registry, id));
    }
    if (step->done) co_return;
    if (step->local) {
      local = std::move(step->local);
      generation = step->generation;
      measured = step->measured;
      break;
    }
    if (step->wait) {
      co_await std::move(*step->wait);
    } else {
      co_await unload_unlocked(std::move(step->victim_id), step->victim_generation, std::move(step->victim));
    }
  }
  // Settles only an entry still in Loading. After a refused measurement the entry has already left
  // that state, and this change must not overwrite it.
  auto finish = [id, generation](bool loaded) {
    return [id, generation, loaded](Registry& registry) {
      Entry* entry = registry.find(id, generation);
      if (entry == nullptr || entry->state != State::Loading) return;
      registry.set_state(*entry, loaded ? State::Loaded : State::Unloaded);
      if (loaded) entry->last_used = registry.tick();
    };
  };
  // Armed before the first await of the load, so a cancelled task gives its reservation back and
  // wakes those waiting for it.
  Undo undo(shared_from_this(), finish(false));
  std::exception_ptr failure = co_await attempt(local->load());
  // Measuring happens while the entry is still Loading. Marked Loaded earlier, it could be used or
  // evicted before its real size was charged.
  if (!failure && measured) failure = co_await attempt(charge_measured(id, generation, local));
  undo.disarm();
  co_await settle(finish(!failure));
  if (failure) std::rethrow_exception(failure);
}

rt::Task<void> ModelManager::unload(std::string id) {
  for (;;) {
    std::optional<rt::Notify::Notified> wait;
    llm::LocalModelPtr local;
    std::uint64_t generation = 0;
    {
      auto registry = co_await registry_->lock();
      Entry* entry = registry->find(id);
      if (entry == nullptr) throw not_registered(id);
      // An entry that is still draining also counts as unloaded, so the call returns without
      // waiting for its users.
      if (entry->state == State::Unloaded) co_return;
      if (!entry->local) {
        registry->set_state(*entry, State::Unloaded);
        co_return;
      }
      if (entry->state != State::Loaded) {
        // Another operation owns the entry. If that was an unload that worked, the next pass
        // returns; if it failed, or a load finished, the next pass unloads the model itself.
        wait.emplace(settled_.notified());
      } else {
        registry->set_state(*entry, State::Unloading);
        local = entry->local;
        generation = entry->generation;
      }
    }
    if (wait) {
      co_await std::move(*wait);
      continue;
    }
    co_await unload_unlocked(id, generation, std::move(local));
    co_return;
  }
}

// ---- dispatch ----

rt::Task<llm::CompletionModelPtr> ModelManager::prepare(std::string id) {
  // Looked up before loading, so an entry without a chat model is refused before other models are
  // evicted for it. The caller is not counted as a user, so an eviction frees the charge even
  // while the returned pointer is held.
  llm::CompletionModelPtr chat = co_await lookup(id);
  co_await load(id);
  co_await touch(id);
  co_return chat;
}

/// A model in use: its chat model, and the change that ends the use (run at the latest when dropped).
struct ModelManager::Use {
  llm::CompletionModelPtr chat;
  std::unique_ptr<Undo> release;
};

std::function<void(ModelManager::Registry&)> ModelManager::let_go(std::string id, std::uint64_t generation) {
  return [id = std::move(id), generation](Registry& registry) {
    Entry* entry = registry.find(id, generation);
    // The registration may have been replaced since the use began, and the count must not go below
    // zero.
    if (entry == nullptr || entry->users == 0) return;
    // With an estimate of 60 and two users at eviction, the pool stays charged 60 after the first
    // call ends and drops to 0 after the second.
    --entry->users;
    registry.recharge(*entry);  // the last user of an evicted model gives its bytes back
  };
}

rt::Task<ModelManager::Use> ModelManager::use(std::string id) {
  for (;;) {
    llm::CompletionModelPtr chat = co_await lookup(id);
    co_await load(id);
    // The lock is held from this check until the user count is raised, so no eviction can slip
    // between finding the model loaded and counting its user.
    auto registry = co_await registry_->lock();
    Entry* entry = registry->find(id);
    if (entry == nullptr) throw not_registered(id);
    // Replaced, or unloaded again before it could be used: look again.
    if (entry->chat != chat || (entry->local && entry->state != State::Loaded)) continue;
    entry->last_used = registry->tick();
    ++entry->users;
    // The release is tied to the generation seen here and is armed from the start, so a caller
    // that is cancelled or throws still ends its use.
    co_return Use{std::move(chat), std::make_unique<Undo>(shared_from_this(), let_go(id, entry->generation))};
  }
}

/// A stream that holds its model in use until it has ended, failed or been dropped.
class ModelManager::HeldStream final : public llm::ChunkStream {
 public:
  HeldStream(llm::ChunkStreamPtr inner, std::unique_ptr<Undo> release)
      : inner_(std::move(inner)), release_(std::move(release)) {}

  rt::Task<std::optional<llm::StreamChunk>> next() override {
    Outcome<std::optional<llm::StreamChunk>> outcome = co_await attempt(inner_->next());
    auto* chunk = std::get_if<std::optional<llm::StreamChunk>>(&outcome);
    // A failure and the end of the stream both finish the use, before the caller learns of either.
    // Calling next again afterwards runs an empty release, which does nothing.
    if (chunk == nullptr || !chunk->has_value()) co_await release_->run();
    if (chunk == nullptr) std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    co_return std::move(*chunk);
  }

 private:
  llm::ChunkStreamPtr inner_;
  std::unique_ptr<Undo> release_;
};

rt::Task<llm::ModelResponse> ModelManager::complete(std::string id, llm::ModelRequest request) {
  Use held = co_await use(std::move(id));
  Outcome<llm::ModelResponse> outcome = co_await attempt(held.chat->complete(std::move(request)));
  // Ends the use before either outcome is passed on, so the charge of a drained model is already
  // gone when the caller resumes.
  co_await held.release->run();
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  co_return std::move(std::get<llm::ModelResponse>(outcome));
}

rt::Task<llm::ChunkStreamPtr> ModelManager::stream(std::string id, llm::ModelRequest request) {
  Use held = co_await use(std::move(id));
  Outcome<llm::ChunkStreamPtr> outcome = co_await attempt(held.chat->stream(std::move(request)));
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
    co_await held.release->run();
    std::rethrow_exception(*failure);
  }
  // The release moves into the stream, so the use outlasts this call and lasts as long as the
  // stream is read or kept.
  co_return std::make_unique<HeldStream>(std::move(std::get<llm::ChunkStreamPtr>(outcome)), std::move(held.release));
}

// ---- adapters ----

rt::Task<std::string> ModelManager::load_adapter(std::string model_id, std::filesystem::path dir, std::string adapter_id,
                                                 float scale) {
  // Loading comes first so that the model's own footprint is already in the used bytes when the
  // adapter is checked against the budget.
  co_await load(model_id);
  llm::LocalModelPtr local;
  std::uint64_t generation = 0;
  std::uint64_t size = 0;
  {
    auto registry = co_await registry_->lock();
    Entry* entry = registry->find(model_id);
    if (entry == nullptr) throw not_registered(model_id);
    if (entry->adapters.contains(adapter_id)) {
      throw ServiceError::validation("adapter " + codec::quoted_value(adapter_id) + " is already mounted on model " + codec::quoted_value(model_id) +
                                    "; unload it first to replace");
    }
    if (!entry->local) throw remote_has_no_adapters(model_id);
    const std::uint64_t budget = budget_of(entry->pool);
    const std::uint64_t used = registry->used_of(entry->pool);
    size = check_adapter_dir(dir);
    // Adapters do not evict other models; they fit or are refused. With a budget of 100 and 70
    // used, 30 bytes pass and 31 do not.
    if (saturating_add(size, used) > budget) {
      throw ServiceError::validation("mounting adapter " + codec::quoted_value(adapter_id) + " on " + codec::quoted_value(model_id) + " would exceed pool " +
                                    entry->pool.label() + " budget (need " + std::to_string(size) + " more, used " +
                                    std::to_string(used) + ", budget " + std::to_string(budget) + ")");
    }
    // The directory's size stays reserved while the model mounts the adapter.
    entry->pending_adapter_bytes = saturating_add(entry->pending_adapter_bytes, size);
    registry->recharge(*entry);
    local = entry->local;
    generation = entry->generation;
  }
  // Shared by the cancelled and the normal ending, so the reservation is given back the same way
  // in both. The returned entry is for the normal ending; Undo ignores it.
  auto release = [model_id, generation, size](Registry& registry) -> Entry* {
    Entry* entry = registry.find(model_id, generation);
    if (entry == nullptr) return nullptr;
    // Takes off only this mount's share, since other mounts on the model may be pending, and the
    // minimum prevents wrapping below zero.
    entry->pending_adapter_bytes -= std::min(entry->pending_adapter_bytes, size);
    registry.recharge(*entry);
    return entry;
  };
  Undo undo(shared_from_this(), release);
  Outcome<llm::MountedAdapter> outcome = co_await attempt(local->load_adapter(dir, adapter_id, scale));
  // Must come before the release below: a second release would take the same size off the
  // reservation of another mount.
  undo.disarm();
  const llm::MountedAdapter* mounted = std::get_if<llm::MountedAdapter>(&outcome);
  // Replaces the reservation with the model's own figure in one locked change, so no other
  // operation sees the pool with neither. A directory of 30 bytes that the model reports as 24
  // leaves 24 charged. The references stay valid because this frame waits for settle.
  co_await settle([&](Registry& registry) {
    Entry* entry = release(registry);
    if (entry == nullptr || mounted == nullptr) return;
    entry->estimate = saturating_add(entry->estimate, mounted->memory_bytes);
    // Recorded under the id the model returned, which is the one unload_adapter looks for; it need
    // not be the id that was asked for.
    entry->adapters[mounted->adapter_id] = AdapterRecord{mounted->adapter_id, dir, mounted->memory_bytes, scale};
    entry->last_used = registry.tick();
    registry.recharge(*entry);
  });
  if (mounted == nullptr) std::rethrow_exception(std::get<std::exception_ptr>(outcome));
  std::string mounted_id = mounted->adapter_id;
  co_return mounted_id;
}

rt::Task<void> ModelManager::unload_adapter(std::string model_id, std::string adapter_id) {
  llm::LocalModelPtr local;
  std::uint64_t generation = 0;
  {
    auto registry = co_await registry_->lock();
    Entry* entry = registry->find(model_id);
    if (entry == nullptr) throw not_registered(model_id);
    if (!entry->adapters.contains(adapter_id)) {
      throw ServiceError::validation("adapter " + codec::quoted_value(adapter_id) + " is not mounted on model " + codec::quoted_value(model_id));
    }
    if (!entry->local) throw remote_has_no_adapters(model_id);
    local = entry->local;
    generation = entry->generation;
  }
  // An error leaves from here before the registry is touched, so the adapter stays recorded and
  // charged.
  co_await local->unload_adapter(adapter_id);
  co_await settle([&](Registry& registry) {
    // Both the entry and the adapter are looked up again, because either may have gone while the
    // model worked without the lock. The bytes are then taken off only once.
    Entry* entry = registry.find(model_id, generation);
    if (entry == nullptr) return;
    auto it = entry->adapters.find(adapter_id);
    if (it == entry->adapters.end()) return;
    entry->estimate -= std::min(entry->estimate, it->second.memory_bytes);
    entry->adapters.erase(it);
    registry.recharge(*entry);
  });
}

rt::Task<std::vector<AdapterRecord>> ModelManager::list_adapters(std::string model_id) {
  auto registry = co_await registry_->lock();
  const Entry* entry = registry->find(model_id);
  if (entry == nullptr) throw not_registered(model_id);
  std::vector<AdapterRecord> records;
  for (const auto& item : entry->adapters) records.push_back(item.second);
  co_return records;
}

}  // namespace ploven::manager
