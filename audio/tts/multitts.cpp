#include "audio/tts/multitts.h"

#include <mutex>

#include "audio/wav/wav.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio {

namespace {

class NoPackage final : public TtsPackage {
 public:
  std::shared_ptr<TtsPackageModel> load(TtsModelKind, const std::optional<std::string>&) override {
    throw AudioError::tts_engine_not_available(
        "the multi-model TTS package (Kokoro, VibeVoice, Qwen3-TTS) is not part of this build of ploven");
  }
};

template <class T>
void take(std::optional<T>& out, const std::optional<T>& call) {
  if (call) out = call;
}

}  // namespace

std::shared_ptr<TtsPackage> default_tts_package() {
  static const std::shared_ptr<TtsPackage> package = std::make_shared<NoPackage>();
  return package;
}

void validate_tts_options(const TtsOptions& options) {
  if (options.voice && options.voice->empty()) throw AudioError::tts_invalid_options("voice must not be empty when specified");
  if (options.language && options.language->empty()) {
    throw AudioError::tts_invalid_options("language must not be empty when specified");
  }
  if (options.sample_rate && *options.sample_rate == 0) {
    throw AudioError::tts_invalid_options("sample_rate must be > 0 when specified");
  }
}

TtsOptions merge_tts_options(const TtsOptions& configured, const TtsOptions& call) {
  TtsOptions out = configured;
  take(out.model, call.model);
  take(out.model_id, call.model_id);
  take(out.voice, call.voice);
  take(out.language, call.language);
  take(out.sample_rate, call.sample_rate);
  take(out.speed, call.speed);
  take(out.response_format, call.response_format);
  take(out.cache_dir, call.cache_dir);
  take(out.speaker_id, call.speaker_id);
  return out;
}

namespace {

// A failure of a load's job, or of a synthesis's, that is not a Tts error is the job's own.
constexpr rt::Failures<AudioError> kJobFailures{&AudioError::backend, "multitts load task panicked: ",
                                                [](const AudioError& e) { return e.is_tts(); }};
// A failed load reports a speech error of its own in the lifecycle's words.
constexpr rt::LoadFailures<AudioError> kLoadFailures{[](const AudioError& e) { return e.is_tts(); },
                                                     &tts_lifecycle_error};
constexpr rt::Failures<AudioError> kSynthesisFailures{&AudioError::tts_synthesis, "synthesis task panicked: ",
                                                      [](const AudioError& e) { return e.is_tts(); }};

}  // namespace

std::shared_ptr<MultiTtsBackend> MultiTtsBackend::create(TtsOptions options, std::shared_ptr<TtsPackage> package) {
  validate_tts_options(options);
  if (!package) package = default_tts_package();
  return std::shared_ptr<MultiTtsBackend>(new MultiTtsBackend(std::move(options), std::move(package)));
}

/// A loaded package model; one synthesis at a time has it (a blocking thread waits for `turn`).
struct MultiTtsBackend::Engine {
  TtsModelKind kind;
  std::shared_ptr<TtsPackageModel> model;
  std::mutex turn;
};

MultiTtsBackend::MultiTtsBackend(TtsOptions options, std::shared_ptr<TtsPackage> package)
    : id_("multitts:" + std::string(tts_model_text(options.model.value_or(TtsModelKind::Kokoro82m)))),
      options_(std::move(options)),
      package_(std::move(package)),
      frame_(rt::UnloadPolicy::Wait, "the multi-model TTS model",
             [this] { return load_engine(options_.model.value_or(TtsModelKind::Kokoro82m), options_.cache_dir); },
             kJobFailures, kLoadFailures) {}

namespace {

/// The package's load of `kind`; its failure as TtsModelLoad (a Tts error of its own passes as it is).
std::shared_ptr<TtsPackageModel> load_package_model(TtsPackage& package, TtsModelKind kind,
                                                    const std::optional<std::filesystem::path>& cache_dir) {
  std::optional<std::string> dir;
  if (cache_dir) dir = cache_dir->string();
  std::shared_ptr<TtsPackageModel> model;
  try {
    model = package.load(kind, dir);
  } catch (const AudioError& e) {
    if (e.is_tts()) throw;
    throw AudioError::tts_model_load(e.what());
  } catch (const std::exception& e) {
    throw AudioError::tts_model_load(e.what());
  }
  if (!model) throw AudioError::tts_model_load("the package returned no model");
  return model;
}

}  // namespace

