"""LoRA fine-tuning steps through ModelManager.train_lora against the same step written directly in
python3-torch (the same libtorch), in one run, and the checkpoint write speed.

Models: random llamas written here: "tiny" (2 layers, hidden 32, vocab 64) and "135m" (SmolLM-135M's
shapes: 30 layers, hidden 576, 9 heads, 3 key/value heads, intermediate 1536, vocab 49152; 540 MB in
f32), deleted afterwards.
Work: LoRA rank 16 on q_proj, k_proj, v_proj, o_proj, batch 2 of 64 tokens, AdamW, f32, gradient
accumulation 1, no clipping; the step's own time (TrainingEvent.elapsed_ms) after a warm-up step, against
torch doing forward, masked cross-entropy, backward and torch.optim.AdamW on the same shapes, at the same
thread count; each side runs in a process of its own (one libtorch thread pool per process).
  T1  steps/s, tiny model.      Goal: our step time <= 1.2x torch's.
  T2  steps/s, 135M model.      Goal: the same.
  Q   QLoRA against LoRA on the 135M model, all seven projections targeted, in processes of their own:
      the step time and the resident memory (VmRSS at the last step) under adapter_mode "Lora",
      "QLoraQ4_0", "QLoraQ5_0" and "QLoraQ8_0" (Q4_K needs inputs of a multiple of 256; 576 is not).
      No goal: the figures show what quantized bases cost in time and save in memory.
  C   checkpoint write: a full fine-tune of the 135M model with save_steps=1: the bytes of
      varmap.safetensors over the time between the "step_completed" and "checkpoint_saved" events
      (the write and its metadata, as a user sees them), beside a plain write loop to the same disk, and
      the same checkpoint into /dev/shm (the writer without the disk).  Goal: >= 1 GB/s.
Both are blocking-pool work under the awaitable API (the training methods have no blocking form); the progress
callable is called, not awaited, so it is a plain function only.
The machine is shared: the load average is printed; read the ratios.

Usage: python3 bench/training_bench.py [--quick] [--models tiny,135m]    (--quick: fewer steps)
"""

import asyncio
import json
import math
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

import bench_paths  # noqa: E402,F401  (the built module and tests/ on sys.path)

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

import ploven  # noqa: E402
from ploven import (FullFineTuneConfig, JsonlDataset, LoraConfig, MixedPrecision, ModelManager, OptimConfig,  # noqa: E402
                    SchedulerConfig, SchedulerKind, TrainConfig, TrainCoreConfig)
from support import training_models  # noqa: E402

QUICK = "--quick" in sys.argv
STEPS = 3 if QUICK else 6
BATCH, SEQ, RANK, ALPHA = 2, 64, 16, 32.0
TARGETS = ["q_proj", "k_proj", "v_proj", "o_proj"]
THREADS = bench_paths.engine_threads()  # the backend library's default, for both sides
MODELS = (sys.argv[sys.argv.index("--models") + 1].split(",") if "--models" in sys.argv else ["tiny", "135m"])

SHAPES = {
    "tiny": dict(hidden_size=32, intermediate_size=48, num_hidden_layers=2, num_attention_heads=4,
                 num_key_value_heads=2, vocab_size=64),
    "135m": dict(hidden_size=576, intermediate_size=1536, num_hidden_layers=30, num_attention_heads=9,
                 num_key_value_heads=3, vocab_size=49152),
}


def write_model(name, out):
    c = {"model_type": "llama", "architectures": ["LlamaForCausalLM"], "rms_norm_eps": 1e-5, "rope_theta": 10000.0,
         "max_position_embeddings": 256, "tie_word_embeddings": False, "bos_token_id": 1, "eos_token_id": 2,
         **SHAPES[name]}
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    tensors = {}
    for key, shape in training_models.shapes(c).items():
        norm = key.endswith("layernorm.weight") or key == "model.norm.weight"
        tensors[key] = (np.ones(shape, np.float32) if norm else
                        (0.02 * rng.standard_normal(shape, dtype=np.float32)))
    training_models.write_safetensors(out / "model.safetensors", tensors, "f32")
    (out / "config.json").write_text(json.dumps(c, indent=2))
    training_models.write_tokenizer(out)
    return c


def dataset_file(path):
    words = [f"w{i}" for i in range(4, 64)]
    rows = []
    for r in range(4):
        # 64 tokens: an 8-token prompt, then the completion
        toks = [words[(r * 7 + k) % len(words)] for k in range(SEQ)]
        rows.append({"prompt": " ".join(toks[:8]), "completion": " " + " ".join(toks[8:])})
    path.write_text("".join(json.dumps(r) + "\n" for r in rows))
    return str(path)


# ---- our side ----

ALL_TARGETS = ["q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj"]
QLORA_MODES = ["Lora", "QLoraQ4_0", "QLoraQ5_0", "QLoraQ8_0"]


