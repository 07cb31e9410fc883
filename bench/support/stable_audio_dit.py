"""The baseline of bench/stable_audio_bench: one step of the full-size Stable Audio (small) diffusion
transformer in python3-torch, on the weights of the given checkpoint (the published key layout), written
from the model description with plain torch operations. Prints the median seconds of one forward.

    python3 stable_audio_dit.py <model.safetensors> <frames> <runs> <threads>
"""

import statistics
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "support"))
import safetensors_files  # noqa: E402
from stable_audio_models import DIT_SMALL, dit_reference  # noqa: E402


def load_dit(path):
    tensors = safetensors_files.map_f32(path, "model.diffusion_model.")
    return {name: torch.from_numpy(values) for name, values in tensors.items()}


def main():
    path, frames, runs, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    torch.set_num_threads(threads)
    w = load_dit(path)
    g = torch.Generator().manual_seed(0)
    x = torch.randn(1, 64, frames, generator=g)
    tokens = torch.randn(1, 64, 768, generator=g)
    t, ss, st = torch.tensor([0.5]), torch.tensor([0.0]), torch.tensor([frames / 86.0])
    times = []
    with torch.inference_mode():
        dit_reference(w, DIT_SMALL, x, tokens, t, ss, st)
        for _ in range(runs):
            start = time.perf_counter()
            dit_reference(w, DIT_SMALL, x, tokens, t, ss, st)
            times.append(time.perf_counter() - start)
    print(statistics.median(times))


if __name__ == "__main__":
    main()
