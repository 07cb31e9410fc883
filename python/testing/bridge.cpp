// Test hooks for the asyncio bridge: engine tasks awaited from Python, Python coroutines awaited
// from engine tasks, synchronous waits, and the benchmark's baseline.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/thread_start.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/task_local.h"
#include "platform/runtime/time.h"
#include "platform/testing/forked_child.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/asyncio.h"
#include "python/bind/class.h"
#include "python/bind/entered_context.h"
#include "python/bind/python_threads.h"
#include "python/error.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

using std::chrono::milliseconds;

Ref int_to_python(std::int64_t value) { return to_python(value); }
Ref identity(Ref value) { return value; }

// Engine tasks dropped before they finished (aborted at a suspension point).
std::atomic<std::int64_t> dropped_tasks{0};

class CountDropUnlessFinished {
 public:
  ~CountDropUnlessFinished() {
    if (!finished) dropped_tasks.fetch_add(1);
  }
  bool finished = false;
};

rt::Task<std::int64_t> sleep_then_value(milliseconds delay, std::int64_t value) {
  CountDropUnlessFinished guard;
  if (delay.count() > 0) co_await rt::sleep(delay);
  guard.finished = true;
  co_return value;
}

rt::Task<std::int64_t> sleep_then_fail(milliseconds delay, std::string message) {
  if (delay.count() > 0) co_await rt::sleep(delay);
  throw BindingError(BindingError::Kind::InvalidArgument, std::move(message));
}

// Busy tasks that have begun, and that have returned.
std::atomic<std::int64_t> busy_started{0};
std::atomic<std::int64_t> busy_finished{0};

// Occupies its worker without a suspension point, so an abort cannot stop it once it has begun.
rt::Task<std::int64_t> busy_then_value(milliseconds busy, std::int64_t value) {
  busy_started.fetch_add(1);
  std::this_thread::sleep_for(busy);
  busy_finished.fetch_add(1);
  co_return value;
}

constexpr Param kValueParams[] = {{"value"}, {"delay_ms", false}};
constexpr Signature kAsyncValue("async_value", kValueParams);

// async_value(value, delay_ms=0): an engine task that sleeps, then returns value.
Ref async_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(kAsyncValue, args, nargs, kwnames);
  const std::int64_t value = extract_i64(bound[0], {"async_value", "value"});
  const auto delay = milliseconds(bound[1] ? extract_i64(bound[1], {"async_value", "delay_ms"}) : 0);
  return into_future(sleep_then_value(delay, value), &int_to_python);
}

// async_fail(message, delay_ms=0): an engine task that fails with a ValueError.
Ref async_fail(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"message"}, {"delay_ms", false}};
  static constexpr Signature signature("async_fail", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  std::string message = extract_string(bound[0], {"async_fail", "message"});
  const auto delay = milliseconds(bound[1] ? extract_i64(bound[1], {"async_fail", "delay_ms"}) : 0);
  return into_future(sleep_then_fail(delay, std::move(message)), &int_to_python);
}

// async_busy(busy_ms, value): an engine task that cannot be stopped before it returns.
Ref async_busy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"busy_ms"}, {"value"}};
  static constexpr Signature signature("async_busy", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  const auto busy = milliseconds(extract_i64(bound[0], {"async_busy", "busy_ms"}));
  return into_future(busy_then_value(busy, extract_i64(bound[1], {"async_busy", "value"})), &int_to_python);
}

Ref dropped_task_count(PyObject*) { return to_python(dropped_tasks.load()); }

Ref worker_tasks_run(PyObject*) {
  return to_python(static_cast<std::int64_t>(rt::Runtime::shared().worker_tasks_run()));
}

// busy_tasks(): (begun, returned) counts of the `async_busy` tasks so far.
Ref busy_task_counts(PyObject*) {
  return Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(busy_started.load()),
                                  static_cast<long long>(busy_finished.load())));
}

