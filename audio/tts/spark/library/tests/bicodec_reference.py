"""Reference outputs of BiCodec's blocks and of a tiny whole codec, written with python3-torch.

Usage: bicodec_reference.py OUT_DIR | zero-sparse OUT_FILE [drop KEY | reshape KEY]
Writes OUT_DIR/blocks.safetensors (block weights, inputs and expected outputs) and
OUT_DIR/BiCodec/model.safetensors with OUT_DIR/codec_io.safetensors (a tiny codec, its token inputs and
its outputs). The arithmetic follows the codec's description, written here independently of the C++.
"""
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import safetensors_files  # noqa: E402

torch.manual_seed(1234)
TENSORS = {}


def write_safetensors(path, tensors):
    """The tensors as F32."""
    path.parent.mkdir(parents=True, exist_ok=True)
    safetensors_files.write_safetensors(
        path, {name: t.detach().to(torch.float32).contiguous().numpy() for name, t in tensors.items()})


def rnd(*shape, scale=0.5):
    return torch.randn(*shape) * scale


# ---- the blocks, from their description ----

def snake(x, alpha):
    return x + (1.0 / (alpha + 1e-9)) * torch.sin(alpha * x) ** 2


def wn_weight(g, v):
    n = torch.sqrt((v ** 2).sum(dim=(1, 2), keepdim=True) + 1e-12)
    return g * v / n


def wn_conv(w, prefix, x, padding=0, dilation=1):
    weight = wn_weight(w[prefix + ".weight_g"], w[prefix + ".weight_v"])
    return F.conv1d(x, weight, w[prefix + ".bias"], padding=padding, dilation=dilation)


def residual_unit(w, p, x, dilation):
    y = snake(x, w[p + ".block.0.alpha"])
    y = wn_conv(w, p + ".block.1", y, padding=3 * dilation, dilation=dilation)
    y = snake(y, w[p + ".block.2.alpha"])
    y = wn_conv(w, p + ".block.3", y)
    if y.shape[2] < x.shape[2]:
        start = (x.shape[2] - y.shape[2]) // 2
        x = x[:, :, start:start + y.shape[2]]
    return x + y


def layer_norm(w, p, x):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + 1e-6) * w[p + ".weight"] + w[p + ".bias"]


def linear(w, p, x, bias=True):
    y = x @ w[p + ".weight"].t()
    return y + w[p + ".bias"] if bias else y


def ada_norm(w, p, x, c):
    mu = x.mean(-1, keepdim=True)
    xc = x - mu
    var = (xc ** 2).mean(-1, keepdim=True)
    xn = xc * torch.sqrt(1.0 / (var + 1e-6))
    return xn * linear(w, p + ".scale", c).unsqueeze(1) + linear(w, p + ".shift", c).unsqueeze(1)


def norm(w, p, x, c):
    return ada_norm(w, p, x, c) if c is not None else layer_norm(w, p, x)


def gelu_tanh(y):
    return 0.5 * y * (1 + torch.tanh(0.7978845608 * (y + 0.044715 * y ** 3)))


def backbone(w, p, x, num_layers, c=None):
    h = F.conv1d(x, w[p + ".embed.weight"], w[p + ".embed.bias"], padding=3)
    h = norm(w, p + ".norm", h.transpose(1, 2), c).transpose(1, 2)
    for i in range(num_layers):
        b = f"{p}.convnext.{i}"
        dim = h.shape[1]
        y = F.conv1d(h, w[b + ".dwconv.weight"], w[b + ".dwconv.bias"], padding=3, groups=dim)
        y = norm(w, b + ".norm", y.transpose(1, 2), c)
        y = linear(w, b + ".pwconv2", gelu_tanh(linear(w, b + ".pwconv1", y)))
        y = y * w[b + ".gamma"]
        h = h + y.transpose(1, 2)
    return layer_norm(w, p + ".final_layer_norm", h.transpose(1, 2)).transpose(1, 2)


def sampling_block(w, p, x, up, down, groups):
    repeat = upmerge = x
    if up >= 2:
        repeat = x.unsqueeze(3).expand(-1, -1, -1, up).reshape(x.shape[0], x.shape[1], x.shape[2] * up)
        dec = F.conv_transpose1d(F.leaky_relu(x, 0.2), w[p + ".de_conv_upsampler.1.weight"],
                                 w[p + ".de_conv_upsampler.1.bias"], stride=up, padding=up // 2 + up % 2,
                                 output_padding=up % 2, groups=groups)
        upmerge = repeat + dec
    conv, skip2, skip1 = upmerge, upmerge, repeat
    if down >= 2:
        conv = F.conv1d(F.leaky_relu(upmerge, 0.2), w[p + ".conv_downsampler.1.weight"],
                        w[p + ".conv_downsampler.1.bias"], stride=down, padding=down - down // 2, groups=groups)
        skip2 = F.avg_pool1d(upmerge, down, down)
        skip1 = F.avg_pool1d(repeat, down, down)
    return conv + skip2 + skip1


def feature_decoder(w, p, x, cfg, c):
    h = linear(w, p + ".linear_pre", x.transpose(1, 2)).transpose(1, 2)
    for i, r in enumerate(cfg["ratios"]):
        h = sampling_block(w, f"{p}.downsample.{i}.0", h, r, 1, cfg["dim"])
        h = backbone(w, f"{p}.downsample.{i}.1", h, 2)
    h = backbone(w, p + ".vocos_backbone", h, cfg["num_layers"], c)
    return linear(w, p + ".linear", h.transpose(1, 2)).transpose(1, 2)


def wave_generator(w, cfg, x):
    h = wn_conv(w, "decoder.model.0", x, padding=3)
    for n, (s, k) in enumerate(zip(cfg["rates"], cfg["kernel_sizes"]), start=1):
        p = f"decoder.model.{n}"
        h = snake(h, w[p + ".block.0.alpha"])
        weight = wn_weight(w[p + ".block.1.weight_g"], w[p + ".block.1.weight_v"])
        h = F.conv_transpose1d(h, weight, w[p + ".block.1.bias"], stride=s, padding=(k - s) // 2)
        for r, dil in enumerate((1, 3, 9)):
            h = residual_unit(w, f"{p}.block.{r + 2}", h, dil)
    last = len(cfg["rates"])
    h = snake(h, w[f"decoder.model.{last + 1}.alpha"])
    return torch.tanh(wn_conv(w, f"decoder.model.{last + 2}", h, padding=3))


def fsq_codes(levels, idx):
    basis, r = [], 1
    for L in levels:
        basis.append(r)
        r *= L
    shape = (1, 1, 1, len(levels))
    b = torch.tensor(basis, dtype=torch.float32).reshape(shape)
    lv = torch.tensor(levels, dtype=torch.float32).reshape(shape)
    h = torch.tensor([L // 2 for L in levels], dtype=torch.float32).reshape(shape)
    x = idx.to(torch.float32).unsqueeze(-1)
    q = torch.floor(x / b)
    digit = q - torch.floor(q / lv) * lv
    return ((digit - h) / h).squeeze(2)


def speaker_vector(w, cfg, ids):
    total = None
    for i in range(ids.shape[2]):
        codes = fsq_codes(cfg["levels"], ids[:, :, i:i + 1])
        scale = torch.tensor([1.0 if i == 0 else float(L - 1) ** (-i) for L in cfg["levels"]])
        v = codes * scale
        total = v if total is None else total + v
    z = linear(w, "speaker_encoder.quantizer.project_out", total)  # (B, T, latent)
    flat = z.reshape(z.shape[0], -1)  # token-major: t * latent + j
    return linear(w, "speaker_encoder.project", flat)


# ---- 1. single blocks ----

def blocks(out):
    w = {}
    w["snake.alpha"] = rnd(1, 3, 1, scale=1.0)
    w["snake.x"] = rnd(2, 3, 5)
    w["snake.y"] = snake(w["snake.x"], w["snake.alpha"])
    w["wn.weight_g"], w["wn.weight_v"], w["wn.bias"] = rnd(4, 1, 1), rnd(4, 3, 3), rnd(4)
    w["wn.x"] = rnd(1, 3, 9)
    w["wn.y"] = wn_conv(w, "wn", w["wn.x"], padding=2, dilation=2)
    for n, shape in (("block.0.alpha", (1, 4, 1)), ("block.1.weight_g", (4, 1, 1)), ("block.1.weight_v", (4, 4, 7)),
                     ("block.1.bias", (4,)), ("block.2.alpha", (1, 4, 1)), ("block.3.weight_g", (4, 1, 1)),
                     ("block.3.weight_v", (4, 4, 1)), ("block.3.bias", (4,))):
        w["ru." + n] = rnd(*shape)
    w["ru.x"] = rnd(2, 4, 11)
    w["ru.y"] = residual_unit(w, "ru", w["ru.x"], 3)
    for n, shape in (("scale.weight", (6, 5)), ("scale.bias", (6,)), ("shift.weight", (6, 5)), ("shift.bias", (6,))):
        w["ada." + n] = rnd(*shape)
    w["ada.x"], w["ada.c"] = rnd(2, 7, 6), rnd(2, 5)
    w["ada.y"] = ada_norm(w, "ada", w["ada.x"], w["ada.c"])
    w["sb.de_conv_upsampler.1.weight"], w["sb.de_conv_upsampler.1.bias"] = rnd(4, 1, 6), rnd(4)
    w["sb.conv_downsampler.1.weight"], w["sb.conv_downsampler.1.bias"] = rnd(4, 1, 4), rnd(4)
    w["sb.x"] = rnd(1, 4, 6)
    w["sb.y"] = sampling_block(w, "sb", w["sb.x"], 3, 2, 4)
    # a backbone with zero blocks and one without layer scale are covered by the C++ test's key checks
    write_safetensors(out / "blocks.safetensors", w)


# ---- 2. a whole codec ----

TINY = dict(
    encoder=dict(in_channels=16, dim=8, intermediate_dim=16, num_layers=1, out_channels=16, ratios=[1, 1]),
    quantizer=dict(codebook_size=32, codebook_dim=4),
    speaker=dict(feature_dim=8, out_dim=16, latent_dim=8, token_num=4, levels=[4, 4, 3], num_quantizers=2,
                 channels=16, heads=2, dim_head=4, ff_mult=4, depth=1),
    prenet=dict(in_channels=16, dim=8, intermediate_dim=16, num_layers=2, out_channels=16, ratios=[1, 2]),
    postnet=dict(in_channels=16, dim=8, intermediate_dim=16, num_layers=1, out_channels=16, ratios=[1]),
    decoder=dict(in_channels=16, channels=16, rates=[2, 3], kernel_sizes=[4, 5]),
)

FULL = dict(
    encoder=dict(in_channels=1024, dim=384, intermediate_dim=2048, num_layers=12, out_channels=1024, ratios=[1, 1]),
    quantizer=dict(codebook_size=8192, codebook_dim=8),
    speaker=dict(feature_dim=128, out_dim=1024, latent_dim=128, token_num=32, levels=[4] * 6, num_quantizers=1,
                 channels=512, heads=8, dim_head=64, ff_mult=4, depth=2),
    prenet=dict(in_channels=1024, dim=384, intermediate_dim=2048, num_layers=12, out_channels=1024, ratios=[1, 1]),
    postnet=dict(in_channels=1024, dim=384, intermediate_dim=2048, num_layers=6, out_channels=1024, ratios=[1, 1]),
    decoder=dict(in_channels=1024, channels=1536, rates=[8, 5, 4, 2], kernel_sizes=[16, 11, 8, 4]),
)


def codec_weights(cfg, make):
    """Every tensor of the codec's checkpoint; make(shape, kind) gives its value."""
    w = {}

    def norm_w(p, dim, cond):
        if cond:
            for part in ("scale", "shift"):
                w[f"{p}.{part}.weight"], w[f"{p}.{part}.bias"] = make((dim, cond), 0.2), make((dim,), 0.5)
        else:
            w[p + ".weight"], w[p + ".bias"] = make((dim,), "one"), make((dim,), 0.1)

    def add_backbone(p, cin, dim, inter, layers, cond=None):
        w[p + ".embed.weight"], w[p + ".embed.bias"] = make((dim, cin, 7), 0.2), make((dim,), 0.5)
        norm_w(p + ".norm", dim, cond)
        for i in range(layers):
            b = f"{p}.convnext.{i}"
            w[b + ".dwconv.weight"], w[b + ".dwconv.bias"] = make((dim, 1, 7), 0.3), make((dim,), 0.5)
            norm_w(b + ".norm", dim, cond)
            w[b + ".pwconv1.weight"], w[b + ".pwconv1.bias"] = make((inter, dim), 0.3), make((inter,), 0.5)
            w[b + ".pwconv2.weight"], w[b + ".pwconv2.bias"] = make((dim, inter), 0.3), make((dim,), 0.5)
            w[b + ".gamma"] = make((dim,), 0.5)
        w[p + ".final_layer_norm.weight"], w[p + ".final_layer_norm.bias"] = make((dim,), "one"), make((dim,), 0.1)

    def add_linear(p, cin, cout, bias=True):
        w[p + ".weight"] = make((cout, cin), 0.3)
        if bias:
            w[p + ".bias"] = make((cout,), 0.5)

    def add_wn(p, cin, cout, k):
        w[p + ".weight_g"], w[p + ".weight_v"] = make((cout, 1, 1), 0.5), make((cout, cin, k), 0.5)
        w[p + ".bias"] = make((cout,), 0.1)

    def add_bn(p, n):
        for k in ("weight", "bias", "running_mean", "running_var"):
            w[f"{p}.{k}"] = make((n,), 0.5)

    def add_conv(p, cin, cout, k):
        w[p + ".weight"], w[p + ".bias"] = make((cout, cin, k), 0.5), make((cout,), 0.5)

    def add_feature_decoder(p, c, cond):
        add_linear(p + ".linear_pre", c["in_channels"], c["dim"])
        for i, r in enumerate(c["ratios"]):
            if r >= 2:
                q = f"{p}.downsample.{i}.0.de_conv_upsampler.1"
                w[q + ".weight"], w[q + ".bias"] = make((c["dim"], 1, 2 * r), 0.5), make((c["dim"],), 0.5)
            add_backbone(f"{p}.downsample.{i}.1", c["dim"], c["dim"], c["intermediate_dim"], 2)
        add_backbone(p + ".vocos_backbone", c["dim"], c["dim"], c["intermediate_dim"], c["num_layers"], cond)
        add_linear(p + ".linear", c["dim"], c["out_channels"])

    enc, q, spk, dec = cfg["encoder"], cfg["quantizer"], cfg["speaker"], cfg["decoder"]
    add_backbone("encoder.encoder", enc["in_channels"], enc["dim"], enc["intermediate_dim"], enc["num_layers"])
    for i, r in enumerate(enc["ratios"]):
        add_backbone(f"encoder.downsample.{i}.1", enc["dim"], enc["dim"], enc["intermediate_dim"], 2)
    add_linear("encoder.project", enc["dim"], enc["out_channels"])
    add_wn("quantizer.in_project", enc["out_channels"], q["codebook_dim"], 1)
    add_wn("quantizer.out_project", q["codebook_dim"], enc["out_channels"], 1)
    w["quantizer.codebook.weight"] = make((q["codebook_size"], q["codebook_dim"]), 1.0)
    E, P, C = "speaker_encoder.speaker_encoder", "speaker_encoder.perceiver_sampler", spk["channels"]
    add_conv(E + ".layer1.conv", spk["feature_dim"], C, 5)
    add_bn(E + ".layer1.bn", C)
    for n in (2, 3, 4):
        b = f"{E}.layer{n}.se_res2block"
        add_conv(b + ".0.conv", C, C, 1)
        add_bn(b + ".0.bn", C)
        for j in range(7):
            add_conv(f"{b}.1.convs.{j}", C // 8, C // 8, 3)
            add_bn(f"{b}.1.bns.{j}", C // 8)
        add_conv(b + ".2.conv", C, C, 1)
        add_bn(b + ".2.bn", C)
        add_linear(b + ".3.linear1", C, 128)
        add_linear(b + ".3.linear2", 128, C)
    add_conv(E + ".conv", 3 * C, 1536, 1)
    add_conv(E + ".pool.linear1", 4608, 128, 1)
    add_conv(E + ".pool.linear2", 128, 1536, 1)
    add_bn(E + ".bn", 3072)
    add_linear(E + ".linear", 3072, spk["out_dim"])
    D = spk["latent_dim"]
    add_linear(P + ".proj_context", 1536, D)
    w[P + ".latents"] = make((spk["token_num"], D), 0.5)
    inner = spk["heads"] * spk["dim_head"]
    hidden = D * spk["ff_mult"] * 2 // 3
    for i in range(spk["depth"]):
        add_linear(f"{P}.layers.{i}.0.to_q", D, inner, bias=False)
        add_linear(f"{P}.layers.{i}.0.to_kv", D, 2 * inner, bias=False)
        add_linear(f"{P}.layers.{i}.0.to_out", inner, D, bias=False)
        add_linear(f"{P}.layers.{i}.1.0", D, 2 * hidden)
        add_linear(f"{P}.layers.{i}.1.2", hidden, D)
    w[P + ".norm.gamma"] = make((D,), 0.5)
    add_linear("speaker_encoder.quantizer.project_in", D, len(spk["levels"]))
    add_linear("speaker_encoder.quantizer.project_out", len(spk["levels"]), D)
    add_linear("speaker_encoder.project", spk["token_num"] * D, spk["out_dim"])
    add_feature_decoder("prenet", cfg["prenet"], spk["out_dim"])
    add_feature_decoder("postnet", cfg["postnet"], None)
    add_wn("decoder.model.0", dec["in_channels"], dec["channels"], 7)
    width = dec["channels"]
    for n, (s, k) in enumerate(zip(dec["rates"], dec["kernel_sizes"]), start=1):
        p = f"decoder.model.{n}"
        w[p + ".block.0.alpha"] = make((1, width, 1), "alpha")
        w[p + ".block.1.weight_g"], w[p + ".block.1.weight_v"] = make((width, 1, 1), 0.5), make((width, width // 2, k), 0.5)
        w[p + ".block.1.bias"] = make((width // 2,), 0.1)
        width //= 2
        for r in range(3):
            u = f"{p}.block.{r + 2}"
            w[u + ".block.0.alpha"] = make((1, width, 1), "alpha")
            add_wn(u + ".block.1", width, width, 7)
            w[u + ".block.2.alpha"] = make((1, width, 1), "alpha")
            add_wn(u + ".block.3", width, width, 1)
    last = len(dec["rates"])
    w[f"decoder.model.{last + 1}.alpha"] = make((1, width, 1), "alpha")
    add_wn(f"decoder.model.{last + 2}", width, 1, 7)
    return w


def random_value(shape, kind):
    if kind == "one":
        return 1 + torch.randn(*shape) * 0.1
    if kind == "alpha":
        return 1 + torch.randn(*shape) * 0.1
    return torch.randn(*shape) * kind


def scaled_random_value(shape, kind):
    """Random weights whose activations stay in range at any width (1/sqrt(fan-in))."""
    if kind in ("one", "alpha") or len(shape) == 1:
        return random_value(shape, kind)
    fan_in = 1
    for d in shape[1:]:
        fan_in *= d
    return torch.randn(*shape) / fan_in ** 0.5


def read_safetensors(path):
    """The F32 tensors of `path`."""
    return {name: torch.from_numpy(np.array(values, dtype=np.float32))
            for name, values in safetensors_files.read_safetensors(path, only=("F32",)).items()}


def reference_decode(w, cfg, semantic, glob):
    z_q = F.conv1d(F.embedding(semantic, w["quantizer.codebook.weight"]).transpose(1, 2),
                   wn_weight(w["quantizer.out_project.weight_g"], w["quantizer.out_project.weight_v"]),
                   w["quantizer.out_project.bias"])
    d = speaker_vector(w, cfg["speaker"], glob)
    x = feature_decoder(w, "prenet", z_q, cfg["prenet"], d) + d.unsqueeze(2)
    return z_q, d, wave_generator(w, cfg["decoder"], x)


def tiny_codec(out):
    w = codec_weights(TINY, random_value)
    write_safetensors(out / "BiCodec" / "model.safetensors", w)
    semantic = torch.tensor([[3, 31, 0, 7, 12]])
    glob = torch.tensor([[[5, 1], [35, 0], [0, 47], [20, 9]]])
    z_q, d, wave = reference_decode(w, TINY, semantic, glob)
    io = {"semantic": semantic.float(), "global": glob.float(), "z_q": z_q, "d": d, "wave": wave}
    write_safetensors(out / "codec_io.safetensors", io)


def zero_sparse(path, drop=None, reshape=None):
    """The full-size checkpoint's header with a sparse zero body: no disk cost."""
    shapes = codec_weights(FULL, lambda shape, kind: tuple(shape))
    if drop:
        del shapes[drop]
    if reshape:
        shapes[reshape] = tuple(shapes[reshape][:-1]) + (shapes[reshape][-1] + 1,)
    path.parent.mkdir(parents=True, exist_ok=True)
    safetensors_files.write_sparse(path, shapes)


if __name__ == "__main__":
    if sys.argv[1] == "zero-sparse":
        # zero-sparse OUT_FILE [drop KEY | reshape KEY]
        args = sys.argv[3:]
        zero_sparse(Path(sys.argv[2]), drop=args[1] if args[:1] == ["drop"] else None,
                    reshape=args[1] if args[:1] == ["reshape"] else None)
    else:
        target = Path(sys.argv[1])
        with torch.no_grad():
            blocks(target)
            tiny_codec(target)
