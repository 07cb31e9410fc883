/*
 * Turns mono PCM into codebook indices and back with ATen tensors. Loading walks the checkpoint's
 * key tree through `WeightReader`, each part asking for its tensors by exact shape, so a wrong
 * checkpoint fails at build time and not in the first encode. Encoding runs the convolutional
 * encoder, then lets the quantizers take turns on what the earlier ones left over; decoding sums
 * their contributions and runs the decoder. `DacModel` wraps these paths in `guarded` and
 * inference mode, and the loaded tensors are only read afterwards, which is what lets calls
 * overlap.
 */
#include "audio/codec/library/dac_model.h"

#include <c10/core/InferenceMode.h>

#include <sstream>
#include <stdexcept>

#include "audio/library/conv_blocks.h"
#include "local/torch/entry.h"
#include "local/torch/library/copy_parts.h"

namespace ploven::audio::dac::library {

namespace {

// The product must stay equal to `kDacHop`: 2 · 4 · 8 · 8 = 512. The decoder undoes the same
// strides in reverse.
constexpr std::array<int64_t, 4> kEncoderStrides{2, 4, 8, 8};
constexpr std::array<int64_t, 4> kDecoderStrides{8, 8, 4, 2};
// With kernel 7, a unit of dilation d widens the view by 6d, so three units in a row see 1 + 6 ·
// (1 + 3 + 9) = 79 positions at their block's rate.
constexpr std::array<int64_t, 3> kDilations{1, 3, 9};
constexpr int64_t kCodebookDim = 8;

std::string shape_text(const std::vector<int64_t>& shape) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << "]";
  return out.str();
}

// The row-wise normalisation of the quantizer: each row over its norm plus 1e-12.
at::Tensor l2_normalize(const at::Tensor& m) { return m / (m.pow(2).sum(1, true).sqrt() + 1e-12); }

// Runs `body`, turning ATen's errors into the network's own.
template <class F>
auto guarded(F&& body) {
  // Only c10::Error is translated. An AudioError raised inside, or whatever a step check throws to
  // cancel, passes through with its type intact.
  try {
    return body();
  } catch (const c10::Error& e) {
    throw AudioError::network(e.what_without_backtrace());
  }
}

}  // namespace

// The empty prefix is the root and adds no leading dot: "encoder" from the root, then
// "encoder.block", then "encoder.block.0".
WeightReader WeightReader::child(std::string_view segment) const {
  return {*source_, prefix_.empty() ? std::string(segment) : prefix_ + "." + std::string(segment)};
}

// Checks run in the order presence, shape, element type, byte count, and the first that fails
// names the full key. The bytes are touched only once all four hold.
at::Tensor WeightReader::get(std::string_view name, std::vector<int64_t> shape) const {
  const std::string key = prefix_.empty() ? std::string(name) : prefix_ + "." + std::string(name);
  const std::optional<WeightView> view = source_->find(key);
  if (!view) throw AudioError::network("cannot find tensor " + key);
  const std::vector<int64_t> stored(view->shape.begin(), view->shape.end());
  if (stored != shape) {
    throw AudioError::network("shape mismatch for " + key + ", expected " + shape_text(shape) + ", got " +
                         shape_text(stored));
  }
  at::ScalarType type;
  std::size_t width;
  if (view->dtype == "F32") {
    type = at::kFloat, width = 4;
  } else if (view->dtype == "F16") {
    type = at::kHalf, width = 2;
  } else if (view->dtype == "BF16") {
    type = at::kBFloat16, width = 2;
  } else {
    throw AudioError::network("tensor " + key + " has element type " + std::string(view->dtype) +
                         ", expected F32, F16 or BF16");
  }
  const int64_t elements = c10::multiply_integers(shape);
  // The shape and the bytes come separately from the source, so they are compared before the copy
  // reads by shape. An F32 tensor of [64, 1, 7] has 448 elements and must hold 1792 bytes; as F16
  // or BF16, 896.
  if (view->bytes.size() != static_cast<std::size_t>(elements) * width) {
    throw AudioError::network("tensor " + key + " holds " + std::to_string(view->bytes.size()) + " bytes, expected " +
                         std::to_string(static_cast<std::size_t>(elements) * width));
  }
  // held once: the copy stays, the file's pages go a part at a time as it is made
  return local::torch::copy_in_parts(view->bytes, type, shape, at::kFloat,
                                     [this](std::span<const std::byte> part) { source_->release(part); });
}

