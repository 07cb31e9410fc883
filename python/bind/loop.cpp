#include "python/bind/loop.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <cstring>
#include <unordered_map>

#include "python/bind/class.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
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

namespace {

struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

// The machine's cumulative CPU times, from the first line of /proc/stat; nullopt when unreadable.
std::optional<CpuTimes> read_cpu_times() noexcept {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  buffer[length] = '\0';
  std::uint64_t fields[8] = {};
  if (std::sscanf(buffer, "cpu %lu %lu %lu %lu %lu %lu %lu %lu", &fields[0], &fields[1], &fields[2], &fields[3],
                  &fields[4], &fields[5], &fields[6], &fields[7]) < 4) {
    return std::nullopt;
  }
  CpuTimes times;
  for (std::uint64_t field : fields) times.total += field;
  times.idle = fields[3] + fields[4];  // idle and waiting for I/O
  return times;
}

}  // namespace

bool machine_has_idle_cores() noexcept {
  using Clock = std::chrono::steady_clock;
  static std::mutex lock;
  static CpuTimes last;
  static std::atomic<bool> idle{true};
  static std::atomic<Clock::rep> next_sample{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (now < next_sample.load(std::memory_order_relaxed)) return idle.load(std::memory_order_relaxed);
  std::unique_lock guard(lock, std::try_to_lock);
  if (!guard.owns_lock()) return idle.load(std::memory_order_relaxed);
  next_sample.store(now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100)).count(),
                    std::memory_order_relaxed);
  if (std::optional<CpuTimes> times = read_cpu_times()) {
    if (times->total > last.total) {
      // Idle time worth two whole cores: room for the two sides of a hop to wait busily at once.
      const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
      idle.store(cores * (times->idle - last.idle) >= 2 * (times->total - last.total), std::memory_order_relaxed);
    }
    last = *times;
  }
  return idle.load(std::memory_order_relaxed);
}

namespace {

// Whether the loop has callbacks ready to run; then it must not be held up. A loop whose ready queue
// cannot be read counts as busy.
bool loop_has_ready_work(PyObject* loop) {
  static PyObject* name = PyUnicode_InternFromString("_ready");
  Ref ready = Ref::steal(PyObject_GetAttr(loop, name));
  if (!ready) {
    PyErr_Clear();
    return true;
  }
  const Py_ssize_t size = PyObject_Length(ready.get());
  if (size < 0) PyErr_Clear();
  return size != 0;
}

}  // namespace

void LoopBridge::linger(std::chrono::nanoseconds window) {
  if (!loop_ || head_.load(std::memory_order_acquire) != nullptr || !linger_budget_.should_try()) return;
  if (loop_has_ready_work(loop_.get())) return;
  // Posters skip the wake-up meanwhile: what they post is run below.
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;  // a wake-up is on its way anyway
  bool arrived = false;
  {
    GilRelease unlocked;
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (!(arrived = head_.load(std::memory_order_acquire) != nullptr) && std::chrono::steady_clock::now() < deadline) {
      __builtin_ia32_pause();
    }
  }
  linger_budget_.record(arrived);
  drain();
}

void LoopBridge::close() {
  closed_.store(true, std::memory_order_seq_cst);
  discard_queued();
  loop_.reset();
}

Ref running_loop() {
  Ref loop = Ref::steal(PyObject_CallNoArgs(interned::get_running_loop()));
  if (!loop) throw_python_error();
  return loop;
}

Locals capture_locals() {
  Ref loop = running_loop();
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