// `fn()` on the captured asyncio loop, its coroutine awaited there; the result is the object itself.
class CallNoArgs final : public PythonCall<Ref> {
 public:
  explicit CallNoArgs(Ref fn) : fn_(std::move(fn)) {}
  Ref call() override {
    return checked(PyObject_CallNoArgs(fn_.get()));
  }
  Ref convert(PyObject* result) override { return Ref::borrow(result); }

 private:
  Ref fn_;
};

// `fn()` as above, whose result the engine side then refuses with an engine error (not a Python one).
class RefusingCall final : public PythonCall<Ref> {
 public:
  RefusingCall(Ref fn, std::string message) : fn_(std::move(fn)), message_(std::move(message)) {}
  Ref call() override {
    return checked(PyObject_CallNoArgs(fn_.get()));
  }
  Ref convert(PyObject*) override { throw BindingError(BindingError::Kind::InvalidArgument, message_); }

 private:
  Ref fn_;
  std::string message_;
};

// What the Python side raised comes back as itself.
rt::Task<Ref> run_coroutine(Locals locals, Ref fn) {
  try {
    co_return co_await call_python<Ref>(std::move(locals), CallOn::Loop, std::make_unique<CallNoArgs>(std::move(fn)));
  } catch (const PythonCallError& error) {
    throw PythonError(*error.exception());
  }
}

// await_coroutine(fn): an engine task that awaits the coroutine fn() on the caller's loop.
Ref await_coroutine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"fn"}};
  static constexpr Signature signature("await_coroutine", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  Ref fn = Ref::borrow(bound[0]);
  return into_future(
      [](Ref fn) -> rt::Task<Ref> { co_return co_await run_coroutine(current_locals(), std::move(fn)); }(
          std::move(fn)),
      &identity);
}

// await_coroutine_refused(fn, message): awaits fn() like await_coroutine, then fails with the engine
// error ValueError(message) made by the result's conversion.
Ref await_coroutine_refused(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"fn"}, {"message"}};
  static constexpr Signature signature("await_coroutine_refused", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  Ref fn = Ref::borrow(bound[0]);
  std::string message = extract_string(bound[1], {"await_coroutine_refused", "message"});
  auto body = [](Locals locals, Ref fn, std::string message) -> rt::Task<Ref> {
    co_return co_await call_python<Ref>(std::move(locals), CallOn::Loop,
                                        std::make_unique<RefusingCall>(std::move(fn), std::move(message)));
  };
  return into_future(body(capture_locals(), std::move(fn), std::move(message)), &identity);
}

// loop_calls_in_flight(): the calls the engine awaits on the running asyncio loop.
Ref loop_calls_in_flight(PyObject*) {
  return to_python(static_cast<std::uint64_t>(AsyncioLoop::of(running_asyncio_loop().get())->hops().in_flight()));
}

// await_coroutine_for(fn, timeout_ms): gives up on fn() after the timeout; True when it gave up.
Ref await_coroutine_for(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"fn"}, {"timeout_ms"}};
  static constexpr Signature signature("await_coroutine_for", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  Ref fn = Ref::borrow(bound[0]);
  const auto limit = milliseconds(extract_i64(bound[1], {"await_coroutine_for", "timeout_ms"}));
  auto body = [](Ref fn, milliseconds limit) -> rt::Task<bool> {
    auto result = co_await rt::timeout(limit, run_coroutine(current_locals(), std::move(fn)));
    co_return !result.has_value();
  };
  return into_future(body(std::move(fn), limit), [](bool gave_up) { return to_python_bool(gave_up); });
}

// block_on_sleep(ms, value): a synchronous wait for an engine task.
Ref block_on_sleep(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"ms"}, {"value"}};
  static constexpr Signature signature("block_on_sleep", params);
  auto bound = bind<2>(signature, args, nargs, kwnames);
  const auto delay = milliseconds(extract_i64(bound[0], {"block_on_sleep", "ms"}));
  return to_python(py::block_on(sleep_then_value(delay, extract_i64(bound[1], {"block_on_sleep", "value"}))));
}

