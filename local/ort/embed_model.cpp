#include "local/ort/embed_model.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "local/embed/frame.h"
#include "local/ort/runtime.h"
#include "model-cache/fetch.h"
#include "platform/codec/text.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/join.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::ort {
namespace fs = std::filesystem;
using Kind = OnnxEmbedError::Kind;

namespace {

const char* prefix(Kind kind) {
  switch (kind) {
    case Kind::UnknownModel:
      return "unknown onnxembed model: ";
    case Kind::Init:
      return "onnxembed init failed: ";
    case Kind::Embed:
      return "onnxembed embed failed: ";
    case Kind::MutexPoisoned:
      return "onnxembed mutex poisoned: ";
    case Kind::TaskPanicked:
      return "onnxembed blocking task panicked: ";
  }
  return "";
}

/// Download progress on standard error, one line per finished file.
class StderrProgress final : public model_cache::ProgressCallback {
 public:
  explicit StderrProgress(std::string file) : file_(std::move(file)) {}
  rt::Task<void> on_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) override {
    if (total.has_value() && downloaded >= *total && !done_.exchange(true)) {
      std::fprintf(stderr, "downloaded %s (%llu bytes)\n", file_.c_str(), static_cast<unsigned long long>(downloaded));
    }
    co_return;
  }

 private:
  std::string file_;
  std::atomic<bool> done_{false};
};

rt::Task<std::pair<fs::path, fs::path>> fetch(const model_cache::ModelCache& cache, const embed::EmbeddingModelEntry& entry, bool progress) {
  model_cache::ProgressFor progress_for;
  if (progress) {
    progress_for = [](const std::string& file) -> std::shared_ptr<model_cache::ProgressCallback> {
      return std::make_shared<StderrProgress>(file);
    };
  }
  std::vector<std::string> files = {std::string(entry.model_file), "tokenizer.json"};
  for (std::string_view extra : entry.extra_files) files.emplace_back(extra);
  rt::Task<std::vector<fs::path>> download = model_cache::fetch_repository_files(
      model_cache::FileStore::in_model_cache(cache), std::string(entry.repository), std::nullopt, std::move(files),
      std::move(progress_for), rt::CancelToken());
  std::vector<fs::path> paths = co_await std::move(download);
  co_return std::pair{std::move(paths[0]), std::move(paths[1])};
}

}  // namespace

embed::TextEncoderPtr load_onnx_embed_tokenizer(const fs::path& tokenizer_json) {
  return embed::load_tokenizer_json_within(tokenizer_json, kOnnxEmbedMaxLength);
}

OnnxEmbedError::OnnxEmbedError(Kind kind, std::string message)
    : Error(prefix(kind) + message), kind_(kind), detail_(std::move(message)) {}

struct OnnxEmbedModel::Engine {
  Engine(const fs::path& model, unsigned threads, embed::TextEncoderPtr encoder)
      : session(model, threads), encoder(std::move(encoder)) {}
  std::mutex mutex;
  Session session;
  embed::TextEncoderPtr encoder;
};

OnnxEmbedModel::OnnxEmbedModel(embed::EmbeddingModelEntry entry, llm::EmbedOptions options, OnnxEmbedSettings settings)
    : model_id_(entry.repository),
      entry_(entry),
      max_batch_size_(options.max_batch_size),
      cache_dir_(options.cache_dir ? *options.cache_dir : default_cache_dir()),
      progress_(options.show_download_progress.value_or(true)),
      settings_(std::move(settings)),
      slot_(std::make_shared<rt::EngineSlot<Engine>>(rt::UnloadPolicy::Release, nullptr, "the ONNX Runtime model")) {}

fs::path OnnxEmbedModel::default_cache_dir() {
  const char* value = std::getenv("ONNXEMBED_CACHE_DIR");
  if (value != nullptr && codec::is_valid_utf8(value)) return value;
  return ".onnxembed_cache";
}

