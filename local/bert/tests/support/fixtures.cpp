#include "local/bert/tests/support/fixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "llama.h"

namespace ploven::local::bert::testing {

namespace fs = std::filesystem;

namespace {

struct Root {
  fs::path path;
  Root() {
    path = fs::temp_directory_path() / ("ploven-bert-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Root() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

Root& root() {
  static Root r;
  return r;
}

std::mutex mutex;
std::map<std::string, fs::path> written;
int count = 0;

fs::path next_path() { return root().path / ("f" + std::to_string(++count)); }

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture failed: " + command);
}

}  // namespace

fs::path scratch_dir() {
  std::lock_guard lock(mutex);
  fs::path path = next_path();
  fs::create_directories(path);
  return path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path write_bert(const std::string& args) {
  std::lock_guard lock(mutex);
  const std::string key = "bert " + args;
  if (auto it = written.find(key); it != written.end()) return it->second;
  const fs::path dir = next_path();
  run(std::string("/usr/bin/python3 ") + PLOVEN_SOURCE_DIR + "/tests/support/bert_models.py '" + dir.string() + "' " +
      args);
  written.emplace(key, dir);
  return dir;
}

fs::path write_tokenizer(const std::string& args) {
  std::lock_guard lock(mutex);
  const std::string key = "tokenizer " + args;
  if (auto it = written.find(key); it != written.end()) return it->second;
  const fs::path dir = next_path();
  fs::create_directories(dir);
  const fs::path file = dir / "tokenizer.json";
  run(std::string("/usr/bin/python3 ") + PLOVEN_SOURCE_DIR + "/tests/support/tokenizer_fixtures.py wordpiece '" +
      file.string() + "' " + args);
  written.emplace(key, file);
  return file;
}

std::vector<std::vector<float>> llama_cpp_embeddings(const fs::path& gguf,
                                                     const std::vector<std::vector<std::uint32_t>>& sequences,
                                                     int threads) {
  static std::once_flag init;
  std::call_once(init, [] {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_backend_init();
  });
  llama_model* model = llama_model_load_from_file(gguf.c_str(), llama_model_default_params());
  if (model == nullptr) throw std::runtime_error("llama.cpp cannot load " + gguf.string());
  std::size_t total = 0;
  for (const auto& s : sequences) total += s.size();
  llama_context_params params = llama_context_default_params();
  params.embeddings = true;
  params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  params.n_ctx = static_cast<std::uint32_t>(total);
  params.n_batch = params.n_ctx;
  params.n_ubatch = params.n_ctx;
  params.n_seq_max = static_cast<std::uint32_t>(sequences.size());
  params.n_threads = threads;
  params.n_threads_batch = threads;
  llama_context* context = llama_init_from_model(model, params);
  if (context == nullptr) throw std::runtime_error("llama.cpp context failed");
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(total), 0, 1);
  std::size_t at = 0;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    for (std::size_t i = 0; i < sequences[s].size(); ++i, ++at) {
      batch.token[at] = static_cast<llama_token>(sequences[s][i]);
      batch.pos[at] = static_cast<llama_pos>(i);
      batch.n_seq_id[at] = 1;
      batch.seq_id[at][0] = static_cast<llama_seq_id>(s);
      batch.logits[at] = 1;
    }
  }
  batch.n_tokens = static_cast<std::int32_t>(total);
  if (llama_decode(context, batch) != 0) throw std::runtime_error("llama_decode failed");
  const int width = llama_model_n_embd(model);
  std::vector<std::vector<float>> out;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    const float* e = llama_get_embeddings_seq(context, static_cast<llama_seq_id>(s));
    if (e == nullptr) throw std::runtime_error("llama.cpp gave no embedding");
    out.emplace_back(e, e + width);
  }
  llama_batch_free(batch);
  llama_free(context);
  llama_model_free(model);
  return out;
}

Hub serve(const std::string& repo, const std::map<std::string, fs::path>& files) {
  Hub hub;
  hub.transport = std::make_shared<model_cache::testing::FakeHub>();
  // Whole weight files in a few pieces (thousands of ready pieces nest too deep under AddressSanitizer).
  hub.transport->piece_size = std::size_t{1} << 20;
  for (const auto& [name, path] : files) hub.transport->add_file(repo, name, read_file(path));
  hub.config.endpoint = model_cache::testing::FakeHub::kEndpoint;
  hub.config.cache_dir = scratch_dir();
  hub.config.transport = hub.transport;
  return hub;
}

}  // namespace ploven::local::bert::testing