// block_on_coroutine(fn): a synchronous wait for an engine task that awaits fn() on this
// thread's loop: refused on the loop's own thread.
Ref block_on_coroutine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"fn"}};
  static constexpr Signature signature("block_on_coroutine", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  Ref fn = Ref::borrow(bound[0]);
  return py::block_on([](Ref fn) -> rt::Task<Ref> { co_return co_await run_coroutine(current_locals(), std::move(fn)); }(
      std::move(fn)));
}

// The benchmark's baseline: one C++ thread that completes each future it is handed with
// loop.call_soon_threadsafe(future.set_result, value), taking the interpreter lock per call.
class BaselineCompleter {
 public:
  static BaselineCompleter& instance() {
    // Never destroyed: its thread waits on it for the rest of the process.
    static BaselineCompleter* completer = std::make_unique<BaselineCompleter>().release();
    return *completer;
  }

  void push(Ref loop, Ref future, Ref value) {
    {
      std::lock_guard lock(mutex_);
      work_.push_back({std::move(loop), std::move(future), std::move(value)});
    }
    ready_.notify_one();
  }

  BaselineCompleter() : thread_([this] { run(); }) { thread_.detach(); }

 private:
  struct Item {
    Ref loop, future, value;
  };

  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !work_.empty(); });
        item = std::move(work_.front());
        work_.pop_front();
      }
      GilGuard gil;
      Ref set_result = Ref::steal(PyObject_GetAttrString(item.future.get(), "set_result"));
      Ref ignored = set_result ? Ref::steal(PyObject_CallMethod(item.loop.get(), "call_soon_threadsafe", "OO",
                                                                set_result.get(), item.value.get()))
                               : Ref();
      if (!ignored) PyErr_WriteUnraisable(nullptr);
      item = Item{};
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> work_;
  std::thread thread_;
};

// baseline_complete(loop, future, value)
Ref baseline_complete(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"loop"}, {"future"}, {"value"}};
  static constexpr Signature signature("baseline_complete", params);
  auto bound = bind<3>(signature, args, nargs, kwnames);
  BaselineCompleter::instance().push(Ref::borrow(bound[0]), Ref::borrow(bound[1]), Ref::borrow(bound[2]));
  return none();
}

// What the stand-in jobs of run_job_batch did: "<index> ran" as each runs, "<index> freed" as each is
// destroyed, in order. Jobs may be destroyed without the interpreter lock: a mutex guards it.
std::mutex job_batch_mutex;
std::vector<std::string> job_batch_notes;

void note_job(std::size_t index, const char* what) {
  std::lock_guard lock(job_batch_mutex);
  job_batch_notes.push_back(std::to_string(index) + " " + what);
}

// A job of the loop that does what its kind says: "ok" nothing; "interrupt" leaves a KeyboardInterrupt
// pending; "no_memory" a MemoryError; "again_no_memory" asks to run again and leaves a MemoryError
// pending at its first run, and does nothing at its second.
class StandInJob final : public PythonJob {
 public:
  StandInJob(std::size_t index, std::string kind) : index_(index), kind_(std::move(kind)) {}
  ~StandInJob() override { note_job(index_, "freed"); }
  void run() override {
    note_job(index_, "ran");
    if (kind_ == "interrupt") {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    } else if (kind_ == "no_memory" || (kind_ == "again_no_memory" && runs_++ == 0)) {
      if (kind_ == "again_no_memory") run_again();
      PyErr_NoMemory();
    }
  }

 private:
  std::size_t index_;
  std::string kind_;
  int runs_ = 0;
};

// run_job_batch(kinds): posts one stand-in job of each kind to the running asyncio loop and runs them
// as one batch now; raises what the batch left pending. The notes of earlier batches are forgotten.
Ref run_job_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"kinds"}};
  static constexpr Signature signature("run_job_batch", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  const std::vector<std::string> kinds = extract_string_list(bound[0], {"run_job_batch", "kinds"});
  {
    std::lock_guard lock(job_batch_mutex);
    job_batch_notes.clear();
  }
  std::shared_ptr<AsyncioLoop> loop = AsyncioLoop::of(running_asyncio_loop().get());
  for (std::size_t index = 0; index < kinds.size(); ++index) {
    (void)loop->post(std::make_unique<StandInJob>(index, kinds[index]));
  }
  loop->run_posted();
  if (PyErr_Occurred()) throw_python_error();
  return none();
}

