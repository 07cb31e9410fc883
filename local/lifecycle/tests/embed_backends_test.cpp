// The embedding backends in the lifecycle suite: ONNX Runtime and the ONNX interpreter on a random-weight
// BERT laid out in a model cache, and the tensor engine's BERT served by an in-process hub. An embedding
// has no stream; its call is one embed of a list of texts. The catalogue backends run one text a batch
// here, and check their token before each batch (a step); the tensor engine embeds its texts as one batch,
// one step. An unload lets an embedding in flight keep its engine.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "local/bert/embed_model.h"
#include "local/bert/tests/support/fixtures.h"
#include "local/lifecycle/tests/lifecycle.h"
#include "local/onnx/embed_model.h"
#include "local/ort/embed_model.h"
#include "local/ort/tests/fixtures.h"

namespace ploven::local::lifecycle {
namespace {

constexpr const char* kRepository = "Orvanti/bge-small-en-v1.5";  // the default catalogue row

/// `count` short texts; 0: enough to run until the call is stopped.
std::vector<std::string> texts(std::uint32_t count, std::uint32_t until_stopped) {
  return std::vector<std::string>(count > 0 ? count : until_stopped, "a few words to embed here");
}

/// The catalogue model's files in the cache at `path`: a random-weight BERT of one layer written once
/// per process, and a placeholder tokenizer.json (the stand-in tokenizer reads none).
void install_catalogue_model(const fs::path& path, bool broken) {
  static const fs::path written = [] {
    const fs::path once = tensorkit_llm::testing::scratch_dir() / "bert.onnx";
    ploven::local::ort::testing::write_bert(once, "--layers 1 --heads 6 --intermediate 384");
    return once;
  }();
  const fs::path model = path / kRepository / "onnx/model.onnx";
  fs::create_directories(model.parent_path());
  if (broken) {
    std::ofstream(model) << "not a model";
  } else {
    fs::copy_file(written, model, fs::copy_options::overwrite_existing);
  }
  std::ofstream(path / kRepository / "tokenizer.json") << "{}";
}

llm::EmbedOptions catalogue_options(const fs::path& path) {
  llm::EmbedOptions options;
  options.cache_dir = path;
  options.max_batch_size = 1;
  options.show_download_progress = false;
  return options;
}

template <class Model, class Error>
class CatalogueBackend : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override { return is_a<Error>(error); }
  void install(const fs::path& path) const override { install_catalogue_model(path, false); }
  void install_broken(const fs::path& path) const override { install_catalogue_model(path, true); }
  std::string load_failure() const override { return "init failed"; }
  rt::Task<void> load() override { return model_->load(); }
  rt::Task<void> unload() override { return model_->unload(); }
  rt::Task<bool> is_loaded() override { return model_->is_loaded(); }
  rt::Task<void> call(std::uint32_t tokens) override { (void)co_await model_->embed(texts(tokens, 200000)); }
  bool unload_waits() const override { return false; }

 protected:
  std::shared_ptr<Model> model_;
};

class OnnxRuntime final : public CatalogueBackend<ort::OnnxEmbedModel, ort::OnnxEmbedError> {
 public:
  void make(const fs::path& path) override {
    model_ = ort::OnnxEmbedModel::unloaded(catalogue_options(path),
                                           {2, ploven::local::ort::testing::stand_in_loader()});
  }
};

class OnnxInterpreter final : public CatalogueBackend<onnx::OnnxInterpEmbedModel, onnx::OnnxInterpError> {
 public:
  void make(const fs::path& path) override {
    model_ = onnx::OnnxInterpEmbedModel::unloaded(catalogue_options(path),
                                                  {2, ploven::local::ort::testing::stand_in_loader()});
  }
};

// The hub serves the repository's files as they are at `make`, and those that `install` puts in place
// later; a file it does not have fails the load.
class TensorEngineBert final : public Backend {
 public:
  bool is_failed_load(const std::exception& error) const override { return is_a<bert::TensorkitEmbedError>(error); }
  void install(const fs::path& path) const override {
    const fs::path model = bert::testing::write_bert("--layers 2 --no-gguf");
    fs::create_directories(path);
    for (const char* name : {"config.json", "model.safetensors"}) {
      fs::copy_file(model / name, path / name, fs::copy_options::overwrite_existing);
    }
    fs::copy_file(bert::testing::write_tokenizer(), path / "tokenizer.json", fs::copy_options::overwrite_existing);
    if (hub_.transport && served_ == path) serve_files(path);
  }
  void make(const fs::path& path) override {
    hub_ = bert::testing::serve("org/bert", {});
    served_ = path;
    if (fs::exists(path / "config.json")) serve_files(path);
    llm::TensorkitEmbedOptions options;
    options.model_id = "org/bert";
    model_ = std::make_shared<bert::TensorkitEmbedModel>("org/bert", options,
                                                         bert::TensorkitEmbedSettings{2, hub_.config}, nullptr);
  }
  rt::Task<void> load() override { return model_->load(); }
  rt::Task<void> unload() override { return model_->unload(); }
  rt::Task<bool> is_loaded() override { return model_->is_loaded(); }
  rt::Task<void> call(std::uint32_t tokens) override { (void)co_await model_->embed(texts(tokens, 3000)); }
  std::uint64_t steps_in_flight() const override { return 1; }
  bool unload_waits() const override { return false; }

 private:
  void serve_files(const fs::path& path) const {
    for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
      hub_.transport->add_file("org/bert", name, bert::testing::read_file(path / name));
    }
  }

  bert::testing::Hub hub_;
  fs::path served_;
  bert::TensorkitEmbedModelPtr model_;
};

const std::vector<Row> kEmbedBackends = {
    {"OnnxRuntime", [] { return std::make_unique<OnnxRuntime>(); }},
    {"OnnxInterpreter", [] { return std::make_unique<OnnxInterpreter>(); }},
    {"TensorEngineBert", [] { return std::make_unique<TensorEngineBert>(); }},
};

INSTANTIATE_TEST_SUITE_P(Embedding, Lifecycle, ::testing::ValuesIn(kEmbedBackends), row_name);

}  // namespace
}  // namespace ploven::local::lifecycle
