"""The module in a process made by os.fork() after the parent used it, and under a limit on address space.

A forked child has none of its parent's threads: the runtime starts afresh there, and what cannot be
carried over (a database environment the parent opened) is refused by name. Under `ulimit -v` a thread or
memory that cannot be had becomes a Python exception, or the runtime runs with fewer threads: never an
abort. Each scenario runs in a subprocess of its own, with a time limit, so that a hang or an abort shows
as a failed test and not as a stuck or killed test run."""

import concurrent.futures
import json
import os
import pathlib
import resource
import signal
import subprocess
import sys
import threading

import pytest

from support.mock_client import MockSession

HERE = pathlib.Path(__file__).resolve().parent
REPLY = {"model": "m", "choices": [{"message": {"content": "hello"}, "finish_reason": "stop"}],
         "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}


def run_python(args, timeout=180, limit_mb=None, env=None):
    def limit():
        if limit_mb is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=timeout,
                          preexec_fn=limit, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(env or {})),
                          cwd=HERE.parent)


def test_a_forked_child_and_a_fork_pool_use_what_the_parent_used(mock, tmp_path):
    mock.script("POST", "/v1/chat/completions", {"status": 200, "body": json.dumps(REPLY), "repeat": True})
    done = run_python([str(HERE / "support" / "forked_uses.py"), mock.url("/v1"), str(tmp_path)])
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    before, child, pool, after = lines
    assert before["before"] == {"workflow": 2, "completion": "hello", "memory_add": "before", "inherited_db": 1,
                                "own_db": 1}
    uses = child["uses"]
    refusal = uses.pop("inherited_db")
    assert f"the embedded database {tmp_path}/parent.db was opened before os.fork()" in refusal, refusal
    assert uses == {"workflow": 2, "completion": "hello", "memory_add": "child", "own_db": 1}
    assert pool["results"] == [1, 2, 3, 4]
    # The child's exit is its own status, and does not wait on threads that stayed with the parent.
    assert after["child_ended"] == "status 7" and after["child_seconds"] < 30
    # The parent goes on as before: its database holds its own two saves (the child's was refused).
    assert after["after"] == {"workflow": 2, "completion": "hello", "memory_add": "after", "inherited_db": 2,
                              "own_db": 1}
    assert len(mock.log()) == 3  # before, in the child, after


LIMITED = r'''
import asyncio, resource, sys
import ploven
from ploven import StartEvent, StopEvent, Workflow, step

room, count = int(sys.argv[1]), int(sys.argv[2])
if room:  # a limit just above what the process holds once imported: room for a few thread stacks at most
    size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + (room << 20), resource.RLIM_INFINITY))

@step
async def one(ctx, ev: StartEvent):
    return StopEvent(result=ev.i)

def threads():
    return int(next(line for line in open("/proc/self/status") if line.startswith("Threads:")).split()[1])

async def main():
    flow = Workflow("w", [one])
    first = (await flow.run(i=1)).result
    runs = await asyncio.gather(*[flow.run(i=i) for i in range(count)], return_exceptions=True)
    print("ran", first, sum(not isinstance(r, BaseException) for r in runs), "threads", threads(), flush=True)

try:
    asyncio.run(main())
except Exception as error:
    print("raised", type(error).__name__, error, flush=True)
'''

ALL_THREADS = (os.cpu_count() or 1) + 2  # the workers, the timer thread and the interpreter's own


@pytest.mark.parametrize("limit_mb, room_mb, count, expect", [
    (512, 0, 500, "ran 1 500"),    # a small workflow, its runtime and 500 runs at once fit in 512 MB
    (1024, 0, 500, "ran 1 500"),
    (None, 40, 50, "ran 1 50"),    # room for a few threads: the runtime runs with the ones it could start
    (None, 2, 1, "raised RuntimeError the task runtime could not start"),  # room for none: an exception
])
def test_under_an_address_space_limit_a_run_works_or_raises(limit_mb, room_mb, count, expect):
    done = run_python(["-c", LIMITED, str(room_mb), str(count)], limit_mb=limit_mb)
    how = f"signal {signal.Signals(-done.returncode).name}" if done.returncode < 0 else f"status {done.returncode}"
    assert done.returncode == 0 and done.stdout.startswith(expect), f"{how}: {done.stdout} {done.stderr}"
    if room_mb and expect.startswith("ran"):
        assert int(done.stdout.split()[-1]) < ALL_THREADS, done.stdout


