"""A local stand-in for the Hugging Face hub and its file host, for the model cache's tests and benchmark.

Run as a program: `python3 tests/support/mock_hub.py ROOT`. It serves the files under ROOT (the file
`ROOT/<owner>/<name>/<path>` is `<path>` of repository `<owner>/<name>`), listens on two free loopback
ports and prints one JSON line once both accept connections:

    {"hub": P1, "files": P2}

- `hub` answers `GET /<repo>/resolve/<revision>/<path>` as the hub does for a stored file: a 302 to the
  file host with the headers x-linked-etag (the sha256 of the content, quoted), x-linked-size and
  x-repo-commit, and 404 for a file it does not have.
- `hub` also answers `GET /api/models/<repo>/revision/<revision>` with the repository's listing, built from
  the served files: {"id", "sha", "siblings": [{"rfilename", "size"}, ...]} in path order, and 404 for a
  repository it does not have. A reply scripted for the repository with `POST /_mock/listing` wins.
- `files` (another origin, so that a redirect there is a redirect to another host) serves
  `GET /blobs/<etag>` with byte ranges.

Control requests (on either port, never logged):
- `GET /_mock/log`: the requests received, in order: {"port": "hub" | "files", "path", "headers"}.
- `POST /_mock/listing` {"repo": r, "status": s, "body": text}: the listing of r answers that, from now on.
- `POST /_mock/faults` {"drop_after": n, "times": k}: the next k blob replies close the connection after
  n bytes of body; {"status": s, "times": k}: the next k blob requests answer status s;
  {"change_after": n}: after n more blob replies, every served file gets new content of the same size
  (so a new sha256 and a new ETag), and with "if_range": false the file host then ignores If-Range;
  {"size_delta": d}: resolve replies give x-linked-size off by d; {"resolve_headers": {...}}: resolve
  replies carry these headers instead (a location, a size); {"corrupt": k}: the next k blob replies serve
  their bytes with one byte changed, under the file's own ETag; {"stall_after": n}: the next blob reply
  sends n bytes of body and then nothing more until the client goes (two minutes at most), and with
  "skip": k the reply after the next k, which are served whole.

The server stops when its standard input closes.
"""

import asyncio
import hashlib
import json
import os
import sys
import urllib.parse

from aiohttp import web

COMMIT = "1f0c2d3e4b5a69788796a5b4c3d2e1f001234567"


def byte_range(request, size):
    """The first and last byte a request asks for of `size` bytes, and the status of the reply."""
    header = request.headers.get("range")
    if header and header.startswith("bytes="):
        start, _, end = header[6:].partition("-")
        return int(start), min(int(end) if end else size - 1, size - 1), 206
    return 0, size - 1, 200


