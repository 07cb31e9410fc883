#include "local/onnx/embed_model.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include "local/embed/frame.h"
#include "model-cache/fetch.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/join.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::onnx {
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

struct OnnxInterpEmbedModel::Engine {
  std::shared_ptr<const Plan> plan;
  std::mutex lock;  // one run of the plan at a time
  embed::TextEncoderPtr encoder;
};

OnnxInterpEmbedModel::OnnxInterpEmbedModel(embed::EmbeddingModelEntry entry, llm::EmbedOptions options,
                                           fs::path cache_dir, OnnxInterpSettings settings)
    : max_batch_size_(options.max_batch_size),
      model_id_(entry.repository),
      entry_(entry),
      cache_dir_(std::move(cache_dir)),
      settings_(std::move(settings)),
      slot_(std::make_shared<rt::EngineSlot<Engine>>(rt::UnloadPolicy::Release)) {}

std::shared_ptr<OnnxInterpEmbedModel> OnnxInterpEmbedModel::unloaded(llm::EmbedOptions options,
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
  return std::make_shared<OnnxInterpEmbedModel>(*entry, std::move(options), std::move(cache_dir), std::move(settings));
}

std::shared_ptr<OnnxInterpEmbedModel> OnnxInterpEmbedModel::from_options(llm::EmbedOptions options,
                                                                         OnnxInterpSettings settings) {
  std::shared_ptr<OnnxInterpEmbedModel> model = unloaded(std::move(options), std::move(settings));
  rt::block_on(model->load());
  return model;
}

namespace {

/// The tokenizer and the plan, built from the fetched files.
std::shared_ptr<OnnxInterpEmbedModel::Engine> build_engine(const fs::path& model_path, const fs::path& tokenizer_path,
                                                           const OnnxInterpSettings& settings) {
  auto engine = std::make_shared<OnnxInterpEmbedModel::Engine>();
  try {
    engine->encoder = settings.load_encoder(tokenizer_path);
  } catch (const std::exception& error) {
    init_failure(std::string("tokenizer load failed: ") + error.what());
  }
  Graph graph;
  try {
    graph = parse_model_file(model_path);
  } catch (const std::exception& error) {
    init_failure(std::string("onnx parse failed: ") + error.what());
  }
  // A run feeds the graph the tokens of its texts: a graph that takes nothing cannot be this model.
  if (graph.inputs.empty()) init_failure("onnx parse failed: the graph has no inputs");
  try {
    engine->plan = Plan::build(std::move(graph), settings.threads);
  } catch (const std::exception& error) {
    init_failure(std::string("onnx optimize failed: ") + error.what());
  }
  return engine;
}

rt::Task<std::shared_ptr<OnnxInterpEmbedModel::Engine>> load_engine(fs::path cache_dir,
                                                                    embed::EmbeddingModelEntry entry,
                                                                    OnnxInterpSettings settings) {
  const model_cache::ModelCache cache = model_cache::ModelCache::with_dir(cache_dir);
  const std::pair<fs::path, fs::path> files = co_await fetch_model_files(cache, entry);
  auto job = [files, settings] { return build_engine(files.first, files.second, settings); };
  try {
    const rt::CancelToken token;
    co_return co_await rt::on_blocking_pool(token, std::move(job));
  } catch (const OnnxInterpError&) {
    throw;
  } catch (const std::exception& error) {
    throw OnnxInterpError(Kind::Init, error.what());
  }
}

}  // namespace

rt::Task<rt::EngineSlot<OnnxInterpEmbedModel::Engine>::Lease> OnnxInterpEmbedModel::lease(rt::CancelToken token) const {
  auto load = [this] { return load_engine(cache_dir_, entry_, settings_); };
  co_return co_await slot_->get_or_load(std::move(load), std::move(token));
}

rt::Task<void> OnnxInterpEmbedModel::load() const {
  const rt::CancelToken token;
  (void)co_await lease(token);
}

rt::Task<void> OnnxInterpEmbedModel::unload() const { co_await slot_->unload(); }

rt::Task<bool> OnnxInterpEmbedModel::is_loaded() const { co_return co_await slot_->is_loaded_in_turn(); }

std::size_t OnnxInterpEmbedModel::input_count() const {
  const auto held = slot_->try_get();
  return held ? (*held)->plan->inputs().size() : 0;
}

namespace {

// The plan as the frame runs it: the graph's inputs get the batch's values (see `fed_inputs`), and the first
// output is [texts, width] as it stands or [texts, positions, hidden] to pool.
class PlanRunner final : public embed::EmbedRunner {
 public:
  PlanRunner(OnnxInterpEmbedModel::Engine& engine, std::size_t dimensions, embed::PoolingKind pooling)
      : engine_(engine), dimensions_(dimensions), pooling_(pooling) {}

