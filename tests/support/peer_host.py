"""A peer in a process of its own: registers the native test steps ("ploven.test.peer.*", process-wide
state that must not leak into the test process) and serves on the loopback port given as the argument
until it is killed."""

import asyncio
import sys

import ploven


async def main(port: int) -> None:
    ploven._testing.register_peer_test_steps()
    await ploven.PlovenPeerServer("node-a").serve(f"127.0.0.1:{port}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
