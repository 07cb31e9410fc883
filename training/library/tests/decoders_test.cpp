// The fine-tuning decoders on libtorch against a python3-torch forward written from the architectures'
// description (tests/support/training_models.py), on tiny random llama, qwen2 and mistral models; the
// LoRA projections, the variable stores and the builders' refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <unistd.h>

#include "platform/testing/run_fixture.h"
#include "platform/testing/temp_dir.h"
#include "training/arch.h"
#include "training/error.h"
#include "training/library/model.h"
#include "training/library/qlora_ggml.h"

namespace ploven::training::lib {
namespace {

// Room for rounding between two f32 computations of the same logits. Tests that quantize or run in
// bf16 set wider bounds of their own.
constexpr double kTolerance = 1e-4;

// Both rows have 7 ids, all below the vocabulary size of 64. The fixture reads its reference
// logits back as 2 × 7 rows, so a change of shape here must be made there too.
const std::vector<std::vector<int>> kIds = {{1, 5, 9, 3, 22, 40, 7}, {4, 8, 15, 16, 23, 42, 2}};

void run_fixture(const std::vector<std::string>& args) {
  // The path is joined by string literal concatenation, so PLOVEN_SOURCE_DIR has to be defined as
  // a quoted literal.
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/training_models.py", args);
}

/// The spec the engine side parses from the fixture's config.json (written out here so that the torch
/// tests stand alone).
ArchSpec spec_for(const std::string& arch) {
  // A name other than "llama" or "qwen2" gets the Mistral values. They have to agree with the
  // fixture's config.json; the config test near the end compares the kind, head layout, window and
  // rope base, among others.
  ArchSpec s;
  s.vocab_size = 64;
  s.hidden_size = 32;
  s.intermediate_size = 48;
  s.num_hidden_layers = 2;
  s.max_position_embeddings = 32;
  s.num_attention_heads = 4;
  s.rms_norm_eps = 1e-5;
  if (arch == "llama") {
    s.kind = ArchTag::Llama;
    s.num_key_value_heads = 2;
    s.head_dim = 8;
    s.rope_theta = 10000.0;
    s.rope_scaling = RopeScaling{8.0F, 1.0F, 4.0F, 16, true};
  } else if (arch == "qwen2") {
    s.kind = ArchTag::Qwen2;
    s.num_key_value_heads = 1;
    s.head_dim = 8;
    s.rope_theta = 1000000.0;
    s.tie_word_embeddings = true;
    // Only Mistral's decoder applies a sliding window. A window of 2 is shorter than the 7 test
    // ids, so using it here by mistake would show in the logits.
    s.sliding_window = 2;
    s.max_window_layers = 2;
  } else {
    s.kind = ArchTag::Mistral;
    s.num_key_value_heads = 2;
    // Four heads of 16 make q_proj 64 wide while hidden_size is 32. A decoder that derived the
    // head size as 32 / 4 = 8 would fail on this model.
    s.head_dim = 16;
    s.rope_theta = 100000.0;
    // Shorter than the 7 test ids, so the later positions really lose sight of the first ones.
    s.sliding_window = 3;
    s.hidden_act = "gelu";
  }
  return s;
}

at::Tensor read_logits(const std::filesystem::path& path, std::int64_t b, std::int64_t t) {
  const std::string bytes = test_support::read_file(path);
  // The vocabulary size comes from the file length: 3584 bytes are 896 floats, and 896 / (2 · 7) =
  // 64.
  const std::int64_t v = static_cast<std::int64_t>(bytes.size() / sizeof(float)) / (b * t);
  // from_blob only borrows the string's memory, which ends with this function, so the logits are
  // cloned.
  return at::from_blob(const_cast<char*>(bytes.data()), {b, t, v}, at::kFloat).clone();
}

/// A tiny model written by the fixture (once per architecture and dtype in this process; the files are
/// only read), with the reference logits of kIds without and with the fixture's LoRA pairs.
struct Fixture {
  std::string arch;
  std::filesystem::path model;
  ModelFiles files;
  at::Tensor plain, adapted;

