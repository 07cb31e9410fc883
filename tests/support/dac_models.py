"""The DAC codec written in python3-torch from its description, for the codec's tests and benchmark:
reference outputs of the building blocks, tiny random checkpoints with reference encodings, and
"zero-sparse" full-size checkpoints (a real header over a sparse, all-zero body) for the loading tests.

    python3 tests/support/dac_models.py blocks OUT.safetensors
    python3 tests/support/dac_models.py model OUTDIR [--latent L] [--codebooks N] [--codebook-size K]
        [--encoder-dim E] [--decoder-dim D] [--samples S] [--seed SEED] [--dtype f32|f16|bf16]
    python3 tests/support/dac_models.py zero-sparse OUT.safetensors [--codebooks N] [--drop KEY]
        [--reshape KEY=d0,d1,...]
    python3 tests/support/dac_models.py zero-sparse-set OUTDIR CASES

`zero-sparse-set` writes one zero-sparse full-size file per case, OUTDIR/NAME.safetensors, from CASES, a JSON
object {"NAME": {"drop": [KEY, ...], "reshape": {KEY: [d0, ...]}}, ...}.

`model` writes OUTDIR/config.json, OUTDIR/model.safetensors and OUTDIR/reference.safetensors, which holds
the PCM it encoded ("pcm", (1, 1, S)), the encoder's latents ("latents"), the codes ("codes", as I64) and
the decoding of those codes ("decoded"). The network widths are the published model's (64 and 1536)
unless --encoder-dim/--decoder-dim make it smaller for tests.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))
from safetensors_files import read_safetensors, write_safetensors, write_sparse  # noqa: E402,F401

ENCODER_STRIDES = (2, 4, 8, 8)
DECODER_STRIDES = (8, 8, 4, 2)
CODEBOOK_DIM = 8

# -------------------------------------------------------------------------------------------- blocks


def wn_weight(v: torch.Tensor, g: torch.Tensor, eps: float = 0.0) -> torch.Tensor:
    """v · g / ‖v‖, the norm per index of the first axis over the other two, eps inside the root."""
    norm = torch.sqrt((v * v).sum(dim=(1, 2), keepdim=True) + eps)
    return v * g / norm


def snake(x: torch.Tensor, alpha: torch.Tensor) -> torch.Tensor:
    shape = x.shape
    x = x.reshape(shape[0], shape[1], -1)
    y = x + (1.0 / (alpha + 1e-9)) * torch.sin(alpha * x) ** 2
    return y.reshape(shape)


def l2_normalize(m: torch.Tensor) -> torch.Tensor:
    return m / (torch.sqrt((m * m).sum(dim=1, keepdim=True)) + 1e-12)


class Weights:
    """Random weights by key, drawn in the order the modules ask for them."""

    def __init__(self, seed: int):
        self.gen = torch.Generator().manual_seed(seed)
        self.tensors: dict[str, torch.Tensor] = {}

    def randn(self, key: str, shape: tuple[int, ...], scale: float) -> torch.Tensor:
        t = torch.randn(shape, generator=self.gen) * scale
        self.tensors[key] = t
        return t

    def uniform(self, key: str, shape: tuple[int, ...], low: float, high: float) -> torch.Tensor:
        t = low + (high - low) * torch.rand(shape, generator=self.gen)
        self.tensors[key] = t
        return t


class WnConv:
    def __init__(self, w: Weights, prefix: str, cin: int, cout: int, kernel: int, stride: int = 1, padding: int = 0,
                 dilation: int = 1):
        v = w.randn(prefix + ".weight_v", (cout, cin, kernel), 1.0)
        g = w.uniform(prefix + ".weight_g", (cout, 1, 1), 0.5, 1.5)
        self.bias = w.randn(prefix + ".bias", (cout,), 0.05)
        self.weight = wn_weight(v, g)
        self.stride, self.padding, self.dilation = stride, padding, dilation

    def __call__(self, x: torch.Tensor) -> torch.Tensor:
        return F.conv1d(x, self.weight, self.bias, stride=self.stride, padding=self.padding, dilation=self.dilation)


class WnConvTranspose:
    def __init__(self, w: Weights, prefix: str, cin: int, cout: int, kernel: int, stride: int, padding: int):
        v = w.randn(prefix + ".weight_v", (cin, cout, kernel), 1.0)
        g = w.uniform(prefix + ".weight_g", (cin, 1, 1), 0.5, 1.5)
        self.bias = w.randn(prefix + ".bias", (cout,), 0.05)
        self.weight = wn_weight(v, g)
        self.stride, self.padding = stride, padding

    def __call__(self, x: torch.Tensor) -> torch.Tensor:
        return F.conv_transpose1d(x, self.weight, self.bias, stride=self.stride, padding=self.padding)


class Snake:
    def __init__(self, w: Weights, prefix: str, channels: int):
        self.alpha = w.uniform(prefix + ".alpha", (1, channels, 1), 0.5, 1.5)

    def __call__(self, x: torch.Tensor) -> torch.Tensor:
        return snake(x, self.alpha)


class ResidualUnit:
    def __init__(self, w: Weights, prefix: str, channels: int, dilation: int):
        self.snake1 = Snake(w, prefix + ".block.0", channels)
        self.conv1 = WnConv(w, prefix + ".block.1", channels, channels, 7, padding=3 * dilation, dilation=dilation)
        self.snake2 = Snake(w, prefix + ".block.2", channels)
        self.conv2 = WnConv(w, prefix + ".block.3", channels, channels, 1)

    def __call__(self, x: torch.Tensor) -> torch.Tensor:
        y = self.conv2(self.snake2(self.conv1(self.snake1(x))))
        t = x.shape[-1] - y.shape[-1]
        if t >= 2:
            x = x[..., t // 2:t // 2 + y.shape[-1]]
        return y + x


class Encoder:
    def __init__(self, w: Weights, latent: int, width: int):
        self.first = WnConv(w, "encoder.block.0", 1, width, 7, padding=3)
        self.blocks = []
        channels = width
        for i, s in enumerate(ENCODER_STRIDES, start=1):
            d = channels * 2
            p = f"encoder.block.{i}"
            units = [ResidualUnit(w, f"{p}.block.{j}", d // 2, dil) for j, dil in enumerate((1, 3, 9))]
            act = Snake(w, f"{p}.block.3", d // 2)
            down = WnConv(w, f"{p}.block.4", d // 2, d, 2 * s, stride=s, padding=s - s // 2)
            self.blocks.append((units, act, down))
            channels = d
        self.snake = Snake(w, "encoder.block.5", channels)
        self.last = WnConv(w, "encoder.block.6", channels, latent, 3, padding=1)

    def __call__(self, x: torch.Tensor) -> torch.Tensor:
        x = self.first(x)
        for units, act, down in self.blocks:
            for unit in units:
                x = unit(x)
            x = down(act(x))
        return self.last(self.snake(x))


class Decoder:
    def __init__(self, w: Weights, latent: int, width: int):
        self.first = WnConv(w, "decoder.model.0", latent, width, 7, padding=3)
        self.blocks = []
        channels = width
        for i, s in enumerate(DECODER_STRIDES, start=1):
            p = f"decoder.model.{i}"
            act = Snake(w, f"{p}.block.0", channels)
            up = WnConvTranspose(w, f"{p}.block.1", channels, channels // 2, 2 * s, s, s - s // 2)
            units = [ResidualUnit(w, f"{p}.block.{j + 2}", channels // 2, dil) for j, dil in enumerate((1, 3, 9))]
            self.blocks.append((act, up, units))
            channels //= 2
        self.snake = Snake(w, "decoder.model.5", channels)
        self.last = WnConv(w, "decoder.model.6", channels, 1, 7, padding=3)

    def __call__(self, x: torch.Tensor) -> torch.Tensor:
        x = self.first(x)
        for act, up, units in self.blocks:
            x = up(act(x))
            for unit in units:
                x = unit(x)
        return self.last(self.snake(x))


class VectorQuantizer:
    def __init__(self, w: Weights, prefix: str, latent: int, size: int):
        self.in_proj = WnConv(w, prefix + ".in_proj", latent, CODEBOOK_DIM, 1)
        self.out_proj = WnConv(w, prefix + ".out_proj", CODEBOOK_DIM, latent, 1)
        self.codebook = w.randn(prefix + ".codebook.weight", (size, CODEBOOK_DIM), 1.0)

    def encode(self, z: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        z_e = self.in_proj(z)
        b, _, t = z_e.shape
        e = l2_normalize(z_e.transpose(1, 2).reshape(b * t, CODEBOOK_DIM))
        c = l2_normalize(self.codebook)
        dist = (e * e).sum(1, keepdim=True) + (c * c).sum(1, keepdim=True).t() - 2 * e @ c.t()
        index = (-dist).max(dim=1).indices.reshape(b, t)
        return self.decode(index), index

    def decode(self, index: torch.Tensor) -> torch.Tensor:
        return self.out_proj(F.embedding(index, self.codebook).transpose(1, 2))


class DacModel:
    def __init__(self, w: Weights, latent: int, codebooks: int, size: int, encoder_dim: int = 64,
                 decoder_dim: int = 1536):
        self.encoder = Encoder(w, latent, encoder_dim)
        self.quantizers = [VectorQuantizer(w, f"quantizer.quantizers.{j}", latent, size) for j in range(codebooks)]
        self.decoder = Decoder(w, latent, decoder_dim)

    def quantize(self, z: torch.Tensor) -> torch.Tensor:
        residual, codes = z, []
        for q in self.quantizers:
            z_q, index = q.encode(residual)
            residual = residual - z_q
            codes.append(index)
        return torch.stack(codes, dim=1)

    def from_codes(self, codes: torch.Tensor) -> torch.Tensor:
        out = None
        for j, q in enumerate(self.quantizers):
            part = q.decode(codes[:, j])
            out = part if out is None else out + part
        return out

    def encode(self, pcm: torch.Tensor) -> torch.Tensor:
        return self.quantize(self.encoder(pcm))

    def decode(self, codes: torch.Tensor) -> torch.Tensor:
        return self.decoder(self.from_codes(codes))


def model_shapes(latent: int, codebooks: int, size: int, encoder_dim: int = 64,
                 decoder_dim: int = 1536) -> dict[str, tuple[int, ...]]:
    """Every key of a checkpoint and its shape (the modules are built on one-element stand-ins)."""
    shapes: dict[str, tuple[int, ...]] = {}

    class Recorder(Weights):
        def __init__(self):
            self.tensors = {}

        def randn(self, key, shape, scale):
            shapes[key] = tuple(shape)
            return torch.ones((1,) * len(shape))

        def uniform(self, key, shape, low, high):
            return self.randn(key, shape, 0.0)

    DacModel(Recorder(), latent, codebooks, size, encoder_dim, decoder_dim)
    return shapes


# -------------------------------------------------------------------------------------------- commands


def cmd_blocks(out: Path) -> None:
    gen = torch.Generator().manual_seed(11)
    t: dict[str, torch.Tensor] = {}
    v = torch.randn(5, 3, 4, generator=gen)
    g = 0.5 + torch.rand(5, 1, 1, generator=gen)
    t["wn.v"], t["wn.g"] = v, g
    t["wn.eps0"] = wn_weight(v, g, 0.0)
    t["wn.eps12"] = wn_weight(v, g, 1e-12)
    vz = v.clone()
    vz[2] = 0.0
    t["wn.zero_row.v"] = vz
    t["wn.zero_row.eps12"] = wn_weight(vz, g, 1e-12)
    vt = torch.randn(4, 6, 3, generator=gen)
    gt = 0.5 + torch.rand(4, 1, 1, generator=gen)
    t["wnt.v"], t["wnt.g"] = vt, gt
    t["wnt.eps0"] = wn_weight(vt, gt, 0.0)
    # The transposed weight in use: a transposed convolution of a random input.
    xt = torch.randn(2, 4, 9, generator=gen)
    bt = torch.randn(6, generator=gen)
    t["wnt.x"], t["wnt.bias"] = xt, bt
    t["wnt.y"] = F.conv_transpose1d(xt, t["wnt.eps0"], bt, stride=2, padding=1)
    x = torch.randn(2, 3, 17, generator=gen) * 3
    alpha = 0.2 + torch.rand(1, 3, 1, generator=gen) * 2
    t["snake.x"], t["snake.alpha"] = x, alpha
    t["snake.y"] = snake(x, alpha)
    x4 = torch.randn(2, 3, 4, 5, generator=gen) * 3
    t["snake4.x"] = x4
    t["snake4.y"] = snake(x4, alpha)
    write_safetensors(out, {k: v.numpy() for k, v in t.items()})


def cmd_model(args: argparse.Namespace) -> None:
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    w = Weights(args.seed)
    model = DacModel(w, args.latent, args.codebooks, args.codebook_size, args.encoder_dim, args.decoder_dim)
    config = {"sampling_rate": 44100, "n_codebooks": args.codebooks, "codebook_size": args.codebook_size,
              "hidden_size": args.latent, "hop_length": 512, "codebook_dim": CODEBOOK_DIM}
    (out / "config.json").write_text(json.dumps(config))
    write_safetensors(out / "model.safetensors", {k: v.numpy() for k, v in w.tensors.items()}, args.dtype)
    if args.dtype != "f32":
        # The reference runs on the weights as stored.
        stored = read_safetensors(out / "model.safetensors")
        model = _model_from({k: torch.from_numpy(np.array(v, dtype=np.float32)) for k, v in stored.items()}, args)
    gen = torch.Generator().manual_seed(args.seed + 1)
    pcm = torch.randn(1, 1, args.samples, generator=gen) * 0.3
    with torch.no_grad():
        latents = model.encoder(pcm)
        codes = model.quantize(latents)
        decoded = model.decode(codes)
    write_safetensors(out / "reference.safetensors", {"pcm": pcm.numpy(), "latents": latents.numpy(),
                                                      "codes": codes.numpy().astype(np.int64),
                                                      "decoded": decoded.numpy()})


class _Given(Weights):
    """Weights taken from a checkpoint instead of drawn."""

    def __init__(self, tensors: dict[str, torch.Tensor]):
        self.tensors = tensors

    def randn(self, key, shape, scale):
        return self.tensors[key]

    def uniform(self, key, shape, low, high):
        return self.tensors[key]


def _model_from(tensors: dict[str, torch.Tensor], args: argparse.Namespace) -> DacModel:
    return DacModel(_Given(tensors), args.latent, args.codebooks, args.codebook_size, args.encoder_dim,
                    args.decoder_dim)


def load_model(path: Path, latent: int, codebooks: int, size: int, encoder_dim: int = 64,
               decoder_dim: int = 1536) -> DacModel:
    """The reference network over a checkpoint file (the benchmark's baseline)."""
    tensors = {k: torch.from_numpy(np.array(v, dtype=np.float32)) for k, v in read_safetensors(path).items()}
    return DacModel(_Given(tensors), latent, codebooks, size, encoder_dim, decoder_dim)


def cmd_zero_sparse(args: argparse.Namespace) -> None:
    shapes = model_shapes(args.latent, args.codebooks, args.codebook_size)
    for key in args.drop or []:
        del shapes[key]
    for item in args.reshape or []:
        key, dims = item.split("=")
        shapes[key] = tuple(int(d) for d in dims.split(","))
    write_sparse(Path(args.out), shapes)


def cmd_zero_sparse_set(out: Path, cases: dict) -> None:
    full = model_shapes(1024, 9, 1024)
    out.mkdir(parents=True, exist_ok=True)
    for name, case in cases.items():
        shapes = dict(full)
        for key in case.get("drop", []):
            del shapes[key]
        for key, dims in case.get("reshape", {}).items():
            shapes[key] = tuple(dims)
        write_sparse(out / f"{name}.safetensors", shapes)


def main(argv: list[str]) -> None:
    if argv and argv[0] == "zero-sparse-set":
        cmd_zero_sparse_set(Path(argv[1]), json.loads(argv[2]))
        return
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    blocks = sub.add_parser("blocks")
    blocks.add_argument("out")
    for name in ("model", "zero-sparse"):
        p = sub.add_parser(name)
        p.add_argument("out")
        p.add_argument("--latent", type=int, default=1024)
        p.add_argument("--codebooks", type=int, default=9)
        p.add_argument("--codebook-size", type=int, default=1024)
        if name == "model":
            p.add_argument("--encoder-dim", type=int, default=64)
            p.add_argument("--decoder-dim", type=int, default=1536)
            p.add_argument("--samples", type=int, default=4096)
            p.add_argument("--seed", type=int, default=5)
            p.add_argument("--dtype", default="f32", choices=("f32", "f16", "bf16"))
        else:
            p.add_argument("--drop", action="append")
            p.add_argument("--reshape", action="append")
    args = parser.parse_args(argv)
    torch.set_num_threads(min(8, max(1, (os.cpu_count() or 2) // 2)))
    if args.command == "blocks":
        cmd_blocks(Path(args.out))
    elif args.command == "model":
        cmd_model(args)
    else:
        cmd_zero_sparse(args)


if __name__ == "__main__":
    main(sys.argv[1:])
