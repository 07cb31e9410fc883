// The llama.cpp engine, on llama.cpp's C API; chat templates in chat_template.cpp.

#include "local/llamacpp/engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "ggml-cpu.h"
#include "llama.h"
#include "local/llamacpp/chat_template.h"
#include "local/llamacpp/model_check.h"
#include "platform/core/file_read.h"
#include "local/tensorkit/ggml_log.h"
#include "platform/codec/text.h"
#include "platform/core/pool_policy.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::local::llamacpp {

namespace {

// The backend's set-up is process-wide and idempotent here: done once, never undone, so any number
// of engines may live at once. llama.cpp's log goes through the one router of ggml's log: a load or
// request opens a GgmlLogScope, whose last error line says why it failed.
void init_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(tensorkit::ggml_log_router(), nullptr);
    llama_backend_init();
  });
  tensorkit::install_ggml_log();
}

/// The text of `error` when it says anything, else `fallback`.
std::string reason_or(const std::string& error, std::string fallback) { return error.empty() ? fallback : error; }

struct ModelFree {
  void operator()(llama_model* model) const noexcept { llama_model_free(model); }
};
// A context's cache and compute buffers (tens of MiB for a long one) are made on the thread that opened it,
// and freed they would stay on that thread's heap: every thread that served a request would keep its
// largest context's memory. So they go back to the system as the context goes.
struct ContextFree {
  void operator()(llama_context* context) const noexcept {
    const pool::MemoryRelease release;
    llama_free(context);
  }
};
struct SamplerFree {
  void operator()(llama_sampler* sampler) const noexcept { llama_sampler_free(sampler); }
};
struct ThreadpoolFree {
  void operator()(ggml_threadpool* pool) const noexcept { ggml_threadpool_free(pool); }
};
using ThreadpoolPtr = std::unique_ptr<ggml_threadpool, ThreadpoolFree>;

std::atomic<std::uint64_t> decoded_tokens{0};
std::atomic<std::uint64_t> aborted_decodes{0};
std::atomic<std::uint64_t> contexts_opened{0};
std::atomic<std::uint64_t> context_positions{0};
std::atomic<std::uint64_t> contexts_grown{0};

/// A llama_batch, freed with it.
class Batch {
 public:
  explicit Batch(std::int32_t capacity) : batch_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) {}
  ~Batch() { llama_batch_free(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void clear() { batch_.n_tokens = 0; }
  /// False when the batch is full.
  bool add(llama_token token, llama_pos position, bool logits) {
    if (batch_.n_tokens >= capacity_) return false;
    const std::int32_t i = batch_.n_tokens++;
    batch_.token[i] = token;
    batch_.pos[i] = position;
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = 0;
    batch_.logits[i] = logits ? 1 : 0;
    return true;
  }
  std::int32_t size() const { return batch_.n_tokens; }
  llama_batch get() const { return batch_; }

 private:
  llama_batch batch_;
  std::int32_t capacity_;
};

std::string decode_error_text(std::int32_t code) {
  switch (code) {
    case 1: return "no KV-cache slot for the batch";
    case -1: return "the batch holds no tokens";
    case 2: return "decoding was aborted";
    default: return "llama_decode returned " + std::to_string(code);
  }
}

constexpr const char* kTarget = "ploven::llamacpp";

/// The model's chat template, or nothing when it has none or cannot use it (logged): prompts are then ChatML.
std::optional<ChatTemplate> parse_template(const llama_model* model) {
  const char* source = llama_model_chat_template(model, nullptr);
  if (source == nullptr || !codec::is_valid_utf8(source)) return std::nullopt;
  try {
    return ChatTemplate(source);
  } catch (const std::exception& error) {
    PLOVEN_EVENT(tracing::Level::Warn, kTarget, "the model's chat template is unusable; prompts are built as ChatML",
                 {"reason", std::string(error.what())});
    return std::nullopt;
  }
}

/// A decoding step's width for the pool policy: its widest product, the feed-forward layer's (the file's
/// "{architecture}.feed_forward_length"), or the embedding width where the file gives no single one.
std::uint64_t step_width(const llama_model* model) {
  const auto embedding = static_cast<std::uint64_t>(std::max<std::int32_t>(0, llama_model_n_embd(model)));
  char text[64];
  if (llama_model_meta_val_str(model, "general.architecture", text, sizeof text) <= 0) return embedding;
  const std::string key = std::string(text) + ".feed_forward_length";
  const std::int32_t n = llama_model_meta_val_str(model, key.c_str(), text, sizeof text);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return embedding;
  std::uint64_t feed_forward = 0;
  const auto [end, error] = std::from_chars(text, text + n, feed_forward);
  if (error != std::errc() || end != text + n) return embedding;
  return std::max(embedding, feed_forward);
}

std::string token_text(const llama_vocab* vocab, llama_token token) {
  if (token < 0) return {};
  char buffer[256];
  const std::int32_t n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, true);
  if (n >= 0) return std::string(buffer, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(-n), '\0');
  const std::int32_t m = llama_token_to_piece(vocab, token, big.data(), -n, 0, true);
  if (m < 0) return {};
  big.resize(static_cast<std::size_t>(m));
  return big;
}

