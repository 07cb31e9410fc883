"""Exact token counting from Python: `TiktokenCounter.count_tokens` in MB/s, against the reference counter
(the tiktoken npm package, WASM, under Node) and the fastest JavaScript counter (the gpt-tokenizer npm
package, under Node), run on the same texts in the same run, with the counts compared.

Texts: 1 MB of English prose (the `fortunes` package) and 1 MB of Chinese prose (`fortunes-zh`: its Chinese
file without colour codes and box-drawing tables, and the Tang poems), for cl100k_base (gpt-4) and o200k_base
(gpt-4o). Also the time to build a counter: the first one of an encoding (which builds the encoding's
process-wide tables) and every later one.
Goals: >= 16 MB/s on English with cl100k_base, >= 26 MB/s on Chinese, identical counts; against gpt-tokenizer
>= 5x on English and >= 1.5x on Chinese. Also one very long piece (16 and 100 MiB): its time, the peak memory
it adds (goal: below the text's own size) and whether another Python thread runs meanwhile.
`count_tokens` is synchronous only (no awaitable form). Figures are the best of several runs; on a busy
machine (see the load average printed) they are lower bounds."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import ploven

FORTUNES = "/usr/share/games/fortunes"
NPM_CACHE = os.environ.get("PLOVEN_NPM_CACHE", os.path.expanduser("~/.cache/ploven/npm"))
TIKTOKEN = os.path.join(NPM_CACHE, "tiktoken-1.0.22")
GPT_TOKENIZER = os.path.join(NPM_CACHE, "gpt-tokenizer-4.1.2")
SIZE = 1 << 20

NODE_SCRIPT = r"""
const fs = require("fs");
const path = require("path");
const { get_encoding } = require(process.argv[1]);
const gptTokenizer = process.argv[2];
const out = {};
function best(count) {
  let seconds = Infinity, tokens = 0;
  for (let i = 0; i < 3; ++i) {
    const began = process.hrtime.bigint();
    tokens = count();
    seconds = Math.min(seconds, Number(process.hrtime.bigint() - began) / 1e9);
  }
  return { count: tokens, seconds };
}
for (const [name, file] of Object.entries(JSON.parse(process.argv[3]))) {
  const text = fs.readFileSync(file, "utf8");
  for (const encoding of ["cl100k_base", "o200k_base"]) {
    const enc = get_encoding(encoding);
    out["tiktoken " + name + " " + encoding] = best(() => enc.encode(text, "all").length);
    enc.free();
    if (fs.existsSync(gptTokenizer)) {
      const counter = require(path.join(gptTokenizer, "cjs", "encoding", encoding + ".js"));
      out["gpt-tokenizer " + name + " " + encoding] = best(() => counter.countTokens(text));
    }
  }
}
console.log(JSON.stringify(out));
"""


def utf8_prefix(text, size):
    data = text.encode()
    while len(data) < size:
        data += b"\n" + data
    return data[:size].decode("utf-8", errors="ignore")


def english():
    names = ["literature", "science", "wisdom", "humorists", "people", "computers", "fortunes", "politics", "law"]
    parts = [open(os.path.join(FORTUNES, n), encoding="utf-8", errors="replace").read() for n in names]
    return utf8_prefix("\n".join(parts).replace("\n%\n", "\n\n"), SIZE)


def chinese():
    lines = []
    for name in ["chinese", "tang300"]:
        text = re.sub(r"\x1b\[[0-9;]*m", "", open(os.path.join(FORTUNES, name), encoding="utf-8").read())
        lines += [l for l in text.split("\n") if l.strip() != "%" and not re.search("[\u2500-\u257f]", l)]
    return utf8_prefix("\n".join(lines), SIZE)


def best_seconds(action, repeat=7):
    best = float("inf")
    for _ in range(repeat):
        began = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - began)
    return best, result


def reference(texts):
    node = shutil.which("node")
    if node is None or not os.path.isdir(TIKTOKEN):
        return {}
    with tempfile.TemporaryDirectory() as folder:
        paths = {}
        for name, text in texts.items():
            paths[name] = os.path.join(folder, name + ".txt")
            with open(paths[name], "w", encoding="utf-8") as f:
                f.write(text)
        out = subprocess.run([node, "-e", NODE_SCRIPT, TIKTOKEN, GPT_TOKENIZER, json.dumps(paths)], check=True,
                             capture_output=True, text=True).stdout
    return json.loads(out)


LONG_PIECE = r"""
import resource, sys, threading, time
import ploven
counter = ploven.TiktokenCounter(model="gpt-4o")
counter.count_tokens("warm up " + "b" * 100000)
text = "a" * (int(sys.argv[1]) << 20)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
ticks = 0
done = threading.Event()
def tick():
    global ticks
    while not done.is_set():
        ticks += 1
ticker = threading.Thread(target=tick)
ticker.start()
began = time.perf_counter()
count = counter.count_tokens(text)
seconds = time.perf_counter() - began
done.set()
ticker.join()
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(count, seconds, grown, ticks)
"""


def long_piece(megabytes):
    """One piece of `megabytes` MiB (a run of one letter) counted in a fresh process: time, growth of the
    peak memory, and how far another Python thread got meanwhile (it only runs while the lock is free)."""
    out = subprocess.run([sys.executable, "-c", LONG_PIECE, str(megabytes)], check=True, capture_output=True,
                         text=True).stdout.split()
    count, seconds, grown_kib, ticks = int(out[0]), float(out[1]), int(out[2]), int(out[3])
    print(f"one {megabytes} MiB piece   {seconds:6.2f} s  {count} tokens  peak memory +{grown_kib / 1024:.1f} MiB "
          f"({grown_kib / 1024 / megabytes:.2f}x the text)  other thread: {ticks} loop turns meanwhile")


def main():
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for megabytes in (16, 100):
        long_piece(megabytes)
    for model in ("gpt-4", "gpt-4o"):
        first, _ = best_seconds(lambda: ploven.TiktokenCounter(model=model), repeat=1)
        later, _ = best_seconds(lambda: ploven.TiktokenCounter(model=model), repeat=1000)
        print(f"TiktokenCounter(model={model!r}): first {first * 1e3:.2f} ms, later {later * 1e6:.2f} us", flush=True)
    texts = {"English": english(), "Chinese": chinese()}
    ref = reference(texts)
    for name, text in texts.items():
        megabytes = len(text.encode()) / 1e6
        for model, encoding in (("gpt-4", "cl100k_base"), ("gpt-4o", "o200k_base")):
            counter = ploven.TiktokenCounter(model=model)
            seconds, count = best_seconds(lambda: counter.count_tokens(text))
            line = f"{name:<8} {encoding:<12} {megabytes / seconds:7.1f} MB/s  {count} tokens"
            for baseline in ("tiktoken", "gpt-tokenizer"):
                theirs = ref.get(f"{baseline} {name} {encoding}")
                if theirs:
                    same = "identical" if theirs["count"] == count else f"DIFFERENT ({theirs['count']})"
                    rate = megabytes / theirs["seconds"]
                    line += f"  | {baseline} {rate:6.1f} MB/s  ratio {(megabytes / seconds) / rate:5.2f}x  {same}"
            print(line)


if __name__ == "__main__":
    main()
