#include "python/bind/loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "python/bind/class.h"
#include "python/bind/error.h"
#include "python/bind/strings.h"

namespace ploven::py {

const rt::TaskLocal<Locals> task_locals;

// The Python object that keeps a bridge alive for its loop: its `_drain` method is the loop's
// reader callback, so the loop's selector owns it. When the selector lets it go (the loop closed or
// was collected) the bridge closes. It reports the bridge's loop reference to the cycle collector.
struct LoopBridge::Private {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    auto* waker = reinterpret_cast<Instance<LoopBridge>*>(self);
    Py_VISIT(Py_TYPE(self));
    if (waker->value) Py_VISIT(waker->value->loop_.get());
    return 0;
  }
  static int clear(PyObject* self) {
    auto* waker = reinterpret_cast<Instance<LoopBridge>*>(self);
    if (waker->value) waker->value->close();
    return 0;
  }
  static void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    clear(self);
    instance_dealloc<LoopBridge>(self);
  }
  static Ref drain(PyObject* self) {
    reinterpret_cast<Instance<LoopBridge>*>(self)->value->drain();
    return none();
  }
  static const ClassSpec& spec() {
    static const ClassSpec spec = [] {
      ClassSpec s = instance_spec<LoopBridge>("ploven._LoopWaker", nullptr);
      s.flags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
      s.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
                 {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
                 {Py_tp_clear, reinterpret_cast<void*>(&clear)}};
      s.methods = {noargs_method<drain>("_drain", nullptr)};
      return s;
    }();
    return spec;
  }
  static std::shared_ptr<LoopBridge> make(int fd) { return std::make_shared<LoopBridge>(Key(), fd); }
};

namespace {

TypeSlot waker_type(&LoopBridge::Private::spec);

// Bridges by loop, for lookup on each call. Entries of loops that went away are closed bridges,
// replaced on the next lookup or swept when the table grows. Interpreter lock held.
std::unordered_map<PyObject*, std::weak_ptr<LoopBridge>>& bridges() {
  static std::unordered_map<PyObject*, std::weak_ptr<LoopBridge>> table;
  return table;
}

void sweep_closed_bridges() {
  auto& table = bridges();
  for (auto it = table.begin(); it != table.end();) {
    auto bridge = it->second.lock();
    it = (!bridge || bridge->closed()) ? table.erase(it) : std::next(it);
  }
}

}  // namespace

LoopBridge::~LoopBridge() {
  discard_queued();
  // Only now: posters hold the bridge, so none can write to a reused descriptor.
  ::close(event_fd_);
}

std::shared_ptr<LoopBridge> LoopBridge::of(PyObject* loop) {
  auto& table = bridges();
  if (auto it = table.find(loop); it != table.end()) {
    if (auto bridge = it->second.lock(); bridge && !bridge->closed()) return bridge;
  }
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw_python_error();
  }
  std::shared_ptr<LoopBridge> bridge = Private::make(fd);
  bridge->loop_ = Ref::borrow(loop);
  Ref waker = wrap(waker_type.get(), bridge);
  Ref drain = Ref::steal(PyObject_GetAttrString(waker.get(), "_drain"));
  if (!drain) throw_python_error();
  Ref fd_object = Ref::steal(PyLong_FromLong(fd));
  if (!fd_object) throw_python_error();
  // The leading slot is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
  PyObject* args[] = {nullptr, loop, fd_object.get(), drain.get()};
  Ref added = Ref::steal(PyObject_VectorcallMethod(interned::add_reader(), args + 1,
                                                   3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!added) {
    bridge->close();
    throw_python_error();
  }
  if (table.size() >= 64 && table.size() % 64 == 0) sweep_closed_bridges();
  table[loop] = bridge;
  return bridge;
}

bool LoopBridge::post(std::unique_ptr<LoopJob> job) {
  LoopJob* node = job.release();
  node->next_ = head_.load(std::memory_order_relaxed);
  while (!head_.compare_exchange_weak(node->next_, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  // Either `close` sees this job in the queue, or this thread sees `closed_` and discards it.
  if (closed_.load(std::memory_order_seq_cst)) {
    discard_queued();
    return false;
  }
  if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) {
    const std::uint64_t one = 1;
    while (::write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  return true;
}

LoopJob* LoopBridge::take_all() {
  LoopJob* newest_first = head_.exchange(nullptr, std::memory_order_seq_cst);
  LoopJob* oldest_first = nullptr;
  while (newest_first != nullptr) {
    LoopJob* next = newest_first->next_;
    newest_first->next_ = oldest_first;
    oldest_first = newest_first;
    newest_first = next;
  }
  return oldest_first;
}

void LoopBridge::discard_queued() {
  for (LoopJob* job = take_all(); job != nullptr;) {
    std::unique_ptr<LoopJob> owned(job);
    job = job->next_;
  }
}

void LoopBridge::drain() {
  drain_pending_releases();
  std::uint64_t count = 0;
  (void)!::read(event_fd_, &count, sizeof count);
  // Reading the flag back (rather than storing) makes every job posted before a poster saw it set
  // visible to the take below.
  wake_pending_.exchange(false, std::memory_order_acq_rel);
  for (LoopJob* job = take_all(); job != nullptr;) {
    std::unique_ptr<LoopJob> owned(job);
    job = job->next_;
    try {
      owned->run_on_loop();
    } catch (...) {
      set_python_error_from_current();
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  }
}

void LoopBridge::close() {
  closed_.store(true, std::memory_order_seq_cst);
  discard_queued();
  loop_.reset();
}

Locals capture_locals() {
  Ref loop = Ref::steal(PyObject_CallNoArgs(interned::get_running_loop()));
  if (!loop) throw_python_error();
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) throw_python_error();
  return std::make_shared<const LoopLocals>(LoopLocals{LoopBridge::of(loop.get()), std::move(context), false});
}

Locals capture_sync_locals() {
  // The running loop of this thread, without raising when there is none.
  Ref loop = Ref::steal(PyObject_CallNoArgs(interned::get_running_loop_or_none()));
  if (!loop) throw_python_error();
  if (loop.get() == Py_None) return nullptr;
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) throw_python_error();
  return std::make_shared<const LoopLocals>(LoopLocals{LoopBridge::of(loop.get()), std::move(context), true});
}

}  // namespace ploven::py