  Fixture(const test_support::TempDir& root, const std::string& arch_name, const std::string& dtype) : arch(arch_name) {
    model = root.path() / (arch + "-" + dtype);
    // Has to run first: the reference run below reads the model folder this one fills, its
    // lora.safetensors included.
    run_fixture({"model", arch, dtype, model.string()});
    files.config_json = model / "config.json";
    files.config_text = test_support::read_file(files.config_json);
    files.shards = {model / "model.safetensors"};
    files.spec = spec_for(arch);
    std::string text;
    // One line per sequence, its ids separated by spaces.
    for (const auto& row : kIds) {
      for (int id : row) text += std::to_string(id) + " ";
      text += "\n";
    }
    const auto ids = root.write(arch + "-" + dtype + "-ids.txt", text);
    const auto with = root.path() / (arch + "-" + dtype + "-lora.bin");
    const auto without = root.path() / (arch + "-" + dtype + "-plain.bin");
    // A single run gives both sets of logits: the third argument receives those with the LoRA
    // pairs, and --plain those of the base model alone.
    run_fixture({"reference", model.string(), ids.string(), with.string(), "--lora", (model / "lora.safetensors").string(),
                 "--plain", without.string()});
    plain = read_logits(without, 2, 7);
    adapted = read_logits(with, 2, 7);
  }

  static const Fixture& get(const std::string& arch, const std::string& dtype = "f32") {
    // Declared before the map, so it is destroyed after it and the folder outlasts the fixtures.
    static test_support::TempDir root("ploven-train-models");
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Fixture>> made;
    // Held while a fixture is built, so a second caller waits for the finished files instead of
    // writing the same folder.
    std::lock_guard lock(mutex);
    auto& slot = made[arch + "-" + dtype];
    // If the constructor throws, the slot stays null and the next call tries again.
    if (!slot) slot = std::make_unique<Fixture>(root, arch, dtype);
    return *slot;
  }

  /// The fixture's LoRA pairs copied into the variables the build created.
  void install_lora(const VarStore& varmap) const {
    const BaseWeights lora({model / "lora.safetensors"}, at::kFloat, at::kCPU);
    // Autograd refuses an in-place write to a leaf that requires gradients while recording is on.
    at::NoGradGuard no_grad;
    for (auto& [name, variable] : varmap.named_variables()) {
      // A failed assertion leaves install_lora only; the calling test carries on with the
      // variables not yet copied.
      ASSERT_TRUE(lora.contains(name)) << name;
      // The vector shares its tensors with the store and the model, so this copy changes the
      // model's next forward. Asking with the variable's own sizes makes a pair of another rank
      // throw.
      variable.copy_(lora.get(name, variable.sizes()));
    }
  }
};

// The scale is 8 / 4 = 2. The targets cover attention and the MLP, and each one needs a pair of
// rank 4 in the fixture's lora.safetensors, or install_lora fails.
LoraSettings lora_settings() {
  LoraSettings s;
  s.rank = 4;
  s.alpha = 8.0F;
  s.target_modules = {"q_proj", "v_proj", "gate_proj"};
  return s;
}

at::Tensor ids_tensor(const std::vector<std::vector<int>>& ids) {
  std::vector<std::int64_t> flat;
  for (const auto& row : ids) flat.insert(flat.end(), row.begin(), row.end());
  // The rows must be equally long. 14 ids in 2 rows give a width of 7, but rows of 3 and 5 ids
  // would pass unnoticed as 2 × 4.
  return at::tensor(flat, at::kLong).view({static_cast<std::int64_t>(ids.size()), -1});
}

// Compares in f32, so bf16 and f32 tensors can be mixed. A NaN anywhere carries through max() and
// fails both EXPECT_LT and EXPECT_GT.
double max_diff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kFloat) - b.to(at::kFloat)).abs().max().item<double>();
}

class Decoders : public ::testing::TestWithParam<std::string> {};

TEST_P(Decoders, LogitsMatchTheReferenceWithoutAndWithLora) {
  const Fixture& fx = Fixture::get(GetParam());
  VarStore varmap;
  const auto model = load_lora_model(fx.files, lora_settings(), at::kFloat, at::kCPU, varmap);
  const at::Tensor ids = ids_tensor(kIds);

  const at::Tensor fresh = model->forward(ids);
  ASSERT_EQ(fresh.sizes(), (at::IntArrayRef{2, 7, 64}));
  EXPECT_EQ(fresh.scalar_type(), at::kFloat);
  EXPECT_LT(max_diff(fresh, fx.plain), kTolerance);  // lora_B starts at zero

  // Done after the build on purpose: the second forward can change only if the model holds the
  // very tensors of the store.
  fx.install_lora(varmap);
  const at::Tensor adapted = model->forward(ids);
  EXPECT_LT(max_diff(adapted, fx.adapted), kTolerance);
  // Shows that the pairs move the logits at all; otherwise the comparison above could pass with
  // LoRA left out.
  EXPECT_GT(max_diff(adapted, fresh), 1e-2);

  // One position alone equals the first position of the longer sequence.
  const at::Tensor one = model->forward(ids.narrow(1, 0, 1));
  // Holds only while later tokens cannot reach position 0, so a mask that let the future in would
  // fail here.
  EXPECT_LT(max_diff(one, adapted.narrow(1, 0, 1)), kTolerance);
}