BLOCKING_STEPS = r'''
import asyncio, os, resource, sys, time
from ploven import StartEvent, StopEvent, Workflow, step
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (int(sys.argv[1]) << 20), resource.RLIM_INFINITY))

@step
def blocks(ctx, ev: StartEvent):  # a plain def: each one blocks a thread of its own while it sleeps
    time.sleep(0.2)
    return StopEvent(result=ev.i)

async def main(count):
    runs = await asyncio.gather(*[Workflow("w", [blocks]).run(i=i) for i in range(count)], return_exceptions=True)
    return sum(not isinstance(r, BaseException) for r in runs)

def report(who):
    try:
        print(who, "ran", asyncio.run(main(int(sys.argv[2]))), flush=True)
    except Exception as error:
        print(who, "raised", type(error).__name__, error, flush=True)

report("parent")
pid = os.fork()
if pid == 0:
    report("child")
    sys.stdout.flush()
    os._exit(7)
print("child ended", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
'''


@pytest.mark.parametrize("room_mb", [40, 2000])  # room for no thread beside the runtime's; for all of them
def test_blocking_steps_under_an_address_space_limit_end_with_their_results_or_errors(room_mb):
    # Each blocking step takes a thread of its own while it sleeps. Where none can be made, every step
    # fails with the error: two steps that both failed to make the first thread once left a third's job
    # queued for a thread that never came, and the run hung. Where all fit, all run, in the parent and in
    # a forked child, and no thread ends the process taking its thread-local data.
    done = run_python(["-c", BLOCKING_STEPS, str(room_mb), "100"], timeout=120)
    assert done.returncode == 0, f"status {done.returncode}: {done.stdout} {done.stderr[-2000:]}"
    lines = done.stdout.splitlines()
    assert lines[-1] == "child ended 7", done.stdout + done.stderr[-2000:]
    assert lines[0].startswith("parent ") and lines[1].startswith("child "), done.stdout  # results, or an error
    if room_mb == 2000:
        assert lines[:2] == ["parent ran 100", "child ran 100"], done.stdout
    assert "thread-local data" not in done.stderr


AFTER_A_BURST = r'''
import asyncio, os, resource, sys, time
from ploven import ChatMessage, OpenAiProvider, ProviderOptions, StartEvent, StopEvent, Workflow, _testing, step
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (1200 << 20), resource.RLIM_INFINITY))
_testing.set_python_threads_keep_alive(20)

@step
def blocks(ctx, ev: StartEvent):  # a plain def: each one blocks a thread of its own while it sleeps
    time.sleep(0.2)
    return StopEvent(result=ev.i)

async def burst(count):
    runs = await asyncio.gather(*[Workflow("w", [blocks]).run(i=i) for i in range(count)], return_exceptions=True)
    return sum(not isinstance(r, BaseException) for r in runs)

def python_threads():
    return sum(open(f"/proc/self/task/{t}/comm").read().strip() == "ploven-python" for t in os.listdir("/proc/self/task"))

print("burst ran", asyncio.run(burst(200)), flush=True)
deadline = time.monotonic() + 60
while (_testing.python_threads() or python_threads()) and time.monotonic() < deadline:
    time.sleep(0.01)  # polled until the idle threads have ended
print("threads left", _testing.python_threads(), python_threads(), flush=True)
room = bytearray(900 << 20)  # the address space their stacks held
del room

async def ask():  # the provider's socket thread starts here, after the burst
    provider = OpenAiProvider(options=ProviderOptions(api_key="k", base_url=sys.argv[1], model="m"))
    return (await provider.complete([ChatMessage.user("hi")])).content

print("answered", asyncio.run(ask()), flush=True)
print("again ran", asyncio.run(burst(200)), flush=True)
'''


