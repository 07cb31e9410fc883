/*
 * Creates model and tokenizer files on demand by running Python scripts, and keeps them in one
 * folder per process. The writers look up their argument text in a shared map and run a script
 * only for text not seen before, so tests with equal arguments share the same files and must not
 * modify them. One mutex covers the map, the path counter and the script runs. The remaining
 * helpers read files, run the llama.cpp oracle and fill an in-process hub from files on disk.
 */
#include "local/bert/tests/support/fixtures.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>

#include "llama.h"
#include "local/tensorkit/ggml_log.h"
#include "local/bert/tests/support/llama_bert.h"
#include "platform/testing/run_fixture.h"

namespace ploven::local::bert::testing {

namespace fs = std::filesystem;

namespace {

struct Root {
  fs::path path;
  Root() {
    // The process id keeps test processes that run at the same time out of each other's folders.
    path = fs::temp_directory_path() / ("ploven-bert-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Root() {
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, which a destructor
    // must not do.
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

// Only picks the name f1, f2 and so on. The caller must hold the mutex, since the counter is a
// plain int.
fs::path next_path() { return root().path / ("f" + std::to_string(++count)); }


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
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/bert_models.py",
                            test_support::joined({dir.string()}, test_support::option_words(args)));
  // Recorded only once the script has succeeded: if run_fixture throws, the next call starts over
  // with a new path.
  written.emplace(key, dir);
  return dir;
}

fs::path write_tokenizer(const std::string& args) {
  std::lock_guard lock(mutex);
  // The prefix keeps tokenizer entries apart from the model entries in the same map, where equal
  // arguments would otherwise collide.
  const std::string key = "tokenizer " + args;
  if (auto it = written.find(key); it != written.end()) return it->second;
  const fs::path dir = next_path();
  fs::create_directories(dir);
  const fs::path file = dir / "tokenizer.json";
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/tokenizer_fixtures.py",
                            test_support::joined({"wordpiece", file.string()}, test_support::option_words(args)));
  written.emplace(key, file);
  return file;
}

std::vector<std::vector<float>> llama_cpp_embeddings(const fs::path& gguf,
                                                     const std::vector<std::vector<std::uint32_t>>& sequences,
                                                     int threads) {
  static std::once_flag init;
  // The backend is global to the process, so it is set up once. The log router goes in first so
  // that it also receives the messages of the initialisation.
  std::call_once(init, [] {
    llama_log_set(::ploven::local::tensorkit::ggml_log_router(), nullptr);
    llama_backend_init();
  });
  std::size_t total = 0;
  std::vector<std::span<const std::uint32_t>> spans;
  for (const auto& s : sequences) {
    total += s.size();
    // The spans point into the caller's vectors without copying, and total sizes the context:
    // lengths 6, 13 and 2 need 21 tokens.
    spans.emplace_back(s);
  }
  LlamaBert bert(gguf, total, sequences.size(), threads);
  return bert.embed(spans);
}

Hub serve(const std::string& repo, const std::map<std::string, fs::path>& files) {
  Hub hub;
  hub.transport = std::make_shared<model_cache::testing::FakeHub>();
  // Whole weight files in a few pieces (thousands of ready pieces nest too deep under AddressSanitizer).
  hub.transport->piece_size = std::size_t{1} << 20;
  for (const auto& [name, path] : files) hub.transport->add_file(repo, name, read_file(path));
  hub.config.endpoint = model_cache::testing::FakeHub::kEndpoint;
  // scratch_dir takes the mutex, which is not recursive, so serve must not hold it here.
  hub.config.cache_dir = scratch_dir();
  hub.config.transport = hub.transport;
  return hub;
}

}  // namespace ploven::local::bert::testing