// Folds the stored pair `weight_g` (magnitude) and `weight_v` (direction) into one weight, so
// `forward` is a plain convolution. The bias has one value per output channel in both layouts.
DacConv DacConv::load(const WeightReader& at, int64_t in, int64_t out, int64_t kernel, int64_t stride,
                      int64_t padding, int64_t dilation, bool transposed) {
  DacConv conv;
  // A transposed convolution stores (in, out, kernel) and normalises per input channel.
  const int64_t first = transposed ? in : out;
  const int64_t second = transposed ? out : in;
  // For the full-size decoder's first upsampling (1536 channels in, 768 out, kernel 16) this asks
  // for g of [1536, 1, 1] and v of [1536, 768, 16].
  const at::Tensor g = at.get("weight_g", {first, 1, 1});
  const at::Tensor v = at.get("weight_v", {first, second, kernel});
  conv.bias = at.get("bias", {out});
  conv.weight = transposed ? audio::library::wn_conv_transpose1d_weight(v, g, 0.0)
                           : audio::library::wn_conv1d_weight(v, g, 0.0);
  conv.stride = stride;
  conv.padding = padding;
  conv.dilation = dilation;
  conv.transposed = transposed;
  return conv;
}

at::Tensor DacConv::forward(const at::Tensor& x) const {
  // The argument order differs from conv1d: output padding 0 and groups 1 come before the
  // dilation.
  if (transposed) return at::conv_transpose1d(x, weight, bias, stride, padding, 0, 1, dilation);
  return at::conv1d(x, weight, bias, stride, padding, dilation);
}

// One alpha per channel; the outer dimensions of 1 broadcast it over batch and time.
DacSnake DacSnake::load(const WeightReader& at, int64_t channels) { return {at.get("alpha", {1, channels, 1})}; }

at::Tensor DacSnake::forward(const at::Tensor& x) const { return audio::library::snake(x, alpha); }

// The child numbers are positions in the checkpoint's sequence, activations included, so they are
// part of the key format. Padding 3 · dilation keeps the length with kernel 7: N + 6d − 6d = N.
DacResidualUnit DacResidualUnit::load(const WeightReader& at, int64_t channels, int64_t dilation) {
  const WeightReader block = at.child("block");
  DacResidualUnit unit;
  unit.snake1 = DacSnake::load(block.child(0), channels);
  unit.conv1 = DacConv::load(block.child(1), channels, channels, 7, 1, 3 * dilation, dilation);
  unit.snake2 = DacSnake::load(block.child(2), channels);
  unit.conv2 = DacConv::load(block.child(3), channels, channels, 1);
  return unit;
}

at::Tensor DacResidualUnit::forward(const at::Tensor& x) const {
  // The sum below is made in place in `y`. That is allowed because `y` is the fresh output of
  // `conv2`; `x` still belongs to the caller and must not be written.
  at::Tensor y = conv2.forward(snake2.forward(conv1.forward(snake1.forward(x))));
  const int64_t cut = x.size(-1) - y.size(-1);
  // Would centre the shortcut on a shorter output. With the paddings set in `load` the cut is 0
  // and the plain sum runs.
  if (cut >= 2) return y.add_(x.narrow(-1, cut / 2, y.size(-1)));
  return y.add_(x);
}

// The units work at the incoming channel count, half of `out_channels`; only the closing
// convolution doubles the channels and shortens the time axis.
DacEncoderBlock DacEncoderBlock::load(const WeightReader& at, int64_t out_channels, int64_t stride) {
  const WeightReader block = at.child("block");
  const int64_t half = out_channels / 2;
  DacEncoderBlock b;
  for (std::size_t i = 0; i < 3; ++i) b.units[i] = DacResidualUnit::load(block.child(i), half, kDilations[i]);
  b.snake = DacSnake::load(block.child(3), half);
  // For an even stride s this gives ⌊(N + s − 2s) / s⌋ + 1 = ⌊N / s⌋ steps. Over the four blocks,
  // 1535 samples become 767, 191, 23 and 2. With 511 the last block gets 7 steps, padded to 15,
  // too few for its kernel of 16; hence the minimum of one hop.
  b.conv = DacConv::load(block.child(4), half, out_channels, 2 * stride, stride, stride - stride / 2);
  return b;
}

