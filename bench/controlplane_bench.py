"""Control-plane worker: assignment throughput and heartbeat punctuality, against the goals.

The stand-in control plane (tests/support/control_plane.py) runs in a process of its own, so that its
Python threads neither share the worker's interpreter lock nor skew the arrival times it records.
  A1  assignments per second through one worker whose handler is a no-op: N Assignment frames are queued
      at once and the time runs until the N-th AssignmentResult has arrived. Forms: a plain `def handle`
      (runs on a thread of the road) and an `async def handle` (runs on the worker's event loop). Goal:
      at least 5,000/s.
  A2  heartbeat lateness while 8 assignments run CPU-heavy plain handlers (pure Python loops that hold the
      interpreter lock): the largest gap between consecutive heartbeats beyond the configured 100 ms
      interval, quiet (no assignment running, the baseline) and busy. Goal: at most 50 ms late.

`ControlPlaneWorker.run` has no blocking form; `handle` is measured in both forms in A1.

Usage: python3 bench/controlplane_bench.py [--quick]   (build first; the module is found in build/python or on
PYTHONPATH)."""

import asyncio
import multiprocessing
import queue
import sys
import threading
import time
import uuid

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

QUICK = "--quick" in sys.argv
N = 2_000 if QUICK else 20_000
ROUNDS = 1 if QUICK else 3
INTERVAL_MS = 100
BEATS = 15 if QUICK else 40


def serve_fast(pipe) -> None:
    """A throughput-only control plane on grpc.aio: each session gets Welcome, then per ("burst", session,
    N) command N assignments at once; AssignmentResult frames are counted by their first byte and the time
    until the N-th arrived is reported."""
    import grpc

    from support.compact import envelope, open_envelope
    from support.control_plane import SERVICE, assignment, welcome

    async def main() -> None:
        loop = asyncio.get_running_loop()
        queues: list = []
        arrived = asyncio.Condition()

        async def session(requests, context):
            commands: asyncio.Queue = asyncio.Queue()
            async with arrived:
                queues.append(commands)
                arrived.notify_all()
            await context.write(envelope(welcome()))
            counted = 0
            target = 0
            done = asyncio.Event()

            async def read() -> None:
                nonlocal counted
                async for message in requests:
                    if open_envelope(message)[:1] == b"\x02":
                        counted += 1
                        if counted == target:
                            done.set()

            reader = asyncio.ensure_future(read())
            try:
                while True:
                    count = await commands.get()
                    done.clear()
                    target = counted + count
                    frames = [envelope(assignment(uuid.uuid4(), "noop", b"{}")) for _ in range(count)]
                    start = time.monotonic()
                    for frame in frames:
                        await context.write(frame)
                    await done.wait()
                    await loop.run_in_executor(None, pipe.send, time.monotonic() - start)
            finally:
                reader.cancel()

        server = grpc.aio.server()
        handler = grpc.stream_stream_rpc_method_handler(session)
        server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, {"WorkerSession": handler}),))
        port = server.add_insecure_port("127.0.0.1:0")
        await server.start()
        pipe.send(f"http://127.0.0.1:{port}")
        while True:
            command = await loop.run_in_executor(None, pipe.recv)
            if command[0] != "burst":
                break
            _, index, count = command
            async with arrived:
                await arrived.wait_for(lambda: len(queues) > index)
            await queues[index].put(count)
        await server.stop(None)

    asyncio.run(main())


def serve(pipe) -> None:
    """The control-plane process: answers the commands the benchmark sends through `pipe`."""
    from support.control_plane import ControlPlaneStandin, assignment

    standin = ControlPlaneStandin()
    pipe.send(standin.endpoint)
    while True:
        command = pipe.recv()
        if command[0] == "burst":
            _, index, count = command
            session = standin.wait_session(index)
            frames = [assignment(uuid.uuid4(), "noop", b"{}") for _ in range(count)]
            done_before = session.counts.get("AssignmentResult", 0)
            start = time.monotonic()
            session.send(*frames)
            session.wait_count("AssignmentResult", done_before + count, timeout=600)
            pipe.send(time.monotonic() - start)
        elif command[0] == "assign":
            _, index, count = command
            standin.wait_session(index).send(*[assignment(uuid.uuid4(), "heavy", b"{}") for _ in range(count)])
            pipe.send(None)
        elif command[0] == "beats":
            _, index, count = command
            session = standin.wait_session(index)
            before = len(session.of_kind("Heartbeat"))
            session.wait_kind("Heartbeat", before + count, timeout=600)
            pipe.send([t for t, _ in session.of_kind("Heartbeat")][before:before + count])
        else:
            standin.close()
            pipe.send(None)
            return


