"""A fully annotated program over the module's main classes, checked with `mypy --strict` against the
generated stubs (scripts/run-tests) and run by tests/test_stubs.py, so that it stays real code.

It covers workflows and their handlers, the run context, workflow snapshots, checkpoints and stores,
pipelines with sequential, parallel and loop stages, and a training configuration; `assert_type` pins the
types the stubs must give."""

from __future__ import annotations

import asyncio
import pathlib
import tempfile
from typing import Any, Optional, assert_type

from ploven import (
    CheckpointStore,
    Context,
    DistributedConfig,
    EmbeddedDbCheckpointStore,
    Event,
    InputRequestEvent,
    JoinStrategy,
    LoraConfig,
    LoopDecision,
    LoopStage,
    ParallelStage,
    PersistedEvent,
    Pipeline,
    PipelineBuilder,
    PipelineHandler,
    PipelineResult,
    PipelineSnapshot,
    PipelineState,
    ProgressSnapshot,
    RetryConfig,
    SessionPausePolicy,
    Stage,
    StartEvent,
    StateValue,
    StopEvent,
    TokenUsage,
    Workflow,
    WorkflowCheckpoint,
    WorkflowHandler,
    WorkflowResult,
    WorkflowSnapshot,
    step,
)

START = "ploven::StartEvent"


class Counted(Event):
    pass


# ---- workflows and the context ----

@step
async def count(ctx: Context, ev: StartEvent) -> Counted:
    ctx.set("seen", 1)
    ctx.state["label"] = "counting"
    await ctx.aset("tries", 2)
    assert_type(ctx.run_id(), str)
    assert_type(ctx.get_bytes("missing"), Optional[bytes])
    return Counted(n=ev.n + 1)


@step(accepts=["Counted"], max_concurrency=2)
async def finish(ctx: Context, ev: Counted) -> StopEvent:
    seen: Any = ctx.get("seen", 0)
    label = ctx.state.get("label")
    ctx.session["cache"] = {"live": True}
    return StopEvent(result={"n": ev.n, "seen": seen, "label": label, "has_cache": "cache" in ctx.session})


def counting_workflow() -> Workflow:
    return (Workflow.builder("counting")
            .step(count)
            .step(finish)
            .timeout(30.0)
            .retry_config(RetryConfig(max_retries=1))
            .session_pause_policy(SessionPausePolicy.PickleOrError)
            .build())


async def run_workflow() -> dict[str, Any]:
    result = await counting_workflow().run(n=1)
    assert_type(result, WorkflowResult)
    assert_type(result.usage_total, TokenUsage)
    output: dict[str, Any] = result.result
    return output


# ---- handlers and snapshots ----

@step
async def ask(ctx: Context, ev: StartEvent) -> Event:
    # A step returns events: the input request travels as an `Event` of that type.
    request = InputRequestEvent("approve", prompt="Go on?")
    return Event("ploven::InputRequestEvent", request_id=request.request_id, prompt=request.prompt, metadata={})


@step(accepts=["ploven::InputResponseEvent"])
async def decide(ctx: Context, ev: Event) -> StopEvent:
    return StopEvent(result={"approved": ev.response})


def waits_for_input(ev: Event) -> bool:
    if ev.event_type != "ploven::lifecycle":
        return False
    announced: object = ev.to_dict().get("event_type")
    return announced == "ploven::InputRequestEvent"


async def snapshot_while_waiting() -> tuple[str, bool]:
    workflow = Workflow("asking", [ask, decide], timeout=30.0)
    handler = await workflow.run_with_handler()
    assert_type(handler, WorkflowHandler)
    text = ""
    async for ev in handler.stream_events():
        assert_type(ev, Event)
        if waits_for_input(ev):
            text = await handler.snapshot()
            await handler.respond_to_input("approve", True)
    snapshot = WorkflowSnapshot.from_json(text)
    assert snapshot.workflow_name == "asking"
    states = snapshot.context_state()
    assert_type(states, dict[str, StateValue])
    assert all(value.kind in ("json", "bytes", "native") for value in states.values())
    result = await handler.result()
    resumed = await Workflow.resume(snapshot.to_json(), [ask, decide], timeout=30.0)
    await resumed.abort()
    approved: bool = result.result["approved"]
    return snapshot.run_id, approved


# ---- checkpoints ----

