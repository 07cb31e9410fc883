"""Tiny random-weight text encoders in python3-torch, one per architecture family of the embedding
catalogue, written from the families' public descriptions, and their export with torch.onnx.export.

Each family keeps what shapes its ONNX graph: the position scheme (learned absolute positions, positions
counted from the mask as XLM-R does, relative buckets, rotary, ALiBi, a causal mask), the feed-forward form
(GELU, SwiGLU, GeGLU, quick GELU) and the normalisation. Widths are the catalogue row's, depth and inner
sizes are small. Inputs are input_ids, attention_mask and (where the family has them) token_type_ids,
[batch, seq] int64; the output is last_hidden_state [batch, seq, hidden], or [batch, width] for CLIP's
projected text embedding.

    python3 torch_embed_families.py FAMILY OUT.onnx   (writes one family's model at its usual width)
"""

import math
import sys
import warnings

import torch
from torch import nn
from torch.nn import functional as F

VOCAB = 1000  # the test tokenizer's ids lie below this
PAD = 0       # and it pads with 0


def extended_mask(mask):
    """[B, S] 1/0 to the additive [B, 1, 1, S] mask of BERT-style encoders."""
    return (1.0 - mask[:, None, None, :].to(torch.float32)) * torch.finfo(torch.float32).min


def rotate_half(x):
    x1, x2 = x.chunk(2, dim=-1)
    return torch.cat((-x2, x1), dim=-1)


class Rotary(nn.Module):
    """Rotary position embedding over the first `dim` channels of each head (non-interleaved halves)."""

    def __init__(self, dim, base):
        super().__init__()
        self.register_buffer("inv_freq", 1.0 / (base ** (torch.arange(0, dim, 2).float() / dim)), persistent=False)

    def forward(self, q, k):
        seq = q.shape[-2]
        t = torch.arange(seq, device=q.device, dtype=torch.float32)
        freqs = torch.outer(t, self.inv_freq)
        emb = torch.cat((freqs, freqs), dim=-1)
        cos, sin = emb.cos()[None, None], emb.sin()[None, None]
        return q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin


class Attention(nn.Module):
    def __init__(self, hidden, heads, bias=True, fused_qkv=False):
        super().__init__()
        self.heads, self.head_dim = heads, hidden // heads
        self.fused = fused_qkv
        if fused_qkv:
            self.qkv = nn.Linear(hidden, 3 * hidden, bias=bias)
        else:
            self.q, self.k, self.v = (nn.Linear(hidden, hidden, bias=bias) for _ in range(3))
        self.out = nn.Linear(hidden, hidden, bias=bias)

    def split(self, x):
        b, s, _ = x.shape
        return x.view(b, s, self.heads, self.head_dim).transpose(1, 2)

    def forward(self, x, bias, rotary=None):
        if self.fused:
            q, k, v = self.qkv(x).chunk(3, dim=-1)
        else:
            q, k, v = self.q(x), self.k(x), self.v(x)
        q, k, v = self.split(q), self.split(k), self.split(v)
        if rotary is not None:
            q, k = rotary(q, k)
        scores = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(self.head_dim) + bias
        context = torch.matmul(scores.softmax(dim=-1), v)
        b, h, s, d = context.shape
        return self.out(context.transpose(1, 2).reshape(b, s, h * d))


class GatedMLP(nn.Module):
    """act(gate(x)) * up(x), projected down: SwiGLU with SiLU, GeGLU with GELU."""

    def __init__(self, hidden, inner, act, bias=True):
        super().__init__()
        self.up, self.gate = nn.Linear(hidden, inner, bias=bias), nn.Linear(hidden, inner, bias=bias)
        self.down = nn.Linear(inner, hidden, bias=bias)
        self.act = act

    def forward(self, x):
        return self.down(self.act(self.gate(x)) * self.up(x))


class MLP(nn.Module):
    def __init__(self, hidden, inner, act=F.gelu):
        super().__init__()
        self.up, self.down, self.act = nn.Linear(hidden, inner), nn.Linear(inner, hidden), act

    def forward(self, x):
        return self.down(self.act(self.up(x)))


class PostNormLayer(nn.Module):
    """BERT's layer: attention and feed-forward, each added to its input and then layer-normalised."""

    def __init__(self, hidden, heads, mlp, attention=None, eps=1e-12):
        super().__init__()
        self.attention = attention or Attention(hidden, heads)
        self.norm1, self.norm2 = nn.LayerNorm(hidden, eps=eps), nn.LayerNorm(hidden, eps=eps)
        self.mlp = mlp

    def forward(self, x, bias, rotary=None):
        x = self.norm1(x + self.attention(x, bias, rotary))
        return self.norm2(x + self.mlp(x))


class PreNormLayer(nn.Module):
    def __init__(self, hidden, heads, mlp, attention=None, norm_bias=True):
        super().__init__()
        self.attention = attention or Attention(hidden, heads)
        self.norm1 = nn.LayerNorm(hidden, eps=1e-5, elementwise_affine=True)
        self.norm2 = nn.LayerNorm(hidden, eps=1e-5, elementwise_affine=True)
        if not norm_bias:
            self.norm1.bias, self.norm2.bias = None, None
        self.mlp = mlp

    def forward(self, x, bias, rotary=None):
        x = x + self.attention(self.norm1(x), bias, rotary)
        return x + self.mlp(self.norm2(x))


class Encoder(nn.Module):
    """Embeddings, a layer stack, and the family's own position handling (`positions`, `attention_bias`)."""

    takes_types = True

    def __init__(self, hidden, heads, layers, max_positions=128, types=2):
        super().__init__()
        self.hidden, self.heads = hidden, heads
        self.words = nn.Embedding(VOCAB, hidden)
        self.positions_table = nn.Embedding(max_positions, hidden) if max_positions else None
        self.types = nn.Embedding(types, hidden) if types else None
        self.embed_norm = nn.LayerNorm(hidden, eps=1e-12)
        self.layers = nn.ModuleList(self.make_layer() for _ in range(layers))
        self.rotary = None

    def make_layer(self):
        return PostNormLayer(self.hidden, self.heads, MLP(self.hidden, 2 * self.hidden))

    def position_ids(self, input_ids, mask):
        return torch.arange(input_ids.shape[1], device=input_ids.device)[None, :]

    def attention_bias(self, input_ids, mask):
        return extended_mask(mask)

    def embed(self, input_ids, mask, token_type_ids):
        x = self.words(input_ids)
        if self.positions_table is not None:
            x = x + self.positions_table(self.position_ids(input_ids, mask))
        if self.types is not None:
            x = x + self.types(token_type_ids if token_type_ids is not None else torch.zeros_like(input_ids))
        return self.embed_norm(x)

    def forward(self, input_ids, attention_mask, token_type_ids=None):
        x = self.embed(input_ids, attention_mask, token_type_ids)
        bias = self.attention_bias(input_ids, attention_mask)
        for layer in self.layers:
            x = layer(x, bias, self.rotary)
        return x


class Bert(Encoder):
    """BERT (MiniLM, BGE, Snowflake Arctic, mxbai): learned positions, token types, post-norm, erf GELU."""


class XlmRoberta(Encoder):
    """XLM-RoBERTa (multilingual E5, BGE-M3): positions counted along the non-padding tokens, after the
    padding index, with a cumulative sum; one token type."""

    takes_types = True

    def __init__(self, hidden, heads, layers):
        super().__init__(hidden, heads, layers, types=1)

    def position_ids(self, input_ids, mask):
        keep = input_ids.ne(PAD).int()
        return (torch.cumsum(keep, dim=1).type_as(keep) * keep).long() + PAD


class MPNet(Encoder):
    """MPNet: XLM-R style positions plus a relative position bias from log-spaced buckets."""

    takes_types = False

    def __init__(self, hidden, heads, layers, buckets=32):
        super().__init__(hidden, heads, layers, types=0)
        self.buckets = buckets
        self.relative = nn.Embedding(buckets, heads)

    def position_ids(self, input_ids, mask):
        keep = input_ids.ne(PAD).int()
        return (torch.cumsum(keep, dim=1).type_as(keep) * keep).long() + PAD

    def attention_bias(self, input_ids, mask):
        seq = input_ids.shape[1]
        context = torch.arange(seq, dtype=torch.long)[:, None]
        memory = torch.arange(seq, dtype=torch.long)[None, :]
        n = -(memory - context)
        half = self.buckets // 2
        ret = (n < 0).to(torch.long) * half
        n = torch.abs(n)
        max_exact = half // 2
        is_small = n < max_exact
        scaled = torch.log(n.float() / max_exact) / math.log(128 / max_exact) * (half - max_exact)
        large = max_exact + scaled.to(torch.long)
        large = torch.min(large, torch.full_like(large, half - 1))
        ret = ret + torch.where(is_small, n, large)
        relative = self.relative(ret).permute(2, 0, 1).unsqueeze(0)  # [1, heads, S, S]
        return extended_mask(mask) + relative


