// The Spark backend: engine build, bundle fetch, one-shot and streaming synthesis.

#include "audio/tts/spark/spark.h"

#include <atomic>
#include <string_view>

#include "audio/license.h"
#include "audio/tts/spark/prompt.h"
#include "audio/wav/wav.h"
#include "local/torch/backend.h"
#include "model-cache/cache.h"
#include "model-cache/fetch.h"
#include "platform/runtime/backend_frame.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/tracing/tracing.h"

namespace ploven::audio::spark {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kGlobalTokens = 32;
constexpr std::size_t kChunkTokens = 8;
constexpr std::size_t kTokenChannelSize = 64;
constexpr std::size_t kChunkChannelSize = 4;
constexpr std::uint32_t kSampleRate = 16000;
constexpr const char* kLicense = "CC-BY-NC-SA-4.0";

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

}  // namespace

AudioError to_tts_error(const AudioError& error) {
  using Family = AudioError::Family;
  if (error.is_tts()) return error;
  if (error.is_download() || error.code() == AudioError::Code{Family::Spark, AudioError::Kind::Config}) {
    return AudioError::tts_model_load(error.what());
  }
  switch (error.family()) {
    case Family::Tokenizer: return AudioError::tts_synthesis(std::string("tokenizer: ") + error.what());
    case Family::BiCodec: return AudioError::tts_synthesis(std::string("bicodec: ") + error.what());
    default: return AudioError::tts_synthesis(error.what());
  }
}

const BiCodecFactory& bicodec_factory() { return local::torch::entry_as<BiCodecFactory>(kBiCodecEntry); }

namespace {

std::atomic<std::uint64_t> steps_checked{0};

}  // namespace

bool generation_step(const rt::CancelToken& token) noexcept {
  steps_checked.fetch_add(1, std::memory_order_relaxed);
  return token.step();
}

std::uint64_t generation_steps() noexcept { return steps_checked.load(std::memory_order_relaxed); }

// ---- the bundle ----

namespace {

// Files of the bundle, from the cache or the hub, all at once: the first failure stops the others, as a
// dropped load stops all.
rt::Task<std::vector<fs::path>> fetch_bundle_files(model_cache::FileStore store, std::string model_id,
                                                   std::optional<std::string> revision, std::string key,
                                                   std::vector<std::string> files) {
  rt::Task<std::vector<fs::path>> fetch = model_cache::fetch_failing_as(
      model_cache::fetch_repository_files(std::move(store), std::move(model_id), std::move(revision), files, {},
                                          rt::CancelToken(), model_cache::FetchOrder::Parallel),
      [key](const model_cache::FetchError& error) {
        return error.setup_failed() ? AudioError::download_cache_dir(error.what())
                                    : AudioError::download_failed(key, error.file(), error.what());
      });
  const std::vector<fs::path> paths = co_await std::move(fetch);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::error_code ignored;
    if (!fs::exists(paths[i], ignored)) throw AudioError::download_file_missing(key, files[i]);
  }
  co_return paths;
}

}  // namespace

rt::Task<fs::path> fetch_bundle(std::string model_id, std::optional<std::string> revision,
                                std::optional<model_cache::hub::HubConfig> hub, std::optional<fs::path> cache_dir) {
  if (blank(model_id)) throw AudioError::download_repo_id(model_id);
  const bool pinned = revision && !blank(*revision);
  // The name errors show; the hub is asked for the repository and the revision apart.
  const std::string key = pinned ? model_id + "@" + *revision : model_id;
  const std::optional<std::string> asked = pinned ? revision : std::nullopt;
  const model_cache::FileStore store = model_cache::FileStore::in_model_cache_at(std::move(cache_dir), std::move(hub));
  std::vector<std::string> files = {"LLM/tokenizer.json",    "LLM/added_tokens.json", "LLM/config.json",
                                    "LLM/model.safetensors", "BiCodec/config.yaml",   "BiCodec/model.safetensors"};
  std::vector<fs::path> paths = co_await fetch_bundle_files(store, model_id, asked, key, files);
  std::optional<fs::path> weights;
  for (const fs::path& path : paths) {
    if (path.filename() == "model.safetensors" && path.parent_path().filename() == "LLM") weights = path;
  }
  try {
    std::vector<std::string> index = {"LLM/model.safetensors.index.json"};
    co_await fetch_bundle_files(store, model_id, asked, key, std::move(index));
  } catch (const std::exception&) {
    // optional file
  }
  if (!weights) throw AudioError::download_file_missing(key, "LLM/model.safetensors");
  const fs::path llm_dir = weights->parent_path();
  if (llm_dir.empty() || llm_dir.parent_path().empty() || llm_dir == llm_dir.parent_path()) {
    throw AudioError::download_io(std::make_error_code(std::errc::no_such_file_or_directory),
                                 "LLM/model.safetensors has no two-level parent: " + weights->string());
  }
  const fs::path root = llm_dir.parent_path();
  PLOVEN_EVENT(tracing::Level::Info, "ploven_audio_tts::backends::spark::weights", "spark-tts: bundle ready",
               {"repo", model_id}, {"revision", revision.value_or("main")}, {"dir", "\"" + root.string() + "\""});
  co_return root;
}

namespace {

std::shared_ptr<const SparkEngine> build_engine(const fs::path& root, const SparkBuildSettings& settings,
                                                const std::string& backend_id, const std::string& model_id) {
  const fs::path llm_dir = root / "LLM";
  const SparkLlmConfig config = read_llm_config(llm_dir / "config.json");
  const std::vector<fs::path> shards = list_safetensors_shards(llm_dir);
  auto engine = std::make_shared<SparkEngine>();
  try {
    engine->tokenizer = local::tensorkit_llm::load_tokenizer(llm_dir / "tokenizer.json");
  } catch (const std::exception& error) {
    throw AudioError::tokenizer_load(error.what());
  }
  try {
    engine->llm = std::make_shared<rt::Mutex<std::unique_ptr<SparkLlm>>>(
        SparkLlm::load(shards, config, settings.generation));
  } catch (const std::exception& error) {
    throw AudioError::spark_llm(error.what());
  }
  const BiCodecFactory* factory = nullptr;
  try {
    factory = &bicodec_factory();
  } catch (const local::torch::TorchUnavailable& error) {
    throw AudioError::tts_engine_not_available("spark-tts needs the libtorch backend: " + std::string(error.what()));
  }
  engine->bicodec = factory->load(root, settings.codec);
  record_nc_license_notice(backend_id, model_id, kLicense);
  return engine;
}

}  // namespace

std::vector<float> decode_speech(const BiCodec& codec, const std::vector<std::uint32_t>& semantic,
                                 const std::vector<std::uint32_t>& global, const rt::CancelToken& cancel) {
  if (global.size() != kGlobalTokens) {
    throw AudioError::spark_bicodec("global tensor: expected " + std::to_string(kGlobalTokens) +
                                    " global ids, got " + std::to_string(global.size()));
  }
  const IdTensor s{semantic, {1, static_cast<std::int64_t>(semantic.size())}};
  const IdTensor g{global, {1, static_cast<std::int64_t>(kGlobalTokens), 1}};
  const StepCheck step = [&cancel] {
    if (!cancel.step()) throw rt::Cancelled();
  };
  try {
    return codec.detokenize(s, g, step).samples;
  } catch (const AudioError& error) {
    throw AudioError::spark_bicodec(error.what());
  } catch (const rt::Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    throw AudioError::spark_bicodec(std::string("forward pass failed: ") + error.what());
  }
}

// ---- the backend ----

namespace {

// The failure rule of the backend's jobs, one per stage (a cancellation stays one, an exhausted heap a
// std::bad_alloc). Every failure of a generation but a cancellation is the language model's.
constexpr rt::Failures<AudioError> kGenerationFailures{&AudioError::spark_llm, "",
                                                       [](const AudioError&) { return false; }};
// A decoding fails with the codec's errors (decode_speech's pass as they are); any other failure becomes one.
constexpr rt::Failures<AudioError> kDecodeFailures{&AudioError::spark_bicodec, ""};
// A failure of the engine's build that is not an audio error is the model load's.
constexpr rt::Failures<AudioError> kBuildFailures{&AudioError::tts_model_load, ""};
// A failed build (its fetch or its job) reports the speech error of its stage.
constexpr rt::LoadFailures<AudioError> kLoadFailures{[](const AudioError& error) { return !error.is_tts(); },
                                                     &to_tts_error};

}  // namespace

