// BiCodec's building blocks, the feature decoder and the wave generator on libtorch.

#include <algorithm>
#include <cmath>

#include "audio/tts/spark/library/net.h"
#include "local/torch/entry.h"
#include "local/torch/library/copy_parts.h"

namespace ploven::audio::spark::net {

namespace {

// Looks up named weights in a tensor file, checks their shape and dtype, and builds from them the
// layers that turn codec features into a waveform. Each load copies tensors and prepares whatever
// forward would otherwise recompute, while a check walks the same names without copying data.
// Tensors travel as (batch, channels, time) and are transposed to channels last around linear
// layers and norms. Long layers can be cut along time: along_time asks stretch_count for a number
// of pieces, and each piece reads enough input past its own ends for the joined output to match
// the layer run whole.
std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

// The file keeps unsigned sizes while tensor shapes here are signed; converting lets the two
// vectors be compared directly.
std::vector<std::int64_t> signed_shape(const std::vector<std::uint64_t>& shape) {
  return {shape.begin(), shape.end()};
}

}  // namespace

const local::weights::TensorView& Scope::find(const std::string& name, const std::vector<std::int64_t>& shape) const {
  // The tests run from missing to wrong shape to wrong dtype, and each error carries the full key,
  // so a bad bundle can be traced to one tensor.
  const std::string full = key(name);
  const local::weights::TensorView* view = file_->find(full);
  if (view == nullptr) throw AudioError::network("cannot find tensor " + full);
  const auto have = signed_shape(view->shape);
  if (have != shape) {
    throw AudioError::network("shape mismatch for " + full + ", expected " + dims_text(shape) + ", got " + dims_text(have));
  }
  if (view->dtype != local::weights::DType::F32 && view->dtype != local::weights::DType::F16 &&
      view->dtype != local::weights::DType::BF16) {
    throw AudioError::network("tensor " + full + " has dtype " + std::string(local::weights::dtype_name(view->dtype)) +
                   ", expected a float type");
  }
  return *view;
}

// The result is 32-bit float whatever the stored type, so half and bfloat16 files yield the same
// layers as a float32 one.
at::Tensor Scope::get(const std::string& name, std::vector<std::int64_t> shape) const {
  const local::weights::TensorView& view = find(name, shape);
  // The last branch can only be BF16, because find has already refused everything but F32, F16 and
  // BF16.
  const at::ScalarType stored = view.dtype == local::weights::DType::F32   ? at::kFloat
                                : view.dtype == local::weights::DType::F16 ? at::kHalf
                                                                           : at::kBFloat16;
  // held once: the copy stays, the file's pages go a part at a time as it is made
  return local::torch::copy_in_parts(view.bytes, stored, shape, at::kFloat,
                                     [this](std::span<const std::byte> part) { file_->release(part); });
}

// Raises the same errors as get but copies nothing, so a file can be refused before any weight is
// converted.
void Scope::check(const std::string& name, const std::vector<std::int64_t>& shape) const { (void)find(name, shape); }

// ---- snake and convolutions ----

Snake1d Snake1d::load(const Scope& s, std::int64_t channels) {
  at::Tensor alpha = s.get("alpha", {1, channels, 1});
  // Computed once here so that forward multiplies instead of dividing. The 1e-9 keeps an alpha of
  // 0 finite: the sine term is then 0 and the layer returns x.
  at::Tensor inverse = at::reciprocal(alpha + 1e-9F);
  return {std::move(alpha), std::move(inverse)};
}

at::Tensor Snake1d::forward(const at::Tensor& x) const {
  // x + sin(alpha x)^2 / (alpha + 1e-9), with one full-size buffer: the layers of the wave generator are
  // long along time, and every temporary of that size is written, read and freed once more.
  const at::Tensor a = alpha.to(x.scalar_type());
  // A Snake1d filled in without load has no stored inverse, so it is derived here. The sum and the
  // reciprocal are taken in alpha's own type before the cast to that of x.
  const at::Tensor inv = (inverse.defined() ? inverse : at::reciprocal(alpha + 1e-9F)).to(x.scalar_type());
  // This multiplication allocates the one buffer; everything after it works in place on y, so the
  // caller's x is left untouched.
  at::Tensor y = at::mul(a, x);
  y.sin_();
  y.mul_(y);
  y.mul_(inv);
  return y.add_(x);
}

at::Tensor Conv1d::forward(const at::Tensor& x) const {
  return at::conv1d(x, weight, bias, {stride}, {padding}, {dilation}, groups);
}

at::Tensor weight_norm(const at::Tensor& g, const at::Tensor& v) {
  // One norm for each slice along dimension 0, which is the output channel of a plain convolution
  // but the input channel of a transposed one. With g = 2 and a slice holding 3 and 4, the norm is
  // 5 and the weights become 1.2 and 1.6. The 1e-12 keeps an all-zero slice from dividing by zero.
  const at::Tensor norm = at::sqrt(v.pow(2).sum({1, 2}, /*keepdim=*/true) + 1e-12);
  return (g * v / norm).contiguous();
}

// Folds g and v into one plain weight at load, so forward pays nothing for the normalisation. The
// defaults of Conv1d for stride and groups stay in force.
Conv1d load_wn_conv1d(const Scope& s, std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t padding,
                      std::int64_t dilation) {
  const at::Tensor g = s.get("weight_g", {out, 1, 1});
  const at::Tensor v = s.get("weight_v", {out, in, kernel});
  Conv1d conv;
  conv.weight = weight_norm(g, v);
  conv.bias = s.get("bias", {out});
  conv.padding = padding;
  conv.dilation = dilation;
  return conv;
}

void check_wn_conv1d(const Scope& s, std::int64_t in, std::int64_t out, std::int64_t kernel) {
  s.check("weight_g", {out, 1, 1});
  s.check("weight_v", {out, in, kernel});
  s.check("bias", {out});
}

// Recasts the transposed convolution as one ordinary convolution with stride * out output
// channels, where channel group r holds the output steps t * stride + r. weight and bias must be
// set first, and must not change afterwards, since phases and phase_bias are copies that uncropped
// reads in their place.
void ConvTranspose1d::use_phases() {
  if (groups != 1) throw AudioError::network("ConvTranspose1d: phases need one group, got " + std::to_string(groups));
  const std::int64_t in = weight.size(0);
  const std::int64_t out = weight.size(1);
  const std::int64_t kernel = weight.size(2);
  // Rounded up so that each phase gets the same number of taps. A kernel of 11 with stride 5 gives
  // 3 taps, and the padding below fills the kernel out with 4 zeros to 15.
  const std::int64_t taps = (kernel + stride - 1) / stride;
  // Tap m * stride + r of the transposed kernel is tap (taps - 1 - m) of phase r's convolution.
  const at::Tensor padded = at::constant_pad_nd(weight, {0, taps * stride - kernel});  // (in, out, taps * stride)
  // Taps are flipped because a transposed convolution spreads an input step forward while conv1d
  // gathers from its window. The permutation puts stride before out, the order that uncropped
  // relies on when it splits the channels again.
  phases = padded.reshape({in, out, taps, stride}).flip({2}).permute({3, 1, 0, 2}).reshape({stride * out, in, taps}).contiguous();
  // The bias belongs to an output channel and not to a phase, so the whole vector is repeated once
  // for each phase in the same stride-then-out order.
  phase_bias = bias.defined() ? bias.repeat({stride}) : at::Tensor();
}

// The full output before padding is cut away, by either route. Callers crop it themselves, which
// lets a stretch of time choose its own window.
at::Tensor ConvTranspose1d::uncropped(const at::Tensor& x) const {
  const std::int64_t kernel = weight.size(2);
  const std::int64_t length = (x.size(2) - 1) * stride + kernel;
  if (!phases.defined()) return at::conv_transpose1d(x, weight, bias, {stride}, {0}, {0}, groups, {1});
  const std::int64_t taps = phases.size(2);
  const std::int64_t out = phases.size(0) / stride;
  const std::int64_t unit = 1;
  // Padding by taps - 1 at both ends lets the first and last input steps reach every output they
  // contribute to.
  const std::int64_t pad = taps - 1;
  const at::Tensor z = at::conv1d(x, phases, phase_bias, at::IntArrayRef(unit), at::IntArrayRef(pad),
                                  at::IntArrayRef(unit), 1);  // (B, stride * out, length + taps - 1)
  const std::int64_t steps = z.size(2);
  // Moving the phase axis last and merging it with time interleaves the phases. With 10 input
  // steps, stride 5 and kernel 11, the convolution gives 12 steps, the merge 60, and the crop
  // keeps (10 - 1) * 5 + 11 = 56; the last 4 came only from the zero taps.
  return z.reshape({x.size(0), stride, out, steps})
      .permute({0, 2, 3, 1})
      .reshape({x.size(0), out, steps * stride})
      .narrow(2, 0, length);
}

at::Tensor ConvTranspose1d::forward(const at::Tensor& x) const {
  // Output padding asks for steps that the phase route does not produce, so that case stays with
  // the library's transposed convolution.
  if (!phases.defined() || output_padding != 0) {
    return at::conv_transpose1d(x, weight, bias, {stride}, {padding}, {output_padding}, groups, {1});
  }
  // For 10 input steps, stride 5, kernel 11 and padding 3 this is 45 - 6 + 11 = 50, exactly stride
  // times the input.
  const std::int64_t length = (x.size(2) - 1) * stride - 2 * padding + weight.size(2);
  return uncropped(x).narrow(2, padding, length);
}

Linear Linear::load(const Scope& s, std::int64_t in, std::int64_t out, bool bias) {
  Linear l;
  l.weight = s.get("weight", {out, in});
  if (bias) l.bias = s.get("bias", {out});
  return l;
}

void Linear::check(const Scope& s, std::int64_t in, std::int64_t out, bool bias) {
  s.check("weight", {out, in});
  if (bias) s.check("bias", {out});
}

at::Tensor Linear::forward(const at::Tensor& x) const { return at::linear(x, weight, bias); }

LayerNorm LayerNorm::load(const Scope& s, std::int64_t dim) {
  return {s.get("weight", {dim}), s.get("bias", {dim}), dim};
}

// Normalises over the last dimension, so callers must bring the channels there first.
at::Tensor LayerNorm::forward(const at::Tensor& x) const { return at::layer_norm(x, {dim}, weight, bias, 1e-6); }

// ---- stretches of time ----

std::int64_t stretch_count(std::int64_t steps, std::int64_t reach, std::int64_t work, const Stretches& s) {
  // A whole layer on every thread runs as fast as its stretches, which also pay for their reach.
  if (s.threads <= s.lockstep) return 1;
  // The steps a piece needs to hold at least shortest_work multiply-adds, rounded up. If
  // shortest_work were 1000000 and work 1000, a piece would take 1000 steps; 10000 steps then
  // allow 10 pieces, provided the reach asks for no more and twice the thread count is at least
  // 10.
  const std::int64_t per_work = work > 0 ? (s.shortest_work + work - 1) / work : 1;
  // A piece must also be several times longer than its reach, since the steps it reads beyond its
  // ends are computed again by its neighbours.
  const std::int64_t shortest = std::max<std::int64_t>({per_work, s.reaches * reach, 1});
  const std::int64_t most = std::min<std::int64_t>(steps / shortest, 2 * static_cast<std::int64_t>(s.threads));
  // Splitting into no more pieces than lockstep gains nothing over the whole layer, so such a
  // count falls back to 1.
  return most > s.lockstep ? most : 1;
}

namespace {

/// What splitting a layer along time needs to know of it.
struct Span {
  std::int64_t channels = 0;  // of its output
  std::int64_t scale = 1;     // output steps an input step
  std::int64_t reach = 0;     // output steps it reads beyond its own on either side
  std::int64_t work = 0;      // multiply-adds an output step
};

// The larger of what an output step reads to its left (padding) and to its right (span - padding).
// Kernel 7 with dilation 9 and padding 27 has a span of 54 and so a reach of 27. It only guides
// the piece count; conv_stretch works out the exact window itself.
std::int64_t reach_of(const Conv1d& conv) {
  const std::int64_t span = (conv.weight.size(2) - 1) * conv.dilation;
  return std::max(conv.padding, span - conv.padding);
}

/// The output over [a, b) of a stride-1 convolution of pre(x), from x over the stretch and the
/// convolution's reach, with zeros where the whole layer pads.
template <class Pre>
at::Tensor conv_stretch(const Conv1d& conv, const at::Tensor& x, std::int64_t a, std::int64_t b, const Pre& pre) {
  const std::int64_t span = (conv.weight.size(2) - 1) * conv.dilation;
  // The window [from, to) is given in input steps and may run past either end of x. It is b - a +
  // span long, so an unpadded convolution over it returns exactly b - a steps. For kernel 7,
  // dilation 3, padding 9 and the stretch [0, 100) it is [-9, 109), which leaves 9 zeros to add on
  // the left.
  const std::int64_t from = a - conv.padding;
  const std::int64_t to = b - conv.padding + span;
  const std::int64_t lo = std::max<std::int64_t>(0, from);
  const std::int64_t hi = std::min(x.size(2), to);
  at::Tensor h = pre(x.narrow(2, lo, hi - lo));
  // Zeros go in after pre, as they do when the whole layer pads its already activated input. Inner
  // stretches have real neighbours on both sides and add none.
  if (lo > from || hi < to) h = at::constant_pad_nd(h, {lo - from, to - hi});
  const std::int64_t unit = 1;
  const std::int64_t none = 0;
  return at::conv1d(h, conv.weight, conv.bias, at::IntArrayRef(unit), at::IntArrayRef(none),
                    at::IntArrayRef(conv.dilation), conv.groups);
}

// Serves as pre where no activation comes before the convolution.
at::Tensor same(const at::Tensor& t) { return t; }

/// The output of a layer over the `x.size(2)` input steps of x: whole() on the operations' threads, or
/// the stretches piece(a, b) computes for the input steps [a, b), joined along time.
template <class Whole, class Piece>
at::Tensor along_time(const Stretches& s, const at::Tensor& x, const Span& span, const Whole& whole,
                      const Piece& piece) {
  const std::int64_t length = x.size(2);
  // Capped at the number of input steps so that no piece is empty; empty input gives 0 and takes
  // the whole() path.
  const std::int64_t count = std::min(length, stretch_count(length * span.scale, span.reach, span.work, s));
  if (count <= 1) return whole();
  // Left uninitialised, which is sound only because the pieces together write every step.
  at::Tensor out = at::empty({x.size(0), span.channels, length * span.scale}, x.options());
  local::torch::backend::for_pieces(
      count, s.threads,
      [&](std::int64_t i) {
        // Neighbouring pieces share the same bound, so there is neither gap nor overlap: 10 steps
        // in 3 pieces are [0, 3), [3, 6) and [6, 10). Each piece writes a range of its own in out,
        // so the copies need no lock.
        const std::int64_t a = length * i / count;
        const std::int64_t b = length * (i + 1) / count;
        out.narrow(2, a * span.scale, (b - a) * span.scale).copy_(piece(a, b));
      },
      s.spin);
  return out;
}

}  // namespace

// ---- residual unit ----

ResidualUnit ResidualUnit::load(const Scope& s, std::int64_t dim, std::int64_t dilation) {
  ResidualUnit u;
  u.snake0 = Snake1d::load(s / "block.0", dim);
  // Kernel 7 spans 6 * dilation steps, so a padding of 3 * dilation on each side keeps the length
  // and lets the input be added back.
  u.conv1 = load_wn_conv1d(s / "block.1", dim, dim, 7, 3 * dilation, dilation);
  u.snake2 = Snake1d::load(s / "block.2", dim);
  u.conv3 = load_wn_conv1d(s / "block.3", dim, dim, 1, 0, 1);
  return u;
}

at::Tensor ResidualUnit::forward(const at::Tensor& x) const {
  const at::Tensor y = conv3.forward(snake2.forward(conv1.forward(snake0.forward(x))));
  const std::int64_t tx = x.size(2);
  const std::int64_t ty = y.size(2);
  at::Tensor sum = y;  // the convolution's own fresh output takes the sum
  // When the convolutions shorten the signal, the input is cropped around its centre to fit: 100
  // steps against 94 start at step 3.
  if (ty < tx) return sum.add_(x.narrow(2, (tx - ty) / 2, ty));
  return sum.add_(x);
}

// ---- norms ----

NormVariant NormVariant::load(const Scope& s, std::int64_t dim, std::optional<std::int64_t> condition_dim) {
  // Exactly one form is filled in: scale and shift layers driven by a condition, or a plain layer
  // norm whose weights sit directly under s. forward tells them apart by whether layer is set.
  NormVariant n;
  n.dim = dim;
  if (condition_dim) {
    n.scale = Linear::load(s / "scale", *condition_dim, dim);
    n.shift = Linear::load(s / "shift", *condition_dim, dim);
  } else {
    n.layer = LayerNorm::load(s, dim);
  }
  return n;
}

void NormVariant::check(const Scope& s, std::int64_t dim, std::optional<std::int64_t> condition_dim) {
  if (condition_dim) {
    Linear::check(s / "scale", *condition_dim, dim);
    Linear::check(s / "shift", *condition_dim, dim);
  } else {
    s.check("weight", {dim});
    s.check("bias", {dim});
  }
}

namespace {

void expect_rank(const at::Tensor& t, std::int64_t rank) {
  if (t.dim() != rank) {
    throw AudioError::network("unexpected rank, expected: " + std::to_string(rank) + ", got: " + std::to_string(t.dim()) +
                   " (" + dims_text(t.sizes().vec()) + ")");
  }
}

}  // namespace

at::Tensor NormVariant::forward(const at::Tensor& x, const std::optional<at::Tensor>& condition) const {
  // The plain form ignores a condition even when one is passed; Decoder::forward refuses that
  // combination earlier.
  if (layer) return layer->forward(x);
  if (!condition) throw AudioError::network("NormVariant::Ada requires a condition tensor, got None");
  const at::Tensor& c = *condition;
  expect_rank(x, 3);
  if (x.size(2) != dim) {
    throw AudioError::network("AdaLayerNorm: last dim mismatch, expected " + std::to_string(dim) + ", got " +
                   std::to_string(x.size(2)));
  }
  expect_rank(c, 2);
  if (x.size(0) != c.size(0)) {
    throw AudioError::network("AdaLayerNorm: batch mismatch between x (" + std::to_string(x.size(0)) + ") and condition (" +
                   std::to_string(c.size(0)) + ")");
  }
  // Mean and variance are taken in 32-bit float even when x is narrower, and only the normalised
  // result goes back to the type of x.
  const at::Tensor x32 = x.to(at::kFloat);
  const at::Tensor xc = x32 - x32.mean({-1}, true);
  const at::Tensor var = xc.pow(2).mean({-1}, true);
  const at::Tensor normed = (xc * at::rsqrt(var + 1e-6)).to(x.scalar_type());
  // The condition is (batch, condition width), so each batch item has one scale and one shift per
  // channel; the added axis of size 1 spreads them over all time steps.
  const at::Tensor s = scale.forward(c).unsqueeze(1);
  const at::Tensor h = shift.forward(c).unsqueeze(1);
  return normed * s + h;
}

// ---- ConvNeXt and the backbone ----

at::Tensor ConvNeXtBlock::forward(const at::Tensor& h, const std::optional<at::Tensor>& condition) const {
  return after_dwconv(dwconv.forward(h), h, condition);
}

// Everything past the depthwise convolution looks at one time step at a time, so it can run on a
// stretch. conv and h must cover the same steps, since h is added back at the end.
at::Tensor ConvNeXtBlock::after_dwconv(const at::Tensor& conv, const at::Tensor& h,
                                       const std::optional<at::Tensor>& condition) const {
  at::Tensor y = norm.forward(conv.transpose(1, 2).contiguous(), condition);
  y = at::gelu(pwconv1.forward(y), "tanh");
  y = pwconv2.forward(y);
  if (gamma) y = y * *gamma;
  return h + y.transpose(1, 2);
}

VocosBackbone VocosBackbone::load(const Scope& s, std::int64_t input_channels, std::int64_t dim,
                                  std::int64_t intermediate, std::int64_t num_layers, bool layer_scale,
                                  std::optional<std::int64_t> condition_dim) {
  VocosBackbone b;
  b.embed.weight = s.get("embed.weight", {dim, input_channels, 7});
  b.embed.bias = s.get("embed.bias", {dim});
  b.embed.padding = 3;
  b.norm = NormVariant::load(s / "norm", dim, condition_dim);
  for (std::int64_t i = 0; i < num_layers; ++i) {
    const Scope block = s / ("convnext." + std::to_string(i));
    ConvNeXtBlock c;
    c.dwconv.weight = block.get("dwconv.weight", {dim, 1, 7});
    c.dwconv.bias = block.get("dwconv.bias", {dim});
    // Three steps on each side match kernel 7 and keep the length. With groups equal to dim, each
    // channel is filtered alone, hence the 1 in the weight's shape.
    c.dwconv.padding = 3;
    c.dwconv.groups = dim;
    c.norm = NormVariant::load(block / "norm", dim, condition_dim);
    c.pwconv1 = Linear::load(block / "pwconv1", dim, intermediate);
    c.pwconv2 = Linear::load(block / "pwconv2", intermediate, dim);
    // One factor per channel; it is applied while the channels are last, so it broadcasts without
    // a reshape.
    if (layer_scale) c.gamma = block.get("gamma", {dim});
    b.convnext.push_back(std::move(c));
  }
  b.final_layer_norm = LayerNorm::load(s / "final_layer_norm", dim);
  return b;
}

// Follows load name for name and shape for shape. A tensor added to one has to be added to the
// other, or a file could pass the check and still fail to load.
void VocosBackbone::check(const Scope& s, std::int64_t input_channels, std::int64_t dim, std::int64_t intermediate,
                          std::int64_t num_layers, bool layer_scale, std::optional<std::int64_t> condition_dim) {
  s.check("embed.weight", {dim, input_channels, 7});
  s.check("embed.bias", {dim});
  NormVariant::check(s / "norm", dim, condition_dim);
  for (std::int64_t i = 0; i < num_layers; ++i) {
    const Scope block = s / ("convnext." + std::to_string(i));
    block.check("dwconv.weight", {dim, 1, 7});
    block.check("dwconv.bias", {dim});
    NormVariant::check(block / "norm", dim, condition_dim);
    Linear::check(block / "pwconv1", dim, intermediate);
    Linear::check(block / "pwconv2", intermediate, dim);
    if (layer_scale) block.check("gamma", {dim});
  }
  s.check("final_layer_norm.weight", {dim});
  s.check("final_layer_norm.bias", {dim});
}

at::Tensor VocosBackbone::forward(const at::Tensor& x, const std::optional<at::Tensor>& condition,
                                  const Stretches& stretches) const {
  // The norm works within a single time step, so normalising a stretch gives the same values as
  // normalising the whole and taking that stretch.
  const auto normed = [&](const at::Tensor& y) {
    return norm.forward(y.transpose(1, 2).contiguous(), condition).transpose(1, 2);
  };
  at::Tensor h = along_time(
      stretches, x, {embed.weight.size(0), 1, reach_of(embed), embed.weight.numel()},
      [&] { return normed(embed.forward(x)).contiguous(); },
      [&](std::int64_t a, std::int64_t b) { return normed(conv_stretch(embed, x, a, b, same)); });
  for (const ConvNeXtBlock& block : convnext) {
    const at::Tensor in = h;
    // Multiply-adds for one output step. With dim 384 and intermediate 2048 that is 2688 + 786432
    // + 786432 = 1575552, nearly all of it in the two linear layers.
    const std::int64_t work = block.dwconv.weight.numel() + block.pwconv1.weight.numel() + block.pwconv2.weight.numel();
    h = along_time(
        stretches, in, {in.size(1), 1, reach_of(block.dwconv), work}, [&] { return block.forward(in, condition); },
        [&](std::int64_t a, std::int64_t b) {
          // The convolution reads past the stretch through conv_stretch, while the residual takes
          // only the stretch itself, so both sides have b - a steps.
          return block.after_dwconv(conv_stretch(block.dwconv, in, a, b, same), in.narrow(2, a, b - a), condition);
        });
  }
  return final_layer_norm.forward(h.transpose(1, 2).contiguous()).transpose(1, 2).contiguous();
}

// ---- sampling blocks and the feature decoder ----

SamplingBlock SamplingBlock::load(const Scope& s, std::int64_t dim, std::int64_t groups, std::size_t upsample_scale,
                                  std::size_t downsample_scale) {
  SamplingBlock b;
  b.upsample_scale = upsample_scale;
  b.downsample_scale = downsample_scale;
  if (upsample_scale >= 2) {
    const auto sc = static_cast<std::int64_t>(upsample_scale);
    ConvTranspose1d t;
    t.weight = s.get("de_conv_upsampler.1.weight", {dim, dim / groups, 2 * sc});
    t.bias = s.get("de_conv_upsampler.1.bias", {dim});
    t.stride = sc;
    // Chosen with output_padding so that T steps become exactly sc * T. For sc = 3 the padding is
    // 2 and the output padding 1: (T - 1) * 3 - 4 + 6 + 1 = 3T. forward adds the result to a plain
    // repeat of that same length.
    t.padding = sc / 2 + sc % 2;
    t.output_padding = sc % 2;
    t.groups = groups;
    b.de_conv_upsampler = std::move(t);
  }
  if (downsample_scale >= 2) {
    const auto sc = static_cast<std::int64_t>(downsample_scale);
    Conv1d c;
    c.weight = s.get("conv_downsampler.1.weight", {dim, dim / groups, 2 * sc});
    c.bias = s.get("conv_downsampler.1.bias", {dim});
    c.stride = sc;
    // Makes the strided convolution as long as the average pools it is summed with: for sc = 2 and
    // 10 steps, padding 1 and kernel 4 give (10 + 2 - 4) / 2 + 1 = 5.
    c.padding = sc - sc / 2;
    c.groups = groups;
    b.conv_downsampler = std::move(c);
  }
  return b;
}

void SamplingBlock::check(const Scope& s, std::int64_t dim, std::int64_t groups, std::size_t upsample_scale,
                          std::size_t downsample_scale) {
  if (upsample_scale >= 2) {
    s.check("de_conv_upsampler.1.weight", {dim, dim / groups, 2 * static_cast<std::int64_t>(upsample_scale)});
    s.check("de_conv_upsampler.1.bias", {dim});
  }
  if (downsample_scale >= 2) {
    s.check("conv_downsampler.1.weight", {dim, dim / groups, 2 * static_cast<std::int64_t>(downsample_scale)});
    s.check("conv_downsampler.1.bias", {dim});
  }
}

// Repeats each step s times in place, so the steps a, b with s = 2 become a, a, b, b and not a, b,
// a, b. The expand only makes a view; the reshape then merges the new axis into time.
at::Tensor repeat_interleave_dim2(const at::Tensor& x, std::int64_t s) {
  if (x.dim() < 3) throw AudioError::network("repeat_interleave_dim2: expected >=3D tensor, got " + dims_text(x.sizes().vec()));
  std::vector<std::int64_t> expanded = x.sizes().vec();
  expanded.insert(expanded.begin() + 3, s);
  std::vector<std::int64_t> merged = x.sizes().vec();
  merged[2] *= s;
  return x.unsqueeze(3).expand(expanded).reshape(merged);
}

at::Tensor SamplingBlock::forward(const at::Tensor& x) const {
  at::Tensor repeat = x;
  at::Tensor upmerge = x;
  if (upsample_scale >= 2) {
    repeat = repeat_interleave_dim2(x, static_cast<std::int64_t>(upsample_scale));
    if (!de_conv_upsampler) throw AudioError::network("SamplingBlock: de_conv_upsampler missing despite upsample_scale > 1");
    upmerge = repeat + de_conv_upsampler->forward(at::leaky_relu(x, 0.2));
  }
  at::Tensor conv = upmerge;
  at::Tensor skip2 = upmerge;
  at::Tensor skip1 = repeat;
  if (downsample_scale >= 2) {
    if (!conv_downsampler) throw AudioError::network("SamplingBlock: conv_downsampler missing despite downsample_scale > 1");
    const auto s = static_cast<std::int64_t>(downsample_scale);
    conv = conv_downsampler->forward(at::leaky_relu(upmerge, 0.2));
    skip2 = at::avg_pool1d(upmerge, {s}, {s});
    skip1 = at::avg_pool1d(repeat, {s}, {s});
  }
  // With both scales below 2, all three terms are x itself and the block returns 3x. It is not an
  // identity and cannot be skipped, even for a ratio of 1.
  return (conv + skip2 + skip1).contiguous();
}

namespace {

std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

std::optional<std::int64_t> condition_of(const FeatureCodecConfig& c) {
  if (!c.condition_dim) return std::nullopt;
  return i64(*c.condition_dim);
}

}  // namespace

Decoder Decoder::load(const Scope& s, const FeatureCodecConfig& c) {
  Decoder d;
  const std::int64_t dim = i64(c.dim);
  d.linear_pre = Linear::load(s / "linear_pre", i64(c.in_channels), dim);
  for (std::size_t i = 0; i < c.ratios.size(); ++i) {
    const Scope pair = s / ("downsample." + std::to_string(i));
    // Groups equal to dim make the sampling convolution depthwise. Despite the downsample name in
    // the file, the ratio is passed as the upsampling scale and the downsampling scale is fixed at
    // 1.
    SamplingBlock block = SamplingBlock::load(pair / "0", dim, dim, c.ratios[i], 1);
    VocosBackbone backbone = VocosBackbone::load(pair / "1", dim, dim, i64(c.intermediate_dim), 2, true, std::nullopt);
    d.downsample.emplace_back(std::move(block), std::move(backbone));
  }
  // The only backbone that takes the condition; those inside the downsample pairs are loaded with
  // plain norms.
  d.vocos_backbone = VocosBackbone::load(s / "vocos_backbone", dim, dim, i64(c.intermediate_dim), i64(c.num_layers),
                                         c.num_layers != 0, condition_of(c));
  d.linear = Linear::load(s / "linear", dim, i64(c.out_channels));
  d.conditioned = c.condition_dim.has_value();
  return d;
}

void Decoder::check(const Scope& s, const FeatureCodecConfig& c) {
  const std::int64_t dim = i64(c.dim);
  Linear::check(s / "linear_pre", i64(c.in_channels), dim);
  for (std::size_t i = 0; i < c.ratios.size(); ++i) {
    const Scope pair = s / ("downsample." + std::to_string(i));
    SamplingBlock::check(pair / "0", dim, dim, c.ratios[i], 1);
    VocosBackbone::check(pair / "1", dim, dim, i64(c.intermediate_dim), 2, true, std::nullopt);
  }
  VocosBackbone::check(s / "vocos_backbone", dim, dim, i64(c.intermediate_dim), i64(c.num_layers), c.num_layers != 0,
                       condition_of(c));
  Linear::check(s / "linear", dim, i64(c.out_channels));
}

at::Tensor Decoder::forward(const at::Tensor& x, const std::optional<at::Tensor>& condition,
                            const Stretches& stretches) const {
  // Without this test the plain norms would drop the condition silently. The opposite case, a
  // conditioned decoder called without one, is caught in NormVariant::forward.
  if (condition && !conditioned) {
    throw AudioError::network(
        "Decoder::forward: this decoder was loaded with condition_dim=None, but a condition tensor was provided");
  }
  at::Tensor h = linear_pre.forward(x.transpose(1, 2).contiguous()).transpose(1, 2).contiguous();
  for (const auto& [block, backbone] : downsample) h = backbone.forward(block.forward(h), std::nullopt, stretches);
  h = vocos_backbone.forward(h, condition, stretches);
  return linear.forward(h.transpose(1, 2).contiguous()).transpose(1, 2).contiguous();
}

// ---- the wave generator ----

WaveGenerator WaveGenerator::load(const Scope& s, const WaveGeneratorConfig& c) {
  if (c.rates.size() != c.kernel_sizes.size()) {
    throw AudioError::network("WaveGenerator: rates.len() (" + std::to_string(c.rates.size()) + ") != kernel_sizes.len() (" +
                   std::to_string(c.kernel_sizes.size()) + ")");
  }
  WaveGenerator g;
  // The width is halved by each block, so a start of 1536 runs 768, 384, 192, 96 over four rates.
  std::int64_t width = i64(c.channels);
  g.input_conv = load_wn_conv1d(s / "model.0", i64(c.in_channels), width, 7, 3, 1);
  for (std::size_t n = 0; n < c.rates.size(); ++n) {
    const std::int64_t k = i64(c.kernel_sizes[n]);
    const std::int64_t stride = i64(c.rates[n]);
    if (k < stride) {
      throw AudioError::network("DecoderBlock: kernel_size (" + std::to_string(k) + ") must be >= stride (" +
                     std::to_string(stride) + ") to apply upstream's padding formula (k - s) / 2");
    }
    const Scope block = s / ("model." + std::to_string(n + 1));
    const std::int64_t out = width / 2;
    DecoderBlock b;
    b.snake = Snake1d::load(block / "block.0", width);
    const Scope up = block / "block.1";
    // A transposed convolution keeps its input channels in dimension 0, so weight_g has one entry
    // for each of width inputs.
    b.upsample.weight = weight_norm(up.get("weight_g", {width, 1, 1}), up.get("weight_v", {width, out, k}));
    b.upsample.bias = up.get("bias", {out});
    b.upsample.stride = stride;
    // When k - stride is even, this makes the output exactly stride times the input: kernel 11
    // with stride 5 gives padding 3.
    b.upsample.padding = (k - stride) / 2;
    // As one convolution where that is faster: measured on libtorch, all but the widest input
    // (1536 channels of 16 taps, where the product of the phases' long weight by a short input is slower).
    if (width * k < 16384) b.upsample.use_phases();
    const std::int64_t dilations[] = {1, 3, 9};
    for (std::size_t r = 0; r < 3; ++r) {
      // The residual units are named from block.2 on, after the snake at block.0 and the
      // upsampling at block.1.
      b.residuals.push_back(ResidualUnit::load(block / ("block." + std::to_string(r + 2)), out, dilations[r]));
    }
    g.blocks.push_back(std::move(b));
    width = out;
  }
  const std::size_t last = c.rates.size();
  // The blocks take model.1 onward, so with four rates the final snake is model.5 and the output
  // convolution model.6.
  g.final_snake = Snake1d::load(s / ("model." + std::to_string(last + 1)), width);
  g.output_conv = load_wn_conv1d(s / ("model." + std::to_string(last + 2)), width, 1, 7, 3, 1);
  return g;
}

at::Tensor WaveGenerator::forward(const at::Tensor& x, const StepCheck& step, const Stretches& stretches) const {
  at::Tensor h = along_time(
      stretches, x, {input_conv.weight.size(0), 1, reach_of(input_conv), input_conv.weight.numel()},
      [&] { return input_conv.forward(x); },
      [&](std::int64_t a, std::int64_t b) { return conv_stretch(input_conv, x, a, b, same); });
  for (const DecoderBlock& block : blocks) {
    // Runs on the calling thread between blocks, not inside a piece, so whatever it throws leaves
    // forward directly.
    if (step) step();
    const ConvTranspose1d& up = block.upsample;
    const std::int64_t stride = up.stride;
    const std::int64_t kernel = up.weight.size(2);
    // Stretches of the input map onto stretches of the output where the output is `stride` steps an
    // input step (the padding takes (kernel - stride) / 2 at each end).
    const Stretches up_stretches = kernel - 2 * up.padding == stride ? stretches : Stretches{};
    const at::Tensor in = h;
    // numel / stride is the cost of one output step, as each input step touches the whole kernel
    // but yields stride outputs.
    h = along_time(
        up_stretches, in, {up.weight.size(1) * up.groups, stride, kernel, up.weight.numel() / stride},
        [&] { return up.forward(block.snake.forward(in)); },
        [&](std::int64_t a, std::int64_t b) {
          // The input steps that can touch the outputs [a * stride, b * stride). For stride 5,
          // kernel 11, padding 3 and the stretch [10, 20), lo is 8 and hi is 21. Rounding up may
          // take in one step more than needed, which costs a little time but does not change the
          // values.
          const std::int64_t lo = std::max<std::int64_t>(0, a - (kernel - 1 - up.padding + stride - 1) / stride);
          const std::int64_t hi = std::min(in.size(2), (b * stride - 1 + up.padding) / stride + 1);
          const at::Tensor y = up.uncropped(block.snake.forward(in.narrow(2, lo, hi - lo)));
          // Skips the outputs of the extra leading steps and the layer's own padding. In the same
          // example that is (10 - 8) * 5 + 3 = 13 steps, after which 50 are kept.
          return y.narrow(2, (a - lo) * stride + up.padding, (b - a) * stride);
        });
    for (const ResidualUnit& unit : block.residuals) {
      const at::Tensor r = h;
      const std::int64_t work = unit.conv1.weight.numel() + unit.conv3.weight.numel();
      h = along_time(
          stretches, r, {r.size(1), 1, reach_of(unit.conv1), work}, [&] { return unit.forward(r); },
          [&](std::int64_t a, std::int64_t b) {
            // The snake runs inside conv_stretch so that it also covers the steps read beyond the
            // stretch.
            const auto snake0 = [&](const at::Tensor& t) { return unit.snake0.forward(t); };
            const at::Tensor y = unit.conv3.forward(unit.snake2.forward(conv_stretch(unit.conv1, r, a, b, snake0)));
            return y.add_(r.narrow(2, a, b - a));
          });
    }
  }
  const at::Tensor last = h;
  return along_time(
      stretches, last, {output_conv.weight.size(0), 1, reach_of(output_conv), output_conv.weight.numel()},
      [&] { return at::tanh(output_conv.forward(final_snake.forward(last))); },
      [&](std::int64_t a, std::int64_t b) {
        const auto snake = [&](const at::Tensor& t) { return final_snake.forward(t); };
        // tanh keeps the samples within [-1, 1]; it can work in place because the convolution's
        // output is a new tensor.
        return conv_stretch(output_conv, last, a, b, snake).tanh_();
      });
}

}  // namespace ploven::audio::spark::net