// job_batch_notes(): what the stand-in jobs did so far (see run_job_batch).
Ref job_batch_log(PyObject*) {
  std::lock_guard lock(job_batch_mutex);
  return to_python_list(job_batch_notes);
}

// fork_with_no_heap_left(): forks while the heap gives nothing more (under a limit on address space),
// so that the child's fork handlers run with no heap. The child gives the heap back, checks that its
// Python threads and its registry of native jobs are its own, not its parent's, and ends. The child's
// exit status (0 when both are its own), or minus the signal that ended it.
Ref fork_with_no_heap_left(PyObject*) {
  (void)threads::detail::take_thread_locals();  // as a thread that has run the module's work has
  const PythonThreads* parent_threads = &PythonThreads::shared();
  const rt::NativeJobs* parent_jobs = &rt::NativeJobs::process();
  pid_t child = -1;
  {
    std::optional<test_support::HeldHeap> held(std::in_place, 16);
    child = ::fork();
    if (child == 0) {
      held.reset();
      const bool own = &PythonThreads::shared() != parent_threads && &rt::NativeJobs::process() != parent_jobs;
      ::_exit(own ? 0 : 3);
    }
  }
  if (child < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw_python_error();
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return to_python(std::int64_t{WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)});
}

// set_python_threads_keep_alive(ms): how long an idle thread of the pool of Python threads stays.
Ref set_python_threads_keep_alive(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"ms"}};
  static constexpr Signature signature("set_python_threads_keep_alive", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  PythonThreads::shared().set_keep_alive(milliseconds(extract_u32(bound[0], {"set_python_threads_keep_alive", "ms"})));
  return none();
}

// python_threads(): the threads the pool of Python threads has now.
Ref python_threads(PyObject*) { return to_python(std::uint64_t{PythonThreads::shared().threads()}); }

// An allocator of the interpreter that gives nothing (and frees through the one it stands for).
struct NoMemory {
  PyMemAllocatorDomain domain;
  PyMemAllocatorEx saved{};
  explicit NoMemory(PyMemAllocatorDomain which) : domain(which) {
    PyMem_GetAllocator(domain, &saved);
    PyMemAllocatorEx failing{&saved, [](void*, size_t) -> void* { return nullptr; },
                             [](void*, size_t, size_t) -> void* { return nullptr; },
                             [](void*, void*, size_t) -> void* { return nullptr; },
                             [](void* ctx, void* block) {
                               auto* original = static_cast<PyMemAllocatorEx*>(ctx);
                               original->free(original->ctx, block);
                             }};
    PyMem_SetAllocator(domain, &failing);
  }
  ~NoMemory() { PyMem_SetAllocator(domain, &saved); }
};

// raise_memory_error_fetched_with_no_memory(): sets a MemoryError by its type, as the interpreter does
// when an allocation fails, and raises what PythonError::fetch takes of it while the interpreter's
// allocators give nothing. (With the interpreter's spare MemoryErrors in use, making its instance fails.)
Ref raise_memory_error_fetched_with_no_memory(PyObject*) {
  std::optional<PythonError> fetched;
  {
    const NoMemory objects(PYMEM_DOMAIN_OBJ);
    const NoMemory memory(PYMEM_DOMAIN_MEM);
    PyErr_SetNone(PyExc_MemoryError);
    fetched.emplace(PythonError::fetch());
  }
  throw std::move(*fetched);
}

