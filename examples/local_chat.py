"""A chat with a local GGUF model on llama.cpp, the answer printed piece by piece as it is generated.

Get a model: any GGUF chat model file, for example "qwen2.5-0.5b-instruct-q4_k_m.gguf" (about 400 MB) from
https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF. The model's own chat template shapes the prompt.
Run: `python3 examples/local_chat.py path/to/model.gguf ["your question"]` after `make build`; offline once the
file is on disk."""

import asyncio
import sys
from typing import Any

from ploven import ChatMessage, LlamaCppOptions, LlamaCppProvider, ModelOptions


async def main(model_path: str, question: str) -> None:
    provider = LlamaCppProvider(options=LlamaCppOptions(model_path=model_path))
    await provider.load()
    print(f"loaded {provider.model_id}")
    messages = [ChatMessage.system("You answer in one short paragraph."), ChatMessage.user(question)]
    pieces: list[str] = []
    finish_reasons: list[str] = []

    def on_chunk(chunk: dict[str, Any]) -> None:
        # Each chunk carries the next piece of text ("delta"); the last one, the finish reason instead.
        if chunk["delta"]:
            pieces.append(chunk["delta"])
            print(chunk["delta"], end="", flush=True)
        if chunk["finish_reason"] is not None:
            finish_reasons.append(chunk["finish_reason"])

    await provider.stream(messages, on_chunk, ModelOptions(max_tokens=96))
    print()
    print(f"streamed {len(pieces)} pieces, finish reason: {finish_reasons[-1]}")
    await provider.unload()


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(f"usage: {sys.argv[0]} MODEL.gguf [QUESTION]")
    asyncio.run(main(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else "How is green tea brewed?"))