SparkTtsBackend::SparkTtsBackend(SparkTtsConfig config, std::shared_ptr<SparkEngineSlot> slot,
                                 SparkBuildSettings settings)
    : id_("spark-tts:" + config.model_id),
      config_(std::move(config)),
      settings_(std::move(settings)),
      frame_(slot ? std::move(slot) : std::make_shared<SparkEngineSlot>(rt::UnloadPolicy::Release),
             [this] { return build(); }, kGenerationFailures, kLoadFailures) {}

rt::Task<bool> SparkTtsBackend::is_loaded() { return frame_.is_loaded(); }

rt::Task<TtsVoice> SparkTtsBackend::clone_voice(VoiceCloneSpec request) {
  (void)request;
  throw AudioError::tts_unsupported("voice cloning requires wav2vec2-XLS-R; pending separate port");
  co_return TtsVoice{};
}

rt::Task<SparkEngineSlot::Lease> SparkTtsBackend::lease(rt::CancelToken token) {
  // The build a lease runs is the backend's load: its failure is the load's.
  return frame_.in_load(frame_.lease(std::move(token)));
}

rt::Task<std::shared_ptr<const SparkEngine>> SparkTtsBackend::engine() {
  const SparkEngineSlot::Lease built = co_await lease(rt::CancelToken());
  co_return built.engine();
}

rt::Task<std::shared_ptr<const SparkEngine>> SparkTtsBackend::build() const {
  fs::path root;
  if (config_.model_dir) {
    root = *config_.model_dir;
  } else {
    root = co_await fetch_bundle(config_.model_id, config_.revision, settings_.hub, settings_.cache_dir);
  }
  auto job = [root, settings = settings_, id = id_, model_id = config_.model_id] {
    return build_engine(root, settings, id, model_id);
  };
  rt::Task<std::shared_ptr<const SparkEngine>> building = frame_.run(rt::CancelToken(), std::move(job), kBuildFailures);
  co_return co_await std::move(building);
}

rt::Task<AudioOutput> SparkTtsBackend::synthesize(std::string text, TtsOptions options) {
  (void)options;
  // The synthesis's token: its generation and its decoding stop at their next step once it is
  // cancelled, which the call's going away does.
  const rt::CancelToken cancel;
  const SparkEngineSlot::Lease lease = co_await this->lease(cancel);
  const std::shared_ptr<const SparkEngine>& engine = lease.engine();
  std::vector<float> samples;
  try {
    const std::vector<std::uint32_t> prompt = build_prompt_ids(*engine->tokenizer, text);
    std::vector<std::uint32_t> ids;
    {
      // The lock travels with the generation: a caller that goes away (a cancelled task) cancels it, and
      // the lock is released once the generation thread has stopped (within one step).
      using Guard = rt::MutexGuard<std::unique_ptr<SparkLlm>>;
      auto held = std::make_shared<Guard>(co_await engine->llm->lock());
      auto job = [engine, held, prompt](const rt::CancelToken& token) mutable {
        struct Release {
          std::shared_ptr<Guard>& held;
          ~Release() { held.reset(); }
        } release{held};
        return (**held)->generate(prompt, nullptr, token);
      };
      held.reset();
      ids = co_await frame_.run(cancel, std::move(job));
    }
    if (ids.size() < prompt.size()) {
      throw AudioError::spark_llm("generate returned " + std::to_string(ids.size()) + " ids which is shorter than prompt (" +
                            std::to_string(prompt.size()) + ")");
    }
    const SpeechCodes codes = extract_speech_codes(*engine->tokenizer, std::span(ids).subspan(prompt.size()));
    if (codes.global.size() != kGlobalTokens) throw AudioError::spark_global_token_count(codes.global.size());
    auto job = [engine, codes](const rt::CancelToken& token) {
      return decode_speech(*engine->bicodec, codes.semantic, codes.global, token);
    };
    samples = co_await frame_.run(cancel, std::move(job), kDecodeFailures);
  } catch (const AudioError& error) {
    throw to_tts_error(error);
  }
  AudioOutput out;
  out.bytes = encode_wav_pcm16(samples, kSampleRate, 1);
  out.sample_rate = kSampleRate;
  out.channels = 1;
  out.format = AudioFormat::Wav;
  co_return out;
}