def resident_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def ours(model_dir, data, out, mode="Lora", targets=TARGETS, rss=None):
    times = []

    def progress(event):
        if event.kind == "step_completed":
            times.append(event.elapsed_ms)
            if rss is not None:
                rss[:] = [resident_bytes()]
    config = TrainConfig(base_model_repo=str(model_dir), output_dir=str(out),
                         lora=LoraConfig(rank=RANK, alpha=ALPHA, target_modules=targets, adapter_mode=mode),
                         max_steps=STEPS + 1,
                         batch_size=BATCH, gradient_accumulation_steps=1, max_seq_len=SEQ,
                         mixed_precision=MixedPrecision.NONE, optim=OptimConfig(learning_rate=1e-4, gradient_clip=None),
                         scheduler=SchedulerConfig(kind=SchedulerKind.CONSTANT))
    dataset = JsonlDataset.from_path(data, str(model_dir / "tokenizer.json"), None, SEQ)

    async def body():
        await ModelManager().train_lora(config, dataset, progress)
    asyncio.run(body())
    return statistics.median(times[1:]) / 1000.0


def checkpoint_speed(model_dir, data, out):
    marks = {}

    def progress(event):
        marks[event.kind] = time.perf_counter()

    core = TrainCoreConfig(base_model_repo=str(model_dir), output_dir=str(out), max_steps=1, batch_size=1,
                           gradient_accumulation_steps=1, max_seq_len=16, save_steps=1,
                           mixed_precision=MixedPrecision.NONE, optim=OptimConfig(learning_rate=1e-5, gradient_clip=None))
    dataset = JsonlDataset.from_path(data, str(model_dir / "tokenizer.json"), None, 16)

    async def body():
        await ModelManager().fine_tune(FullFineTuneConfig(core=core), dataset, progress)
    asyncio.run(body())
    size = (out / "step_1" / "varmap.safetensors").stat().st_size
    return size, marks["checkpoint_saved"] - marks["step_completed"]


def raw_write_speed(folder):
    """What the disk takes: 640 MiB written unbuffered in 64 MiB pieces."""
    piece = os.urandom(1 << 20) * 64
    path = folder / "raw-write"
    start = time.perf_counter()
    with open(path, "wb", buffering=0) as out:
        for _ in range(10):
            out.write(piece)
    seconds = time.perf_counter() - start
    path.unlink()
    return 640 * (1 << 20) / seconds / 1e9


# ---- torch side: the same step ----

