"""The Python faces of snapshots and checkpoints, against baselines measured in the same run.

Workloads:
  S1  WorkflowSnapshot.from_json + to_json of a snapshot with 1,000 state entries, 100 pending events and
      metadata: ms per round trip, against json.loads + json.dumps of the same text (the least a Python
      reader and writer of that text can cost)
  S2  the same through to_msgpack + from_msgpack: ms per round trip, against S1's baseline
  C1  load of one small checkpoint from an EmbeddedDbCheckpointStore, 2,000 times one after another: us per
      load, against a dict lookup through loop.run_in_executor (how Python code keeps blocking work off
      its loop: the least an awaited lookup on another thread costs)
  C2  list of 1,000 stored checkpoints: us per checkpoint, against json.loads of each one's JSON form
  C3  save of one small checkpoint (a durable commit each): us per save, printed without a ratio (the
      disk sets it)
The snapshot codecs are synchronous only and the checkpoint store's methods awaitable only (no twins).
Goals, as ratios to the baseline: S1 at most 3x, S2 at most 3x, C1 at most 2x, C2 at most 5x.

Usage: python3 bench/persist_bench.py [--quick]   (build first; the module is found in build/python or on
PYTHONPATH)."""

import asyncio
import json
import os
import statistics
import sys
import tempfile
import time

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

from ploven import EmbeddedDbCheckpointStore, WorkflowCheckpoint, WorkflowSnapshot  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 1 if QUICK else 5


def best_of(measure):
    return min(measure() for _ in range(REPEATS))


def timed(fn, count):
    start = time.perf_counter()
    for _ in range(count):
        fn()
    return (time.perf_counter() - start) / count


async def timed_async(fn, count):
    start = time.perf_counter()
    for _ in range(count):
        await fn()
    return (time.perf_counter() - start) / count


def report(name, value, unit, baseline=None, goal=None):
    line = f"{name:4} {value:10.2f} {unit}"
    if baseline is not None:
        ratio = value / baseline
        line += f"   baseline {baseline:10.2f} {unit}   ratio {ratio:5.2f}x"
        if goal is not None:
            line += f"   goal <= {goal}x {'ok' if ratio <= goal else 'MISSED'}"
    print(line)


def snapshot_text():
    return json.dumps({
        "version": 1, "workflow_name": "bench", "run_id": "00112233-4455-6677-8899-aabbccddeeff",
        "timestamp": "2024-05-01T12:00:00.123456789Z",
        "context_state": {f"key{i}": {"Json": {"n": i, "text": "value " * 4, "list": [1.5, None, True]}}
                          for i in range(1000)},
        "collected_events": {"Ping": [{"i": i} for i in range(20)]},
        "pending_events": [{"event_type": "Tick", "data": {"i": i}, "source_step": "s"} for i in range(100)],
        "metadata": {"run_id": "00112233-4455-6677-8899-aabbccddeeff", "workflow_name": "bench"},
    })


def bench_snapshots():
    text = snapshot_text()
    count = 5 if QUICK else 50
    baseline = best_of(lambda: timed(lambda: json.dumps(json.loads(text)), count)) * 1e3
    through_json = best_of(lambda: timed(lambda: WorkflowSnapshot.from_json(text).to_json(), count)) * 1e3
    packed = WorkflowSnapshot.from_json(text).to_msgpack()
    through_msgpack = best_of(lambda: timed(lambda: WorkflowSnapshot.from_msgpack(packed).to_msgpack(), count)) * 1e3
    report("S1", through_json, "ms", baseline, 3)
    report("S2", through_msgpack, "ms", baseline, 3)


async def bench_stores():
    small = WorkflowCheckpoint("bench", state={"counter": 1, "name": "x"}, pending_events=[{"event_type": "Tick"}])
    with tempfile.TemporaryDirectory() as directory:
        store = EmbeddedDbCheckpointStore(os.path.join(directory, "bench.db"))
        await store.save(small)
        entries = {small.run_id: small}
        loop = asyncio.get_running_loop()
        count = 200 if QUICK else 2000
        baseline = min([await timed_async(lambda: loop.run_in_executor(None, entries.get, small.run_id), count)
                        for _ in range(REPEATS)])
        loads = min([await timed_async(lambda: store.load(small.run_id), count) for _ in range(REPEATS)])
        report("C1", loads * 1e6, "us", baseline * 1e6, 2)

        stored = [WorkflowCheckpoint("bench", timestamp=f"2024-05-01T12:00:{i % 60:02}Z", state={"i": i, "v": "x" * 32})
                  for i in range(1000)]
        for checkpoint in stored:
            await store.save(checkpoint)
        forms = [json.dumps({"workflow_name": c.workflow_name, "run_id": c.run_id, "timestamp": c.timestamp,
                             "state": c.state, "pending_events": [], "metadata": {}}) for c in stored]
        baseline = best_of(lambda: timed(lambda: [json.loads(f) for f in forms], 1)) / len(forms)
        listing = min([await timed_async(store.list, 1) for _ in range(REPEATS)]) / (len(stored) + 1)
        report("C2", listing * 1e6, "us", baseline * 1e6, 5)

        saves = await timed_async(lambda: store.save(small), 20 if QUICK else 200)
        report("C3", saves * 1e6, "us")


def main():
    bench_snapshots()
    asyncio.run(bench_stores())


if __name__ == "__main__":
    main()
