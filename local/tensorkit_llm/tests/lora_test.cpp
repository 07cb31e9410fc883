// PEFT adapters merged at build time, against llama.cpp running the same adapter as a GGUF LoRA.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "local/tensorkit_llm/arch_config.h"
#include "local/tensorkit_llm/lora.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"

namespace ploven::local::tensorkit_llm {
namespace {

namespace fs = std::filesystem;

TEST(LoraTest, MergedWeightsMatchLlamaCppWithTheAdapter) {
  const std::vector<std::uint32_t> tokens = {1, 450, 4996, 17354, 1701, 432};
  for (const char* arch : {"qwen2", "llama"}) {
    SCOPED_TRACE(arch);
    const fs::path dir = testing::write_lora(arch);
    auto backend = std::make_shared<tensorkit::Backend>(2);
    const auto config = read_arch_config(dir / "hf" / "config.json");
    const auto files = weights::SafetensorsSet::open({dir / "hf" / "model.safetensors"});
    tensorkit::Compute compute(backend);
    // Two registrations of one adapter at 0.25 and 0.5 add up to the adapter at 0.75.
    const std::vector<LoadedLoraAdapter> adapters = {load_peft_adapter(dir / "peft", "a", 0.25F),
                                                     load_peft_adapter(dir / "peft", "b", 0.5F)};
    const DeltaTable deltas = build_lora_deltas(files, adapters, compute, tensorkit::DType::F32);
    EXPECT_EQ(deltas.size(), 4U);  // q_proj and v_proj of both layers
    auto model = TransformerModel::from_safetensors(config.spec(), files, deltas, tensorkit::DType::F32, 32, backend);
    const auto with_lora = testing::llama_cpp_logits(dir / "model.gguf", tokens, dir / "lora.gguf", 0.75F);
    EXPECT_LE(testing::relative_difference(model->forward(tokens, 0), with_lora.back()), 1e-4);
    const auto without = testing::llama_cpp_logits(dir / "model.gguf", tokens);
    EXPECT_GT(testing::relative_difference(with_lora.back(), without.back()), 1e-3);  // the adapter does change the answer
  }
}

TEST(LoraTest, DeltasFollowModuleNamesAndSkipMissingBases) {
  const fs::path dir = testing::write_lora("qwen2");
  const auto files = weights::SafetensorsSet::open({dir / "hf" / "model.safetensors"});
  auto backend = std::make_shared<tensorkit::Backend>(1);
  tensorkit::Compute compute(backend);
  LoadedLoraAdapter adapter{"x", dir, {}, 1.0F};
  const tensorkit::Tensor a = tensorkit::Tensor::from_f32({1, 2}, {1, 2});
  const tensorkit::Tensor b = tensorkit::Tensor::from_f32({3, 4}, {2, 1});
  // Module paths as PEFT writes them, with and without the leading "model."; lm_head is absent here
  // (tied embeddings) and embed_tokens alone names no tensor of these models.
  for (const char* module : {"layers.1.mlp.up_proj", "model.layers.0.mlp.up_proj", "lm_head", "embed_tokens"}) {
    adapter.modules.emplace(module, LoraModule{a, b, 0.5F});
  }
  const DeltaTable deltas = build_lora_deltas(files, {adapter}, compute, tensorkit::DType::BF16);
  ASSERT_EQ(deltas.size(), 2U);
  const auto& delta = deltas.at("model.layers.1.mlp.up_proj.weight");
  EXPECT_EQ(delta.dtype(), tensorkit::DType::BF16);
  EXPECT_EQ(delta.to_f32(), (std::vector<float>{1.5F, 3.0F, 2.0F, 4.0F}));  // 0.5 × B × A, rows of B
  EXPECT_TRUE(deltas.contains("model.layers.0.mlp.up_proj.weight"));
}

TEST(LoraTest, RefusesMalformedAdapters) {
  const fs::path good = testing::write_lora("qwen2") / "peft";
  struct Case {
    std::string config;  // empty: none written
    std::vector<std::string> keys;  // f32 1×1 tensors; empty list: copy the good weights
    std::string error;
  };
  const std::string config = R"({"r":4,"lora_alpha":8,"target_modules":["q_proj"]})";
  const Case cases[] = {
      {"", {}, "tensorkit LLM invalid options: adapter_config.json read failed at "},
      {R"({"r":4,"lora_alpha":8})", {}, "adapter_config.json parse failed at "},
      {R"({"r":0,"lora_alpha":8,"target_modules":[]})", {}, "tensorkit LLM invalid options: adapter_config.json: r must be > 0"},
      {config, {"-"}, "tensorkit LLM invalid options: adapter_model.safetensors not found at "},
      {config, {"layers.0.q_proj.lora_A.bias"}, "unexpected PEFT key shape (no .weight terminator): layers.0.q_proj.lora_A.bias"},
      {config, {"m.lora_A.default.weight"}, "unexpected PEFT key shape (no .weight terminator): m.lora_A.default.weight"},
      {config, {"a.lora_A.weight"}, "PEFT adapter has lora_A but no matching lora_B for module 'a'"},
      {config, {"b.lora_B.weight", "c.lora_B.weight"},
       "PEFT adapter has lora_B but no matching lora_A for modules: [\"b\", \"c\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const fs::path dir = testing::scratch_dir();
    if (!c.config.empty()) std::ofstream(dir / "adapter_config.json") << c.config;
    if (c.keys.empty()) {
      fs::copy_file(good / "adapter_model.safetensors", dir / "adapter_model.safetensors");
    } else if (c.keys.front() != "-") {
      const float one[] = {1.0F};
      std::vector<weights::TensorToWrite> tensors;
      for (const std::string& key : c.keys) tensors.push_back({key, weights::DType::F32, {1, 1}, std::as_bytes(std::span(one))});
      weights::write_safetensors(dir / "adapter_model.safetensors", tensors);
    }
    try {
      load_peft_adapter(dir, "x", 1.0F);
      ADD_FAILURE() << "loaded";
    } catch (const TensorkitLlmError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // A saved full module and unrelated keys are ignored; alpha / r × scale is the modules' scale.
  const auto loaded = load_peft_adapter(good, "g", 0.5F);
  EXPECT_EQ(loaded.modules.size(), 4U);
  EXPECT_FLOAT_EQ(loaded.modules.begin()->second.scale, 1.0F);
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm
