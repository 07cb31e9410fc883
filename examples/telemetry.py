"""Telemetry: what a run did, written down as it happens — its history, its progress, its model usage —
and the process's metrics served to Prometheus.

A two-step workflow asks a model (a stand-in written in Python) for an answer. The program follows the run's
events: progress events show each finished step, a `UsageEmitter` receives a `UsageEvent` for the model call,
and both go into a `WorkflowHistory` that is saved as JSON text and read back. Finally `init_prometheus`
serves the metrics endpoint on a loopback port, and the program reads it with urllib. Runs offline:
`python3 examples/telemetry.py` after `make build`."""

import asyncio
import socket
import time
import urllib.request
from typing import Any, Sequence

from ploven import (ChatMessage, Context, Event, HistoryEventKind, Model, ModelOptions, StartEvent, StopEvent,
                    UsageEmitter, UsageEvent, UsageRecordingModel, Workflow, WorkflowHistory, init_prometheus, step)


class Teacher(Model):
    def __new__(cls, *args: object, **kwargs: object) -> "Teacher":
        return super().__new__(cls)

    async def complete(self, messages: Sequence[ChatMessage], options: ModelOptions | None = None) -> Any:
        usage = {"prompt_tokens": 9, "completion_tokens": 7, "total_tokens": 16}
        return {"model": "teacher-1", "content": "Brew green tea at 80 degrees.", "usage": usage}


class Collect(UsageEmitter):
    def __init__(self) -> None:
        self.events: list[UsageEvent] = []

    def emit(self, event: UsageEvent) -> None:
        self.events.append(event)


usage = Collect()
model = UsageRecordingModel(Teacher(model_id="teacher-1"), usage, "local")


@step
async def ask(ctx: Context, ev: StartEvent) -> Event:
    response = await model.complete([ChatMessage.user(ev.question)])
    return Event("Answer", text=response.content)


@step(accepts=["Answer"])
async def reply(ctx: Context, ev: Event) -> StopEvent:
    return StopEvent(result=ev.text)


async def run_and_record(question: str) -> WorkflowHistory:
    started = time.monotonic()
    handler = await Workflow("tutor", [ask, reply]).run_with_handler(question=question)
    steps: list[HistoryEventKind] = []
    run_id = ""
    async for ev in handler.stream_events():
        details = ev.to_dict()
        if ev.event_type == "ploven::ProgressEvent":
            run_id = details["run_id"]
            print(f"progress: step {details['current']} ({details['label']}) done")
        elif ev.event_type == "ploven::lifecycle" and details["kind"] == "step_started":
            steps.append(HistoryEventKind.step_dispatched(details["step_name"], details["event_type"]))
        elif ev.event_type == "ploven::lifecycle" and details["kind"] == "step_completed":
            steps.append(HistoryEventKind.step_completed(details["step_name"], details["duration_ms"], "Event"))
    print("result:", (await handler.result()).result)
    duration_ms = int((time.monotonic() - started) * 1000)

    history = WorkflowHistory(run_id, "tutor")
    history.push(HistoryEventKind.workflow_started({"question": question}))
    for kind in steps:
        history.push(kind)
    for call in usage.events:
        history.push(HistoryEventKind.llm_call_completed(call.provider, call.model, call.prompt_tokens,
                                                         call.completion_tokens, call.total_tokens, call.latency_ms))
    history.push(HistoryEventKind.workflow_completed(duration_ms))
    return history


def free_loopback_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


async def main() -> None:
    history = await run_and_record("How hot should the water be for green tea?")
    for call in usage.events:
        print(f"usage: {call.provider}/{call.model}: {call.prompt_tokens} + {call.completion_tokens} tokens")
    saved = history.to_json()  # e.g. into a file or a database
    again = WorkflowHistory.from_json(saved)
    print(f"history of {again.workflow_name}: {[event.kind.type_name for event in again.events]}")
    print("read back unchanged:", again.to_dict() == history.to_dict())

    port = free_loopback_port()
    init_prometheus(port)  # listens on 127.0.0.1 only, unless an address is given
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as scrape:
        print("metrics endpoint:", scrape.status, scrape.headers["Content-Type"].split(";")[0])


if __name__ == "__main__":
    asyncio.run(main())
