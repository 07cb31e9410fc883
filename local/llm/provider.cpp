/*
 * Loads one language model on first use and serves whole or streamed replies from it.
 * ensure_engine locks the engine slot, fills it if empty by choosing and fetching GGUF or
 * safetensors weights, and hands the lock to the caller; infer and infer_stream pass that lock
 * into a job on the blocking pool, so one generation runs at a time. The adapter table has its own
 * lock and reaches the model only during a load, so a change needs unload and a new load. Streamed
 * pieces cross a channel whose sender blocks when the reader falls behind.
 */
#include "local/llm/provider.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "local/llm/lora.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::llm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProviderTarget = "ploven_llm_tensorkit::provider";
constexpr const char* kEngineTarget = "ploven_llm_tensorkit::provider::engine";
constexpr const char* kSafetensorsTarget = "ploven_llm_tensorkit::safetensors_engine";

/// Runs `f` on the blocking pool; an exception other than TensorkitLlmError becomes `wrap` of
/// "blocking task failed: …". (The job is named before the co_await: g++ 12 destroys a lambda
/// temporary of a co_await expression twice.)
template <class F>
rt::Task<std::invoke_result_t<F>> on_blocking_pool(F f, TensorkitLlmError (*wrap)(std::string)) {
  auto handle = rt::spawn_blocking(std::move(f));
  // TensorkitLlmError is caught first so that it keeps its own kind and text; the wider handler
  // after it would wrap it again.
  try {
    co_return co_await handle;
  } catch (const TensorkitLlmError&) {
    throw;
  } catch (const std::exception& error) {
    throw wrap(std::string("blocking task failed: ") + error.what());
  }
}

std::string device_field(const std::optional<std::string>& device) { return device.value_or("none"); }

}  // namespace

// ---- the stream channel ----

struct PieceReceiver::Shared {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t unread = 0;
  bool reader_gone = false;
};

// Blocks the calling thread while kStreamCapacity items are unread, so it belongs on the blocking
// pool and not in a coroutine. Returns false without queueing the item once the receiver is
// destroyed.
bool PieceSender::send_blocking(PieceItem item) const {
  {
    std::unique_lock lock(shared_->mutex);
    shared_->freed.wait(lock, [&] { return shared_->reader_gone || shared_->unread < kStreamCapacity; });
    if (shared_->reader_gone) return false;
    // Counted before the item is sent: the other way round, next could take the item first and
    // decrement unread below zero, which wraps.
    ++shared_->unread;
  }
  return sender_.send(std::move(item));
}

std::pair<PieceSender, PieceReceiver> piece_channel() {
  auto [sender, receiver] = rt::mpsc::unbounded<PieceItem>();
  auto shared = std::make_shared<PieceReceiver::Shared>();
  return {PieceSender(std::move(sender), shared), PieceReceiver(std::move(receiver), shared)};
}

PieceReceiver::PieceReceiver(rt::mpsc::Receiver<PieceItem> receiver, std::shared_ptr<Shared> shared)
    : receiver_(std::move(receiver)), shared_(std::move(shared)) {}
PieceReceiver::PieceReceiver(PieceReceiver&&) noexcept = default;
PieceReceiver& PieceReceiver::operator=(PieceReceiver&&) noexcept = default;

PieceReceiver::~PieceReceiver() {
  // A moved-from receiver has no shared state, and its destruction must not tell the sender that
  // the reader has left.
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->reader_gone = true;
  // Wakes senders waiting on a full channel. Without this they would wait forever, and a streaming
  // job among them would keep the engine locked.
  shared_->freed.notify_all();
}

rt::Task<std::optional<PieceItem>> PieceReceiver::next() {
  std::optional<PieceItem> item = co_await receiver_.recv();
  // An empty result is no item, so it must not lower the count. One item frees one place, hence a
  // single notify.
  if (item) {
    std::lock_guard lock(shared_->mutex);
    --shared_->unread;
    shared_->freed.notify_one();
  }
  co_return item;
}

