"""Pipelines: three workflows chained into stages, saved after every stage and resumed from a snapshot.

An outline stage plans a short article, two writers draft its sections side by side (a parallel stage), and
an editor trims the text round after round (a loop stage) until it fits. The pipeline hands a JSON snapshot
to the program after every stage; the program then resumes the run from the snapshot taken after the
outline, as another process could after a crash, and gets the same article. Runs offline:
`python3 examples/pipelines.py` after `make build`."""

import asyncio
from typing import Any

from ploven import (Context, LoopDecision, LoopStage, ParallelStage, Pipeline, PipelineBuilder, PipelineSnapshot,
                    PipelineState, Stage, StartEvent, StopEvent, Workflow, step)

LIMIT = 60  # the article may not be longer than this many characters


@step
async def outline(ctx: Context, ev: StartEvent) -> StopEvent:
    return StopEvent(result={"topic": ev.topic, "sections": ["origin", "brewing"]})


def writer(section: str) -> Workflow:
    @step
    async def write(ctx: Context, ev: StartEvent) -> StopEvent:  # a real writer would call a model here
        return StopEvent(result=f"The {section} of {ev.topic} is a long and very interesting story.")

    return Workflow(f"write-{section}", [write])


@step
async def trim(ctx: Context, ev: StartEvent) -> StopEvent:
    words = ev.text.split()
    return StopEvent(result={"text": " ".join(words[:-1])})  # one word less each round


def joined_sections(state: PipelineState) -> dict[str, Any]:
    """The editor's first round gets both sections; later rounds get the previous round's text."""
    last = state.last_result()
    if "text" in last:
        return dict(last)
    return {"text": " ".join(last[section] for section in state.stage_result("outline")["sections"])}


def short_enough(state: PipelineState, rounds: int) -> LoopDecision:
    return LoopDecision.done() if len(state.last_result()["text"]) <= LIMIT else LoopDecision.cont()


def article_pipeline(saved: list[str]) -> Pipeline:
    return (PipelineBuilder("article")
            .stage(Stage("outline", Workflow("outline", [outline])))
            .parallel(ParallelStage("write", [Stage("origin", writer("origin")), Stage("brewing", writer("brewing"))]))
            .loop_stage(LoopStage("edit", 20, Stage("trim", Workflow("trim", [trim]), input_mapper=joined_sections),
                                  until=short_enough))
            .on_persist_json(saved.append)  # a JSON snapshot after every stage, e.g. for a file or a database
            .build())


async def main() -> None:
    saved: list[str] = []
    result = await article_pipeline(saved).run(topic="green tea")
    for stage in result.stage_results:
        print(f"stage {stage.name}: {stage.output}")
    print(f"{len(saved)} snapshots saved")

    after_outline = PipelineSnapshot.from_json(saved[0])
    print("resuming after:", [stage.name for stage in after_outline.completed_stages])
    handler = await article_pipeline([]).resume(after_outline)
    resumed = await handler.result()
    print("resumed run ends with the same article:", resumed.final_output == result.final_output)
    print("article:", resumed.final_output["text"])


if __name__ == "__main__":
    asyncio.run(main())