// ---- streaming ----

namespace {

/// Ids from the generation thread to the producer: at most 64 waiting. The thread blocks while it is
/// full; closing the receiving end (the producer's early end) or the generation's token fails the
/// thread's next send, and the thread's end (its sender dropped) ends the producer's receive.
using TokenSender = rt::bounded::Sender<std::uint32_t>;
using TokenReceiver = rt::bounded::Receiver<std::uint32_t>;

/// One item of the consumer's channel.
struct ChunkItem {
  std::optional<AudioChunk> chunk;
  std::optional<AudioError> error;
};

/// The producer's end of the bounded chunk channel.
class ChunkSender {
 public:
  explicit ChunkSender(rt::bounded::Sender<ChunkItem> tx) : tx_(std::move(tx)) {}
  /// `co_await send(...)`: waits for room; false when the consumer is gone.
  rt::bounded::Sender<ChunkItem>::Send send(std::optional<AudioChunk> chunk, std::optional<AudioError> error) const {
    return tx_.send(ChunkItem{std::move(chunk), std::move(error)});
  }

 private:
  rt::bounded::Sender<ChunkItem> tx_;
};

class ChunkStream final : public AsyncStream<AudioChunk> {
 public:
  // Dropping it fails the producer's waiting and later sends, and cancels the synthesis's token: the
  // generation and a decoding in flight stop at their next step.
  ChunkStream(rt::bounded::Receiver<ChunkItem> rx, rt::CancelToken cancel)
      : rx_(std::move(rx)), stop_(std::move(cancel)) {}
  rt::Task<std::optional<AudioChunk>> next() override {
    if (ended_) co_return std::nullopt;
    std::optional<ChunkItem> item = co_await rx_.recv();
    if (!item) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (item->error) {
      ended_ = true;
      throw to_tts_error(*item->error);
    }
    co_return std::move(item->chunk);
  }