// ---- choices ----

std::string_view weight_format_name(WeightFormat format) noexcept {
  return format == WeightFormat::Gguf ? "Gguf" : "Safetensors";
}

// Returns normally only for "cpu" or no device at all. Both loaders call it before they fetch
// anything, so a bad device fails without a download.
void parse_device(const std::optional<std::string>& device) {
  const std::string text = device.value_or("cpu");
  if (text == "cpu") return;
  if (text.size() > 3 && text.starts_with("cuda")) {
    throw TensorkitLlmError::model_load("CUDA device error: the tensor library is built without CUDA support");
  }
  if (text == "metal") {
    throw TensorkitLlmError::model_load("Metal device error: the tensor library is built without Metal support");
  }
  throw TensorkitLlmError::invalid_options("unsupported device: " + text);
}

// Never fails: matching ignores ASCII case, and any name other than bf16 or f16 gives F32. For
// example "BF16" gives BF16, while "q4_k_m" gives F32.
tensorkit::DType choose_dtype(const std::optional<std::string>& quantization) {
  if (!quantization) return tensorkit::DType::F32;
  std::string q = *quantization;
  // Taking unsigned char matters, since std::tolower is undefined for negative values other than
  // EOF.
  std::transform(q.begin(), q.end(), q.begin(), [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : c; });
  if (q == "bf16") return tensorkit::DType::BF16;
  if (q == "f16") return tensorkit::DType::F16;
  return tensorkit::DType::F32;
}

// ---- provider ----

TensorkitLlmProvider::TensorkitLlmProvider(::ploven::llm::TensorkitLlmOptions options, WeightFormat preferred,
                                           unsigned threads, RepositoryAccess access)
    : options_(std::move(options)),
      model_id_(options_.base.model_id),
      preferred_format_(preferred),
      threads_(threads),
      access_(std::move(access)),
      engine_(std::make_shared<rt::Mutex<Slot>>()),
      adapters_(std::make_shared<rt::RwLock<std::map<std::string, AdapterRegistration>>>()) {}

// Rejects only empty strings. A missing model_id is accepted here and reported by ensure_engine,
// and an unsupported device is reported when the engine loads.
std::shared_ptr<TensorkitLlmProvider> TensorkitLlmProvider::from_options(::ploven::llm::TensorkitLlmOptions options,
                                                                         WeightFormat preferred_format, unsigned threads,
                                                                         RepositoryAccess access) {
  if (options.base.model_id && options.base.model_id->empty()) {
    throw TensorkitLlmError::invalid_options("model_id must not be empty when specified");
  }
  if (options.base.device && options.base.device->empty()) {
    throw TensorkitLlmError::invalid_options("device must not be empty when specified");
  }
  return std::shared_ptr<TensorkitLlmProvider>(
      new TensorkitLlmProvider(std::move(options), preferred_format, threads, std::move(access)));
}

std::shared_ptr<tensorkit::Backend> TensorkitLlmProvider::backend() {
  return std::make_shared<tensorkit::Backend>(threads_);
}

