"""Safetensors files for the model fixtures: an 8-byte little-endian header length, a JSON header padded
with spaces to a multiple of 8 bytes, then each tensor's bytes in name order.

The fixture writers (BERT, DAC, training, tensorkit, music models) build their tensors their own way and
write them through this one module; the readers give numpy arrays (BF16 widened to float32)."""

from __future__ import annotations

import json
import math
import struct
from pathlib import Path

import numpy as np

_NUMPY = {"F32": "<f4", "F16": "<f2", "I64": "<i8", "U32": "<u4", "I32": "<i4"}


def _header(header: dict) -> bytes:
    text = json.dumps(header, separators=(",", ":")).encode()
    return text + b" " * (-len(text) % 8)


def write_blobs(path: Path, blobs: dict[str, tuple[str, tuple[int, ...], bytes]]) -> None:
    """Writes `blobs` (name -> (dtype, shape, raw bytes)) in name order."""
    header, offset = {}, 0
    for name in sorted(blobs):
        kind, shape, data = blobs[name]
        header[name] = {"dtype": kind, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    with open(path, "wb") as out:
        text = _header(header)
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        for name in sorted(blobs):
            out.write(blobs[name][2])


def write_sparse(path: Path, shapes: dict[str, tuple[int, ...]]) -> tuple[int, dict[str, int]]:
    """A file of F32 zeros whose body is a hole (no disk blocks): the real header over a truncated body.
    Returns where the body starts and each tensor's offset in it, for writers that fill a few rows."""
    header, starts, offset = {}, {}, 0
    for name in sorted(shapes):
        size = 4 * math.prod(shapes[name])
        header[name] = {"dtype": "F32", "shape": list(shapes[name]), "data_offsets": [offset, offset + size]}
        starts[name] = offset
        offset += size
    text = _header(header)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(text)))
        out.write(text)
        out.truncate(8 + len(text) + offset)
    return 8 + len(text), starts


def bf16_bytes(values: np.ndarray) -> bytes:
    """The float32 values rounded to nearest even, as bfloat16 (their upper halves)."""
    bits = np.ascontiguousarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype("<u2").tobytes()


def encode(values: np.ndarray, dtype: str = "f32") -> tuple[str, bytes]:
    """Floating values in `dtype` (f32, f16 or bf16 rounded to nearest even); any other values as I64."""
    if values.dtype.kind != "f":
        return "I64", values.astype("<i8").tobytes()
    if dtype == "f16":
        return "F16", values.astype("<f2").tobytes()
    if dtype == "bf16":
        return "BF16", bf16_bytes(values)
    return "F32", values.astype("<f4").tobytes()


def write_safetensors(path: Path, tensors: dict[str, np.ndarray], dtype: str = "f32") -> None:
    blobs = {}
    for name, value in tensors.items():
        kind, data = encode(value, dtype)
        blobs[name] = (kind, value.shape, data)
    write_blobs(path, blobs)


def read_safetensors(path: Path, only: tuple[str, ...] | None = None) -> dict[str, np.ndarray]:
    """name -> array; with `only`, a tensor of any other dtype ends the run with an error."""
    data = Path(path).read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    body = data[8 + length:]
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        kind = info["dtype"]
        if (only is not None and kind not in only) or (kind != "BF16" and kind not in _NUMPY):
            raise SystemExit(f"unsupported dtype {kind}")
        begin, end = info["data_offsets"]
        if kind == "BF16":
            values = (np.frombuffer(body[begin:end], dtype="<u2").astype(np.uint32) << 16).view(np.float32)
        else:
            values = np.frombuffer(body[begin:end], dtype=_NUMPY[kind])
        out[name] = values.reshape(info["shape"])
    return out


def map_f32(path: Path, prefix: str) -> dict[str, np.ndarray]:
    """The F32 tensors whose names start with `prefix`, each copied out of a memory map of `path`: for the
    full-size checkpoints of the benchmarks, whose other tensors are never read."""
    with open(path, "rb") as f:
        (length,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(length))
    data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + length)
    out = {}
    for name, info in header.items():
        if name.startswith(prefix):
            begin, end = info["data_offsets"]
            out[name] = np.array(data[begin:end]).view(np.float32).reshape(info["shape"])
    return out
