// A LoRA run on a tiny random llama (tests/support/training_models.py), exported as a PEFT adapter and
// merged back by the inference engine (local/tensorkit_llm): the merged model answers with the trained logits.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "local/tensorkit_llm/arch_config.h"
#include "local/tensorkit_llm/lora.h"
#include "local/tensorkit_llm/transformer.h"
#include "platform/testing/run_fixture.h"
#include "training/checkpoint.h"
#include "training/library/causal_lm.h"
#include "training/library/model.h"

namespace ploven::training::lib {
namespace {

namespace fs = std::filesystem;

// The random suffix gives each run its own directory, so parallel runs do not overwrite each
// other's model or adapter files.
fs::path scratch_dir() {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / ("ploven-roundtrip-" + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

// Lets the Python script write the model into dir, then fills ModelFiles by hand instead of going
// through fetch_model_files. No tokenizer is set, since the test feeds token ids directly.
ModelFiles tiny_llama(const fs::path& dir) {
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/training_models.py", {"model", "llama", "f32", dir.string()});
  ModelFiles files;
  files.config_json = dir / "config.json";
  std::ifstream in(files.config_json);
  files.config_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  files.shards = {dir / "model.safetensors"};
  files.spec = parse_architecture("llama", files.config_text);
  return files;
}

/// The decoder of the model library with its LoRA store, kept by the test to read its logits.
struct Lm final : CausalLm {
  at::Tensor logits(const at::Tensor& ids) override { return model->forward(ids).to(at::kFloat); }
  std::vector<std::pair<std::string, at::Tensor>> trainable() override { return store.named_variables(); }
  lib::VarStore store;
  std::unique_ptr<lib::ArchModel> model;
};

TEST(PeftExport, MergesBackIntoTheInferenceEngineWithTheTrainedLogits) {
  const fs::path dir = scratch_dir();
  const ModelFiles files = tiny_llama(dir / "base");
  TrainerSetup setup;
  // q_proj, v_proj and o_proj sit under self_attn and gate_proj under mlp, so both kinds of layer
  // path go through the export and the merge.
  setup.config.lora = {4, 8.0F, 0.0F, {"q_proj", "v_proj", "o_proj", "gate_proj"}};
  setup.config.max_steps = 10;
  setup.config.optim.learning_rate = 5e-2;
  setup.config.scheduler.kind = SchedulerKind::Constant;
  auto lm = std::make_unique<Lm>();
  lm->model = lib::load_lora_model(files, setup.config.lora, at::kFloat, at::Device(at::kCPU), lm->store);
  // Taken before the move below: the trainer owns the model from then on, and this pointer stays
  // valid only while the trainer lives.
  Lm* model = lm.get();
  auto trainer = make_trainer(setup);
  // A null reference is enough here, because step_sft asks only for the policy model.
  install_models(*trainer, std::move(lm), nullptr);

  SftBatch batch;
  batch.rows = 1;
  batch.width = 6;
  batch.input_ids = {1, 10, 11, 12, 13, 14};
  batch.attention_mask.assign(6, 1);
  // -100 is the customary ignore label, marking the first two positions as prompt that takes no
  // part in the loss.
  batch.labels = {-100, -100, 11, 12, 13, 14};
  for (int i = 0; i < 5; ++i) trainer->step_sft(batch);

  export_peft_adapter(trainer->variables(), dir / "adapter", setup.config.lora, (dir / "base").string());

  const std::vector<std::uint32_t> tokens = {1, 10, 11, 12, 13};
  at::Tensor ids = at::tensor(std::vector<std::int64_t>(tokens.begin(), tokens.end()), at::kLong).view({1, 5});
  // Row 0, position 4 is the last of the five tokens, the row of logits compared with the engine's
  // answer. It must be contiguous because the next line reads it as a flat float array.
  at::Tensor trained = model->logits(ids)[0][4].contiguous();
  const std::vector<float> want(trained.data_ptr<float>(), trained.data_ptr<float>() + trained.numel());

  auto backend = std::make_shared<local::tensorkit::Backend>(2);
  const auto config = local::tensorkit_llm::read_arch_config(dir / "base" / "config.json");
  const auto base = local::weights::SafetensorsSet::open({dir / "base" / "model.safetensors"});
  local::tensorkit::Compute compute(backend);
  const auto adapter = local::tensorkit_llm::load_peft_adapter(dir / "adapter", "trained", 1.0F);
  const auto deltas = local::tensorkit_llm::build_lora_deltas(base, {adapter}, compute, local::tensorkit::DType::F32);
  EXPECT_EQ(deltas.size(), 8U);  // four projections of two layers
  auto merged = local::tensorkit_llm::TransformerModel::from_safetensors(config.spec(), base, deltas,
                                                               local::tensorkit::DType::F32, 16, backend);
  const std::vector<float> got = merged->forward(tokens, 0);
  // The base without deltas is the control. If training had changed nothing, the merged model
  // would match the trained logits even with a useless adapter.
  auto plain = local::tensorkit_llm::TransformerModel::from_safetensors(config.spec(), base, {},
                                                                        local::tensorkit::DType::F32, 16,
                                                              backend);
  const std::vector<float> untrained = plain->forward(tokens, 0);
  // A fatal check, because the loop below indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size());
  double worst = 0, moved = 0, top = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, std::abs(double(got[i]) - want[i]));
    moved = std::max(moved, std::abs(double(untrained[i]) - want[i]));
    top = std::max(top, std::abs(double(want[i])));
  }
  // Both bounds are relative to the largest trained logit. If that is 5.0, the merged logits may
  // be off by at most 0.0005, while the untrained ones must differ by more than 0.05 somewhere.
  EXPECT_LE(worst / top, 1e-4);
  EXPECT_GT(moved / top, 1e-2);  // training did change the answer
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ploven::training::lib