// Returns with the slot locked and filled. The lock is held through the whole load, so callers
// that arrive meanwhile wait and then find the engine ready instead of loading it again. If the
// load throws, the slot stays empty and the next call tries afresh.
rt::Task<TensorkitLlmProvider::SlotGuard> TensorkitLlmProvider::ensure_engine() {
  SlotGuard guard = co_await engine_->lock();
  if (guard->has_value()) co_return guard;
  // Copied so that the table's lock is released before the long load; adapters can still be
  // registered meanwhile, but this load does not see them. The map yields them in name order.
  std::vector<AdapterRegistration> registered;
  {
    auto table = co_await adapters_->read();
    for (const auto& [name, entry] : *table) registered.push_back(entry);
  }
  if (!model_id_) throw TensorkitLlmError::invalid_options("model_id is required for engine init");
  std::shared_ptr<Repository> repository = open_repository(*model_id_, options_.base.revision, access_);
  const WeightListing listing = co_await list_repo_weights(*repository);
  WeightFormat format;
  if (listing.gguf.empty() && listing.safetensors.empty()) {
    throw TensorkitLlmError::invalid_options("repo '" + *model_id_ + "' contains neither GGUF nor safetensors weights");
  } else if (listing.gguf.empty()) {
    format = WeightFormat::Safetensors;
  } else if (listing.safetensors.empty()) {
    format = WeightFormat::Gguf;
  } else {
    // The preference decides only when the repository holds both formats; a repository with one of
    // them gets that one.
    format = preferred_format_;
  }
  PLOVEN_EVENT(tracing::Level::Info, kProviderTarget, "tensorkit engine format auto-detect", {"repo", *model_id_},
               {"gguf_count", static_cast<std::uint64_t>(listing.gguf.size())},
               {"safetensors_count", static_cast<std::uint64_t>(listing.safetensors.size())},
               {"choice", std::string(weight_format_name(format))},
               {"pre_registered_adapters", static_cast<std::uint64_t>(registered.size())});
  // (Two statements, not one conditional: g++ 12 mishandles a co_await in each arm of ?:.)
  if (format == WeightFormat::Gguf) {
    *guard = co_await load_gguf(*repository, std::move(registered));
  } else {
    *guard = co_await load_safetensors(*repository, std::move(registered));
  }
  (*guard)->model_id = *model_id_;
  co_return guard;
}

rt::Task<Engine> TensorkitLlmProvider::load_gguf(Repository& repository, std::vector<AdapterRegistration> adapters) {
  const auto& base = options_.base;
  // Checked before any fetch, so registered adapters stop a GGUF load at once instead of being
  // ignored.
  if (!adapters.empty()) {
    throw TensorkitLlmError::unsupported(
        "tensorkit GGUF + LoRA requires dequantize-merge-requantize; use safetensors format or the omniengine backend");
  }
  parse_device(base.device);
  // The weights, then the tokenizer.
  std::optional<fs::path> weights_path;
  // A file named by the repository is the sole candidate; otherwise the names follow from the
  // quantization option.
  std::vector<std::string> candidates =
      repository.named_file() ? std::vector<std::string>{*repository.named_file()} : gguf_candidates(base.quantization);
  for (const std::string& name : candidates) {
    try {
      weights_path = co_await repository.fetch(name);
    } catch (const std::exception&) {
      // Any failure moves on to the next name, and the first file that arrives wins. The causes
      // are not kept, so the final error lists the names tried.
      continue;
    }
    PLOVEN_EVENT(tracing::Level::Info, kEngineTarget, "downloaded GGUF model", {"file", name}, {"repo", repository.id()});
    break;
  }
  if (!weights_path) {
    std::string tried;
    for (const std::string& name : candidates) tried += (tried.empty() ? "" : ", ") + name;
    throw TensorkitLlmError::model_load("no GGUF file found in repo '" + repository.id() + "'; tried: " + tried);
  }
  // Held in a local so that the other repository stays alive while its fetch is awaited. It is
  // opened at the same revision as the model.
  std::shared_ptr<Repository> tokenizer_repository =
      base.tokenizer_repo ? open_repository(*base.tokenizer_repo, base.revision, access_) : nullptr;
  fs::path tokenizer_path;
  try {
    tokenizer_path = co_await (tokenizer_repository ? *tokenizer_repository : repository).fetch("tokenizer.json");
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("tokenizer download failed: ") + e.what());
  }
  TokenizerPtr tokenizer;
  try {
    tokenizer = load_tokenizer(tokenizer_path);
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("failed to load tokenizer: ") + e.what());
  }
  // Clamped before the cast, which would otherwise turn 4294967296 into 0.
  const std::uint32_t context_length = base.context_length ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                                 *base.context_length, UINT32_MAX))
                                                           : 4096;
  // this-> is needed because the new local hides the member function of the same name within its
  // own initializer.
  auto backend = this->backend();
  // Captures by value, because the job runs on another thread and must not depend on this
  // coroutine's locals.
  auto job = [path = *weights_path, context_length, backend]() {
    std::optional<weights::GgufFile> file;
    try {
      file = weights::GgufFile::open(path);
    } catch (const weights::WeightsError& e) {
      const std::string text = e.what();
      // Messages that already carry one of these openings pass unchanged, so the prefix is not
      // doubled.
      throw TensorkitLlmError::model_load(text.starts_with("cannot open") || text.starts_with("GGUF parse error")
                                              ? text
                                              : "GGUF parse error: " + text);
    }
    try {
      return std::shared_ptr<TransformerModel>(TransformerModel::from_gguf(*file, context_length, backend));
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load(std::string("model weight load error: ") + e.what());
    }
  };
  std::shared_ptr<TransformerModel> model = co_await on_blocking_pool(std::move(job), &TensorkitLlmError::model_load);
  PLOVEN_EVENT(tracing::Level::Info, kEngineTarget, "tensorkit LLM engine loaded", {"repo", repository.id()},
               {"context_length", static_cast<std::uint64_t>(context_length)}, {"device", device_field(base.device)});
  if (!base.initial_adapters.empty()) {
    PLOVEN_EVENT(tracing::Level::Warn, kEngineTarget,
                 "initial_adapters configured but tensorkit backend's quantized_llama engine has no per-Linear hook; "
                 "adapters will fail to mount until a per-architecture wrapper is implemented",
                 {"count", static_cast<std::uint64_t>(base.initial_adapters.size())});
  }
  // arch, llama_config and eos_token_id are not set here: for this kind, generate picks its
  // template by kind alone and stop_token asks the tokenizer.
  Engine engine;
  engine.kind = Engine::Kind::Gguf;
  engine.model = std::move(model);
  engine.tokenizer = std::move(tokenizer);
  engine.device = base.device;
  engine.context_length = context_length;
  co_return engine;
}

rt::Task<Engine> TensorkitLlmProvider::load_safetensors(Repository& repository, std::vector<AdapterRegistration> registered) {
  const auto& base = options_.base;
  parse_device(base.device);
  // Adapter files are read before the weights are fetched, so a broken adapter fails early.
  std::vector<LoadedLoraAdapter> adapters;
  for (const AdapterRegistration& registration : registered) {
    adapters.push_back(load_peft_adapter(registration.path, registration.name, registration.scale));
  }
  const WeightListing listing = co_await list_repo_weights(repository);
  if (listing.safetensors.empty()) {
    throw TensorkitLlmError::model_load("no safetensors weights found in repo '" + repository.id() + "'");
  }
  fs::path config_path, tokenizer_path;
  try {
    config_path = co_await repository.fetch("config.json");
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("config.json download failed: ") + e.what());
  }
  const std::string tokenizer_repo = base.tokenizer_repo.value_or(repository.id());
  if (tokenizer_repo != repository.id()) {
    try {
      auto other = open_repository(tokenizer_repo, base.revision, access_);
      tokenizer_path = co_await other->fetch("tokenizer.json");
    } catch (const TensorkitLlmError&) {
      throw;
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load("tokenizer.json download failed from " + tokenizer_repo + ": " + e.what());
    }
  } else {
    try {
      tokenizer_path = co_await repository.fetch("tokenizer.json");
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load(std::string("tokenizer.json download failed: ") + e.what());
    }
  }
  std::vector<fs::path> weight_paths;
  // Every listed file is needed, so the first failed fetch ends the load, unlike the GGUF
  // candidates, which are alternatives.
  for (const std::string& name : listing.safetensors) {
    try {
      weight_paths.push_back(co_await repository.fetch(name));
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load("safetensors download failed (" + name + "): " + e.what());
    }
  }
  TokenizerPtr tokenizer;
  try {
    tokenizer = load_tokenizer(tokenizer_path);
  } catch (const std::exception& e) {
    throw TensorkitLlmError::model_load(std::string("failed to load tokenizer: ") + e.what());
  }
  const ArchConfig config = read_arch_config(config_path);
  const std::uint64_t max_positions = config.max_position_embeddings();
  const tensorkit::DType dtype = choose_dtype(base.quantization);
  const std::optional<std::uint32_t> config_eos = read_eos_token_id(config_path);
  const TransformerSpec spec = config.spec();
  // Without an option the model's own limit applies, but at most 4096: 32768 positions give 4096
  // and 2048 give 2048. An explicit option replaces that default and is clamped only to 32 bits.
  const std::uint32_t context_length = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(base.context_length.value_or(std::min<std::uint64_t>(max_positions, 4096)), UINT32_MAX));
  // Taken now because the job below moves the adapters away, and the log event still needs their
  // number.
  const std::size_t adapter_count = adapters.size();
  auto backend = this->backend();
  auto job = [spec, tag = config.tag(), weight_paths, adapters = std::move(adapters), dtype, context_length, backend]() {
    std::optional<weights::SafetensorsSet> files;
    try {
      files = weights::SafetensorsSet::open(weight_paths);
    } catch (const std::exception& e) {
      throw TensorkitLlmError::model_load(std::string("safetensors mmap failed: ") + e.what());
    }
    // Stays empty without adapters. Otherwise the deltas go into the model as it is built, which
    // is why a loaded engine cannot pick up or drop an adapter.
    DeltaTable deltas;
    if (!adapters.empty()) {
      try {
        tensorkit::Compute compute(backend);
        deltas = build_lora_deltas(*files, adapters, compute, dtype);
      } catch (const std::exception& e) {
        throw TensorkitLlmError::model_load(std::string("LoRA merging backend init failed: ") + e.what());
      }
    }
    try {
      return std::shared_ptr<TransformerModel>(
          TransformerModel::from_safetensors(spec, *files, deltas, dtype, context_length, backend));
    } catch (const std::exception& e) {
      const char* what = tag == ArchTag::Llama ? "Llama::load failed: "
                         : tag == ArchTag::Qwen2 ? "qwen2::Model::new failed: "
                                                 : "mistral::Model::new failed: ";
      throw TensorkitLlmError::model_load(what + std::string(e.what()));
    }
  };
  std::shared_ptr<TransformerModel> model = co_await on_blocking_pool(std::move(job), &TensorkitLlmError::model_load);
  // The id from config.json wins; only without one is the tokenizer asked, and the first marker it
  // knows is taken. If none is known, eos stays empty.
  std::optional<std::uint32_t> eos = config_eos;
  if (!eos) {
    for (const char* token : {"</s>", "<|im_end|>", "<|end_of_text|>", "<|endoftext|>", "<|eot_id|>"}) {
      if ((eos = tokenizer->token_to_id(token))) break;
    }
  }
  PLOVEN_EVENT(tracing::Level::Info, kSafetensorsTarget, "tensorkit safetensors LLM engine loaded", {"repo", repository.id()},
               {"context_length", static_cast<std::uint64_t>(context_length)}, {"device", device_field(base.device)},
               {"dtype", std::string(tensorkit::dtype_name(dtype))}, {"adapters", static_cast<std::uint64_t>(adapter_count)},
               {"arch", std::string(arch_name(config.tag()))});
  Engine engine;
  engine.kind = Engine::Kind::Safetensors;
  engine.model = std::move(model);
  engine.tokenizer = std::move(tokenizer);
  engine.device = base.device;
  engine.dtype = dtype;
  engine.arch = config.tag();
  // reset_kv_cache throws for a Llama engine without this copy, and stop_token reads its
  // eos_token_id first.
  if (const auto* llama = std::get_if<LlamaModelConfig>(&config.get())) engine.llama_config = *llama;
  engine.eos_token_id = eos;
  engine.context_length = context_length;
  co_return engine;
}

