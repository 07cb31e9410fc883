// The engine of the tensor-engine embedding model: the three files fetched from the hub, then (on the
// blocking pool) the configuration, the tokenizer and the memory-mapped weights built into the BERT
// encoder; inference with the attention-masked mean and L2 normalisation.

#include <array>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "local/bert/embed_model.h"
#include "local/bert/encoder.h"
#include "model-cache/fetch.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::bert {

namespace fs = std::filesystem;
namespace hub = model_cache::hub;

namespace {

constexpr const char* kTarget = "ploven_embed_tensorkit::provider::engine";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("read error on " + path.string());
  return std::move(text).str();
}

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
  std::mutex mutex;
  std::unique_ptr<BertEncoder> encoder;
  embed::TextEncoderPtr tokenizer;
};

TensorkitEmbedEngine::TensorkitEmbedEngine(std::unique_ptr<Impl> impl, std::size_t dimensions, EmbedDevice device)
    : impl_(std::move(impl)), dimensions_(dimensions), device_(device) {}

TensorkitEmbedEngine::~TensorkitEmbedEngine() = default;

rt::Task<TensorkitEmbedEnginePtr> TensorkitEmbedEngine::load(::ploven::llm::TensorkitEmbedOptions options,
                                                             TensorkitEmbedSettings settings) {
  const std::string model_id = options.model_id.value_or(kDefaultEmbedModelId);
  const std::string revision = options.revision.value_or("main");
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "loading tensorkit embedding model", {"model", model_id},
               {"revision", revision});
  const EmbedDevice device = parse_embed_device(options.device);

  std::optional<hub::HubClient> client;
  try {
    hub::HubConfig config = settings.hub ? *settings.hub : hub::HubConfig::for_user();
    if (options.cache_dir && !options.cache_dir->empty()) config.cache_dir = *options.cache_dir;
    client.emplace(std::move(config));
  } catch (const std::exception& error) {
    throw TensorkitEmbedError::model_load(std::string("failed to create HF API client: ") + error.what());
  }
  std::array<fs::path, 3> paths;
  std::optional<TensorkitEmbedError> failure;
  try {
    rt::Task<std::vector<fs::path>> fetch = model_cache::fetch_repository_files(
        model_cache::FileStore::in_hub_cache(std::make_shared<const hub::HubClient>(std::move(*client))), model_id, revision,
        {"config.json", "tokenizer.json", "model.safetensors"}, {}, rt::CancelToken());
    std::vector<fs::path> fetched = co_await std::move(fetch);
    std::move(fetched.begin(), fetched.end(), paths.begin());
  } catch (const model_cache::FetchError& error) {
    failure = TensorkitEmbedError::model_load("failed to download " + error.file() + ": " + error.reason());
  }
  if (failure) throw *failure;

  auto job = [paths, device, threads = settings.threads, loader = settings.load_encoder]() -> TensorkitEmbedEnginePtr {
    const BertConfig config = read_config(paths[0]);
    auto impl = std::make_unique<Impl>();
    try {
      impl->tokenizer = loader(paths[1]);
    } catch (const std::exception& error) {
      throw TensorkitEmbedError::model_load(std::string("failed to load tokenizer: ") + error.what());
    }
    impl->encoder = build_encoder(config, paths[2], threads);
    return std::make_shared<TensorkitEmbedEngine>(std::move(impl), config.hidden_size, device);
  };
  const rt::CancelToken cancel;
  TensorkitEmbedEnginePtr engine;
  try {
    engine = co_await rt::on_blocking_pool(cancel, std::move(job));
  } catch (const TensorkitEmbedError&) {
    throw;
  } catch (const std::exception& error) {
    throw TensorkitEmbedError::model_load(error.what());
  }
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "tensorkit embedding model loaded", {"model", model_id},
               {"dims", static_cast<std::uint64_t>(engine->dimensions())});
  co_return engine;
}

std::vector<std::vector<float>> TensorkitEmbedEngine::embed(std::span<const std::string> texts) {
  std::lock_guard lock(impl_->mutex);
  std::vector<embed::TokenEncoding> encodings;
  try {
    encodings = impl_->tokenizer->encode_batch(texts);
  } catch (const std::exception& error) {
    const std::string text = error.what();
    throw TensorkitEmbedError::operation(text.starts_with("tokenization failed: ") ? text
                                                                                   : "tokenization failed: " + text);
  }
  const std::size_t n = texts.size();
  if (encodings.size() != n)
    throw TensorkitEmbedError::operation("tokenization failed: one encoding per text expected");
  std::size_t length = 0;
  for (const auto& encoding : encodings) length = std::max(length, encoding.ids.size());
  const std::size_t width = dimensions_;
  std::vector<std::vector<float>> vectors(n, std::vector<float>(width, 0.0F));
  if (length == 0) return vectors;  // no tokens at all: every mean is the zero vector

  // Positions past a text's own tokens, and the tokenizer's own padding (attention mask 0), carry mask 0:
  // they are attended by no token and do not count in the mean.
  std::vector<std::uint32_t> ids(n * length, 0), types(n * length, 0);
  std::vector<float> mask(n * length, 0.0F);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = encodings[i];
    for (std::size_t j = 0; j < e.ids.size(); ++j) {
      ids[i * length + j] = e.ids[j];
      types[i * length + j] = j < e.type_ids.size() ? e.type_ids[j] : 0;
      mask[i * length + j] = j < e.attention_mask.size() ? (e.attention_mask[j] != 0 ? 1.0F : 0.0F) : 1.0F;
    }
  }
  std::vector<float> states;
  try {
    states = impl_->encoder->forward(ids, types, mask, n, length);
  } catch (const std::exception& error) {
    throw TensorkitEmbedError::operation(std::string("model forward pass failed: ") + error.what());
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float>& sum = vectors[i];
    float count = 0.0F;
    for (std::size_t t = 0; t < length; ++t) {
      const float m = mask[i * length + t];
      if (m == 0.0F) continue;
      count += m;
      const float* state = states.data() + (i * length + t) * width;
      for (std::size_t d = 0; d < width; ++d) sum[d] += state[d] * m;
    }
    const float divisor = std::max(count, 1e-9F);
    float squares = 0.0F;
    for (float& value : sum) {
      value /= divisor;
      squares += value * value;
    }
    const float norm = std::max(std::sqrt(squares), 1e-12F);
    for (float& value : sum) value /= norm;
  }
  return vectors;
}

}  // namespace ploven::local::bert
