"""Two peers on loopback: one process serves, a client asks it for a sub-workflow and a session reference.
A pure-Python process registers no steps of its own, so the serving peer answers with the errors a caller
meets: a run's failure comes back in the response, a failed call raises `PeerError`."""

import asyncio
import contextlib
import socket
import uuid

from ploven import PeerError, PlovenPeerClient, PlovenPeerServer, SubWorkflowRequest


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


async def connect(endpoint: str) -> PlovenPeerClient:
    """Connects once the serving task has bound its port."""
    for _ in range(1000):
        try:
            return await PlovenPeerClient.connect(endpoint, "caller")
        except PeerError:
            await asyncio.sleep(0.01)
    raise RuntimeError(f"no peer at {endpoint}")


async def main() -> None:
    port = free_port()
    server = PlovenPeerServer("tea-house")
    serving = asyncio.ensure_future(server.serve(f"127.0.0.1:{port}"))
    try:
        client = await connect(f"http://127.0.0.1:{port}")
        print(f"connected: {client!r}")
        try:
            await client.invoke_sub_workflow(SubWorkflowRequest("brew", ["tea.steep"], {"minutes": 3}))
        except PeerError as error:
            print("the peer runs no step 'tea.steep':", "unknown step id `tea.steep`" in str(error))
        try:
            await client.deref_session_ref(str(uuid.uuid4()))
        except PeerError as error:
            print("an unknown session reference:", "not found" in str(error))
        print("released an unknown reference:", await client.release_session_ref(str(uuid.uuid4())))
    finally:
        serving.cancel()
        with contextlib.suppress(asyncio.CancelledError, PeerError):
            await serving


asyncio.run(main())
