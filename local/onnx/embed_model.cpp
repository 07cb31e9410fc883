#include "local/onnx/embed_model.h"

#include "local/embed/pooling.h"
#include "model-cache/fetch.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/join.h"
#include "platform/runtime/runtime.h"

namespace ploven::onnx {
namespace fs = std::filesystem;
using Kind = OnnxInterpError::Kind;

namespace {

const char* prefix(Kind kind) {
  switch (kind) {
    case Kind::UnknownModel:
      return "unknown onnxinterp embed model: ";
    case Kind::Init:
      return "onnxinterp model init failed: ";
    case Kind::Embed:
      return "onnxinterp embed failed: ";
    case Kind::MutexPoisoned:
      return "mutex poisoned: ";
    case Kind::TaskPanicked:
      return "blocking task panicked: ";
  }
  return "";
}

[[noreturn]] void init_failure(std::string message) { throw OnnxInterpError(Kind::Init, std::move(message)); }

/// Fetches the model file, "tokenizer.json" and the extra files, one after the other; the first
/// failure ends the fetch.
rt::Task<std::pair<fs::path, fs::path>> fetch_model_files(const model_cache::ModelCache& cache,
                                                          const embed::EmbeddingModelEntry& entry) {
  std::vector<std::string> files = {std::string(entry.model_file), "tokenizer.json"};
  for (std::string_view extra : entry.extra_files) files.emplace_back(extra);
  std::vector<fs::path> paths;
  std::optional<std::string> failure;
  try {
    rt::Task<std::vector<fs::path>> fetch = model_cache::fetch_repository_files(
        model_cache::FileStore::in_model_cache(cache), std::string(entry.repository), std::nullopt, std::move(files), {},
        rt::CancelToken());
    paths = co_await std::move(fetch);
  } catch (const model_cache::FetchError& error) {
    failure = "failed to download " + error.file() + ": " + error.what();
  }
  if (failure) init_failure(*failure);
  co_return std::pair{std::move(paths[0]), std::move(paths[1])};
}

}  // namespace

OnnxInterpError::OnnxInterpError(Kind kind, std::string message)
    : Error(prefix(kind) + message), kind_(kind), detail_(std::move(message)) {}

OnnxInterpEmbedModel::OnnxInterpEmbedModel(Parts parts)
    : max_batch_size_(parts.max_batch_size),
      model_id_(std::move(parts.model_id)),
      plan_(std::move(parts.plan)),
      plan_lock_(std::make_shared<std::mutex>()),
      encoder_(std::move(parts.encoder)),
      dimensions_(parts.dimensions),
      input_count_(plan_->inputs().size()),
      pooling_(parts.pooling) {}

std::shared_ptr<OnnxInterpEmbedModel> OnnxInterpEmbedModel::from_options(llm::EmbedOptions options,
                                                                         OnnxInterpSettings settings) {
  const std::string name = options.model_name.value_or(std::string(embed::kDefaultEmbeddingModel));
  const std::optional<embed::EmbeddingModelEntry> entry = embed::find_embedding_model(name);
  if (!entry) throw OnnxInterpError(Kind::UnknownModel, name);

  fs::path cache_dir;
  if (options.cache_dir) {
    cache_dir = *options.cache_dir;
  } else {
    try {
      cache_dir = model_cache::default_cache_dir();
    } catch (const model_cache::ModelCacheError& error) {
      init_failure(std::string("cache init failed: ") + error.what());
    }
  }
  const model_cache::ModelCache cache = model_cache::ModelCache::with_dir(cache_dir);
  // block_on drives the fetch on this thread; on a runtime worker it first hands the worker's queue on.
  const auto [model_path, tokenizer_path] = rt::block_on(fetch_model_files(cache, *entry));

  embed::TextEncoderPtr encoder;
  try {
    encoder = settings.load_encoder(tokenizer_path);
  } catch (const std::exception& error) {
    init_failure(std::string("tokenizer load failed: ") + error.what());
  }
  Graph graph;
  try {
    graph = parse_model_file(model_path);
  } catch (const std::exception& error) {
    init_failure(std::string("onnx parse failed: ") + error.what());
  }
  // Every run feeds the token ids and the mask: a graph that takes nothing cannot be this model.
  if (graph.inputs.empty()) init_failure("onnx parse failed: the graph has no inputs");
  std::shared_ptr<const Plan> plan;
  try {
    plan = Plan::build(std::move(graph), settings.threads);
  } catch (const std::exception& error) {
    init_failure(std::string("onnx optimize failed: ") + error.what());
  }
  return std::make_shared<OnnxInterpEmbedModel>(Parts{options.max_batch_size, std::string(entry->repository),
                                                      std::move(plan), std::move(encoder), entry->dimensions,
                                                      entry->pooling});
}

namespace {

// One vector per text from the graph's first output: [texts, width] as it stands, or
// [texts, positions, hidden] pooled.
std::vector<std::vector<float>> output_vectors(const Tensor& output, const embed::PaddedBatch& batch,
                                               std::size_t dimensions, embed::PoolingKind pooling) {
  std::span<const float> values;
  try {
    values = output.values<float>();
  } catch (const OnnxError& error) {
    throw OnnxInterpError(Kind::Embed, std::string("output view failed: ") + error.what());
  }
  std::vector<std::vector<float>> vectors;
  if (output.rank() == 2) {
    const auto rows = static_cast<std::size_t>(output.shape()[0]);
    const auto width = static_cast<std::size_t>(output.shape()[1]);
    if (rows > batch.n) throw OnnxInterpError(Kind::Embed, "model output has more rows than texts");
    for (std::size_t b = 0; b < rows; ++b) vectors.emplace_back(values.begin() + b * width, values.begin() + (b + 1) * width);
    return vectors;
  }
  if (output.rank() != 3) {
    throw OnnxInterpError(Kind::Embed, "unexpected output rank " + std::to_string(output.rank()) + ", expected 2 or 3");
  }
  const auto rows = static_cast<std::size_t>(output.shape()[0]);
  const auto seq = static_cast<std::size_t>(output.shape()[1]);
  const auto hidden = static_cast<std::size_t>(output.shape()[2]);
  if (hidden != dimensions) {
    throw OnnxInterpError(Kind::Embed, "model output hidden size " + std::to_string(hidden) + " != expected dim " +
                                           std::to_string(dimensions));
  }
  if (rows > batch.n) throw OnnxInterpError(Kind::Embed, "model output has more rows than texts");
  if (seq > batch.length && pooling == embed::PoolingKind::Mean) {
    throw OnnxInterpError(Kind::Embed, "model output is longer than its input");
  }
  if (seq == 0 && pooling == embed::PoolingKind::Cls) {
    throw OnnxInterpError(Kind::Embed, "model output has no token positions");
  }
  return embed::pool_token_states(values, rows, seq, hidden, batch.mask, batch.length, pooling);
}

}  // namespace

std::vector<Tensor> OnnxInterpEmbedModel::run(const embed::PaddedBatch& batch) const {
  const Shape shape{static_cast<std::int64_t>(batch.n), static_cast<std::int64_t>(batch.length)};
  std::vector<Tensor> inputs;
  inputs.push_back(Tensor::from<std::int64_t>(shape, batch.ids));
  inputs.push_back(Tensor::from<std::int64_t>(shape, batch.mask));
  if (input_count_ > 2) inputs.push_back(Tensor::from<std::int64_t>(shape, batch.types));
  std::vector<Tensor> outputs;
  try {
    std::lock_guard lock(*plan_lock_);
    outputs = plan_->run(std::move(inputs));
  } catch (const std::exception& error) {
    throw OnnxInterpError(Kind::Embed, std::string("onnxinterp run failed: ") + error.what());
  }
  if (outputs.empty()) throw OnnxInterpError(Kind::Embed, "no outputs from onnxinterp graph");
  return outputs;
}

std::vector<std::vector<float>> OnnxInterpEmbedModel::embed_blocking(std::span<const std::string> texts) const {
  std::size_t chunk = max_batch_size_ ? static_cast<std::size_t>(*max_batch_size_) : texts.size();
  chunk = std::max<std::size_t>(chunk, 1);
  std::vector<std::vector<float>> result;
  result.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += chunk) {
    const std::span<const std::string> part = texts.subspan(start, std::min(chunk, texts.size() - start));
    std::vector<embed::TokenEncoding> encodings;
    try {
      encodings = encoder_->encode_batch(part);
    } catch (const std::exception& error) {
      throw OnnxInterpError(Kind::Embed, std::string("tokenize failed: ") + error.what());
    }
    if (encodings.empty()) continue;
    const embed::PaddedBatch batch = embed::pad_encodings(encodings, kMaxLength, 0);
    if (batch.length == 0) {
      for (std::size_t i = 0; i < batch.n; ++i) result.emplace_back(dimensions_, 0.0F);
      continue;
    }
    const std::vector<Tensor> outputs = run(batch);
    for (auto& vector : output_vectors(outputs.front(), batch, dimensions_, pooling_)) {
      embed::l2_normalize(vector);
      result.push_back(std::move(vector));
    }
  }
  return result;
}

rt::Task<OnnxInterpResponse> OnnxInterpEmbedModel::embed(std::vector<std::string> texts) const {
  if (texts.empty()) co_return OnnxInterpResponse{{}, model_id_};
  auto job = [self = *this, texts = std::move(texts)] { return self.embed_blocking(texts); };
  const rt::CancelToken cancel;
  std::vector<std::vector<float>> vectors;
  try {
    vectors = co_await rt::on_blocking_pool(cancel, std::move(job));
  } catch (const OnnxInterpError&) {
    throw;
  } catch (const std::exception& error) {
    throw OnnxInterpError(Kind::TaskPanicked, error.what());
  }
  co_return OnnxInterpResponse{std::move(vectors), model_id_};
}

}  // namespace ploven::onnx
