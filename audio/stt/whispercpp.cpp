#include "audio/stt/whispercpp.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "audio/wav/wav.h"
#include "model-cache/cache.h"
#include "model-cache/fetch.h"
#include "platform/codec/text.h"
#include "platform/core/pool_policy.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::audio {

namespace {

constexpr std::string_view kTarget = "ploven_audio_stt::backends::whispercpp";

// A failed load reports a speech-recognition error of its own as the backend's failure with its text.
constexpr rt::LoadFailures<AudioError> kLoadFailures{[](const AudioError& e) { return e.is_stt(); },
                                                     [](const AudioError& e) { return AudioError::backend(e.what()); }};

/// A run's turn in the model's queue, held until the run ends (the semaphore outlives the permit).
struct RunTurn {
  std::shared_ptr<rt::Semaphore> turns;
  rt::Permit permit;
};

}  // namespace

std::string whisper_model_file(llm::WhisperModel model) {
  return "ggml-" + std::string(llm::whisper_model_name(model)) + ".bin";
}

std::vector<float> whisper_wav_samples(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 44) throw AudioError::stt_transcription_failed("audio file too small to be a valid WAV");
  try {
    return decode_speech_wav(bytes);
  } catch (const AudioError& e) {
    if (e.code() == AudioError::Code{AudioError::Family::Wav, AudioError::Kind::Layout}) {
      throw AudioError::stt_transcription_failed(std::string("audio file is not 16 kHz mono 16-bit PCM WAV: ") + e.what());
    }
    throw AudioError::stt_transcription_failed(std::string("audio file is not a valid WAV (") + e.what() + ")");
  }
}

Transcript to_transcript(whispercpp::Run run, const std::optional<std::string>& language) {
  Transcript out;
  std::string text;
  out.segments.reserve(run.segments.size());
  for (auto& segment : run.segments) {
    text += segment.text;
    const auto ms = [](std::int64_t centis) { return centis > 0 ? static_cast<std::uint64_t>(centis) * 10 : 0; };
    out.segments.push_back({std::move(segment.text), ms(segment.t0), ms(segment.t1)});
  }
  out.text = std::string(codec::trim_ascii_whitespace(text));
  out.language = language ? language : std::move(run.detected_language);
  return out;
}

std::shared_ptr<WhisperCppBackend> WhisperCppBackend::create(llm::WhisperOptions options, WhisperCppSettings settings) {
  if (options.device && options.device->empty()) {
    throw AudioError::stt_invalid_options("device must not be empty when specified");
  }
  if (options.language && options.language->empty()) {
    throw AudioError::stt_invalid_options("language must not be empty when specified");
  }
  return std::shared_ptr<WhisperCppBackend>(new WhisperCppBackend(std::move(options), std::move(settings)));
}

WhisperCppBackend::WhisperCppBackend(llm::WhisperOptions options, WhisperCppSettings settings)
    : id_("whispercpp:" + std::string(llm::whisper_model_name(options.model))),
      options_(std::move(options)),
      repo_id_(std::move(settings.repo_id)),
      threads_(static_cast<int>(pool::configured_threads(settings.threads > 0 ? static_cast<unsigned>(settings.threads) : 0))),
      turns_(std::make_shared<rt::Semaphore>(pool::concurrent_runs(static_cast<unsigned>(threads_)))),
      frame_(rt::UnloadPolicy::Release, "the whisper.cpp model", [this] { return load_context(); }, {},
             kLoadFailures) {}

rt::Task<std::shared_ptr<whispercpp::Context>> WhisperCppBackend::load_context() {
  if (!whispercpp::available()) throw AudioError::stt_engine_unavailable(whispercpp::unavailable_reason());

  const std::string file = whisper_model_file(options_.model);
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "downloading whisper model", {"repo", repo_id_}, {"file", file});
  // A dropped load stops the download, and reaches the caller as the cancellation it is; the task is made
  // before it is awaited (coroutine rules, DEVELOPERS.md).
  rt::Task<std::filesystem::path> fetch = model_cache::fetch_failing_as(
      model_cache::fetch_repository_file(model_cache::FileStore::in_model_cache_at(options_.cache_dir), repo_id_,
                                         std::nullopt, file),
      [](const model_cache::FetchError& e) { return AudioError::stt_model_load_failed(e.what()); });
  const std::filesystem::path path = co_await std::move(fetch);
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "loading whisper.cpp model",
               {"model", llm::whisper_model_name(options_.model)}, {"path", path.string()});
  std::string text = path.string();
  if (!codec::is_valid_utf8(text)) throw AudioError::stt_model_load_failed("model path contains invalid UTF-8");
  // Context creation reads the whole model: on the blocking pool, within the slot's turn.
  auto job = [text = std::move(text)] { return whispercpp::create_context(text); };
  co_return co_await frame_.run(rt::CancelToken(), std::move(job));
}

rt::Task<void> WhisperCppBackend::load() { return frame_.load(); }

rt::Task<void> WhisperCppBackend::unload() { return frame_.unload(); }

rt::Task<bool> WhisperCppBackend::is_loaded() { return frame_.is_loaded(); }

rt::Task<Transcript> WhisperCppBackend::transcribe(std::filesystem::path audio_path, std::optional<std::string> language) {
  std::optional<std::string> effective = language ? std::move(language) : options_.language;
  // whisper.cpp takes the code as a C string: a NUL inside it would silently cut it short.
  if (effective && effective->find('\0') != std::string::npos) {
    throw AudioError::stt_invalid_options("language must not contain a NUL character");
  }
  // Read and check the file first: a missing or malformed file never starts a download.
  // A plain blocking job, not a native one: the native jobs running are the transcriptions.
  auto read_job = rt::spawn_blocking([path = std::move(audio_path)] {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = read_file_bytes(path);
    } catch (const std::system_error& e) {
      throw AudioError::stt_io(e.code(), e.code().message());
    }
    return whisper_wav_samples(bytes);
  });
  std::vector<float> samples = co_await read_job;
  const rt::CancelToken cancel;
  // The lease counts the run as work in flight on the slot until it ends.
  auto lease = co_await frame_.lease(cancel);
  std::shared_ptr<whispercpp::Context> context = lease.engine();
  // Runs beyond the model's thread budget wait here for their turn, in arrival order: every run brings
  // its own ggml threads, and more of them than cores only slows every run down.
  std::optional<rt::Permit> permit = co_await turns_->acquire();
  if (!permit) throw AudioError::stt_transcription_failed("the model's transcription queue is closed");
  auto turn = std::make_shared<RunTurn>(RunTurn{turns_, std::move(*permit)});
  // A caller that stops waiting cancels the run, which whisper.cpp stops within one graph node.
  auto run_job = [context = std::move(context), samples = std::move(samples), effective, turn = std::move(turn),
                  threads = threads_](const rt::CancelToken& cancel) mutable {
    whispercpp::Run run = whispercpp::run(*context, samples, effective, threads, cancel);
    return to_transcript(std::move(run), effective);
  };
  co_return co_await frame_.run(cancel, std::move(run_job));
}

}  // namespace ploven::audio
