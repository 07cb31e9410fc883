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
#include <utility>

#include "local/embed/tests/support/stand_in_encoder.h"
#include "local/embed/text_encoder.h"
#include "platform/testing/run_fixture.h"
#include "platform/testing/temp_dir.h"

namespace ploven::local::ort::testing {

/// A fresh directory, removed with everything in it when the object goes.
using ScratchDir = test_support::TempDir;

/// Writes the random-weight BERT to `file` (extra arguments go to the script); throws on failure.
inline void write_bert(const std::filesystem::path& file, const std::string& extra = "") {
  std::filesystem::create_directories(file.parent_path());
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/onnx_bert.py",
                            test_support::joined({file.string()}, test_support::option_words(extra)));
}

/// Writes the small WordPiece tokenizer.json of tests/support/tokenizer_fixtures.py to `file` (extra
/// arguments: "--pad longest", "--pad N", "--truncate N"); throws on failure.
inline void write_wordpiece_tokenizer(const std::filesystem::path& file, const std::string& extra = "") {
  std::filesystem::create_directories(file.parent_path());
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/tokenizer_fixtures.py",
                            test_support::joined({"wordpiece", file.string()}, test_support::option_words(extra)));
}

/// Lays out a catalogue row's files in a model cache rooted at `cache`: the model at
/// {cache}/{repository}/{model_file} and a placeholder tokenizer.json beside the repository root.
inline void place_model(const std::filesystem::path& cache, std::string_view repository, std::string_view model_file,
                        const std::string& extra = "") {
  const std::filesystem::path root = cache / std::string(repository);
  write_bert(root / std::string(model_file), extra);
  std::ofstream(root / "tokenizer.json") << "{}";
}

inline embed::TextEncoderLoader stand_in_loader(std::size_t pad_to = 0) {
  return [pad_to](const std::filesystem::path& path) -> embed::TextEncoderPtr {
    if (!std::filesystem::exists(path)) throw std::runtime_error("no such file");
    return std::make_shared<embed::testing::StandInEncoder>(pad_to);
  };
}

}  // namespace ploven::local::ort::testing
