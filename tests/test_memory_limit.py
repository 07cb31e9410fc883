"""Bursts of workflow runs under a limit on address space (`ulimit -v`) a little above what the process
holds: what cannot get memory fails, with MemoryError as a rule, and every run answers or fails; the event
loop does not spin for good. Each burst runs in a child process of its own with a generous deadline, so that
a spin shows as a failed test."""

import json
import os
import subprocess
import sys

import pytest

BURSTS = r'''
import asyncio, json, resource, sys
import ploven
room, rounds = int(sys.argv[1]), int(sys.argv[2])
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (room << 20), resource.RLIM_INFINITY))

class B(ploven.Event):
    x: int

@ploven.step
def a(ctx, ev: ploven.StartEvent):
    return B(x=ev.x + 1)

@ploven.step
def b(ctx, ev: B):
    return ploven.StopEvent(result=ev.x + 1)

@ploven.step
async def one(ctx, ev: ploven.StartEvent):
    return ploven.StopEvent(result=ev.x * 2)

async def burst(seen, make, count):
    futures = []
    for i in range(count):
        try:
            futures.append(make(i))
        except MemoryError:
            seen["refused"] = seen.get("refused", 0) + 1
    try:
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
    except MemoryError:  # no memory for the gather itself: each run is awaited in turn
        outcomes = []
        for future in futures:
            try:
                outcomes.append(await future)
            except BaseException as error:
                outcomes.append(error)
    for outcome in outcomes:
        key = type(outcome).__name__ if isinstance(outcome, BaseException) else "ok"
        seen[key] = seen.get(key, 0) + 1

async def main():
    # A run whose outcome the engine loses ends at its time limit: only the loop's own faults hang.
    plain = ploven.Workflow("plain", [a, b], timeout=20)
    coroutines = ploven.Workflow("coroutines", [one], timeout=20)
    seen = {}
    for _ in range(rounds):
        await burst(seen, lambda i: plain.run(x=i), 300)
        await burst(seen, lambda i: coroutines.run(x=i), 2000)
    return seen

print(json.dumps(asyncio.run(main())), flush=True)
'''


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# At 170 MB of room a child may still end in the interpreter's own abort, "Cannot recover from MemoryErrors
# while normalizing exceptions", or overflow its stack in PyErr_NoMemory: Python 3.11 keeps 16 MemoryErrors
# aside, and once more are alive (the burst holds one for each run that failed for want of memory) making
# another can only fail, which it handles by making another (3.12 has a last-resort instance for this). The
# row runs, and is expected to fail where that happens; the module's own crashes it found are mended.
TIGHTEST = pytest.param(170, marks=pytest.mark.xfail(reason="Python 3.11 aborts where memory for a MemoryError runs out "
                                                            "with its 16 spares in use", strict=False))


@pytest.mark.parametrize("room_mb", [TIGHTEST, 200, 230])
def test_every_run_of_a_burst_under_an_address_space_limit_answers_or_fails(room_mb):
    # Each step task asyncio refused for want of memory left a slot of its task registry taken, until an
    # add into the full set searched it for good: the loop's thread spun at full CPU with nothing more
    # done. (A future whose done callback the loop had no memory to schedule dropped all its callbacks as
    # well, and the task awaiting the run's outcome never woke; and a run's task that found no memory to set
    # its task locals as it started ended before the delivery of its outcome was set up: its future stayed
    # pending, every thread idle. test_bridge.py shows both.)
    env = {key: value for key, value in os.environ.items() if key != "MALLOC_ARENA_MAX"}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    child = subprocess.Popen([sys.executable, "-c", BURSTS, str(room_mb), "2"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        stdout, stderr = child.communicate(timeout=150)
    except subprocess.TimeoutExpired:
        before = cpu_seconds(child.pid)
        try:
            child.wait(timeout=2)
        except subprocess.TimeoutExpired:
            pass
        busy = cpu_seconds(child.pid) - before if child.poll() is None else 0
        child.kill()
        child.communicate()
        assert busy < 1, f"the bursts under {room_mb} MB of room spin ({busy:.1f} s of CPU in 2 s) without an end"
        pytest.fail(f"a run under {room_mb} MB of room never answered, every thread idle")
    # The loop's own machinery may find no memory too (asyncio raises MemoryError out of the loop): the
    # program then fails, which ends it.
    if child.returncode != 0:
        assert child.returncode == 1 and stderr.rstrip().endswith("MemoryError"), stderr[-3000:]
        return
    seen = json.loads(stdout)
    assert sum(seen.values()) == 2 * 2300, seen
