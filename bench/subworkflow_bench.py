"""What a child run costs, against a plain Python step measured in the same run.

Baseline: a parent of two `async def` steps, the first doing the work (returning a value as an event),
the second stopping the run with it. Each workload replaces the first step:
  S1  a `SubWorkflowStep` whose child is one `async def` step returning a `StopEvent`
  S2  a `ParallelSubWorkflowsStep` of four such branches under `JoinStrategy.WaitAll`
  S3  a Python `SubExecutable` with an `async def execute` (sub-pipeline step)
  S4  a `ParallelSubWorkflowsStep` of 100, 1,000 and 10,000 such branches: microseconds per branch (the
      median of the rounds), which should stay flat as the fan-out widens
The baseline, S1 and S2 run again with every step a plain `def` (the baseline's two, the child's, the
collector); S3 has no `def` form: `execute` must return an awaitable. `Workflow.run` is awaitable only.
Each figure is microseconds per parent run (sequential runs, best of interleaved rounds), and its ratio to the
baseline of the same form. A child run is a whole workflow run of its own, so S1 is expected near twice the
baseline.

Usage: python3 bench/subworkflow_bench.py [--quick]   (build first; the module is found in build/python
or on PYTHONPATH)."""

import asyncio
import os
import sys
import time

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)
os.environ.setdefault("PLOVEN_TESTING", "1")  # the sub-pipeline step hook, until `SubPipelineStep` exists

import ploven  # noqa: E402
from ploven import (  # noqa: E402
    Event,
    JoinStrategy,
    ParallelSubWorkflowsStep,
    RetryConfig,
    StopEvent,
    SubExecutable,
    SubWorkflowStep,
    WorkflowBuilder,
    step,
)

QUICK = "--quick" in sys.argv
RUNS = 100 if QUICK else 500
REPEATS = 1 if QUICK else 5
START = "ploven::StartEvent"
NO_RETRY = RetryConfig(max_retries=0)


def stop_on(form, *accepts):
    if form == "def":

        def stop(ctx, ev):
            return StopEvent(result=ev.to_dict())

    else:

        async def stop(ctx, ev):
            return StopEvent(result=ev.to_dict())

    return step(accepts=list(accepts))(stop)


def baseline(form):
    if form == "def":

        def work(ctx, ev):
            return Event("work::output", value=1)

    else:

        async def work(ctx, ev):
            return Event("work::output", value=1)

    made = WorkflowBuilder("baseline").step(step(accepts=[START])(work)).step(stop_on(form, "work::output"))
    return made.auto_publish_events(False).build()


def child(form):
    if form == "def":

        def give(ctx, ev):
            return StopEvent(result=1)

    else:

        async def give(ctx, ev):
            return StopEvent(result=1)

    return WorkflowBuilder("child").step(step(accepts=[START])(give)).auto_publish_events(False).build()


def sub_workflow(form):
    sub = SubWorkflowStep("work", [START], [], child(form), retry_config=NO_RETRY)
    made = WorkflowBuilder("sub").add_subworkflow_step(sub).step(stop_on(form, "work::output"))
    return made.auto_publish_events(False).build()


def parallel(form, width=4):
    branches = [SubWorkflowStep(f"b{i}", [START], [], child(form), retry_config=NO_RETRY) for i in range(width)]
    fan = ParallelSubWorkflowsStep("fan", [START], [], branches, JoinStrategy.WaitAll)
    outputs = [f"b{i}::output" for i in range(width)]
    if form == "def":

        def collect(ctx, ev):
            if ev.event_type == outputs[-1]:
                return StopEvent(result=None)

    else:

        async def collect(ctx, ev):
            if ev.event_type == outputs[-1]:
                return StopEvent(result=None)

    made = WorkflowBuilder("fan").add_parallel_subworkflows(fan).step(step(accepts=outputs)(collect))
    return made.auto_publish_events(False).build()


class Give(SubExecutable):
    async def execute(self, input, ctx):
        return 1


def sub_executable():
    real = getattr(ploven, "SubPipelineStep", None)
    make = real.from_executable if real is not None else ploven._testing.executable_step
    sub = make("work", [START], [], Give(), retry_config=NO_RETRY)
    made = WorkflowBuilder("exec").add_subpipeline_step(sub).step(stop_on("async def", "work::output"))
    return made.auto_publish_events(False).build()


async def per_run_us(workflow, runs=RUNS):
    began = time.perf_counter()
    for _ in range(runs):
        await workflow.run()
    return (time.perf_counter() - began) / runs * 1e6


# S4: the cost a branch of a wide fan-out, which should not grow with the width. Fewer runs for wider ones.
WIDTHS = {100: 5 if QUICK else 20, 1000: 1 if QUICK else 3, 10000: 1}


async def per_branch_rows():
    workloads = [(form, width, runs, parallel(form, width)) for form in ("async def", "def")
                 for width, runs in WIDTHS.items()]
    figures = [[] for _ in workloads]
    for _ in range(REPEATS):
        for index, (_, width, runs, workflow) in enumerate(workloads):
            figures[index].append(await per_run_us(workflow, runs) / width)
    medians = [sorted(values)[len(values) // 2] for values in figures]
    for (form, width, _, _), figure in zip(workloads, medians):
        narrowest = medians[[i for i, w in enumerate(workloads) if w[0] == form][0]]
        print(f"S4  {width:5d} parallel branches, {form:9s} {figure:8.1f} us/branch  "
              f"{figure / narrowest:5.2f}x the {form} 100-branch figure")


async def main():
    workloads = []
    for form in ("async def", "def"):
        workloads += [(form, f"baseline  plain step, {form}", baseline(form)),
                      (form, f"S1  sub-workflow step, {form}", sub_workflow(form)),
                      (form, f"S2  4 parallel branches, {form}", parallel(form))]
    workloads.append(("async def", "S3  Python sub-executable, async def", sub_executable()))
    best = [float("inf")] * len(workloads)
    # Rounds interleave the workloads, so that a busy moment of the machine weighs on all of them alike.
    for _ in range(REPEATS):
        for index, (_, _, workflow) in enumerate(workloads):
            best[index] = min(best[index], await per_run_us(workflow))
    baselines = {form: figure for (form, label, _), figure in zip(workloads, best) if label.startswith("baseline")}
    for (form, label, _), figure in zip(workloads, best):
        print(f"{label:38s} {figure:8.1f} us/run  {figure / baselines[form]:5.2f}x the {form} baseline")
    await per_branch_rows()


if __name__ == "__main__":
    asyncio.run(main())
