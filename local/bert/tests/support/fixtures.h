#pragma once
// Test fixtures of the tensor-engine embedding model: random-weight BERT models written by
// tests/support/bert_models.py (ONNX graph, Hugging Face repository and GGUF file with the same weights)
// and WordPiece tokenizer.json files by tests/support/tokenizer_fixtures.py, into a folder of this
// process (removed at exit); llama.cpp's mean-pooled BERT embeddings as an oracle; and a hub repository
// served by the model cache's in-process hub.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model-cache/hub/hub.h"
#include "model-cache/tests/support/fake_hub.h"

namespace ploven::local::bert::testing {

/// A folder with model.onnx, config.json, model.safetensors and model.gguf written with `args` (the
/// script's options); written once per process and argument text.
std::filesystem::path write_bert(const std::string& args);
/// A WordPiece tokenizer.json written with `args` ("", "--pad 16", "--truncate 8"); once per process and text.
std::filesystem::path write_tokenizer(const std::string& args = "");
/// A fresh empty folder of this process.
std::filesystem::path scratch_dir();
std::string read_file(const std::filesystem::path& path);

/// llama.cpp's mean-pooled embedding of each token sequence (each decoded as its own sequence of one
/// batch), not normalised.
std::vector<std::vector<float>> llama_cpp_embeddings(const std::filesystem::path& gguf,
                                                     const std::vector<std::vector<std::uint32_t>>& sequences,
                                                     int threads = 2);

/// An in-process hub serving `files` (name -> path on disk) as repository `repo`, and a client
/// configuration that reaches it with a fresh cache.
struct Hub {
  std::shared_ptr<model_cache::testing::FakeHub> transport;
  model_cache::hub::HubConfig config;
};
Hub serve(const std::string& repo, const std::map<std::string, std::filesystem::path>& files);

}  // namespace ploven::local::bert::testing
