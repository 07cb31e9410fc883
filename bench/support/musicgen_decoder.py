"""The baseline of bench/musicgen_bench: MusicGen-small decoding steps in python3-torch on the decoder
weights of the given checkpoint (the published key layout), written from the model description with plain
torch operations. Once loaded it prints "ready"; then for each step number read from standard input it
runs one step (the decoder twice over step + 1 positions, conditional and unconditional, scores of the last
position only) and prints its seconds, so that the benchmark can alternate its own steps with these under
the same load.

    python3 musicgen_decoder.py <model.safetensors> <threads> < steps
"""

import math
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
import safetensors_files  # noqa: E402
from music_models import FULL_SMALL, attention_ref, sinusoidal  # noqa: E402


def load_decoder(path):
    return {name: torch.from_numpy(values) for name, values in safetensors_files.map_f32(path, "decoder.").items()}


def step(w, d, ids, enc, table):
    body = "decoder.model.decoder."
    b, K, seq = ids.shape
    h = torch.zeros(b, seq, d["hidden"])
    for k in range(K):
        h = h + torch.nn.functional.embedding(ids[:, k], w[f"{body}embed_tokens.{k}.weight"])
    h = h + table[:seq][None]
    mask = torch.zeros(seq, seq).masked_fill(torch.arange(seq)[None, :] > torch.arange(seq)[:, None], float("-inf"))
    ln = lambda x, p: torch.nn.functional.layer_norm(x, (d["hidden"],), w[p + ".weight"], w[p + ".bias"], 1e-5)
    for n in range(d["layers"]):
        p = f"{body}layers.{n}."
        x = ln(h, p + "self_attn_layer_norm")
        h = h + attention_ref(w, p + "self_attn.", x, x, d["heads"], mask)
        h = h + attention_ref(w, p + "encoder_attn.", ln(h, p + "encoder_attn_layer_norm"), enc, d["heads"], None)
        h = h + torch.nn.functional.gelu(ln(h, p + "final_layer_norm") @ w[p + "fc1.weight"].T) @ w[p + "fc2.weight"].T
    h = ln(h[:, -1:], body + "layer_norm")
    return [h @ w[f"decoder.lm_heads.{k}.weight"].T for k in range(K)]


def main():
    path, threads = sys.argv[1], int(sys.argv[2])
    torch.set_num_threads(threads)
    d = FULL_SMALL["decoder"]
    w = load_decoder(path)
    torch.manual_seed(0)
    cond, uncond = torch.randn(1, 12, d["hidden"]), torch.randn(1, 1, d["hidden"])
    table = sinusoidal(d["max_positions"], d["hidden"])
    with torch.inference_mode():
        step(w, d, torch.randint(0, 2049, (1, 4, 9)), cond, table)  # warm-up
        print("ready", flush=True)
        for line in sys.stdin:
            s = int(line)
            ids = torch.randint(0, 2049, (1, 4, s + 1))
            start = time.perf_counter()
            step(w, d, ids, cond, table)
            step(w, d, ids, uncond, table)
            print(time.perf_counter() - start, flush=True)


if __name__ == "__main__":
    main()
