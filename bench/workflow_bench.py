"""The workflow API's cost, against a bare-asyncio baseline measured in the same run.

Baseline: the same steps as plain coroutines in one event loop, each step served by one long-lived
task that takes events from its own `asyncio.Queue`, awaits the step and puts what it returns on the
queue of the step that accepts it: the least a Python-step engine can cost.

Workloads (each run for `async def` steps, and W1, W2, W4 also for plain `def` steps):
  W1  a run of 100 chained steps (StartEvent -> ... -> StopEvent), 200 runs: us per step
  W2  one step emits 100 events, a worker step handles each, a collector gathers 100 and stops:
      us per event
  W3  one step writes 10,000 events to the stream while the caller consumes them: events/s, and
      the events lost (none when the consumer keeps up)
  W4  1,000 runs of a 3-step workflow, 100 at a time: runs/s
  W5  a step that sets and gets a context value 10,000 times: us per operation, against a dict
Goals, as ratios to the baseline: W1, W2 and W4 at most 4x its time per step, event or run; W3 at
least a third of its events/s; W5 within 20x of a dict's set/get.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/workflow_bench.py [--quick] (or `make bench`)."""

import asyncio
import os
import sys
import time

from ploven import Event, StartEvent, StopEvent, Workflow, step

QUICK = "--quick" in sys.argv
REPEATS = 1 if QUICK else 5


# ---- the bare-asyncio baseline engine ----


class BareEvent:
    __slots__ = ("event_type", "data", "done")

    def __init__(self, event_type, **data):
        self.event_type = event_type
        self.data = data
        self.done = None  # the future of the run the event belongs to


class BareEngine:
    """Routes events to per-step queues; one long-lived task per step serves its queue for every run."""

    def __init__(self, steps):
        self.queues = {}
        self.tasks = []
        for accepts, fn in steps:
            queue = asyncio.Queue()
            self.queues[accepts] = queue
            self.tasks.append(asyncio.create_task(self.serve(queue, fn)))

    async def serve(self, queue, fn):
        while True:
            event = await queue.get()
            out = await fn(self, event)
            for produced in out if isinstance(out, list) else [out] if out is not None else []:
                produced.done = event.done
                if produced.event_type == "stop":
                    if not event.done.done():
                        event.done.set_result(produced.data.get("result"))
                else:
                    self.queues[produced.event_type].put_nowait(produced)

    async def run(self, **data):
        start = BareEvent("start", **data)
        start.done = asyncio.get_running_loop().create_future()
        self.queues["start"].put_nowait(start)
        return await start.done

    def close(self):
        for task in self.tasks:
            task.cancel()


# ---- workloads ----


def chain_steps(length, is_async, bare):
    """Step i accepts event i and emits event i + 1; the last one stops."""
    made = []
    for i in range(length):
        accepts = ("start" if bare else "ploven::StartEvent") if i == 0 else f"E{i}"
        last = i == length - 1
        if bare:

            async def body(ctx, ev, nxt=f"E{i + 1}", last=last):
                return BareEvent("stop", result=1) if last else BareEvent(nxt)

            made.append((accepts, body))
            continue
        if is_async:

            async def body(ctx, ev, nxt=f"E{i + 1}", last=last):
                return StopEvent(result=1) if last else Event(nxt)

        else:

            def body(ctx, ev, nxt=f"E{i + 1}", last=last):
                return StopEvent(result=1) if last else Event(nxt)

        body.__name__ = f"step{i}"
        made.append(step(accepts=[accepts])(body))
    return made


def fan_steps(width, is_async, bare):
    """fan emits `width` Item events, work answers each with a Done, collect stops after `width`."""
    counter = {"n": 0}
    if bare:

        async def fan(ctx, ev):
            counter["n"] = 0
            return [BareEvent("item", i=i) for i in range(width)]

        async def work(ctx, ev):
            return BareEvent("done", i=ev.data["i"])

        async def collect(ctx, ev):
            counter["n"] += 1
            if counter["n"] == width:
                return BareEvent("stop", result=width)

        return [("start", fan), ("item", work), ("done", collect)]

    async def fan(ctx, ev: StartEvent):
        counter["n"] = 0
        return [Event("Item", i=i) for i in range(width)]

    if is_async:

        async def work(ctx, ev):
            return Event("Done", i=ev.i)

    else:

        def work(ctx, ev):
            return Event("Done", i=ev.i)

    async def collect(ctx, ev):
        counter["n"] += 1
        if counter["n"] == width:
            return StopEvent(result=width)

    return [step(fan), step(accepts=["Item"])(work), step(accepts=["Done"])(collect)]


async def timed(make_run, runs, concurrency=1):
    """Best of REPEATS: seconds for `runs` runs, `concurrency` at a time."""
    best = float("inf")
    for _ in range(REPEATS):
        began = time.perf_counter()
        for first in range(0, runs, concurrency):
            await asyncio.gather(*(make_run() for _ in range(first, min(runs, first + concurrency))))
        best = min(best, time.perf_counter() - began)
    return best


