/*
 * Runs a catalogue embedding model through an ONNX Runtime session, from checking the options to
 * handing over vectors. Construction settles the catalogue row and the batch size limit, and a
 * load then fetches the files and builds an engine holding a session and a tokenizer. Each
 * embedding call works out a frame of batch size and token limit, and a runner carries the frame's
 * padded batches into the session and gives back a view of its output. Session runs on one engine
 * take turns on the engine's mutex, while tokenising and pooling happen outside it. Failures are
 * reported as one error type whose kind selects the prefix of the text.
 */
#include "local/ort/embed_model.h"

#include <cstdlib>
#include <mutex>

#include "local/embed/frame.h"
#include "local/ort/runtime.h"
#include "platform/codec/text.h"
#include "platform/runtime/backend_frame.h"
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
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

// These two match the shape of a text-to-error function, so they also serve as the converters
// given to the base class and to the blocking pool.
OnnxEmbedError init_failed(std::string text) { return {Kind::Init, std::move(text)}; }
OnnxEmbedError embed_failed(std::string text) { return {Kind::Embed, std::move(text)}; }

}  // namespace

embed::TextEncoderPtr load_onnx_embed_tokenizer(const fs::path& tokenizer_json) {
  return embed::load_tokenizer_json_within(tokenizer_json, kOnnxEmbedMaxLength);
}

// The base is initialised before the members, so the prefixed text is built from the message while
// it is still whole; only then is it moved into detail_.
OnnxEmbedError::OnnxEmbedError(Kind kind, std::string message)
    : Error(prefix(kind) + message), kind_(kind), detail_(std::move(message)) {}

// The mutex guards runs of the session, which may replace its own handles during a run. The
// encoder is used without the lock.
struct OnnxEmbedEngine {
  OnnxEmbedEngine(const fs::path& model, unsigned threads, embed::TextEncoderPtr encoder)
      : session(model, threads), encoder(std::move(encoder)) {}
  std::mutex mutex;
  Session session;
  embed::TextEncoderPtr encoder;
};

OnnxEmbedModel::OnnxEmbedModel(embed::EmbeddingModelEntry entry, llm::EmbedOptions options, OnnxEmbedSettings settings)
    : CatalogueSession(embed_failed, "the ONNX Runtime model", entry, options.max_batch_size,
                       options.cache_dir ? *options.cache_dir : default_cache_dir()),
      progress_(options.show_download_progress.value_or(true)),
      settings_(std::move(settings)) {}

fs::path OnnxEmbedModel::default_cache_dir() {
  const char* value = std::getenv("ONNXEMBED_CACHE_DIR");
  if (value != nullptr && codec::is_valid_utf8(value)) return value;
  return ".onnxembed_cache";
}

