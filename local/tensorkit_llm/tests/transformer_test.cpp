// Forward passes against llama.cpp's logits for the same weights: each model is written by the fixture
// as a Hugging Face directory and as a GGUF file; llama.cpp decodes the GGUF file in one batch, and our
// model runs the prompt and then one token at a time through its cache.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "ggml.h"
#include "llama.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"
#include "local/tensorkit_llm/arch_config.h"
#include "local/tensorkit_llm/transformer.h"

namespace ploven::local::tensorkit_llm {
namespace {

TEST(TransformerTest, MatchesLlamaCppLogits) {
  struct Case {
    const char* arch;
    const char* dtype;
    tensorkit::DType engine_dtype;
    double tolerance;  // of the largest logit difference, relative to the largest logit
  };
  const Case cases[] = {
      {"llama", "f32", tensorkit::DType::F32, 1e-4},   {"qwen2", "f32", tensorkit::DType::F32, 1e-4},
      {"mistral", "f32", tensorkit::DType::F32, 1e-4}, {"llama", "bf16", tensorkit::DType::BF16, 3e-2},
      {"qwen2", "f16", tensorkit::DType::F16, 5e-3},   {"mistral", "bf16", tensorkit::DType::F32, 1e-4},
  };
  const std::vector<std::uint32_t> tokens = {1, 450, 4996, 17354, 1701, 432, 17204, 975, 278, 17366};
  const std::size_t prompt = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.dtype);
    const auto dir = testing::write_model(c.arch, c.dtype);
    const auto oracle = testing::llama_cpp_logits(dir / "model.gguf", tokens);
    auto backend = std::make_shared<tensorkit::Backend>(2);
    const auto config = read_arch_config(dir / "hf" / "config.json");
    const auto files = weights::SafetensorsSet::open({dir / "hf" / "model.safetensors"});
    auto model = TransformerModel::from_safetensors(config.spec(), files, {}, c.engine_dtype, 64, backend);
    auto gguf_model = TransformerModel::from_gguf(weights::GgufFile::open(dir / "model.gguf"), 64, backend);
    for (TransformerModel* m : {model.get(), gguf_model.get()}) {
      std::vector<std::vector<float>> ours;
      ours.push_back(m->forward(std::span(tokens).first(prompt), 0));
      for (std::size_t i = prompt; i < tokens.size(); ++i) ours.push_back(m->forward(std::span(tokens).subspan(i, 1), i));
      for (std::size_t step = 0; step < ours.size(); ++step) {
        const std::vector<float>& want = oracle[prompt - 1 + step];
        ASSERT_EQ(ours[step].size(), want.size());
        const double tolerance = m == gguf_model.get() ? 1e-4 : c.tolerance;
        EXPECT_LE(testing::relative_difference(ours[step], want), tolerance) << "step " << step << (m == gguf_model.get() ? " (GGUF)" : " (safetensors)");
      }
    }
  }
}