// The bytes a position of a context's cache takes on `model` (keys and values of every layer, in f16).
std::uint64_t cache_bytes_per_position(const llama_model* model) {
  const auto positive = [](std::int32_t value) { return static_cast<std::uint64_t>(std::max<std::int32_t>(value, 1)); };
  const std::uint64_t head = positive(llama_model_n_embd(model)) / positive(llama_model_n_head(model));
  return positive(llama_model_n_layer(model)) * 2 * positive(llama_model_n_head_kv(model)) * head * 2;
}

}  // namespace

class Engine {
 public:
  Engine(std::string model_name, std::unique_ptr<llama_model, ModelFree> model, std::optional<std::uint32_t> context_length,
         unsigned threads)
      : threads_(threads),
        width_(step_width(model.get())),
        kept_positions_(llama_model_size(model.get()) / 8 / cache_bytes_per_position(model.get())),
        model_name_(std::move(model_name)),
        model_(std::move(model)),
        vocab_(llama_model_get_vocab(model_.get())),
        context_length_(context_length),
        train_context_(static_cast<std::uint32_t>(std::max<std::int32_t>(1, llama_model_n_ctx_train(model_.get())))),
        template_(parse_template(model_.get())),
        bos_text_(token_text(vocab_, llama_vocab_bos(vocab_))),
        eos_text_(token_text(vocab_, llama_vocab_eos(vocab_))) {}

  const std::string& model_name() const noexcept { return model_name_; }
  llama_model* model() const noexcept { return model_.get(); }
  const llama_vocab* vocab() const noexcept { return vocab_; }
  std::optional<std::uint32_t> context_length() const noexcept { return context_length_; }
  std::uint32_t train_context() const noexcept { return train_context_; }
  unsigned threads() const noexcept { return threads_; }
  /// A decoding step's widest product (see `step_width`).
  std::uint64_t width() const noexcept { return width_; }

  /// A thread pool for one generation, back to the engine's free list when the lease goes: the pools
  /// are made once per concurrent generation (and polling level), never once per request. A pool has
  /// `threads()` threads capped by the width; a generation on a loaded machine uses fewer of them. A
  /// spread generation's pool (pool::Decision::spread) has its threads, each held to a CPU of its claim,
  /// the last of them for the thread that runs the graphs (ggml holds it there as the pool starts and
  /// as each generation's first graph does).
  class PoolLease {
   public:
    PoolLease(const Engine& engine, ThreadpoolPtr pool, unsigned poll, pool::CpuClaim claim)
        : engine_(engine), pool_(std::move(pool)), poll_(poll), claim_(std::move(claim)) {}
    PoolLease(PoolLease&&) noexcept = default;
    ~PoolLease() {
      if (!pool_) return;
      // The generation's last graph is done: its workers would poll for the next one for their polling
      // level's time (220 ms at ggml's default), spending the CPUs, and a quota's budget, on nothing.
      // Paused they sleep at once; the next generation's first graph wakes them.
      ggml_threadpool_pause(pool_.get());
      engine_.give_back(FreePool{poll_, claim_.cpus(), std::move(pool_)});
    }
    ggml_threadpool* get() const noexcept { return pool_.get(); }
    unsigned poll() const noexcept { return poll_; }
    /// The CPUs its threads are held to, one each (none: not held).
    const std::vector<unsigned>& cpus() const noexcept { return claim_.cpus(); }

