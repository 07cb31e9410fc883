#pragma once
// Shared pieces of the fine-tuning tests: a scratch folder, files and a small word-level tokenizer.

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "local/tokenizer/tokenizer.h"
#include "training/dataset.h"

namespace ploven::training::test {

/// A fresh folder removed with the object.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("ploven-training-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::string write(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path dir_;
};

/// Words split at whitespace and punctuation; ids: <unk> 0, <pad> 1, then the listed words.
inline std::shared_ptr<const local::tokenizer::Tokenizer> word_tokenizer() {
  return std::make_shared<const local::tokenizer::Tokenizer>(local::tokenizer::Tokenizer::from_json(
      R"({"model":{"type":"WordLevel","unk_token":"<unk>","vocab":{"<unk>":0,"<pad>":1,"hi":2,"there":3,"a":4,"b":5,"c":6,"d":7,"e":8,"user":9,"assistant":10,":":11,"|":12}},
        "pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Punctuation"}]}})"));
}

inline DatasetSettings settings(std::uint64_t max_seq_len = 64) {
  DatasetSettings s;
  s.tokenizer = word_tokenizer();
  s.max_seq_len = max_seq_len;
  s.pad_token_id = 1;
  return s;
}

}  // namespace ploven::training::test
