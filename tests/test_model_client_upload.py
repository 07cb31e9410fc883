"""`ModelClient.upload_blob` against the grpcio stand-in model server: the frames byte for byte, the
iterator read ahead of the network through the two queues (and no further), and an upload that the
iterator, the server or a cancellation ends."""

import asyncio
import gc
import threading

import grpc
import pytest

from ploven import ControlPlaneError, ModelClient
from support.compact import Writer, hx
from support.model_server import ModelServerStandin, Status
from support.scripted import standin_fixtures

server, client = standin_fixtures(ModelServerStandin, ModelClient)

END = hx("02 01")


def data(piece: bytes) -> bytes:
    return Writer().u32(1).u32(1).bytes(piece).done()


class Pieces:
    """An asynchronous iterator (`__anext__` and `aclose`, no `__aiter__`) over `pieces`; an exception class among them is raised
    (with the message "broken source") at its place, and `hold` (an asyncio.Event) before the piece at index `hold_at` makes that advance wait for it.
    Counts its advances (`reached` is set at the `reach`th), notes for each whether `watched` (an
    asyncio.Event) was set then, counts the calls of `aclose`, and sets `released` when the last reference
    to it goes."""

    def __init__(self, pieces, hold=None, hold_at=None, reach=None, watched=None):
        self.pieces = list(pieces)
        self.hold, self.hold_at = hold, hold_at
        self.reach, self.watched = reach, watched
        self.stats = {"advances": 0, "closes": 0}
        self.seen = []
        self.holding = asyncio.Event()
        self.reached = asyncio.Event()
        self.released = threading.Event()

    @property
    def advances(self):
        return self.stats["advances"]

    async def __anext__(self):
        index = self.advances
        self.stats["advances"] += 1
        if self.watched is not None:
            self.seen.append(self.watched.is_set())
        if self.advances == self.reach:
            self.reached.set()
        if index == self.hold_at:
            self.holding.set()
            await self.hold.wait()
        if index >= len(self.pieces):
            raise StopAsyncIteration
        piece = self.pieces[index]
        if isinstance(piece, type):
            raise piece("broken source")
        return piece

    async def aclose(self):
        self.stats["closes"] += 1

    def __del__(self):
        self.released.set()


async def let_go(event: threading.Event) -> None:
    """Waits until the upload has let go of the iterator whose `released` is `event` (its pump has stopped);
    the test holds no reference to it any more."""
    gc.collect()
    assert await asyncio.to_thread(event.wait, 20)


async def test_the_frames_go_out_byte_for_byte(server, client):
    server.script("UploadBlob", hx("00 01 01 62 06"), hx("00 07 00 00"))

    async def generator():
        yield b"ab"
        yield bytearray(b"cd")
        yield [101, 102]

    assert await client.upload_blob(generator(), blob_id="b", mime="image/png") == {
        "envelope_version": 1, "blob_id": "b", "bytes_received": 6}
    assert await client.upload_blob(Pieces([])) == {"envelope_version": 7, "blob_id": "", "bytes_received": 0}
    # A plain list is no asynchronous iterator: only the Start frame goes out.
    with pytest.raises(AttributeError, match="^'list' object has no attribute '__anext__'$"):
        await client.upload_blob([b"ab"], blob_id="c")
    assert server.uploads == [
        ([hx("00 01 01 62 00 01 09") + b"image/png", data(b"ab"), data(b"cd"), data(b"ef"), END], True),
        ([hx("00 01 00 00 00"), END], True),
        ([hx("00 01 01 63 00 00")], True)]


@pytest.mark.parametrize("bad, error, message", [
    (ValueError, ValueError, "broken source"),
    ("text", TypeError, "upload_blob() chunk must be bytes or a sequence of integers 0 to 255, not str"),
])
async def test_an_iterator_that_fails_ends_the_frames_without_end_and_its_error_is_raised(server, client, bad, error,
                                                                                         message):
    server.script("UploadBlob", hx("00 01 01 62 02"), hx("00 01"))
    pieces = Pieces([b"ab", bad, b"never"])
    with pytest.raises(error) as raised:
        await client.upload_blob(pieces, blob_id="b")
    assert str(raised.value) == message
    assert server.uploads == [([hx("00 01 01 62 00 00"), data(b"ab")], True)]
    assert pieces.advances == 2
    event = pieces.released
    del pieces, raised
    await let_go(event)
    server.script("Load", hx("00 01"))
    assert await client.load({"model_id": "m"}) == {"envelope_version": 1}


