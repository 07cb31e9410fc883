// The fine-tuning model's LoRA training forward and backward (logits, the masked cross-entropy of the
// supervised step, gradients into the LoRA pairs) against the same step written directly in
// python3-torch (bench/support/training_step_baseline.py, the same libtorch), on a tiny random llama and
// on a 135M-parameter one (SmolLM-135M's shape), both with the same explicit thread count. Goal: at most
// 1.2x the baseline's time. Each side runs three alternating rounds and keeps its best. The model files are written to a temporary folder and removed after.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/testing/temp_dir.h"
#include "training/library/model.h"

namespace lib = ploven::training::lib;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 4;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string python() { return "/usr/bin/python3 '" + std::string(PLOVEN_SOURCE_DIR) + "/"; }

ploven::training::ArchSpec llama_spec(bool big) {
  ploven::training::ArchSpec s;
  s.kind = ploven::training::ArchTag::Llama;
  if (big) {
    s.vocab_size = 49152, s.hidden_size = 576, s.intermediate_size = 1536, s.num_hidden_layers = 30;
    s.num_attention_heads = 9, s.num_key_value_heads = 3, s.max_position_embeddings = 2048, s.head_dim = 64;
    s.tie_word_embeddings = true;
  } else {
    s.vocab_size = 64, s.hidden_size = 32, s.intermediate_size = 48, s.num_hidden_layers = 2;
    s.num_attention_heads = 4, s.num_key_value_heads = 2, s.max_position_embeddings = 32, s.head_dim = 8;
    s.rope_scaling = ploven::training::RopeScaling{8.0F, 1.0F, 4.0F, 16, true};
  }
  s.rms_norm_eps = 1e-5;
  s.rope_theta = 10000.0;
  return s;
}

double ours(const fs::path& dir, bool big, int batch, int seq, int iterations) {
  ploven::training::ModelFiles files;
  files.config_json = dir / "config.json";
  files.shards = {dir / "model.safetensors"};
  files.spec = llama_spec(big);
  ploven::training::LoraSettings lora;  // rank 16, alpha 32, q/k/v/o
  lib::VarStore varmap;
  const auto model = lib::load_lora_model(files, lora, at::kFloat, at::kCPU, varmap);
  const auto vars = lib::lora_trainable_vars(varmap);
  at::manual_seed(0);
  const at::Tensor ids = at::randint(4, static_cast<std::int64_t>(files.spec.vocab_size), {batch, seq}, at::kLong);
  at::Tensor labels = ids.clone();
  labels.narrow(1, 0, seq / 4).fill_(-100);
  auto step = [&] {
    const at::Tensor logits = model->forward(ids);
    const at::Tensor x = logits.reshape({batch * seq, -1}).to(at::kFloat);
    const at::Tensor m = std::get<0>(x.max(1, true));
    const at::Tensor log_probs = x - m - (x - m).exp().sum(1, true).log();
    const at::Tensor flat = labels.reshape({-1});
    const at::Tensor keep = flat.ne(-100);
    const at::Tensor safe = at::where(keep, flat, at::zeros_like(flat));
    const at::Tensor picked = log_probs.gather(1, safe.unsqueeze(1)).squeeze(1);
    const at::Tensor loss = (-picked * keep).sum() * (1.0 / keep.sum().item<double>());
    loss.backward();
    for (auto v : vars) v.mutable_grad() = at::Tensor();
    return loss.item<float>();
  };
  step();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;
}

double baseline(const fs::path& dir, int batch, int seq, int iterations) {
  const std::string out = (dir / "baseline.txt").string();
  run(python() + "bench/support/training_step_baseline.py' '" + dir.string() + "' " + std::to_string(batch) + " " +
      std::to_string(seq) + " " + std::to_string(iterations) + " " + std::to_string(kThreads) + " > '" + out + "'");
  return std::stod(ploven::test_support::read_file(out));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  at::set_num_threads(kThreads);
  ploven::test_support::TempDir root("ploven-train-bench");
  std::printf("LoRA training forward+backward, f32, %d threads (per step; lower is better)\n", kThreads);
  std::printf("%-28s %12s %12s %8s\n", "case", "ours (ms)", "torch (ms)", "ratio");
  struct Case {
    const char* name;
    bool big;
    int batch, seq, iterations;
  };
  for (const Case c : {Case{"tiny llama, 4 x 32", false, 4, 32, 200}, Case{"135M llama, 1 x 256", true, 1, 256, 3},
                       Case{"135M llama, 4 x 128", true, 4, 128, 2}}) {
    const fs::path dir = root.path() / (c.big ? "big" : "tiny");
    if (!fs::exists(dir / "config.json")) {
      run(python() + "tests/support/training_models.py' model llama f32 '" + dir.string() + "' --shape " +
          (c.big ? "135m" : "tiny"));
    }
    // Alternating rounds, the best of each side: on a busy machine a single pair says little.
    double b = 1e30, o = 1e30;
    for (int round = 0; round < 3; ++round) {
      b = std::min(b, baseline(dir, c.batch, c.seq, c.iterations));
      o = std::min(o, ours(dir, c.big, c.batch, c.seq, c.iterations));
    }
    std::printf("%-28s %12.2f %12.2f %8.2f\n", c.name, o * 1e3, b * 1e3, o / b);
  }
  return 0;
}
