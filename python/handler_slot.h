#pragma once
// The slot in which a Python run handler (`WorkflowHandler`, `PipelineHandler`) keeps its engine handle:
// an asynchronous lock around an optional handle, which the handler's methods use in place, and which
// `result` empties for good. Shared by the handler's awaitables; thread-safe.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/core/error.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::py {

template <class Handle>
using HandleSlot = rt::Mutex<std::optional<Handle>>;

/// Throws `consumed`: the error itself, or what a callable that makes the error at that moment throws.
template <class Consumed>
[[noreturn]] void throw_consumed(const Consumed& consumed) {
  if constexpr (std::is_invocable_v<const Consumed&>) {
    consumed();
    fatal("the error maker of a consumed handle returned");
  } else {
    throw consumed;
  }
}

/// Takes the handle out of `owner->slot` for good; throws `consumed` (see `throw_consumed`) when it is
/// already gone. `owner` keeps the slot alive while the task waits for the lock.
template <class Handle, class Owner, class Consumed>
rt::Task<Handle> take_handle(std::shared_ptr<Owner> owner, Consumed consumed) {
  std::optional<Handle> taken;
  {
    auto slot = co_await owner->slot.lock();
    taken = std::exchange(*slot, std::nullopt);
  }
  if (!taken) throw_consumed(consumed);
  co_return std::move(*taken);
}

/// Runs `use(handle)` on the handle in `owner->slot` while holding the slot; throws `consumed` (see
/// `throw_consumed`) when the handle is gone.
template <class T, class Owner, class Use, class Consumed>
rt::Task<T> with_handle(std::shared_ptr<Owner> owner, Use use, Consumed consumed) {
  auto slot = co_await owner->slot.lock();
  if (!*slot) throw_consumed(consumed);
  if constexpr (std::is_void_v<T>) {
    use(**slot);
  } else {
    co_return use(**slot);
  }
}

}  // namespace ploven::py
