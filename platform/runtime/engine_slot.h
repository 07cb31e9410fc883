#pragma once
// The slot a local engine lives in between its load and its unload.
//
// `get_or_load(load, token)` hands out a `Lease` on the slot's engine, loading it first when the slot is
// empty: concurrent first callers share one load (the first caller runs it, the others wait for it); a
// load that fails leaves the slot empty and gives its error to every caller that waited for that load,
// and the next call tries again. A lease counts as work in flight until it goes; its token is the
// caller's, which `unload` cancels under `UnloadPolicy::Cancel`. `unload` empties the slot and then,
// as the slot's policy says, lets the work in flight keep its engine, waits for it, or cancels it and
// waits for it. Loads and unloads are served one at a time, in arrival order.
//
// The engine the slot hands out is the one the load made, in an owner of the slot's own: when the last
// owner lets it go, the engine is destroyed and the memory it freed goes back to the system
// (pool::MemoryRelease), so that loading and unloading models does not grow the process.
//
// Thread-safe. A lease may outlive the slot (it keeps its engine alive). A task that holds a lease must
// not await `unload` of a waiting or cancelling slot: the unload waits for that lease.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/core/pool_policy.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/fork.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::rt {

/// What `EngineSlot::unload` does to the work in flight on the engine it takes out.
enum class UnloadPolicy {
  Release,  // nothing: the work keeps its engine, freed when the last lease goes; unload returns at once
  Wait,     // waits until every lease on that engine has gone
  Cancel,   // cancels the token of every lease on that engine, then waits until they have gone
};

template <class T>
class EngineSlot {
  struct Hold;