   private:
    const Engine& engine_;
    ThreadpoolPtr pool_;
    unsigned poll_;
    pool::CpuClaim claim_;
  };
  PoolLease lease_pool(const pool::Decision& decision) const {
    pool::CpuClaim claim;
    if (decision.spread) {
      claim = pool::CpuClaim::take(decision.threads);
      const auto beyond = [](unsigned cpu) { return cpu >= GGML_MAX_N_THREADS; };  // ggml's masks stop there
      if (std::any_of(claim.cpus().begin(), claim.cpus().end(), beyond)) claim = pool::CpuClaim();
    }
    {
      std::lock_guard lock(pools_mutex_);
      for (auto it = free_pools_.rbegin(); it != free_pools_.rend(); ++it) {
        if (it->poll != decision.ggml_poll || it->cpus != claim.cpus()) continue;
        ThreadpoolPtr pool = std::move(it->pool);
        free_pools_.erase(std::next(it).base());
        return PoolLease(*this, std::move(pool), decision.ggml_poll, std::move(claim));
      }
    }
    const unsigned threads = claim.empty() ? pool::width_cap(threads_, width_) : decision.threads;
    ggml_threadpool_params params = ggml_threadpool_params_default(static_cast<int>(threads));
    params.poll = decision.ggml_poll;
    if (!claim.empty()) {
      for (const unsigned cpu : claim.cpus()) params.cpumask[cpu] = true;
      params.strict_cpu = true;
    }
    return PoolLease(*this, ThreadpoolPtr(ggml_threadpool_new(&params)), decision.ggml_poll, std::move(claim));
  }

  /// The context the last generation left (see keep_context) if it takes `n_ctx` positions, else none; a
  /// kept context too small goes, so that its memory is not held beside the new one.
  std::unique_ptr<llama_context, ContextFree> take_context(std::uint32_t n_ctx) const {
    std::unique_ptr<llama_context, ContextFree> kept;
    {
      std::lock_guard lock(pools_mutex_);
      kept = std::move(kept_context_);
    }
    // A context's batch is the positions it was asked for (its positions are those rounded up).
    if (kept && llama_n_batch(kept.get()) >= n_ctx) return kept;
    return nullptr;
  }
  /// Keeps the context of a generation that finished, its thread pool detached, for the next one: making
  /// a context (its cache and compute buffers allocated, cleared and faulted in) took 4.7-5 ms of every
  /// request's first chunk. One is kept at a time, and only one whose cache is at most an eighth of the
  /// model's size, so that an idle model holds little beside its weights.
  /// False where it is not kept (and freed).
  bool keep_context(std::unique_ptr<llama_context, ContextFree> context) const {
    if (llama_n_ctx(context.get()) > kept_positions_) return false;
    llama_detach_threadpool(context.get());
    std::lock_guard lock(pools_mutex_);
    std::swap(kept_context_, context);  // one kept before goes (outside the lock)
    return true;
  }

  /// The prompt as parts (is user text, text): the model's template with the assistant prefix, or
  /// ChatML when there is none or it fails (logged; a render the caller gave up on is not).
  PromptParts prompt(const std::vector<ChatMessageInput>& messages, const std::atomic<bool>* cancelled) const {
    if (template_) {
      try {
        return template_->render(messages, bos_text_, eos_text_, cancelled);
      } catch (const std::exception& error) {
        if (cancelled == nullptr || !cancelled->load(std::memory_order_relaxed)) {
          PLOVEN_EVENT(tracing::Level::Warn, kTarget, "the chat template failed; the prompt is built as ChatML",
                       {"model", model_name_}, {"reason", std::string(error.what())});
        }
      }
    }
    return chatml_prompt(messages);
  }

 private:
  unsigned threads_;
  std::uint64_t width_;
  std::uint64_t kept_positions_;  // the positions of the largest context keep_context keeps
  std::string model_name_;
  std::unique_ptr<llama_model, ModelFree> model_;
  const llama_vocab* vocab_;
  std::optional<std::uint32_t> context_length_;
  std::uint32_t train_context_;
  std::optional<ChatTemplate> template_;
  std::string bos_text_;
  std::string eos_text_;
  // A paused pool of no generation's: its polling level and the CPUs its threads are held to (none: not held).
  struct FreePool {
    unsigned poll;
    std::vector<unsigned> cpus;
    ThreadpoolPtr pool;
  };
  // The pools of spread generations are kept for as many as this at once, the rest freed: their CPUs
  // are those free as each began, and a claim of others finds none of them.
  static constexpr std::size_t kFreeSpreadPools = 4;
  void give_back(FreePool pool) const {
    ThreadpoolPtr dropped;  // freed outside the lock (its threads are joined)
    std::lock_guard lock(pools_mutex_);
    if (!pool.cpus.empty()) {
      const auto spread = [](const FreePool& free) { return !free.cpus.empty(); };
      if (static_cast<std::size_t>(std::count_if(free_pools_.begin(), free_pools_.end(), spread)) >= kFreeSpreadPools) {
        const auto oldest = std::find_if(free_pools_.begin(), free_pools_.end(), spread);
        dropped = std::move(oldest->pool);
        free_pools_.erase(oldest);
      }
    }
    free_pools_.push_back(std::move(pool));
  }