TEST_P(Decoders, GradientsReachTheLoraPairsOnlyAndTheReferenceHasNone) {
  const Fixture& fx = Fixture::get(GetParam());
  VarStore varmap;
  const auto model = load_lora_model(fx.files, lora_settings(), at::kFloat, at::kCPU, varmap);
  // Needed for the gradient checks: A's gradient is multiplied by B, so with B still at zero each
  // lora_A gradient would be zero.
  fx.install_lora(varmap);
  model->forward(ids_tensor(kIds)).pow(2).mean().backward();
  const auto vars = lora_trainable_vars(varmap);
  ASSERT_EQ(vars.size(), 12u);  // 3 targets × 2 layers × (A, B)
  for (const auto& v : vars) {
    ASSERT_TRUE(v.grad().defined());
    EXPECT_GT(v.grad().abs().sum().item<double>(), 0.0);
  }

  // Gets the same settings, targets included, yet must give the plain logits because the reference
  // build drops the targets.
  const auto reference = load_reference_model(fx.files, lora_settings(), at::kFloat, at::kCPU);
  const at::Tensor logits = reference->forward_detached(ids_tensor(kIds));
  EXPECT_FALSE(logits.requires_grad());
  EXPECT_LT(max_diff(logits, fx.plain), kTolerance);
}

TEST_P(Decoders, FullFineTuneMakesEveryBaseWeightAVariable) {
  const Fixture& fx = Fixture::get(GetParam());
  VarStore store;
  const auto model = load_full_model(fx.files, lora_settings(), at::kFloat, at::kCPU, store);
  std::set<std::string> names;
  for (const auto& [name, variable] : store.named_variables()) {
    names.insert(name);
    EXPECT_TRUE(variable.requires_grad()) << name;
  }
  EXPECT_TRUE(names.count("model.embed_tokens.weight"));
  EXPECT_TRUE(names.count("model.norm.weight"));
  EXPECT_EQ(names.count("lm_head.weight"), fx.arch == "qwen2" ? 0u : 1u);  // qwen2's fixture ties them
  EXPECT_TRUE(names.count("model.layers.1.mlp.down_proj.weight"));
  EXPECT_TRUE(names.count("model.layers.0.post_attention_layernorm.weight"));
  EXPECT_EQ(names.count("model.layers.0.self_attn.k_proj.bias"), fx.arch == "qwen2" ? 1u : 0u);
  // The settings passed above name LoRA targets, but a full fine-tune must create no pair for
  // them.
  EXPECT_TRUE(lora_trainable_vars(store).empty());
  // Seven projections and two norms make 9 per layer; Qwen2 adds biases on q, k and v for 12.
  const std::size_t per_layer = fx.arch == "qwen2" ? 12 : 9;
  // Embedding and final norm are the leading 2. Llama and Mistral reach 2 + 18 + 1 = 21 names,
  // Qwen2 2 + 24 = 26 because its tied head has no variable.
  EXPECT_EQ(names.size(), 2 + 2 * per_layer + (fx.arch == "qwen2" ? 0 : 1));

  const at::Tensor logits = model->forward(ids_tensor(kIds));
  EXPECT_LT(max_diff(logits, fx.plain), kTolerance);
  logits.sum().backward();
  // The embedding is the first step of the forward, so a gradient there shows the graph is
  // unbroken from logits to input.
  EXPECT_TRUE(store.find("model.embed_tokens.weight")->grad().defined());

  std::uint64_t expected = 0;
  for (const auto& v : store.variables()) expected += static_cast<std::uint64_t>(v.numel());
  EXPECT_EQ(count_trainable_params(store), expected);
}

