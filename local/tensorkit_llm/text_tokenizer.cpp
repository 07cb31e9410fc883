/*
 * Puts the tokenizer library behind the TextTokenizer interface, with one process-wide loader that
 * can take its place. The mutex guards only the loader slot: load_tokenizer copies the loader out,
 * then reads the file unlocked.
 */
#include "local/tensorkit_llm/text_tokenizer.h"

#include <mutex>
#include <stdexcept>

#include "local/tokenizer/tokenizer.h"

namespace ploven::local::tensorkit_llm {

namespace {

/// A tokenizer.json file read by the tokenizer library.
class JsonTokenizer final : public TextTokenizer {
 public:
  explicit JsonTokenizer(tokenizer::Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const override {
    return tokenizer_.encode(text, add_special_tokens).ids;
  }
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const override {
    return tokenizer_.decode(ids, skip_special_tokens);
  }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
    return tokenizer_.token_to_id(token);
  }

 private:
  tokenizer::Tokenizer tokenizer_;
};

std::mutex loader_mutex;
// Hands out a bare reference, so callers hold loader_mutex for as long as they use it.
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

TokenizerPtr read_tokenizer_json(const std::filesystem::path& path) {
  return std::make_shared<JsonTokenizer>(tokenizer::Tokenizer::from_file(path));
}

TokenizerPtr load_tokenizer(const std::filesystem::path& path) {
  TokenizerLoader loader;
  {
    // The loader is called after this lock ends: a slow load holds up no other thread, and a
    // loader that itself calls load_tokenizer does not deadlock.
    std::lock_guard lock(loader_mutex);
    loader = installed();
  }
  if (!loader) return read_tokenizer_json(path);
  TokenizerPtr tokenizer = loader(path);
  // An empty pointer becomes an error here, before a caller can dereference it.
  if (!tokenizer) throw std::runtime_error("the tokenizer loader returned nothing for " + path.string());
  return tokenizer;
}

}  // namespace ploven::local::tensorkit_llm