  mutable std::mutex pools_mutex_;
  mutable std::vector<FreePool> free_pools_;  // destroyed before the model
  mutable std::unique_ptr<llama_context, ContextFree> kept_context_;    // under pools_mutex_; destroyed first
};

class Adapter {
 public:
  Adapter(EnginePtr engine, llama_adapter_lora* handle) : engine_(std::move(engine)), handle_(handle) {}
  ~Adapter() { llama_adapter_lora_free(handle_); }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  std::mutex mutex;
  llama_adapter_lora* handle() const noexcept { return handle_; }

 private:
  EnginePtr engine_;  // the model outlives its adapter
  llama_adapter_lora* handle_;
};

bool engine_available() noexcept { return true; }

unsigned default_generation_threads() noexcept { return pool::default_threads(); }

unsigned concurrent_generations(unsigned threads) noexcept { return pool::concurrent_runs(threads); }

GenerationCounters generation_counters() noexcept {
  return {decoded_tokens.load(std::memory_order_relaxed), aborted_decodes.load(std::memory_order_relaxed),
          contexts_opened.load(std::memory_order_relaxed), context_positions.load(std::memory_order_relaxed),
          contexts_grown.load(std::memory_order_relaxed)};
}

namespace {

/// A path llama.cpp can open: valid UTF-8 without NUL bytes.
std::string checked_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("path contains a NUL byte");
  if (!codec::is_valid_utf8(text)) throw std::invalid_argument("path is not valid UTF-8");
  return text;
}

}  // namespace

EnginePtr load_engine(const EngineSettings& settings, const rt::CancelToken& cancel) {
  pool::engines_loading();
  init_backend();
  llama_model_params params = llama_model_default_params();
  // Called between the tensors it reads: a cancelled load stops there.
  params.progress_callback = [](float, void* flag) { return !rt::CancelToken::poll(flag); };
  params.progress_callback_user_data = const_cast<std::atomic<bool>*>(&cancel.flag());
  if (settings.n_gpu_layers) {
    params.n_gpu_layers = static_cast<std::int32_t>(std::min<std::uint32_t>(*settings.n_gpu_layers, INT32_MAX));
  }
  std::string path;
  try {
    path = checked_path(settings.path);
  } catch (const std::invalid_argument& error) {
    throw LlamaCppError::model_load(std::string("model ") + error.what());
  }
  // llama.cpp opens the file itself, and would wait for ever on a FIFO: only a regular file goes on.
  try {
    files::check_regular_file(settings.path);
  } catch (const files::FileReadError& error) {
    if (error.not_regular()) throw LlamaCppError::model_load("model file " + error.message());
  }
  check_model_file(settings.path);
  // An assertion of llama.cpp's loader becomes its error: the loader catches what the abort callback
  // throws and returns no model.
  std::unique_ptr<llama_model, ModelFree> model;
  std::string assertion;
  const tensorkit::GgmlLogScope log;
  {
    const tensorkit::GgmlAssertScope scope;
    try {
      model.reset(llama_model_load_from_file(path.c_str(), params));
    } catch (const tensorkit::GgmlAssertion&) {
      // kept by the scope
    }
    assertion = scope.assertion();
  }
  if (!model) {
    if (cancel.is_cancelled()) throw LlamaCppError::model_load("the load was cancelled");
    if (assertion.empty()) assertion = log.last_error();
    throw LlamaCppError::model_load(reason_or(assertion, "failed to load model from " + path));
  }
  const unsigned threads = pool::configured_threads(settings.threads);
  return std::make_shared<const Engine>(settings.model_name, std::move(model), settings.context_length, threads);
}

const std::string& engine_model_name(const Engine& engine) noexcept { return engine.model_name(); }

std::uint64_t engine_memory_bytes(const Engine& engine) noexcept { return llama_model_size(engine.model()); }

AdapterPtr init_adapter(const EnginePtr& engine, const std::filesystem::path& path) {
  const std::string shown = path.native();
  const auto failed = [&](const std::string& reason) {
    return LlamaCppError::adapter_mount("lora_adapter_init failed for initial adapter '" + codec::utf8_lossy(shown) +
                                        "': " + reason);
  };
  std::string text;
  try {
    text = checked_path(path);
  } catch (const std::invalid_argument& error) {
    throw failed(error.what());
  }
  const tensorkit::GgmlLogScope log;
  llama_adapter_lora* handle = llama_adapter_lora_init(engine->model(), text.c_str());
  if (handle == nullptr) throw failed(log.reason_or("the file is not a LoRA adapter of this model"));
  return std::make_shared<Adapter>(engine, handle);
}

namespace {

/// Tokenizes `text`; `add_special` adds the vocabulary's BOS (and the like), `parse_special` reads
/// special-token text as those tokens.
void tokenize_into(const llama_vocab* vocab, const std::string& text, bool add_special, bool parse_special,
                   std::vector<llama_token>& out) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX) - 8) {
    throw LlamaCppError::inference("tokenization failed: the prompt is too long");
  }
  const auto length = static_cast<std::int32_t>(text.size());
  std::vector<llama_token> tokens(text.size() + 8);
  std::int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                  add_special, parse_special);
  if (n == INT32_MIN) throw LlamaCppError::inference("tokenization failed: too many tokens");
  if (n < 0) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), add_special,
                       parse_special);
    if (n < 0) throw LlamaCppError::inference("tokenization failed: llama_tokenize returned " + std::to_string(n));
  }
  out.insert(out.end(), tokens.begin(), tokens.begin() + n);
}

std::vector<llama_token> tokenize_prompt(const Engine& engine, std::vector<std::pair<bool, std::string>> parts) {
  const llama_vocab* vocab = engine.vocab();
  const bool add_bos = llama_vocab_get_add_bos(vocab);
  // A template that writes the BOS token itself would give two: the vocabulary adds one already.
  const std::string bos = token_text(vocab, llama_vocab_bos(vocab));
  if (add_bos && !bos.empty() && !parts.empty() && !parts.front().first && parts.front().second.starts_with(bos)) {
    parts.front().second.erase(0, bos.size());
  }
  std::vector<llama_token> tokens;
  bool first = true;
  for (const auto& [is_input, text] : parts) {
    tokenize_into(vocab, text, first, !is_input, tokens);
    first = false;
  }
  if (first) tokenize_into(vocab, "", true, true, tokens);
  return tokens;
}

std::unique_ptr<llama_sampler, SamplerFree> sampler_chain(const Sampling& sampling) {
  llama_sampler_chain_params params = llama_sampler_chain_default_params();
  params.no_perf = true;  // nothing reads the chain's timings
  std::unique_ptr<llama_sampler, SamplerFree> chain(llama_sampler_chain_init(params));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(sampling.temperature.value_or(0.8F)));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(sampling.top_p.value_or(0.95F), 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(0.05F, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(1234));
  return chain;
}

void activate(llama_context* context, const std::vector<ActiveAdapter>& adapters) {
  if (adapters.empty()) return;
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<llama_adapter_lora*> handles;
  std::vector<float> scales;
  for (const ActiveAdapter& active : adapters) {
    locks.emplace_back(active.adapter->mutex);
    handles.push_back(active.adapter->handle());
    scales.push_back(active.scale);
  }
  const std::int32_t code = llama_set_adapters_lora(context, handles.data(), handles.size(), scales.data());
  if (code != 0) {
    throw LlamaCppError::adapter_mount("llama_set_adapters_lora returned " + std::to_string(code) + " when activating " +
                                       std::to_string(adapters.size()) + " adapter(s)");
  }
}

// The room a request without a token budget gets at first, after its prompt. Its context grows when the
// generation reaches the end (kept cache carried over), so such a request may still run to the
// training context; most end long before and never pay for a context of that size.
constexpr std::uint32_t kFirstBudget = 2048;

// The sizes of one generation, decided once from the request's max_tokens: how many positions it may
// fill (`limit`: the configured length, else the prompt plus max_tokens, at most the training context;
// the whole training context without a budget), how many its first context holds (`first`: the limit, or
// the prompt plus kFirstBudget without a budget) and how many tokens it may generate (`max_new`: the room
// after the prompt, at most max_tokens).
struct GenerationSize {
  std::uint32_t limit = 0;
  std::uint32_t first = 0;
  std::uint32_t max_new = 0;
};