std::shared_ptr<OnnxEmbedModel> OnnxEmbedModel::unloaded(llm::EmbedOptions options, OnnxEmbedSettings settings) {
  const std::string name = options.model_name.value_or(std::string(embed::kDefaultEmbeddingModel));
  const std::optional<embed::EmbeddingModelEntry> entry = embed::find_embedding_model(name);
  if (!entry) {
    throw OnnxEmbedError(Kind::UnknownModel, codec::debug_quoted(name) + ": Unknown embedding model: " + name);
  }
  if (options.max_batch_size == 0U) throw OnnxEmbedError(Kind::Init, "max_batch_size must be at least 1");
  return std::make_shared<OnnxEmbedModel>(*entry, std::move(options), std::move(settings));
}

std::shared_ptr<OnnxEmbedModel> OnnxEmbedModel::from_options(llm::EmbedOptions options, OnnxEmbedSettings settings) {
  std::shared_ptr<OnnxEmbedModel> model = unloaded(std::move(options), std::move(settings));
  rt::block_on(model->load());
  return model;
}

namespace {

rt::Task<std::shared_ptr<OnnxEmbedModel::Engine>> load_engine(fs::path cache_dir, embed::EmbeddingModelEntry entry,
                                                              bool progress, OnnxEmbedSettings settings) {
  try {
    const model_cache::ModelCache cache = model_cache::ModelCache::with_dir(cache_dir);
    const std::pair<fs::path, fs::path> files = co_await fetch(cache, entry, progress);
    auto job = [files, settings] {
      embed::TextEncoderPtr encoder = settings.load_encoder(files.second);
      return std::make_shared<OnnxEmbedModel::Engine>(files.first, settings.threads, std::move(encoder));
    };
    const rt::CancelToken token;
    co_return co_await rt::on_blocking_pool(token, std::move(job));
  } catch (const std::exception& error) {
    throw OnnxEmbedError(Kind::Init, error.what());
  }
}

}  // namespace

rt::Task<rt::EngineSlot<OnnxEmbedModel::Engine>::Lease> OnnxEmbedModel::lease(rt::CancelToken token) const {
  auto load = [this] { return load_engine(cache_dir_, entry_, progress_, settings_); };
  co_return co_await slot_->get_or_load(std::move(load), std::move(token));
}

rt::Task<void> OnnxEmbedModel::load() const {
  const rt::CancelToken token;
  (void)co_await lease(token);
}

rt::Task<void> OnnxEmbedModel::unload() const { co_await slot_->unload(); }

rt::Task<bool> OnnxEmbedModel::is_loaded() const { co_return co_await slot_->is_loaded_in_turn(); }

namespace {

// The session as the frame runs it: each input the graph names gets its values, and the first output is
// [texts, width] as it stands or [texts, positions, hidden] to pool.
class SessionRunner final : public embed::EmbedRunner {
 public:
  explicit SessionRunner(OnnxEmbedModel::Engine& engine) : engine_(engine) {}

  embed::BatchOutput run(const embed::PaddedBatch& batch) override {
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(batch.n), static_cast<std::int64_t>(batch.length)};
    std::vector<Tensor> inputs;
    for (const std::string& input : engine_.session.input_names()) {
      inputs.push_back(Tensor::of<std::int64_t>(ElementType::Int64, shape, embed::input_by_name(batch, input)));
    }
    {
      std::lock_guard lock(engine_.mutex);
      // The states are pooled straight from the Runtime's buffer: a copy of them would cost more than
      // the pooling does.
      outputs_ = engine_.session.run_in_place(inputs);
    }
    if (outputs_.empty()) throw OnnxEmbedError(Kind::Embed, "the model has no outputs");
    return view(outputs_[0], batch);
  }

  [[noreturn]] void encoding_failed(const std::string& what) override { throw OnnxEmbedError(Kind::Embed, what); }

 private:
  static embed::BatchOutput view(const RunOutputs::Output& output, const embed::PaddedBatch& batch) {
    if (output.type != ElementType::Float) throw OnnxEmbedError(Kind::Embed, "the model's output is not float");
    const auto dim = [&](std::size_t axis) { return static_cast<std::size_t>(output.shape[axis]); };
    if (output.shape.size() == 2) return {output.values<float>(), dim(0), 0, dim(1)};
    if (output.shape.size() != 3) {
      throw OnnxEmbedError(Kind::Embed, "unexpected output rank " + std::to_string(output.shape.size()));
    }
    if (dim(0) > batch.n || dim(1) > batch.length) {
      throw OnnxEmbedError(Kind::Embed, "the model's output does not match its input");
    }
    return {output.values<float>(), dim(0), dim(1), dim(2)};
  }

