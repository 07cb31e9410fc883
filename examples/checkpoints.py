"""Checkpoints: a workflow waits for a person's approval; its checkpoint outlives the program that ran it.

The run drafts a note and asks for approval. Instead of waiting, the program saves a checkpoint of the run in
an embedded-database store (one file in a temporary folder) and stops the run. Later — here a second store
object opened on the same file, as a restarted program would — it lists the checkpoints, loads the one it
needs, resumes the run from it and answers the approval. Runs offline:
`python3 examples/checkpoints.py` after `make build`."""

import asyncio
import tempfile

from ploven import (Context, EmbeddedDbCheckpointStore, Event, StartEvent, StopEvent, Workflow, WorkflowCheckpoint,
                    WorkflowSnapshot, step)


@step
async def draft(ctx: Context, ev: StartEvent) -> Event:
    ctx.set("note", f"{ev.topic.capitalize()} tastes best brewed at 80 degrees.")
    return Event("ploven::InputRequestEvent", request_id="approve", prompt="Publish this note?", metadata={})


@step(accepts=["ploven::InputResponseEvent"])
async def publish(ctx: Context, ev: Event) -> StopEvent:
    return StopEvent(result={"published" if ev.response["approved"] else "rejected": ctx.get("note")})


STEPS = [draft, publish]


async def start_and_checkpoint(store: EmbeddedDbCheckpointStore) -> str:
    """Runs until the approval request, saves a checkpoint of the run and stops it; returns the run id."""
    handler = await Workflow("note", STEPS).run_with_handler(topic="green tea")
    async for ev in handler.stream_events():
        if ev.event_type == "ploven::lifecycle" and ev.to_dict().get("event_type") == "ploven::InputRequestEvent":
            break  # the run is parked on the request now
    snapshot = WorkflowSnapshot.from_json(await handler.snapshot())
    await handler.abort()
    await store.save(WorkflowCheckpoint(
        workflow_name=snapshot.workflow_name, run_id=snapshot.run_id, timestamp=snapshot.timestamp,
        state={key: value.as_json() for key, value in snapshot.context_state().items() if value.is_json()},
        metadata={"waiting_for": "approve", "snapshot": snapshot.to_json()}))
    return snapshot.run_id


async def resume_and_approve(store: EmbeddedDbCheckpointStore, run_id: str) -> None:
    for checkpoint in await store.list():
        print(f"checkpoint {checkpoint.workflow_name}: waiting for {checkpoint.metadata['waiting_for']!r},"
              f" state {checkpoint.state}")
    saved = await store.load(run_id)  # None when no checkpoint has this run id
    assert saved is not None
    handler = await Workflow.resume(saved.metadata["snapshot"], STEPS)
    print("resumed; the person approves")
    await handler.respond_to_input("approve", {"approved": True})
    print("result:", (await handler.result()).result)
    await store.delete(run_id)
    print("checkpoints left:", len(await store.list()))


async def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        run_id = await start_and_checkpoint(EmbeddedDbCheckpointStore(f"{folder}/checkpoints.db"))
        print("the run is checkpointed and stopped")
        await resume_and_approve(EmbeddedDbCheckpointStore(f"{folder}/checkpoints.db"), run_id)


if __name__ == "__main__":
    asyncio.run(main())