TEST_P(Decoders, LongerThanThePositionTableFails) {
  const Fixture& fx = Fixture::get(GetParam());
  VarStore varmap;
  const auto model = load_lora_model(fx.files, lora_settings(), at::kFloat, at::kCPU, varmap);
  try {
    // One id more than the 32 positions of the spec, the smallest length that must be refused.
    model->forward(at::zeros({1, 33}, at::kLong));
    FAIL() << "no error";
  } catch (const TrainError& e) {
    EXPECT_EQ(e.kind(), TrainError::Kind::Tensorkit);
    EXPECT_STREQ(e.what(), "tensorkit error: sequence length 33 exceeds max_position_embeddings 32");
  }
  // Ids without a batch dimension are refused as well, though 4 is a valid length.
  EXPECT_THROW(model->forward(at::zeros({4}, at::kLong)), TrainError);
}

INSTANTIATE_TEST_SUITE_P(Architectures, Decoders, ::testing::Values("llama", "qwen2", "mistral"));

TEST(LoraLinear, FreshPairLeavesTheBaseOutputAndScalesByAlphaOverRank) {
  VarStore varmap;
  const at::Tensor w = at::randn({24, 64});
  // The numbers are in 64, out 24, rank 16 and alpha 32, hence the scale of 32 / 16 = 2.
  const auto p = ProjLinear::lora(w, std::nullopt, 64, 24, 16, 32.0F, varmap, "model.layers.0.self_attn.q_proj");
  EXPECT_EQ(p.scale(), 2.0F);
  EXPECT_EQ(p.lora_a().sizes(), (at::IntArrayRef{16, 64}));
  EXPECT_EQ(p.lora_b().sizes(), (at::IntArrayRef{24, 16}));
  // The fan-in is the second dimension of A, 64, so the bound is about 0.306.
  EXPECT_LE(p.lora_a().abs().max().item<double>(), std::sqrt(6.0 / 64.0));
  EXPECT_EQ(p.lora_b().abs().max().item<double>(), 0.0);
  const at::Tensor x = at::randn({3, 5, 64});
  // Exact equality is intended: with B at zero the LoRA term adds exact zeros to the base product.
  EXPECT_TRUE(at::equal(p.forward(x), at::linear(x, w)));
  EXPECT_TRUE(varmap.find("model.layers.0.self_attn.q_proj.lora_A.weight").has_value());

  // The same prefix again reuses the store's pair; another shape is refused.
  const auto again = ProjLinear::lora(w, std::nullopt, 64, 24, 16, 32.0F, varmap, "model.layers.0.self_attn.q_proj");
  // Checks identity, not equal values: both projections train one and the same tensor.
  EXPECT_TRUE(again.lora_a().is_same(p.lora_a()));
  // Rank 8 asks for an A of 8 × 64 where the store holds 16 × 64. The scale would again be 2, so
  // only the shape gives the conflict away.
  EXPECT_THROW(ProjLinear::lora(w, std::nullopt, 64, 24, 8, 16.0F, varmap, "model.layers.0.self_attn.q_proj"), TrainError);
}

TEST(LoraLinear, TrainableVarsKeepOnlyLoraNames) {
  VarStore store;
  store.insert("model.layers.0.self_attn.q_proj.lora_A.weight", at::zeros({2, 2}));
  store.insert("model.layers.0.self_attn.q_proj.lora_B.weight", at::zeros({2, 2}));
  store.insert("model.layers.0.self_attn.q_proj.weight", at::zeros({2, 2}));
  EXPECT_EQ(lora_trainable_vars(store).size(), 2u);
  EXPECT_TRUE(lora_trainable_vars(VarStore()).empty());
  // Counts the plain weight too: three variables of 2 × 2 make 12, while the filter above keeps
  // two of them.
  EXPECT_EQ(count_trainable_params(store), 12u);
}

TEST(QLoraLinear, QuantizedBaseAndShapeCheck) {
  // Fixed weights and inputs: the 4-bit bound holds for these, whatever ran before in the process.
  at::manual_seed(7);
  VarStore varmap;
  const at::Tensor w = at::randn({32, 256}) * 0.1;
  // The prefix "p" is shared with the kinds below, which reuse this pair. Its B stays zero, so
  // each difference measured here comes from the quantized base product alone.
  const auto p = ProjLinear::qlora(w, 256, 32, 4, AdapterMode::QLoraQ8_0, 8.0F, varmap, "p");
  EXPECT_EQ(p.variant(), ProjLinear::Variant::QLora);
  const at::Tensor x = at::randn({2, 256});
  EXPECT_LT(max_diff(p.forward(x), at::linear(x, w)), 0.05);
  for (const AdapterMode mode : {AdapterMode::QLoraQ4_0, AdapterMode::QLoraQ4K, AdapterMode::QLoraQ5_0}) {
    EXPECT_LT(max_diff(ProjLinear::qlora(w, 256, 32, 4, mode, 8.0F, varmap, "p").forward(x), at::linear(x, w)), 0.5);
  }
  try {
    // The dimensions are swapped: in 4096 and out 1024 call for a weight of 1024 × 4096.
    ProjLinear::qlora(at::zeros({4096, 1024}), 4096, 1024, 4, AdapterMode::QLoraQ4_0, 8.0F, varmap, "q");
    FAIL() << "no error";
  } catch (const TrainError& e) {
    EXPECT_STREQ(e.what(), "tensorkit error: QLoraLinear: base_weight shape [4096, 1024] != [out_dim=1024, in_dim=4096]");
  }
}

