// Stable Audio's networks against python3-torch references written from the model description, the
// blocks' edge cases, and loading the full-size checkpoint layout from zero-sparse files.

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <cstdlib>
#include <string>

#include "audio/error.h"
#include "audio/music/library/dit.h"
#include "audio/music/library/oobleck.h"
#include "audio/music/library/stable_audio_library.h"
#include "audio/music/library/tests/support.h"
#include "audio/music/stable_audio_tiny.h"
#include "local/weights/weights.h"
#include "platform/testing/mapped_resident.h"
#include "platform/testing/run_fixture.h"
#include "platform/testing/temp_dir.h"

namespace ploven::audio::music {
namespace {

using stable_audio::Dtype;

// Checks Stable Audio's networks on two levels: whole models through an interface of flat float
// vectors, and single blocks directly on tensors. A Python script does the file work, writing a
// tiny model with its reference outputs once for the `TinyModel` suite and a full-size layout
// again for each load in `FullSize`. Loading goes in two stages, first a store that renames and
// converts the weights, then a network built from it, and both fill the same report. Error cases
// go through one helper that checks the error code and hands back the text for comparison.
void run_fixture(const std::vector<std::string>& args) {
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/stable_audio_models.py", args);
}

// Flattens a tensor in row-major order. The conversion lets reduced-precision or integer tensors
// be read as floats, and `contiguous` makes the single run of `numel` values valid for views too.
// Holding the result in `f` keeps the memory alive during the copy.
std::vector<float> values(const at::Tensor& t) {
  const at::Tensor f = t.to(at::kFloat).contiguous();
  return {f.data_ptr<float>(), f.data_ptr<float>() + f.numel()};
}

// `from_blob` borrows the vector's memory, and callers pass temporaries, so the clone must happen
// before returning. The product of `shape` has to equal the vector's size. The cast is there
// because `from_blob` takes a mutable pointer, though nothing is written.
at::Tensor tensor(const std::vector<float>& v, at::IntArrayRef shape) {
  return at::from_blob(const_cast<float*>(v.data()), shape, at::kFloat).clone();
}

// Runs a body that is expected to throw and returns the message. A body that returns normally
// records a test failure and yields an empty string, so a caller can rely on the call alone as the
// check. Exceptions of other types pass through to the test framework.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Music, AudioError::Kind::Tensor})) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

class TinyModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    at::set_num_threads(2);  // tiny shapes: more threads only contend on a busy machine
    dir_ = new test_support::TempDir("stable-audio");
    run_fixture({"tiny", dir_->path().string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static at::Tensor ref(const std::string& name) { return testing::reference(dir_->path() / "reference.safetensors", name); }
  // Loads in the order the network needs: the store first, then the network on top of it. The same
  // `dtype` goes to both stages, so the weights are held in the type the network computes in.
  static std::shared_ptr<const stable_audio::Network> network(Dtype dtype, stable_audio::LoadReport& report) {
    auto store = load_stable_audio_store(dir_->path() / "model.safetensors", dtype, report);
    return build_stable_audio_network(store, stable_audio::tiny_architecture(), dtype, report);
  }
  static inline test_support::TempDir* dir_ = nullptr;
};

TEST_F(TinyModel, TransformerAndDecoderMatchTheReference) {
  stable_audio::LoadReport report;
  auto net = network(Dtype::F32, report);
  EXPECT_TRUE(report.has_t5_proj);
  // The tiny file carries this one tensor that the mapping has no place for. Comparing the whole
  // list also catches any other name that silently goes unused.
  ASSERT_EQ(report.unmapped, std::vector<std::string>{"conditioner.conditioners.seconds_total.embedder.weight"});

  const at::Tensor x = ref("dit.x");
  const auto frames = static_cast<std::size_t>(x.size(2));
  // Runs one denoising step with a start of 0 seconds and a variable total. The output is reshaped
  // to the input's sizes, since the transformer predicts a value for every latent element.
  auto forward = [&](float total) {
    return tensor(net->dit_forward(values(x), frames, values(ref("dit.tokens")), ref("dit.t").item<float>(), 0.0f, total),
                  x.sizes());
  };
  testing::expect_close(forward(3.5f), ref("dit.out"), 1e-4);
  // The seconds reach the output through the global embedding.
  testing::expect_close(forward(9.0f), ref("dit.out_total9"), 1e-4);

  const at::Tensor z = ref("oobleck.z");
  stable_audio::Waveform audio = net->decode(values(z), static_cast<std::size_t>(z.size(2)));
  ASSERT_EQ(audio.channels, 2u);
  EXPECT_EQ(audio.frames, static_cast<std::size_t>(z.size(2)) * 32);  // 4 · 8 samples per latent frame
  // The samples lie channel after channel, not interleaved, which is why they can be viewed as (1,
  // 2, frames) without a transpose.
  testing::expect_close(tensor(audio.samples, {1, 2, static_cast<std::int64_t>(audio.frames)}), ref("oobleck.out"), 1e-5);
}

TEST_F(TinyModel, ConditionerAppliesTheProjectionToTheEncoderStates) {
  stable_audio::LoadReport report;
  auto net = network(Dtype::F32, report);
  std::vector<std::uint32_t> ids;
  // The ids come back through the float helper. Whole numbers up to 2^24 are exact in a 32-bit
  // float, so the cast recovers them.
  for (float v : values(ref("cond.ids"))) ids.push_back(static_cast<std::uint32_t>(v));
  testing::expect_close(tensor(net->encode_text(ids), {1, 8, 16}), ref("cond.out"), 1e-4);
}

TEST_F(TinyModel, LowerPrecisionsRunCloseToF32) {
  stable_audio::LoadReport report;
  auto net = network(Dtype::BF16, report);
  const at::Tensor x = ref("dit.x");
  const at::Tensor out = tensor(net->dit_forward(values(x), static_cast<std::size_t>(x.size(2)), values(ref("dit.tokens")),
                                                 ref("dit.t").item<float>(), 0.0f, 3.5f),
                                x.sizes());
  const double scale = ref("dit.out").abs().max().item<double>();
  // The bound is relative: the largest error must stay below a tenth of the reference's peak.
  // bfloat16 keeps about 8 significant bits, so the tight limits of the F32 test would not hold.
  EXPECT_LT((out - ref("dit.out")).abs().max().item<double>(), 0.1 * scale);
  // Here just the size is checked: 8 tokens of 16 values each, returned as floats even though the
  // network works in bfloat16.
  EXPECT_EQ(net->encode_text(std::vector<std::uint32_t>(8, 3)).size(), 8u * 16u);
}

TEST_F(TinyModel, RotaryAndFourierFeaturesMatchTheReference) {
  // The table covers 9 positions and rotates 32 features of each head. The input's heads are
  // wider, so the remainder has to be carried over unrotated.
  const dit::Rotary rotary = dit::Rotary::make(9, 32);
  testing::expect_close(dit::apply_rotary(ref("rotary.x"), rotary.cos, rotary.sin), ref("rotary.out"), 1e-5);
  // Features 32..63 pass through unchanged; position 0 is the identity.
  const at::Tensor rotated = dit::apply_rotary(ref("rotary.x"), rotary.cos, rotary.sin);
  // Exact equality is fair here, because these features are copied and not multiplied by anything.
  EXPECT_TRUE(at::equal(rotated.narrow(-1, 32, 32), ref("rotary.x").narrow(-1, 32, 32)));
  // At position 0 the angle is 0 for every frequency, so cosine 1 and sine 0 give the input back
  // exactly.
  EXPECT_TRUE(at::equal(rotated.narrow(2, 0, 1), ref("rotary.x").narrow(2, 0, 1)));

  // rope_dim 2: one frequency of 1, position p turns the pair by p radians.
  const dit::Rotary two = dit::Rotary::make(4, 2);
  // The same pair (1, 0) is repeated at four positions, so the rotated pair at position p is
  // simply (cos p, sin p).
  const at::Tensor pair = at::tensor({1.0f, 0.0f}).reshape({1, 1, 1, 2}).expand({1, 1, 4, 2}).contiguous();
  const at::Tensor turned = dit::apply_rotary(pair, two.cos, two.sin);
  EXPECT_NEAR(turned[0][0][3][0].item<float>(), std::cos(3.0f), 1e-6);
  EXPECT_NEAR(turned[0][0][3][1].item<float>(), std::sin(3.0f), 1e-6);

  // A rotation wider than the head would need features that do not exist, 32 against 16 here, so
  // it is refused with both numbers in the message.
  EXPECT_EQ(error_of([&] { dit::apply_rotary(at::zeros({1, 1, 3, 16}), rotary.cos, rotary.sin); }),
            "tensorkit error: rope_dim 32 cannot exceed head_dim 16");
  // Ten positions exceed the table's 9 rows. The table is cut to the sequence length, not
  // extended, so the failing `narrow` surfaces as an error.
  EXPECT_NE(error_of([&] { dit::apply_rotary(at::zeros({1, 1, 10, 32}), rotary.cos, rotary.sin); }).find("narrow"),
            std::string::npos);

  const dit::FourierFeatures fourier{ref("fourier.weight"), 8};
  testing::expect_close(fourier.forward(ref("fourier.x")), ref("fourier.out"), 1e-5);
  const at::Tensor at_zero = fourier.forward(at::zeros({1, 1}));
  // The 8 features are four cosines followed by four sines. An input of 0 gives cos 0 = 1 and sin
  // 0 = 0 whatever the weights are, which makes the order of the halves visible.
  EXPECT_TRUE(at::equal(at_zero, at::cat({at::ones({1, 4}), at::zeros({1, 4})}, -1)));
}

// Builds a small attention layer with 2 heads of 4 features over a width of 8. Cross attention
// takes its queries from one projection and its keys and values from another, while self attention
// takes all three from a single projection three widths wide. `kv_dim` has no effect unless
// `cross` is set.
dit::Attention random_attention(bool cross, std::int64_t kv_dim, bool qk_norm) {
  dit::Attention a;
  const std::int64_t dim = 8;
  if (cross) {
    a.q_proj = Linear{at::randn({dim, dim}), std::nullopt};
    a.kv_proj = Linear{at::randn({2 * kv_dim, kv_dim}), std::nullopt};
  } else {
    a.to_qkv = Linear{at::randn({3 * dim, dim}), std::nullopt};
  }
  a.to_out = Linear{at::randn({dim, dim}), std::nullopt};
  a.num_heads = 2;
  a.head_dim = 4;
  // The usual attention scale 1 / sqrt(head_dim), here 1 / sqrt(4).
  a.scale = 0.5;
  a.is_cross = cross;
  a.qk_norm = qk_norm;
  return a;
}

TEST(DitBlocks, AttentionEdgeCases) {
  at::manual_seed(7);
  const dit::Rotary rotary = dit::Rotary::make(16, 4);
  const at::Tensor x = at::randn({1, 5, 8});
  const at::Tensor context = at::randn({1, 3, 8});

  dit::Attention cross = random_attention(true, 8, false);
  // Positions of the audio sequence mean nothing for the context's keys, so cross attention
  // ignores the rotary table and the two results are identical to the bit.
  EXPECT_TRUE(at::equal(cross.forward(x, context, &rotary), cross.forward(x, context, nullptr)));

  // keys and values are shaped with the query's heads: a kv width other than heads · head_dim fails there.
  dit::Attention narrow = random_attention(true, 6, false);
  // Three context positions of width 6 hold 18 values, but two heads of 4 features need 24, so the
  // reshape cannot succeed.
  EXPECT_NE(error_of([&] { narrow.forward(x, at::randn({1, 3, 6}), nullptr); }).find("shape mismatch"), std::string::npos);

  // An all-zero query stays zero under the L2 norm.
  dit::Attention normed = random_attention(false, 8, true);
  // Dividing a zero vector by its own length would give NaN and spread it through the softmax, so
  // the norm needs a lower bound on its divisor.
  EXPECT_FALSE(normed.forward(at::zeros({1, 5, 8}), std::nullopt, &rotary).isnan().any().item<bool>());

  // The input must have a batch dimension. A bare (length, width) tensor is refused instead of
  // being read as a batch.
  EXPECT_NE(error_of([&] { cross.forward(at::zeros({5, 8}), context, nullptr); }).find("expected: 3"), std::string::npos);
}

TEST(DitBlocks, AdaptiveModulationAndGates) {
  at::manual_seed(3);
  const std::int64_t dim = 4;
  // One projection yields six modulation vectors side by side, so its output is 6 * 4 = 24 wide.
  dit::AdaLn adaln{Linear{at::randn({6 * dim, dim}), std::nullopt}, dim};
  const at::Tensor cond = at::randn({2, dim});
  const dit::Modulation m = adaln.forward(cond);
  // The middle dimension of 1 lets one vector per batch row broadcast over all sequence positions.
  ASSERT_EQ(m.gate_ff.sizes(), (at::IntArrayRef{2, 1, dim}));
  // Each batch row is modulated by its own slices.
  const dit::Modulation first = adaln.forward(cond.narrow(0, 0, 1));
  EXPECT_TRUE(at::allclose(m.shift_ff.narrow(0, 0, 1), first.shift_ff));
  // Recomputes the projection by hand, SiLU first and then the linear map, to pin the slice order
  // at both ends: the self-attention scale starts at 0 and the feed-forward gate starts at 5 * dim
  // = 20.
  const at::Tensor p = at::linear(at::silu(cond), adaln.proj.weight);
  EXPECT_TRUE(at::allclose(m.scale_self.squeeze(1), p.narrow(-1, 0, dim)));
  EXPECT_TRUE(at::allclose(m.gate_ff.squeeze(1), p.narrow(-1, 5 * dim, dim)));

  // Twenty outputs are enough for five slices of 4 and leave nothing for the sixth. The message is
  // not compared; the helper itself fails the test if nothing is thrown.
  dit::AdaLn short_projection{Linear{at::randn({5 * dim, dim}), std::nullopt}, dim};
  error_of([&] { short_projection.forward(cond); });

  const at::Tensor x = at::randn({2, 3, dim});
  // Zero scale and zero shift must leave the input as it is, so the scale acts as an offset from 1
  // and not as a plain factor.
  EXPECT_TRUE(at::allclose(dit::modulate(x, at::zeros({2, 1, dim}), at::zeros({2, 1, dim})), x));
  // In the form sigmoid(1 - g) a gate of 0 gives 1 / (1 + e^-1), about 0.731, so zero does not
  // close the branch.
  EXPECT_NEAR(at::sigmoid(1 - at::zeros({1})).item<float>(), 0.7310586f, 1e-6);
}

TEST(Oobleck, ConfigurationErrorsAndSnake) {
  stable_audio::OobleckConfig c;
  c.channels = {1, 2, 3, 4};
  EXPECT_EQ(error_of([&] { c.validate(); }), "tensorkit error: OobleckConfig: channels.len() (4) must equal strides.len() (4) + 1");
  // Resetting to the defaults before each case leaves exactly one bad field, so the message must
  // come from the check under test.
  c = {};
  c.dilations.clear();
  EXPECT_EQ(error_of([&] { c.validate(); }), "tensorkit error: OobleckConfig: dilations must be non-empty");
  c = {};
  c.latent_dim = 0;
  EXPECT_EQ(error_of([&] { c.validate(); }), "tensorkit error: OobleckConfig: latent_dim must be > 0");
  c = {};
  c.audio_channels = 0;
  EXPECT_EQ(error_of([&] { c.validate(); }), "tensorkit error: OobleckConfig: audio_channels must be > 0");

  const at::Tensor x = at::randn({1, 2, 5});
  // One alpha per channel, shaped to broadcast over batch and time. Channel 0 gets 0 to exercise
  // the guarded division, channel 1 gets 2 to exercise the ordinary formula.
  const at::Tensor alpha = at::tensor({0.0f, 2.0f}).reshape({1, 2, 1});
  const at::Tensor y = oobleck::snake(x, alpha);
  EXPECT_TRUE(at::equal(y.select(1, 0), x.select(1, 0)));  // sin²(0)/1e-9 adds 0
  // The activation is x + sin²(αx) / α, so α = 2 gives the factor 0.5 used here.
  EXPECT_TRUE(at::allclose(y.select(1, 1), x.select(1, 1) + 0.5 * at::sin(2 * x.select(1, 1)).square()));

  // An odd stride's transposed convolution gives L·s − 1 samples.
  const oobleck::Conv up{at::randn({2, 2, 6}), at::zeros({2}), 3, 2, 1, true};
  // With stride 3, padding 2 and kernel 6, ten inputs give (10 - 1) * 3 - 2 * 2 + 6 = 29 samples,
  // one short of 10 * 3.
  EXPECT_EQ(up.forward(at::randn({1, 2, 10})).size(2), 29);
}

class FullSize : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting the variable to any value, even an empty one, skips these tests. Skipping in `SetUp`
    // means the test body does not run at all.
    if (std::getenv("PLOVEN_SKIP_FULL_SIZE") != nullptr) GTEST_SKIP() << "PLOVEN_SKIP_FULL_SIZE is set";
  }
  // Writes a full-size file with the given options, tries to load it and returns the error text,
  // or an empty string on success. `loaded` tells a real network from a null one, and the file is
  // removed on both paths so that repeated calls do not pile up.
  std::string load(const std::vector<std::string>& options, stable_audio::LoadReport& report, bool& loaded) {
    const auto file = dir_.path() / "full.safetensors";
    std::vector<std::string> args = {"full", file.string()};
    args.insert(args.end(), options.begin(), options.end());
    run_fixture(args);
    // Cleared before the attempt so that a success from an earlier call cannot stand in for this
    // one.
    loaded = false;
    try {
      // f32 tensors are used in place: the zero-sparse file is never read into memory.
      auto net = build_stable_audio_network(load_stable_audio_store(file, Dtype::F32, report),
                                            stable_audio::Architecture::small(), Dtype::F32, report);
      // The network goes out of scope at the end of the try block, so it is gone before the file
      // it was loaded from is deleted.
      loaded = net != nullptr;
    } catch (const AudioError& e) {
      std::filesystem::remove(file);
      return e.what();
    }
    std::filesystem::remove(file);
    return {};
  }
  test_support::TempDir dir_{"stable-audio-full"};
};

TEST_F(FullSize, LoadsThePublishedLayoutAndNamesTheFirstBadTensor) {
  stable_audio::LoadReport report;
  bool loaded = false;
  EXPECT_EQ(load({}, report, loaded), "");
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(report.has_t5_proj);
  EXPECT_TRUE(report.unmapped.empty());

  // Leaving out the projection is no error: the load succeeds and the report says it is absent.
  // The same report object is passed to every call, so the loader has to overwrite the true left
  // by the previous load.
  EXPECT_EQ(load({"--no-proj"}, report, loaded), "");
  EXPECT_FALSE(report.has_t5_proj);

  // Options name tensors as the file does, errors by the name the network asks for. The prefix
  // `model.diffusion_model.` becomes `dit.`, and `pretransform.model.` becomes `oobleck.` in the
  // reshaped case below.
  EXPECT_EQ(load({"--drop", "model.diffusion_model.transformer.layers.11.ff.ff.2.weight"}, report, loaded),
            "tensorkit error: cannot find tensor dit.transformer.layers.11.ff.ff.2.weight");
  EXPECT_EQ(load({"--drop", "model.diffusion_model.to_timestep_embed.0.bias"}, report, loaded),
            "tensorkit error: cannot find tensor dit.to_timestep_embed.0.bias");
  EXPECT_EQ(load({"--reshape", "pretransform.model.decoder.blocks.3.conv.weight"}, report, loaded),
            "tensorkit error: shape mismatch for oobleck.decoder.blocks.3.conv.weight, expected [256, 128, 4], got [256, "
            "128, 5]");
}

// A tensor converted to the working type is held once: its pages of the file go as its copy is made,
// all but the edges of the blocks the kernel keeps whole.
TEST(StableAudioStore, AConvertedTensorLeavesTheMappedFile) {
  namespace w = local::weights;
  struct Case {
    w::DType stored;
    at::ScalarType stored_type;
    Dtype dtype;
  };
  // Both cases need a conversion, one narrowing to bfloat16 and one widening from half. A matching
  // type would be used in place and have no copy to let the pages go for.
  for (const Case& c : {Case{w::DType::F32, at::kFloat, Dtype::BF16}, Case{w::DType::F16, at::kHalf, Dtype::F32}}) {
    SCOPED_TRACE(w::dtype_name(c.stored));
    test_support::TempDir dir("stable-audio-store");
    const auto path = dir.path() / "model.safetensors";
    // The column count makes up for the element size: 4096 * 1024 * 4 bytes for F32 and 4096 *
    // 2048 * 2 bytes for F16 are both 16 MiB, well beyond the block size.
    const std::int64_t rows = 4096, cols = 1024 * 4 / static_cast<std::int64_t>(w::dtype_size(c.stored));  // 16 MiB
    // The values run from 0 to 122 in steps of 1/8. Half precision represents them all exactly,
    // and the largest index stays below 2^24, so `arange` is exact in floats as well.
    const at::Tensor stored = at::arange(rows * cols, at::kFloat).remainder(977.0).div(8.0).reshape({rows, cols}).to(c.stored_type);
    const std::size_t bytes = static_cast<std::size_t>(stored.numel()) * stored.element_size();
    // The record points into `stored` without owning the bytes, so that tensor has to live until
    // the file is written.
    const w::TensorToWrite tensor{"model.diffusion_model.big.weight", c.stored,
                                  {static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols)},
                                  {static_cast<const std::byte*>(stored.data_ptr()), bytes}};
    w::write_safetensors(path, std::span(&tensor, 1));

    stable_audio::LoadReport report;
    auto store = load_stable_audio_store(path, c.dtype, report);
    const std::optional<at::Tensor> loaded = store->find("dit.big.weight");
    ASSERT_TRUE(loaded);
    // The expected tensor goes through the same conversion, so rounding to bfloat16 happens on
    // both sides and exact equality can be asked for.
    EXPECT_TRUE(at::equal(*loaded, stored.to(scalar_type(c.dtype))));
    // Measured while the store is still alive, since dropping the mapping would bring the figure
    // to zero and prove nothing. Comparing the loaded copy above does not touch the file's pages
    // again.
    const std::size_t resident = test_support::mapped_resident(path);
    // The allowance is one partly covered block at each end of the tensor, whose pages may stay
    // because they are shared with neighbouring data.
    EXPECT_LE(resident, 2 * w::MappedFile::release_block()) << resident << " of " << bytes << " bytes resident";
  }
}

TEST(StableAudioStore, UnreadableFileNamesThePath) {
  stable_audio::LoadReport report;
  // The open failure must arrive as the same music tensor error as a bad weight, which the helper
  // checks along with returning the text.
  const std::string text = error_of([&] { load_stable_audio_store("/nonexistent/model.safetensors", Dtype::F32, report); });
  EXPECT_NE(text.find("/nonexistent/model.safetensors"), std::string::npos) << text;
}

}  // namespace
}  // namespace ploven::audio::music