class MemoryStore(CheckpointStore):
    """A checkpoint store written in Python: the four methods of the contract, as coroutines."""

    def __init__(self) -> None:
        self.saved: dict[str, WorkflowCheckpoint] = {}

    async def save(self, checkpoint: WorkflowCheckpoint) -> None:
        self.saved[checkpoint.run_id] = checkpoint

    async def load(self, run_id: str) -> Optional[WorkflowCheckpoint]:
        return self.saved.get(run_id)

    async def list(self) -> list[WorkflowCheckpoint]:
        return sorted(self.saved.values(), key=lambda c: c.timestamp, reverse=True)

    async def delete(self, run_id: str) -> None:
        self.saved.pop(run_id, None)


async def keep_checkpoints(directory: pathlib.Path) -> list[str]:
    checkpoint = WorkflowCheckpoint(
        "counting",
        state={"seen": 1},
        pending_events=[PersistedEvent(START, {"n": 1})],
        metadata={"owner": "typed sample"},
    )
    assert_type(checkpoint.pending_events, list[PersistedEvent])
    names: list[str] = []
    stores: list[EmbeddedDbCheckpointStore | MemoryStore] = [
        EmbeddedDbCheckpointStore(str(directory / "checkpoints.db")), MemoryStore()]
    for store in stores:
        await store.save(checkpoint)
        loaded = await store.load(checkpoint.run_id)
        assert loaded is not None and loaded.state == {"seen": 1}
        names += [c.workflow_name for c in await store.list()]
        await store.delete(checkpoint.run_id)
    counting_workflow_with_store = Workflow.builder("stored").step(count).step(finish)
    counting_workflow_with_store.checkpoint_store(MemoryStore()).checkpoint_after_step(True).build()
    return names


# ---- pipelines ----

def adder(name: str, amount: int) -> Workflow:
    @step(accepts=[START])
    async def add(ctx: Context, ev: Event) -> StopEvent:
        return StopEvent(result={"n": ev.n + amount})

    return Workflow(name, [add])


def halve_input(state: PipelineState) -> dict[str, int]:
    last = state.last_result()
    return {"n": last["n"] // 2} if "n" in last else {"n": 0}


def until_big(state: PipelineState, rounds: int) -> LoopDecision:
    return LoopDecision.done() if rounds >= 2 else LoopDecision.cont()


def etl(persisted: list[str]) -> Pipeline:
    return (PipelineBuilder("etl")
            .stage(Stage("first", adder("plus-one", 1)))
            .parallel(ParallelStage("both", [Stage("ten", adder("plus-ten", 10)),
                                             Stage("hundred", adder("plus-hundred", 100))],
                                    join_strategy=JoinStrategy.FirstCompletes))
            .stage(Stage("halve", adder("plus-zero", 0), input_mapper=halve_input))
            .loop_stage(LoopStage("again", 5, Stage("twice", adder("plus-two", 2)), until_big))
            .on_persist_json(persisted.append)
            .total_timeout(60.0)
            .build())


async def run_pipeline() -> tuple[Any, Any]:
    persisted: list[str] = []
    pipeline = etl(persisted)
    result = await pipeline.run(n=1)
    assert_type(result, PipelineResult)
    assert [stage.name for stage in result.stage_results][0] == "first"
    handler = await pipeline.start(n=1)
    assert_type(handler, PipelineHandler)
    assert_type(handler.progress(), Optional[ProgressSnapshot])
    await handler.result()
    snapshot = PipelineSnapshot.from_json(persisted[0])
    resumed = await etl([]).resume(snapshot)
    finished = await resumed.result()
    return result.final_output, finished.final_output


def lora_for_attention() -> LoraConfig:
    lora = LoraConfig(rank=8)
    # Assigned any sequence of str, read back as a list.
    lora.target_modules = ("q_proj", "k_proj")
    lora.target_modules = ["q_proj", "v_proj"]
    assert_type(lora.target_modules, list[str])
    assert lora.target_modules == ["q_proj", "v_proj"]
    cluster = DistributedConfig(rank=0, world_size=2, peers=["a:1", "b:2"], master_addr="a", master_port=1)
    cluster.peers = ("a:1", "b:2")
    assert_type(cluster.peers, list[str])
    return lora


async def main(directory: pathlib.Path) -> dict[str, Any]:
    return {
        "workflow": await run_workflow(),
        "snapshot": await snapshot_while_waiting(),
        "checkpoints": await keep_checkpoints(directory),
        "pipeline": await run_pipeline(),
        "lora": lora_for_attention().target_modules,
    }


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        print(asyncio.run(main(pathlib.Path(folder))))
