"""The workflow API's cost in every form a user writes it, against a bare-asyncio baseline measured in
the same run, first on a quiet machine and then again with 8 busy processes beside it.

Baseline: the same steps as plain coroutines in one event loop, each step served by one long-lived
task that takes events from its own `asyncio.Queue`, awaits the step and puts what it returns on the
queue of the step that accepts it: the least a Python-step engine can cost.

Workloads, each in the forms listed:
  W1  a run of 100 chained steps, 200 runs: us per step (one hop into Python and back per step)
      - `async def` steps, plain `def` steps
      and, for each form, the voluntary context switches per step of all the process's threads (a
      thread put to sleep and woken again): a count that the machine's load hardly moves, where the
      time per step does
  W2  one step emits 100 events, a worker step handles each, a collector counts them and stops:
      us per event
      - `async def` worker, collector counting in a dict (no context call)
      - `async def` worker and collector, the count kept with `ctx.get`/`ctx.set`
      - the same with `await ctx.aget`/`await ctx.aset`
      - plain `def` worker and collector with `ctx.get`/`ctx.set`
      (the context-counting collectors run one at a time: `max_concurrency=1`)
  W3  one step writes 10,000 events to the stream while the caller consumes them: events/s, and the
      events lost (none when the consumer keeps up)
      - `async def` with `ctx.write_event_to_stream` (giving the loop a turn every 64 events), with
        `await ctx.awrite_event_to_stream` (as a user writes it: nothing else gives the loop a turn)
      - plain `def` with `ctx.write_event_to_stream`
  W4  1,000 runs of a 3-step workflow, 100 at a time: runs/s
      - `async def` steps, plain `def` steps
  W5  a step that sets and gets a context value 10,000 times: us per set+get, against a dict
      - `async def` with `ctx.set`/`ctx.get`, with `await ctx.aset`/`await ctx.aget`
      - plain `def` with `ctx.set`/`ctx.get`
Goals, as ratios in one run: W1 `async def` <= 2.5x the baseline, `def` <= 2x `async def`; W2 awaited
collector <= 1.5x the blocking one; W3 awaited >= 1/3 of the blocking events/s and >= 100,000 events/s,
none lost; W4 `def`
>= 1/2 of `async def` runs/s; W5 awaited <= 3x blocking and <= 2 us; under load no figure worse than
1.5x its quiet value.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/workflow_bench.py [--quick] [--no-load]
(or `make bench`)."""

import asyncio
import os
import resource
import subprocess
import sys
import time

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

from ploven import Event, StartEvent, StopEvent, Workflow, step  # noqa: E402
from support.stream_writers import stream_writer  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from chain_steps import chain_steps as ploven_chain_steps  # noqa: E402
from dict_baseline import dict_set_get_seconds  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 1 if QUICK else 5
BUSY_PROCESSES = 8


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


def chain_steps(length, form):
    """Step i accepts event i and emits event i + 1; the last one stops. `form`: "async", "def", "bare"."""
    if form != "bare":
        return ploven_chain_steps(length, form == "async")
    made = []
    for i in range(length):
        accepts, last = "start" if i == 0 else f"E{i}", i == length - 1

        async def body(ctx, ev, nxt=f"E{i + 1}", last=last):
            return BareEvent("stop", result=1) if last else BareEvent(nxt)

        made.append((accepts, body))
    return made


def bare_fan_steps(width):
    """fan_steps' "bare" form: the same three steps on the bare engine."""
    counter = {"n": 0}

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


def fan_steps(width, form):
    """fan emits `width` Item events, work answers each with a Done, collect stops after `width`.
    `form`: "dict" (async steps, the collector counts in a dict), "blocking" (async steps, the count in
    the context through ctx.get/set), "awaited" (the same through await ctx.aget/aset), "def" (plain
    worker and collector, ctx.get/set), "bare"."""
    if form == "bare":
        return bare_fan_steps(width)
    counter = {"n": 0}

    async def fan(ctx, ev: StartEvent):
        counter["n"] = 0
        return [Event("Item", i=i) for i in range(width)]

    if form == "def":

        def work(ctx, ev):
            return Event("Done", i=ev.i)

    else:

        async def work(ctx, ev):
            return Event("Done", i=ev.i)

    if form == "dict":

        async def collect(ctx, ev):
            counter["n"] += 1
            if counter["n"] == width:
                return StopEvent(result=width)

    elif form == "blocking":

        async def collect(ctx, ev):
            n = ctx.get("n", 0) + 1
            ctx.set("n", n)
            if n == width:
                return StopEvent(result=width)

    elif form == "awaited":

        async def collect(ctx, ev):
            n = await ctx.aget("n", 0) + 1
            await ctx.aset("n", n)
            if n == width:
                return StopEvent(result=width)

    else:

        def collect(ctx, ev):
            n = ctx.get("n", 0) + 1
            ctx.set("n", n)
            if n == width:
                return StopEvent(result=width)

    limit = 0 if form == "dict" else 1
    return [step(fan), step(accepts=["Item"])(work), step(accepts=["Done"], max_concurrency=limit)(collect)]