TEST(ComputeTest, AGenerationsThreadScopeCountsAsARunInFlight) {
  tensorkit::Backend backend(3);
  const unsigned before = pool::running_threads();
  {
    const tensorkit::Backend::ThreadScope threads(backend);
    const unsigned decided = backend.run_threads();
    EXPECT_GE(decided, 1U);
    EXPECT_EQ(pool::running_threads(), before + decided);
  }
  EXPECT_EQ(pool::running_threads(), before);
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm

namespace ploven::local::tensorkit_llm {
namespace {

TEST(TransformerTest, SlidingWindowSeesOnlyTheLastPositions) {
  // With rotary positions attention depends on relative offsets only, so one layer that sees the last
  // three positions answers as the same layer does for those three tokens alone.
  const auto dir = testing::write_model("mistral", "f32");
  const auto files = weights::SafetensorsSet::open({dir / "hf" / "model.safetensors"});
  TransformerSpec spec = read_arch_config(dir / "hf" / "config.json").spec();
  spec.num_layers = 1;
  auto backend = std::make_shared<tensorkit::Backend>(1);
  TransformerSpec windowed = spec;
  windowed.sliding_window = 3;
  auto narrow = TransformerModel::from_safetensors(windowed, files, {}, tensorkit::DType::F32, 16, backend);
  auto wide = TransformerModel::from_safetensors(spec, files, {}, tensorkit::DType::F32, 16, backend);
  const std::vector<std::uint32_t> tokens = {1, 450, 4996, 17354, 1701, 432, 17204, 975};
  narrow->forward(std::span(tokens).first(5), 0);
  std::vector<float> last;
  for (std::uint32_t i = 5; i < tokens.size(); ++i) last = narrow->forward(std::span(tokens).subspan(i, 1), i);
  const std::vector<float> alone = wide->forward(std::span(tokens).last(3), 0);
  const std::vector<float> full = (wide->reset_cache(), wide->forward(tokens, 0));
  double windowed_gap = 0, full_gap = 0;
  for (std::size_t v = 0; v < alone.size(); ++v) {
    windowed_gap = std::max(windowed_gap, std::abs(double(last[v]) - alone[v]));
    full_gap = std::max(full_gap, std::abs(double(full[v]) - alone[v]));
  }
  EXPECT_LT(windowed_gap, 1e-3);
  EXPECT_GT(full_gap, 1e-2);  // without the window the earlier tokens do count
}

TEST(TransformerTest, StepsMatchOnePassAcrossTheirCacheWindows) {
  // One-token steps run a graph built for a window of 256 cached positions. Past it the graph is built
  // for the next window and reads the rows the earlier passes wrote; a generation that starts afresh
  // goes back to the first window.
  const auto dir = testing::write_model("qwen2", "f32");
  const auto files = weights::SafetensorsSet::open({dir / "hf" / "model.safetensors"});
  const TransformerSpec spec = read_arch_config(dir / "hf" / "config.json").spec();
  auto model = TransformerModel::from_safetensors(spec, files, {}, tensorkit::DType::F32, 320, std::make_shared<tensorkit::Backend>(2));
  std::vector<std::uint32_t> tokens(300);
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = 1 + static_cast<std::uint32_t>(i * 7919 % 1000);
  struct Case {
    std::size_t prompt, steps;
  };
  for (const Case c : {Case{250, 50}, Case{5, 3}, Case{254, 4}}) {
    SCOPED_TRACE(std::to_string(c.prompt) + " + " + std::to_string(c.steps));
    const auto used = std::span(tokens).first(c.prompt + c.steps);
    model->reset_cache();
    std::vector<float> stepped = model->forward(used.first(c.prompt), 0);
    for (std::size_t i = c.prompt; i < used.size(); ++i) stepped = model->forward(used.subspan(i, 1), static_cast<std::uint32_t>(i));
    model->reset_cache();
    EXPECT_LE(testing::relative_difference(stepped, model->forward(used, 0)), 1e-4);
  }
}

TEST(ComputeTest, AnAssertionWhileBuildingFailsTheRunAndLeavesTheComputeUsable) {
  // A graph of more nodes than its budget: ggml asserts while the graph is built, and the run fails with
  // the assertion instead of the process. A graph that fits runs on the same Compute afterwards.
  tensorkit::Compute compute(std::make_shared<tensorkit::Backend>(1), 4);
  const tensorkit::Tensor b = tensorkit::Tensor::from_f32({1, 2}, {2, 1});
  const tensorkit::Tensor a = tensorkit::Tensor::from_f32({3, 4}, {1, 2});
  try {
    compute.run(
        [](tensorkit::Compute::Graph& g) {
          ggml_tensor* x = ggml_new_tensor_1d(g.context, GGML_TYPE_F32, 4);
          for (int i = 0; i < 8; ++i) x = ggml_scale(g.context, x, 2.0F);
          ggml_build_forward_expand(g.graph, x);
        },
        [] {}, [] {});
    FAIL() << "the graph was built";
  } catch (const tensorkit::TensorError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("graph build failed: ")) << error.what();
    EXPECT_NE(std::string(error.what()).find("GGML_ASSERT"), std::string::npos) << error.what();
  }
  const std::vector<float> product = tensorkit::low_rank_product(compute, b, a, 1.0F).to_f32();
  EXPECT_EQ(product, (std::vector<float>{3, 4, 6, 8}));
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm
