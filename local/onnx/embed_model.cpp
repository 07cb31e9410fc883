/*
 * Turns texts into embedding vectors by running a parsed ONNX graph over padded batches of token
 * ids. An engine joins the tokenizer and the plan: load_engine fetches the files and has the
 * engine built on the blocking pool, and embed makes a job that wraps the engine in a PlanRunner
 * for the embedding frame to call batch by batch. Failures of these steps are rewrapped as
 * OnnxInterpError, the kind giving the stage and the text the step. Concurrent calls share the
 * engine, whose mutex covers the plan's run, while each job has its own runner and outputs.
 */
#include "local/onnx/embed_model.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <vector>

#include "local/embed/frame.h"
#include "model-cache/fetch.h"
#include "platform/runtime/backend_frame.h"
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


// Returns the error instead of throwing it, because load_engine passes this function on as a
// converter from text to error; init_failure is the throwing form for use in place.
OnnxInterpError init_failed(std::string text) { return {Kind::Init, std::move(text)}; }
[[noreturn]] void init_failure(std::string message) { throw init_failed(std::move(message)); }
OnnxInterpError task_failed(std::string text) { return {Kind::TaskPanicked, std::move(text)}; }

}  // namespace

// The base is initialised first and builds its text from a copy of the message, so moving the
// message into detail_ afterwards is fine. The detail is thus the message without its prefix.
OnnxInterpError::OnnxInterpError(Kind kind, std::string message)
    : Error(prefix(kind) + message), kind_(kind), detail_(std::move(message)) {}

struct OnnxInterpEngine {
  std::shared_ptr<const Plan> plan;
  // PlanRunner::run takes this lock around the plan's run alone; the encoder is used without it.
  std::mutex lock;  // one run of the plan at a time
  embed::TextEncoderPtr encoder;
};

OnnxInterpEmbedModel::OnnxInterpEmbedModel(embed::EmbeddingModelEntry entry, llm::EmbedOptions options,
                                           fs::path cache_dir, OnnxInterpSettings settings)
    : CatalogueSession(task_failed, "the local engine", entry, options.max_batch_size, std::move(cache_dir)),
      settings_(std::move(settings)) {}

std::shared_ptr<OnnxInterpEmbedModel> OnnxInterpEmbedModel::unloaded(llm::EmbedOptions options,
                                                                     OnnxInterpSettings settings) {
  std::string name;
  // requested_entry also fills in name, which the error below needs when the catalogue has no such
  // entry.
  const std::optional<embed::EmbeddingModelEntry> entry = embed::requested_entry(options, name);
  if (!entry) throw OnnxInterpError(Kind::UnknownModel, name);

  fs::path cache_dir;
  // A directory from the options is taken as it is; the default is looked up only without one, so
  // a failing lookup cannot affect a caller who named a directory.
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
  // The model is returned only once its load has succeeded; a failure leaves through block_on and
  // the half-made model is released.
  rt::block_on(model->load());
  return model;
}

namespace {

/// The tokenizer and the plan, built from the fetched files.
std::shared_ptr<OnnxInterpEngine> build_engine(const fs::path& model_path, const fs::path& tokenizer_path,
                                               const OnnxInterpSettings& settings) {
  auto engine = std::make_shared<OnnxInterpEngine>();
  // Every step has its own try block so that the Init text names the step that failed. The
  // tokenizer comes first, so a bad one is reported before the model file is parsed.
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
    // The graph is moved into the plan, so the check of its inputs has to come before this.
    engine->plan = Plan::build(std::move(graph), settings.threads);
  } catch (const std::exception& error) {
    init_failure(std::string("onnx optimize failed: ") + error.what());
  }
  return engine;
}

}  // namespace

rt::Task<std::shared_ptr<OnnxInterpEngine>> OnnxInterpEmbedModel::load_engine() const {
  embed::CatalogueFiles files;
  std::optional<std::string> failure;
  try {
    files = co_await fetch_files(false);
  } catch (const model_cache::FetchError& error) {
    failure = "failed to download " + error.file() + ": " + error.what();
  }
  if (failure) init_failure(*failure);
  // The job holds copies of the paths and the settings and not the model, so the work on the pool
  // does not depend on the model staying alive.
  auto job = [files, settings = settings_] { return build_engine(files.model, files.tokenizer, settings); };
  // A cancellation (the process's native jobs shut down) reaches the caller as it is.
  const rt::Failures<OnnxInterpError> failures{init_failed};
  const rt::CancelToken token;
  co_return co_await rt::on_blocking_pool_as(failures, token, std::move(job));
}