  struct Core {
    Core(UnloadPolicy policy, std::string name) : policy(policy), name(std::move(name)) {}
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
      if (!loaded_here.same_process()) abandon(engine);
    }
    const UnloadPolicy policy;
    const std::string name;        // for the refusal in a forked child
    ForkGuard loaded_here;         // the process that loaded `engine`
    Lock turn;  // one load or unload at a time
    Notify released;             // a lease went
    mutable std::mutex mutex;    // guards what follows
    std::shared_ptr<T> engine;
    std::uint64_t generation = 0;   // counts the engines the slot has held
    std::vector<Hold*> holds;       // the leases alive
    std::uint64_t attempts = 0;     // loads begun
    bool loading = false;           // the latest attempt runs
    std::uint64_t failed_attempt = 0;
    std::exception_ptr failure;     // the error of `failed_attempt`
  };

  struct Hold {
    Hold(std::shared_ptr<Core> core, std::shared_ptr<T> engine, CancelToken token, std::uint64_t generation)
        : core(std::move(core)), engine(std::move(engine)), token(std::move(token)), generation(generation) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      {
        std::lock_guard lock(core->mutex);
        std::erase(core->holds, this);
      }
      engine.reset();
      core->released.notify_waiters();
    }
    std::shared_ptr<Core> core;
    std::shared_ptr<T> engine;
    CancelToken token;
    std::uint64_t generation;
  };

 public:
  /// Access to the slot's engine for one piece of work; the work is in flight until the lease goes.
  /// Move-only.
  class Lease {
   public:
    T& operator*() const noexcept { return *hold_->engine; }
    T* operator->() const noexcept { return hold_->engine.get(); }
    const std::shared_ptr<T>& engine() const noexcept { return hold_->engine; }
    /// The token the lease was taken with: the one the work polls, cancelled by a cancelling unload.
    const CancelToken& token() const noexcept { return hold_->token; }

   private:
    friend class EngineSlot;
    explicit Lease(std::unique_ptr<Hold> hold) : hold_(std::move(hold)) {}
    std::unique_ptr<Hold> hold_;
  };

  /// `name` says what the engine is, in the refusal of a process forked after it was loaded.
  explicit EngineSlot(UnloadPolicy policy, std::shared_ptr<T> engine = nullptr, std::string name = "the local engine")
      : core_(std::make_shared<Core>(policy, std::move(name))) {
    if (engine) {
      core_->engine = owned(std::move(engine));
      core_->generation = 1;
    }
  }
  EngineSlot(const EngineSlot&) = delete;
  EngineSlot& operator=(const EngineSlot&) = delete;

  /// A lease on the loaded engine, or none when the slot is empty. Never waits.
  std::optional<Lease> try_get(CancelToken token = {}) const {
    std::lock_guard lock(core_->mutex);
    return lease_locked(std::move(token));
  }

  /// A lease on the engine, loaded first by `load` (called with no arguments; yields a
  /// `Task<std::shared_ptr<T>>`, or throws) when the slot is empty. Rethrows the error of the load this
  /// call waited for or ran; the slot stays empty then.
  template <class Load>
  Task<Lease> get_or_load(Load load, CancelToken token = {}) {
    std::shared_ptr<Core> core = core_;
    std::uint64_t awaited = 0;  // the load running when this call came, if any
    {
      std::lock_guard lock(core->mutex);
      if (auto lease = lease_locked(token)) co_return std::move(*lease);
      if (core->loading) awaited = core->attempts;
    }
    auto turn = co_await core->turn.lock();
    std::uint64_t attempt = 0;
    {
      std::lock_guard lock(core->mutex);
      if (auto lease = lease_locked(token)) co_return std::move(*lease);
      if (awaited != 0 && core->failed_attempt == awaited) std::rethrow_exception(core->failure);
      attempt = ++core->attempts;
      core->loading = true;
    }
    // Ends the attempt however the frame leaves: an error is kept for the callers that waited for it; a
    // frame destroyed before the load ended (its task aborted) leaves them to try again themselves.
    struct Attempt {
      Core& core;
      std::uint64_t attempt;
      ~Attempt() {
        std::lock_guard lock(core.mutex);
        if (core.attempts == attempt) core.loading = false;
      }
      void failed(std::exception_ptr error) {
        std::lock_guard lock(core.mutex);
        core.failed_attempt = attempt;
        core.failure = std::move(error);
      }
    } running{*core, attempt};
    std::shared_ptr<T> engine;
    try {
      engine = co_await load();
      if (!engine) throw std::logic_error("engine load yielded no engine");
      engine = owned(std::move(engine));
    } catch (...) {
      running.failed(std::current_exception());
      throw;
    }
    std::lock_guard lock(core->mutex);
    core->engine = std::move(engine);
    core->loaded_here.renew();
    ++core->generation;
    co_return std::move(*lease_locked(std::move(token)));
  }

  /// Empties the slot (after a load in progress has ended) and deals with the work in flight on the
  /// engine it took out as the slot's policy says. Succeeds also when the slot is empty. `in_turn`, when
  /// given, runs once the slot is empty and before any later load begins (what a load made beside the
  /// engine goes with it there).
  Task<void> unload(std::function<Task<void>()> in_turn = {}) {
    std::shared_ptr<Core> core = core_;
    auto turn = co_await core->turn.lock();
    std::shared_ptr<T> released;
    std::uint64_t generation = 0;
    std::vector<CancelToken> tokens;
    {
      std::lock_guard lock(core->mutex);
      released = std::move(core->engine);
      core->engine.reset();
      generation = core->generation;
      if (core->policy == UnloadPolicy::Cancel) {
        for (Hold* hold : core->holds) {
          if (hold->generation == generation) tokens.push_back(hold->token);
        }
      }
    }
    if (in_turn) co_await in_turn();
    if (!released) co_return;
    if (!core->loaded_here.same_process()) {
      abandon(released);
      co_return;
    }
    // Outside the lock: a token's callbacks may take locks of their own.
    for (const CancelToken& token : tokens) token.cancel();
    released.reset();
    if (core->policy == UnloadPolicy::Release) co_return;
    for (;;) {
      auto released_one = core->released.notified();
      {
        std::lock_guard lock(core->mutex);
        const bool in_flight = std::any_of(core->holds.begin(), core->holds.end(),
                                           [&](const Hold* hold) { return hold->generation == generation; });
        if (!in_flight) break;
      }
      co_await released_one;
    }
  }

  /// Whether the slot holds an engine once the loads and unloads that came before have ended.
  Task<bool> is_loaded_in_turn() {
    std::shared_ptr<Core> core = core_;
    auto turn = co_await core->turn.lock();
    std::lock_guard lock(core->mutex);
    co_return core->engine != nullptr;
  }

  /// The leases alive, on the slot's engine and on engines it has let go of.
  std::size_t in_flight() const {
    std::lock_guard lock(core_->mutex);
    return core_->holds.size();
  }

  /// How many calls wait for a load or an unload in progress.
  std::size_t waiting() const { return core_->turn.waiter_count(); }

  UnloadPolicy policy() const noexcept { return core_->policy; }

 private:
  // `engine` under an owner whose last copy destroys it and then gives the freed memory back. Where the
  // owner cannot be made (no memory), the engine is destroyed and the error goes to the caller.
  static std::shared_ptr<T> owned(std::shared_ptr<T> engine) {
    T* raw = engine.get();
    return std::shared_ptr<T>(raw, [engine = std::move(engine)](T*) mutable {
      const pool::MemoryRelease release;
      engine.reset();
    });
  }

  // An engine loaded before a fork has threads and native state that stayed with the parent: in the
  // child it is neither used nor destroyed (its teardown could wait for those threads for ever).
  static void abandon(std::shared_ptr<T>& engine) noexcept {
    if (!engine) return;
    if (new (std::nothrow) std::shared_ptr<T>(std::move(engine)) == nullptr) engine.reset();
  }

  std::optional<Lease> lease_locked(CancelToken token) const {
    if (!core_->engine) return std::nullopt;
    if (!core_->loaded_here.same_process()) {
      throw ForkedChildError(core_->name, "loaded", "make it again in the child, or load it only there");
    }
    core_->holds.reserve(core_->holds.size() + 1);  // so that the push cannot fail with the hold made
    auto hold = std::make_unique<Hold>(core_, core_->engine, std::move(token), core_->generation);
    core_->holds.push_back(hold.get());
    return Lease(std::move(hold));
  }

  std::shared_ptr<Core> core_;
};

}  // namespace ploven::rt
