"""The Python side of bench/openai_provider_bench.cpp: OpenAiProvider.complete awaited by 1 and by 64
coroutines, and one streamed reply of 10,000 chunks read with `async for` and in callback mode. Prints
one tab-separated line per figure: name, value per second.

    openai_load.py CHAT_PORT STREAM_PORT REQUESTS"""

import asyncio
import os
import sys
import time

os.environ.setdefault("PLOVEN_TESTING", "1")

import ploven  # noqa: E402
from ploven import ChatMessage, OpenAiProvider, ProviderOptions  # noqa: E402


async def complete_rate(provider, total, concurrency):
    messages = [ChatMessage.user("hello there")]
    issued = 0

    async def worker():
        nonlocal issued
        while issued < total:
            issued += 1
            response = await provider.complete(messages)
            assert response.content == "hi"

    began = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return total / (time.perf_counter() - began)


async def bridge_rate(provider, port, total, concurrency):
    """The same exchange through the transport and the asyncio bridge alone (the private test hook)."""
    handle = provider.http_client()
    url = f"http://127.0.0.1:{port}/v1/chat/completions"
    body = b'{"messages":[{"content":"hello there","role":"user"}],"model":"gpt-4.1","stream":false}'
    headers = [("Authorization", "Bearer k"), ("Content-Type", "application/json")]
    issued = 0

    async def worker():
        nonlocal issued
        while issued < total:
            issued += 1
            await ploven._testing.http_send(handle, "POST", url, headers, body)

    began = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return total / (time.perf_counter() - began)


async def stream_iterator(provider):
    began = time.perf_counter()
    count = 0
    async for chunk in provider.stream([ChatMessage.user("hello there")]):
        count += "delta" in chunk
    return count / (time.perf_counter() - began)


async def stream_callback(provider):
    seen = []
    began = time.perf_counter()
    await ploven._testing.stream_with_callback(provider, [ChatMessage.user("hello there")], seen.append)
    return sum("delta" in chunk for chunk in seen) / (time.perf_counter() - began)


def main():
    chat_port, stream_port, total = (int(a) for a in sys.argv[1:4])
    chat = OpenAiProvider(options=ProviderOptions(api_key="k", base_url=f"http://127.0.0.1:{chat_port}/v1"))
    streaming = OpenAiProvider(options=ProviderOptions(api_key="k", base_url=f"http://127.0.0.1:{stream_port}/v1"))

    async def run():
        await complete_rate(chat, 64, 8)  # warm the connection pool
        print(f"complete_1\t{await complete_rate(chat, total // 5, 1):.0f}")
        print(f"complete_64\t{await complete_rate(chat, total, 64):.0f}")
        print(f"bridge_64\t{await bridge_rate(chat, chat_port, total, 64):.0f}")
        print(f"stream_iterator\t{await stream_iterator(streaming):.0f}")
        print(f"stream_callback\t{await stream_callback(streaming):.0f}")

    asyncio.run(run())


if __name__ == "__main__":
    main()