  OnnxEmbedModel::Engine& engine_;
  RunOutputs outputs_;
};

}  // namespace

std::size_t OnnxEmbedModel::batch_size(std::size_t texts) const {
  std::size_t batch = max_batch_size_ ? static_cast<std::size_t>(*max_batch_size_) : kOnnxEmbedDefaultBatch;
  if (embed::is_dynamically_quantized(entry_)) {
    if (max_batch_size_ && *max_batch_size_ < texts) {
      throw OnnxEmbedError(Kind::Embed,
                           "Dynamic quantization cannot be used with batching. This is due to the dynamic "
                           "quantization process adjusting the data range to fit each batch, making the embeddings "
                           "incompatible across batches. Try specifying a batch size of `None`, or use a model "
                           "with static or no quantization.");
    }
    batch = texts;
  }
  return std::max<std::size_t>(batch, 1);
}

rt::Task<std::vector<std::vector<float>>> OnnxEmbedModel::embed(std::vector<std::string> texts) const {
  if (texts.empty()) co_return {};
  const rt::CancelToken cancel;
  // The lease counts the embedding as work in flight; an unload lets it keep its engine.
  const auto held = co_await lease(cancel);
  // Positions past a text's own tokens keep mask 0, so they never count in a mean.
  const embed::FrameSettings frame{batch_size(texts.size()), kOnnxEmbedMaxLength, 1, entry_.dimensions,
                                   entry_.pooling};
  const bool one_batch = texts.size() <= frame.batch;
  auto job = [engine = held.engine(), frame, texts = std::move(texts)](const rt::CancelToken& token) {
    SessionRunner runner(*engine);
    try {
      return embed::embed_texts(*engine->encoder, texts, frame, runner, token);
    } catch (const OnnxEmbedError&) {
      throw;
    } catch (const rt::Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      throw OnnxEmbedError(Kind::Embed, error.what());
    }
  };
  try {
    if (one_batch) {
      // One batch runs on the calling thread (a worker hands its queue on first): handing it to a
      // blocking thread and its result back costs two wake-ups of sleeping threads, a few hundred
      // microseconds on a loaded machine, against the 10 ms of a short batch. There is no next batch
      // for a cancellation to stop, so the batch runs to its end either way; the job still counts among
      // the native work that the process's exit waits for.
      co_return rt::block_in_place([&] {
        const rt::NativeJobs::Scope scope(rt::NativeJobs::process(), cancel);
        return job(cancel);
      });
    }
    co_return co_await rt::on_blocking_pool(cancel, std::move(job));
  } catch (const OnnxEmbedError&) {
    throw;
  } catch (const std::exception& error) {
    throw OnnxEmbedError(Kind::TaskPanicked, error.what());
  }
}

namespace {

class Adapter final : public llm::EmbeddingModel {
 public:
  explicit Adapter(std::shared_ptr<const OnnxEmbedModel> model) : model_(std::move(model)) {}
  std::string model_id() const override { return model_->model_id(); }
  std::uint32_t dimensions() const override { return static_cast<std::uint32_t>(model_->dimensions()); }
  rt::Task<llm::EmbeddingResponse> embed(std::vector<std::string> texts) override {
    llm::EmbeddingResponse response;
    response.model = model_->model_id();
    try {
      response.embeddings = co_await model_->embed(std::move(texts));
    } catch (const OnnxEmbedError& error) {
      throw ServiceError::provider("embed", error.what());
    }
    co_return response;
  }

 private:
  std::shared_ptr<const OnnxEmbedModel> model_;
};

}  // namespace

llm::EmbeddingModelPtr embedding_model(std::shared_ptr<const OnnxEmbedModel> model) {
  return std::make_shared<Adapter>(std::move(model));
}

}  // namespace ploven::local::ort