async def timed(make_run, runs, concurrency=1):
    """Best of REPEATS: seconds for `runs` runs, `concurrency` at a time."""
    best = float("inf")
    for _ in range(REPEATS):
        began = time.perf_counter()
        for first in range(0, runs, concurrency):
            await asyncio.gather(*(make_run() for _ in range(first, min(runs, first + concurrency))))
        best = min(best, time.perf_counter() - began)
    return best


async def seconds_per_run(steps_for, forms, runs, concurrency=1):
    """{form: seconds per run}; the form "bare" runs on the baseline engine."""
    result = {}
    for form in forms:
        if form == "bare":
            engine = BareEngine(steps_for(form))
            result[form] = await timed(lambda: engine.run(), runs, concurrency) / runs
            engine.close()
            continue
        workflow = Workflow("bench", steps_for(form), auto_publish_events=False)
        await workflow.run()  # warm up
        result[form] = await timed(lambda: workflow.run(), runs, concurrency) / runs
    return result


def voluntary_switches():
    """The voluntary context switches of all the process's threads so far."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw


async def w1():
    runs = 20 if QUICK else 200
    per_run = await seconds_per_run(lambda form: chain_steps(100, form), ("async", "def", "bare"), runs)
    switches = {}
    for form in ("async", "def"):
        workflow = Workflow("bench", chain_steps(100, form), auto_publish_events=False)
        await workflow.run()  # warm up
        before = voluntary_switches()
        for _ in range(runs):
            await workflow.run()
        switches[f"W1 {form}"] = (voluntary_switches() - before) / (runs * 100)
    return {f"W1 {form}": seconds * 1e6 / 100 for form, seconds in per_run.items()}, switches


async def w2():
    runs = 20 if QUICK else 100
    forms = ("dict", "blocking", "awaited", "def", "bare")
    per_run = await seconds_per_run(lambda form: fan_steps(100, form), forms, runs)
    return {f"W2 {form}": seconds * 1e6 / 100 for form, seconds in per_run.items()}


W3_TOTAL, W3_BATCH = 10_000, 64


def stream_workflow(form):
    return stream_writer(W3_TOTAL, form, yield_every=W3_BATCH, name="stream")


async def w3():
    total = W3_TOTAL

    async def ours_once(workflow):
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
                if i % W3_BATCH == W3_BATCH - 1:
                    await asyncio.sleep(0)
            queue.put_nowait(None)

        task = asyncio.create_task(producer())
        count = 0
        while (await queue.get()) is not None:
            count += 1
        await task
        return count

    figures, lost = {}, {}
    for form in ("blocking", "awaited", "def"):
        workflow = stream_workflow(form)
        best, received = float("inf"), []
        for _ in range(REPEATS):
            began = time.perf_counter()
            received.append(await ours_once(workflow))
            best = min(best, time.perf_counter() - began)
        figures[f"W3 {form}"] = total / best
        lost[form] = [total - n for n in received]
    best = float("inf")
    for _ in range(REPEATS):
        began = time.perf_counter()
        await bare_once()
        best = min(best, time.perf_counter() - began)
    figures["W3 bare"] = total / best
    return figures, lost


async def w4():
    runs = 200 if QUICK else 1000
    per_run = await seconds_per_run(lambda form: chain_steps(3, form), ("async", "def", "bare"), runs, concurrency=100)
    return {f"W4 {form}": 1 / seconds for form, seconds in per_run.items()}


W5_OPERATIONS = 10_000


def churn_workflow(form):
    operations = W5_OPERATIONS
    if form == "blocking":

        @step
        async def churn(ctx, ev: StartEvent):
            began = time.perf_counter()
            for i in range(operations):
                ctx.set("counter", i)
                ctx.get("counter")
            return StopEvent(result=time.perf_counter() - began)

    elif form == "awaited":

        @step
        async def churn(ctx, ev: StartEvent):
            began = time.perf_counter()
            for i in range(operations):
                await ctx.aset("counter", i)
                await ctx.aget("counter")
            return StopEvent(result=time.perf_counter() - began)

    else:

        @step
        def churn(ctx, ev: StartEvent):
            began = time.perf_counter()
            for i in range(operations):
                ctx.set("counter", i)
                ctx.get("counter")
            return StopEvent(result=time.perf_counter() - began)

    return Workflow("context", [churn], auto_publish_events=False)


async def w5():
    figures = {}
    for form in ("blocking", "awaited", "def"):
        workflow = churn_workflow(form)
        seconds = min([(await workflow.run()).result for _ in range(REPEATS)])
        figures[f"W5 {form}"] = seconds / W5_OPERATIONS * 1e6

    bare = min(dict_set_get_seconds(W5_OPERATIONS) for _ in range(REPEATS))
    figures["W5 bare"] = bare / W5_OPERATIONS * 1e6
    return figures


# ---- the report ----

UNITS = {"W1": "us/step", "W2": "us/event", "W3": "events/s", "W4": "runs/s", "W5": "us/op"}
HIGHER_IS_BETTER = {"W3", "W4"}


async def measure():
    figures = {}
    chain, switches = await w1()
    figures.update(chain)
    figures.update(await w2())
    stream, lost = await w3()
    figures.update(stream)
    figures.update(await w4())
    figures.update(await w5())
    return figures, lost, switches


def print_figures(title, figures, lost, switches):
    print(f"-- {title}", flush=True)
    for name, value in figures.items():
        workload = name.split()[0]
        bare = figures[f"{workload} bare"]
        ratio = bare / value if workload in HIGHER_IS_BETTER else value / bare
        print(f"   {name:<14} {value:12.2f} {UNITS[workload]:<9} {ratio:6.2f}x the baseline's cost", flush=True)
    print(f"   W3 events lost per round: {lost}", flush=True)
    for name, count in switches.items():
        print(f"   {name:<14} {count:12.2f} voluntary context switches per step (all threads)", flush=True)


def goals(figures, lost):
    """(description, value, verdict) for each goal of one run."""
    f = figures
    rows = [
        ("W1 async def / baseline <= 2.5", f["W1 async"] / f["W1 bare"], f["W1 async"] / f["W1 bare"] <= 2.5),
        ("W1 def / async def <= 2", f["W1 def"] / f["W1 async"], f["W1 def"] / f["W1 async"] <= 2),
        ("W2 awaited / blocking collector <= 1.5", f["W2 awaited"] / f["W2 blocking"],
         f["W2 awaited"] / f["W2 blocking"] <= 1.5),
        ("W3 awaited / blocking events/s >= 0.33", f["W3 awaited"] / f["W3 blocking"],
         f["W3 awaited"] / f["W3 blocking"] >= 1 / 3 and not any(lost["awaited"])),
        ("W3 awaited events/s >= 100,000, none lost", f["W3 awaited"],
         f["W3 awaited"] >= 100_000 and not any(lost["awaited"])),
        ("W4 def / async def runs/s >= 0.5", f["W4 def"] / f["W4 async"], f["W4 def"] / f["W4 async"] >= 0.5),
        ("W5 awaited / blocking <= 3", f["W5 awaited"] / f["W5 blocking"], f["W5 awaited"] / f["W5 blocking"] <= 3),
        ("W5 awaited us/op <= 2", f["W5 awaited"], f["W5 awaited"] <= 2),
    ]
    return rows


def print_goals(title, figures, lost):
    print(f"-- goals, {title}", flush=True)
    for description, value, met in goals(figures, lost):
        print(f"   {description:<42} {value:8.2f}  {'met' if met else 'NOT MET'}", flush=True)


def print_load_ratios(quiet, loaded):
    print(f"-- under load against quiet (goal: no figure worse than 1.5x)", flush=True)
    for name, value in loaded.items():
        workload = name.split()[0]
        worse = quiet[name] / value if workload in HIGHER_IS_BETTER else value / quiet[name]
        print(f"   {name:<14} {worse:6.2f}x  {'met' if worse <= 1.5 else 'NOT MET'}", flush=True)


def start_busy_processes(count):
    """Processes that each keep one core busy until killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def main():
    print(f"workflow benchmark ({'quick' if QUICK else 'full'}), {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    quiet, quiet_lost, quiet_switches = asyncio.run(measure())
    print_figures("quiet", quiet, quiet_lost, quiet_switches)
    print_goals("quiet", quiet, quiet_lost)
    if "--no-load" in sys.argv:
        return
    busy = start_busy_processes(BUSY_PROCESSES)
    try:
        time.sleep(0.5)
        loaded, loaded_lost, loaded_switches = asyncio.run(measure())
    finally:
        for process in busy:
            process.kill()
            process.wait()
    print_figures(f"with {BUSY_PROCESSES} busy processes", loaded, loaded_lost, loaded_switches)
    print_goals(f"with {BUSY_PROCESSES} busy processes", loaded, loaded_lost)
    print_load_ratios(quiet, loaded)


if __name__ == "__main__":
    main()
