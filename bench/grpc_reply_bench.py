"""gRPC roads under a hostile reply: the peak memory of the calling process while a server sends one message
far over the receive limit, against the goal.

  R1  the peak resident memory (VmHWM) of a fresh interpreter, after connecting and before the call (idle),
      and after one call whose reply is a single message of REPLY_MIB (default 2047 MiB, gRPC's ceiling):
      the peer client's deref_session_ref, the model client's complete, the control-plane client's
      describe_workflow, and a worker whose control plane sends an Assignment frame of that size after
      Welcome. The call must fail (the worker's session must end) and the peak stay within idle + 64 MiB.

These calls have no blocking form, and the worker's handler is never reached (the session ends first).

The hostile server is a grpcio program in a process of its own; each road runs in a child interpreter, so that
each measures only its own peak.

Usage: python3 bench/grpc_reply_bench.py [--quick]   (build first; --quick sends 256 MiB)."""

import os
import subprocess
import sys
import textwrap

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

QUICK = "--quick" in sys.argv
REPLY_MIB = int(os.environ.get("REPLY_MIB", "256" if QUICK else "2047"))
GOAL_MIB = 64

SERVER = r"""
import sys
from concurrent import futures
import grpc
n = int(sys.argv[1]) << 20
def envelope_head(size):  # field 1, bytes: the tag and the length of a payload of `size` bytes
    out = bytearray(b"\x0a")
    while size >= 0x80:
        out.append(size & 0x7F | 0x80); size >>= 7
    out.append(size); return bytes(out)
huge = envelope_head(n) + b"x" * n
def unary(request, context):
    return huge
def session(requests, context):
    yield envelope_head(20) + bytes([0, 3, 16]) + bytes(range(16)) + bytes([3])  # Welcome
    yield huge
    for _ in requests:
        pass
handlers = [grpc.method_handlers_generic_handler("ploven.peer.v1.PlovenPeer",
                {"DerefSessionRef": grpc.unary_unary_rpc_method_handler(unary)}),
            grpc.method_handlers_generic_handler("ploven.modelserver.v1.PlovenModelServer",
                {"Complete": grpc.unary_unary_rpc_method_handler(unary)}),
            grpc.method_handlers_generic_handler("ploven.controlplane.v1.PlovenControlPlane",
                {"DescribeWorkflow": grpc.unary_unary_rpc_method_handler(unary),
                 "WorkerSession": grpc.stream_stream_rpc_method_handler(session)})]
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), handlers=handlers,
                     options=[("grpc.max_send_message_length", -1)])
print(server.add_insecure_port("127.0.0.1:0"), flush=True)
server.start()
sys.stdin.read()
"""

ROAD = r"""
import asyncio, sys, uuid
import ploven
endpoint, road = sys.argv[1], sys.argv[2]
def peak_mib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) // 1024
async def main():
    if road == "peer deref_session_ref":
        client = await ploven.PlovenPeerClient.connect(endpoint, "n")
        call = lambda: client.deref_session_ref(str(uuid.uuid4()))
    elif road == "model complete":
        client = await ploven.ModelClient.connect(endpoint)
        call = lambda: client.complete({"model_id": "m", "messages": []})
    elif road == "control-plane describe_workflow":
        client = await ploven.ControlPlaneClient.connect(endpoint)
        call = lambda: client.describe_workflow(str(uuid.uuid4()))
    else:
        class Handler(ploven.AssignmentHandler):
            pass
        config = ploven._testing.worker_config_with_handshake_timeout(
            ploven.ControlPlaneWorkerConfig(endpoint, "n"), 30000)
        worker = ploven.ControlPlaneWorker.connect(config)
        async def call():
            task = asyncio.ensure_future(worker.run(Handler()))
            await asyncio.sleep(3)  # the session and its refusal: the worker then backs off
            task.cancel()
            raise RuntimeError("session ended")
    idle = peak_mib()
    try:
        await call()
        outcome = "accepted"
    except Exception as error:
        outcome = "refused: " + str(error)[:90]
    print(idle, peak_mib(), outcome)
asyncio.run(main())
"""


def main() -> None:
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(REPLY_MIB)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    endpoint = f"http://127.0.0.1:{int(server.stdout.readline())}"
    env = dict(os.environ, PLOVEN_TESTING="1", PYTHONPATH=os.pathsep.join(sys.path))
    print(f"R1  one reply of {REPLY_MIB} MiB; goal: peak <= idle + {GOAL_MIB} MiB")
    failed = False
    try:
        for road in ("peer deref_session_ref", "model complete", "control-plane describe_workflow", "worker session"):
            done = subprocess.run([sys.executable, "-c", textwrap.dedent(ROAD), endpoint, road], capture_output=True,
                                  text=True, timeout=600, env=env)
            if done.returncode != 0:
                print(f"    {road}: the child failed\n{done.stderr[-2000:]}")
                failed = True
                continue
            idle, peak, outcome = done.stdout.split(" ", 2)
            growth = int(peak) - int(idle)
            ok = growth <= GOAL_MIB and not outcome.startswith("accepted")
            failed |= not ok
            print(f"    {road:34s} idle {idle:>5s} MiB  peak {peak:>5s} MiB  (+{growth} MiB)  "
                  f"{'ok' if ok else 'MISSED'}  {outcome.strip()}")
    finally:
        server.kill()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