rt::Task<std::shared_ptr<MultiTtsBackend::Engine>> MultiTtsBackend::load_engine(
    TtsModelKind kind, std::optional<std::filesystem::path> cache_dir) {
  auto job = [package = package_, kind, cache_dir] {
    auto engine = std::make_shared<Engine>();
    engine->kind = kind;
    engine->model = load_package_model(*package, kind, cache_dir);
    return engine;
  };
  co_return co_await frame_.run(rt::CancelToken(), std::move(job));
}

rt::Task<MultiTtsBackend::Lease> MultiTtsBackend::lease(TtsModelKind kind,
                                                        std::optional<std::filesystem::path> cache_dir,
                                                        rt::CancelToken token) {
  auto load = [this, kind, cache_dir] { return load_engine(kind, cache_dir); };
  for (;;) {
    std::optional<Lease> leased = co_await frame_.lease(token, load);
    if ((*leased)->kind == kind) co_return std::move(*leased);
    // The slot holds another kind's model: it goes once its work in flight has ended.
    leased.reset();
    co_await frame_.unload();
  }
}

rt::Task<void> MultiTtsBackend::load() {
  rt::Task<Lease> leasing = lease(options_.model.value_or(TtsModelKind::Kokoro82m), options_.cache_dir, rt::CancelToken());
  rt::Task<Lease> loading = frame_.in_load(std::move(leasing));
  (void)co_await std::move(loading);
}

rt::Task<void> MultiTtsBackend::unload() { return frame_.unload(); }

rt::Task<bool> MultiTtsBackend::is_loaded() { return frame_.is_loaded(); }

namespace {

struct SynthesisRequest {
  std::string text;
  std::optional<std::string> voice;
  std::optional<std::string> language;
};

/// The model's synthesis of `request` once the model is free; its failure as TtsSynthesis (a Tts error of
/// its own, and a stop, pass as they are).
template <class Engine>
TtsPackageOutput synthesize_on(Engine& engine, const SynthesisRequest& request, const rt::CancelToken& token) {
  const std::lock_guard turn(engine.turn);
  if (!token.step()) throw rt::Cancelled();
  try {
    return engine.model->synthesize(request.text, request.voice, request.language, token);
  } catch (const AudioError& e) {
    if (e.is_tts()) throw;
    throw AudioError::tts_synthesis(e.what());
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    throw AudioError::tts_synthesis(e.what());
  }
}

}  // namespace

rt::Task<AudioOutput> MultiTtsBackend::synthesize(std::string text, TtsOptions options) {
  if (text.empty()) throw AudioError::tts_synthesis("synthesize called with empty text");
  TtsOptions merged = merge_tts_options(options_, options);
  validate_tts_options(merged);
  const TtsModelKind kind = merged.model.value_or(TtsModelKind::Kokoro82m);
  std::optional<std::string> voice = merged.voice;
  if (!voice && kind == TtsModelKind::Kokoro82m) voice = "af_bella";
  // The call's token: cancelled when the call goes, polled by the synthesis.
  const rt::CancelToken token;
  rt::Task<Lease> leasing = lease(kind, merged.cache_dir, token);
  auto leased = std::make_shared<Lease>(co_await std::move(leasing));
  // The lease travels with the job: the synthesis is work in flight on the model until the job ends.
  auto job = [leased, request = SynthesisRequest{std::move(text), std::move(voice), merged.language}](
                 const rt::CancelToken& token) { return synthesize_on(**leased, request, token); };
  leased.reset();
  const TtsPackageOutput output = co_await frame_.run(token, std::move(job), kSynthesisFailures);
  AudioOutput out;
  const std::uint16_t channels = output.channels == 0 ? 1 : output.channels;
  out.bytes = encode_wav_pcm16(output.samples, output.sample_rate, channels);
  if (output.sample_rate != 0) {
    out.duration_seconds =
        static_cast<float>(static_cast<double>(output.samples.size()) / channels / output.sample_rate);
  }
  out.sample_rate = output.sample_rate;
  out.channels = channels;
  out.format = AudioFormat::Wav;
  co_return out;
}

}  // namespace ploven::audio