// Waits for a running generation or load, since those hold the same lock. The adapter table is
// kept, so the next request loads the model with the adapters registered by then.
rt::Task<void> TensorkitLlmProvider::unload() {
  auto guard = co_await engine_->lock();
  guard->reset();
}

// Takes the engine lock too, so the answer can be delayed until a running generation ends.
rt::Task<bool> TensorkitLlmProvider::is_loaded() {
  auto guard = co_await engine_->lock();
  co_return guard->has_value();
}

// Empty when no engine is loaded. The figure covers the model's weights and waits for the engine
// lock like is_loaded.
rt::Task<std::optional<std::uint64_t>> TensorkitLlmProvider::memory_bytes() {
  auto guard = co_await engine_->lock();
  if (!guard->has_value()) co_return std::nullopt;
  co_return static_cast<std::uint64_t>((*guard)->model->weight_bytes());
}

// Replaces an entry of the same name. An engine already loaded is unaffected.
rt::Task<void> TensorkitLlmProvider::register_adapter(AdapterRegistration registration) {
  auto table = co_await adapters_->write();
  std::string name = registration.name;
  (*table)[name] = std::move(registration);
}

rt::Task<bool> TensorkitLlmProvider::unregister_adapter(std::string name) {
  auto table = co_await adapters_->write();
  co_return table->erase(name) > 0;
}