// set_context_var_with_no_memory(): sets a new context variable of the current context while the
// interpreter's allocators give nothing, as the bridge sets the ones of a step; raises what that
// raised. (The interpreter's own setting released a null pointer there.)
Ref set_context_var_with_no_memory(PyObject*) {
  Ref variable = checked(PyContextVar_New("ploven_testing_no_memory", nullptr));
  Ref value = checked(PyLong_FromLong(7));
  const EnteredContextVars entered(checked(PyContext_New()));  // a context, as a step's call has one
  std::optional<PythonError> raised;
  {
    const NoMemory objects(PYMEM_DOMAIN_OBJ);
    const NoMemory memory(PYMEM_DOMAIN_MEM);
    try {
      (void)set_context_var(variable.get(), value.get());
    } catch (PythonError& error) {
      raised.emplace(std::move(error));
    }
  }
  if (raised) throw std::move(*raised);
  return none();
}

// refuse_task_local_scopes(count): the next `count` scopes of the bridge's task locals (the loop and context
// variables an engine task answers to) that engine tasks set fail as where the heap has no room for them
// (0 ends the refusals left).
Ref refuse_task_local_scopes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"count"}};
  static constexpr Signature signature("refuse_task_local_scopes", params);
  auto bound = bind<1>(signature, args, nargs, kwnames);
  task_locals.refuse_scopes(extract_u32(bound[0], {"refuse_task_local_scopes", "count"}));
  return none();
}

}  // namespace

std::vector<PyMethodDef> bridge_testing_functions() {
  return {
      method<async_value>("async_value", "async_value($module, value, delay_ms=0)\n--\n\n"),
      method<async_fail>("async_fail", "async_fail($module, message, delay_ms=0)\n--\n\n"),
      method<async_busy>("async_busy", "async_busy($module, busy_ms, value)\n--\n\n"),
      noargs_method<dropped_task_count>("dropped_tasks", "dropped_tasks($module)\n--\n\n"),
      noargs_method<busy_task_counts>("busy_tasks", "busy_tasks($module)\n--\n\n"),
      noargs_method<worker_tasks_run>("worker_tasks_run", "worker_tasks_run($module)\n--\n\n"),
      method<await_coroutine>("await_coroutine", "await_coroutine($module, fn)\n--\n\n"),
      method<await_coroutine_for>("await_coroutine_for", "await_coroutine_for($module, fn, timeout_ms)\n--\n\n"),
      method<await_coroutine_refused>("await_coroutine_refused",
                                      "await_coroutine_refused($module, fn, message)\n--\n\n"),
      noargs_method<loop_calls_in_flight>("loop_calls_in_flight", "loop_calls_in_flight($module)\n--\n\n"),
      method<block_on_sleep>("block_on_sleep", "block_on_sleep($module, ms, value)\n--\n\n"),
      method<block_on_coroutine>("block_on_coroutine", "block_on_coroutine($module, fn)\n--\n\n"),
      method<baseline_complete>("baseline_complete", "baseline_complete($module, loop, future, value)\n--\n\n"),
      noargs_method<fork_with_no_heap_left>("fork_with_no_heap_left", "fork_with_no_heap_left($module)\n--\n\n"),
      method<run_job_batch>("run_job_batch", "run_job_batch($module, kinds)\n--\n\n"),
      noargs_method<job_batch_log>("job_batch_notes", "job_batch_notes($module)\n--\n\n"),
      method<set_python_threads_keep_alive>("set_python_threads_keep_alive",
                                            "set_python_threads_keep_alive($module, ms)\n--\n\n"),
      noargs_method<python_threads>("python_threads", "python_threads($module)\n--\n\n"),
      method<refuse_task_local_scopes>("refuse_task_local_scopes", "refuse_task_local_scopes($module, count)\n--\n\n"),
      noargs_method<raise_memory_error_fetched_with_no_memory>(
          "raise_memory_error_fetched_with_no_memory", "raise_memory_error_fetched_with_no_memory($module)\n--\n\n"),
      noargs_method<set_context_var_with_no_memory>("set_context_var_with_no_memory",
                                                    "set_context_var_with_no_memory($module)\n--\n\n"),
  };
}

}  // namespace ploven::py