// The quantized product against a dense product of the dequantized matrix, for every kind: forward
// within the rounding of x to the kernel's 8-bit partner type (at most amax(block of x) / 127 per
// element, weighted by |W|), backward exact up to float summation order. x is 3-D as in the decoders.
TEST(QLoraLinear, QuantizedProductMatchesTheDequantizedMatrixForwardAndBackward) {
  struct Case {
    AdapterMode mode;
    QuantKind kind;
  };
  const Case cases[] = {{AdapterMode::QLoraQ4_0, QuantKind::Q4_0},
                        {AdapterMode::QLoraQ4K, QuantKind::Q4_K},
                        {AdapterMode::QLoraQ5_0, QuantKind::Q5_0},
                        {AdapterMode::QLoraQ8_0, QuantKind::Q8_0}};
  // 512 columns are two of Q4_K's 256-element blocks per row, the largest block among the four
  // kinds.
  constexpr std::int64_t in = 512, out = 40;
  at::manual_seed(11);
  const at::Tensor w = at::randn({out, in}) * 0.05;
  const at::Tensor x0 = at::randn({2, 3, in});
  const at::Tensor grad_y = at::randn({2, 3, out});
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // A separate quantization of the same weights as the projection makes below, so its decoded
    // values stand for the matrix inside the projection.
    const QuantizedMatrix q = quantize_rows(c.kind, {w.data_ptr<float>(), static_cast<std::size_t>(w.numel())}, out, in);
    std::vector<float> dense_values = dequantize_rows(q);
    // Cloned because from_blob would keep pointing into dense_values.
    const at::Tensor dense = at::from_blob(dense_values.data(), {out, in}).clone();
    VarStore varmap;
    const auto p = ProjLinear::qlora(w, in, out, 4, c.mode, 8.0F, varmap, "p");

    // A fresh leaf for each kind, since backward adds to an existing gradient and the cases would
    // mix.
    const at::Tensor x = x0.clone().set_requires_grad(true);
    const at::Tensor y = p.forward(x);
    ASSERT_EQ(y.sizes(), (at::IntArrayRef{2, 3, out}));
    const at::Tensor want = at::linear(x0, dense);  // lora_B starts at zero
    // The largest |x| in each run of 256 elements, spread back over that run. Partner formats with
    // smaller blocks scale by a maximum no larger than this, so one bound serves all four kinds.
    const at::Tensor step = std::get<0>(x0.abs().view({2, 3, in / 256, 256}).max(-1, true)).expand({2, 3, in / 256, 256});
    // Carries the error per element through the product: each is weighted by |W| and summed as in
    // the product itself. The added 1e-4 covers float summation.
    const at::Tensor bound = at::linear((step / 127.0).reshape({2, 3, in}), dense.abs()) + 1e-4;
    EXPECT_TRUE(((y - want).abs() <= bound).all().item<bool>()) << max_diff(y, want);
    // The rounding is there (the product is not a dense one of the dequantized matrix)...
    EXPECT_GT(max_diff(y, want), 0.0);

    y.backward(grad_y);
    // For y = x · Wᵀ the gradient of x is grad_y · W. The LoRA pair adds nothing to it while B is
    // zero.
    const at::Tensor want_grad = at::matmul(grad_y, dense);
    EXPECT_LT(max_diff(x.grad(), want_grad), 1e-4 * (1.0 + want_grad.abs().max().item<double>()));
    EXPECT_TRUE(p.lora_b().grad().defined());
    // B does get a gradient at zero, because it depends on A and x but not on B. This is how
    // training leaves the starting point.
    EXPECT_GT(p.lora_b().grad().abs().max().item<double>(), 0.0);
  }
}

