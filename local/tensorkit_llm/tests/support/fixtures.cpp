/*
 * Model fixtures are produced by running a Python script into a per-process temporary folder, and
 * reference logits are computed by running llama.cpp on the resulting GGUF files. One mutex guards
 * the table of written models, the scratch counter and the script runs, so threads asking for the
 * same model share one result. The LoRA fixture builds on the plain f32 model and adds its files
 * to the same folder. The logits are plain vectors that outlive the llama.cpp objects, ready for
 * the relative comparison at the end.
 */
#include "local/tensorkit_llm/tests/support/fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "llama.h"
#include "local/tensorkit/ggml_log.h"
#include "platform/testing/run_fixture.h"

namespace ploven::local::tensorkit_llm::testing {

namespace {

// The process id in the name keeps test processes running side by side apart. Removal uses the
// error_code overload because an exception leaving a destructor would terminate the process.
struct Root {
  std::filesystem::path path;
  Root() {
    path = std::filesystem::temp_directory_path() / ("ploven-tensorkit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Root() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The folder is created on first use and removed when statics are destroyed at exit.
Root& root() {
  static Root r;
  return r;
}

void run_fixture(const std::vector<std::string>& args) {
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/tensorkit_models.py", args);
}

std::mutex mutex;
std::map<std::string, std::filesystem::path> written;
int scratch_count = 0;

}  // namespace

std::filesystem::path scratch_dir() {
  std::lock_guard lock(mutex);
  auto path = root().path / ("scratch-" + std::to_string(++scratch_count));
  std::filesystem::create_directories(path);
  return path;
}

std::filesystem::path write_model(const std::string& arch, const std::string& dtype) {
  // The lock is held while the script runs, so a second caller for the same key waits and then
  // finds the entry. The entry is added only after the run returns, so a throwing run is not
  // remembered as written.
  std::lock_guard lock(mutex);
  const std::string key = arch + "-" + dtype;
  if (auto it = written.find(key); it != written.end()) return it->second;
  const auto dir = root().path / key;
  run_fixture({"model", arch, dtype, dir.string()});
  written.emplace(key, dir);
  return dir;
}

std::filesystem::path write_lora(const std::string& arch) {
  // This must come before the lock: write_model takes the same non-recursive mutex and has
  // released it on return.
  const auto dir = write_model(arch, "f32");
  std::lock_guard lock(mutex);
  if (!std::filesystem::exists(dir / "lora.gguf")) run_fixture({"lora", arch, dir.string()});
  return dir;
}

std::vector<std::vector<float>> llama_cpp_logits(const std::filesystem::path& gguf, const std::vector<std::uint32_t>& tokens,
                                                 const std::optional<std::filesystem::path>& lora, float scale) {
  static std::once_flag init;
  std::call_once(init, [] {
    llama_log_set(::ploven::local::tensorkit::ggml_log_router(), nullptr);
    llama_backend_init();
  });
  llama_model_params model_params = llama_model_default_params();
  llama_model* model = llama_model_load_from_file(gguf.c_str(), model_params);
  if (model == nullptr) throw std::runtime_error("llama.cpp cannot load " + gguf.string());
  llama_context_params params = llama_context_default_params();
  // All tokens are decoded in one batch, so `tokens` may hold at most 64 entries.
  params.n_ctx = 64;
  params.n_batch = 64;
  params.n_ubatch = 64;
  params.type_k = GGML_TYPE_F32;
  params.type_v = GGML_TYPE_F32;
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
  params.n_threads = 2;
  params.n_threads_batch = 2;
  llama_context* context = llama_init_from_model(model, params);
  if (context == nullptr) throw std::runtime_error("llama.cpp context failed");
  llama_adapter_lora* adapter = nullptr;
  if (lora) {
    adapter = llama_adapter_lora_init(model, lora->c_str());
    if (adapter == nullptr) throw std::runtime_error("llama.cpp cannot load adapter " + lora->string());
    float scales[1] = {scale};
    llama_set_adapters_lora(context, &adapter, 1, scales);
  }
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(tokens.size()), 0, 1);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    batch.token[i] = static_cast<llama_token>(tokens[i]);
    batch.pos[i] = static_cast<llama_pos>(i);
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    // Logits are requested for every position, since llama.cpp otherwise keeps none for it to be
    // read back below.
    batch.logits[i] = 1;
  }
  batch.n_tokens = static_cast<std::int32_t>(tokens.size());
  if (llama_decode(context, batch) != 0) throw std::runtime_error("llama_decode failed");
  const int n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const float* logits = llama_get_logits_ith(context, static_cast<std::int32_t>(i));
    // The pointer refers to memory owned by the context, so the row is copied before the context
    // is freed.
    out.emplace_back(logits, logits + n_vocab);
  }
  llama_batch_free(batch);
  if (adapter != nullptr) llama_adapter_lora_free(adapter);
  llama_free(context);
  llama_model_free(model);
  return out;
}

// For ours {1, 2.5} and want {1, 2} the result is 0.5 / 2 = 0.25. `ours` must be at least as long
// as `want`, and `want` needs a non-zero value to divide by.
double relative_difference(const std::vector<float>& ours, const std::vector<float>& want) {
  double worst = 0, top = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, std::abs(double(ours[i]) - want[i]));
    top = std::max(top, std::abs(double(want[i])));
  }
  return worst / top;
}

}  // namespace ploven::local::tensorkit_llm::testing