at::Tensor DacEncoderBlock::forward(const at::Tensor& x) const {
  at::Tensor y = x;
  for (const auto& unit : units) y = unit.forward(y);
  return conv.forward(snake.forward(y));
}

template <class Block>
at::Tensor DacBlockChain<Block>::forward(const at::Tensor& x, const StepCheck& step) const {
  at::Tensor y = first.forward(x);
  for (const Block& block : blocks) {
    // An empty `StepCheck` is allowed and has to be tested for, since calling an empty
    // std::function throws. The opening convolution has already run by the first check.
    if (step) step();
    y = block.forward(y);
  }
  return last.forward(snake.forward(y));
}

// The header only declares `forward`, so both instantiations have to be emitted here for callers
// in other translation units to link.
template struct DacBlockChain<DacEncoderBlock>;
template struct DacBlockChain<DacDecoderBlock>;

// Channels double per block, from 64 to 1024 at the published width. Children 5 and 6 follow the
// four blocks at 1 to 4, so another stride would shift those keys.
DacEncoder DacEncoder::load(const WeightReader& at, int64_t width, int64_t latent_dim) {
  const WeightReader block = at.child("block");
  DacEncoder e;
  e.first = DacConv::load(block.child(0), 1, width, 7, 1, 3);
  int64_t channels = width;
  for (std::size_t i = 0; i < kEncoderStrides.size(); ++i) {
    channels *= 2;
    e.blocks.push_back(DacEncoderBlock::load(block.child(i + 1), channels, kEncoderStrides[i]));
  }
  e.snake = DacSnake::load(block.child(5), channels);
  e.last = DacConv::load(block.child(6), channels, latent_dim, 3, 1, 1);
  return e;
}

// Mirrors the encoder block: the transposed convolution comes first and halves the channels, then
// the units run at the new rate.
DacDecoderBlock DacDecoderBlock::load(const WeightReader& at, int64_t in_channels, int64_t stride) {
  const WeightReader block = at.child("block");
  const int64_t half = in_channels / 2;
  DacDecoderBlock b;
  b.snake = DacSnake::load(block.child(0), in_channels);
  // For an even stride s the output length is (T − 1) · s − s + 2s = s · T exactly, so four blocks
  // give 512 samples per frame.
  b.conv = DacConv::load(block.child(1), in_channels, half, 2 * stride, stride, stride - stride / 2, 1, true);
  for (std::size_t i = 0; i < 3; ++i) b.units[i] = DacResidualUnit::load(block.child(i + 2), half, kDilations[i]);
  return b;
}

at::Tensor DacDecoderBlock::forward(const at::Tensor& x) const {
  at::Tensor y = conv.forward(snake.forward(x));
  for (const auto& unit : units) y = unit.forward(y);
  return y;
}

// Channels halve per block, from 1536 to 96 at the published width, before the last convolution
// mixes them down to one.
DacDecoder DacDecoder::load(const WeightReader& at, int64_t width, int64_t latent_dim) {
  const WeightReader model = at.child("model");
  DacDecoder d;
  d.first = DacConv::load(model.child(0), latent_dim, width, 7, 1, 3);
  int64_t channels = width;
  for (std::size_t i = 0; i < kDecoderStrides.size(); ++i) {
    d.blocks.push_back(DacDecoderBlock::load(model.child(i + 1), channels, kDecoderStrides[i]));
    channels /= 2;
  }
  d.snake = DacSnake::load(model.child(5), channels);
  d.last = DacConv::load(model.child(6), channels, 1, 7, 1, 3);
  return d;
}

DacVectorQuantizer DacVectorQuantizer::load(const WeightReader& at, int64_t latent_dim, int64_t codebook_size) {
  DacVectorQuantizer q;
  q.in_proj = DacConv::load(at.child("in_proj"), latent_dim, kCodebookDim, 1);
  q.out_proj = DacConv::load(at.child("out_proj"), kCodebookDim, latent_dim, 1);
  q.codebook = at.child("codebook").get("weight", {codebook_size, kCodebookDim});
  q.normalised_codebook = l2_normalize(q.codebook);
  // Computed, not taken as 1: the 1e-12 in the divisor leaves an all-zero row at zero, whose sum
  // is 0. The transpose to (1, K) lets it broadcast against one row per frame.
  q.codebook_norms = q.normalised_codebook.pow(2).sum(1, true).t().contiguous();
  return q;
}

