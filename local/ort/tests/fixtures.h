#pragma once
// Test fixtures of the embedding backends: a scratch directory, the random-weight BERT written by
// tests/support/onnx_bert.py into a model-cache layout, a WordPiece tokenizer.json written by
// tests/support/tokenizer_fixtures.py, and a stand-in tokenizer.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "local/embed/text_encoder.h"

namespace ploven::testing {

/// A fresh directory, removed with everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ploven-embed-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Writes the random-weight BERT to `file` (extra arguments go to the script); throws on failure.
inline void write_bert(const std::filesystem::path& file, const std::string& extra = "") {
  std::filesystem::create_directories(file.parent_path());
  const std::string command = std::string("/usr/bin/python3 ") + PLOVEN_SOURCE_DIR + "/tests/support/onnx_bert.py '" +
                              file.string() + "' " + extra;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("writing the BERT fixture failed: " + command);
}

/// Writes the small WordPiece tokenizer.json of tests/support/tokenizer_fixtures.py to `file` (extra
/// arguments: "--pad longest", "--pad N", "--truncate N"); throws on failure.
inline void write_wordpiece_tokenizer(const std::filesystem::path& file, const std::string& extra = "") {
  std::filesystem::create_directories(file.parent_path());
  const std::string command = std::string("/usr/bin/python3 ") + PLOVEN_SOURCE_DIR +
                              "/tests/support/tokenizer_fixtures.py wordpiece '" + file.string() + "' " + extra;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("writing the tokenizer fixture failed: " + command);
}

/// Lays out a catalogue row's files in a model cache rooted at `cache`: the model at
/// {cache}/{repository}/{model_file} and a placeholder tokenizer.json beside the repository root.
inline void place_model(const std::filesystem::path& cache, std::string_view repository, std::string_view model_file,
                        const std::string& extra = "") {
  const std::filesystem::path root = cache / std::string(repository);
  write_bert(root / std::string(model_file), extra);
  std::ofstream(root / "tokenizer.json") << "{}";
}

/// A tokenizer for tests: "[CLS] words [SEP]", each word's id taken from its bytes; type ids 0, mask 1.
/// With `pad_to`, every encoding is padded to that length with id 0 and mask 0, as a tokenizer.json
/// that configures padding does.
class StandInEncoder final : public embed::TextEncoder {
 public:
  explicit StandInEncoder(std::size_t pad_to = 0, std::uint32_t vocab = 1000) : pad_to_(pad_to), vocab_(vocab) {}
  std::vector<embed::TokenEncoding> encode_batch(std::span<const std::string> texts) const override {
    std::vector<embed::TokenEncoding> out;
    for (const std::string& text : texts) {
      if (text == "<fail>") throw std::runtime_error("stand-in refuses this text");
      embed::TokenEncoding e;
      e.ids.push_back(1);
      std::uint32_t hash = 2166136261U;
      bool in_word = false;
      auto end_word = [&] {
        if (in_word) e.ids.push_back(3 + hash % (vocab_ - 3));
        hash = 2166136261U;
        in_word = false;
      };
      for (char c : text) {
        if (c == ' ') {
          end_word();
        } else {
          hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
          in_word = true;
        }
      }
      end_word();
      e.ids.push_back(2);
      e.type_ids.assign(e.ids.size(), 0);
      e.attention_mask.assign(e.ids.size(), 1);
      while (e.ids.size() < pad_to_) {
        e.ids.push_back(0);
        e.type_ids.push_back(0);
        e.attention_mask.push_back(0);
      }
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  std::size_t pad_to_;
  std::uint32_t vocab_;
};

inline embed::TextEncoderLoader stand_in_loader(std::size_t pad_to = 0) {
  return [pad_to](const std::filesystem::path& path) -> embed::TextEncoderPtr {
    if (!std::filesystem::exists(path)) throw std::runtime_error("no such file");
    return std::make_shared<StandInEncoder>(pad_to);
  };
}

}  // namespace ploven::testing