def test_after_a_burst_of_blocking_steps_the_idle_threads_end_and_their_room_is_free_again(mock):
    # 200 steps that block at once take a Python thread each. Idle past the keep-alive, they end: they
    # had stayed for good, holding their stacks (8 MiB of address space each), and under the limit the
    # process could then allocate nothing large, nor start a provider's socket thread. A provider then
    # answers, and a burst of that size fits the limit again.
    mock.script("POST", "/v1/chat/completions", {"status": 200, "body": json.dumps(REPLY)})
    done = run_python(["-c", AFTER_A_BURST, mock.url("/v1")], timeout=150, env={"PLOVEN_TESTING": "1"})
    how = f"signal {signal.Signals(-done.returncode).name}" if done.returncode < 0 else f"status {done.returncode}"
    assert done.returncode == 0, f"{how}: {done.stdout} {done.stderr[-2000:]}"
    assert done.stdout.splitlines() == ["burst ran 200", "threads left 0 0", "answered hello", "again ran 200"], \
        done.stdout


MEMORY_ERROR_BY_TYPE = r'''
from ploven import _testing
held = [MemoryError() for _ in range(64)]  # the interpreter's spare MemoryErrors, all in use
for _ in range(3):
    try:
        _testing.raise_memory_error_fetched_with_no_memory()
    except MemoryError as error:
        print(type(error).__name__)
'''


CONTEXT_VAR_WITH_NO_MEMORY = r'''
from ploven import _testing
try:
    _testing.set_context_var_with_no_memory()
except MemoryError as error:
    print(type(error).__name__)
'''


def test_a_context_variable_set_where_no_memory_is_left_raises_memory_error():
    # A step's context variables are set as it starts. Where neither the variable's token nor its new
    # value could be made, the interpreter's own setting released a null pointer (SIGSEGV).
    done = run_python(["-c", CONTEXT_VAR_WITH_NO_MEMORY], timeout=60, env={"PLOVEN_TESTING": "1"})
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr[-2000:]


def test_a_memory_error_fetched_where_none_can_be_made_is_raised():
    # A MemoryError set by its type is made an instance as it is fetched. Where that instance cannot be
    # made either, the interpreter's own normalisation ended the process ("Cannot recover from
    # MemoryErrors while normalizing exceptions").
    done = run_python(["-c", MEMORY_ERROR_BY_TYPE], timeout=60, env={"PLOVEN_TESTING": "1"})
    assert (done.returncode, done.stdout.split()) == (0, ["MemoryError"] * 3), done.stderr[-2000:]


NO_HEAP_LEFT = r'''
import os, resource, sys
from ploven import _testing
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
try:
    _testing.raise_workflow_error_with_no_heap_left("a step failed " * 8)
except BaseException as error:
    print(type(error).__name__)
'''


def test_an_error_converted_where_the_heap_is_exhausted_becomes_memory_error():
    # Converting an engine error builds its text. Where the heap gives nothing more, that raised
    # std::bad_alloc inside the noexcept conversion, and std::terminate ended the process.
    done = run_python(["-c", NO_HEAP_LEFT], timeout=60, env={"PLOVEN_TESTING": "1"})
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr[-2000:]


def test_a_child_forked_where_the_heap_is_exhausted_makes_its_own_runtime_parts():
    # The child has a copy of its parent's full heap. Its fork handlers made the Python threads and the
    # registry of native jobs with new, and their std::bad_alloc in the handler ended the child.
    script = NO_HEAP_LEFT.split("try:")[0] + "print(_testing.fork_with_no_heap_left())\n"
    done = run_python(["-c", script], timeout=60, env={"PLOVEN_TESTING": "1"})
    assert (done.returncode, done.stdout.strip()) == (0, "0"), done.stderr[-2000:]


