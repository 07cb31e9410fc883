// BiCodec's network against python3-torch references written from the codec's description
// (bicodec_reference.py), on tiny shapes; and the full-size key tree on zero-sparse checkpoints.

#include <gtest/gtest.h>

#include <c10/core/InferenceMode.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/tts/spark/library/net.h"
#include "audio/tts/spark/tests/support.h"
#include "local/torch/entry.h"
#include "platform/testing/run_fixture.h"
#include "platform/testing/temp_dir.h"

// Has a Python script write reference tensors and weights, loads them through the C++ network and
// compares the two. The tests climb from single blocks through the quantizer and the way layers
// are split over threads to the whole codec, which comes out of the torch entry table by name, as
// a program would get it. Expected failures are matched by message text, so rewording an error in
// the network breaks tests here. The tiny codec's reference directory is made on first use and
// shared by the tests that follow; the full-size checkpoints are written afresh for each case.
extern "C" const void* ploven_torch_entry(const char* name) noexcept;

namespace {

namespace fs = std::filesystem;
using namespace ploven::audio::spark;
using namespace ploven::audio::spark::net;
using ploven::local::weights::SafetensorsFile;

const fs::path kScript = fs::path(PLOVEN_SOURCE_DIR) / "audio/tts/spark/library/tests/bicodec_reference.py";

void run_python(const std::vector<std::string>& args) { ploven::test_support::run_fixture(kScript, args); }

using TempDir = ploven::test_support::TempDir;

/// The reference files, made once for the program.
const fs::path& references() {
  static TempDir dir;
  // The initializer of a static runs once, and `dir` stands before it because the lambda writes
  // into that directory. If the script run throws, `made` stays uninitialized and the next caller
  // tries again.
  static bool made = [] {
    run_python({dir.path().string()});
    return true;
  }();
  (void)made;
  return dir.path();
}

// Asks for the tensor with the shape the file itself records, so no shape is checked here;
// expect_close compares shapes later.
at::Tensor value(const SafetensorsFile& file, const std::string& name) {
  const auto* view = file.find(name);
  EXPECT_NE(view, nullptr) << name;
  std::vector<std::int64_t> shape(view->shape.begin(), view->shape.end());
  return Scope(file, "").get(name, shape);
}

// The tolerance serves as both the relative and the absolute bound: at 1e-4, a wanted value of 2
// may be off by 3e-4. Sizes are compared first because allclose broadcasts, and a [3] against a
// [1, 3] could pass. A size mismatch leaves only this helper; the calling test goes on.
void expect_close(const at::Tensor& got, const at::Tensor& want, double tolerance = 1e-4) {
  ASSERT_EQ(got.sizes(), want.sizes());
  EXPECT_TRUE(at::allclose(got, want, tolerance, tolerance)) << "max diff " << (got - want).abs().max().item<float>();
}

// The bundles' tiny codec with a speaker encoder of 4 tokens and 2 quantizers.
BiCodecConfig tiny_config() {
  BiCodecConfig c = ploven::audio::spark::testing::tiny_codec();
  c.speaker_encoder.token_num = 4;
  c.speaker_encoder.num_quantizers = 2;
  return c;
}

// Gives the message of the exception that `f` throws. The fixed text for no exception differs from
// the messages expected below, so a call that wrongly succeeds fails its comparison and shows why.
std::string failure_of(const auto& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no failure>";
}

// Opens the block references anew for each test. The inference guard is a member so that it spans
// the whole test body: gtest builds one fixture object per test.
class Blocks : public ::testing::Test {
 protected:
  void SetUp() override { file_.emplace(SafetensorsFile::open(references() / "blocks.safetensors")); }
  Scope at(const std::string& prefix) const { return {*file_, prefix}; }
  at::Tensor v(const std::string& name) const { return value(*file_, name); }
  std::optional<SafetensorsFile> file_;
  c10::InferenceMode inference_;
};

// A prefix names one block's weights in the file, `.x` its input and `.y` the wanted output; the
// adaptive norm has its condition in `.c` as well. The numbers given to the loaders must agree
// with the shapes the script wrote.
TEST_F(Blocks, MatchTheReference) {
  expect_close(Snake1d::load(at("snake"), 3).forward(v("snake.x")), v("snake.y"));
  expect_close(load_wn_conv1d(at("wn"), 3, 4, 3, 2, 2).forward(v("wn.x")), v("wn.y"));
  expect_close(ResidualUnit::load(at("ru"), 4, 3).forward(v("ru.x")), v("ru.y"));
  expect_close(NormVariant::load(at("ada"), 6, 5).forward(v("ada.x"), v("ada.c")), v("ada.y"));
  expect_close(SamplingBlock::load(at("sb"), 4, 4, 3, 2).forward(v("sb.x")), v("sb.y"));
}

// In both cases the plain formula would be zero over zero: Snake divides by alpha, and weight
// normalization divides by the norm of the row. The expected values are finite, so a NaN fails the
// comparison.
TEST_F(Blocks, DegenerateWeights) {
  // A zero alpha leaves the input unchanged; all-zero rows of weight_v give the bias alone.
  Snake1d snake{at::zeros({1, 3, 1})};
  const at::Tensor x = at::randn({1, 3, 4});
  expect_close(snake.forward(x), x);
  // Two output channels, three input channels and a kernel of one: the 5 steps are kept, and each
  // output channel is its own bias throughout.
  Conv1d conv{weight_norm(at::ones({2, 1, 1}), at::zeros({2, 3, 1})), at::tensor({0.5F, -1.0F})};
  expect_close(conv.forward(at::randn({1, 3, 5})), at::tensor({0.5F, -1.0F}).reshape({1, 2, 1}).expand({1, 2, 5}));
}

TEST_F(Blocks, NormErrorsAndTheIgnoredCondition) {
  const NormVariant ada = NormVariant::load(at("ada"), 6, 5);
  EXPECT_EQ(failure_of([&] { ada.forward(v("ada.x"), std::nullopt); }),
            "NormVariant::Ada requires a condition tensor, got None");
  // The condition is valid here, so only the last dimension of x, 5 instead of 6, can be at fault.
  EXPECT_EQ(failure_of([&] { ada.forward(at::zeros({1, 50, 5}), at::zeros({1, 5})); }),
            "AdaLayerNorm: last dim mismatch, expected 6, got 5");
  // A single condition is not broadcast over a larger batch; the two batch sizes must be equal.
  EXPECT_EQ(failure_of([&] { ada.forward(at::zeros({2, 3, 6}), at::zeros({1, 5})); }),
            "AdaLayerNorm: batch mismatch between x (2) and condition (1)");
  LayerNorm plain{at::ones({4}), at::zeros({4}), 4};
  NormVariant layer;
  layer.layer = plain;
  const at::Tensor x = at::randn({1, 2, 4});
  // The condition's width of 9 matches nothing in the layer, which shows that the plain variant
  // takes a condition and never uses it.
  expect_close(layer.forward(x, at::randn({1, 9})), plain.forward(x));
}

TEST_F(Blocks, SamplingAndDecoderChecks) {
  EXPECT_EQ(failure_of([] { repeat_interleave_dim2(at::zeros({2, 384}), 2); }),
            "repeat_interleave_dim2: expected >=3D tensor, got [2, 384]");
  // A scale set by hand without loading leaves the upsampling layer absent, which must be reported
  // instead of skipped.
  SamplingBlock up;
  up.upsample_scale = 2;
  EXPECT_EQ(failure_of([&] { up.forward(at::zeros({1, 2, 3})); }),
            "SamplingBlock: de_conv_upsampler missing despite upsample_scale > 1");
  SamplingBlock plain;
  const at::Tensor x = at::randn({1, 2, 3});
  // A block that does no resampling is not an identity: its output is three times the input, so it
  // cannot be left out of a chain.
  expect_close(plain.forward(x), x * 3);
  // Unlike the plain norm above, a decoder without conditioning refuses a condition instead of
  // ignoring it.
  Decoder unconditioned;
  EXPECT_EQ(failure_of([&] { unconditioned.forward(x, at::zeros({1, 2})); }),
            "Decoder::forward: this decoder was loaded with condition_dim=None, but a condition tensor was provided");
}

TEST(Fsq, DigitsCodesAndScales) {
  c10::InferenceMode inference;
  // A file without tensors: a load that succeeds from it proves that no weights were asked for, as
  // when the width equals the number of levels.
  const SafetensorsFile empty = [] {
    TempDir dir;
    ploven::local::weights::write_safetensors(dir.path() / "e.safetensors", {});
    return SafetensorsFile::open(dir.path() / "e.safetensors");
  }();
  const ResidualFsq r = ResidualFsq::load(Scope(empty, "q"), {4, 4, 4, 4, 4, 4}, 2, 6);
  // Each basis entry is the product of the levels before it, and the codebook size is the product
  // of them all, 4^6 = 4096.
  EXPECT_EQ(r.layers[0].basis, (std::vector<std::uint32_t>{1, 4, 16, 64, 256, 1024}));
  EXPECT_EQ(r.layers[0].codebook_size, 4096U);
  EXPECT_EQ(r.scales[0], std::vector<float>(6, 1.0F));
  // The second quantizer refines the first on a finer scale: with 4 levels it shrinks by 1 / (4 -
  // 1).
  EXPECT_NEAR(r.scales[1][0], 1.0F / 3, 1e-7);
  // 27 is 3 + 2*4 + 1*16, so its digits are 3, 2, 1, 0, 0, 0, and a digit d of 4 levels becomes (d
  // - 2) / 2. 4095 has the digit 3 throughout, giving 0.5. 4096 is one past the codebook and wraps
  // to the digits of 0 without an error.
  const at::Tensor codes = r.layers[0].indices_to_codes(at::tensor({27, 0, 4095, 4096}).reshape({1, 4, 1}));
  expect_close(codes[0][0], at::tensor({0.5F, 0.0F, -0.5F, -1.0F, -1.0F, -1.0F}));
  expect_close(codes[0][1], at::full({6}, -1.0F));
  expect_close(codes[0][2], at::full({6}, 0.5F));
  expect_close(codes[0][3], codes[0][1]);
  EXPECT_EQ(ResidualFsq::load(Scope(empty, "q"), {8, 5, 5, 5}, 1, 4).layers[0].basis,
            (std::vector<std::uint32_t>{1, 8, 40, 200}));
  EXPECT_EQ(failure_of([&] { r.get_output_from_indices(at::zeros({1, 32, 3}, at::kLong)); }),
            "ResidualFsq::get_output_from_indices: expected 2 quantizers, got 3");
  // Both arguments are bad here; the message shows that the levels are checked before the number
  // of quantizers.
  EXPECT_EQ(failure_of([&] { ResidualFsq::load(Scope(empty, "q"), {}, 0, 6); }),
            "ResidualFsq::load: `levels` must be non-empty");
  EXPECT_EQ(failure_of([&] { ResidualFsq::load(Scope(empty, "q"), {4}, 0, 1); }),
            "ResidualFsq::load: `num_quantizers` must be >= 1");
  // The third basis entry would be 65536 * 65536 = 2^32, one more than a 32-bit unsigned number
  // holds.
  EXPECT_EQ(failure_of([&] { ResidualFsq::load(Scope(empty, "q"), {65536, 65536, 2}, 1, 3); }), "FSQ basis overflow");
  // Different widths need the projections.
  EXPECT_EQ(failure_of([&] { ResidualFsq::load(Scope(empty, "q"), {4, 4}, 1, 8); }), "cannot find tensor q.project_in.weight");
}

// The entry returns an untyped pointer, so the cast is right only while this name stands for a
// BiCodecFactory.
const BiCodecFactory& factory() {
  return *static_cast<const BiCodecFactory*>(ploven_torch_entry("audio.spark.bicodec"));
}

// Reads each id through float, whatever type the file stores; whole numbers up to 2^24 come
// through exactly, far above the ids used here.
IdTensor ids_of(const at::Tensor& t) {
  IdTensor ids;
  ids.shape = t.sizes().vec();
  const at::Tensor flat = t.reshape({-1});
  for (std::int64_t i = 0; i < flat.numel(); ++i) ids.data.push_back(static_cast<std::uint32_t>(flat[i].item<float>()));
  return ids;
}

TEST(TinyCodec, DecodesLikeTheReference) {
  const SafetensorsFile io = SafetensorsFile::open(references() / "codec_io.safetensors");
  const auto codec = factory().load(references(), tiny_config());  // the bundle root form
  const Waveform wave = codec->detokenize(ids_of(value(io, "semantic")), ids_of(value(io, "global")));
  const at::Tensor want = value(io, "wave");
  ASSERT_EQ(wave.shape, want.sizes().vec());
  // The literal length, 60 samples, holds the script to account too: comparing with its wave alone
  // would let the same mistake on both sides pass.
  EXPECT_EQ(wave.shape, (std::vector<std::int64_t>{1, 1, 5 * 2 * 2 * 3}));
  // from_blob neither copies nor owns the samples, so `wave` must outlive the tensor, and the
  // shape assertion above keeps it from reading past them. The cast only satisfies the signature;
  // nothing is written.
  expect_close(at::from_blob(const_cast<float*>(wave.samples.data()), want.sizes(), at::kFloat), want);
  // The intermediates, from the same weights.
  c10::InferenceMode inference;
  const SafetensorsFile weights = SafetensorsFile::open(references() / "BiCodec/model.safetensors");
  const Model model = Model::from_weights(weights, tiny_config());
  // Checking the quantizer and the speaker encoder apart tells which half is off when the wave
  // differs.
  expect_close(model.quantizer.decode(value(io, "semantic").to(at::kLong)), value(io, "z_q"));
  expect_close(model.speaker_encoder.detokenize(value(io, "global").to(at::kLong)), value(io, "d"));
}

TEST(TinyCodec, StretchesOfTimeGiveTheWholeLayersWave) {
  c10::InferenceMode inference;
  const SafetensorsFile weights = SafetensorsFile::open(references() / "BiCodec/model.safetensors");
  const Model model = Model::from_weights(weights, tiny_config());
  // The same model with its upsampling layers in their transposed form.
  Model transposed = model;
  for (DecoderBlock& block : transposed.decoder.blocks) {
    // If the layers had no phases, both models would run the same path and the comparison below
    // would prove nothing.
    ASSERT_TRUE(block.upsample.phases.defined());
    // This rebinds the copy's handle only; the tensor that `model` holds is untouched.
    block.upsample.phases = at::Tensor();
  }
  // A fixed seed gives the same ids on every run, so a failure can be repeated.
  at::manual_seed(7);
  const at::Tensor global = at::randint(0, 48, {1, 4, 2}, at::kLong);
  for (const std::int64_t frames : {1, 2, 37}) {
    const at::Tensor semantic = at::randint(0, 32, {1, frames}, at::kLong);
    const at::Tensor whole = transposed.detokenize(semantic, global);
    expect_close(model.detokenize(semantic, global), whole, 1e-5);
    // Stretches down to one step, many shorter than a layer's reach, on several threads and on one.
    for (const Stretches& s : {Stretches{1, 4, true, 0, 0}, Stretches{1, 3, false, 1 << 12, 2}, Stretches{2, 3, true, 0, 0}}) {
      expect_close(model.detokenize(semantic, global, {}, s), whole, 1e-5);
      expect_close(transposed.detokenize(semantic, global, {}, s), whole, 1e-5);
    }
  }
}

// The expected counts fit one rule: divide the steps by the shortest stretch allowed, rounding
// down, and cap the result at two stretches a thread. A count no greater than `lockstep` becomes
// 1, since the whole layer already keeps that many threads busy.
TEST(Stretches, SplitALayerWhereMoreThreadsGetWork) {
  struct Row {
    std::int64_t steps, reach, work;
    Stretches s;
    std::int64_t want;
  };
  // For narrow layers the work sets the shortest stretch, as 114 steps exceed four reaches of 27,
  // or 108: 400 steps give 3 stretches and 200 give 1. For wide ones the reach does: 1000 / 108
  // gives 9.
  const std::int64_t narrow = 96 * 96 * 8;  // a residual unit of 96 channels: 114 steps of work at least
  const std::int64_t wide = 768 * 768 * 8;  // of 768: 2 steps
  const Row rows[] = {
      {32000, 27, narrow, {8, 8}, 1},   // every thread on the whole layer
      {32000, 27, narrow, {1, 1}, 1},
      {32000, 27, narrow, {1, 8}, 16},  // a loaded machine: two stretches a thread
      {32000, 3, narrow, {3, 8}, 16},
      {1000, 27, wide, {1, 8}, 9},      // the reach makes them longer
      {800, 27, wide, {1, 8}, 7},
      {800, 27, wide, {6, 8}, 7},
      {800, 27, wide, {7, 8}, 1},       // no more threads than the whole layer's
      {100, 3, wide, {1, 8}, 8},
      {200, 3, narrow, {1, 8}, 1},      // too little work for two
      {400, 3, narrow, {1, 8}, 3},
      {40, 3, 1 << 24, {1, 8}, 3},      // stretches of four reaches
      {20, 3, 1 << 24, {1, 8}, 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(stretch_count(row.steps, row.reach, row.work, row.s), row.want)
        << row.steps << " steps, reach " << row.reach << ", " << row.s.lockstep << "/" << row.s.threads;
  }
}

TEST(TinyCodec, DecodingErrors) {
  const auto codec = factory().load(references() / "BiCodec", tiny_config());
  const IdTensor global{std::vector<std::uint32_t>(8, 1), {1, 4, 2}};
  // The tiny codebook's ids end at 31, so 32 is the first one out of range. Only the prefix is
  // compared, leaving the wording after it free.
  EXPECT_NE(failure_of([&] { codec->detokenize({{32}, {1, 1}}, global); }).find("forward pass failed: "),
            std::string::npos);
  // Six ids do fill [1, 3, 2], so the shape itself is consistent and the speaker encoder is what
  // refuses 3 tokens for 4.
  EXPECT_EQ(failure_of([&] { codec->detokenize({{1}, {1, 1}}, {std::vector<std::uint32_t>(6, 1), {1, 3, 2}}); }),
            "forward pass failed: SpeakerEncoder::detokenize: ResidualFsq returned shape (B, 8, 3); expected (B, "
            "latent_dim=8, token_num=4)");
  EXPECT_EQ(failure_of([&] { codec->detokenize({{1, 2}, {1, 1}}, global); }),
            "invalid input shape: semantic ids: shape [1, 1] holds 1 values, got 2");
}

TEST(TinyCodec, LoadingChecks) {
  BiCodecConfig config = tiny_config();
  config.decoder.kernel_sizes = {4};
  EXPECT_EQ(failure_of([&] { factory().load(references(), config); }),
            "forward pass failed: WaveGenerator: rates.len() (2) != kernel_sizes.len() (1)");
  // The second layer has stride 3, and (2 - 3) / 2 would be a negative padding.
  config.decoder.kernel_sizes = {4, 2};
  EXPECT_EQ(failure_of([&] { factory().load(references(), config); }),
            "forward pass failed: DecoderBlock: kernel_size (2) must be >= stride (3) to apply upstream's padding "
            "formula (k - s) / 2");
  // Starts from a fresh configuration, since the bad kernel sizes would otherwise fail first and
  // hide the width check.
  config = tiny_config();
  config.speaker_encoder.channels = 12;
  EXPECT_EQ(failure_of([&] { factory().load(references(), config); }),
            "forward pass failed: shape mismatch for speaker_encoder.speaker_encoder.layer1.conv.weight, expected [12, "
            "8, 5], got [16, 8, 5]");
  const std::string missing = "could not locate BiCodec/model.safetensors under `/nonexistent/x` (checked: the path "
                              "itself, `<dir>/model.safetensors`, `<dir>/BiCodec/model.safetensors`)";
  EXPECT_EQ(failure_of([&] { factory().load("/nonexistent/x", tiny_config()); }), "safetensors load failed: " + missing);
  TempDir empty;
  EXPECT_NE(failure_of([&] { factory().load(empty.path(), tiny_config()); }).find("could not locate"), std::string::npos);
  // Now the lookup finds a file, so the error moves on to the mapping: a file of zero bytes cannot
  // be mapped.
  std::ofstream(empty.path() / "model.safetensors") << "";
  EXPECT_NE(failure_of([&] { factory().load(empty.path(), tiny_config()); }).find("safetensors load failed: mmap"),
            std::string::npos);
}

TEST(FullSizeCodec, LoadsTheKeyTreeFromAZeroSparseCheckpoint) {
  TempDir dir;
  run_python({"zero-sparse", (dir.path() / "BiCodec/model.safetensors").string()});
  const auto codec = factory().load(dir.path(), BiCodecConfig::builtin());
  // Two semantic ids give 640 samples, 320 for each. Only the shape is checked, as zero weights
  // leave no meaningful sound to compare.
  const Waveform wave = codec->detokenize({{1, 2}, {1, 2}}, {std::vector<std::uint32_t>(32, 7), {1, 32, 1}});
  EXPECT_EQ(wave.shape, (std::vector<std::int64_t>{1, 1, 640}));
  const IdTensor global31{std::vector<std::uint32_t>(31, 7), {1, 31, 1}};
  EXPECT_EQ(failure_of([&] { codec->detokenize({{1}, {1, 1}}, global31); }),
            "forward pass failed: SpeakerEncoder::detokenize: ResidualFsq returned shape (B, 128, 31); expected (B, "
            "latent_dim=128, token_num=32)");
  // The token count of 32 is right this time; the extra quantizer is what gets refused.
  EXPECT_EQ(failure_of([&] { codec->detokenize({{1}, {1, 1}}, {std::vector<std::uint32_t>(64, 7), {1, 32, 2}}); }),
            "forward pass failed: ResidualFsq::get_output_from_indices: expected 1 quantizers, got 2");
}

TEST(FullSizeCodec, RefusesMissingOrMisshapenKeys) {
  struct Case {
    const char* edit;
    const char* key;
    const char* expected;
  };
  // Loading demands the encoder's keys as well, though the tests here only decode. A reshaped key
  // has its last dimension grown by one, as from 7 to 8.
  const Case cases[] = {
      {"drop", "speaker_encoder.speaker_encoder.pool.linear1.weight",
       "forward pass failed: cannot find tensor speaker_encoder.speaker_encoder.pool.linear1.weight"},
      {"drop", "postnet.vocos_backbone.convnext.5.gamma",
       "forward pass failed: cannot find tensor postnet.vocos_backbone.convnext.5.gamma"},
      {"drop", "encoder.encoder.embed.bias", "forward pass failed: cannot find tensor encoder.encoder.embed.bias"},
      {"reshape", "decoder.model.6.weight_v",
       "forward pass failed: shape mismatch for decoder.model.6.weight_v, expected [1, 96, 7], got [1, 96, 8]"},
      {"reshape", "speaker_encoder.perceiver_sampler.proj_context.weight",
       "forward pass failed: shape mismatch for speaker_encoder.perceiver_sampler.proj_context.weight, expected [128, "
       "1536], got [128, 1537]"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The path given to load below is the file itself, the one accepted form that the tests above
    // do not load from.
    run_python({"zero-sparse", (dir.path() / "model.safetensors").string(), c.edit, c.key});
    EXPECT_EQ(failure_of([&] { factory().load(dir.path() / "model.safetensors", BiCodecConfig::builtin()); }),
              c.expected);
  }
}

}  // namespace
