"""Uses the module in a process, forks, and uses it again in the child; run as a program by tests/test_fork.py.

    python3 forked_uses.py BASE_URL FOLDER

The parent runs a workflow, a completion (against BASE_URL, the mock provider server's OpenAI route),
a checkpoint save and a `Memory.add` first, so that the runtime's threads, its connection pool and an
open database exist when it forks. The forked child then does each again: the workflow, the completion
(on the provider made by the parent) and `Memory.add` (on the memory made by the parent) must work;
the database the parent opened must be refused, naming it, while one the child opens works. Then a
multiprocessing fork pool runs workflows, and the parent runs one more of each.

Prints one JSON object per line: {"who": "child" | "pool" | "parent", ...}. The child ends with
sys.exit(CHILD_STATUS), through the interpreter's normal exit; the parent prints how it ended and in how
many seconds.
"""

import asyncio
import json
import multiprocessing
import os
import signal
import sys
import time

from ploven import (ChatMessage, EmbeddedDbCheckpointStore, JsonlBackend, Memory, OpenAiProvider, ProviderOptions,
                    StartEvent, StopEvent, Workflow, WorkflowCheckpoint, step)

CHILD_STATUS = 7
LIMIT = 20  # seconds for any one awaitable: a hang shows as a time-out, not as a stuck test


@step
async def one(ctx, ev: StartEvent):
    return StopEvent(result=ev.i + 1)


FLOW = Workflow("forked", [one])


class LetterEmbedder:
    async def embed(self, texts):
        return [[1.0 + text.count(chr(97 + i % 26)) for i in range(64)] for text in texts]


def within(make):
    """Runs the awaitable `make()` returns (made inside the loop, as the module's awaitables must be)."""
    async def bounded():
        return await asyncio.wait_for(make(), LIMIT)
    return asyncio.run(bounded())


def outcome(call):
    try:
        return call()
    except asyncio.TimeoutError:
        return f"no answer in {LIMIT} s"
    except Exception as error:  # noqa: BLE001 - the text is the result
        return f"{type(error).__name__}: {error}"


def pool_job(i):
    return outcome(lambda: within(lambda: FLOW.run(i=i)).result)


def uses(provider, memory, store, folder, tag):
    """Each use once; the results by name."""
    async def save(target):
        await target.save(WorkflowCheckpoint("forked", timestamp="2024-05-01T10:00:00Z", state={"tag": tag}))
        return len(await target.list())

    async def complete():
        return (await provider.complete([ChatMessage.user("hi")])).content

    return {
        "workflow": outcome(lambda: within(lambda: FLOW.run(i=1)).result),
        "completion": outcome(lambda: within(complete)),
        "memory_add": outcome(lambda: within(lambda: memory.add(tag, "the cat sat"))),
        "inherited_db": outcome(lambda: within(lambda: save(store))),
        "own_db": outcome(lambda: within(lambda: save(EmbeddedDbCheckpointStore(os.path.join(folder, f"{tag}.db"))))),
    }


def main():
    base_url, folder = sys.argv[1], sys.argv[2]
    provider = OpenAiProvider(options=ProviderOptions(api_key="sk-test", base_url=base_url))
    memory = Memory(LetterEmbedder(), within(lambda: JsonlBackend.create(os.path.join(folder, "memory.jsonl"))))
    store = EmbeddedDbCheckpointStore(os.path.join(folder, "parent.db"))
    print(json.dumps({"who": "parent", "before": uses(provider, memory, store, folder, "before")}), flush=True)

    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        signal.alarm(120)
        print(json.dumps({"who": "child", "uses": uses(provider, memory, store, folder, "child")}), flush=True)
        sys.exit(CHILD_STATUS)
    _, status = os.waitpid(pid, 0)
    ended = f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"status {os.WEXITSTATUS(status)}"
    seconds = time.monotonic() - started

    with multiprocessing.get_context("fork").Pool(2) as pool:
        pooled = outcome(lambda: pool.map_async(pool_job, range(4)).get(60))
    print(json.dumps({"who": "pool", "results": pooled}), flush=True)
    print(json.dumps({"who": "parent", "child_ended": ended, "child_seconds": seconds,
                      "after": uses(provider, memory, store, folder, "after")}), flush=True)


if __name__ == "__main__":
    main()
