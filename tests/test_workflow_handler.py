"""Steering a run through its `WorkflowHandler`: streaming its events, answering input requests,
pausing, snapshotting, aborting, and taking the result once."""

import asyncio
import json
import os
import re
import subprocess
import sys

import pytest

import ploven
from ploven import (
    Event,
    InputRequestEvent,
    InputResponseEvent,
    StartEvent,
    StopEvent,
    TokenUsage,
    Workflow,
    WorkflowHandler,
    WorkflowResult,
    step,
)

from support.two_steps import Middle, first, second

T = ploven._testing
PATIENCE = 60
CONSUMED = "^Workflow error: Handler already consumed$"
CLOSED = "^Workflow error: internal channel closed$"


def gated():
    """A workflow whose first step says it has started, then waits for `gate` before it finishes the run."""
    gate, started = asyncio.Event(), asyncio.Event()

    @step
    async def wait(ctx, ev: StartEvent):
        started.set()
        await asyncio.wait_for(gate.wait(), PATIENCE)
        return Middle(n=2)

    return Workflow("gated", [wait, second]), gate, started


def queues_while_paused():
    """A workflow whose first step says it has started and, once `gate` opens, queues `Middle` for the second
    step and says so; the second step finishes the run once `finish` opens. Pause only after `started`: a pause
    taken before the start event is routed holds that event too."""
    started, gate, queued, finish = asyncio.Event(), asyncio.Event(), asyncio.Event(), asyncio.Event()

    @step
    async def send(ctx, ev: StartEvent):
        started.set()
        await asyncio.wait_for(gate.wait(), PATIENCE)
        ctx.send_event(Middle(n=2))
        queued.set()

    @step
    async def last(ctx, ev: Middle):
        await asyncio.wait_for(finish.wait(), PATIENCE)
        return StopEvent(result=ev.n)

    return Workflow("queues", [send, last]), started, gate, queued, finish


async def drain(stream):
    return [event async for event in stream]


async def until(condition):
    """Gives the loop turns until `condition()` holds."""
    deadline = asyncio.get_running_loop().time() + PATIENCE
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "the condition never held"
        await asyncio.sleep(0)


async def until_consumed(handler):
    """Asks for the totals until `result` has taken the engine handler, after which they fail."""
    while True:
        try:
            await handler.usage_total()
        except RuntimeError as error:
            assert re.match(CONSUMED, str(error))
            return


# ---- result and totals ----


async def test_result_is_taken_once_and_consumes_the_handler():
    handler = await Workflow("w", [first, second]).run_with_handler()
    assert repr(handler) == "WorkflowHandler(...)"
    assert isinstance(await handler.usage_total(), TokenUsage)
    assert await handler.cost_total_usd() == 0.0
    result = await handler.result()
    assert isinstance(result, WorkflowResult) and result.result == 1
    for method in (handler.result, handler.usage_total, handler.cost_total_usd, handler.pause, handler.abort):
        with pytest.raises(RuntimeError, match=CONSUMED):
            await method()
    with pytest.raises(RuntimeError, match=CONSUMED):
        await handler.respond_to_input("r", 1)


async def test_methods_fail_once_result_has_started():
    workflow, gate, _ = gated()
    handler = await workflow.run_with_handler()
    waiting = asyncio.ensure_future(handler.result())
    await asyncio.wait_for(until_consumed(handler), PATIENCE)
    with pytest.raises(RuntimeError, match=CONSUMED):
        await handler.pause()
    with pytest.raises(RuntimeError, match=CONSUMED):
        await handler.usage_total()
    gate.set()
    assert (await asyncio.wait_for(waiting, PATIENCE)).result == 2


async def test_usage_totals_start_at_zero():
    workflow, gate, _ = gated()
    handler = await workflow.run_with_handler()
    usage = await handler.usage_total()
    assert [usage.prompt_tokens, usage.completion_tokens, usage.total_tokens, usage.reasoning_tokens,
            usage.cached_input_tokens, usage.audio_input_tokens, usage.audio_output_tokens] == [0] * 7
    gate.set()
    result = await handler.result()
    assert (result.usage_total.prompt_tokens, result.cost_total_usd) == (0, 0.0)