 private:
  rt::bounded::Receiver<ChunkItem> rx_;
  rt::CancelOnDrop stop_;
  bool ended_ = false;
};

// The decoding of one chunk on the blocking pool under `cancel`, by the decoding's failure rule (as the
// one-shot synthesis's): AudioError (SparkBicodec), or rt::Cancelled once `cancel` is. (The stream's tasks
// may outlive the backend, so they take the rule rather than its frame.)
rt::Task<std::vector<float>> decode_chunk(std::shared_ptr<const SparkEngine> engine, std::vector<std::uint32_t> semantic,
                                          std::vector<std::uint32_t> global, rt::CancelToken cancel) {
  auto job = [engine, semantic = std::move(semantic), global = std::move(global)](const rt::CancelToken& token) {
    return decode_speech(*engine->bicodec, semantic, global, token);
  };
  co_return co_await rt::on_blocking_pool_as(kDecodeFailures, std::move(cancel), std::move(job));
}

using LlmGuard = rt::MutexGuard<std::unique_ptr<SparkLlm>>;

rt::Task<void> run_generation(rt::CancelToken cancel, std::shared_ptr<LlmGuard> guard, TokenSender tokens,
                              std::vector<std::uint32_t> prompt) {
  auto job = [guard = std::move(guard), tokens = std::move(tokens), prompt = std::move(prompt)](
                 const rt::CancelToken& cancel) mutable {
    struct Finish {
      TokenSender& tokens;
      std::shared_ptr<LlmGuard>& guard;
      ~Finish() {
        guard.reset();  // the language model is free before the producer sees the end
        tokens = TokenSender();
      }
    } finish{tokens, guard};
    // A cancellation also wakes a send that waits for room.
    const TokenSink sink = [&](std::uint32_t id) { return tokens.blocking_send(id, cancel); };
    (**guard)->generate(prompt, &sink, cancel);
  };
  co_await rt::on_blocking_pool_as(kGenerationFailures, cancel, std::move(job));
}

// Runs the generation on a blocking thread, its ids going into `tokens` as they come; `cancel` stops it.
rt::JoinHandle<void> start_generation(rt::CancelToken cancel, std::shared_ptr<LlmGuard> guard, TokenSender tokens,
                                      std::vector<std::uint32_t> prompt) {
  return rt::spawn(run_generation(std::move(cancel), std::move(guard), std::move(tokens), std::move(prompt)));
}

// How the generation thread ended: nothing, or the language model's failure it is (a consumer that went
// away is none).
rt::Task<std::optional<AudioError>> join_generation(rt::JoinHandle<void>& job) {
  std::optional<AudioError> thread_failure;
  try {
    co_await job;
  } catch (const rt::Cancelled& error) {
    thread_failure = AudioError::spark_llm("generate_streaming join: " + std::string(error.what()));
  } catch (const AudioError& error) {
    if (std::string_view(error.what()).find("stream consumer dropped") == std::string_view::npos) thread_failure = error;
  } catch (const std::exception& error) {
    thread_failure = AudioError::spark_llm(error.what());  // a std::bad_alloc, which the rule lets through
  }
  co_return thread_failure;
}

// The producer's side of one streamed synthesis: the generated ids are decoded as they come, and once
// the global codes are known every `kChunkTokens` semantic codes leave as a chunk of audio.
struct SpeechChunks {
  SpeechChunks(std::shared_ptr<const SparkEngine> engine, ChunkSender& out, rt::CancelToken cancel)
      : engine(std::move(engine)), out(out), cancel(std::move(cancel)) {}

  std::shared_ptr<const SparkEngine> engine;
  ChunkSender& out;
  rt::CancelToken cancel;
  std::string decoded;
  std::vector<std::uint32_t> semantic;
  std::optional<std::vector<std::uint32_t>> global;
  std::size_t sent = 0;
  std::size_t last_global_count = 0;
  bool chunk_sent = false;
  bool consumer_gone = false;
  bool stopped = false;  // a decoding ended with the synthesis's cancellation
  std::optional<AudioError> failure;

  // Reads the ids until the generation ends, a step fails or the consumer goes away.
  rt::Task<void> read(TokenReceiver& tokens) {
    while (!failure && !consumer_gone && !stopped) {
      std::optional<std::uint32_t> id = co_await tokens.recv();
      if (!id) break;
      if (!take(*id)) continue;
      co_await send_full_chunks();
    }
  }

  // Adds one id to the decoded text; true once the text holds speech codes.
  bool take(std::uint32_t id) {
    try {
      decoded += engine->tokenizer->decode(std::span(&id, 1), false);
    } catch (const std::exception& error) {
      failure = AudioError::invalid_generation_output(error.what());
      return false;
    }
    SpeechCodes codes;
    try {
      codes = scan_speech_codes(decoded);
    } catch (const AudioError&) {
      return false;  // no semantic code yet
    }
    if (!global && codes.global.size() >= kGlobalTokens) {
      global.emplace(codes.global.begin(), codes.global.begin() + kGlobalTokens);
    }
    semantic = std::move(codes.semantic);
    last_global_count = codes.global.size();
    return true;
  }

  rt::Task<void> send_full_chunks() {
    while (global && semantic.size() >= sent + kChunkTokens) {
      std::vector<std::uint32_t> part(semantic.begin() + static_cast<std::ptrdiff_t>(sent),
                                      semantic.begin() + static_cast<std::ptrdiff_t>(sent + kChunkTokens));
      sent += kChunkTokens;
      std::vector<float> samples;
      try {
        samples = co_await decode_chunk(engine, std::move(part), *global, cancel);
      } catch (const AudioError& error) {
        failure = error;
        co_return;
      } catch (const rt::Cancelled&) {
        stopped = true;
        co_return;
      }
      std::optional<AudioChunk> chunk(AudioChunk{std::move(samples), std::nullopt, false});
      const bool delivered = co_await out.send(std::move(chunk), std::nullopt);
      if (!delivered) {
        consumer_gone = true;
        co_return;
      }
      chunk_sent = true;
    }
  }

