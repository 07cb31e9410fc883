"""Generation through TensorkitLlmProvider against llama-bench, built from the same llama.cpp tree, on the
same weights, in the same run.

Models (Qwen2.5-0.5B's layer shapes and vocabulary size, random weights, written at bench time into a
temporary folder and deleted after; a Q4_K_M file already cached by bench/llamacpp_bench.py is reused):
  Q   the Q4_K_M mix of tests/support/gguf_models.py (write_bench), as a GGUF directory;
  H   f16 safetensors (config.json, model.safetensors) and the f16 GGUF of the same weights for llama-bench.
Work: a 128-token prompt, then 64 generated tokens (greedy, no stop token), context 256, the provider's
default thread count (min(8, cores / 2)); tokenization is the byte-per-token stand-in of the tests.
  Q1  TensorkitLlmProvider.complete (awaitable) on the loaded Q4_K_M model, against llama-bench's
      pg128,64 time at the same thread count (the prompt, then 64 tokens decoded after it in the same
      context, as ours decodes them at positions 128-191). Goal: <= 1.05x.
  H1  the same from the f16 safetensors weights, against llama-bench on the f16 GGUF. Goal: <= 1.10x.
  T1  decoding with the nucleus sampler (temperature 0.8, top-p 0.95) on the Q4_K_M model, tokens/s of
      the 63 tokens after the first ((64-token run - 1-token run) / 63), against llama-completion with the
      same sampling (samplers temperature and top-p, 64 tokens, --ignore-eos: its eval and sampling
      time per generated token); ours greedy for reference. Goal: <= 1.10x llama-completion's time
      per token.
Also printed: each side's decoding speed (tokens/s). The machine is shared: the load average is printed;
both sides slow down alike, so read the ratios.

Usage: python3 bench/tensorkit_llm_bench.py [--quick] [--only-t1]   (a build with the test hooks; --only-t1: T1
alone)
"""

import asyncio
import json
import os
import pathlib
import shutil
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

os.environ.setdefault("PLOVEN_TESTING", "1")
import bench_paths  # noqa: E402  (the built module and tests/ on sys.path)

import ploven  # noqa: E402
from ploven import ChatMessage, ModelOptions, TensorkitLlmOptions, TensorkitLlmProvider  # noqa: E402
from support import gguf_models, tensorkit_models  # noqa: E402

QUICK = "--quick" in sys.argv
ONLY_T1 = "--only-t1" in sys.argv
REPEATS = 1 if QUICK else 3
PROMPT, GENERATED = 128, 64
THREADS = bench_paths.engine_threads()  # the provider's own default, from the affinity mask
TOOLS = gguf_models.llama_cpp_tree().parent / "build" / "bin"
SHAPE = dict(vocab=151936, hidden=896, layers=24, heads=14, kv_heads=2, ffn=4864)