std::pair<at::Tensor, at::Tensor> DacVectorQuantizer::encode(const at::Tensor& z) const {
  const at::Tensor z_e = in_proj.forward(z);
  // conv1d also accepts an unbatched (L, T) input and returns two dimensions, which the size reads
  // below could not handle.
  if (z_e.dim() != 3) throw AudioError::network("quantizer projection must be 3-D, got " + std::to_string(z_e.dim()));
  const int64_t batch = z_e.size(0), frames = z_e.size(2);
  // One row of 8 values per frame, batch by batch; the reshape of `index` below relies on this
  // order.
  const at::Tensor e = l2_normalize(z_e.transpose(1, 2).reshape({batch * frames, kCodebookDim}));
  // Squared distance of each frame to each entry, as |e|² + |c|² − 2e·c, of shape (B·T, K). The
  // largest negated distance is the nearest entry.
  const at::Tensor dist = e.pow(2).sum(1, true) + codebook_norms - 2 * e.matmul(normalised_codebook.t());
  const at::Tensor index = dist.neg().argmax(1).reshape({batch, frames});
  // The search compares normalised rows, but the latents returned come from the codebook as
  // stored. Encoding thus subtracts the same values that `from_codes` later adds.
  return {decode(index), index};
}

at::Tensor DacVectorQuantizer::decode(const at::Tensor& indices) const {
  // max and min have no result on an empty tensor, so zero frames skip the range check.
  if (indices.numel() > 0) {
    const int64_t largest = indices.max().item<int64_t>();
    const int64_t smallest = indices.min().item<int64_t>();
    if (largest >= codebook.size(0) || smallest < 0) {
      throw AudioError::network("code index " + std::to_string(largest >= codebook.size(0) ? largest : smallest) +
                           " is out of range for a codebook of " + std::to_string(codebook.size(0)) + " entries");
    }
  }
  // (B, T) → (B, T, 8) → (B, 8, T).
  return out_proj.forward(at::embedding(codebook, indices).transpose(1, 2));
}

DacResidualVectorQuantizer DacResidualVectorQuantizer::load(const WeightReader& at, int64_t latent_dim,
                                                            std::size_t n, int64_t size) {
  const WeightReader quantizers = at.child("quantizers");
  DacResidualVectorQuantizer rvq;
  for (std::size_t j = 0; j < n; ++j) rvq.quantizers.push_back(DacVectorQuantizer::load(quantizers.child(j), latent_dim, size));
  return rvq;
}

at::Tensor DacResidualVectorQuantizer::encode(const at::Tensor& z) const {
  if (quantizers.empty()) throw AudioError::network("empty codebooks");
  at::Tensor residual = z;
  std::vector<at::Tensor> codes;
  for (const auto& q : quantizers) {
    auto [z_q, index] = q.encode(residual);
    // Makes a new tensor on purpose: on the first round `residual` shares its storage with the
    // caller's `z`, which an in-place subtraction would overwrite.
    residual = residual - z_q;
    codes.push_back(std::move(index));
  }
  return at::stack(codes, 1);
}

at::Tensor DacResidualVectorQuantizer::from_codes(const at::Tensor& codes) const {
  if (quantizers.empty()) throw AudioError::network("empty codebooks");
  // The row count must match the loaded quantizers exactly; a prefix of the codebooks is refused,
  // not decoded coarsely.
  if (codes.dim() != 3 || codes.size(1) != static_cast<int64_t>(quantizers.size())) {
    throw AudioError::network("codes must be (batch, " + std::to_string(quantizers.size()) + ", frames), got " +
                         shape_text(std::vector<int64_t>(codes.sizes().begin(), codes.sizes().end())));
  }
  at::Tensor sum;
  for (std::size_t j = 0; j < quantizers.size(); ++j) {
    at::Tensor part = quantizers[j].decode(codes.select(1, static_cast<int64_t>(j)));
    // The first part becomes the accumulator and the others are added into it, so no extra tensor
    // is made per codebook.
    sum = j == 0 ? std::move(part) : sum.add_(part);
  }
  return sum;
}

