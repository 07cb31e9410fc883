"""The OpenAI-format provider against the OpenAI Node SDK, both posting the same chat request to the same
canned-reply server on loopback (bench/support/canned_reply.py chat, in its own process) and reading the
same reply: `OpenAiProvider.complete` awaited from Python against `client.chat.completions.create` awaited
under Node, at concurrency 1, 8 and 64, quiet and busy (bench/busy_load.py: one spinning process per CPU for
the whole condition, the same load for every side). The blocking form runs beside them: `OpenAiProvider` has
no blocking method, so it is `BlockingModel(Model.openai(...)).complete`, the same provider as a `Model`,
called from 1 and from 8 plain threads. The sides take turns, round by round, inside each condition; each
round times REQUESTS calls after a warm-up on a fresh client, and the best and median rounds are printed in
requests per second with the load average, and the provider's voluntary context switches per request
(the loop's thread and the process's other threads). A last row per condition times single requests as a
service meets them: each after 300 ms in which the process did nothing, beside the same requests back to
back (median latency in microseconds), and the same for a bare keep-alive socket client posting the same
request to the same server (what the machine and the server cost after such a pause). Goals: the provider >= 3x the Node SDK at concurrency 1 and >= 10x at
8 and 64; a request after the pause as fast as one back to back.

The SDK is the npm package scripts/install-deps unpacks into the cache ($PLOVEN_NPM_CACHE, else
~/.cache/ploven/npm); the bench says so and stops when it or `node` is missing.

    provider_node_bench.py [--requests N] [--rounds N] [--quiet-only]"""

import asyncio
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import bench_paths  # noqa: F401  (puts the built module first on the path)
from busy_load import conditions

from ploven import BlockingModel, ChatMessage, Model, OpenAiProvider, ProviderOptions

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "support"))
from openai_load import complete_rate  # noqa: E402  (the same timed loop as bench/openai_provider_bench.cpp's)

HERE = pathlib.Path(__file__).resolve().parent
NPM_CACHE = pathlib.Path(os.environ.get("PLOVEN_NPM_CACHE",
                                        pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache"))
                                        / "ploven" / "npm"))
SDK = NPM_CACHE / "openai-7.55.0"

# Node: one fresh client, a warm-up, then `total` calls from `concurrency` workers; prints requests/s.
NODE_SCRIPT = r"""
const OpenAI = require(process.argv[1]);
const [port, total, concurrency] = process.argv.slice(2).map(Number);
const client = new OpenAI({ apiKey: "k", baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
const messages = [{ role: "user", content: "hello there" }];
async function rate(count, width) {
  let issued = 0;
  async function worker() {
    while (issued < count) {
      issued += 1;
      const reply = await client.chat.completions.create({ model: "gpt-4.1", messages });
      if (reply.choices[0].message.content !== "hi") throw new Error("unexpected reply");
    }
  }
  const began = process.hrtime.bigint();
  await Promise.all(Array.from({ length: width }, worker));
  return count / (Number(process.hrtime.bigint() - began) / 1e9);
}
(async () => {
  await rate(Math.max(50, concurrency * 10), concurrency);
  console.log((await rate(total, concurrency)).toFixed(1));
})().catch((e) => { console.error(e); process.exit(1); });
"""


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:4])


def provider_options(port):
    return ProviderOptions(api_key="k", base_url=f"http://127.0.0.1:{port}/v1", model="gpt-4.1")


def voluntary_switches():
    """This process's voluntary context switches so far: the calling thread's, and all its other threads'."""
    own, others = 0, 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/status") as f:
                count = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            continue  # a thread that ended meanwhile
        if int(task) == threading.get_native_id():
            own += count
        else:
            others += count
    return own, others


async def provider_rate(port, total, concurrency, switches=None):
    """With `switches` (a list), adds the timed calls' voluntary switches per request to it: the loop's
    thread's and the other threads'."""
    provider = OpenAiProvider(options=provider_options(port))
    await complete_rate(provider, max(50, concurrency * 10), concurrency)
    before = voluntary_switches()
    rate = await complete_rate(provider, total, concurrency)
    after = voluntary_switches()
    if switches is not None:
        switches.append(tuple((b - a) / total for a, b in zip(before, after)))
    return rate


async def single_latencies(port, count, pause):
    """Microseconds of `count` single requests on one warmed provider, each after `pause` seconds idle."""
    provider = OpenAiProvider(options=provider_options(port))
    messages = [ChatMessage.user("hello there")]
    await complete_rate(provider, 50, 1)
    out = []
    for _ in range(count):
        if pause:
            time.sleep(pause)  # the whole process idle: the loop is not running meanwhile
        began = time.perf_counter()
        assert (await provider.complete(messages)).content == "hi"
        out.append((time.perf_counter() - began) * 1e6)
    return out


def socket_latencies(port, count, pause):
    """`single_latencies` for a bare keep-alive socket client: the request's bytes out, the reply's in."""
    body = b'{"messages":[{"content":"hello there","role":"user"}],"model":"gpt-4.1","stream":false}'
    request = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def exchange():
            conn.sendall(request)
            data = b""
            while not (b"\r\n\r\n" in data and data.endswith(b"}")):
                data += conn.recv(65536)

        for _ in range(50):
            exchange()
        out = []
        for _ in range(count):
            if pause:
                time.sleep(pause)
            began = time.perf_counter()
            exchange()
            out.append((time.perf_counter() - began) * 1e6)
    return out


def blocking_rate(port, total, concurrency):
    """The same calls through the blocking form, from `concurrency` plain threads."""
    model = BlockingModel(Model.openai(options=provider_options(port)))
    messages = [ChatMessage.user("hello there")]
    lock = threading.Lock()

    def rate(count):
        issued = 0

        def worker():
            nonlocal issued
            while True:
                with lock:
                    if issued >= count:
                        return
                    issued += 1
                assert model.complete(messages).content == "hi"

        began = time.perf_counter()
        with ThreadPoolExecutor(concurrency) as pool:
            for done in [pool.submit(worker) for _ in range(concurrency)]:
                done.result()
        return count / (time.perf_counter() - began)

    rate(max(50, concurrency * 10))
    return rate(total)


def node_rate(node, port, total, concurrency):
    out = subprocess.run([node, "-e", NODE_SCRIPT, str(SDK), str(port), str(total), str(concurrency)],
                         check=True, capture_output=True, text=True, timeout=600)
    return float(out.stdout.strip().splitlines()[-1])


def option(name, default):
    if name in sys.argv:
        return int(sys.argv[sys.argv.index(name) + 1])
    return default


def main():
    node = shutil.which("node")
    if node is None or not (SDK / "package.json").is_file():
        print(f"provider_node_bench: needs node and the OpenAI Node SDK at {SDK} (scripts/install-deps)")
        return 0
    total, rounds = option("--requests", 2000), option("--rounds", 5)
    server = subprocess.Popen([sys.executable, str(HERE / "support" / "canned_reply.py"), "chat"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        print(f"{total} chat requests per round, {rounds} rounds; requests per second, best and median")
        print(f"{'load':<6} {'conc':>4} {'provider':>10} {'median':>10} {'blocking':>10} {'median':>10} "
              f"{'node sdk':>10} {'median':>10} {'best x':>7} {'median x':>8} {'blk x':>6}")
        for condition, context in conditions():
            with context():
                print(f"{condition}: load average {load_average()}")
                for concurrency in (1, 8, 64):
                    ours, blocking, theirs, switches = [], [], [], []
                    sides = [lambda: ours.append(asyncio.run(provider_rate(port, total, concurrency, switches))),
                             lambda: blocking.append(blocking_rate(port, total, concurrency)),
                             lambda: theirs.append(node_rate(node, port, total, concurrency))]
                    for i in range(rounds):
                        for side in sides[i % 3:] + sides[:i % 3]:
                            side()
                    o_best, b_best, t_best = max(ours), max(blocking), max(theirs)
                    o_med, b_med, t_med = (statistics.median(side) for side in (ours, blocking, theirs))
                    print(f"{condition:<6} {concurrency:>4} {o_best:>10.0f} {o_med:>10.0f} {b_best:>10.0f} "
                          f"{b_med:>10.0f} {t_best:>10.0f} {t_med:>10.0f} {o_best / t_best:>7.2f} "
                          f"{o_med / t_med:>8.2f} {b_best / t_best:>6.2f}")
                    loop_thread, others = (statistics.median(side) for side in zip(*switches))
                    print(f"{condition:<6} {concurrency:>4} provider's voluntary context switches per request "
                          f"(median of rounds): loop thread {loop_thread:.2f}, its other threads {others:.2f}")
                after_pause, back_to_back, socket_pause, socket_straight = [], [], [], []
                for i in range(rounds):
                    sides = [lambda: after_pause.extend(asyncio.run(single_latencies(port, 10, 0.3))),
                             lambda: back_to_back.extend(asyncio.run(single_latencies(port, 10, 0))),
                             lambda: socket_pause.extend(socket_latencies(port, 10, 0.3)),
                             lambda: socket_straight.extend(socket_latencies(port, 10, 0))]
                    for side in sides[i % 4:] + sides[:i % 4]:
                        side()
                paused, straight, bare_paused, bare_straight = (
                    statistics.median(side) for side in (after_pause, back_to_back, socket_pause, socket_straight))
                print(f"{condition:<6} a request after 300 ms idle: {paused:.0f} us, back to back {straight:.0f} us "
                      f"(median of {len(after_pause)}): {paused / straight:.2f}x; a bare socket client "
                      f"{bare_paused:.0f} / {bare_straight:.0f} us: the pause costs the provider "
                      f"{paused - straight:.0f} us and the socket {bare_paused - bare_straight:.0f}")
                print(f"{condition}: load average after {load_average()}")
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
