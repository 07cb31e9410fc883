"""Exact token counting from Python: `TiktokenCounter.count_tokens` in MB/s, against the reference counter
(the tiktoken npm package, WASM, under Node) run on the same texts in the same run, with the counts compared.

Texts: 1 MB of English prose (the `fortunes` package) and 1 MB of Chinese prose (`fortunes-zh`: its Chinese
file without colour codes and box-drawing tables, and the Tang poems), for cl100k_base (gpt-4) and o200k_base
(gpt-4o). Also the time to build a counter: the first one of an encoding (which builds the encoding's
process-wide tables) and every later one.
Goals: >= 16 MB/s on English with cl100k_base, >= 26 MB/s on Chinese, identical counts.
Figures are the best of several runs; on a busy machine (see the load average printed) they are lower bounds."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import ploven

FORTUNES = "/usr/share/games/fortunes"
NPM_CACHE = os.environ.get("PLOVEN_NPM_CACHE", os.path.expanduser("~/.cache/ploven/npm"))
TIKTOKEN = os.path.join(NPM_CACHE, "tiktoken-1.0.22")
SIZE = 1 << 20

NODE_SCRIPT = r"""
const fs = require("fs");
const { get_encoding } = require(process.argv[1]);
const out = {};
for (const [name, path] of Object.entries(JSON.parse(process.argv[2]))) {
  const text = fs.readFileSync(path, "utf8");
  for (const encoding of ["cl100k_base", "o200k_base"]) {
    const enc = get_encoding(encoding);
    let best = Infinity, count = 0;
    for (let i = 0; i < 3; ++i) {
      const began = process.hrtime.bigint();
      count = enc.encode(text, "all").length;
      best = Math.min(best, Number(process.hrtime.bigint() - began) / 1e9);
    }
    out[name + " " + encoding] = { count, seconds: best };
    enc.free();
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
        out = subprocess.run([node, "-e", NODE_SCRIPT, TIKTOKEN, json.dumps(paths)], check=True,
                             capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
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
            theirs = ref.get(f"{name} {encoding}")
            if theirs:
                same = "identical" if theirs["count"] == count else f"DIFFERENT (reference {theirs['count']})"
                rate = megabytes / theirs["seconds"]
                line += f"  | reference {rate:6.1f} MB/s  ratio {rate and (megabytes / seconds) / rate:5.1f}x  {same}"
            print(line)


if __name__ == "__main__":
    main()