rt::Task<std::vector<AdapterRegistration>> TensorkitLlmProvider::adapters() {
  auto table = co_await adapters_->read();
  std::vector<AdapterRegistration> out;
  for (const auto& [name, entry] : *table) out.push_back(entry);
  co_return out;
}

rt::Task<TensorkitInferenceResult> TensorkitLlmProvider::infer(std::vector<ChatTurn> turns, GenerationParams params) {
  auto guard = std::make_shared<SlotGuard>(co_await ensure_engine());
  // Started after ensure_engine, so the reported seconds leave out loading and waiting for the
  // engine, but include any wait for a pool thread.
  const auto start = std::chrono::steady_clock::now();
  // The lock travels with the job: a caller that stops waiting leaves the generation running, and the
  // engine stays taken until it ends.
  auto job = [guard, turns = std::move(turns), params]() {
    Slot& slot = **guard;
    if (!slot) throw TensorkitLlmError::inference("engine slot empty under the mutex after successful load");
    return generate(*slot, turns, params);
  };
  GenerationOutput output = co_await on_blocking_pool(std::move(job), &TensorkitLlmError::inference);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return TensorkitInferenceResult{std::move(output.text), output.prompt_tokens, output.completion_tokens, seconds,
                                     std::move(output.finish_reason)};
}

// Load errors are thrown to the caller, because ensure_engine is awaited here. Once the receiver
// is handed out, errors arrive as stream items instead.
rt::Task<PieceReceiver> TensorkitLlmProvider::infer_stream(std::vector<ChatTurn> turns, GenerationParams params) {
  auto guard = std::make_shared<SlotGuard>(co_await ensure_engine());
  auto [pieces, receiver] = piece_channel();
  // The job owns the engine lock and a sender, so both outlive this coroutine. Nothing awaits it,
  // which is why it catches exceptions and sends them on: the last item is StreamFinished or an
  // error.
  auto job = [guard, turns = std::move(turns), params, pieces]() {
    try {
      Slot& slot = **guard;
      if (!slot) throw TensorkitLlmError::inference("engine slot empty under the mutex after successful load");
      const PieceSink sink = [&](std::string piece) { return pieces.send_blocking(std::move(piece)); };
      GenerationOutput output = generate(*slot, turns, params, &sink);
      pieces.send_blocking(StreamFinished{std::move(output.finish_reason)});
    } catch (const TensorkitLlmError& error) {
      pieces.send_blocking(error);
    } catch (const std::exception& error) {
      pieces.send_blocking(TensorkitLlmError::inference(std::string("generation failed: ") + error.what()));
    }
  };
  rt::spawn_blocking(std::move(job));  // not awaited: the stream's reader follows the channel
  // std::move is required, as a structured binding is not moved implicitly on return.
  co_return std::move(receiver);
}

}  // namespace ploven::local::llm
