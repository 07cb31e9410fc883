"""The baseline of bench/musicgen_bench: MusicGen-small decoding steps in python3-torch on the decoder
weights of the given checkpoint (the published key layout), written from the model description with plain
torch operations and the usual key/value cache of an autoregressive transformer: per layer the keys and
values of the positions fed so far (room for the whole clip reserved up front), the cross-attention keys
and values of the two conditioning rows computed once, and classifier-free guidance as one batch of two
rows (conditional, unconditional; the shorter conditioning padded and masked). Once loaded it prints
"ready"; then for each step number read from standard input (0, 1, 2, ... in order) it feeds that step's
one new position for both rows, takes the scores of every codebook, and prints the step's seconds, so that
the benchmark can alternate its own steps with these under the same load.

    python3 musicgen_decoder.py <model.safetensors> <threads> <steps> < step numbers
"""

import math
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
import safetensors_files  # noqa: E402
from music_models import FULL_SMALL, sinusoidal  # noqa: E402

BODY = "decoder.model.decoder."


def load_decoder(path):
    return {name: torch.from_numpy(values) for name, values in safetensors_files.map_f32(path, "decoder.").items()}


class Cached:
    """One generation's cache for a batch of conditioning rows (each (1, L_i, hidden))."""

    def __init__(self, w, d, rows, capacity):
        self.w, self.d = w, d
        self.heads, self.hd = d["heads"], d["hidden"] // d["heads"]
        b, longest = len(rows), max(r.shape[1] for r in rows)
        enc = torch.cat([torch.nn.functional.pad(r, (0, 0, 0, longest - r.shape[1])) for r in rows])
        self.cross_mask = torch.zeros(b, 1, 1, longest)
        for i, r in enumerate(rows):
            self.cross_mask[i, :, :, r.shape[1]:] = float("-inf")
        self.self_kv, self.cross_kv = [], []
        for n in range(d["layers"]):
            p = f"{BODY}layers.{n}.encoder_attn."
            self.cross_kv.append((self.split(enc @ w[p + "k_proj.weight"].T), self.split(enc @ w[p + "v_proj.weight"].T)))
            self.self_kv.append((torch.empty(b, self.heads, capacity, self.hd), torch.empty(b, self.heads, capacity, self.hd)))
        self.table = sinusoidal(max(d["max_positions"], capacity), d["hidden"])
        self.length = 0

    def split(self, x):
        b, t, _ = x.shape
        return x.view(b, t, self.heads, self.hd).transpose(1, 2)

    def attend(self, p, x, k, v, mask):
        b, t, h = x.shape
        q = self.split((x @ self.w[p + "q_proj.weight"].T) * (1 / math.sqrt(self.hd)))
        s = q @ k.transpose(-1, -2)
        if mask is not None:
            s = s + mask
        o = torch.softmax(s, -1) @ v
        return o.transpose(1, 2).reshape(b, t, h) @ self.w[p + "out_proj.weight"].T

    def step(self, ids):
        """ids (b, K, 1), the next position: the K logits (b, 1, vocab) of it."""
        w, d = self.w, self.d
        b, K, _ = ids.shape
        s = self.length
        h = torch.zeros(b, 1, d["hidden"])
        for k in range(K):
            h = h + torch.nn.functional.embedding(ids[:, k], w[f"{BODY}embed_tokens.{k}.weight"])
        h = h + self.table[s:s + 1][None]
        ln = lambda x, p: torch.nn.functional.layer_norm(x, (d["hidden"],), w[p + ".weight"], w[p + ".bias"], 1e-5)
        for n in range(d["layers"]):
            p = f"{BODY}layers.{n}."
            x = ln(h, p + "self_attn_layer_norm")
            keys, values = self.self_kv[n]
            keys[:, :, s:s + 1] = self.split(x @ w[p + "self_attn.k_proj.weight"].T)
            values[:, :, s:s + 1] = self.split(x @ w[p + "self_attn.v_proj.weight"].T)
            h = h + self.attend(p + "self_attn.", x, keys[:, :, :s + 1], values[:, :, :s + 1], None)
            ck, cv = self.cross_kv[n]
            h = h + self.attend(p + "encoder_attn.", ln(h, p + "encoder_attn_layer_norm"), ck, cv, self.cross_mask)
            h = h + torch.nn.functional.gelu(ln(h, p + "final_layer_norm") @ w[p + "fc1.weight"].T) @ w[p + "fc2.weight"].T
        self.length += 1
        h = ln(h, BODY + "layer_norm")
        return [h @ w[f"decoder.lm_heads.{k}.weight"].T for k in range(K)]


def main():
    path, threads, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(threads)
    d = FULL_SMALL["decoder"]
    w = load_decoder(path)
    torch.manual_seed(0)
    cond, uncond = torch.randn(1, 12, d["hidden"]), torch.randn(1, 1, d["hidden"])
    with torch.inference_mode():
        warm = Cached(w, d, [cond, uncond], 8)
        for _ in range(8):
            warm.step(torch.randint(0, 2049, (1, 4, 1)).expand(2, 4, 1))
        cache = Cached(w, d, [cond, uncond], steps)
        print("ready", flush=True)
        for line in sys.stdin:
            ids = torch.randint(0, 2049, (1, 4, 1)).expand(2, 4, 1)
            start = time.perf_counter()
            cache.step(ids)
            print(time.perf_counter() - start, flush=True)


if __name__ == "__main__":
    main()