// The lookup fills in the name, which the error then quotes. An unset batch size passes the zero
// check, because an empty optional never equals 0.
std::shared_ptr<OnnxEmbedModel> OnnxEmbedModel::unloaded(llm::EmbedOptions options, OnnxEmbedSettings settings) {
  std::string name;
  const std::optional<embed::EmbeddingModelEntry> entry = embed::requested_entry(options, name);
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

// Every failure of the load is an Init error; a cancellation (the process's native jobs shut down)
// reaches the caller as it is.
rt::Task<std::shared_ptr<OnnxEmbedEngine>> OnnxEmbedModel::load_engine() const {
  embed::CatalogueFiles files;
  // The text is carried out of the handler and thrown below, once the handler has ended.
  std::optional<std::string> failure;
  try {
    files = co_await fetch_files(progress_);
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) throw init_failed(std::move(*failure));
  // The job owns copies of the file paths and settings, so it reads nothing of the model while on
  // another thread. The tokenizer comes first: if it fails, no session is opened.
  auto job = [files, settings = settings_] {
    embed::TextEncoderPtr encoder = settings.load_encoder(files.tokenizer);
    return std::make_shared<OnnxEmbedEngine>(files.model, settings.threads, std::move(encoder));
  };
  const rt::Failures<OnnxEmbedError> failures{init_failed};
  const rt::CancelToken token;
  co_return co_await rt::on_blocking_pool_as(failures, token, std::move(job));
}

namespace {

// The session as the frame runs it: each input the graph names gets its values, and the first output is
// [texts, width] as it stands or [texts, positions, hidden] to pool.
class SessionRunner final : public embed::EmbedRunner {
 public:
  explicit SessionRunner(OnnxEmbedEngine& engine) : engine_(engine) {}

  // Inputs are built in the order of the session's names, because run_in_place pairs tensor i with
  // name i.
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
      outputs_ = engine_.session.run_in_place(inputs, static_cast<std::uint64_t>(batch.n) * batch.length);
    }
    if (outputs_.empty()) throw OnnxEmbedError(Kind::Embed, "the model has no outputs");
    // The view points into the buffer that outputs_ owns, so it holds only until the next run
    // replaces that or the runner goes.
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
    // A batch of 4 texts padded to 16 positions accepts [4, 16, 384] but not [4, 17, 384], which
    // has a position the batch lacks.
    if (dim(0) > batch.n || dim(1) > batch.length) {
      throw OnnxEmbedError(Kind::Embed, "the model's output does not match its input");
    }
    return {output.values<float>(), dim(0), dim(1), dim(2)};
  }

  OnnxEmbedEngine& engine_;
  RunOutputs outputs_;
};

}  // namespace

// With 100 texts and no limit, a dynamically quantized model gets one batch of 100 and others get
// the default of 256. With a limit of 32, the quantized model throws and others get 32.
std::size_t OnnxEmbedModel::batch_size(std::size_t texts) const {
  const std::optional<std::uint64_t> limit = max_batch_size();
  std::size_t batch = limit ? static_cast<std::size_t>(*limit) : kOnnxEmbedDefaultBatch;
  if (embed::is_dynamically_quantized(entry())) {
    if (limit && *limit < texts) {
      throw OnnxEmbedError(Kind::Embed,
                           "Dynamic quantization cannot be used with batching. This is due to the dynamic "
                           "quantization process adjusting the data range to fit each batch, making the embeddings "
                           "incompatible across batches. Try specifying a batch size of `None`, or use a model "
                           "with static or no quantization.");
    }
    batch = texts;
  }
  // Zero texts on a dynamically quantized model would otherwise give a batch size of 0.
  return std::max<std::size_t>(batch, 1);
}

rt::Task<std::vector<std::vector<float>>> OnnxEmbedModel::embed(std::vector<std::string> texts) const {
  // Positions past a text's own tokens keep mask 0, so they never count in a mean.
  auto prepare = [this](std::size_t count) {
    const embed::FrameSettings frame{batch_size(count), kOnnxEmbedMaxLength, 1, dimensions(), entry().pooling};
    // The frame is captured by value, since this lambda leaves prepare inside the returned job.
    auto run = [frame](OnnxEmbedEngine& engine, std::span<const std::string> texts, const rt::CancelToken& token) {
      SessionRunner runner(engine);
      return embed::embed_texts(*engine.encoder, texts, frame, runner, token);
    };
    // One batch runs on the calling thread: handing it to a blocking thread and its result back costs
    // two wake-ups of sleeping threads, a few hundred microseconds on a loaded machine, against the 10 ms
    // of a short batch.
    return embed::EmbeddingJob<OnnxEmbedEngine>{run, count <= frame.batch};
  };
  // The lambda prepare lives in this coroutine's frame, so it lasts until the awaited work ends.
  co_return co_await embed_with(std::move(texts), prepare);
}

llm::EmbeddingModelPtr embedding_model(std::shared_ptr<const OnnxEmbedModel> model) {
  return embed::embedding_adapter<OnnxEmbedError>(std::move(model), "embed");
}

}  // namespace ploven::local::ort