async def measure_runs(steps_for, runs, concurrency=1):
    """(ours async, ours sync, baseline) seconds per run."""
    workflow_async = Workflow("bench", steps_for(True, False), auto_publish_events=False)
    workflow_sync = Workflow("bench", steps_for(False, False), auto_publish_events=False)
    bare_engine = BareEngine(steps_for(True, True))
    await workflow_async.run()  # warm up
    ours = await timed(lambda: workflow_async.run(), runs, concurrency)
    ours_sync = await timed(lambda: workflow_sync.run(), runs, concurrency)
    bare = await timed(lambda: bare_engine.run(), runs, concurrency)
    bare_engine.close()
    return ours / runs, ours_sync / runs, bare / runs


def report(label, unit, ours, bare, ratio, goal, sync=None):
    """`ratio` is ours against the baseline: a time ratio (lower is better) for us/step, us/event and
    runs/s, a throughput ratio (higher is better) for events/s."""
    line = f"{label:<34} ours {ours:10.1f} {unit:<9} baseline {bare:10.1f} {unit:<9} ratio {ratio:5.2f}  goal {goal:<6}"
    if sync is not None:
        line += f"  def steps {sync:10.1f} {unit}"
    print(line, flush=True)


async def w1():
    runs = 20 if QUICK else 200
    ours, ours_sync, bare = await measure_runs(lambda a, b: chain_steps(100, a, b), runs)
    scale = 1e6 / 100
    report("W1 chain of 100 steps", "us/step", ours * scale, bare * scale, ours / bare, "<= 4", ours_sync * scale)
    print(f"{'':<34} def steps ratio {ours_sync / bare:.2f}", flush=True)


async def w2():
    runs = 20 if QUICK else 100
    ours, ours_sync, bare = await measure_runs(lambda a, b: fan_steps(100, a, b), runs)
    scale = 1e6 / 100
    report("W2 fan-out of 100 events", "us/event", ours * scale, bare * scale, ours / bare, "<= 4", ours_sync * scale)
    print(f"{'':<34} def steps ratio {ours_sync / bare:.2f}", flush=True)


async def w3():
    total, batch = 10_000, 64

    @step
    async def produce(ctx, ev: StartEvent):
        for i in range(total):
            ctx.write_event_to_stream(Event("Tick", i=i))
            if i % batch == batch - 1:
                await asyncio.sleep(0)  # let the consumer keep up
        return StopEvent(result=total)

    workflow = Workflow("stream", [produce], auto_publish_events=False)

    async def ours_once():
        handler = await workflow.run_with_handler()
        count = 0
        async for _ in handler.stream_events():
            count += 1
        await handler.result()
        return count

    async def bare_once():
        queue = asyncio.Queue()

        async def producer():
            for i in range(total):
                queue.put_nowait(BareEvent("tick", i=i))
                if i % batch == batch - 1:
                    await asyncio.sleep(0)
            queue.put_nowait(None)

        task = asyncio.create_task(producer())
        count = 0
        while (await queue.get()) is not None:
            count += 1
        await task
        return count

    best_ours, best_bare, received = float("inf"), float("inf"), []
    for _ in range(REPEATS):
        began = time.perf_counter()
        received.append(await ours_once())
        best_ours = min(best_ours, time.perf_counter() - began)
        began = time.perf_counter()
        await bare_once()
        best_bare = min(best_bare, time.perf_counter() - began)
    report("W3 stream of 10,000 events", "events/s", total / best_ours, total / best_bare, best_bare / best_ours,
           ">= 0.33")
    print(f"{'':<34} events lost per round: {[total - n for n in received]}", flush=True)


async def w4():
    runs = 200 if QUICK else 1000
    ours, ours_sync, bare = await measure_runs(lambda a, b: chain_steps(3, a, b), runs, concurrency=100)
    report("W4 3-step runs, 100 at a time", "runs/s", 1 / ours, 1 / bare, ours / bare, "<= 4", 1 / ours_sync)
    print(f"{'':<34} def steps ratio {ours_sync / bare:.2f}", flush=True)


async def w5():
    operations = 10_000

    @step
    async def churn(ctx, ev: StartEvent):
        began = time.perf_counter()
        for i in range(operations):
            ctx.set("counter", i)
            ctx.get("counter")
        return StopEvent(result=time.perf_counter() - began)

    workflow = Workflow("context", [churn], auto_publish_events=False)
    ours = min([(await workflow.run()).result for _ in range(REPEATS)])

    def bare_churn():
        state = {}
        began = time.perf_counter()
        for i in range(operations):
            state["counter"] = i
            state["counter"]
        return time.perf_counter() - began

    bare = min(bare_churn() for _ in range(REPEATS))
    report("W5 context set+get", "us/op", ours / operations * 1e6, bare / operations * 1e6, ours / bare, "<= 20")


async def main():
    print(f"workflow benchmark ({'quick' if QUICK else 'full'}), {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    for workload in (w1, w2, w3, w4, w5):
        await workload()


if __name__ == "__main__":
    asyncio.run(main())