def write_f16(folder: pathlib.Path) -> tuple[pathlib.Path, pathlib.Path]:
    """Random f16 weights of the shape as a Hugging Face directory and as an f16 GGUF file."""
    gguf = gguf_models._gguf()
    rng = np.random.default_rng(1)
    h, kv = SHAPE["hidden"], SHAPE["kv_heads"] * SHAPE["hidden"] // SHAPE["heads"]

    def w(*shape, scale=0.02):
        return (rng.standard_normal(shape, dtype=np.float32) * scale).astype(np.float16)

    t = {"model.embed_tokens.weight": w(SHAPE["vocab"], h, scale=0.5), "model.norm.weight": np.ones(h, np.float16)}
    for i in range(SHAPE["layers"]):
        p = f"model.layers.{i}."
        t[p + "input_layernorm.weight"] = np.ones(h, np.float16)
        t[p + "post_attention_layernorm.weight"] = np.ones(h, np.float16)
        t[p + "self_attn.q_proj.weight"], t[p + "self_attn.q_proj.bias"] = w(h, h), w(h)
        t[p + "self_attn.k_proj.weight"], t[p + "self_attn.k_proj.bias"] = w(kv, h), w(kv)
        t[p + "self_attn.v_proj.weight"], t[p + "self_attn.v_proj.bias"] = w(kv, h), w(kv)
        t[p + "self_attn.o_proj.weight"] = w(h, h)
        t[p + "mlp.gate_proj.weight"], t[p + "mlp.up_proj.weight"] = w(SHAPE["ffn"], h), w(SHAPE["ffn"], h)
        t[p + "mlp.down_proj.weight"] = w(h, SHAPE["ffn"])
    hf = folder / "f16"
    hf.mkdir()
    config = dict(model_type="qwen2", vocab_size=SHAPE["vocab"], hidden_size=h, intermediate_size=SHAPE["ffn"],
                  num_hidden_layers=SHAPE["layers"], num_attention_heads=SHAPE["heads"], num_key_value_heads=SHAPE["kv_heads"],
                  max_position_embeddings=32768, rope_theta=1000000.0, rms_norm_eps=1e-6, tie_word_embeddings=True)
    (hf / "config.json").write_text(json.dumps(config))
    _write_f16_safetensors(hf / "model.safetensors", t)
    writer = gguf.GGUFWriter(str(folder / "f16.gguf"), "qwen2")
    gguf_models._write_hparams(writer, n_embd=h, n_layer=SHAPE["layers"], n_head=SHAPE["heads"], n_head_kv=SHAPE["kv_heads"],
                               n_ff=SHAPE["ffn"], n_ctx=32768)
    gguf_models._copy_vocabulary(gguf, writer, gguf_models.BENCH_VOCABULARY)
    names = {"input_layernorm": "attn_norm", "post_attention_layernorm": "ffn_norm", "self_attn.q_proj": "attn_q",
             "self_attn.k_proj": "attn_k", "self_attn.v_proj": "attn_v", "self_attn.o_proj": "attn_output",
             "mlp.gate_proj": "ffn_gate", "mlp.up_proj": "ffn_up", "mlp.down_proj": "ffn_down"}
    writer.add_tensor("token_embd.weight", t["model.embed_tokens.weight"])
    writer.add_tensor("output_norm.weight", t["model.norm.weight"].astype(np.float32))
    for i in range(SHAPE["layers"]):
        for ours, theirs in names.items():
            for kind in ("weight", "bias"):
                key = f"model.layers.{i}.{ours}.{kind}"
                if key in t:
                    value = t[key] if t[key].ndim == 2 else t[key].astype(np.float32)
                    writer.add_tensor(f"blk.{i}.{theirs}.{kind}", value)
    gguf_models._finish(writer)
    return hf, folder / "f16.gguf"


