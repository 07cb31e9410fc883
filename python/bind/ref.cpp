#include "python/bind/ref.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/fork.h"
#include "python/bind/gil.h"

namespace ploven::py {
namespace {

// References dropped by threads without the interpreter lock. Rare (engine threads drop most
// Python objects through the bridge, on the loop's thread), so a mutex is enough; the flag keeps
// the common empty check to one load.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> nonempty{false};
};

PendingReleases& pending() {
  // Never destroyed: engine threads may drop references while the process exits.
  static PendingReleases* const queue = std::make_unique<PendingReleases>().release();
  return *queue;
}

// Made as the module loads, its lock held across each fork (platform/runtime/fork.h): threads without the
// interpreter lock queue into it (one of them would otherwise be the first), and a child drains what the
// parent queued, which a fork must not copy half pushed.
[[maybe_unused]] const bool pending_made_at_load = (rt::hold_lock_across_fork(pending().mutex), true);

// Python code may run wherever this thread takes the interpreter lock or drops a reference (a
// finaliser, the warning about a coroutine never awaited), and that code gives the lock up and takes it
// back now and then. Once the interpreter shuts down, it ends any other thread that asks for the lock
// again by unwinding its stack (pthread_exit). That unwinding cannot pass a destructor or a noexcept
// function (the process would abort), and those are where references drop: it is stopped here, and
// the thread parked for good, the process being about to end.
template <class F>
void parking_if_ended(F&& enter_python) noexcept {
  try {
    std::forward<F>(enter_python)();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

#if PY_VERSION_HEX < 0x030C0000
// Exported by the interpreter, declared in its internal headers only: binds a thread state to the
// calling thread, as PyThreadState_New does after making it.
extern "C" PyAPI_FUNC(void) _PyThreadState_SetCurrent(PyThreadState* state);

// Thread states made ahead, by threads that hold the interpreter lock, for the threads of ours that
// come to Python without one. Making a thread state takes the interpreter's lock on its list of them
// (its HEAD lock), and os.fork() copies that lock as it finds it; a 3.11 child takes it again before
// it builds it anew (PyOS_AfterFork_Child deletes the parent's other thread states first), so a child
// forked while a thread without the interpreter lock made its thread state waited for ever. os.fork()
// holds the interpreter lock across the fork, so a thread state made under it cannot be met half
// made. The states stocked here are taken without the lock (a thread takes one, as `threading` does
// with the one its maker made for it, and binds it), and the stock is topped up whenever a thread with
// the lock comes by (`drain_pending_releases`, which each entry from Python and each take of the lock
// by our threads goes through). Only when more threads come for one than the stock holds before any
// of them has the lock does one make its own, as before.
constexpr std::size_t kStockedStates = 32;
constexpr std::size_t kRestockBelow = 24;

struct ThreadStateStock {
  std::mutex mutex;  // held only to take or put a state: never while waiting for anything
  std::array<PyThreadState*, kStockedStates> states{};
  std::atomic<std::size_t> count{0};  // written under the mutex
  std::atomic<bool> closed{false};    // set under the mutex, once, as the interpreter is about to exit
};

ThreadStateStock& stock() noexcept {
  static ThreadStateStock* const made = new ThreadStateStock();  // never destroyed
  return *made;
}

// A forked child forgets the parent's states: the interpreter deletes them there with the states of
// the parent's other threads.
void forget_stocked_states() {
  ThreadStateStock& states = stock();
  ::new (static_cast<void*>(&states.mutex)) std::mutex();
  states.count.store(0, std::memory_order_relaxed);
}

// Made as the module loads (platform/runtime/fork.h), with its fork handler.
[[maybe_unused]] const bool stock_made_at_load = (stock(), rt::on_fork_child(&forget_stocked_states), true);

PyThreadState* take_stocked_state() noexcept {
  ThreadStateStock& states = stock();
  if (states.count.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(states.mutex);
  const std::size_t count = states.count.load(std::memory_order_relaxed);
  if (count == 0) return nullptr;
  states.count.store(count - 1, std::memory_order_release);
  return states.states[count - 1];
}
#endif

// A new thread state bound to the calling thread, which has none, or nullptr where the interpreter
// has no memory for it. PyGILState_Ensure makes one through PyThreadState_New, and ends the process
// there (a fatal error), and 3.11's PyThreadState_New reads through its failed allocation; so it is
// made here (or taken from the stock), and PyGILState_Ensure finds it. `own_count` is the count
// PyGILState_Release takes it down from: at 0 it is deleted there.
PyThreadState* new_bound_thread_state(int own_count) noexcept {
  // A thread that comes as the interpreter goes (a pool thread started at exit) gets none: its
  // interpreter state may be gone already, and the thread is refused as where there is no memory.
  if (!Py_IsInitialized() || interpreter_finalizing()) return nullptr;
#if PY_VERSION_HEX < 0x030C0000
  PyThreadState* state = take_stocked_state();
  if (state != nullptr) {
    state->thread_id = PyThread_get_thread_ident();
    state->native_thread_id = PyThread_get_thread_native_id();
  } else {
    state = _PyThreadState_Prealloc(PyInterpreterState_Main());
  }
  if (state != nullptr) _PyThreadState_SetCurrent(state);
#else
  PyThreadState* state = PyThreadState_New(PyInterpreterState_Main());
#endif
  if (state != nullptr) state->gilstate_counter = own_count;
  return state;
}

PyGILState_STATE take_lock() {
  park_if_interpreter_exiting();
  // Counted as PyGILState_Ensure counts one it made: the matching release deletes it.
  if (PyGILState_GetThisThreadState() == nullptr && new_bound_thread_state(0) == nullptr) throw std::bad_alloc();
  PyGILState_STATE state{};
  parking_if_ended([&state] { state = PyGILState_Ensure(); });
  return state;
}

}  // namespace

PyThreadState* new_thread_state_for_life() noexcept { return new_bound_thread_state(1); }

void stock_thread_states() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  if (!Py_IsInitialized() || interpreter_finalizing()) return;
  ThreadStateStock& states = stock();
  // Only threads with the interpreter lock add states, so the count can only fall meanwhile.
  while (!states.closed.load(std::memory_order_relaxed) &&
         states.count.load(std::memory_order_relaxed) < kStockedStates) {
    PyThreadState* state = _PyThreadState_Prealloc(PyInterpreterState_Main());
    if (state == nullptr) return;  // no memory for it: the threads that come make their own
    state->thread_id = 0;          // no thread's yet
    state->native_thread_id = 0;
    std::lock_guard lock(states.mutex);
    const std::size_t count = states.count.load(std::memory_order_relaxed);
    states.states[count] = state;
    states.count.store(count + 1, std::memory_order_release);
  }
#endif
}

void close_thread_state_stock() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  ThreadStateStock& states = stock();
  std::array<PyThreadState*, kStockedStates> left{};
  std::size_t count = 0;
  {
    std::lock_guard lock(states.mutex);
    states.closed.store(true, std::memory_order_relaxed);
    count = states.count.load(std::memory_order_relaxed);
    std::copy_n(states.states.begin(), count, left.begin());
    states.count.store(0, std::memory_order_release);
  }
  for (std::size_t i = 0; i < count; ++i) {
    PyThreadState_Clear(left[i]);
    PyThreadState_Delete(left[i]);
  }
#endif
}

void release_reference(PyObject* object) noexcept {
  if (!Py_IsInitialized()) return;  // the interpreter is gone: nothing left to release into
  if (holds_gil()) {
    parking_if_ended([object] { Py_DECREF(object); });
    return;
  }
  PendingReleases& queue = pending();
  std::lock_guard lock(queue.mutex);
  try {
    queue.objects.push_back(object);
  } catch (const std::bad_alloc&) {
    return;  // no memory to queue it: the object is kept alive (a leak), rather than the process ended
  }
  queue.nonempty.store(true, std::memory_order_release);
}

void drain_pending_releases() noexcept {
#if PY_VERSION_HEX < 0x030C0000
  ThreadStateStock& states = stock();
  if (states.count.load(std::memory_order_relaxed) < kRestockBelow && !states.closed.load(std::memory_order_relaxed)) {
    stock_thread_states();
  }
#endif
  PendingReleases& queue = pending();
  if (!queue.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(queue.mutex);
    objects.swap(queue.objects);
    queue.nonempty.store(false, std::memory_order_release);
  }
  // A destructor run here may drop further references: they release at once (we hold the lock).
  parking_if_ended([&objects] {
    for (PyObject* object : objects) Py_DECREF(object);
  });
}

namespace {

std::atomic<std::thread::id> exiting_thread{};

}  // namespace

bool holds_gil() {
  if (PyGILState_Check() == 0) return false;
  if (Py_IsInitialized()) return true;
  const std::thread::id exiting = exiting_thread.load(std::memory_order_acquire);
  return exiting == std::thread::id{} || exiting == std::this_thread::get_id();
}

void note_exiting_thread() noexcept { exiting_thread.store(std::this_thread::get_id(), std::memory_order_release); }

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void park_if_interpreter_exiting() {
  if (interpreter_finalizing() && !holds_gil()) park_forever();
}

GilGuard::GilGuard() : state_(take_lock()) { drain_pending_releases(); }

GilGuard::~GilGuard() {
  // Without the lock here, the interpreter ended this thread while Python code it called waited
  // for the lock at shutdown: there is nothing left to give back.
  if (holds_gil()) parking_if_ended([this] { PyGILState_Release(state_); });
}

GilRelease::~GilRelease() {
  park_if_interpreter_exiting();
  parking_if_ended([this] { PyEval_RestoreThread(saved_); });
  drain_pending_releases();
}

}  // namespace ploven::py