class CountingModel(ploven.Model):
    """Each completion reports 3 + 2 tokens and a cost of 0.25."""

    async def complete(self, messages, options=None):
        return {"model": "m", "content": "ok", "cost": 0.25,
                "usage": {"prompt_tokens": 3, "completion_tokens": 2, "total_tokens": 5}}


async def test_model_calls_inside_steps_count_in_the_run_usage(mock):
    """Model calls made by a step, by a task it starts and by a provider it calls are the run's usage;
    a call outside every step counts nowhere, and a step of another run counts in that run alone."""
    model = CountingModel().with_retry(None)
    mock.script("POST", "/v1/chat/completions", {"status": 200, "body": json.dumps({
        "model": "gpt-4o", "choices": [{"message": {"content": "hi"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 10, "completion_tokens": 1, "total_tokens": 11}})})
    provider = ploven.OpenAiProvider(options=ploven.ProviderOptions(api_key="k", base_url=mock.url("/v1")))
    question = [ploven.ChatMessage.user("q")]

    async def in_a_task():
        return await model.complete(question)

    @step
    async def ask(ctx, ev: StartEvent):
        await model.complete(question)
        await asyncio.create_task(in_a_task())
        await provider.complete(question)
        return StopEvent(result=1)

    @step
    async def ask_once(ctx, ev: StartEvent):
        await model.complete(question)
        return StopEvent(result=1)

    await model.complete(question)
    handler = await Workflow("asks", [ask]).run_with_handler()
    other = await Workflow("asks once", [ask_once]).run()
    events = await asyncio.wait_for(drain(handler.stream_events()), PATIENCE)
    result = await handler.result()
    usage = result.usage_total
    assert (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens) == (16, 5, 21)
    assert result.cost_total_usd >= 0.5
    published = [e.to_dict() for e in events if e.event_type == "ploven::UsageEvent"]
    assert [u["total_tokens"] for u in published] == [5, 5, 11]
    assert (other.usage_total.total_tokens, other.cost_total_usd) == (5, 0.25)


@pytest.mark.parametrize(
    "method, first_line",
    [
        ("pause", "Pause the running workflow."),
        ("resume_in_place", "Resume a paused workflow in place."),
        ("snapshot", "Capture a snapshot of the current workflow state."),
        ("abort", "Abort the running workflow."),
        ("respond_to_input", "Respond to an input request from a workflow step."),
    ],
)
def test_run_control_docstrings(method, first_line):
    assert getattr(WorkflowHandler, method).__doc__.splitlines()[0] == first_line


# ---- streaming ----


async def test_stream_shows_lifecycle_and_progress_events_in_order():
    handler = await Workflow("w", [first, second]).run_with_handler()
    events = await asyncio.wait_for(drain(handler.stream_events()), PATIENCE)
    lifecycle = [(e.kind, e.to_dict().get("step_name")) for e in events if e.event_type == "ploven::lifecycle"]
    assert lifecycle == [
        ("event_routed", None),
        ("step_started", "first"),
        ("step_completed", "first"),
        ("event_routed", None),
        ("step_started", "second"),
        ("step_completed", "second"),
        ("event_routed", None),
    ]
    progress = [e.to_dict() for e in events if e.event_type == "ploven::ProgressEvent"]
    assert [(p["kind"], p["current"], p["label"]) for p in progress] == [("Workflow", 1, "first"), ("Workflow", 2, "second")]
    assert all(type(e) is Event for e in events)
    assert (await handler.result()).result == 1


async def test_stream_without_auto_publish_is_empty_and_ends_with_the_run():
    handler = await Workflow("quiet", [first, second], auto_publish_events=False).run_with_handler()
    assert await asyncio.wait_for(drain(handler.stream_events()), PATIENCE) == []
    assert (await handler.result()).result == 1


async def test_stream_after_result_yields_what_is_left_then_ends():
    handler = await Workflow("w", [first, second]).run_with_handler()
    await handler.result()
    stream = handler.stream_events()
    assert len(await drain(stream)) == 9
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await stream.__anext__()


async def test_a_second_stream_ends_when_the_run_has_ended_without_taking_the_result():
    handler = await Workflow("w", [first, second]).run_with_handler()
    earlier = await asyncio.wait_for(drain(handler.stream_events()), PATIENCE)
    later = await asyncio.wait_for(drain(handler.stream_events()), PATIENCE)
    assert len(earlier) == 9 and later == []
    assert (await handler.result()).result == 1


async def test_two_streams_share_the_events():
    workflow, gate, _ = gated()
    handler = await workflow.run_with_handler()
    a, b = handler.stream_events(), handler.stream_events()
    pending = [asyncio.ensure_future(a.__anext__()), asyncio.ensure_future(b.__anext__())]
    gate.set()
    first_two = await asyncio.wait_for(asyncio.gather(*pending), PATIENCE)
    rest = await asyncio.wait_for(drain(a), PATIENCE)
    assert len(first_two) + len(rest) == 9
    assert await drain(b) == []


async def test_a_reader_far_behind_loses_the_oldest_events_silently():
    @step
    async def many(ctx, ev: StartEvent):
        return [Middle(n=i) for i in range(400)]

    @step
    async def count(ctx, ev: Middle):
        if ev.n == 399:
            return StopEvent(result="done")

    handler = await Workflow("many", [many, count]).run_with_handler()
    assert (await handler.result()).result == "done"
    events = await drain(handler.stream_events())
    assert len(events) == 256  # the channel keeps the newest 256; the end marker, never shown, comes on top
    routed = [e.to_dict().get("event_type") for e in events if e.to_dict().get("kind") == "event_routed"]
    assert "ploven::StopEvent" in routed  # the newest events are kept (steps still in flight may follow it)
    assert "ploven::StartEvent" not in routed  # the oldest are gone


async def test_events_written_by_a_step_reach_a_reader_that_keeps_up_in_order():
    batches, size = 20, 100
    read_batch = asyncio.Event()

    @step
    async def produce(ctx, ev: StartEvent):
        for b in range(batches):
            read_batch.clear()
            for i in range(size):
                ctx.write_event_to_stream(Event("Tick", n=b * size + i))
            await asyncio.wait_for(read_batch.wait(), PATIENCE)
        return StopEvent(result="done")

    handler = await Workflow("ticks", [produce], auto_publish_events=False).run_with_handler()
    seen = []
    async for event in handler.stream_events():
        seen.append(event.n)
        if len(seen) % size == 0:
            read_batch.set()
    assert seen == list(range(batches * size))
    assert (await handler.result()).result == "done"


async def test_a_cancelled_read_loses_no_event():
    gate = asyncio.Event()

    @step
    async def publish(ctx, ev: StartEvent):
        await asyncio.wait_for(gate.wait(), PATIENCE)
        ctx.write_event_to_stream(Event("Only"))
        return StopEvent()

    handler = await Workflow("one", [publish], auto_publish_events=False).run_with_handler()
    stream = handler.stream_events()
    waiting = asyncio.ensure_future(stream.__anext__())
    await until(lambda: T.stream_reader_waiting(stream))  # the read has gone on to wait on the runtime
    waiting.cancel()
    gate.set()
    assert [e.event_type for e in await asyncio.wait_for(drain(stream), PATIENCE)] == ["Only"]
    await handler.result()


async def test_aborted_run_stream_ends_and_result_raises():
    workflow, gate, started = gated()
    handler = await workflow.run_with_handler()
    await asyncio.wait_for(started.wait(), PATIENCE)
    await handler.abort()
    events = await asyncio.wait_for(drain(handler.stream_events()), PATIENCE)
    assert [e.kind for e in events] == ["event_routed", "step_started"]
    with pytest.raises(RuntimeError, match=CLOSED):
        await handler.abort()
    with pytest.raises(RuntimeError, match="^Workflow error: workflow paused$"):
        await handler.result()


@step
async def returns_the_mirror_class(ctx, ev: StartEvent):
    return InputRequestEvent(request_id="q", prompt="?", metadata={})  # not an Event: the run fails


async def test_a_failed_run_reports_its_failure_to_every_later_call():
    failed = (r"^Workflow error: step 'returns_the_mirror_class' failed: .*'InputRequestEvent' object is not an "
              r"instance of 'Event'")
    handler = await Workflow("w", [returns_the_mirror_class]).run_with_handler()
    await asyncio.wait_for(drain(handler.stream_events()), PATIENCE)  # the stream ends with the run
    for call in (handler.snapshot, handler.result, handler.result, handler.snapshot, handler.usage_total):
        with pytest.raises(RuntimeError, match=failed):
            await call()


# ---- pause, snapshot, resume ----


async def next_matching(stream, predicate):
    """Reads the stream up to the first event that satisfies `predicate`."""
    async for event in stream:
        if predicate(event):
            return event
    raise AssertionError("the stream ended first")


def routed(event_type):
    return lambda e: e.event_type == "ploven::lifecycle" and e.to_dict().get("event_type") == event_type


def pending_of(snapshot):
    return [(e["event_type"], e["data"]) for e in json.loads(snapshot)["pending_events"]]


async def test_pause_holds_queued_events_until_resumed():
    workflow, started, gate, queued, finish = queues_while_paused()
    handler = await workflow.run_with_handler()
    await asyncio.wait_for(started.wait(), PATIENCE)
    await handler.pause()
    await handler.pause()  # pausing a paused run changes nothing
    # Answered after both pauses: the run is paused, its first step still waits for the gate.
    assert pending_of(await handler.snapshot()) == []
    gate.set()
    await asyncio.wait_for(queued.wait(), PATIENCE)
    assert pending_of(await handler.snapshot()) == [("Middle", {"n": 2})]  # held in the queue, not routed
    await handler.resume_in_place()
    await handler.resume_in_place()  # resuming a running run changes nothing: its last step waits for `finish`
    finish.set()
    assert (await asyncio.wait_for(handler.result(), PATIENCE)).result == 2


async def test_snapshot_of_a_paused_run_holds_its_queued_event():
    workflow, started, gate, queued, finish = queues_while_paused()
    handler = await workflow.run_with_handler()
    await asyncio.wait_for(started.wait(), PATIENCE)
    await handler.pause()
    await handler.snapshot()  # answered once the pause is taken
    gate.set()
    await asyncio.wait_for(queued.wait(), PATIENCE)
    snapshot = json.loads(await handler.snapshot())
    assert snapshot["workflow_name"] == "queues"
    assert [(e["event_type"], e["data"]) for e in snapshot["pending_events"]] == [("Middle", {"n": 2})]
    await handler.resume_in_place()
    finish.set()
    assert (await asyncio.wait_for(handler.result(), PATIENCE)).result == 2


# A step that returns once the pause has been sent, run by a child process held to two CPUs: there the
# loop, woken by the pause, has often not run yet when the step's event arrives, and sees both at once.
PAUSED_BEFORE_RETURN = """
import asyncio, json, os, sys

os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
from ploven import Event, StartEvent, StopEvent, Workflow, step

PATIENCE = 60


class Middle(Event):
    pass


async def one_run():
    started, release, finished = asyncio.Event(), asyncio.Event(), []

    @step
    async def hold(ctx, ev: StartEvent):
        started.set()
        await asyncio.wait_for(release.wait(), PATIENCE)
        return Middle(n=3)

    @step
    async def last(ctx, ev: Middle):
        finished.append(ev.n)
        return StopEvent(result=ev.n)

    handler = await Workflow("paused-before-return", [hold, last]).run_with_handler()
    await asyncio.wait_for(started.wait(), PATIENCE)
    await handler.pause()
    release.set()
    # The step returns on this loop's next turns; its event is queued soon after.
    deadline = asyncio.get_running_loop().time() + PATIENCE
    while not (pending := json.loads(await handler.snapshot())["pending_events"]):
        assert asyncio.get_running_loop().time() < deadline, "the step's event never arrived"
    held = [(e["event_type"], e["data"], e["source_step"]) for e in pending]
    routed_while_paused = list(finished)
    await handler.resume_in_place()
    result = (await asyncio.wait_for(handler.result(), PATIENCE)).result
    return {"held": held, "routed_while_paused": routed_while_paused, "result": result}


async def main():
    for _ in range(int(sys.argv[1])):
        print(json.dumps(await one_run()), flush=True)


asyncio.run(main())
"""


def test_a_pause_sent_before_a_step_returns_holds_its_event():
    runs = 300
    done = subprocess.run([sys.executable, "-c", PAUSED_BEFORE_RETURN, str(runs)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=PATIENCE * 2)
    assert done.returncode == 0, done.stderr
    outcomes = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(outcomes) == runs
    expected = {"held": [["Middle", {"n": 3}, "hold"]], "routed_while_paused": [], "result": 3}
    assert [o for o in outcomes if o != expected] == []


# ---- human input ----


@step
async def ask(ctx, ev: StartEvent):
    return Event("ploven::InputRequestEvent", request_id="approve-1", prompt="Ship it?", metadata={"draft": 3})


@step(accepts=["ploven::InputResponseEvent"])
async def decide(ctx, ev):
    return StopEvent(result={"request_id": ev.request_id, "response": ev.response})


async def paused_for_input():
    handler = await Workflow("approval", [ask, decide]).run_with_handler()
    await asyncio.wait_for(next_matching(handler.stream_events(), routed("ploven::InputRequestEvent")), PATIENCE)
    return handler


@pytest.mark.parametrize(
    "args, delivered",
    [
        (("approve-1", {"ok": True}), {"request_id": "approve-1", "response": {"ok": True}}),
        (("unasked-id", [1, 2]), {"request_id": "unasked-id", "response": [1, 2]}),
        ((InputResponseEvent("from-event", None), 5), {"request_id": "from-event", "response": None}),
    ],
)
async def test_input_request_pauses_until_answered(args, delivered):
    handler = await paused_for_input()
    recorded = json.loads(await handler.snapshot())["metadata"]["__input_request"]
    assert recorded == {"metadata": {"draft": 3}, "prompt": "Ship it?", "request_id": "approve-1"}
    await handler.respond_to_input(*args)
    assert (await asyncio.wait_for(handler.result(), PATIENCE)).result == delivered


async def test_respond_to_input_argument_errors_are_raised_at_call_time():
    handler = await Workflow("approval", [ask, decide]).run_with_handler()
    required = "^respond_to_input: 'response' is required when 'request_id' is a string$"
    with pytest.raises(TypeError, match=required):
        handler.respond_to_input("r")
    with pytest.raises(TypeError, match=required):
        handler.respond_to_input("r", None)
    with pytest.raises(TypeError, match="request_id"):
        handler.respond_to_input(5, 1)
    with pytest.raises(TypeError, match="outside an active workflow step"):
        handler.respond_to_input("r", object())
    await handler.abort()


@pytest.mark.parametrize("start", ["run_with_handler", "resume", "resume_with_session_refs"])
async def test_the_result_awaitable_alone_keeps_the_run(start):
    import gc

    gate = asyncio.Event()

    @step(accepts=["ploven::StartEvent", "Go"])
    async def wait_then_finish(ctx, ev):
        await gate.wait()
        return StopEvent(result="finished")

    snapshot = json.dumps({
        "version": 1, "workflow_name": "kept", "run_id": "00112233-4455-6677-8899-aabbccddeeff",
        "timestamp": "2024-05-01T12:00:00Z", "context_state": {}, "collected_events": {},
        "pending_events": [{"event_type": "Go", "data": {}, "source_step": None}],
        "metadata": {"run_id": "00112233-4455-6677-8899-aabbccddeeff", "workflow_name": "kept"}})
    def started():
        if start == "run_with_handler":
            return Workflow("kept", [wait_then_finish]).run_with_handler()
        return getattr(Workflow, start)(snapshot, [wait_then_finish])

    result = (await started()).result()  # neither the handler nor its awaitable is kept
    gc.collect()
    gate.set()
    assert (await asyncio.wait_for(result, PATIENCE)).result == "finished"
