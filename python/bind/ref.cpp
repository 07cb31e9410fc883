#include "python/bind/ref.h"

#include <atomic>
#include <memory>
#include <mutex>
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

GilGuard::GilGuard() : state_(PyGILState_Ensure()) { drain_pending_releases(); }

GilGuard::~GilGuard() { PyGILState_Release(state_); }

GilRelease::~GilRelease() {
  PyEval_RestoreThread(saved_);
  drain_pending_releases();
}

}  // namespace ploven::py