std::size_t OnnxInterpEmbedModel::input_count() const {
  // The engine is taken once and both tested and read through held, so the answer concerns one
  // engine even if the slot changes meanwhile.
  const auto held = loaded();
  return held ? (*held)->plan->inputs().size() : 0;
}

namespace {

// The plan as the frame runs it: the graph's inputs get the batch's values (see `fed_inputs`), and the first
// output is [texts, width] as it stands or [texts, positions, hidden] to pool.
class PlanRunner final : public embed::EmbedRunner {
 public:
  PlanRunner(OnnxInterpEngine& engine, std::size_t dimensions, embed::PoolingKind pooling)
      : engine_(engine), dimensions_(dimensions), pooling_(pooling) {}

  embed::BatchOutput run(const embed::PaddedBatch& batch) override {
    // All inputs share the shape [texts, padded length]: two texts padded to 7 tokens give [2, 7].
    const Shape shape{static_cast<std::int64_t>(batch.n), static_cast<std::int64_t>(batch.length)};
    try {
      std::vector<Tensor> inputs;
      for (std::span<const std::int64_t> values : fed_inputs(batch)) {
        inputs.push_back(Tensor::from<std::int64_t>(shape, values));
      }
      // The input tensors are built before the lock is taken, so other callers wait only for the
      // run itself.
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
    // The equal counts also protect the loop below, which indexes declared by the size of fed. A
    // graph declaring attention_mask and then input_ids gets the mask first and the ids second;
    // one declaring input_ids and token_type_ids gets the type ids where the mask would have
    // stood.
    const bool named = declared.size() == fed.size() && std::ranges::all_of(declared, [](const ValueFact& input) {
      return input.name == "input_ids" || input.name == "attention_mask" || input.name == "token_type_ids";
    });
    if (named) {
      for (std::size_t i = 0; i < fed.size(); ++i) fed[i] = embed::input_by_name(batch, declared[i].name);
    }
    return fed;
  }

  OnnxInterpEngine& engine_;
  std::size_t dimensions_;
  embed::PoolingKind pooling_;
  // Keeps the tensors of the latest run alive: the result of run is a view of the first one's
  // floats, valid until the next run replaces them or the runner is destroyed.
  std::vector<Tensor> outputs_;
};

// Checks the output's shape before the frame reads it, as the row, position and width counts
// returned here say how the flat values are to be divided. An output that does not hold floats
// fails first.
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
    // Zero positions mark an output that already has one vector per row and needs no pooling.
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
  // Mean pooling weighs each position by the mask, which has no entries past the batch's length.
  // With a length of 7, an output of 9 positions is refused for Mean but passes for Cls, which
  // needs just the first position and therefore at least one.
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
  const std::optional<std::uint64_t> limit = max_batch_size();
  // Reads the model through this, so the model has to outlive the awaited work.
  auto prepare = [this, limit](std::size_t count) {
    // Without a limit all texts form one chunk; with a limit of 4, ten texts run as 4, 4 and 2.
    const std::size_t chunk = limit ? static_cast<std::size_t>(*limit) : count;
    const embed::FrameSettings frame{chunk, kMaxLength, 0, dimensions(), pooling()};
    // The frame is captured by value because the job is run after prepare has returned. The runner
    // is made inside the job, so two calls on one engine never share outputs_.
    auto run = [frame](OnnxInterpEngine& engine, std::span<const std::string> texts, const rt::CancelToken& token) {
      PlanRunner runner(engine, frame.dimensions, frame.pooling);
      return embed::embed_texts(*engine.encoder, texts, frame, runner, token);
    };
    return embed::EmbeddingJob<OnnxInterpEngine>{run};
  };
  std::vector<std::vector<float>> vectors = co_await embed_with(std::move(texts), prepare);
  co_return OnnxInterpResponse{std::move(vectors), model_id()};
}

}  // namespace ploven::local::onnx
