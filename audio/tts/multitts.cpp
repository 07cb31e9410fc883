#include "audio/tts/multitts.h"

#include "audio/wav/wav.h"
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

std::shared_ptr<MultiTtsBackend> MultiTtsBackend::create(TtsOptions options, std::shared_ptr<TtsPackage> package) {
  validate_tts_options(options);
  if (!package) package = default_tts_package();
  return std::shared_ptr<MultiTtsBackend>(new MultiTtsBackend(std::move(options), std::move(package)));
}

MultiTtsBackend::MultiTtsBackend(TtsOptions options, std::shared_ptr<TtsPackage> package)
    : id_("multitts:" + std::string(tts_model_text(options.model.value_or(TtsModelKind::Kokoro)))),
      options_(std::move(options)),
      package_(std::move(package)),
      slot_(std::make_shared<rt::Mutex<Slot>>()) {}

TtsPackageModel& MultiTtsBackend::get_or_load(Slot& slot, TtsPackage& package, TtsModelKind kind,
                                              const std::optional<std::filesystem::path>& cache_dir) {
  // The slot is keyed by kind: a call that names another model loads that one in place of the old.
  if (slot.model && slot.kind == kind) return *slot.model;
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
  slot.kind = kind;
  slot.model = std::move(model);
  return *slot.model;
}

rt::Task<void> MultiTtsBackend::load() {
  const TtsModelKind kind = options_.model.value_or(TtsModelKind::Kokoro);
  auto job = rt::spawn_blocking([slot = slot_, package = package_, kind, dir = options_.cache_dir] {
    // A blocking thread may wait for the lock: it holds up no runtime worker.
    auto guard = rt::block_on([](std::shared_ptr<rt::Mutex<Slot>> s) -> rt::Task<rt::MutexGuard<Slot>> {
      co_return co_await s->lock();
    }(slot));
    (void)get_or_load(*guard, *package, kind, dir);
  });
  try {
    co_await job;
  } catch (const AudioError& e) {
    if (e.is_tts()) throw tts_lifecycle_error(e);
    throw AudioError::backend(std::string("multitts load task panicked: ") + e.what());
  } catch (const std::exception& e) {
    throw AudioError::backend(std::string("multitts load task panicked: ") + e.what());
  }
}

rt::Task<void> MultiTtsBackend::unload() {
  auto guard = co_await slot_->lock();
  guard->model.reset();
  guard->kind.reset();
}

rt::Task<bool> MultiTtsBackend::is_loaded() {
  auto guard = co_await slot_->lock();
  co_return static_cast<bool>(guard->model);
}

rt::Task<AudioOutput> MultiTtsBackend::synthesize(std::string text, const TtsOptions& options) {
  if (text.empty()) throw AudioError::tts_synthesis("synthesize called with empty text");
  TtsOptions merged = merge_tts_options(options_, options);
  validate_tts_options(merged);
  const TtsModelKind kind = merged.model.value_or(TtsModelKind::Kokoro);
  std::optional<std::string> voice = merged.voice;
  if (!voice && kind == TtsModelKind::Kokoro) voice = "af_bella";
  auto job = rt::spawn_blocking([slot = slot_, package = package_, kind, dir = merged.cache_dir, text = std::move(text),
                                 voice = std::move(voice), language = merged.language] {
    auto guard = rt::block_on([](std::shared_ptr<rt::Mutex<Slot>> s) -> rt::Task<rt::MutexGuard<Slot>> {
      co_return co_await s->lock();
    }(slot));
    TtsPackageModel& model = get_or_load(*guard, *package, kind, dir);
    try {
      return model.synthesize(text, voice, language);
    } catch (const AudioError& e) {
      if (e.is_tts()) throw;
      throw AudioError::tts_synthesis(e.what());
    } catch (const std::exception& e) {
      throw AudioError::tts_synthesis(e.what());
    }
  });
  TtsPackageOutput output;
  try {
    output = co_await job;
  } catch (const AudioError& e) {
    if (e.is_tts()) throw;
    throw AudioError::tts_synthesis(std::string("synthesis task panicked: ") + e.what());
  } catch (const std::exception& e) {
    throw AudioError::tts_synthesis(std::string("synthesis task panicked: ") + e.what());
  }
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
