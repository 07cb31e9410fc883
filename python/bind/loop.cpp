#include "python/bind/loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <unordered_map>

#include "platform/core/forced_unwind.h"
#include "platform/core/thread_owned.h"
#include "python/bind/class.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/bind/strings.h"

namespace ploven::py {

const rt::TaskLocal<Locals> task_locals;

// The Python object that keeps a bridge alive for its loop: its `_drain` method is the loop's
// reader callback, so the loop's selector owns it. When the selector lets it go (the loop closed or
// was collected) the bridge closes. It reports the bridge's loop reference to the cycle collector.
struct AsyncioLoop::Private {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    auto* waker = reinterpret_cast<Instance<AsyncioLoop>*>(self);
    Py_VISIT(Py_TYPE(self));
    if (waker->value) Py_VISIT(waker->value->loop_.get());
    return 0;
  }
  static int clear(PyObject* self) {
    auto* waker = reinterpret_cast<Instance<AsyncioLoop>*>(self);
    if (waker->value) waker->value->close();
    return 0;
  }
  static void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    clear(self);
    instance_dealloc<AsyncioLoop>(self);
  }
  static Ref drain(PyObject* self) {
    reinterpret_cast<Instance<AsyncioLoop>*>(self)->value->drain();
    if (PyErr_Occurred()) throw_python_error();  // KeyboardInterrupt or SystemExit: the loop stops with it
    return none();
  }
  static Ref readable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    const long fd = nargs == 1 ? PyLong_AsLong(args[0]) : -1;
    if (fd == -1 && PyErr_Occurred()) throw_python_error();
    if (const auto& bridge = reinterpret_cast<Instance<AsyncioLoop>*>(self)->value; bridge && fd >= 0) {
      bridge->readable(static_cast<int>(fd));
    }
    if (PyErr_Occurred()) throw_python_error();  // KeyboardInterrupt or SystemExit, as from `_drain`
    return none();
  }
  // The reader of the loop's own self-pipe where the bridge wakes the loop through it (see `of`): the loop's
  // own reading (its callable is the argument), then the bridge's jobs, whatever the first raised.
  static Ref self_pipe_readable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
    Ref read = Ref::steal(nargs == 1 ? PyObject_CallNoArgs(args[0]) : nullptr);
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    if (!read) PyErr_Fetch(&type, &value, &traceback);
    if (const auto& bridge = reinterpret_cast<Instance<AsyncioLoop>*>(self)->value; bridge && !bridge->closed()) {
      bridge->drain();
    }
    if (PyErr_Occurred()) {  // KeyboardInterrupt or SystemExit, as from `_drain`: the loop stops with it
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
      throw_python_error();
    }
    if (!read) {
      if (type == nullptr) PyErr_SetString(PyExc_TypeError, "_self_pipe_readable takes the loop's reader");
      else PyErr_Restore(type, value, traceback);
      throw_python_error();
    }
    return none();
  }
  // Has the loop's own self-pipe wake it for the bridge: its reader becomes the waker's, which reads for the
  // loop as the loop's own did. The bridge's duplicate of the pipe's writing end, or -1 where the loop has
  // no such pipe (not asyncio's selector loop) or no descriptor is left. Lock held.
  static int wake_through_self_pipe(PyObject* loop, PyObject* waker) {
    Ref writing = Ref::steal(PyObject_GetAttrString(loop, "_csock"));
    Ref reading = writing ? Ref::steal(PyObject_GetAttrString(loop, "_ssock")) : Ref();
    Ref write_fd = reading ? Ref::steal(PyObject_CallMethod(writing.get(), "fileno", nullptr)) : Ref();
    Ref read_fd = write_fd ? Ref::steal(PyObject_CallMethod(reading.get(), "fileno", nullptr)) : Ref();
    Ref own_reader = read_fd ? Ref::steal(PyObject_GetAttrString(loop, "_read_from_self")) : Ref();
    Ref callback = own_reader ? Ref::steal(PyObject_GetAttrString(waker, "_self_pipe_readable")) : Ref();
    const long number = callback && PyLong_Check(write_fd.get()) ? PyLong_AsLong(write_fd.get()) : -1;
    if (number < 0 || number > INT_MAX) {
      clear_error_for_fallback();
      return -1;
    }
    const int own = ::fcntl(static_cast<int>(number), F_DUPFD_CLOEXEC, 0);  // the socket is alive: `writing`
    if (own < 0) return -1;
    Ref added = Ref::steal(
        PyObject_CallMethod(loop, "_add_reader", "OOO", read_fd.get(), callback.get(), own_reader.get()));
    if (!added) {
      ::close(own);
      clear_error_for_fallback();
      return -1;
    }
    return own;
  }
  static Ref wait_for_outcome(PyObject* self) {
    if (const auto& bridge = reinterpret_cast<Instance<AsyncioLoop>*>(self)->value) bridge->wait_for_lone_outcome();
    if (PyErr_Occurred()) throw_python_error();  // KeyboardInterrupt or SystemExit, as from `_drain`
    return none();
  }
  static const ClassSpec& spec() {
    static const ClassSpec spec = [] {
      ClassSpec s = instance_spec<AsyncioLoop>("ploven._LoopWaker", nullptr);
      s.flags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
      s.slots = {{Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
                 {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
                 {Py_tp_clear, reinterpret_cast<void*>(&clear)}};
      s.methods = {noargs_method<drain>("_drain", nullptr),
                   noargs_method<wait_for_outcome>("_wait_for_outcome", nullptr),
                   method<self_pipe_readable>("_self_pipe_readable", nullptr),
                   method<readable>("_readable", nullptr)};
      return s;
    }();
    return spec;
  }
  static std::shared_ptr<AsyncioLoop> make(int fd) { return std::make_shared<AsyncioLoop>(Key(), fd); }
};

namespace {

TypeSlot waker_type(&AsyncioLoop::Private::spec);

// AsyncioLoops by loop object, for lookup on each call. Entries of loops that went away are closed,
// replaced on the next lookup or swept when the table grows. Interpreter lock held.
std::unordered_map<PyObject*, std::weak_ptr<AsyncioLoop>>& bridges() {
  static std::unordered_map<PyObject*, std::weak_ptr<AsyncioLoop>> table;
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

AsyncioLoop::~AsyncioLoop() {
  discard_queued();
  if (watch_fd_ >= 0) ::close(watch_fd_);  // the selector that watched it is gone (see `close`)
  // Only now: posters hold the bridge, so none can write to a reused descriptor.
  ::close(event_fd_);
  if (self_pipe_ >= 0) ::close(self_pipe_);
}

namespace {

// Whether the loop's selector is select()'s (`selectors.SelectSelector`, or a subclass), which takes only
// descriptors below FD_SETSIZE: one above it is registered without a complaint, and every select() after
// raises ValueError, the loop's timers included. A loop that names no selector (one built on another
// library) has no such limit. Lock held.
bool selector_takes_low_descriptors_only(PyObject* loop) {
  static PyObject* const select_selector = [] {
    Ref module = checked(PyImport_ImportModule("selectors"));
    return checked(PyObject_GetAttrString(module.get(), "SelectSelector")).release();  // kept for the process
  }();
  Ref selector = Ref::steal(PyObject_GetAttrString(loop, "_selector"));
  if (!selector) {
    clear_error_for_fallback();
    return false;
  }
  const int is = PyObject_IsInstance(selector.get(), select_selector);
  if (is < 0) throw_python_error();
  return is == 1;
}

}  // namespace

std::shared_ptr<AsyncioLoop> AsyncioLoop::of(PyObject* loop) {
  auto& table = bridges();
  if (auto it = table.find(loop); it != table.end()) {
    if (auto bridge = it->second.lock(); bridge && !bridge->closed()) return bridge;
  }
  const bool below_fd_setsize = selector_takes_low_descriptors_only(loop);
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw_python_error();
  }
  std::shared_ptr<AsyncioLoop> bridge = Private::make(fd);
  bridge->watch_below_fd_setsize_ = below_fd_setsize;
  bridge->loop_ = Ref::borrow(loop);
  Ref waker = wrap(waker_type.get(), bridge);
  bridge->waker_ = waker.get();  // until the waker goes, which closes the bridge
  if (below_fd_setsize && fd >= FD_SETSIZE) {
    // select() cannot take the wake-up (registered, it would break the loop): the loop's own self-pipe,
    // made with the loop, wakes it instead; without one, the call fails rather than break the loop.
    bridge->self_pipe_ = Private::wake_through_self_pipe(loop, waker.get());
    if (bridge->self_pipe_ < 0) {
      bridge->close();
      PyErr_Format(PyExc_ValueError,
                   "the event loop's selector is select(), which takes descriptors below %d, and the lowest free "
                   "descriptor is %d; use a selector without that limit (selectors.DefaultSelector)",
                   FD_SETSIZE, fd);
      throw_python_error();
    }
  } else {
    Ref drain = checked(PyObject_GetAttrString(waker.get(), "_drain"));
    Ref fd_object = checked(PyLong_FromLong(fd));
    // The leading slot is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* args[] = {nullptr, loop, fd_object.get(), drain.get()};
    Ref added = Ref::steal(PyObject_VectorcallMethod(interned::add_reader(), args + 1,
                                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!added) {
      bridge->close();
      throw_python_error();
    }
  }
  if (table.size() >= 64 && table.size() % 64 == 0) sweep_closed_bridges();
  table[loop] = bridge;
  return bridge;
}

namespace {
// The loop whose own thread this is while it runs engine work itself (see OwnThreadPosts).
thread_local const AsyncioLoop* own_thread_loop = nullptr;
}  // namespace

AsyncioLoop::OwnThreadPosts::OwnThreadPosts(AsyncioLoop& loop) noexcept
    : outer_(std::exchange(own_thread_loop, &loop)), watcher_(&loop) {}
AsyncioLoop::OwnThreadPosts::~OwnThreadPosts() { own_thread_loop = outer_; }

bool AsyncioLoop::runs_engine_work_here() const noexcept { return own_thread_loop == this; }

bool AsyncioLoop::post(std::unique_ptr<PythonJob> job) {
  PythonJob* node = job.release();
  node->next_ = head_.load(std::memory_order_relaxed);
  while (!head_.compare_exchange_weak(node->next_, node, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  // Either `close` sees this job in the queue, or this thread sees `closed_` and discards it.
  if (closed_.load(std::memory_order_seq_cst)) {
    discard_queued();
    return false;
  }
  if (own_thread_loop == this) return true;  // this thread runs it before it gives the loop back
  if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) wake();
  return true;
}

void AsyncioLoop::wake() noexcept {
  if (self_pipe_ >= 0) {
    // A zero byte, which asyncio reads as no signal; a full pipe wakes the loop already. A loop closed
    // meanwhile closed the other end: no SIGPIPE.
    const char zero = 0;
    while (::send(self_pipe_, &zero, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    return;
  }
  const std::uint64_t one = 1;
  while (::write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

PythonJob* AsyncioLoop::take_all() {
  PythonJob* newest_first = head_.exchange(nullptr, std::memory_order_seq_cst);
  PythonJob* oldest_first = nullptr;
  while (newest_first != nullptr) {
    PythonJob* next = newest_first->next_;
    newest_first->next_ = oldest_first;
    oldest_first = newest_first;
    newest_first = next;
  }
  return oldest_first;
}

void AsyncioLoop::discard_queued() {
  for (PythonJob* job = take_all(); job != nullptr;) {
    std::unique_ptr<PythonJob> owned(job);
    job = job->next_;
  }
}

void AsyncioLoop::drain() {
  drain_pending_releases();
  std::uint64_t count = 0;
  (void)!::read(event_fd_, &count, sizeof count);
  // Reading the flag back (rather than storing) makes every job posted before a poster saw it set
  // visible to the take below.
  wake_pending_.exchange(false, std::memory_order_acq_rel);
  run_batch();
}

void AsyncioLoop::run_posted() {
  if (head_.load(std::memory_order_acquire) == nullptr) return;
  run_batch();
}

namespace {

// The first exception of a kind that a batch of jobs left pending, kept aside as the interpreter holds
// it: keeping it allocates nothing, so that it holds a MemoryError too.
class KeptError {
 public:
  explicit operator bool() const { return value_ || type_; }
  /// Takes the pending exception, or drops it where one is kept already. Lock held.
  void keep_first() {
    if (*this) {
      PyErr_Clear();
      return;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = Ref::steal(type);
    value_ = Ref::steal(value);
    traceback_ = Ref::steal(traceback);
  }
  /// Makes the kept exception the pending one again. Lock held.
  void restore() { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

 private:
  Ref type_;
  Ref value_;
  Ref traceback_;
};

}  // namespace

void AsyncioLoop::run_batch() {
  // Each job's pending error is settled the same way, and nothing here throws: every job of the batch
  // (unlinked from the queue already) is run and then freed or queued again. The first KeyboardInterrupt
  // or SystemExit is raised on to the caller once the batch is done, or else the first MemoryError, which
  // no fallback may swallow; the later ones are dropped (one is enough to stop the loop with). Any other
  // error is reported, unless its job runs again: what failed now is not its end.
  KeptError stop;
  KeptError no_memory;
  for (PythonJob* job = take_all(); job != nullptr;) {
    std::unique_ptr<PythonJob> owned(job);
    job = job->next_;
    try {
      owned->run();
    } PLOVEN_CATCH_ALL {
      set_python_error_from_current();
    }
    const bool again = std::exchange(owned->again_, false);
    // Queued again (allocating nothing) and the loop woken: the next turn runs it, after what is ready.
    // A closed loop drops it. Its turns are counted (`run_again` grants a bounded number).
    if (again) {
      ++owned->runs_again_;
      (void)post(std::move(owned));
    }
    PyObject* pending = PyErr_Occurred();
    if (pending == nullptr) continue;
    if (stops_the_program(pending)) {
      stop.keep_first();
    } else if (PyErr_GivenExceptionMatches(pending, PyExc_MemoryError)) {
      no_memory.keep_first();
    } else if (again) {
      PyErr_Clear();
    } else {
      PyErr_WriteUnraisable(nullptr);
    }
  }
  if (stop) {
    stop.restore();
  } else if (no_memory) {
    no_memory.restore();
  }
}

namespace {

// Whether the loop has callbacks ready to run; then it must not be held up. A loop whose ready queue
// cannot be read counts as busy.
bool loop_has_ready_work(PyObject* loop) {
  static PyObject* name = PyUnicode_InternFromString("_ready");
  Ref ready = Ref::steal(PyObject_GetAttr(loop, name));
  if (!ready) {
    clear_error_for_fallback();
    return true;
  }
  const Py_ssize_t size = PyObject_Length(ready.get());
  if (size < 0) clear_error_for_fallback();
  return size != 0;
}

}  // namespace

void AsyncioLoop::linger() {
  if (!loop_ || head_.load(std::memory_order_acquire) != nullptr || !hops_.next_call_budget().should_try()) return;
  wait_for_next_job(hops_.next_call_budget());
}

void AsyncioLoop::wait_for_next_job(SpinBudget& budget) {
  if (loop_has_ready_work(loop_.get())) return;
  // Posters skip the wake-up meanwhile: what they post is run below.
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;  // a wake-up is on its way anyway
  {
    GilRelease unlocked;
    spin_until([this] { return head_.load(std::memory_order_acquire) != nullptr; }, budget);
  }
  drain();
}

void AsyncioLoop::wait_for_lone_outcome_soon() {
  if (waker_ == nullptr || outcomes_awaited_.load(std::memory_order_acquire) != 1 ||
      !lone_outcome_budget_.should_try()) {
    return;
  }
  static PyObject* const name = PyUnicode_InternFromString("_wait_for_outcome");
  Ref callback = Ref::steal(name != nullptr ? PyObject_GetAttr(waker_, name) : nullptr);
  if (callback) {
    PyObject* args[] = {nullptr, loop_.get(), callback.get()};
    callback = Ref::steal(
        PyObject_VectorcallMethod(interned::call_soon(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (!callback) clear_error_for_fallback();  // the outcome then wakes the loop as any job does
}

void AsyncioLoop::wait_for_lone_outcome() {
  if (!loop_ || outcomes_awaited_.load(std::memory_order_acquire) != 1) return;
  if (head_.load(std::memory_order_acquire) != nullptr) {
    drain();  // it came already: delivered without waiting for the reader's turn
    return;
  }
  wait_for_next_job(lone_outcome_budget_);
}

// A watch that would have made a reply earlier. The job carries the duplicate to the loop's next batch, on
// this same thread, where the lock is held again.
class AsyncioLoop::WatchJob final : public PythonJob {
 public:
  WatchJob(AsyncioLoop& loop, int fd, std::weak_ptr<const void> source, std::function<void()> ready) noexcept
      : loop_(loop), fd_(fd), source_(std::move(source)), ready_(std::move(ready)) {}
  ~WatchJob() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void run() override { loop_.register_watch(std::exchange(fd_, -1), std::move(source_), std::move(ready_)); }

 private:
  AsyncioLoop& loop_;  // its batches run this job, so it outlives it
  int fd_;
  std::weak_ptr<const void> source_;
  std::function<void()> ready_;
};

namespace {
bool same_source(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) noexcept {
  return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

// Only the loop's thread touches the watch: here while it runs engine work, elsewhere with the lock.
void AsyncioLoop::watch_readable(int fd, std::weak_ptr<const void> source, std::function<void()> ready) noexcept {
  if (own_thread_loop != this || watches_refused_) return;
  if (watch_fd_ >= 0 && !source.expired() && same_source(watch_source_, source)) {
    watch_ready_ = std::move(ready);  // the selector watches it already: no system call, no Python code
    return;
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;  // no descriptor to spare: the reply comes the usual way
  if (watch_below_fd_setsize_ && own >= FD_SETSIZE) {
    ::close(own);  // select() cannot take it: the reply comes the usual way, as it does without a watch
    return;
  }
  std::unique_ptr<WatchJob> job;
  try {
    job = std::make_unique<WatchJob>(*this, own, std::move(source), std::move(ready));
  } catch (...) {  // not on a forced unwind's path: an allocation, no Python code
    ::close(own);
    return;
  }
  (void)post(std::move(job));  // run before this thread gives the loop back; a closed loop drops it
}

void AsyncioLoop::register_watch(int fd, std::weak_ptr<const void> source, std::function<void()> ready) {
  drop_watch();
  static PyObject* const name = PyUnicode_InternFromString("_readable");
  Ref callback = Ref::steal(waker_ != nullptr && name != nullptr ? PyObject_GetAttr(waker_, name) : nullptr);
  Ref fd_object = callback ? Ref::steal(PyLong_FromLong(fd)) : Ref();
  Ref added;
  if (fd_object) {
    PyObject* args[] = {nullptr, loop_.get(), fd_object.get(), callback.get(), fd_object.get()};
    added = Ref::steal(
        PyObject_VectorcallMethod(interned::add_reader(), args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (!added) {
    ::close(fd);
    // A loop that watches no descriptors (add_reader unimplemented, say) is not asked again; without
    // the watch, the reply comes the usual way.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_MemoryError)) watches_refused_ = true;
    if (PyErr_Occurred()) clear_error_for_fallback();
    return;
  }
  watch_fd_ = fd;
  watch_source_ = std::move(source);
  watch_ready_ = std::move(ready);
}

bool AsyncioLoop::remove_reader(int fd) {
  if (!loop_) return true;  // the selector went with its loop
  Ref fd_object = Ref::steal(PyLong_FromLong(fd));
  Ref removed;
  if (fd_object) {
    PyObject* args[] = {nullptr, loop_.get(), fd_object.get()};
    removed = Ref::steal(PyObject_VectorcallMethod(interned::remove_reader(), args + 1,
                                                   2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }
  if (removed) return true;
  clear_error_for_fallback();
  return false;
}

// A descriptor the selector may still watch is never closed: its number could be reused under it. One
// whose reader could not be removed (no memory) is closed by its reader callback when that comes.
void AsyncioLoop::drop_watch() {
  if (watch_fd_ < 0) return;
  const int fd = std::exchange(watch_fd_, -1);
  watch_source_.reset();
  watch_ready_ = nullptr;
  if (remove_reader(fd)) ::close(fd);
}

void AsyncioLoop::readable(int fd) {
  if (fd != watch_fd_) {
    if (remove_reader(fd)) ::close(fd);  // a watch left over from a failed removal
    return;
  }
  if (!watch_ready_) {
    drop_watch();  // a readiness no call awaits (another thread's transfer, say): the watch ends
    return;
  }
  std::function<void()> ready = std::move(watch_ready_);
  watch_ready_ = nullptr;
  {
    OwnThreadPosts posts(*this);  // what the work wakes here runs below, without a wake-up
    GilRelease unlocked;
    ready();
  }
  run_posted();
}

void AsyncioLoop::close() {
  // Only when the loop's selector let the waker go (it closed) or never will: its watch goes with it.
  if (watch_fd_ >= 0) ::close(std::exchange(watch_fd_, -1));
  watch_source_.reset();
  watch_ready_ = nullptr;
  waker_ = nullptr;
  closed_.store(true, std::memory_order_seq_cst);
  discard_queued();
  loop_.reset();
}


PyObject* running_asyncio_loop_or_null() {
  Ref loop = checked(PyObject_CallNoArgs(interned::get_running_loop_or_none()));
  return loop.get() == Py_None ? nullptr : loop.get();  // the running loop outlives this call
}

namespace {

// asyncio keeps the running loop of a thread in a holder object in the thread's state dictionary and
// puts a new holder there whenever a loop starts or stops running on it; its own lookup also asks the
// kernel for the process id each time (against forks). A holder once confirmed to hold a running loop
// therefore still does, and the same loop: remembering it (by a reference, so that its address cannot be
// taken by a new holder) and its loop spares that lookup on the hot path of awaitable methods. A fork forgets every confirmation.
std::atomic<unsigned> fork_generation{0};
struct ConfirmedLoop {
  Ref holder;
  Ref loop;  // the loop the holder holds
  unsigned generation = 0;
};
// Destroyed at the thread's end, without the interpreter lock: its references are queued for release then
// (see `release_reference`), or left once the interpreter has finalised.
constinit thread_local threads::ThreadOwned<ConfirmedLoop> confirmed;

PyObject* running_loop_holder() {
  static PyObject* const key = [] {
    PyObject* text = PyUnicode_InternFromString("__asyncio_running_event_loop__");
    if (text == nullptr) throw_python_error();
    ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return text;
  }();
  PyObject* state = PyThreadState_GetDict();  // borrowed
  if (state == nullptr) return nullptr;
  PyObject* holder = PyDict_GetItemWithError(state, key);  // borrowed
  if (holder == nullptr && PyErr_Occurred()) throw_python_error();
  return holder;
}

}  // namespace

Ref running_asyncio_loop() {
  PyObject* holder = running_loop_holder();
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  ConfirmedLoop& known = confirmed.get();
  if (holder != nullptr && holder == known.holder.get() && generation == known.generation) {
    return known.loop.clone();
  }
  Ref loop = checked(PyObject_CallNoArgs(interned::get_running_loop()));  // raises when none runs
  if (holder != nullptr) {
    known.holder = Ref::borrow(holder);
    known.loop = loop.clone();
    known.generation = generation;
  }
  return loop;
}

void require_running_asyncio_loop() { running_asyncio_loop(); }

namespace {

// The locals of the road's call on each thread; set only on Python threads of the pool.
constinit thread_local threads::ThreadOwned<Locals> call_locals;

Locals locals_of(PyObject* loop, bool sync_wait) {
  Ref context_vars = checked(PyContext_CopyCurrent());
  return std::make_shared<const AsyncioLocals>(
      AsyncioLocals{AsyncioLoop::of(loop), std::move(context_vars), sync_wait});
}

}  // namespace

const Locals& call_locals_of_this_thread() {
  static const Locals none;
  const Locals& entered = call_locals.get();
  // A loop that runs on this thread now (asyncio.run inside the plain function, say) was started by the
  // call itself: what is made while it runs belongs to it, as on any loop's thread.
  if (entered && running_asyncio_loop_or_null() != nullptr) return none;
  return entered;
}

CallLocalsScope::CallLocalsScope(Locals locals) : previous_(std::exchange(call_locals.get(), std::move(locals))) {}
CallLocalsScope::~CallLocalsScope() { call_locals.get() = std::move(previous_); }

Locals capture_locals() {
  if (const Locals& entered = call_locals_of_this_thread()) return entered;
  return locals_of(running_asyncio_loop().get(), false);
}

// Unlike an awaitable, a synchronous call made under a loop the call started (asyncio.run) keeps the call's
// locals: that loop is blocked by it, and the run's loop, on its own thread, can still serve what it needs.
Locals capture_sync_locals() {
  if (const Locals& entered = call_locals.get()) return entered;
  PyObject* loop = running_asyncio_loop_or_null();
  return loop != nullptr ? locals_of(loop, true) : nullptr;
}

Ref copy_context_vars(const AsyncioLocals& locals) {
  return checked(PyContext_Copy(locals.context_vars.get()));
}

}  // namespace ploven::py
