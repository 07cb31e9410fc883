#include "local/ort/embed_model.h"

#include <cstdio>
#include <cstdlib>

#include "local/embed/pooling.h"
#include "local/ort/runtime.h"
#include "model-cache/fetch.h"
#include "platform/codec/text.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/join.h"
#include "platform/runtime/runtime.h"

namespace ploven::ort {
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

OnnxEmbedModel::OnnxEmbedModel(std::string model_id, embed::EmbeddingModelEntry entry,
                               std::optional<std::uint64_t> max_batch_size, std::shared_ptr<Engine> engine)
    : model_id_(std::move(model_id)), entry_(entry), max_batch_size_(max_batch_size), engine_(std::move(engine)) {}

fs::path OnnxEmbedModel::default_cache_dir() {
  const char* value = std::getenv("ONNXEMBED_CACHE_DIR");
  if (value != nullptr && codec::is_valid_utf8(value)) return value;
  return ".onnxembed_cache";
}

std::shared_ptr<OnnxEmbedModel> OnnxEmbedModel::from_options(llm::EmbedOptions options, OnnxEmbedSettings settings) {
  const std::string name = options.model_name.value_or(std::string(embed::kDefaultEmbeddingModel));
  const std::optional<embed::EmbeddingModelEntry> entry = embed::find_embedding_model(name);
  if (!entry) throw OnnxEmbedError(Kind::UnknownModel, codec::debug_quoted(name) + ": Unknown embedding model: " + name);
  if (options.max_batch_size == 0U) throw OnnxEmbedError(Kind::Init, "max_batch_size must be at least 1");

  fs::path cache_dir = default_cache_dir();
  if (options.cache_dir) cache_dir = *options.cache_dir;
  const model_cache::ModelCache cache = model_cache::ModelCache::with_dir(cache_dir);
  const bool progress = options.show_download_progress.value_or(true);

  std::shared_ptr<Engine> engine;
  try {
    const auto [model_path, tokenizer_path] = rt::block_on(fetch(cache, *entry, progress));
    embed::TextEncoderPtr encoder = settings.load_encoder(tokenizer_path);
    engine = std::make_shared<Engine>(model_path, settings.threads, std::move(encoder));
  } catch (const std::exception& error) {
    throw OnnxEmbedError(Kind::Init, error.what());
  }
  return std::make_shared<OnnxEmbedModel>(std::string(entry->repository), *entry, options.max_batch_size,
                                          std::move(engine));
}

namespace {

// One vector per text from the model's first output: [texts, width] as it stands, or
// [texts, positions, hidden] pooled.
std::vector<std::vector<float>> output_vectors(const Tensor& output, const embed::PaddedBatch& batch,
                                               embed::PoolingKind pooling) {
  if (output.type != ElementType::Float) throw OnnxEmbedError(Kind::Embed, "the model's output is not float");
  std::vector<std::vector<float>> vectors;
  if (output.shape.size() == 2) {
    const auto width = static_cast<std::size_t>(output.shape[1]);
    const auto values = output.values<float>();
    for (std::size_t b = 0; b < static_cast<std::size_t>(output.shape[0]); ++b) {
      vectors.emplace_back(values.begin() + b * width, values.begin() + (b + 1) * width);
    }
    return vectors;
  }
  if (output.shape.size() != 3) {
    throw OnnxEmbedError(Kind::Embed, "unexpected output rank " + std::to_string(output.shape.size()));
  }
  const auto rows = static_cast<std::size_t>(output.shape[0]);
  const auto seq = static_cast<std::size_t>(output.shape[1]);
  if (rows > batch.n || seq > batch.length) {
    throw OnnxEmbedError(Kind::Embed, "the model's output does not match its input");
  }
  return embed::pool_token_states(output.values<float>(), rows, seq, static_cast<std::size_t>(output.shape[2]),
                                  batch.mask, batch.length, pooling);
}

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

std::vector<std::vector<float>> OnnxEmbedModel::embed_chunk(std::span<const std::string> chunk) const {
  const std::vector<embed::TokenEncoding> encodings = engine_->encoder->encode_batch(chunk);
  // Positions past a text's own tokens keep mask 0, so they never count in a mean.
  const embed::PaddedBatch batch = embed::pad_encodings(encodings, kOnnxEmbedMaxLength, 1);
  if (batch.length == 0) return std::vector<std::vector<float>>(batch.n, std::vector<float>(entry_.dimensions, 0.0F));
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(batch.n), static_cast<std::int64_t>(batch.length)};
  std::vector<Tensor> inputs;
  for (const std::string& input : engine_->session.input_names()) {
    const std::vector<std::int64_t>* source = &batch.ids;
    if (input == "attention_mask") source = &batch.mask;
    if (input == "token_type_ids") source = &batch.types;
    inputs.push_back(Tensor::of<std::int64_t>(ElementType::Int64, shape, *source));
  }
  std::vector<Tensor> outputs;
  {
    std::lock_guard lock(engine_->mutex);
    outputs = engine_->session.run(inputs);
  }
  if (outputs.empty()) throw OnnxEmbedError(Kind::Embed, "the model has no outputs");
  std::vector<std::vector<float>> vectors = output_vectors(outputs.front(), batch, entry_.pooling);
  for (auto& vector : vectors) embed::l2_normalize(vector);
  return vectors;
}

std::vector<std::vector<float>> OnnxEmbedModel::embed_blocking(std::span<const std::string> texts) const {
  const std::size_t batch = batch_size(texts.size());
  std::vector<std::vector<float>> result;
  result.reserve(texts.size());
  try {
    for (std::size_t start = 0; start < texts.size(); start += batch) {
      std::vector<std::vector<float>> vectors = embed_chunk(texts.subspan(start, std::min(batch, texts.size() - start)));
      for (auto& vector : vectors) result.push_back(std::move(vector));
    }
  } catch (const OnnxEmbedError&) {
    throw;
  } catch (const std::exception& error) {
    throw OnnxEmbedError(Kind::Embed, error.what());
  }
  return result;
}

rt::Task<std::vector<std::vector<float>>> OnnxEmbedModel::embed(std::vector<std::string> texts) const {
  if (texts.empty()) co_return {};
  auto job = [self = *this, texts = std::move(texts)] { return self.embed_blocking(texts); };
  const rt::CancelToken cancel;
  try {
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

}  // namespace ploven::ort
