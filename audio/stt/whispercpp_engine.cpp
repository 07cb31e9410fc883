// The whisper.cpp half of the backend, built when scripts/install-deps has built whisper.cpp.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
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
  // Where the model's last run ended, for the next to start (its runs' data stay where they ran).
  pool::RunHome& home() noexcept { return home_; }

  // A run's decoding state: back among the idle ones with `keep`, else freed as the lease goes (a run that
  // failed or was cancelled), and either way a run waiting for a state is told.
  class StateLease {
   public:
    StateLease() noexcept = default;  // no state, and none to give back
    StateLease(WhisperContextHandle& handle, StatePtr state) noexcept : handle_(&handle), state_(std::move(state)) {}
    StateLease(const StateLease&) = delete;
    StateLease& operator=(const StateLease&) = delete;
    ~StateLease() {
      state_.reset();
      if (handle_ != nullptr) handle_->given_back(nullptr);
    }
    whisper_state* get() const noexcept { return state_.get(); }
    void keep() { std::exchange(handle_, nullptr)->given_back(std::move(state_)); }

   private:
    WhisperContextHandle* handle_ = nullptr;
    StatePtr state_;
  };

  // An idle state, else a new one. One state is made at a time: under a limit on address space states
  // made at once would each take part of it and none get all it needs. A new state's buffers and
  // schedulers are allocated on this thread alone, so ggml's assertions there (an allocation the process
  // could not give) fail the making, and whisper.cpp frees the part made. A run that cannot make one
  // while others hold theirs waits for one of those to come back, and so do the runs after it while as
  // many states as there were then are still held (another try would only take the room the runs in
  // flight use). Where none is held the making's failure is the run's (`assertion` says which ggml
  // assertion failed, or that memory ran out), and its lease is empty.
  StateLease take_state(const rt::CancelToken& cancel, std::string& assertion) {
    const rt::CancelToken::Registration wake(cancel, [this] {
      const std::lock_guard woken(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        StatePtr state = std::move(idle_.back());
        idle_.pop_back();
        ++held_;
        return StateLease(*this, std::move(state));
      }
      if (!making_ && may_make()) {
        making_ = true;
        lock.unlock();
        StatePtr state = make_state(assertion);
        lock.lock();
        making_ = false;
        changed_.notify_all();
        if (state) {
          ++held_;
          return StateLease(*this, std::move(state));
        }
        if (held_ == 0) return StateLease();
        room_ = held_;
      }
      // A state kept comes back among the idle ones; one freed, or a making ended, may leave room to try.
      changed_.wait(lock, [&] { return cancel.is_cancelled() || !idle_.empty() || (!making_ && may_make()); });
      if (cancel.is_cancelled()) throw rt::Cancelled();
    }
  }

 private:
  // Whether a run may try to make a state (under mutex_): fewer states are held than when a making last
  // failed (none, once they have all come back).
  bool may_make() const noexcept { return held_ < room_; }

  StatePtr make_state(std::string& assertion) {
    states_made_so_far.fetch_add(1, std::memory_order_relaxed);
    const local::tensorkit::GgmlAssertScope scope;
    try {
      return StatePtr(whisper_init_state(context_));
    } catch (const local::tensorkit::GgmlAssertion&) {
      assertion = scope.assertion();
      return nullptr;
    } catch (const std::bad_alloc&) {
      assertion = "out of memory";
      return nullptr;
    }
  }

  // A lease's end: its state among the idle ones (whisper.cpp begins every run on a state afresh: its
  // results, spectrogram, caches and decoders, and the earlier text with no_context), or none.
  void given_back(StatePtr state) noexcept {
    std::unique_lock lock(mutex_);
    if (state) {
      try {
        idle_.push_back(std::move(state));
      } catch (const std::bad_alloc&) {
        // no room to keep it: it is freed below
      }
    }
    if (--held_ == 0) room_ = SIZE_MAX;  // what the runs of that time taught ends with them
    changed_.notify_all();
    lock.unlock();
    state.reset();
  }

  whisper_context* context_;
  pool::RunHome home_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a state given back, a making ended, a cancellation
  std::vector<StatePtr> idle_;
  std::size_t held_ = 0;          // states the runs in flight hold
  std::size_t room_ = SIZE_MAX;   // the states held when a making last failed, while some are
  bool making_ = false;
};

// The polling level of the pools ggml makes for the graphs computed on this thread, while it lives.
class ComputePollScope {
 public:
  explicit ComputePollScope(int poll) noexcept { ggml_cpu_set_graph_compute_poll(poll); }
  ~ComputePollScope() { ggml_cpu_set_graph_compute_poll(-1); }
  ComputePollScope(const ComputePollScope&) = delete;
  ComputePollScope& operator=(const ComputePollScope&) = delete;
};

// What whisper.cpp's abort callback sees, on the run's calling thread (ggml's thread 0, between the
// nodes of every graph): the cancellation, and for a run that began with sleeping pools after an idle
// spell, when its pools go to the decision's polling level.
struct RunSteps {
  const rt::CancelToken* cancel;
  std::uint64_t spin_from_ns;  // 0: the pools are at the decision's level already
  int poll;                    // the decision's level

  static bool abort(void* data) {
    auto& steps = *static_cast<RunSteps*>(data);
    if (steps.spin_from_ns != 0 && steady_ns() >= steps.spin_from_ns) {
      steps.spin_from_ns = 0;
      ggml_cpu_set_graph_compute_poll(steps.poll);  // the graphs made from now on
    }
    return !steps.cancel->step();
  }

  static std::uint64_t steady_ns() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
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
  std::string assertion;
  WhisperContextHandle::StateLease state = handle.take_state(cancel, assertion);
  if (state.get() == nullptr) {
    throw AudioError::stt_transcription_failed(
        assertion.empty() ? log.reason_or("whisper.cpp could not create a decoding state")
                          : "whisper.cpp could not create a decoding state: " + assertion);
  }

  // whisper.cpp computes each graph on a pool that ggml makes for it on this thread: the decision's
  // polling level goes to those pools. A transcription cannot change its threads as it goes: it is decided
  // on what the CPUs do at its start.
  const pool::Decision decision = pool::decide_now(static_cast<unsigned>(std::max(threads, 1)), 0, 0,
                                                   pool::Steps::sleeping_lockstep);
  const pool::RunningThreads running(decision.threads);  // counted by the runs decided beside this one
  const pool::RunHome::Stay stay = handle.home().enter();
  // After an idle spell the kernel starts some of the first graphs' threads on this thread's CPU
  // (RunHome says why): those graphs' pools sleep at the barrier, so that a thread sharing a CPU gives
  // it up at once rather than at the end of its turn, and the later graphs' pools, whose threads the
  // kernel spreads again, spin as decided.
  const bool waking = stay.after_idle() && decision.ggml_poll != 0;
  const ComputePollScope poll(waking ? 0 : static_cast<int>(decision.ggml_poll));
  RunSteps steps{&cancel, waking ? RunSteps::steady_ns() + pool::kWakingRunNs : 0, static_cast<int>(decision.ggml_poll)};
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
  params.abort_callback = &RunSteps::abort;
  params.abort_callback_user_data = &steps;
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
  state.keep();  // a run that failed or was cancelled frees its state instead
  return out;
}

}  // namespace ploven::audio::whispercpp