def test_a_model_loaded_before_the_fork_is_refused_in_the_child_by_name(tmp_path):
    import asyncio

    from ploven import ChatMessage, LlamaCppOptions, LlamaCppProvider, ModelOptions
    from support import gguf_models
    try:
        path = gguf_models.write_tiny(tmp_path / "tiny.gguf")
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    model = LlamaCppProvider(options=LlamaCppOptions(model_path=str(path)))

    def complete():
        async def bounded():
            return await asyncio.wait_for(model.complete([ChatMessage.user("hi")], ModelOptions(max_tokens=2)), 20)
        return asyncio.run(bounded())

    complete()  # loaded here, in the parent
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reports through the pipe and leaves at once, whatever happens
        try:
            complete()
            said = "answered"
        except BaseException as error:  # noqa: BLE001 - the text is the result
            said = f"{type(error).__name__}: {error}"
        os.write(write, said.encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        said = pipe.read().decode()
    os.waitpid(pid, 0)
    assert "the llama.cpp model was loaded before os.fork() and cannot be used in the forked child" in said, said
    assert complete().content is not None  # the parent's model goes on serving


TRACED_CHILD = r'''
import asyncio, os, signal, sys, time
from ploven import OtlpConfig, StartEvent, StopEvent, Workflow, init_otlp, step
init_otlp(OtlpConfig(endpoint="http://127.0.0.1:9", service_name="forked"))  # the exporter's thread starts here

@step
async def one(ctx, ev: StartEvent):
    return StopEvent(result=ev.i)

async def run(i):
    return (await Workflow("w", [one]).run(i=i)).result

run_in_parent = asyncio.run(run(1))
started = time.monotonic()
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a child that hangs ends, rather than outlive the test
    asyncio.run(run(2))
    sys.exit(3)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status), time.monotonic() - started)
'''


def test_a_traced_child_exits_without_waiting_for_the_parents_exporter_thread():
    done = run_python(["-c", TRACED_CHILD], timeout=120)
    status, seconds = done.stdout.split()
    assert (int(status), float(seconds) < 5) == (3, True), done.stdout + done.stderr


FORKS_DURING_FIRST_USE = r'''
import asyncio, json, os, sys, threading, time
import ploven

@ploven.step
def first(ctx, ev: ploven.StartEvent):  # plain defs: they run on the module's Python threads
    return Middle(x=ev.x + 1)

class Middle(ploven.Event):
    x: int

@ploven.step
def second(ctx, ev: Middle):
    return ploven.StopEvent(result=ev.x + 1)

async def runs(count):
    done = await asyncio.gather(*[ploven.Workflow("w", [first, second]).run(x=i) for i in range(count)])
    return [r.result for r in done] == [i + 2 for i in range(count)]

go, used = threading.Event(), threading.Event()
def first_use():
    go.wait()
    asyncio.run(runs(8))
    used.set()

user = threading.Thread(target=first_use)
user.start()
children = []
go.set()
while not used.is_set() and len(children) < 60:  # forks for as long as the process's first runs go on
    pid = os.fork()
    if pid == 0:
        os._exit(0 if asyncio.run(runs(4)) else 7)
    children.append((pid, time.monotonic()))
user.join()
hung = failed = 0
for pid, forked in children:  # each child has 30 s from its fork; a sound one ends in well under a second
    while True:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            failed += status != 0
            break
        if time.monotonic() - forked > 30:
            hung += 1
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.02)
print(json.dumps({"forks": len(children), "hung": hung, "failed": failed}), flush=True)
'''


def test_children_forked_while_the_parent_makes_its_first_runs_all_end():
    # A process forks from one thread while another makes its first workflow runs, each run of a fresh
    # interpreter, so that every first use (names interned, statics made, registries filled, the first
    # Python threads and their thread states) is met by forks again. A child that found a lock or a
    # static's guard held by a thread it does not have waited for ever (about one child in 500); here
    # every child ends, with its own runs' results.
    totals = {"forks": 0, "hung": 0, "failed": 0}
    interpreters = 0
    lock = threading.Lock()

    def interpreter():
        nonlocal interpreters
        while True:
            with lock:
                if totals["forks"] >= 3000 or interpreters >= 400:
                    return
                interpreters += 1
            done = run_python(["-c", FORKS_DURING_FIRST_USE], timeout=120)
            assert done.returncode == 0, done.stderr[-2000:]
            counts = json.loads(done.stdout.splitlines()[-1])
            with lock:
                for key in totals:
                    totals[key] += counts[key]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:  # eight interpreters at a time
        for outcome in [pool.submit(interpreter) for _ in range(8)]:
            outcome.result()
    assert totals["hung"] == 0 and totals["failed"] == 0, f"{totals} over {interpreters} interpreters"
