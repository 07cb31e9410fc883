"""Models: a model written in Python, made sturdier by the same wrappers a hosted provider gets.

`Answerer` stands in for a real model (a hosted provider such as `OpenAiProvider` has the same `complete`):
it fails its first call, as a busy service may. `with_retry` tries again, `with_cache` serves a repeated
request from memory, and a `UsageEmitter` sees the tokens of every call. Runs offline:
`python3 examples/models.py` after `make build`."""

import asyncio
from typing import Any, Sequence

from ploven import ChatMessage, Model, ModelOptions, RetryConfig, TiktokenCounter, UsageEmitter, UsageRecordingModel


class Answerer(Model):
    """Answers with the length of the last message; its first call fails."""

    def __new__(cls, *args: object, **kwargs: object) -> "Answerer":
        return super().__new__(cls)

    def __init__(self) -> None:
        super().__init__(model_id="answerer")
        self.calls = 0
        self.counter = TiktokenCounter(model="gpt-4o")

    async def complete(self, messages: Sequence[ChatMessage], options: ModelOptions | None = None) -> Any:
        # A subclass may answer with a ModelResponse or with a dict of its fields.
        self.calls += 1
        if self.calls == 1:
            raise ConnectionError("the service is busy")
        question = str(messages[-1].content)
        answer = f"your question has {self.counter.count_tokens(question)} tokens"
        prompt, completion = self.counter.count_tokens(question), self.counter.count_tokens(answer)
        usage = {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}
        return {"model": self.model_id, "content": answer, "usage": usage}


class PrintUsage(UsageEmitter):
    async def emit(self, event: object) -> None:
        print("  usage:", getattr(event, "model"), getattr(event, "total_tokens"), "tokens")


async def main() -> None:
    answerer = Answerer()
    sturdy = answerer.with_retry(RetryConfig(max_retries=3, initial_delay_ms=10, jitter=False)).with_cache()
    model = UsageRecordingModel(sturdy, PrintUsage(), "example")
    question = [ChatMessage.user("How many tokens does this question take?")]
    for attempt in range(2):
        response = await model.complete(question)
        print(f"answer {attempt + 1}: {response.content}")
    print(f"the model was called {answerer.calls} times (one failure, one answer, one cache hit)")


asyncio.run(main())