def _write_f16_safetensors(path: pathlib.Path, tensors: dict) -> None:
    header, offset = {}, 0
    for name in sorted(tensors):
        size = tensors[name].nbytes
        header[name] = {"dtype": "F16", "shape": list(tensors[name].shape), "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as out:
        out.write(len(text).to_bytes(8, "little"))
        out.write(text)
        for name in sorted(tensors):
            out.write(np.ascontiguousarray(tensors[name]).tobytes())


def stand_in_tokenizer(folder: pathlib.Path) -> None:
    (folder / "tokenizer.json").write_text(json.dumps({"specials": {}}))


def llama_bench(model: pathlib.Path) -> tuple[float, float]:
    """llama-bench's seconds for pg128,64 and its tg64 tokens/s."""
    out = subprocess.run([str(TOOLS / "llama-bench"), "-m", str(model), "-p", "0", "-n", str(GENERATED),
                          "-pg", f"{PROMPT},{GENERATED}", "-t", str(THREADS), "-r", str(REPEATS), "-o", "json"],
                         check=True, capture_output=True, text=True).stdout
    seconds, tg = 0.0, 0.0
    for row in json.loads(out):
        if row["n_prompt"]:
            seconds = (row["n_prompt"] + row["n_gen"]) / row["avg_ts"]
        else:
            tg = row["avg_ts"]
    return seconds, tg


async def ours(folder: pathlib.Path, text: str, **options) -> float:
    provider = TensorkitLlmProvider(options=TensorkitLlmOptions(model_id=str(folder), context_length=256, **options))
    await provider.load()
    messages = [ChatMessage.user(text)]
    settings = ModelOptions(max_tokens=GENERATED, temperature=0.0)
    first = await provider.complete(messages, settings)  # warm-up, as llama-bench does
    assert (first.usage.prompt_tokens, first.usage.completion_tokens) == (PROMPT, GENERATED), first.usage
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        await provider.complete(messages, settings)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    await provider.unload()
    return best


async def decoding_rate(folder: pathlib.Path, text: str, settings: dict) -> float:
    """Our tokens/s over the 63 tokens after the first, best of REPEATS."""
    provider = TensorkitLlmProvider(options=TensorkitLlmOptions(model_id=str(folder), context_length=256))
    await provider.load()
    messages = [ChatMessage.user(text)]
    await provider.complete(messages, ModelOptions(max_tokens=GENERATED, **settings))  # warm-up
    best = {}
    for budget in (1, GENERATED):
        for _ in range(REPEATS):
            start = time.perf_counter()
            result = await provider.complete(messages, ModelOptions(max_tokens=budget, **settings))
            elapsed = time.perf_counter() - start
            assert result.usage.completion_tokens == budget, result.usage
            best[budget] = min(best.get(budget, elapsed), elapsed)
    await provider.unload()
    return (GENERATED - 1) / (best[GENERATED] - best[1])


def llama_completion_rate(model: pathlib.Path, text: str) -> float:
    """llama-completion's generated tokens/s (eval and sampling time) with temperature 0.8 and top-p 0.95."""
    best = None
    for _ in range(REPEATS):
        run = subprocess.run([str(TOOLS / "llama-completion"), "-m", str(model), "-p", text, "-n", str(GENERATED),
                              "-t", str(THREADS), "-c", "256", "--temp", "0.8", "--top-p", "0.95", "--seed", "42",
                              "--samplers", "temperature;top_p", "--ignore-eos", "-no-cnv", "--simple-io",
                              "--no-display-prompt"],
                             check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL)

        def ms(label):
            found = re.search(label + r"\s*=\s*([0-9.]+) ms(?:\s*/\s*(\d+))?", run.stderr)
            if found is None:
                raise RuntimeError(f"llama-completion printed no {label!r}:\n{run.stderr[-2000:]}")
            return float(found.group(1)) / 1000, int(found.group(2) or 0)

        sampling, _ = ms("sampling time")
        evaluation, runs = ms("(?<!prompt) eval time")
        rate = runs / (evaluation + sampling)
        best = rate if best is None else max(best, rate)
    return best


async def main():
    ploven._testing.use_stand_in_tokenizer()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {THREADS} threads")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ploven-tensorkit-bench-"))
    try:
        q_dir = scratch / "q4_k_m"
        q_dir.mkdir()
        cached = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")) / "ploven" / "bench" / \
            "qwen2.5-0.5b-shape-q4_k_m.gguf"
        if cached.exists():
            os.symlink(cached, q_dir / "model.gguf")
        else:
            print("writing the Q4_K_M model ...", flush=True)
            gguf_models.write_bench(q_dir / "model.gguf")
        stand_in_tokenizer(q_dir)
        # The GGUF prompt: BOS, "<|user|>\n", the text, "\n<|end|>\n<|assistant|>\n": 33 bytes besides the text.
        nucleus = await decoding_rate(q_dir, "x" * (PROMPT - 33), dict(temperature=0.8, top_p=0.95))
        greedy = await decoding_rate(q_dir, "x" * (PROMPT - 33), dict(temperature=0.0))
        theirs = llama_completion_rate(q_dir / "model.gguf", "x" * (PROMPT - 33))
        print(f"T1 Q4_K_M decoding, temperature 0.8 and top-p 0.95: ours {nucleus:.1f} tokens/s "
              f"({1000 / nucleus:.1f} ms a token; greedy {greedy:.1f} tokens/s), llama-completion {theirs:.1f} tokens/s: "
              f"{theirs / nucleus:.2f}x its time a token (goal <= 1.10x)", flush=True)
        if ONLY_T1:
            return
        theirs, theirs_tg = llama_bench(q_dir / "model.gguf")
        mine = await ours(q_dir, "x" * (PROMPT - 33))
        print(f"Q1 Q4_K_M GGUF 128+64: ours {mine * 1000:.0f} ms, llama-bench {theirs * 1000:.0f} ms: "
              f"{mine / theirs:.2f}x (goal <= 1.05x); llama-bench tg {theirs_tg:.1f} tokens/s")

        print("writing the f16 model ...", flush=True)
        hf, f16_gguf = write_f16(scratch)
        stand_in_tokenizer(hf)
        theirs, theirs_tg = llama_bench(f16_gguf)
        # The qwen2 prompt: BOS, "<|im_start|>user\n", the text, "<|im_end|>\n<|im_start|>assistant\n": 51 bytes.
        mine = await ours(hf, "x" * (PROMPT - 51), quantization="f16")
        print(f"H1 f16 safetensors 128+64: ours {mine * 1000:.0f} ms, llama-bench (f16 GGUF) {theirs * 1000:.0f} ms: "
              f"{mine / theirs:.2f}x (goal <= 1.10x); llama-bench tg {theirs_tg:.1f} tokens/s")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    asyncio.run(main())
