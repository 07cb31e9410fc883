"""A stand-in HTTP/JSON peer on a loopback port (aiohttp): answers every POST with the next scripted
(status, body) reply and records each request as (path, headers in order, body)."""

from aiohttp import web


class HttpPeerStandin:
    def __init__(self):
        self.replies = []
        self.requests = []
        self.base = None
        self._runner = None

    async def _handle(self, request):
        self.requests.append((request.path, [(k.decode(), v.decode()) for k, v in request.raw_headers],
                              await request.read()))
        status, body = self.replies.pop(0)
        return web.Response(status=status, body=body)

    async def start(self) -> "HttpPeerStandin":
        app = web.Application()
        app.router.add_route("POST", "/{tail:.*}", self._handle)
        self._runner = web.AppRunner(app)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.base = f"http://127.0.0.1:{site._server.sockets[0].getsockname()[1]}"
        return self

    async def close(self) -> None:
        await self._runner.cleanup()


def invoke_reply(refs) -> bytes:
    """A SubWorkflowResponse body whose `remote_refs` holds `refs`, (key text, descriptor dict) pairs in
    order; a key may repeat."""
    import json
    members = ",".join(json.dumps(key) + ":" + json.dumps(ref, separators=(",", ":")) for key, ref in refs)
    return ('{"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{' + members + '}}').encode()
