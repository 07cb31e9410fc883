// The engine of the tensor-engine embedding model: the three files fetched from the hub, then (on the
// blocking pool) the configuration, the tokenizer and the memory-mapped weights built into the BERT
// encoder; inference through the embedding frame (the attention-masked mean, L2 normalisation).

#include <array>
#include <limits>
#include <fstream>
#include <mutex>
#include <sstream>

#include "local/bert/embed_model.h"
#include "local/bert/encoder.h"
#include "local/embed/frame.h"
#include "model-cache/fetch.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"
#include "platform/core/file_read.h"

namespace ploven::local::bert {

namespace fs = std::filesystem;

namespace {

// Loads a model and answers embed calls with it. The load checks the device, awaits the downloads,
// then hands one blocking job the paths; that job parses the configuration, makes the tokenizer,
// builds the encoder and returns an engine owning both. Each step rewraps its failure in a text
// naming that step, so the message tells how far a load got. An embed call lends the encoder to
// the embedding frame through a short-lived runner, under the engine's mutex, because the encoder
// takes one forward pass at a time.
constexpr const char* kTarget = "ploven_embed_tensorkit::provider::engine";

// Keeps the reader's own message for a path that is not a regular file; other read failures become
// "cannot open" with the path. Both leave as std::runtime_error, to which read_config adds its
// prefix.
std::string read_text(const fs::path& path) {
  try {
    return files::read_regular_file(path);
  } catch (const files::FileReadError& e) {
    if (e.not_regular()) throw std::runtime_error(e.message());
    throw std::runtime_error("cannot open " + path.string());
  }
}

// Reading and parsing have separate try blocks so that the message tells an unreadable file from
// bad content.
BertConfig read_config(const fs::path& path) {
  std::string text;
  try {
    text = read_text(path);
  } catch (const std::exception& error) {
    throw TensorkitEmbedError::model_load(std::string("failed to read config.json: ") + error.what());
  }
  try {
    return parse_bert_config(text);
  } catch (const std::exception& error) {
    throw TensorkitEmbedError::model_load(std::string("failed to parse config.json: ") + error.what());
  }
}

std::unique_ptr<BertEncoder> build_encoder(const BertConfig& config, const fs::path& weights_path, unsigned threads) {
  // Optional only so that the opening can fail in its own try block and the set still be in scope
  // for the build. The set is local and ends with this call, while the encoder lives on in the
  // engine.
  std::optional<weights::SafetensorsSet> files;
  try {
    files = weights::SafetensorsSet::open({weights_path});
  } catch (const std::exception& error) {
    throw TensorkitEmbedError::model_load(std::string("failed to load model weights: ") + error.what());
  }
  try {
    return BertEncoder::from_safetensors(config, *files, std::make_shared<tensorkit::Backend>(threads));
  } catch (const std::exception& error) {
    throw TensorkitEmbedError::model_load(std::string("failed to build BERT model: ") + error.what());
  }
}

}  // namespace

struct TensorkitEmbedEngine::Impl {
  // Held for a whole embed call; guards the encoder, whose kept graphs and worker pool are shared
  // between passes.
  std::mutex mutex;
  std::unique_ptr<BertEncoder> encoder;
  embed::TextEncoderPtr tokenizer;
};

TensorkitEmbedEngine::TensorkitEmbedEngine(std::unique_ptr<Impl> impl, std::size_t dimensions, EmbedDevice device)
    : impl_(std::move(impl)), dimensions_(dimensions), device_(device) {}

TensorkitEmbedEngine::~TensorkitEmbedEngine() = default;

rt::Task<TensorkitEmbedEnginePtr> TensorkitEmbedEngine::load(llm::TensorkitEmbedOptions options,
                                                             TensorkitEmbedSettings settings) {
  const std::string model_id = options.model_id.value_or(kDefaultEmbedModelId);
  const std::string revision = options.revision.value_or("main");
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "loading tensorkit embedding model", {"model", model_id},
               {"revision", revision});
  // Checked before the fetch is started, so an unusable device fails without a download.
  const EmbedDevice device = parse_embed_device(options.device);