class TorchLlama:
    def __init__(self, model_dir, c):
        w = training_models.read_safetensors(model_dir / "model.safetensors")
        self.c, self.w = c, w
        self.hd = c["hidden_size"] // c["num_attention_heads"]
        self.lora = {}
        for layer in range(c["num_hidden_layers"]):
            for t in TARGETS:
                base = w[f"model.layers.{layer}.self_attn.{t}.weight"]
                a = torch.empty(RANK, base.shape[1])
                torch.nn.init.kaiming_uniform_(a, a=math.sqrt(5))
                self.lora[(layer, t)] = (a.requires_grad_(), torch.zeros(base.shape[0], RANK, requires_grad=True))
        pos = torch.arange(SEQ, dtype=torch.float32)
        inv = 1.0 / (c["rope_theta"] ** (torch.arange(0, self.hd, 2, dtype=torch.float32) / self.hd))
        freqs = torch.outer(pos, inv)
        self.cos, self.sin = torch.cat([freqs.cos()] * 2, -1), torch.cat([freqs.sin()] * 2, -1)
        self.mask = torch.full((SEQ, SEQ), float("-inf")).triu(1)

    def params(self):
        return [p for pair in self.lora.values() for p in pair]

    def proj(self, x, layer, t):
        a, b = self.lora[(layer, t)]
        return F.linear(x, self.w[f"model.layers.{layer}.self_attn.{t}.weight"]) + (ALPHA / RANK) * F.linear(F.linear(x, a), b)

    def norm(self, x, weight):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.c["rms_norm_eps"]) * weight

    def rope(self, x):
        half = x.shape[-1] // 2
        rotated = torch.cat([-x[..., half:], x[..., :half]], -1)
        return x * self.cos + rotated * self.sin

    def forward(self, ids):
        c, w = self.c, self.w
        b, t = ids.shape
        nh, nkv = c["num_attention_heads"], c["num_key_value_heads"]
        x = w["model.embed_tokens.weight"][ids]
        for layer in range(c["num_hidden_layers"]):
            p = f"model.layers.{layer}"
            h = self.norm(x, w[f"{p}.input_layernorm.weight"])
            q = self.proj(h, layer, "q_proj").view(b, t, nh, self.hd).transpose(1, 2)
            k = self.proj(h, layer, "k_proj").view(b, t, nkv, self.hd).transpose(1, 2)
            v = self.proj(h, layer, "v_proj").view(b, t, nkv, self.hd).transpose(1, 2)
            q, k = self.rope(q), self.rope(k)
            k = k.repeat_interleave(nh // nkv, 1)
            v = v.repeat_interleave(nh // nkv, 1)
            att = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(self.hd) + self.mask, -1)
            o = (att @ v).transpose(1, 2).reshape(b, t, nh * self.hd)
            x = x + self.proj(o, layer, "o_proj")
            h = self.norm(x, w[f"{p}.post_attention_layernorm.weight"])
            x = x + F.linear(F.silu(F.linear(h, w[f"{p}.mlp.gate_proj.weight"])) * F.linear(h, w[f"{p}.mlp.up_proj.weight"]),
                             w[f"{p}.mlp.down_proj.weight"])
        return F.linear(self.norm(x, w["model.norm.weight"]), w["lm_head.weight"])


def baseline(model_dir, c):
    torch.set_num_threads(THREADS)
    torch.manual_seed(0)
    model = TorchLlama(model_dir, c)
    opt = torch.optim.AdamW(model.params(), lr=1e-4, weight_decay=0.0)
    ids = torch.randint(4, 64, (BATCH, SEQ))
    labels = ids.clone()
    labels[:, :8] = -100
    times = []
    for _ in range(STEPS + 1):
        start = time.perf_counter()
        logits = model.forward(ids)
        loss = F.cross_entropy(logits[:, :-1].reshape(-1, logits.shape[-1]), labels[:, 1:].reshape(-1), ignore_index=-100)
        loss.backward()
        opt.step()
        opt.zero_grad(set_to_none=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def side_process(arguments, both=False):
    """One side's median step time, measured in a process of its own: each side has one libtorch thread
    pool, and neither meets the other's (nor this process's NumPy). With `both`: (resident bytes, time)."""
    import subprocess
    out = subprocess.run([sys.executable, __file__] + arguments + (["--quick"] if QUICK else []),
                         check=True, capture_output=True, text=True).stdout
    last = out.strip().splitlines()[-1]
    if both:
        rss, seconds = last.split()
        return int(rss), float(seconds)
    return float(last)


def main():
    if "--ours" in sys.argv:
        at = sys.argv.index("--ours")
        print(ours(pathlib.Path(sys.argv[at + 1]), sys.argv[at + 2], pathlib.Path(sys.argv[at + 3])))
        return
    if "--qlora" in sys.argv:
        at = sys.argv.index("--qlora")
        rss = [0]
        seconds = ours(pathlib.Path(sys.argv[at + 1]), sys.argv[at + 2], pathlib.Path(sys.argv[at + 3]),
                       sys.argv[at + 4], ALL_TARGETS, rss)
        print(f"{rss[0]} {seconds}")
        return
    if "--baseline" in sys.argv:
        model_dir = pathlib.Path(sys.argv[sys.argv.index("--baseline") + 1])
        print(baseline(model_dir, json.loads((model_dir / "config.json").read_text())))
        return
    print(f"load average {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} usable CPUs; torch threads {THREADS}; "
          f"{STEPS} timed steps after one warm-up")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ploven-training-bench-"))
    try:
        data = dataset_file(scratch / "data.jsonl")
        for label, name in (("T1", "tiny"), ("T2", "135m")):
            if name not in MODELS:
                continue
            model_dir = scratch / name
            c = write_model(name, model_dir)
            print(f"    {name}: model written; our steps ...", flush=True)
            ours_s = side_process(["--ours", str(model_dir), data, str(scratch / f"out-{name}")])
            print(f"    {name}: ours {ours_s * 1000:.1f} ms per step; torch steps ...", flush=True)
            torch_s = side_process(["--baseline", str(model_dir)])
            print(f"{label}  {name:>5}: ours {1 / ours_s:8.2f} steps/s ({ours_s * 1000:8.1f} ms)   "
                  f"torch {1 / torch_s:8.2f} steps/s ({torch_s * 1000:8.1f} ms)   ratio {ours_s / torch_s:.2f}x (goal <= 1.2x)")
            if name == "135m":
                lora_s = lora_rss = None
                for mode in QLORA_MODES:
                    out_dir = scratch / f"out-q-{mode}"
                    rss, seconds = side_process(["--qlora", str(model_dir), data, str(out_dir), mode], both=True)
                    shutil.rmtree(out_dir, ignore_errors=True)
                    if mode == "Lora":
                        lora_s, lora_rss = seconds, rss
                    print(f"Q   {mode:>9}: {seconds * 1000:8.1f} ms per step ({seconds / lora_s:.2f}x LoRA)   "
                          f"resident {rss / 1e6:7.0f} MB ({rss / lora_rss:.2f}x LoRA)", flush=True)
                size, seconds = checkpoint_speed(model_dir, data, scratch / "full")
                print(f"C   checkpoint {size / 1e6:.0f} MB in {seconds * 1000:.0f} ms: {size / seconds / 1e9:.2f} GB/s (goal >= 1 GB/s)"
                      f"; a plain 640 MiB write loop to the same disk: {raw_write_speed(scratch):.2f} GB/s")
                if pathlib.Path("/dev/shm").is_dir():
                    shm = pathlib.Path(tempfile.mkdtemp(prefix="ploven-training-bench-", dir="/dev/shm"))
                    try:
                        size, seconds = checkpoint_speed(model_dir, data, shm / "full")
                        print(f"C'  the same into memory (/dev/shm): {size / seconds / 1e9:.2f} GB/s")
                    finally:
                        shutil.rmtree(shm, ignore_errors=True)
            shutil.rmtree(model_dir)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
