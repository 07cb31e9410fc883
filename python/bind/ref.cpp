#include "python/bind/ref.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  static PendingReleases* queue = std::make_unique<PendingReleases>().release();
  return *queue;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

void release_reference(PyObject* object) noexcept {
  if (!Py_IsInitialized()) return;  // the interpreter is gone: nothing left to release into
  if (holds_gil()) {
    Py_DECREF(object);
    return;
  }
  PendingReleases& queue = pending();
  std::lock_guard lock(queue.mutex);
  queue.objects.push_back(object);
  queue.nonempty.store(true, std::memory_order_release);
}

void drain_pending_releases() noexcept {
  PendingReleases& queue = pending();
  if (!queue.nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(queue.mutex);
    objects.swap(queue.objects);
    queue.nonempty.store(false, std::memory_order_release);
  }
  // A destructor run here may drop further references: they release at once (we hold the lock).
  for (PyObject* object : objects) Py_DECREF(object);
}

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void park_if_interpreter_exiting() {
  if (interpreter_finalizing() && !holds_gil()) park_forever();
}

GilGuard::GilGuard() : state_((park_if_interpreter_exiting(), PyGILState_Ensure())) { drain_pending_releases(); }

GilGuard::~GilGuard() {
  // Without the lock here, the interpreter ended this thread while Python code it called waited
  // for the lock at shutdown: there is nothing left to give back.
  if (holds_gil()) PyGILState_Release(state_);
}

GilRelease::~GilRelease() {
  park_if_interpreter_exiting();
  PyEval_RestoreThread(saved_);
  drain_pending_releases();
}

}  // namespace ploven::py
