// The whisper.cpp half of the backend, built when scripts/install-deps has built whisper.cpp.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/stt/whispercpp.h"
#include "local/tensorkit/ggml_log.h"
#include "platform/codec/text.h"
#include "platform/core/pool_policy.h"
#include "platform/runtime/runtime.h"
#include "ggml-cpu.h"
#include "whisper.h"
#include "platform/core/file_read.h"

namespace ploven::audio::whispercpp {

namespace {

// whisper.cpp (and through it ggml) reports through the one router of ggml's log: a load or run opens
// a GgmlLogScope, whose last error line says why it failed.
void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(local::tensorkit::ggml_log_router(), nullptr); });
  local::tensorkit::install_ggml_log();
}

// A decoding state's caches and compute buffers (tens of MiB) go back to the system with it, rather than
// staying on the heap of the thread that freed it.
struct StateFree {
  void operator()(whisper_state* state) const noexcept {
    const pool::MemoryRelease release;
    whisper_free_state(state);
  }
};
using StatePtr = std::unique_ptr<whisper_state, StateFree>;

std::atomic<std::uint64_t> states_made_so_far{0};

// The model and the decoding states its finished runs left. A run takes an idle state before it makes one:
// a new state costs its allocation and the page faults of its buffers on every run. The model's queue
// bounds the runs at once, and so the states kept.
class WhisperContextHandle final : public Context {
 public:
  explicit WhisperContextHandle(whisper_context* context) : context_(context) {}
  ~WhisperContextHandle() override {
    idle_.clear();
    whisper_free(context_);
  }
  whisper_context* get() const noexcept { return context_; }

  // An idle state, else a new one (null where whisper.cpp cannot make one).
  StatePtr take_state() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        StatePtr state = std::move(idle_.back());
        idle_.pop_back();
        return state;
      }
    }
    states_made_so_far.fetch_add(1, std::memory_order_relaxed);
    return StatePtr(whisper_init_state(context_));
  }

  // The state of a run that ended well, for the next run. whisper.cpp begins every run on a state
  // afresh: its results, spectrogram, caches and decoders, and the earlier text with no_context.
  void keep_state(StatePtr state) {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(state));
  }

 private:
  whisper_context* context_;
  std::mutex mutex_;
  std::vector<StatePtr> idle_;
};

// The polling level of the pools ggml makes for the graphs computed on this thread, while it lives.
class ComputePollScope {
 public:
  explicit ComputePollScope(int poll) noexcept { ggml_cpu_set_graph_compute_poll(poll); }
  ~ComputePollScope() { ggml_cpu_set_graph_compute_poll(-1); }
  ComputePollScope(const ComputePollScope&) = delete;
  ComputePollScope& operator=(const ComputePollScope&) = delete;
};

}  // namespace

bool available() { return true; }
std::uint64_t states_made() noexcept { return states_made_so_far.load(std::memory_order_relaxed); }
std::string unavailable_reason() { return {}; }

std::shared_ptr<Context> create_context(const std::string& path) {
  init_logging();
  // whisper.cpp opens the file itself, and would wait for ever on a FIFO: only a regular file goes on.
  try {
    files::check_regular_file(path);
  } catch (const files::FileReadError& error) {
    if (error.not_regular()) throw AudioError::stt_model_load_failed("model file " + error.message());
  }
  pool::engines_loading();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = true;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_mem_size = 134217728;
  const local::tensorkit::GgmlLogScope log;
  whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  if (context == nullptr) {
    throw AudioError::stt_model_load_failed(log.reason_or("whisper.cpp could not load the model file " + path));
  }
  return std::make_shared<WhisperContextHandle>(context);
}

Run run(Context& context, std::span<const float> samples, const std::optional<std::string>& language, int threads,
        const rt::CancelToken& cancel) {
  auto& handle = static_cast<WhisperContextHandle&>(context);
  whisper_context* ctx = handle.get();
  const local::tensorkit::GgmlLogScope log;
  StatePtr state = handle.take_state();
  if (!state) throw AudioError::stt_transcription_failed(log.reason_or("whisper.cpp could not create a decoding state"));

  // whisper.cpp computes each graph on a pool that ggml makes for it on this thread: the decision's
  // polling level goes to those pools. A transcription takes seconds: it is decided on a measure of now.
  const pool::Decision decision = pool::decide_now(static_cast<unsigned>(std::max(threads, 1)), 0, 0,
                                                   pool::Steps::sleeping_lockstep, 0, pool::Measured::now);
  const ComputePollScope poll(static_cast<int>(decision.ggml_poll));
  const pool::RunningThreads running(decision.threads);  // counted by the runs decided beside this one
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.no_context = true;  // no earlier run's text on the same state as this one's prompt
  params.n_threads = static_cast<int>(decision.threads);
  params.language = language ? language->c_str() : nullptr;
  params.detect_language = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // Polled between the nodes of every graph whisper.cpp computes: each node is a step.
  params.abort_callback = [](void* token) { return !static_cast<const rt::CancelToken*>(token)->step(); };
  params.abort_callback_user_data = const_cast<rt::CancelToken*>(&cancel);
  if (cancel.is_cancelled()) throw rt::Cancelled();
  if (whisper_full_with_state(ctx, state.get(), params, samples.data(), static_cast<int>(samples.size())) != 0) {
    if (cancel.is_cancelled()) throw rt::Cancelled();
    throw AudioError::stt_transcription_failed(log.reason_or("whisper.cpp failed to transcribe the audio"));
  }
  Run out;
  const int count = whisper_full_n_segments_from_state(state.get());
  out.segments.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    if (text == nullptr) {
      throw AudioError::stt_transcription_failed("segment " + std::to_string(i) + " text: whisper.cpp returned no text");
    }
    // A token may end inside a multi-byte character: such bytes become U+FFFD rather than costing the
    // whole transcript.
    out.segments.push_back({codec::utf8_lossy(text), whisper_full_get_segment_t0_from_state(state.get(), i),
                            whisper_full_get_segment_t1_from_state(state.get(), i)});
  }
  if (!language) {
    const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state.get()));
    if (code != nullptr) out.detected_language = code;
  }
  handle.keep_state(std::move(state));  // a run that failed or was cancelled frees its state instead
  return out;
}

}  // namespace ploven::audio::whispercpp