class NomicBert(Encoder):
    """Nomic BERT (nomic-embed-text, Snowflake Arctic M long): rotary positions (base 1000), a fused
    bias-free QKV projection, SwiGLU, post-norm; token types but no learned positions."""

    def __init__(self, hidden, heads, layers):
        super().__init__(hidden, heads, layers, max_positions=0)
        self.rotary = Rotary(hidden // heads, base=1000)

    def make_layer(self):
        return PostNormLayer(self.hidden, self.heads, GatedMLP(self.hidden, 2 * self.hidden, F.silu, bias=False),
                             attention=Attention(self.hidden, self.heads, bias=False, fused_qkv=True))


class Gte(Encoder):
    """GTE v1.5 ("new" architecture): rotary positions (base 160000), a fused QKV projection with bias,
    a GeGLU feed-forward with the up and gate halves in one matrix, post-norm; one token type."""

    def __init__(self, hidden, heads, layers):
        super().__init__(hidden, heads, layers, max_positions=0, types=1)
        self.rotary = Rotary(hidden // heads, base=160000)

    def make_layer(self):
        return PostNormLayer(self.hidden, self.heads, GteMLP(self.hidden, 2 * self.hidden),
                             attention=Attention(self.hidden, self.heads, fused_qkv=True))


class GteMLP(nn.Module):
    def __init__(self, hidden, inner):
        super().__init__()
        self.up_gate, self.down = nn.Linear(hidden, 2 * inner, bias=False), nn.Linear(inner, hidden)
        self.inner = inner

    def forward(self, x):
        up_gate = self.up_gate(x)
        up, gate = up_gate[..., :self.inner], up_gate[..., self.inner:]
        return self.down(F.gelu(gate) * up)


class JinaBert(Encoder):
    """Jina BERT v2: no learned positions; ALiBi, a per-head linear penalty on the distance between
    tokens, added to the attention scores; GeGLU; post-norm; token types."""

    def __init__(self, hidden, heads, layers):
        super().__init__(hidden, heads, layers, max_positions=0)
        start = 2 ** (-(2 ** -(math.log2(heads) - 3)))
        self.register_buffer("slopes", torch.tensor([start * start ** i for i in range(heads)]), persistent=False)

    def make_layer(self):
        return PostNormLayer(self.hidden, self.heads, GatedMLP(self.hidden, 2 * self.hidden, F.gelu, bias=False))

    def attention_bias(self, input_ids, mask):
        seq = input_ids.shape[1]
        positions = torch.arange(seq)
        distance = torch.abs(positions[None, :] - positions[:, None])[None].expand(self.heads, -1, -1)
        alibi = self.slopes[:, None, None] * -distance
        return extended_mask(mask) + alibi[None]


class ModernBert(Encoder):
    """ModernBERT: rotary positions, pre-norm without biases, GeGLU, and a sliding attention window on
    every layer but each third; no token types."""

    takes_types = False

    def __init__(self, hidden, heads, layers, window=8):
        self.window = window
        super().__init__(hidden, heads, layers, max_positions=0, types=0)
        self.rotary = Rotary(hidden // heads, base=160000)
        self.final_norm = nn.LayerNorm(hidden, eps=1e-5)

    def make_layer(self):
        return PreNormLayer(self.hidden, self.heads, GatedMLP(self.hidden, 2 * self.hidden, F.gelu, bias=False),
                            attention=Attention(self.hidden, self.heads, bias=False, fused_qkv=True), norm_bias=False)

    def forward(self, input_ids, attention_mask, token_type_ids=None):
        x = self.embed_norm(self.words(input_ids))
        global_bias = extended_mask(attention_mask)
        rows = torch.arange(input_ids.shape[1]).unsqueeze(0)
        window = torch.abs(rows - rows.T) <= self.window // 2
        local_bias = global_bias.masked_fill(~window[None, None], torch.finfo(torch.float32).min)
        for i, layer in enumerate(self.layers):
            x = layer(x, global_bias if i % 3 == 0 else local_bias, self.rotary)
        return self.final_norm(x)


class ClipText(Encoder):
    """CLIP's text tower: learned positions, pre-norm, quick GELU, a causal mask, and the projected
    hidden state of the end-of-text token as the embedding ([batch, width])."""

    takes_types = False

    def __init__(self, hidden, heads, layers, eos=2):
        super().__init__(hidden, heads, layers, max_positions=77, types=0)
        self.eos = eos
        self.final_norm = nn.LayerNorm(hidden, eps=1e-5)
        self.projection = nn.Linear(hidden, hidden, bias=False)

    def make_layer(self):
        quick_gelu = lambda x: x * torch.sigmoid(1.702 * x)  # noqa: E731
        return PreNormLayer(self.hidden, self.heads, MLP(self.hidden, 2 * self.hidden, quick_gelu))

    def forward(self, input_ids, attention_mask, token_type_ids=None):
        x = self.words(input_ids) + self.positions_table(self.position_ids(input_ids, attention_mask))
        seq = input_ids.shape[1]
        causal = torch.full((seq, seq), torch.finfo(torch.float32).min).triu(1)
        bias = extended_mask(attention_mask) + causal[None, None]
        for layer in self.layers:
            x = layer(x, bias)
        x = self.final_norm(x)
        eos_at = (input_ids == self.eos).int().argmax(dim=-1)
        pooled = x[torch.arange(x.shape[0]), eos_at]
        return self.projection(pooled)


class RMSNorm(nn.Module):
    """Gemma's RMS normalisation, scaled by 1 + weight."""

    def __init__(self, width, eps=1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.zeros(width))
        self.eps = eps

    def forward(self, x):
        x = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + self.eps)
        return x * (1.0 + self.weight)


class GemmaAttention(nn.Module):
    """Grouped-query attention (fewer key and value heads, each shared by a group of query heads) with
    RMS-normalised queries and keys and rotary positions."""

    def __init__(self, hidden, heads, kv_heads, head_dim, base):
        super().__init__()
        self.heads, self.kv_heads, self.head_dim = heads, kv_heads, head_dim
        self.q = nn.Linear(hidden, heads * head_dim, bias=False)
        self.k = nn.Linear(hidden, kv_heads * head_dim, bias=False)
        self.v = nn.Linear(hidden, kv_heads * head_dim, bias=False)
        self.out = nn.Linear(heads * head_dim, hidden, bias=False)
        self.q_norm, self.k_norm = RMSNorm(head_dim), RMSNorm(head_dim)
        self.rotary = Rotary(head_dim, base)

    def forward(self, x, bias):
        b, s, _ = x.shape
        q = self.q_norm(self.q(x).view(b, s, self.heads, self.head_dim)).transpose(1, 2)
        k = self.k_norm(self.k(x).view(b, s, self.kv_heads, self.head_dim)).transpose(1, 2)
        v = self.v(x).view(b, s, self.kv_heads, self.head_dim).transpose(1, 2)
        q, k = self.rotary(q, k)
        groups = self.heads // self.kv_heads
        k = k[:, :, None].expand(b, self.kv_heads, groups, s, self.head_dim).reshape(b, self.heads, s, self.head_dim)
        v = v[:, :, None].expand(b, self.kv_heads, groups, s, self.head_dim).reshape(b, self.heads, s, self.head_dim)
        scores = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(self.head_dim) + bias
        context = torch.matmul(scores.softmax(dim=-1), v)
        return self.out(context.transpose(1, 2).reshape(b, s, self.heads * self.head_dim))


class GemmaLayer(nn.Module):
    def __init__(self, hidden, heads, kv_heads, head_dim, base):
        super().__init__()
        self.attention = GemmaAttention(hidden, heads, kv_heads, head_dim, base)
        self.norms = nn.ModuleList(RMSNorm(hidden) for _ in range(4))
        self.mlp = GatedMLP(hidden, 2 * hidden, lambda x: F.gelu(x, approximate="tanh"), bias=False)

    def forward(self, x, bias):
        x = x + self.norms[1](self.attention(self.norms[0](x), bias))
        return x + self.norms[3](self.mlp(self.norms[2](x)))


class Gemma(Encoder):
    """EmbeddingGemma (Gemma 3, bidirectional): scaled word embeddings, grouped-query attention, RMS norms
    before and after each block, GeGLU with tanh GELU, rotary positions, and a sliding window on every
    layer but the last; no token types."""

    takes_types = False

    def __init__(self, hidden, heads, layers, window=8):
        super().__init__(hidden, heads, 0, max_positions=0, types=0)
        self.window = window
        self.layers = nn.ModuleList(GemmaLayer(hidden, 4, 2, 64, 10000.0 if i + 1 < layers else 1e6)
                                    for i in range(layers))
        self.final_norm = RMSNorm(hidden)

    def forward(self, input_ids, attention_mask, token_type_ids=None):
        x = self.words(input_ids) * math.sqrt(self.hidden)
        global_bias = extended_mask(attention_mask)
        rows = torch.arange(input_ids.shape[1]).unsqueeze(0)
        window = torch.abs(rows - rows.T) < self.window
        local_bias = global_bias.masked_fill(~window[None, None], torch.finfo(torch.float32).min)
        for i, layer in enumerate(self.layers):
            x = layer(x, local_bias if i + 1 < len(self.layers) else global_bias)
        return self.final_norm(x)


# family: (class, layers, opset); the width is the catalogue row's, with heads of 64
FAMILIES = {
    "bert": (Bert, 2, 14),
    "xlmr": (XlmRoberta, 2, 14),
    "mpnet": (MPNet, 1, 14),
    "nomic": (NomicBert, 2, 17),
    "gte": (Gte, 2, 17),
    "jina": (JinaBert, 2, 14),
    "modernbert": (ModernBert, 3, 17),
    "clip": (ClipText, 2, 14),
    "gemma": (Gemma, 2, 17),
}
# the width each family is written with when the caller names none
WIDTHS = {"bert": 384, "xlmr": 384, "mpnet": 768, "nomic": 768, "gte": 768, "jina": 768, "modernbert": 1024,
          "clip": 512, "gemma": 768}


def build(family, hidden=None, seed=0):
    cls, layers, _ = FAMILIES[family]
    hidden = hidden or WIDTHS[family]
    torch.manual_seed(seed)
    model = cls(hidden, hidden // 64, layers)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norms." in name or name.endswith("q_norm.weight") or name.endswith("k_norm.weight") or \
                    name == "final_norm.weight" and isinstance(model, Gemma):
                p.copy_(0.02 * torch.randn_like(p))  # RMS norms scale by 1 + weight
            elif name.endswith("norm1.weight") or name.endswith("norm2.weight") or "norm.weight" in name:
                p.copy_(1 + 0.02 * torch.randn_like(p))
            else:
                p.copy_(0.05 * torch.randn_like(p))
    return model.eval()


def export(model, family, path, external=None):
    """Writes `model` to `path`; with `external` (a file name), its weights go to that file beside it."""
    opset = FAMILIES[family][2]
    ids = torch.tensor([[1, 5, 6, 7, 2], [1, 8, 2, 0, 0]])
    mask = (ids != 0).long()
    names = ["input_ids", "attention_mask"]
    args = (ids, mask)
    if model.takes_types:
        names.append("token_type_ids")
        args = (ids, mask, torch.zeros_like(ids))
    axes = {name: {0: "batch", 1: "sequence"} for name in names}
    axes["last_hidden_state"] = {0: "batch"} if family == "clip" else {0: "batch", 1: "sequence"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the exporter's notes on shape inference and advanced indexing
        torch.onnx.export(model, args, str(path), input_names=names, output_names=["last_hidden_state"],
                          dynamic_axes=axes, opset_version=opset, do_constant_folding=True)
    if external:
        import onnx
        graph = onnx.load(str(path))
        onnx.save_model(graph, str(path), save_as_external_data=True, all_tensors_to_one_file=True,
                        location=external, size_threshold=1024)


def main():
    family, path = sys.argv[1], sys.argv[2]
    export(build(family), family, path)


if __name__ == "__main__":
    main()