  embed::BatchOutput run(const embed::PaddedBatch& batch) override {
    const Shape shape{static_cast<std::int64_t>(batch.n), static_cast<std::int64_t>(batch.length)};
    try {
      std::vector<Tensor> inputs;
      for (std::span<const std::int64_t> values : fed_inputs(batch)) {
        inputs.push_back(Tensor::from<std::int64_t>(shape, values));
      }
      std::lock_guard lock(engine_.lock);
      outputs_ = engine_.plan->run(std::move(inputs));
    } catch (const std::exception& error) {
      throw OnnxInterpError(Kind::Embed, std::string("onnxinterp run failed: ") + error.what());
    }
    if (outputs_.empty()) throw OnnxInterpError(Kind::Embed, "no outputs from onnxinterp graph");
    return view(outputs_.front(), batch);
  }

  [[noreturn]] void encoding_failed(const std::string& what) override {
    throw OnnxInterpError(Kind::Embed, "tokenize failed: " + what);
  }

 private:
  embed::BatchOutput view(const Tensor& output, const embed::PaddedBatch& batch) const;

  // Token ids and attention mask, and the type ids when the graph has more than two inputs, in that
  // order; when every input of the graph bears one of the three names, each input takes its values by
  // its name instead (a graph may declare them in another order). A graph with another number of inputs
  // fails in the run, on its count.
  std::vector<std::span<const std::int64_t>> fed_inputs(const embed::PaddedBatch& batch) const {
    const std::vector<ValueFact>& declared = engine_.plan->inputs();
    std::vector<std::span<const std::int64_t>> fed{batch.ids, batch.mask};
    if (declared.size() > 2) fed.emplace_back(batch.types);
    const bool named = declared.size() == fed.size() && std::ranges::all_of(declared, [](const ValueFact& input) {
      return input.name == "input_ids" || input.name == "attention_mask" || input.name == "token_type_ids";
    });
    if (named) {
      for (std::size_t i = 0; i < fed.size(); ++i) fed[i] = embed::input_by_name(batch, declared[i].name);
    }
    return fed;
  }

  OnnxInterpEmbedModel::Engine& engine_;
  std::size_t dimensions_;
  embed::PoolingKind pooling_;
  std::vector<Tensor> outputs_;
};

embed::BatchOutput PlanRunner::view(const Tensor& output, const embed::PaddedBatch& batch) const {
  std::span<const float> values;
  try {
    values = output.values<float>();
  } catch (const OnnxError& error) {
    throw OnnxInterpError(Kind::Embed, std::string("output view failed: ") + error.what());
  }
  const auto dim = [&](std::size_t axis) { return static_cast<std::size_t>(output.shape()[axis]); };
  if (output.rank() == 2) {
    if (dim(0) > batch.n) throw OnnxInterpError(Kind::Embed, "model output has more rows than texts");
    return {values, dim(0), 0, dim(1)};
  }
  if (output.rank() != 3) {
    throw OnnxInterpError(Kind::Embed, "unexpected output rank " + std::to_string(output.rank()) + ", expected 2 or 3");
  }
  if (dim(2) != dimensions_) {
    throw OnnxInterpError(Kind::Embed, "model output hidden size " + std::to_string(dim(2)) + " != expected dim " +
                                           std::to_string(dimensions_));
  }
  if (dim(0) > batch.n) throw OnnxInterpError(Kind::Embed, "model output has more rows than texts");
  if (dim(1) > batch.length && pooling_ == embed::PoolingKind::Mean) {
    throw OnnxInterpError(Kind::Embed, "model output is longer than its input");
  }
  if (dim(1) == 0 && pooling_ == embed::PoolingKind::Cls) {
    throw OnnxInterpError(Kind::Embed, "model output has no token positions");
  }
  return {values, dim(0), dim(1), dim(2)};
}

}  // namespace

rt::Task<OnnxInterpResponse> OnnxInterpEmbedModel::embed(std::vector<std::string> texts) const {
  if (texts.empty()) co_return OnnxInterpResponse{{}, model_id_};
  const rt::CancelToken cancel;
  // The lease counts the embedding as work in flight; an unload lets it keep its engine.
  const auto held = co_await lease(cancel);
  const std::size_t chunk = max_batch_size_ ? static_cast<std::size_t>(*max_batch_size_) : texts.size();
  const embed::FrameSettings frame{chunk, kMaxLength, 0, entry_.dimensions, entry_.pooling};
  auto job = [engine = held.engine(), frame, texts = std::move(texts)](const rt::CancelToken& token) {
    PlanRunner runner(*engine, frame.dimensions, frame.pooling);
    return embed::embed_texts(*engine->encoder, texts, frame, runner, token);
  };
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

}  // namespace ploven::local::onnx