GenerationSize generation_size(const Engine& engine, const Sampling& sampling, std::uint32_t n_prompt) {
  GenerationSize size{engine.train_context(), 0, 0};
  if (engine.context_length()) {
    size.limit = *engine.context_length();
  } else if (sampling.max_tokens) {
    size.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(size.limit, std::uint64_t{n_prompt} + *sampling.max_tokens));
  }
  if (n_prompt > size.limit) {
    throw LlamaCppError::inference("failed to add token to batch: the prompt of " + std::to_string(n_prompt) +
                                   " tokens does not fit the context of " + std::to_string(size.limit) + " tokens");
  }
  size.first = size.limit;
  if (!engine.context_length() && !sampling.max_tokens) {
    size.first = static_cast<std::uint32_t>(std::min<std::uint64_t>(size.limit, std::uint64_t{n_prompt} + kFirstBudget));
  }
  size.max_new = size.limit - n_prompt;
  if (sampling.max_tokens) size.max_new = std::min(size.max_new, *sampling.max_tokens);
  return size;
}

// A context of `n_ctx` positions on a thread pool leased from the engine (the context goes first).
struct Session {
  pool::CallerCpus caller;  // the calling thread's CPUs, given back as the generation ends (a spread pool holds it to one)
  std::optional<Engine::PoolLease> pool;
  std::unique_ptr<llama_context, ContextFree> context;
  unsigned threads = 1;  // what the pool policy gave this generation, kept when its context grows
  pool::RunningThreads running;  // those threads, counted by the runs decided beside this one
};

// A new llama.cpp context of `n_ctx` positions on `threads` threads (the same settings for every context of a
// generation).
std::unique_ptr<llama_context, ContextFree> new_context(const Engine& engine, std::uint32_t n_ctx, unsigned threads,
                                                        const rt::CancelToken& cancel) {
  llama_context_params params = llama_context_default_params();
  params.n_ctx = std::max<std::uint32_t>(n_ctx, 1);
  params.n_batch = params.n_ctx;
  params.n_ubatch = std::min(params.n_ubatch, params.n_batch);
  params.n_seq_max = 1;
  // Every batch asks for one row of logits (the prompt's last token, then each new token): the compute
  // buffer is reserved for that one, not for a row of the vocabulary (594 KiB on Qwen2.5's) per position
  // of the batch.
  params.n_outputs_max = 1;
  params.n_threads = static_cast<std::int32_t>(threads);
  params.n_threads_batch = static_cast<std::int32_t>(threads);
  params.no_perf = true;
  // Polled after every graph node of a decode: a cancelled generation stops within one node.
  params.abort_callback = &rt::CancelToken::poll;
  params.abort_callback_data = const_cast<std::atomic<bool>*>(&cancel.flag());
  std::unique_ptr<llama_context, ContextFree> context;
  // As for a load: an assertion while the context is made (its graphs are reserved here) fails the request.
  std::string assertion;
  const tensorkit::GgmlLogScope log;
  {
    const tensorkit::GgmlAssertScope scope;
    try {
      context.reset(llama_init_from_model(engine.model(), params));
    } catch (const tensorkit::GgmlAssertion&) {
      // kept by the scope
    }
    assertion = scope.assertion();
  }
  if (!context) {
    if (assertion.empty()) assertion = log.last_error();
    throw LlamaCppError::inference("failed to create context: " + reason_or(assertion, "llama_init_from_model returned null"));
  }
  contexts_opened.fetch_add(1, std::memory_order_relaxed);
  context_positions.fetch_add(llama_n_ctx(context.get()), std::memory_order_relaxed);
  return context;
}