  std::optional<fs::path> cache_dir;
  // An empty directory counts as none given.
  if (options.cache_dir && !options.cache_dir->empty()) cache_dir = *options.cache_dir;
  // The order of the names matters: the job below takes paths[0] as the configuration, paths[1] as
  // the tokenizer and paths[2] as the weights.
  rt::Task<std::vector<fs::path>> fetch = model_cache::fetch_failing_as(
      model_cache::fetch_repository_files(
          model_cache::FileStore::in_hub_cache(model_cache::HubSettings{settings.hub, std::move(cache_dir)}), model_id,
          revision, {"config.json", "tokenizer.json", "model.safetensors"}, {}, rt::CancelToken()),
      [](const model_cache::FetchError& error) {
        // A failed setup concerns no single file, so only its reason is given; otherwise the file
        // that failed is named.
        return TensorkitEmbedError::model_load(error.setup_failed()
                                                   ? "failed to create HF API client: " + error.reason()
                                                   : "failed to download " + error.file() + ": " + error.reason());
      });
  std::array<fs::path, 3> paths;
  std::vector<fs::path> fetched = co_await std::move(fetch);
  // The array has room for exactly the three names requested above; a longer list would write past
  // its end.
  std::move(fetched.begin(), fetched.end(), paths.begin());

  // Captures by value, since the job runs on a pool thread and must not lean on this coroutine's
  // locals.
  auto job = [paths, device, threads = settings.threads, loader = settings.load_encoder]() -> TensorkitEmbedEnginePtr {
    const BertConfig config = read_config(paths[0]);
    auto impl = std::make_unique<Impl>();
    try {
      impl->tokenizer = loader(paths[1]);
    } catch (const std::exception& error) {
      throw TensorkitEmbedError::model_load(std::string("failed to load tokenizer: ") + error.what());
    }
    impl->encoder = build_encoder(config, paths[2], threads);
    // The configuration's hidden size becomes the engine's vector length, and later the width the
    // runner reports for each token state.
    return std::make_shared<TensorkitEmbedEngine>(std::move(impl), config.hidden_size, device);
  };
  // A cancellation (the process's native jobs shut down) reaches the caller as it is.
  const rt::Failures<TensorkitEmbedError> failures{&TensorkitEmbedError::model_load};
  // A token of this call's own: load takes none from its caller, so no caller can cancel the job
  // through it.
  const rt::CancelToken cancel;
  const TensorkitEmbedEnginePtr engine = co_await rt::on_blocking_pool_as(failures, cancel, std::move(job));
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "tensorkit embedding model loaded", {"model", model_id},
               {"dims", static_cast<std::uint64_t>(engine->dimensions())});
  co_return engine;
}

namespace {

// The encoder as the frame runs it: token ids and type ids as the encoder takes them, the mask as 1 for
// every position a text's own tokens fill (the tokenizer's padding, mask 0, is attended by no token), and
// the token states [texts, positions, hidden] to pool.
class EncoderRunner final : public embed::EmbedRunner {
 public:
  EncoderRunner(BertEncoder& encoder, std::size_t width) : encoder_(encoder), width_(width) {}

  // Copies the padded batch into the encoder's types, cell by cell in the same row-major order,
  // and runs one pass. Two texts padded to 5 positions make 10 cells, and the second text starts
  // at cell 5.
  embed::BatchOutput run(const embed::PaddedBatch& batch) override {
    const std::size_t cells = batch.n * batch.length;
    std::vector<std::uint32_t> ids(cells), types(cells);
    std::vector<float> mask(cells);
    for (std::size_t i = 0; i < cells; ++i) {
      ids[i] = static_cast<std::uint32_t>(batch.ids[i]);
      types[i] = static_cast<std::uint32_t>(batch.types[i]);
      mask[i] = batch.mask[i] != 0 ? 1.0F : 0.0F;
    }
    try {
      // Kept in a member, so the states outlive this call and stay valid until the next run
      // replaces them.
      states_ = encoder_.forward(ids, types, mask, batch.n, batch.length);
    } catch (const std::exception& error) {
      throw TensorkitEmbedError::operation(std::string("model forward pass failed: ") + error.what());
    }
    return {states_, batch.n, batch.length, width_};
  }

  [[noreturn]] void encoding_failed(const std::string& what) override {
    // Adds the prefix only when it is missing, so the text never carries it twice.
    throw TensorkitEmbedError::operation(what.starts_with("tokenization failed: ") ? what
                                                                                   : "tokenization failed: " + what);
  }

 private:
  BertEncoder& encoder_;
  std::size_t width_;
  std::vector<float> states_;
};

}  // namespace

std::vector<std::vector<float>> TensorkitEmbedEngine::embed(std::span<const std::string> texts,
                                                            const rt::CancelToken& token) {
  std::lock_guard lock(impl_->mutex);
  // All texts in one batch, each as long as its encoding; a position past a text's own mask counts.
  embed::FrameSettings frame{texts.size(), std::numeric_limits<std::size_t>::max(), 1, dimensions_,
                             embed::PoolingKind::Mean};
  frame.one_encoding_per_text = true;
  EncoderRunner runner(*impl_->encoder, dimensions_);
  return embed::embed_texts(*impl_->tokenizer, texts, frame, runner, token);
}

}  // namespace ploven::local::bert
