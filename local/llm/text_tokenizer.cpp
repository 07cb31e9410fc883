/*
 * Holds the process's one tokenizer loader behind a mutex and runs a copy of it for each load.
 */
#include "local/llm/text_tokenizer.h"

#include <mutex>
#include <stdexcept>

namespace ploven::local::llm {

namespace {

std::mutex loader_mutex;
TokenizerLoader& installed() {
  static TokenizerLoader loader;
  return loader;
}

}  // namespace

void set_tokenizer_loader(TokenizerLoader loader) {
  std::lock_guard lock(loader_mutex);
  installed() = std::move(loader);
}

TokenizerLoader tokenizer_loader() {
  std::lock_guard lock(loader_mutex);
  return installed();
}

TokenizerPtr load_tokenizer(const std::filesystem::path& path) {
  TokenizerLoader loader;
  {
    // The copy is taken under the lock and called after its release, so a slow read does not hold
    // up other threads and a loader that itself installs or asks for a loader does not deadlock.
    std::lock_guard lock(loader_mutex);
    loader = installed();
  }
  if (!loader) throw std::runtime_error("no tokenizer.json reader is installed");
  TokenizerPtr tokenizer = loader(path);
  if (!tokenizer) throw std::runtime_error("the tokenizer loader returned nothing for " + path.string());
  return tokenizer;
}

}  // namespace ploven::local::llm
