"""What OTLP export costs a Python workflow, against the same workflow with tracing off, in one run.

The tracing filter is read when the module is imported, so each configuration runs in a child process
of this script, one after the other: tracing off (PLOVEN_LOG unset: no span is created); the engine's
spans enabled (PLOVEN_LOG=ploven_core=info) with no exporter; and those spans exported over OTLP/gRPC
to a sink in this process that takes each export without decoding it (a collector's work is not the
traced process's). Workload: runs of a workflow of 100 chained steps (101 spans a run: "workflow.run"
and one "workflow.step" per step), with `async def` steps and with plain `def` steps. Figures: µs per
step, and the µs added per span against tracing off (goal: at most 2 µs); `Workflow.run` is awaitable only.
On a busy machine the figures move by several µs per step from one child to the next: compare a few runs.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/telemetry_bench.py [--quick] (or `make bench`)."""

import json
import os
import pathlib
import subprocess
import sys
from concurrent import futures

import grpc

QUICK = "--quick" in sys.argv
STEPS = 100
RUNS = 20 if QUICK else 200
REPEATS = 1 if QUICK else 5

CHILD = """
import asyncio, json, sys, time
from ploven import OtlpConfig, OtlpProtocol, Workflow, init_otlp

endpoint, is_async, steps, runs, repeats = sys.argv[1], sys.argv[2] == "async", *map(int, sys.argv[3:6])
sys.path.insert(0, sys.argv[6])
from chain_steps import chain_steps
if endpoint != "-":
    init_otlp(OtlpConfig(endpoint=endpoint, service_name="bench", protocol=OtlpProtocol.Grpc))

def chain():
    return Workflow("chain", chain_steps(steps, is_async))

async def main():
    workflow = chain()
    for _ in range(max(2, runs // 10)):
        await workflow.run()  # warm up
    best = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(runs):
            await workflow.run()
        best.append((time.perf_counter() - start) / (runs * steps) * 1e6)
    print(json.dumps(sorted(best)[len(best) // 2]))

asyncio.run(main())
"""


def per_step_us(endpoint, kind, log_filter):
    env = {k: v for k, v in os.environ.items() if k not in ("PLOVEN_LOG", "OTEL_BSP_SCHEDULE_DELAY")}
    if log_filter:
        env["PLOVEN_LOG"] = log_filter
    done = subprocess.run([sys.executable, "-c", CHILD, endpoint, kind, str(STEPS), str(RUNS), str(REPEATS),
                           str(pathlib.Path(__file__).resolve().parent / "support")],
                          env=env, capture_output=True, text=True, timeout=1200)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout)


class Sink:
    """An OTLP/gRPC trace endpoint that answers every export at once, keeping only the byte count."""

    def __enter__(self):
        self.received = 0
        handler = grpc.method_handlers_generic_handler(
            "opentelemetry.proto.collector.trace.v1.TraceService",
            {"Export": grpc.unary_unary_rpc_method_handler(self._export)})  # bytes in, bytes out
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        self._server.add_generic_rpc_handlers((handler,))
        self.endpoint = f"http://127.0.0.1:{self._server.add_insecure_port('127.0.0.1:0')}"
        self._server.start()
        return self

    def __exit__(self, *exc):
        self._server.stop(None)

    def _export(self, request, context):
        self.received += len(request)
        return b""


def main():
    print(f"{STEPS}-step chain, {RUNS} runs, median of {REPEATS}; load average {os.getloadavg()[0]:.1f}")
    with Sink() as sink:
        for kind in ("async", "def"):
            off = per_step_us("-", kind, None)
            traced = per_step_us("-", kind, "warn,ploven_core=info")
            on = per_step_us(sink.endpoint, kind, "warn,ploven_core=info")
            added = (on - off) * STEPS / (STEPS + 1)
            print(f"  {kind:5} steps  off {off:6.2f}  spans, no exporter {traced:6.2f}  export on {on:6.2f} µs/step  "
                  f"added {added:5.2f} µs per span (goal <= 2)")
        print(f"  bytes exported: {sink.received}")


if __name__ == "__main__":
    main()
