"""A canned-reply HTTP/1.1 server for the model benchmark: answers every POST on a keep-alive connection
with the same small JSON model response, so that the bench measures the client side. Listens on a free
loopback port, prints it on one line, and runs until its standard input closes. With the argument
"embeddings" the reply is an OpenAI-format embeddings response (one 8-float vector) instead; with "chat", an
OpenAI-format chat completion.

    canned_reply.py [embeddings | chat]"""

import asyncio
import json
import sys

REPLY = json.dumps({"model": "canned", "content": "The figures rose by four percent.",
                    "usage": {"prompt_tokens": 12, "completion_tokens": 8, "total_tokens": 20}}).encode()
if sys.argv[1:] == ["embeddings"]:
    REPLY = json.dumps({"data": [{"embedding": [0.125] * 8, "index": 0}], "model": "canned",
                        "usage": {"prompt_tokens": 3, "total_tokens": 3}}).encode()
if sys.argv[1:] == ["chat"]:
    REPLY = json.dumps({"id": "r-1", "object": "chat.completion", "created": 0, "model": "gpt-4.1-2025-04-14",
                        "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"},
                                     "finish_reason": "stop"}],
                        "usage": {"prompt_tokens": 9, "completion_tokens": 1, "total_tokens": 10}}).encode()
RESPONSE = (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
            + str(len(REPLY)).encode() + b"\r\n\r\n" + REPLY)


class Canned(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""

    def data_received(self, data):
        self.buffer += data
        while True:
            head_end = self.buffer.find(b"\r\n\r\n")
            if head_end < 0:
                return
            length = 0
            for line in self.buffer[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            end = head_end + 4 + length
            if len(self.buffer) < end:
                return
            self.buffer = self.buffer[end:]
            self.transport.write(RESPONSE)


async def main():
    server = await asyncio.get_running_loop().create_server(Canned, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


asyncio.run(main())
