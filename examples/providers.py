"""Providers: the OpenAI client of ploven, pointed at a small local stand-in for the OpenAI API.

The example starts its own server on a free loopback port that speaks just enough of the OpenAI chat
format: a JSON answer with token usage, or the same answer as server-sent events when the request asks
for a stream. `OpenAiProvider` then completes, streams through a `CompletionStream`, and turns a refused key
into an `AuthError`. Any OpenAI-compatible server is reached the same way, by `base_url`.
Runs offline: `python3 examples/providers.py` after `make build`."""

import asyncio
import json
from typing import Any

from ploven import AuthError, ChatMessage, OpenAiProvider, ProviderOptions

ANSWER = ["Sencha", ", ", "gyokuro", " and ", "matcha", "."]


def chat_reply(request: dict[str, Any], authorization: str) -> tuple[str, str, bytes]:
    """(status, content type, body) for one chat-completions request."""
    if authorization != "Bearer sk-local":
        error = {"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}}
        return "401 Unauthorized", "application/json", json.dumps(error).encode()
    usage = {"prompt_tokens": 12, "completion_tokens": len(ANSWER), "total_tokens": 12 + len(ANSWER)}
    if not request.get("stream"):
        message = {"role": "assistant", "content": "".join(ANSWER)}
        body = {"id": "chatcmpl-1", "object": "chat.completion", "model": request["model"], "usage": usage,
                "choices": [{"index": 0, "message": message, "finish_reason": "stop"}]}
        return "200 OK", "application/json", json.dumps(body).encode()
    events: list[dict[str, Any]] = [{"choices": [{"index": 0, "delta": {"content": piece}}]} for piece in ANSWER]
    events.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}], "usage": usage})
    sse = "".join(f"data: {json.dumps(event)}\n\n" for event in events) + "data: [DONE]\n\n"
    return "200 OK", "text/event-stream", sse.encode()


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    """One HTTP/1.1 connection: requests one after the other, each answered with a Content-Length."""
    while True:
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError:
            break  # the client closed the connection
        lines = head.decode().split("\r\n")[1:]
        headers = {name.lower(): value for name, value in (line.split(": ", 1) for line in lines if line)}
        request = json.loads(await reader.readexactly(int(headers.get("content-length", "0"))))
        status, content_type, body = chat_reply(request, headers.get("authorization", ""))
        writer.write(f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        await writer.drain()
    writer.close()


async def main() -> None:
    server = await asyncio.start_server(serve, "127.0.0.1", 0)  # port 0: the system picks a free one
    base_url = f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}/v1"
    async with server:
        provider = OpenAiProvider(options=ProviderOptions(api_key="sk-local", model="gpt-4o", base_url=base_url))
        question = [ChatMessage.user("Name three green teas.")]

        response = await provider.complete(question)
        print("answer:", response.content)
        if response.usage is not None and response.cost is not None:  # both are known for gpt-4o
            print(f"usage: {response.usage.total_tokens} tokens, cost ${response.cost:.6f}")

        pieces = []
        async for chunk in provider.stream(question):  # a CompletionStream: one dict per chunk
            pieces.append(chunk.get("delta", ""))
            finish = chunk.get("finish_reason")
        print(f"streamed in {len(pieces)} chunks: {'|'.join(pieces)} (finish reason: {finish})")

        wrong_key = OpenAiProvider(options=ProviderOptions(api_key="sk-wrong", model="gpt-4o", base_url=base_url))
        try:
            await wrong_key.complete(question)
        except AuthError as error:  # one of the PlovenError family; the key never appears in it
            print("a wrong key:", error)


if __name__ == "__main__":
    asyncio.run(main())