TEST(QLoraLinear, QuantizedProductRefusesAnInputOfAnotherWidth) {
  VarStore varmap;
  const auto p = ProjLinear::qlora(at::zeros({8, 64}), 64, 8, 2, AdapterMode::QLoraQ8_0, 4.0F, varmap, "p");
  try {
    // quantize_activation reads matrix.cols floats from a bare pointer, so a row of 32 for a
    // 64-wide matrix has to be turned away before it gets there.
    p.forward(at::zeros({2, 32}));
    FAIL() << "no error";
  } catch (const TrainError& e) {
    EXPECT_STREQ(e.what(), "tensorkit error: QLoraLinear: input [2, 32] does not end in in_dim=64");
  }
}

TEST(Builders, RefuseHeadCountsQLoraKindsAndMissingTensors) {
  const Fixture& fx = Fixture::get("mistral");
  // One Mistral file serves each case; only the spec changes, so the message tells which check
  // comes first.
  const BaseWeights base(fx.files.shards, at::kFloat, at::kCPU);
  VarStore varmap;
  // Takes the spec by value and returns the message. A build that succeeds yields "(no error)",
  // which then fails the comparison.
  auto error = [&](ArchSpec spec, AdapterMode mode) -> std::string {
    try {
      build_architecture(spec, base, varmap, lora_settings(), mode);
    } catch (const TrainError& e) {
      return e.what();
    }
    return "(no error)";
  };
  ArchSpec spec = fx.files.spec;
  EXPECT_EQ(error(spec, AdapterMode::QLoraQ4K),
            "tensorkit error: QLoRA on Mistral not yet implemented (PR-Q phase 1 ships Llama only; Qwen2 + Mistral land "
            "in phase 2)");
  spec.kind = ArchTag::Qwen2;
  EXPECT_EQ(error(spec, AdapterMode::QLoraQ8_0),
            "tensorkit error: QLoRA on Qwen2 not yet implemented (PR-Q phase 1 ships Llama only; Qwen2 + Mistral land in "
            "phase 2)");
  spec.kind = ArchTag::Llama;
  spec.num_attention_heads = 30;
  spec.hidden_size = 4096;
  // 4096 fits no tensor of this file either, so getting this message shows that head counts are
  // checked before weights are read.
  EXPECT_EQ(error(spec, AdapterMode::Lora), "tensorkit error: hidden_size 4096 not divisible by num_attention_heads 30");
  // 4096 / 32 = 128 passes the first check, leaving 32 / 5 to fail the second.
  spec.num_attention_heads = 32;
  spec.num_key_value_heads = 5;
  EXPECT_EQ(error(spec, AdapterMode::Lora), "tensorkit error: num_attention_heads 32 not divisible by num_key_value_heads 5");
  // The mistral fixture's q_proj is 64 wide; a llama reading of it (head_dim 8) finds another shape.
  spec = fx.files.spec;
  spec.kind = ArchTag::Llama;
  // Four heads of 8 expect q_proj to be 32 wide, while the file's has 64 rows.
  spec.head_dim = 8;
  EXPECT_EQ(error(spec, AdapterMode::Lora),
            "tensorkit error: shape mismatch for model.layers.0.self_attn.q_proj.weight, expected [32, 32], got [64, 32]");
  spec = fx.files.spec;
  spec.kind = ArchTag::Qwen2;
  // With the fixture's own head size the q_proj weight fits, so the first thing lacking is the
  // bias that Qwen2 has on this projection.
  EXPECT_EQ(error(spec, AdapterMode::Lora), "tensorkit error: cannot find tensor model.layers.0.self_attn.q_proj.bias");
  // Zero must be caught before the divisibility check, which would otherwise divide by it.
  spec.num_attention_heads = 0;
  EXPECT_EQ(error(spec, AdapterMode::Lora), "tensorkit error: num_attention_heads must be greater than 0");
  // A full fine-tune without its store is a programming error.
  // (fork-style: the child stops before any torch work, and the parent keeps the fixtures' folder)
  GTEST_FLAG_SET(death_test_style, "fast");
  // The default null train_varmap is what triggers this, and the process ends instead of throwing,
  // hence a death test.
  EXPECT_DEATH(build_architecture(fx.files.spec, base, varmap, lora_settings(), AdapterMode::FullFineTune),
               "FullFineTune requires train_varmap; got None");
}