// `rows`: the prompt's tokens, the largest batch the generation decodes (its other steps are one token each).
// llama.cpp computes a batch in graphs of at most n_ubatch tokens: the decision is for graphs of that size,
// on what the CPUs do at its start (the prompt is one graph, run on the count decided here).
Session open_session(const Engine& engine, std::uint32_t n_ctx, std::uint32_t rows, const rt::CancelToken& cancel) {
  const std::uint32_t graph_rows = std::clamp<std::uint32_t>(rows, 1, llama_context_default_params().n_ubatch);
  const pool::Decision decision = pool::decide_now(engine.threads(), engine.width(), graph_rows,
                                                   pool::Steps::sleeping_lockstep);
  Session session;
  session.threads = decision.threads;
  session.running = pool::RunningThreads(decision.threads);
  session.context = engine.take_context(n_ctx);
  if (session.context) {
    // As a new one: an empty cache (cleared, so that what the last generation left never reaches this
    // one's attention), this generation's threads and cancel token.
    llama_memory_clear(llama_get_memory(session.context.get()), true);
    llama_set_n_threads(session.context.get(), static_cast<std::int32_t>(session.threads),
                        static_cast<std::int32_t>(session.threads));
    llama_set_abort_callback(session.context.get(), &rt::CancelToken::poll, const_cast<std::atomic<bool>*>(&cancel.flag()));
  } else {
    session.context = new_context(engine, n_ctx, session.threads, cancel);
  }
  session.pool.emplace(engine.lease_pool(decision));
  if (session.pool->get() != nullptr) llama_attach_threadpool(session.context.get(), session.pool->get(), nullptr);
  return session;
}

// A generation's context, given to the engine to keep (Engine::keep_context) once everything else the
// generation made on this thread is freed, and those frees given back to the system, as freeing the
// context would have done (without it, the memory a request freed stayed in the thread's heap: the peak
// over four requests at once rose by 6-27 MiB).
class ContextKeeper {
 public:
  explicit ContextKeeper(const Engine& engine) : engine_(engine) {}
  ContextKeeper(const ContextKeeper&) = delete;
  ContextKeeper& operator=(const ContextKeeper&) = delete;
  ~ContextKeeper() {
    if (context_ && engine_.keep_context(std::move(context_))) {
      const pool::MemoryRelease release;
    }
  }
  void keep(std::unique_ptr<llama_context, ContextFree> context) noexcept { context_ = std::move(context); }

 private:
  const Engine& engine_;
  std::unique_ptr<llama_context, ContextFree> context_;
};

// llama_decode, counted; a decode that a cancellation stopped throws rt::Cancelled.
std::int32_t decode(llama_context* context, const Batch& batch, const rt::CancelToken& cancel) {
  const std::int32_t code = llama_decode(context, batch.get());
  if (code == 0) {
    decoded_tokens.fetch_add(static_cast<std::uint64_t>(batch.size()), std::memory_order_relaxed);
  } else if (cancel.is_cancelled()) {
    aborted_decodes.fetch_add(1, std::memory_order_relaxed);
    throw rt::Cancelled();
  }
  return code;
}

// What the sampling loop produced.
struct Sampled {
  std::string output;  // the text when not streaming
  std::string finish_reason = "length";
  std::uint32_t generated = 0;
  bool reader_gone = false;
};

// Moves the generation to a context of more positions: at least `needed`, twice as many as now when
// `limit` allows. The sequence's cache is carried over, so the generation goes on where it was, with
// the adapters and the thread pool of the old context.
void grow_session(const Engine& engine, Session& session, std::uint32_t needed, std::uint32_t limit,
                  const std::vector<ActiveAdapter>& adapters, const rt::CancelToken& cancel) {
  llama_context* old = session.context.get();
  const std::uint64_t doubled = 2 * std::uint64_t{llama_n_ctx(old)};
  const auto n_ctx = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(needed, doubled)));
  std::vector<std::uint8_t> state(llama_state_seq_get_size(old, 0));
  const std::size_t written = llama_state_seq_get_data(old, state.data(), state.size(), 0);
  if (written == 0) throw LlamaCppError::inference("failed to grow the context: its cache could not be read");
  std::unique_ptr<llama_context, ContextFree> context = new_context(engine, n_ctx, session.threads, cancel);
  activate(context.get(), adapters);
  if (llama_state_seq_set_data(context.get(), state.data(), written, 0) == 0) {
    throw LlamaCppError::inference("failed to grow the context: the cache could not be carried over");
  }
  session.context = std::move(context);  // the old context goes before the pool moves over
  if (session.pool && session.pool->get() != nullptr) {
    llama_attach_threadpool(session.context.get(), session.pool->get(), nullptr);
  }
  contexts_grown.fetch_add(1, std::memory_order_relaxed);
}

// A streamed chunk that carries a piece of the answer's text.
InferenceChunk text_chunk(std::string piece) {
  InferenceChunk chunk;
  chunk.delta = std::move(piece);
  return chunk;
}