def bare_worker(endpoint: str) -> None:
    """A worker written with grpcio alone: Hello, then one completed AssignmentResult per Assignment."""
    import grpc

    from support.compact import Reader, Writer, envelope, open_envelope

    outgoing: queue.Queue = queue.Queue()
    outgoing.put(Writer().u32(0).u32(3).string("bare").varint(0).varint(0).u32(0).u32(1).varint(1).u32(3)
                 .varint(0).varint(0).varint(0).done() + b"\x00")

    def requests():
        while True:
            yield envelope(outgoing.get())

    channel = grpc.insecure_channel(endpoint.removeprefix("http://"))
    call = channel.stream_stream("/ploven.controlplane.v1.PlovenControlPlane/WorkerSession")(requests())
    try:
        for message in call:
            r = Reader(open_envelope(message))
            if r.u32() != 1:
                continue
            r.u32()
            run_id = r.uuid()
            w = Writer().u32(2).u32(3).uuid(run_id).string("null").u32(0)
            w.out.append(0)
            outgoing.put(w.done())
    except grpc.RpcError:
        return  # the stand-in closed at the end


async def main() -> None:
    from ploven import AssignmentHandler, ControlPlaneWorker, ControlPlaneWorkerConfig

    class Plain(AssignmentHandler):
        def handle(self, assignment, ctx):
            return None

    class Async(AssignmentHandler):
        async def handle(self, assignment, ctx):
            return None

    class Heavy(AssignmentHandler):
        def __init__(self):
            self.stop = False

        def __new__(cls, *args):
            return super().__new__(cls)

        def handle(self, assignment, ctx):
            if assignment["workflow_name"] != "heavy":
                return None
            total = 0
            while not self.stop:
                for i in range(10_000):
                    total += i * i
            return total

    context = multiprocessing.get_context("spawn")
    ours, theirs = context.Pipe()
    server = context.Process(target=serve, args=(theirs,), daemon=True)
    server.start()
    endpoint = ours.recv()

    def ask(*command):
        ours.send(command)
        return ours.recv()

    sessions = 0

    async def run_worker(handler, interval_ms=5000):
        nonlocal sessions
        config = ControlPlaneWorkerConfig(endpoint, f"bench-{sessions}").with_heartbeat_interval_ms(interval_ms)
        task = asyncio.ensure_future(ControlPlaneWorker.connect(config).run(handler))
        index = sessions
        sessions += 1
        return task, index

    async def stop(task):
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)

    fast_ours, fast_theirs = context.Pipe()
    fast = context.Process(target=serve_fast, args=(fast_theirs,), daemon=True)
    fast.start()
    fast_endpoint = fast_ours.recv()
    fast_sessions = 0

    def ask_fast(*command):
        fast_ours.send(command)
        return fast_ours.recv()

    print(f"A1  assignments per second through one worker (N = {N}, best of {ROUNDS}; goal >= 5,000/s)")
    # Baseline: a bare grpcio worker in this process that answers each assignment with a result frame at once.
    bare = threading.Thread(target=bare_worker, args=(fast_endpoint,), daemon=True)
    bare.start()
    await asyncio.to_thread(ask_fast, "burst", 0, 100)
    baseline = min([await asyncio.to_thread(ask_fast, "burst", 0, N) for _ in range(ROUNDS)])
    fast_sessions = 1
    print(f"    {'bare grpcio worker':18s} {N / baseline:10,.0f}/s   {baseline * 1e6 / N:7.1f} us/assignment   (baseline)")
    for name, handler in (("plain def handle", Plain()), ("async def handle", Async())):
        config = ControlPlaneWorkerConfig(fast_endpoint, f"bench-{fast_sessions}")
        task = asyncio.ensure_future(ControlPlaneWorker.connect(config).run(handler))
        index = fast_sessions
        fast_sessions += 1
        await asyncio.to_thread(ask_fast, "burst", index, 100)  # warm-up: connection, threads, loop
        best = min([await asyncio.to_thread(ask_fast, "burst", index, N) for _ in range(ROUNDS)])
        rate = N / best
        print(f"    {name:18s} {rate:10,.0f}/s   {best * 1e6 / N:7.1f} us/assignment   x{baseline / best:4.2f} of the "
              f"baseline's rate   {'meets' if rate >= 5000 else 'MISSES'} the goal")
        await stop(task)

    print(f"A2  heartbeat lateness, interval {INTERVAL_MS} ms, {BEATS} beats (goal <= 50 ms late)")
    heavy = Heavy()
    task, index = await run_worker(heavy, INTERVAL_MS)
    for label, busy in (("quiet (baseline)", False), ("8 CPU-heavy handlers", True)):
        if busy:
            await asyncio.to_thread(ask, "assign", index, 8)
        times = await asyncio.to_thread(ask, "beats", index, BEATS)
        late = max(max(b - a for a, b in zip(times, times[1:])) * 1000 - INTERVAL_MS, 0.0)
        print(f"    {label:22s} worst {late:6.1f} ms late   {'meets' if late <= 50 else 'MISSES'} the goal")
    heavy.stop = True
    await stop(task)
    ask("close")
    server.join(10)
    fast_ours.send(("close",))
    fast.join(10)


if __name__ == "__main__":
    asyncio.run(main())