class Hub:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.log = []
        self.drop_after = None
        self.drop_times = 0
        self.fail_status = None
        self.fail_times = 0
        self.files_port = None
        self.etags = {}  # etag -> path
        self.listings = {}  # repo -> scripted {"status", "body"}
        self.change_after = None
        self.honour_if_range = True
        self.size_delta = 0
        self.corrupt_times = 0
        self.resolve_headers = {}
        self.stall_after = None
        self.stall_skip = 0

    def record(self, port, request):
        self.log.append({"port": port, "path": request.path_qs, "headers": list(request.headers.items())})

    def etag_of(self, path):
        stat = os.stat(path)
        key = (path, stat.st_size, stat.st_mtime_ns)
        cached = self.etags.get(key)
        if cached is None:
            digest = hashlib.sha256()
            with open(path, "rb") as file:
                for block in iter(lambda: file.read(1 << 20), b""):
                    digest.update(block)
            cached = digest.hexdigest()
            self.etags[key] = cached
            self.etags[cached] = path
        return cached

    async def resolve(self, request):
        self.record("hub", request)
        repo_and_path = request.match_info["rest"]
        marker = "/resolve/"
        if marker not in repo_and_path:
            return web.Response(status=404, text="Repository not found")
        repo, rest = repo_and_path.split(marker, 1)
        _revision, _, path = rest.partition("/")
        local = os.path.normpath(os.path.join(self.root, repo, path))
        if not local.startswith(self.root + os.sep) or not os.path.isfile(local):
            return web.Response(status=404, text="Entry not found", headers={"x-error-code": "EntryNotFound"})
        etag = await asyncio.get_running_loop().run_in_executor(None, self.etag_of, local)
        host = request.host.rsplit(":", 1)[0]
        headers = {
            "location": f"http://{host}:{self.files_port}/blobs/{etag}?expires=1&signature=s3cr3t",
            "x-linked-etag": f'"{etag}"',
            "x-linked-size": str(os.path.getsize(local) + self.size_delta),
            "x-repo-commit": COMMIT,
        }
        return web.Response(status=302, headers=dict(headers, **self.resolve_headers))

    async def listing(self, request):
        self.log.append({"port": "hub", "path": request.raw_path, "headers": list(request.headers.items())})
        raw = request.raw_path[len("/api/models/"):]
        if "/revision/" not in raw:
            return web.Response(status=404, text="Not Found")
        repo = urllib.parse.unquote(raw.rsplit("/revision/", 1)[0])
        scripted = self.listings.get(repo)
        if scripted is not None:
            return web.Response(status=scripted.get("status", 200), text=scripted.get("body", ""),
                                content_type="application/json")
        folder = os.path.normpath(os.path.join(self.root, repo))
        if not folder.startswith(self.root + os.sep) or not os.path.isdir(folder):
            return web.json_response({"error": "Repository not found"}, status=404)
        siblings = []
        for base, _dirs, names in os.walk(folder):
            for name in names:
                path = os.path.join(base, name)
                siblings.append({"rfilename": os.path.relpath(path, folder), "size": os.path.getsize(path)})
        siblings.sort(key=lambda sibling: sibling["rfilename"])
        return web.json_response({"id": repo, "sha": COMMIT, "siblings": siblings})

    async def script_listing(self, request):
        spec = await request.json()
        self.listings[spec["repo"]] = spec
        return web.json_response({})

    async def blob(self, request):
        self.record("files", request)
        path = self.etags.get(request.match_info["etag"])
        if path is None:
            return web.Response(status=404)
        if self.fail_times > 0:
            self.fail_times -= 1
            return web.Response(status=self.fail_status)
        if self.drop_times > 0:
            self.drop_times -= 1
            return await self.dropped(request, path, self.drop_after)
        if self.stall_after is not None and self.stall_skip > 0:
            self.stall_skip -= 1
        elif self.stall_after is not None:
            after, self.stall_after = self.stall_after, None
            return await self.stalled(request, path, after)
        if self.change_after is not None:
            if self.change_after == 0:
                self.change_after = None
                self.change_files()
            else:
                self.change_after -= 1
        # If-Range as a file host honours it: a range of the version it names, else the whole file.
        if_range = request.headers.get("if-range")
        dropped = {"if-range"}
        if if_range is not None and self.honour_if_range and if_range != self.version_of(path):
            dropped.add("range")
        request = request.clone(headers={k: v for k, v in request.headers.items() if k.lower() not in dropped})
        if self.corrupt_times > 0:
            self.corrupt_times -= 1
            return await self.corrupted(request, path)
        return web.FileResponse(path)

    @staticmethod
    def version_of(path):
        stat = os.stat(path)
        return f'"{stat.st_mtime_ns:x}-{stat.st_size:x}"'  # the ETag the file host sends for this version

    def change_files(self):
        for folder, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(folder, name)
                with open(path, "rb") as file:
                    data = file.read()
                with open(path + ".new", "wb") as file:
                    file.write(bytes(b ^ 0xFF for b in data))
                os.replace(path + ".new", path)  # a new file: new mtime, so a new ETag

    async def corrupted(self, request, path):
        with open(path, "rb") as file:
            data = bytearray(file.read())
        if data:
            data[len(data) // 2] ^= 0x01
        first, last, status = byte_range(request, len(data))
        headers = {"etag": self.version_of(path)}
        if status == 206:
            headers["content-range"] = f"bytes {first}-{last}/{len(data)}"
        return web.Response(status=status, body=bytes(data[first:last + 1]), headers=headers)

    async def partial(self, request, path, after):
        """Starts the response of `path` (range honoured) and writes only its first `after` bytes."""
        size = os.path.getsize(path)
        first, last, status = byte_range(request, size)
        response = web.StreamResponse(status=status)
        response.content_length = last - first + 1
        if status == 206:
            response.headers["content-range"] = f"bytes {first}-{last}/{size}"
        await response.prepare(request)
        with open(path, "rb") as file:
            file.seek(first)
            await response.write(file.read(min(after, last - first + 1)))
        return response

    async def dropped(self, request, path, after):
        response = await self.partial(request, path, after)
        request.transport.close()
        return response

    async def stalled(self, request, path, after):
        response = await self.partial(request, path, after)
        for _ in range(12_000):
            if request.transport is None or request.transport.is_closing():
                break
            await asyncio.sleep(0.01)
        if request.transport is not None:
            request.transport.close()
        return response

    async def faults(self, request):
        spec = await request.json()
        if "drop_after" in spec:
            self.drop_after, self.drop_times = spec["drop_after"], spec.get("times", 1)
        if "status" in spec:
            self.fail_status, self.fail_times = spec["status"], spec.get("times", 1)
        if "change_after" in spec:
            self.change_after, self.honour_if_range = spec["change_after"], spec.get("if_range", True)
        if "size_delta" in spec:
            self.size_delta = spec["size_delta"]
        if "corrupt" in spec:
            self.corrupt_times = spec["corrupt"]
        if "resolve_headers" in spec:
            self.resolve_headers = spec["resolve_headers"]
        if "stall_after" in spec:
            self.stall_after, self.stall_skip = spec["stall_after"], spec.get("skip", 0)
        return web.json_response({})

    async def get_log(self, request):
        return web.json_response(self.log)


async def main(root):
    hub = Hub(root)
    runners = []
    ports = {}
    for name, routes in (
        ("hub", [web.get("/api/models/{rest:.+}", hub.listing), web.get("/{rest:.+}", hub.resolve)]),
        ("files", [web.get("/blobs/{etag}", hub.blob)]),
    ):
        app = web.Application()
        controls = [web.get("/_mock/log", hub.get_log), web.post("/_mock/faults", hub.faults),
                    web.post("/_mock/listing", hub.script_listing)]
        app.add_routes(controls + routes)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        ports[name] = runner.addresses[0][1]
        runners.append(runner)
    hub.files_port = ports["files"]
    print(json.dumps(ports), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)  # until the test run ends
    for runner in runners:
        await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
