"""The handle of a running pipeline: result and its consumption, totals, progress, input responses, the
stage-tagged event stream, and abort."""

import asyncio

import pytest

from ploven import (
    Event,
    InputResponseEvent,
    ParallelStage,
    PipelineBuilder,
    PipelineError,
    ProgressSnapshot,
    Stage,
    StopEvent,
    TokenUsage,
    Workflow,
    step,
)
from support.pipeline_flows import START, USAGE, Gate, asking, counter, wait_for

CONSUMED = "^Handler already consumed$"


def pipeline_of(*stages, name="p"):
    builder = PipelineBuilder(name)
    for stage in stages:
        (builder.parallel if isinstance(stage, ParallelStage) else builder.stage)(stage)
    return builder.build()


async def drain(stream):
    return [event async for event in stream]


async def test_result_consumes_the_handler():
    handler = await pipeline_of(Stage("a", counter("a"))).start(n=1)
    assert repr(handler) == "PipelineHandler(...)"
    assert (await wait_for(handler.result())).final_output == {"n": 2}
    for method in (handler.result, handler.usage_total, handler.cost_total_usd, handler.pause, handler.snapshot,
                   handler.abort, handler.resume_in_place):
        with pytest.raises(RuntimeError, match=CONSUMED):
            await method()
    with pytest.raises(RuntimeError, match=CONSUMED):
        await handler.respond_to_input("q1", 1)
    assert handler.progress() is None
    assert [e.stage_name for e in await wait_for(drain(handler.stream_events()))][0] == "a"  # still readable
    assert repr(handler) == "PipelineHandler(...)"


async def test_start_and_run_with_handler_are_alike():
    pipeline = pipeline_of(Stage("a", counter("a")))
    for start in (pipeline.start, pipeline.run_with_handler):
        assert (await wait_for((await start(n=4)).result())).final_output == {"n": 5}


async def test_totals_and_progress_follow_the_completed_stages():
    gate = Gate()
    pipeline = pipeline_of(Stage("a", counter("a")), Stage("g", gate.workflow), Stage("c", counter("c")),
                           Stage("d", counter("d")))
    handler = await pipeline.start(n=0)
    await wait_for(gate.entered.wait())
    progress = handler.progress()
    assert isinstance(progress, ProgressSnapshot)
    assert (progress.current_stage_index, progress.total_stages, progress.percent, progress.current_stage_name) == (
        2, 4, 50.0, None)
    usage = await handler.usage_total()
    assert isinstance(usage, TokenUsage) and usage.prompt_tokens == USAGE[0]  # the running stage adds nothing yet
    assert await handler.cost_total_usd() == USAGE[2]
    gate.release.set()
    result = await wait_for(handler.result())
    assert (result.final_output, result.usage_total.prompt_tokens, result.cost_total_usd) == (
        {"n": 103}, 3 * USAGE[0], 3 * USAGE[2])


async def test_input_requests_of_a_stage_are_answered_through_the_handler():
    pipeline = pipeline_of(Stage("ask", asking()), Stage("c", counter("c")))
    handler = await pipeline.start()
    event = await wait_for(wait_for_input_request(handler))
    assert event.stage_name == "ask"
    with pytest.raises(TypeError):
        handler.respond_to_input(7, 1)
    for missing in ((), (None,)):
        with pytest.raises(TypeError, match="^respond_to_input: 'response' is required when 'request_id' is a string$"):
            handler.respond_to_input("q1", *missing)
    with pytest.raises(TypeError):
        handler.respond_to_input("q1", object())  # not JSON: raised by the call
    assert await handler.respond_to_input(InputResponseEvent("q1", 41), "ignored") is None
    assert (await wait_for(handler.result())).final_output == {"n": 42}