DacModel DacModel::load(const DacModelConfig& config, const WeightSource& weights) {
  // The decoder halves its width four times, so anything but a multiple of 16 would lose channels
  // to integer division. Zero codebooks pass here and fail on use.
  if (config.encoder_width == 0 || config.decoder_width % 16 != 0 || config.decoder_width == 0) {
    throw AudioError::network("network widths must be positive and the decoder's a multiple of 16");
  }
  return guarded([&] {
    c10::InferenceMode inference;
    const WeightReader root(weights, "");
    DacModel model;
    model.config_ = config;
    const auto latent = static_cast<int64_t>(config.latent_dim);
    model.encoder_ = DacEncoder::load(root.child("encoder"), static_cast<int64_t>(config.encoder_width), latent);
    model.quantizer_ = DacResidualVectorQuantizer::load(root.child("quantizer"), latent, config.n_codebooks,
                                                        static_cast<int64_t>(config.codebook_size));
    model.decoder_ = DacDecoder::load(root.child("decoder"), static_cast<int64_t>(config.decoder_width), latent);
    return model;
  });
}

DacCodes DacModel::encode(std::span<const float> pcm, const StepCheck& step) const {
  return guarded([&] {
    c10::InferenceMode inference;
    const local::torch::backend::ThreadScope threads(0);  // wide along time: only the load lowers the count
    // Borrows the caller's samples without a copy. The const_cast holds only as long as no layer
    // writes to its input in place.
    const at::Tensor input =
        at::from_blob(const_cast<float*>(pcm.data()), {1, 1, static_cast<int64_t>(pcm.size())}, at::kFloat);
    const at::Tensor latents = encoder_.forward(input, step);
    if (step) step();
    const at::Tensor codes = quantizer_.encode(latents);
    if (codes.dim() != 3) throw AudioError::network("codes must be 3-D, got " + std::to_string(codes.dim()));
    // Dropping the batch leaves (codebooks, frames); laid out contiguously that is already the
    // codebook-major order of `DacCodes`.
    const at::Tensor flat = codes.select(0, 0).contiguous().to(at::kLong);
    DacCodes out;
    out.codebooks = static_cast<std::size_t>(codes.size(1));
    out.frames = static_cast<std::size_t>(codes.size(2));
    out.tokens.resize(static_cast<std::size_t>(flat.numel()));
    const int64_t* values = flat.data_ptr<int64_t>();
    for (std::size_t i = 0; i < out.tokens.size(); ++i) out.tokens[i] = static_cast<std::uint32_t>(values[i]);
    return out;
  });
}

std::vector<float> DacModel::decode(std::span<const std::uint32_t> tokens, std::size_t codebooks,
                                    const StepCheck& step) const {
  return guarded([&] {
    c10::InferenceMode inference;
    const local::torch::backend::ThreadScope threads(0);  // wide along time: only the load lowers the count
    // Testing for zero first keeps the remainder from dividing by zero. Whether the count fits
    // this model is left to `from_codes`.
    if (codebooks == 0 || tokens.size() % codebooks != 0) {
      throw AudioError::network("token count " + std::to_string(tokens.size()) + " is not a multiple of " +
                           std::to_string(codebooks) + " codebooks");
    }
    const auto frames = static_cast<int64_t>(tokens.size() / codebooks);
    // u32 indices widened to the int64 the embedding takes.
    at::Tensor codes = at::empty({1, static_cast<int64_t>(codebooks), frames}, at::kLong);
    int64_t* values = codes.data_ptr<int64_t>();
    for (std::size_t i = 0; i < tokens.size(); ++i) values[i] = tokens[i];
    if (step) step();
    const at::Tensor latents = quantizer_.from_codes(codes);
    const at::Tensor pcm = decoder_.forward(latents, step).select(0, 0).select(0, 0).contiguous();
    const float* samples = pcm.data_ptr<float>();
    // Copied out because the tensor's storage ends with this scope.
    return std::vector<float>(samples, samples + pcm.numel());
  });
}

namespace {

// Holds no state, so one constant instance can serve several builds. The model copies its weights,
// so `weights` need not outlive the call.
class Factory final : public DacFactory {
 public:
  std::shared_ptr<const DacNetwork> build(const DacModelConfig& config, const WeightSource& weights) const override {
    return std::make_shared<const DacModel>(DacModel::load(config, weights));
  }
};

const Factory factory;

}  // namespace

PLOVEN_TORCH_ENTRY(kDacEntry, factory);

}  // namespace ploven::audio::dac::library