  // After the generation: the last chunk (the codes not sent yet, or an empty final one), or the failure.
  rt::Task<void> finish(std::optional<AudioError> thread_failure) {
    if (!failure && thread_failure) failure = std::move(thread_failure);
    if (!failure && !global) failure = AudioError::spark_global_token_count(last_global_count);
    if (!failure) {
      if (semantic.size() > sent) {
        std::vector<std::uint32_t> tail(semantic.begin() + static_cast<std::ptrdiff_t>(sent), semantic.end());
        try {
          std::vector<float> samples = co_await decode_chunk(engine, std::move(tail), *global, cancel);
          std::optional<AudioChunk> chunk(AudioChunk{std::move(samples), std::nullopt, true});
          co_await out.send(std::move(chunk), std::nullopt);
          co_return;
        } catch (const AudioError& error) {
          failure = error;
        }
      } else if (chunk_sent) {
        std::optional<AudioChunk> chunk(AudioChunk{{}, std::nullopt, true});
        co_await out.send(std::move(chunk), std::nullopt);
        co_return;
      } else {
        failure = AudioError::no_semantic_tokens();
      }
    }
    co_await out.send(std::nullopt, std::move(failure));
  }
};

// `lease` is the stream's hold on the engine, `cancel` its token (cancelled when the stream is dropped).
rt::Task<void> stream_synthesis(std::string text, SparkEngineSlot::Lease lease, rt::CancelToken cancel,
                                ChunkSender out) {
  const std::shared_ptr<const SparkEngine> engine = lease.engine();
  std::vector<std::uint32_t> prompt;
  std::optional<AudioError> prompt_failure;
  try {
    prompt = build_prompt_ids(*engine->tokenizer, text);
  } catch (const AudioError& error) {
    prompt_failure = error;
  }
  if (prompt_failure) {
    co_await out.send(std::nullopt, std::move(prompt_failure));
    co_return;
  }
  auto guard = std::make_shared<LlmGuard>(co_await engine->llm->lock());
  auto [token_sender, tokens] = rt::bounded::channel<std::uint32_t>(kTokenChannelSize);
  // Leaving this frame early (the stream's task aborted) stops the generation within one step.
  const rt::CancelOnDrop stop_generation(cancel);
  rt::JoinHandle<void> job = start_generation(cancel, guard, std::move(token_sender), prompt);
  SpeechChunks chunks(engine, out, cancel);
  co_await chunks.read(tokens);
  // The thread's next send fails and it ends.
  if (chunks.failure || chunks.consumer_gone || chunks.stopped) tokens.close();
  std::optional<AudioError> thread_failure = co_await join_generation(job);
  if (chunks.consumer_gone || chunks.stopped || cancel.is_cancelled()) co_return;  // the stream is gone
  co_await chunks.finish(std::move(thread_failure));
}

}  // namespace

rt::Task<StreamPtr<AudioChunk>> SparkTtsBackend::synthesize_stream(std::string text, std::string hint,
                                                                   TtsOptions options) {
  (void)hint;
  (void)options;
  const rt::CancelToken cancel;
  SparkEngineSlot::Lease lease = co_await this->lease(cancel);
  record_nc_license_notice(id_, config_.model_id, kLicense);
  auto [tx, rx] = rt::bounded::channel<ChunkItem>(kChunkChannelSize);
  auto producer = rt::spawn(stream_synthesis(std::move(text), std::move(lease), cancel, ChunkSender(std::move(tx))));
  (void)producer;  // detached: it ends with its last item
  co_return std::make_unique<ChunkStream>(std::move(rx), cancel);
}

}  // namespace ploven::audio::spark