async def test_the_iterator_is_read_ahead_while_another_call_holds_the_client_and_no_further(server, client):
    server.script("UploadBlob", hx("00 01 01 61 01"))
    hold = asyncio.Event()
    first = asyncio.ensure_future(client.upload_blob(Pieces([b"1"], hold, 1), blob_id="a"))
    assert await asyncio.to_thread(server.upload_started.wait, 20)  # the first upload holds the client's lock
    # Read before anything of it can be written: the two queues hold the Start frame and 31 pieces, and the
    # forwarder and the pump each hold one more while they wait to put it: 33 pieces.
    second = Pieces([bytes([n]) * 3 for n in range(40)], reach=33, watched=hold)
    upload = asyncio.ensure_future(client.upload_blob(second, blob_id="b"))
    await asyncio.wait_for(second.reached.wait(), 20)
    assert not server.uploads
    hold.set()
    assert (await first)["blob_id"] == "a"
    await upload
    assert second.seen == [False] * 33 + [True] * 8  # no 34th piece before the first upload let go
    frames, finished = server.uploads[1]
    assert finished and frames == [hx("00 01 01 62 00 00")] + [data(bytes([n]) * 3) for n in range(40)] + [END]


async def test_a_server_failing_mid_upload_fails_it_and_stops_the_reading(server, client):
    server.script("UploadBlob", Status(grpc.StatusCode.RESOURCE_EXHAUSTED, "disk full"))
    server.fail_after = 3
    pieces = Pieces([b"x" * 1024] * 10_000)
    with pytest.raises(ControlPlaneError) as raised:
        await client.upload_blob(pieces, blob_id="b")
    assert str(raised.value) == ("rpcstack transport error: code: 'Some resource has been exhausted', "
                                 "message: \"disk full\"")
    assert server.uploads[0][0] == [hx("00 01 01 62 00 00"), data(b"x" * 1024), data(b"x" * 1024)]
    event, stats = pieces.released, pieces.stats
    del pieces, raised
    await let_go(event)
    assert stats["advances"] < 10_000  # the pump stopped at its next put instead of reading the iterator to its end
    server.script("Load", hx("00 01"))
    assert await client.load({"model_id": "m"}) == {"envelope_version": 1}


# The held advance ends in the loop's next turn in both orders: after the cancel's done-callbacks when the
# cancel comes first, before them when the advance is released first.
@pytest.mark.parametrize("release_first", [False, True], ids=["cancel-then-release", "release-then-cancel"])
async def test_cancelling_an_upload_ends_the_call_and_the_iterator_is_advanced_at_most_once_more(
        server, client, release_first):
    hold = asyncio.Event()
    pieces = Pieces([b"ab", b"cd"] + [b"ef"] * 100, hold, 2)
    upload = asyncio.ensure_future(client.upload_blob(pieces, blob_id="b"))
    await asyncio.wait_for(pieces.holding.wait(), 20)
    assert await asyncio.to_thread(server.upload_started.wait, 20)
    # The held advance resumes while the call is still being torn down: the pump must not go on reading
    # an iterator that has plenty left.
    if release_first:
        hold.set()
    upload.cancel()
    hold.set()
    with pytest.raises(asyncio.CancelledError):
        await upload
    assert await asyncio.to_thread(server.upload_done.wait, 20)
    assert END not in server.uploads[0][0]
    event, stats = pieces.released, pieces.stats
    del pieces
    await let_go(event)
    assert stats == {"advances": 3, "closes": 0}  # let go of, never closed: the iterator is the caller's
    server.script("Load", hx("00 01"))
    assert await client.load({"model_id": "m"}) == {"envelope_version": 1}
