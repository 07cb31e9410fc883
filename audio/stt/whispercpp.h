#pragma once
// Speech recognition with whisper.cpp: a Whisper model in GGML form, fetched through the model cache on
// first use, loaded into one context that every transcription shares until `unload`. Each
// transcription reads and checks the whole WAV file (16 kHz mono 16-bit PCM) before any model is
// fetched, and runs whisper.cpp on the blocking pool with its own decoding state.
//
// Without whisper.cpp in the build (scripts/install-deps builds it), every load answers
// "STT engine not available: ..." after the file checks.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/stt/stt.h"
#include "llm/options/local_options.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/sync.h"

namespace ploven::audio {

/// The settings that are not options: where the models live and how many threads decode.
struct WhisperCppSettings {
  /// The hub repository of whisper.cpp's GGML conversions ("ggml-tiny.bin" .. "ggml-large-v3.bin").
  std::string repo_id = "ggerganov/whisper.cpp";
  /// Threads of one transcription, at most; 0 means min(8, usable CPUs / 2), at least 1. A run on a
  /// loaded machine takes fewer (the pool policy).
  int threads = 0;
};

/// "ggml-tiny.bin", "ggml-base.bin", "ggml-small.bin", "ggml-medium.bin", "ggml-large-v3.bin".
std::string whisper_model_file(llm::WhisperModel model);

namespace whispercpp {

/// A loaded whisper.cpp model (its context, without a decoding state). Shared by transcriptions.
class Context {
 public:
  virtual ~Context() = default;
};

/// One whisper.cpp segment: its text as whisper.cpp gives it (invalid UTF-8 replaced by U+FFFD), times in
/// hundredths of a second.
struct RawSegment {
  std::string text;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
};

struct Run {
  std::vector<RawSegment> segments;
  /// whisper.cpp's short code of the detected language, when it has one.
  std::optional<std::string> detected_language;
};

/// Whether whisper.cpp is part of this build; otherwise why not.
bool available();
std::string unavailable_reason();
/// Creates the context from the model file (CPU, flash attention as whisper-cli has it by default, no
/// DTW). Throws AudioError
/// SttModelLoadFailed.
std::shared_ptr<Context> create_context(const std::string& path);
/// How many decoding states the process's runs have made so far (runs that took one an earlier run left
/// made none).
std::uint64_t states_made() noexcept;
/// One full greedy run (best-of 1) on a decoding state of the context's: one that an earlier run left,
/// else a new one; a run that ends well leaves its state to the next. `language` unset means detection. The
/// pool policy decides the run's threads (at most `threads`) and how they wait as it starts: on a
/// machine with no CPU free, all of them, asleep at ggml's barrier. `cancel` is polled by whisper.cpp after every graph node: a cancelled run stops there
/// (rt::Cancelled). Throws AudioError SttTranscriptionFailed.
Run run(Context& context, std::span<const float> samples, const std::optional<std::string>& language, int threads,
        const rt::CancelToken& cancel = {});

}  // namespace whispercpp

class WhisperCppBackend final : public SttBackend {
 public:
  /// Checks the options (an empty device, then an empty language: AudioError SttInvalidOptions); touches
  /// neither disk nor network.
  static std::shared_ptr<WhisperCppBackend> create(llm::WhisperOptions options, WhisperCppSettings settings = {});

  std::string_view id() const override { return id_; }
  const llm::WhisperOptions& options() const noexcept { return options_; }
  /// The thread count transcriptions use (at most).
  int threads() const noexcept { return threads_; }

  /// Fetches and loads the model when the slot is empty. Throws AudioError Backend with the recognition error's text.
  rt::Task<void> load() override;
  /// Empties the slot; a running transcription keeps its context until it ends.
  rt::Task<void> unload() override;
  /// Whether the slot holds the model (the frame's meaning: a load under way is waited for).
  rt::Task<bool> is_loaded() override;
  rt::Task<Transcript> transcribe(std::filesystem::path audio_path, std::optional<std::string> language) override;

 private:
  WhisperCppBackend(llm::WhisperOptions options, WhisperCppSettings settings);
  rt::Task<std::shared_ptr<whispercpp::Context>> load_context();

  std::string id_;
  llm::WhisperOptions options_;
  std::string repo_id_;
  int threads_;
  /// The model's thread budget: how many transcriptions run at once (the others queue).
  std::shared_ptr<rt::Semaphore> turns_;
  /// The model's slot; its jobs' failures pass as they are.
  rt::BackendFrame<whispercpp::Context, AudioError> frame_;
};

/// The transcript of a whisper.cpp run: segment texts untouched, times × 10 ms, the text the segments
/// joined without separator and trimmed; the language the one asked for, else the detected one.
Transcript to_transcript(whispercpp::Run run, const std::optional<std::string>& language);

/// The samples of a speech WAV, with the whisper.cpp backend's refusals (AudioError SttTranscriptionFailed).
std::vector<float> whisper_wav_samples(std::span<const std::uint8_t> bytes);

}  // namespace ploven::audio
