/*
 * Builds the two convolution stacks of the autoencoder from named weights and runs the decoding
 * one. Loading goes top down: a stack opens a sub-source per part, and the small helpers at the
 * bottom ask for every weight with its expected shape. The config's channel list runs from the
 * audio side to the latent side, so the encoder walks it forwards and the decoder backwards.
 * Padding is chosen so that only strided convolutions change the time length. Weights are set at
 * load time, and the forward methods are const.
 */
#include "audio/music/library/oobleck.h"

#include "audio/error.h"

namespace ploven::audio::music::oobleck {

namespace {

using I = std::int64_t;

// The braces fill Conv in declaration order, so reordering its fields would silently swap stride,
// padding and dilation here and in load_transposed.
Conv load_conv(const WeightSource& source, I in, I out, I kernel, I stride, I padding, I dilation) {
  return {source.get("weight", {out, in, kernel}), source.get("bias", {out}), stride, padding, dilation, false};
}

// A transposed convolution stores its weight as (in, out, kernel), the first two axes swapped
// against load_conv; the bias still has one value per output channel.
Conv load_transposed(const WeightSource& source, I in, I out, I kernel, I stride, I padding) {
  return {source.get("weight", {in, out, kernel}), source.get("bias", {out}), stride, padding, 1, true};
}

at::Tensor load_alpha(const WeightSource& source, I channels) { return source.get("alpha", {1, channels, 1}); }

// Weight names count from 1 while the vector counts from 0: dilations {1, 3, 9} load res1, res2
// and res3 in that order, which is also the order in which they run.
std::vector<ResidualUnit> load_units(const WeightSource& source, I channels, const std::vector<std::size_t>& dilations) {
  std::vector<ResidualUnit> units;
  for (std::size_t j = 0; j < dilations.size(); ++j) {
    units.push_back(ResidualUnit::load(source.at("res" + std::to_string(j + 1)), channels, static_cast<I>(dilations[j])));
  }
  return units;
}

// ⌈s/2⌉.
I half_up(I s) { return s - s / 2; }

}  // namespace

at::Tensor snake(const at::Tensor& x, const at::Tensor& alpha) {
  // Alpha follows x's type so that the result keeps it, and its (1, C, 1) shape gives one value
  // per channel, broadcast over batch and time.
  const at::Tensor a = alpha.to(x.scalar_type());
  const at::Tensor eps = at::full({1}, 1e-9f, at::TensorOptions().dtype(at::kFloat)).to(x.scalar_type());
  return x + at::reciprocal(a + eps) * at::sin(x * a).square();
}

at::Tensor Conv::forward(const at::Tensor& x) const {
  if (transposed) {
    if (x.scalar_type() != at::kFloat) {
      // libtorch 1.13's 16-bit transposed convolution on the CPU takes the weight for a forward one and
      // fails on every shape: this one runs in f32 and returns to x's type.
      return at::conv_transpose1d(x.to(at::kFloat), weight.to(at::kFloat), bias.to(at::kFloat), {stride}, {padding},
                                  {0}, 1, {dilation})
          .to(x.scalar_type());
    }
    // Here output_padding and groups come before dilation, whereas conv1d takes dilation straight
    // after padding.
    return at::conv_transpose1d(x, weight, bias, {stride}, {padding}, {0}, 1, {dilation});
  }
  return at::conv1d(x, weight, bias, {stride}, {padding}, {dilation});
}

ResidualUnit ResidualUnit::load(const WeightSource& source, I channels, I dilation) {
  ResidualUnit unit;
  unit.snake1 = load_alpha(source.at("snake1"), channels);
  // Kernel 7 spans 6 * dilation steps beyond its first sample and the padding adds 3 * dilation on
  // both sides, so the length is kept: at dilation 9, 54 added against 54 consumed. The sum in
  // forward needs equal lengths.
  unit.conv1 = load_conv(source.at("conv1"), channels, channels, 7, 1, 3 * dilation, dilation);
  unit.snake2 = load_alpha(source.at("snake2"), channels);
  unit.conv2 = load_conv(source.at("conv2"), channels, channels, 1, 1, 0, 1);
  return unit;
}

at::Tensor ResidualUnit::forward(const at::Tensor& x) const {
  return x + conv2.forward(snake(conv1.forward(snake(x, snake1)), snake2));
}

EncoderBlock EncoderBlock::load(const WeightSource& source, I in, I out, I stride,
                                const std::vector<std::size_t>& dilations) {
  if (dilations.empty()) throw AudioError::music_tensor("EncoderBlock: dilations must be non-empty");
  EncoderBlock block;
  block.units = load_units(source, in, dilations);
  block.snake = load_alpha(source.at("snake"), in);
  // With kernel 2s and padding ⌈s/2⌉, an input of T * s samples gives T: stride 4, 40 samples,
  // padding 2 gives (40 + 4 - 8) / 4 + 1 = 10. The units run at the input width; only this
  // convolution widens.
  block.conv = load_conv(source.at("conv"), in, out, 2 * stride, stride, half_up(stride), 1);
  return block;
}

DecoderBlock DecoderBlock::load(const WeightSource& source, I in, I out, I stride,
                                const std::vector<std::size_t>& dilations) {
  if (dilations.empty()) throw AudioError::music_tensor("DecoderBlock: dilations must be non-empty");
  DecoderBlock block;
  block.snake = load_alpha(source.at("snake"), in);
  // Output length is (T - 1) * s - 2 * ⌈s/2⌉ + 2s. For T = 10, stride 4 gives 36 - 4 + 8 = 40,
  // exactly T * s; stride 5 gives 45 - 6 + 10 = 49, one short of it.
  block.conv = load_transposed(source.at("conv"), in, out, 2 * stride, stride, half_up(stride));
  block.units = load_units(source, out, dilations);
  return block;
}

at::Tensor DecoderBlock::forward(const at::Tensor& x) const {
  // The member tensor named snake hides the function inside this struct, hence the qualified call.
  at::Tensor h = conv.forward(oobleck::snake(x, snake));
  for (const ResidualUnit& unit : units) h = unit.forward(h);
  return h;
}

Encoder Encoder::load(const WeightSource& source, const stable_audio::OobleckConfig& c) {
  // Validation comes before channels[0], channels[n] and strides[i] are indexed; n strides need n
  // + 1 channel entries.
  c.validate();
  const std::size_t n = c.strides.size();
  Encoder e;
  e.pre_conv = load_conv(source.at("pre_conv"), static_cast<I>(c.audio_channels), static_cast<I>(c.channels[0]), 7, 1, 3, 1);
  for (std::size_t i = 0; i < n; ++i) {
    e.blocks.push_back(EncoderBlock::load(source.at("blocks." + std::to_string(i)), static_cast<I>(c.channels[i]),
                                          static_cast<I>(c.channels[i + 1]), static_cast<I>(c.strides[i]), c.dilations));
  }
  const auto deepest = static_cast<I>(c.channels[n]);
  e.post_block = ResidualUnit::load(source.at("post_block"), deepest, 1);
  e.post_snake = load_alpha(source.at("post_snake"), deepest);
  // Two values per latent channel, twice the width that Decoder::load gives its pre_conv.
  e.final_conv = load_conv(source.at("final_conv"), deepest, 2 * static_cast<I>(c.latent_dim), 3, 1, 1, 1);
  return e;
}

Decoder Decoder::load(const WeightSource& source, const stable_audio::OobleckConfig& c) {
  c.validate();
  const std::size_t n = c.strides.size();
  const auto deepest = static_cast<I>(c.channels[n]);
  Decoder d;
  d.pre_conv = load_conv(source.at("pre_conv"), static_cast<I>(c.latent_dim), deepest, 7, 1, 3, 1);
  d.pre_block = ResidualUnit::load(source.at("pre_block"), deepest, 1);
  for (std::size_t i = 0; i < n; ++i) {
    // Mirrors the encoder: with five strides, block 0 goes from channels[5] to channels[4] by
    // strides[4], and block 4 from channels[1] to channels[0] by strides[0].
    d.blocks.push_back(DecoderBlock::load(source.at("blocks." + std::to_string(i)), static_cast<I>(c.channels[n - i]),
                                          static_cast<I>(c.channels[n - i - 1]), static_cast<I>(c.strides[n - i - 1]),
                                          c.dilations));
  }
  d.post_snake = load_alpha(source.at("post_snake"), static_cast<I>(c.channels[0]));
  d.final_conv = load_conv(source.at("final_conv"), static_cast<I>(c.channels[0]), static_cast<I>(c.audio_channels), 7, 1, 3, 1);
  return d;
}

at::Tensor Decoder::forward(const at::Tensor& z) const {
  at::Tensor x = pre_block.forward(pre_conv.forward(z));
  for (const DecoderBlock& block : blocks) x = block.forward(x);
  return at::tanh(final_conv.forward(snake(x, post_snake)));
}

Oobleck Oobleck::load(const WeightSource& source, const stable_audio::OobleckConfig& config) {
  Oobleck o;
  o.encoder = Encoder::load(source.at("encoder"), config);
  o.decoder = Decoder::load(source.at("decoder"), config);
  o.config = config;
  return o;
}

}  // namespace ploven::audio::music::oobleck