async def test_control_after_the_run_ended_reports_a_closed_channel_and_keeps_the_result():
    handler = await pipeline_of(Stage("a", counter("a"))).start(n=1)
    await wait_for(drain(handler.stream_events()))  # the stream ends with the run
    for method in (handler.pause, handler.snapshot):  # their answer can no longer come
        with pytest.raises(PipelineError, match="^channel closed$"):
            await method()

    async def refused_once_the_run_is_gone(send):
        # A request sent while the run is winding down is accepted and ignored; then the channel closes.
        while True:
            try:
                await send()
            except PipelineError as error:
                assert str(error) == "channel closed"
                return
            await asyncio.sleep(0.01)

    for send in (handler.abort, handler.resume_in_place, lambda: handler.respond_to_input("q1", 1)):
        await wait_for(refused_once_the_run_is_gone(send))
    assert handler.progress().current_stage_index == 1
    assert (await wait_for(handler.result())).final_output == {"n": 2}  # a failed pause lost nothing


async def test_abort_stops_the_run_and_its_stage_workflow():
    gate = Gate()
    handler = await pipeline_of(Stage("g", gate.workflow)).start(n=0)
    await wait_for(gate.entered.wait())
    assert await handler.abort() is None
    await wait_for(gate.cancelled.wait())
    with pytest.raises(PipelineError, match="^pipeline was aborted$"):
        await wait_for(handler.result())


async def wait_for_input_request(handler):
    async for event in handler.stream_events():
        if event.event.to_dict().get("event_type") == "ploven::InputRequestEvent":
            return event  # the request was routed: the stage's workflow waits for the answer
    raise AssertionError("the run ended without asking")


async def test_resume_in_place_of_a_running_pipeline_changes_nothing():
    handler = await pipeline_of(Stage("ask", asking())).start()
    assert await handler.resume_in_place() is None
    await wait_for(wait_for_input_request(handler))
    await handler.respond_to_input("q1", 3)
    assert (await wait_for(handler.result())).final_output == {"n": 3}


# ---- events ----


def chatty(count):
    @step(accepts=[START])
    async def talk(ctx, ev):
        for i in range(count):  # published at once, before anything else can run
            ctx.write_event_to_stream(Event("Said", i=i))
        return StopEvent(result={"n": ev.n})

    return Workflow("chatty", [talk])


async def test_every_event_of_every_stage_reaches_the_stream_tagged_with_its_stage():
    fan = ParallelStage("fan", [Stage("left", counter("l")), Stage("right", counter("r"))])
    handler = await pipeline_of(Stage("talk", chatty(50)), fan).start(n=0)
    await asyncio.sleep(0.05)  # the run goes on meanwhile: the handler's stream still holds all its events
    events = await wait_for(drain(handler.stream_events()))
    said = [e.event.i for e in events if e.event.event_type == "Said"]
    assert said == list(range(50))
    first = events[0]
    assert (first.stage_name, first.branch_name, first.event.event_type) == ("talk", None, "ploven::ProgressEvent")
    assert repr(first) == 'PipelineEvent(stage_name="talk", branch_name=None)'
    assert first.event is not first.event and first.event.to_dict() == first.event.to_dict()
    assert first.workflow_run_id == "00000000-0000-0000-0000-000000000000"
    branches = {e.branch_name for e in events if e.stage_name == "fan"}
    assert branches >= {"left", "right"}
    tagged = next(e for e in events if e.branch_name == "left")
    assert repr(tagged) == 'PipelineEvent(stage_name="fan", branch_name=Some("left"))'
    await wait_for(handler.result())
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await handler.stream_events().__anext__()


async def test_streams_of_one_handler_share_the_events():
    handler = await pipeline_of(Stage("talk", chatty(20))).start(n=0)
    one, two = handler.stream_events(), handler.stream_events()
    assert one.__aiter__() is one
    seen = []
    while True:
        try:
            seen.append(await wait_for((one if len(seen) % 2 else two).__anext__()))
        except StopAsyncIteration:
            break
    assert [e.event.i for e in seen if e.event.event_type == "Said"] == list(range(20))
    await wait_for(handler.result())
