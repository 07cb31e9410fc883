"""A process that exits while engine work it started still winds down (synchronous steps it gave up on, runs
that failed) ends cleanly."""

import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

import ploven

SCRIPT = textwrap.dedent(
    """
    import asyncio, time
    from ploven import StartEvent, Workflow, step

    ballast = [[i] for i in range(300_000)]  # makes the interpreter's shutdown take a while

    @step
    def spin(ctx, ev: StartEvent):
        while True:  # gives the lock up and takes it back all the time, for ever
            {body}

    async def main():
        try:
            await Workflow("abandoned", [spin], timeout=0.2).run()
        except TimeoutError:
            print("timed out")

    asyncio.run(main())
    """
)


@pytest.mark.parametrize(
    "body",
    [
        "time.sleep(0.001)",  # the interpreter takes the lock back
        "ctx.get('missing'); time.sleep(0.0005)",  # ploven takes it back after a blocking call
    ],
)
def test_exit_with_abandoned_sync_steps_running(body):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))
    done = subprocess.run([sys.executable, "-c", SCRIPT.format(body=body)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "timed out"), done.stderr
    assert "Fatal Python error" not in done.stderr


def run_copies(script, copies, workers, *options):
    """Runs `script` in `copies` interpreters, `workers` of them at once (many at once load the machine,
    which is when an exit that races engine threads shows); the completed processes, in order."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))

    def run_once(_):
        return subprocess.run([sys.executable, *options, str(script)], env=env, capture_output=True, text=True,
                              timeout=120)

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(run_once, range(copies)))


# One-step runs whose step raises or returns what a step may not return, each failure printed, then the
# interpreter exits while the runs' engine work still winds down: the last run's step is a plain function
# whose result runs Python code where it is dropped (as a coroutine never awaited does, warning about
# it), on a Python thread of ploven's, as the interpreter shuts down.
FAILING_RUNS = textwrap.dedent(
    """
    import asyncio, time
    from ploven import InputRequestEvent, StartEvent, Workflow, step

    async def never():
        pass

    def boom():
        raise ValueError("boom")

    class Lingering:  # runs Python code where it is dropped, for a while
        def __del__(self):
            for _ in range(200):
                time.sleep(0.001)

    RETURNED = [lambda: 1, lambda: {"result": 1}, lambda: InputRequestEvent("r"), boom, never, Lingering]

    def workflow(i):
        make = RETURNED[i // 2]  # each as a coroutine function and as a plain one
        if i % 2:
            def only(ctx, ev: StartEvent):
                return make()
        else:
            async def only(ctx, ev: StartEvent):
                return make()
        return Workflow(f"w{i}", [step(only)], timeout=5)

    async def main():
        for i in range(12):
            try:
                await workflow(i).run()
            except Exception as error:
                print(type(error).__name__)

    asyncio.run(main())
    """
)


def test_many_processes_exit_cleanly_after_failing_runs(tmp_path):
    script = tmp_path / "failing_runs.py"
    script.write_text(FAILING_RUNS)
    outcomes = [(done.returncode, done.stdout, done.stderr) for done in run_copies(script, 240, 16, "-W", "ignore")]
    first_stdout = outcomes[0][1]
    assert len(first_stdout.splitlines()) == 12, outcomes[0]
    for returncode, stdout, stderr in outcomes:
        assert (returncode, stdout) == (0, first_stdout), stderr
        assert "terminate called" not in stderr and "Fatal Python error" not in stderr, stderr


# Hundreds of runs still in flight when the script exits with a status of its own: their steps, plain
# functions asleep outside the lock and coroutines, fail as the interpreter shuts down, so that threads of
# ploven's wake into Python during and after its shutdown.
RUNS_IN_FLIGHT = textwrap.dedent(
    """
    import asyncio, sys, time
    from ploven import StartEvent, StopEvent, Workflow, step

    @step
    async def fails_soon(ctx, ev: StartEvent) -> StopEvent:
        await asyncio.sleep(0.001 * (ev.i % 5))
        raise RuntimeError("step fails")

    @step
    def sleeps_then_fails(ctx, ev: StartEvent) -> StopEvent:
        time.sleep(0.05)
        raise ValueError("step fails")

    async def main():
        workflows = [Workflow("coroutine", [fails_soon], timeout=5), Workflow("plain", [sleeps_then_fails], timeout=5)]
        for i in range(200):
            for workflow in workflows:
                await workflow.run_with_handler(i=i)
        sys.exit(5)

    asyncio.run(main())
    """
)


def test_exit_with_many_failing_runs_in_flight_keeps_the_scripts_status(tmp_path):
    script = tmp_path / "runs_in_flight.py"
    script.write_text(RUNS_IN_FLIGHT)
    outcomes = [(done.returncode, done.stderr) for done in run_copies(script, 40, 8)]
    for returncode, stderr in outcomes:
        assert returncode == 5, stderr[-3000:]
        assert "Fatal Python error" not in stderr and "terminate called" not in stderr, stderr[-3000:]


# A daemon thread's asyncio loop runs workflows of `async def` steps, many at once, without end, while
# the main thread exits with a status of its own: the interpreter ends the daemon thread by unwinding its
# stack (pthread_exit) where it next asks for the lock, wherever in ploven's frames that is.
DAEMON_LOOP_BUSY = textwrap.dedent(
    """
    import asyncio, sys, threading
    from ploven import StartEvent, StopEvent, Workflow, step

    busy = threading.Event()

    @step
    async def work(ctx, ev: StartEvent) -> StopEvent:
        await asyncio.sleep(0)
        return StopEvent(result=1)

    def serve():
        async def main():
            workflow = Workflow("busy", [work], timeout=30)
            while True:
                await asyncio.gather(*(workflow.run() for _ in range(200)))
                busy.set()
        asyncio.run(main())

    threading.Thread(target=serve, daemon=True).start()
    busy.wait()
    sys.exit(5)
    """
)


def test_exits_with_a_daemon_threads_loop_busy_keep_the_status(tmp_path):
    script = tmp_path / "daemon_loop_busy.py"
    script.write_text(DAEMON_LOOP_BUSY)
    for done in run_copies(script, 200, 16):
        assert done.returncode == 5, done.stderr[-3000:]  # never a signal (SIGABRT: an unwinding swallowed)
