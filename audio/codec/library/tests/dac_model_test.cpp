// The DAC network on tiny random checkpoints against python3-torch code written from its description
// (tests/support/dac_models.py), and the key tree of the full-size model on "zero-sparse" checkpoints.

#include "audio/codec/library/dac_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/codec/safetensors_source.h"
#include "audio/library/tests/reference.h"

namespace ploven::audio::dac::library {
namespace {

namespace t = audio::library::testing;
using ::testing::HasSubstr;

// Registered during static initialisation, before the tests run; googletest takes ownership of the
// object.
const auto* const one_thread = ::testing::AddGlobalTestEnvironment(new t::OneThread);

// The tiny model: latent 16, 3 codebooks of 32 entries, widths 4 (encoder) and 32 (decoder).
DacModelConfig tiny_config(std::size_t codebooks = 3) { return {codebooks, 32, 16, 4, 32}; }

// Writes the checkpoints and their reference tensors once for the suite, as each run starts an
// external script. Tests build their own models from those files and leave them unchanged.
class DacTiny : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new t::TempDir();
    // The sizes must agree with `tiny_config`, or the shape checks fail the load. 4400 is
    // deliberately no multiple of 512.
    t::run_dac_models({"model", dir_->path().string(), "--latent", "16", "--codebooks", "3", "--codebook-size", "32",
                       "--encoder-dim", "4", "--decoder-dim", "32", "--samples", "4400"});
    t::run_dac_models({"model", (dir_->path() / "bf16").string(), "--latent", "16", "--codebooks", "3", "--codebook-size",
                       "32", "--encoder-dim", "4", "--decoder-dim", "32", "--samples", "2048", "--dtype", "bf16", "--seed",
                       "8"});
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path dir() { return dir_->path(); }
  static DacModel tiny(std::size_t codebooks = 3) {
    // The source is a temporary that dies with this statement, so the tests using the model also
    // depend on it having copied its weights.
    return DacModel::load(tiny_config(codebooks), SafetensorsSource(dir() / "model.safetensors"));
  }
  // Static because the suite-level set-up and tear-down are static and run outside any test
  // object.
  static t::TempDir* dir_;
};
t::TempDir* DacTiny::dir_ = nullptr;

// The error is relative to the largest magnitude expected: with a peak of 2.0 and a tolerance of
// 1e-4, values may differ by about 2e-4. The 1e-6 keeps an all-zero reference from dividing by
// zero. A size mismatch ends this helper only, not the calling test.
void expect_close(const at::Tensor& got, const at::Tensor& want, double tolerance) {
  ASSERT_EQ(got.sizes(), want.sizes());
  const double scale = want.abs().max().item<double>() + 1e-6;
  EXPECT_LE((got - want).abs().max().item<double>() / scale, tolerance);
}

std::vector<float> values(const at::Tensor& x) {
  const at::Tensor c = x.contiguous();
  return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

TEST_F(DacTiny, EncodesQuantizesAndDecodesAsTheReference) {
  const auto ref = t::read_tensors(dir() / "reference.safetensors");
  const DacModel model = tiny();
  // The encoder is called directly below, without the inference mode that `DacModel::encode` sets
  // up itself.
  c10::InferenceMode inference;
  const at::Tensor latents = model.encoder().forward(ref.at("pcm"));
  expect_close(latents, ref.at("latents"), 1e-4);
  // Codes through the public road, from the PCM: 4400 samples are 8 whole frames.
  const std::vector<float> pcm = values(ref.at("pcm"));
  const DacCodes codes = model.encode(pcm);
  ASSERT_EQ(codes.codebooks, 3u);
  ASSERT_EQ(codes.frames, 8u);
  // 3 codebooks of 8 frames, flattened row by row. Indices are compared exactly, while latents and
  // samples get a tolerance.
  const at::Tensor want = ref.at("codes").reshape({-1});
  ASSERT_EQ(want.numel(), 24);
  for (int64_t i = 0; i < 24; ++i) EXPECT_EQ(codes.tokens[i], want[i].item<int64_t>()) << "token " << i;
  // The same PCM again gives the same codes.
  EXPECT_EQ(model.encode(pcm).tokens, codes.tokens);
  const std::vector<float> decoded = model.decode(codes.tokens, 3);
  // 4096 samples, not 4400: the 304 after the last whole frame are not encoded.
  ASSERT_EQ(decoded.size(), 8u * 512u);
  expect_close(at::tensor(decoded), ref.at("decoded").reshape({-1}), 1e-4);
  // Nothing clips the output of a random network.
  EXPECT_GT(ref.at("decoded").abs().max().item<float>(), 1.0f);
}

// BF16 and F16 have the same width, so the byte count cannot tell them apart; a mix-up would show
// only in the values, which is why codes and samples are both compared.
TEST_F(DacTiny, BFloat16WeightsAreReadAsF32) {
  const auto ref = t::read_tensors(dir() / "bf16" / "reference.safetensors");
  const DacModel model = DacModel::load(tiny_config(), SafetensorsSource(dir() / "bf16" / "model.safetensors"));
  const DacCodes codes = model.encode(values(ref.at("pcm")));
  const at::Tensor want = ref.at("codes").reshape({-1});
  for (int64_t i = 0; i < want.numel(); ++i) EXPECT_EQ(codes.tokens[i], want[i].item<int64_t>()) << "token " << i;
  expect_close(at::tensor(model.decode(codes.tokens, 3)), ref.at("decoded").reshape({-1}), 1e-4);
}

TEST_F(DacTiny, FramesAreWhole512SampleBlocks) {
  const DacModel model = tiny();
  struct Case {
    std::size_t samples, frames;
  };
  // The strides floor one after another yet agree with a single ⌊N / 512⌋: 44100 goes to 22050,
  // 5512, 689 and 86.
  for (const Case c : {Case{512, 1}, Case{1024, 2}, Case{1535, 2}, Case{44100, 86}}) {
    const std::vector<float> pcm = values(at::randn({static_cast<int64_t>(c.samples)}) * 0.1);
    const DacCodes codes = model.encode(pcm);
    EXPECT_EQ(codes.frames, c.frames) << c.samples;
    ASSERT_EQ(codes.tokens.size(), 3 * c.frames);
    for (std::uint32_t token : codes.tokens) EXPECT_LT(token, 32u);
    EXPECT_EQ(model.decode(codes.tokens, 3).size(), 512 * c.frames) << c.samples;
  }
}

TEST_F(DacTiny, EncodeAndDecodeCheckBeforeEachBlockAndStopWhereTheCheckThrows) {
  const DacModel model = tiny();
  const std::vector<float> pcm(2048, 0.1f);
  int checks = 0;
  const StepCheck count = [&] { ++checks; };
  const DacCodes codes = model.encode(pcm, count);
  EXPECT_EQ(checks, 5);  // the encoder's four blocks, then the quantizer
  EXPECT_EQ(codes.tokens, model.encode(pcm).tokens);
  checks = 0;
  EXPECT_EQ(model.decode(codes.tokens, 3, count), model.decode(codes.tokens, 3));
  EXPECT_EQ(checks, 5);  // the quantizer's codes to latents, then the decoder's four blocks

  struct Stop {};
  // For encode these are the first block, the third block and the quantizer; for decode the
  // quantizer, the second block and the last. A count equal to `at` shows that no later step was
  // reached.
  for (int at : {1, 3, 5}) {
    checks = 0;
    const StepCheck stop_at = [&] {
      if (++checks == at) throw Stop{};
    };
    // `Stop` derives from nothing, so catching it here also proves that the error translation
    // leaves foreign exceptions alone.
    EXPECT_THROW(model.encode(pcm, stop_at), Stop) << at;
    EXPECT_EQ(checks, at);
    checks = 0;
    EXPECT_THROW(model.decode(codes.tokens, 3, stop_at), Stop) << at;
    EXPECT_EQ(checks, at);
  }
}

TEST_F(DacTiny, RefusesAnIndexOutsideTheCodebook) {
  const DacModel model = tiny();
  std::vector<std::uint32_t> tokens(6, 1);
  // Six tokens over 3 codebooks are 2 frames, so position 4 is the third codebook's first frame.
  // 32 is the first index past the end; 31, tried below, is the last valid one.
  tokens[4] = 32;
  try {
    model.decode(tokens, 3);
    FAIL() << "decoded an index past the codebook";
  } catch (const AudioError& e) {
    EXPECT_THAT(e.what(), HasSubstr("32"));
  }
  tokens[4] = 31;
  EXPECT_EQ(model.decode(tokens, 3).size(), 1024u);
}

TEST_F(DacTiny, ReadsOnlyTheConfiguredQuantizers) {
  // Two of the checkpoint's three are read; asking for four fails on the missing one.
  const DacModel two = tiny(2);
  EXPECT_EQ(two.quantizer().quantizers.size(), 2u);
  EXPECT_EQ(two.encode(std::vector<float>(1024, 0.1f)).codebooks, 2u);
  try {
    tiny(4);
    FAIL() << "built four quantizers from three";
  } catch (const AudioError& e) {
    // Numbering starts at 0, so the fourth quantizer is number 3. Only the prefix is matched,
    // which leaves the order of reads within a quantizer free.
    EXPECT_THAT(e.what(), HasSubstr("quantizer.quantizers.3."));
  }
}

TEST_F(DacTiny, NoCodebooksFailEncodeAndDecode) {
  // Building with zero codebooks succeeds; the error comes on use. `from_codes` is called directly
  // because `DacModel::decode` refuses a count of 0 earlier, with another message.
  const DacModel none = tiny(0);
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { none.encode(std::vector<float>(1024, 0.1f)); },
           [&] { none.quantizer().from_codes(at::zeros({1, 0, 2}, at::kLong)); }}) {
    try {
      run();
      FAIL() << "ran without codebooks";
    } catch (const AudioError& e) {
      EXPECT_STREQ(e.what(), "empty codebooks");
    }
  }
}

