"""Quick start: a workflow that drafts a note, asks a person to approve it, and publishes it.

Three steps pass events to each other; the program watches the run's events as they happen and
answers the approval request itself. Run it with `make example`."""

import asyncio

from ploven import Context, Event, StartEvent, StopEvent, Workflow, step


class Draft(Event):  # an event type of our own: its name is the class name, its fields are keywords
    pass


@step
async def write_draft(ctx: Context, ev: StartEvent) -> Draft:  # runs for the StartEvent (from the type hint)
    ctx.write_event_to_stream(Event("Progress", message=f"drafting a note about {ev.topic}"))
    await asyncio.sleep(0.1)  # stands in for a call to a model
    return Draft(text=f"{ev.topic.capitalize()} tastes best brewed at 80 degrees.")


@step
async def ask_for_approval(ctx: Context, ev: Draft) -> Event:
    ctx.set("draft", ev.text)  # run state that later steps can read
    ctx.write_event_to_stream(Event("Progress", message=f"please approve: {ev.text!r}"))
    # An input request pauses the run until the program answers it.
    return Event("ploven::InputRequestEvent", request_id="approve", prompt="Publish this note?", metadata={})


@step(accepts=["ploven::InputResponseEvent"])
async def publish(ctx: Context, ev: Event) -> StopEvent:
    draft = ctx.get("draft")
    if ev.response["approved"]:
        return StopEvent(result={"published": draft})
    return StopEvent(result={"rejected": draft})


def run_paused_for_input(ev: Event) -> bool:
    """The run pauses when it routes an input request; the engine reports that as a lifecycle event."""
    return ev.event_type == "ploven::lifecycle" and ev.to_dict().get("event_type") == "ploven::InputRequestEvent"


async def main() -> None:
    workflow = Workflow("note", [write_draft, ask_for_approval, publish])
    handler = await workflow.run_with_handler(topic="green tea")
    async for ev in handler.stream_events():  # events arrive while the run is in flight
        if ev.event_type == "Progress":
            print("progress:", ev.message)
        elif run_paused_for_input(ev):
            print("the program approves the note")
            await handler.respond_to_input("approve", {"approved": True})
    result = await handler.result()
    print("result:", result.result)


if __name__ == "__main__":
    asyncio.run(main())