TEST(Builders, LlamaUnderAQLoraKindQuantizesItsTargetsOnly) {
  const Fixture& fx = Fixture::get("llama");
  const BaseWeights base(fx.files.shards, at::kFloat, at::kCPU);
  VarStore varmap;
  const auto model = build_architecture(fx.files.spec, base, varmap, lora_settings(), AdapterMode::QLoraQ8_0);
  // The same 12 variables as under plain LoRA: quantizing the base changes neither the targets nor
  // their pairs.
  EXPECT_EQ(lora_trainable_vars(varmap).size(), 12u);
  // Q8_0 (of the weights, and of each projection's input for the product) keeps the logits close to the
  // base model's (the pairs start at zero).
  EXPECT_LT(max_diff(model->forward(ids_tensor(kIds)), fx.plain), 0.1);
}

TEST(Builders, EmptyTargetsGiveNoVariableAndFullPathsWrapNothing) {
  const Fixture& fx = Fixture::get("llama");
  VarStore none;
  LoraSettings s = lora_settings();
  s.target_modules = {};
  // The returned model is dropped at once; what the build left in the store is all that is
  // checked.
  load_lora_model(fx.files, s, at::kFloat, at::kCPU, none);
  EXPECT_EQ(none.size(), 0u);
  VarStore dotted;
  // Targets are matched by short name and by case, so neither a full path nor capitals select
  // q_proj.
  s.target_modules = {"model.layers.0.self_attn.q_proj", "Q_PROJ"};
  load_lora_model(fx.files, s, at::kFloat, at::kCPU, dotted);
  EXPECT_EQ(dotted.size(), 0u);
}

TEST(Builders, Bf16WeightsGiveF32LlamaLogitsCloseToTheReference) {
  const Fixture& fx = Fixture::get("llama", "bf16");
  VarStore varmap;
  const auto model = load_lora_model(fx.files, lora_settings(), weight_dtype(true), at::kCPU, varmap);
  EXPECT_EQ(model->dtype(), at::kBFloat16);
  // The pairs take the run's dtype as well, not only the base weights.
  EXPECT_EQ(varmap.find("model.layers.0.self_attn.q_proj.lora_A.weight")->scalar_type(), at::kBFloat16);
  const at::Tensor logits = model->forward(ids_tensor(kIds));
  EXPECT_EQ(logits.scalar_type(), at::kFloat);
  // bf16 keeps 8 significant bits, so rounding in the weights and activations is far above the f32
  // tolerance.
  EXPECT_LT(max_diff(logits, fx.plain), 0.15);
}

TEST(Builders, TheFixturesConfigParsesToTheShapesUsedHere) {
  for (const std::string arch : {"llama", "qwen2", "mistral"}) {
    const Fixture& fx = Fixture::get(arch);
    // Runs the real parser on the config the fixture wrote, so a drift between that file and
    // spec_for shows up here instead of as puzzling logits.
    const ArchSpec parsed = parse_architecture(probe_model_type(fx.files.config_text), fx.files.config_text);
    const ArchSpec& used = fx.files.spec;
    EXPECT_EQ(parsed.kind, used.kind) << arch;
    EXPECT_EQ(parsed.num_key_value_heads, used.num_key_value_heads) << arch;
    EXPECT_EQ(parsed.head_dim, used.head_dim) << arch;
    EXPECT_EQ(parsed.tie_word_embeddings, used.tie_word_embeddings) << arch;
    EXPECT_EQ(parsed.sliding_window, used.sliding_window) << arch;
    EXPECT_EQ(parsed.hidden_act, used.hidden_act) << arch;
    EXPECT_DOUBLE_EQ(parsed.rope_theta, used.rope_theta) << arch;
    EXPECT_EQ(parsed.rope_scaling.has_value(), used.rope_scaling.has_value()) << arch;
    EXPECT_EQ(parsed.max_position_embeddings, used.max_position_embeddings) << arch;
  }
}