// Samples up to `max_new` tokens after the decoded prompt in `batch`, sending each piece to a streaming
// sink; a context that the tokens fill grows up to `limit` positions.
Sampled sample_tokens(const Engine& engine, Session& session, Batch& batch, std::uint32_t n_prompt, std::uint32_t max_new,
                      std::uint32_t limit, const std::vector<ActiveAdapter>& adapters, llama_sampler* chain,
                      const GenerationSink& sink, Utf8Decoder& decoder) {
  const llama_vocab* vocab = engine.vocab();
  const bool streaming = static_cast<bool>(sink.send);
  Sampled out;
  while (out.generated < max_new) {
    if (!sink.cancel.step()) throw rt::Cancelled();
    llama_context* context = session.context.get();
    check_logits(llama_get_logits_ith(context, batch.size() - 1), llama_vocab_n_tokens(vocab));
    // llama_sampler_sample accepts the token into the chain itself.
    const llama_token token = llama_sampler_sample(chain, context, batch.size() - 1);
    if (llama_vocab_is_eog(vocab, token)) {
      out.finish_reason = "stop";
      break;
    }
    std::string piece = decoder.push(token_text(vocab, token));
    if (streaming) {
      if (!sink.send(text_chunk(std::move(piece)))) {
        out.reader_gone = true;
        break;
      }
    } else {
      out.output += piece;
    }
    batch.clear();
    batch.add(token, static_cast<llama_pos>(n_prompt + out.generated), true);
    ++out.generated;
    if (out.generated == max_new) break;  // no decode for a token nothing will follow
    const std::uint32_t position = n_prompt + out.generated - 1;
    if (position >= llama_n_ctx(context)) {
      grow_session(engine, session, position + 1, limit, adapters, sink.cancel);
      context = session.context.get();
    }
    const std::int32_t code = decode(context, batch, sink.cancel);
    if (code != 0) throw LlamaCppError::inference("decode failed during generation: " + decode_error_text(code));
  }
  return out;
}

}  // namespace

InferenceResult generate(const EnginePtr& engine_ptr, const std::vector<ChatMessageInput>& messages,
                         const Sampling& sampling, const std::vector<ActiveAdapter>& adapters, const GenerationSink& sink) {
  const Engine& engine = *engine_ptr;
  ContextKeeper keeper(engine);  // destroyed last
  const std::vector<llama_token> prompt = tokenize_prompt(engine, engine.prompt(messages, &sink.cancel.flag()));
  const auto n_prompt = static_cast<std::uint32_t>(prompt.size());
  const GenerationSize size = generation_size(engine, sampling, n_prompt);
  if (sink.cancel.is_cancelled()) throw rt::Cancelled();
  Session session = open_session(engine, size.first, n_prompt, sink.cancel);
  activate(session.context.get(), adapters);

  Batch batch(static_cast<std::int32_t>(std::max<std::uint32_t>(n_prompt, 1)));
  for (std::uint32_t i = 0; i < n_prompt; ++i) {
    batch.add(prompt[i], static_cast<llama_pos>(i), i + 1 == n_prompt);
  }
  if (n_prompt > 0) {
    const std::int32_t code = decode(session.context.get(), batch, sink.cancel);
    if (code != 0) throw LlamaCppError::inference("prompt decode failed: " + decode_error_text(code));
  }

  std::unique_ptr<llama_sampler, SamplerFree> chain = sampler_chain(sampling);
  Utf8Decoder decoder;
  const auto start = std::chrono::steady_clock::now();
  Sampled sampled =
      sample_tokens(engine, session, batch, n_prompt, size.max_new, size.limit, adapters, chain.get(), sink, decoder);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  // Adapters stay set on a context: only one that had none serves the next generation.
  if (adapters.empty()) keeper.keep(std::move(session.context));

  InferenceResult result;
  result.finish_reason = sampled.finish_reason;
  result.model = engine.model_name();
  result.usage = {n_prompt, sampled.generated, n_prompt + sampled.generated, static_cast<float>(elapsed.count())};
  std::string rest = decoder.finish();
  if (sink.send) {
    if (!sampled.reader_gone) {
      if (!rest.empty()) sink.send(text_chunk(std::move(rest)));
      InferenceChunk last;
      last.finish_reason = sampled.finish_reason;
      sink.send(std::move(last));
    }
  } else {
    sampled.output += rest;
    if (!sampled.output.empty()) result.content = std::move(sampled.output);
  }
  return result;
}

}  // namespace ploven::local::llamacpp