TEST_F(DacTiny, SnakeWithZeroAlphaPassesItsInput) {
  const at::Tensor x = at::randn({1, 4, 9});
  // Snake's usual form, x + sin²(αx) / α, is 0 / 0 at α = 0 and would give NaN, which at::equal
  // never accepts.
  EXPECT_TRUE(at::equal(DacSnake{at::zeros({1, 4, 1})}.forward(x), x));
}

// The full-size key tree, over checkpoints whose bodies are sparse zeros (written in one run).
class DacFullSize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new t::TempDir();
    // Each key names one checkpoint file and each value its departure from the full tree: tensors
    // left out or given another shape.
    t::run_dac_models({"zero-sparse-set", dir_->path().string(), R"({
        "full": {},
        "no_alpha": {"drop": ["decoder.model.5.alpha"]},
        "first_kernel": {"reshape": {"encoder.block.0.weight_v": [64, 1, 8]}},
        "no_unit_conv": {"drop": ["encoder.block.1.block.1.block.1.weight_v"]},
        "up_bias": {"reshape": {"decoder.model.1.block.1.bias": [1536]}}})"});
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path file(const std::string& name) { return dir_->path() / (name + ".safetensors"); }
  static t::TempDir* dir_;
};
t::TempDir* DacFullSize::dir_ = nullptr;