/// Resident memory of this process, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages. If the file
  // cannot be read the result is 0.
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Builders, LoraLoadOfALargeModelMapsItsWeightsWithoutReadingThem) {
  // A 0.6B-parameter llama shape as a zero-sparse safetensors file (header, then a hole): building it for
  // LoRA must leave the f32 base weights in the mapping, so resident memory grows by the LoRA pairs only.
  ArchSpec s = spec_for("llama");
  s.vocab_size = 32000, s.hidden_size = 2048, s.intermediate_size = 5632, s.num_hidden_layers = 16;
  s.num_attention_heads = 16, s.num_key_value_heads = 4, s.head_dim = 128, s.max_position_embeddings = 64;
  s.rope_scaling.reset();
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> shapes = {
      {"model.embed_tokens.weight", {32000, 2048}}, {"lm_head.weight", {32000, 2048}}, {"model.norm.weight", {2048}}};
  for (std::uint64_t i = 0; i < s.num_hidden_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i);
    for (const auto& [name, dims] : std::vector<std::pair<std::string, std::vector<std::int64_t>>>{
             {".self_attn.q_proj.weight", {2048, 2048}}, {".self_attn.k_proj.weight", {512, 2048}},
             {".self_attn.v_proj.weight", {512, 2048}}, {".self_attn.o_proj.weight", {2048, 2048}},
             {".mlp.gate_proj.weight", {5632, 2048}}, {".mlp.up_proj.weight", {5632, 2048}},
             {".mlp.down_proj.weight", {2048, 5632}}, {".input_layernorm.weight", {2048}},
             {".post_attention_layernorm.weight", {2048}}}) {
      shapes.emplace_back(p + name, dims);
    }
  }
  std::string header = "{";
  std::uint64_t offset = 0;
  for (const auto& [name, dims] : shapes) {
    // Starts at the 4 bytes of one f32, then multiplies by each dimension: 2048 × 2048 gives
    // 16,777,216 bytes.
    std::uint64_t bytes = 4;
    std::string dim_text;
    for (const auto d : dims) {
      bytes *= static_cast<std::uint64_t>(d);
      dim_text += (dim_text.empty() ? "" : ",") + std::to_string(d);
    }
    // Offsets count from the end of the header, so they can be written before its length is known.
    // Each tensor starts where the previous one ended.
    header += (header.size() > 1 ? "," : "") + ("\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + dim_text +
                                                 "],\"data_offsets\":[" + std::to_string(offset) + "," +
                                                 std::to_string(offset + bytes) + "]}");
    offset += bytes;
  }
  header += "}";
  // Pads with spaces, which JSON ignores, so that the data starts on a multiple of 8: a header of
  // 1001 bytes gets 7.
  header.append((8 - header.size() % 8) % 8, ' ');
  test_support::TempDir dir("ploven-train-sparse");
  const auto path = dir.path() / "model.safetensors";
  {
    std::ofstream out(path, std::ios::binary);
    const std::uint64_t length = header.size();
    // The format opens with the header length as a little-endian 64-bit number. It is written in
    // host order, so this relies on a little-endian machine.
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
  }
  // Extends the file to its declared size without writing the data, and the missing part reads as
  // zeros.
  std::filesystem::resize_file(path, 8 + header.size() + offset);
  ModelFiles files;
  files.shards = {path};
  files.spec = s;
  // Taken after the file and its header exist, so only the load is measured.
  const std::uint64_t before = resident_bytes();
  VarStore varmap;
  LoraSettings lora;  // rank 16 on q, k, v, o
  const auto model = load_lora_model(files, lora, at::kFloat, at::kCPU, varmap);
  const std::uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_GT(count_trainable_params(varmap), 0u);
  // The shapes add up to about 3.4 GB, so touching even a tenth of them would break the limit. The
  // rank 16 pairs need about 13 MiB.
  EXPECT_LT(grown, 256ULL << 20) << "resident memory grew by " << grown << " bytes for " << offset << " bytes of weights";
}

TEST(Builders, UnreadableShardsAreAModelLoadError) {
  test_support::TempDir dir("ploven-train-bad");
  ModelFiles files;
  // The text's first eight bytes stand where the format keeps its header length.
  files.shards = {dir.write("model.safetensors", "not a safetensors file")};
  files.spec = spec_for("llama");
  VarStore varmap;
  try {
    load_lora_model(files, lora_settings(), at::kFloat, at::kCPU, varmap);
    FAIL() << "no error";
  } catch (const TrainError& e) {
    EXPECT_EQ(e.kind(), TrainError::Kind::ModelLoad);
    // rfind from position 0 tests for a prefix; the rest of the message comes from the reader and
    // is left open.
    EXPECT_EQ(std::string(e.what()).rfind("model load failed: safetensors mmap failed: ", 0), 0u) << e.what();
  }
  try {
    load_reference_model(files, lora_settings(), at::kFloat, at::kCPU);
    FAIL() << "no error";
  } catch (const TrainError& e) {
    // The word "reference" tells a user which of the two models of a run failed to load.
    EXPECT_EQ(std::string(e.what()).rfind("model load failed: reference safetensors mmap failed: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace ploven::training::lib
