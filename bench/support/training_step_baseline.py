"""The baseline of bench/training_forward_bench: one LoRA training forward and backward of a llama base
model (LoRA pairs of rank 16 on q, k, v and o; the masked cross-entropy of the fine-tuning step) written
directly in python3-torch, the same libtorch.

    python3 bench/support/training_step_baseline.py MODELDIR BATCH SEQ ITERATIONS THREADS

Prints the mean seconds per step (after one warm-up step).
"""

from __future__ import annotations

import json
import math
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
import training_models  # noqa: E402

training_models.torch = torch  # the module imports torch only where it needs it

RANK, ALPHA = 16, 32.0
TARGETS = ("q_proj", "k_proj", "v_proj", "o_proj")


def main() -> None:
    model_dir, batch, seq, iterations, threads = Path(sys.argv[1]), *map(int, sys.argv[2:6])
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    config = json.loads((model_dir / "config.json").read_text())
    weights = training_models.read_safetensors(model_dir / "model.safetensors")
    lora = {}
    for name, tensor in weights.items():
        parts = name.split(".")
        if len(parts) > 4 and parts[-2] in TARGETS and parts[-1] == "weight":
            prefix = name[: -len(".weight")]
            out_dim, in_dim = tensor.shape
            bound = math.sqrt(6.0 / in_dim)
            lora[prefix + ".lora_A.weight"] = torch.empty(RANK, in_dim).uniform_(-bound, bound).requires_grad_()
            lora[prefix + ".lora_B.weight"] = torch.zeros(out_dim, RANK).requires_grad_()
    ids = torch.randint(4, config["vocab_size"], (batch, seq))
    labels = ids.clone()
    labels[:, : seq // 4] = -100

    def step() -> float:
        logits = training_models.forward(config, weights, ids, lora, ALPHA, RANK)
        x = logits.reshape(batch * seq, -1).float()
        m = x.max(dim=1, keepdim=True).values
        log_probs = x - m - torch.log(torch.exp(x - m).sum(dim=1, keepdim=True))
        keep = labels.reshape(-1) != -100
        safe = torch.where(keep, labels.reshape(-1), torch.zeros_like(labels.reshape(-1)))
        picked = log_probs.gather(1, safe[:, None]).squeeze(1)
        loss = (-picked * keep).sum() * (1.0 / keep.sum().item())
        loss.backward()
        for p in lora.values():
            p.grad = None
        return loss.item()

    step()
    start = time.perf_counter()
    for _ in range(iterations):
        step()
    print((time.perf_counter() - start) / iterations)


if __name__ == "__main__":
    main()