TEST_F(DacFullSize, BuildsThePublishedShapes) {
  const DacModel model = DacModel::load(DacModelConfig{}, SafetensorsSource(file("full")));
  EXPECT_EQ(model.encoder().last.weight.sizes(), (std::vector<int64_t>{1024, 1024, 3}));
  // Transposed layout (in, out, kernel), the kernel being twice the stride of 8. The encoder's
  // 1024 above is 64 doubled four times.
  EXPECT_EQ(model.decoder().blocks[0].conv.weight.sizes(), (std::vector<int64_t>{1536, 768, 16}));
  EXPECT_EQ(model.quantizer().quantizers.size(), 9u);
  EXPECT_EQ(model.encoder().blocks[0].units[1].conv1.dilation, 3);
}

TEST_F(DacFullSize, AMissingOrMisshapenKeyFailsTheBuild) {
  struct Case {
    std::string name, message;
  };
  // Each case breaks one tensor at a different depth. In "encoder.block.1.block.1.block.1" the
  // numbers pick the first encoder block, its second residual unit and that unit's first
  // convolution. The bias case stores the input channel count, 1536, where the output count, 768,
  // belongs.
  const std::vector<Case> cases{
      {"no_alpha", "cannot find tensor decoder.model.5.alpha"},
      {"first_kernel", "shape mismatch for encoder.block.0.weight_v, expected [64, 1, 7], got [64, 1, 8]"},
      {"no_unit_conv", "cannot find tensor encoder.block.1.block.1.block.1.weight_v"},
      {"up_bias", "shape mismatch for decoder.model.1.block.1.bias, expected [768], got [1536]"},
  };
  for (const Case& c : cases) {
    try {
      DacModel::load(DacModelConfig{}, SafetensorsSource(file(c.name)));
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "built " << c.name;
    } catch (const AudioError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace ploven::audio::dac::library
