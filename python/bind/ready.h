#pragma once
// Already-complete awaitables: the answer of an awaitable method whose engine operation finished on the
// calling thread. Awaiting one gives its value (or raises its exception), as often as it is awaited,
// without waiting for anything: far cheaper than an asyncio future completed by the loop. Only once a
// time slice (1 ms) has passed since the thread last gave its asyncio loop a turn this way does an
// await first suspend for one turn, so that a task awaiting nothing else cannot keep timers, other
// tasks and cancellations waiting. It passes `inspect.isawaitable`, so asyncio.gather, wait_for and
// ensure_future take it.

#include "python/bind/error.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// A new "ploven._Ready" that gives `value`. Interpreter lock held.
Ref ready_value(Ref value);

/// A new "ploven._Ready" that raises `error` (the same instance each time it is awaited). When it is
/// dropped without ever being awaited, the failure is reported through `loop`'s exception handler
/// ("Future exception was never retrieved"), as asyncio reports a future's. Interpreter lock held.
Ref ready_error(const PythonError& error, PyObject* loop);

}  // namespace ploven::py
