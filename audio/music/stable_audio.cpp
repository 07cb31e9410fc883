/*
 * Turns a text prompt and a duration into interleaved 44.1 kHz stereo samples, as one WAV buffer
 * or as a stream of chunks. Loading reads the tokenizer, finds the checkpoint, builds the networks
 * and hands everything to `assemble`, which pairs them with the variant's sampler. A generation
 * checks the request, encodes the prompt under the conditioner's lock, then samples and decodes on
 * the blocking pool without that lock. The WAV path and the stream path both go through
 * `generate_pcm`; the stream's producer cuts the finished samples into chunks. Leases keep the
 * shared parts in use while a job runs, and one cancel token follows a generation from prompt to
 * sampler.
 */
#include "audio/music/stable_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <variant>

#include "audio/music/blocking.h"
#include "audio/wav/wav.h"
#include "local/tokenizer/tokenizer.h"
#include "local/torch/backend.h"
#include "model-cache/fetch.h"
#include "platform/codec/float_text.h"
#include "platform/codec/text.h"
#include "platform/codec/json.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/tracing/tracing.h"
#include "platform/core/file_read.h"

namespace ploven::audio {

using stable_audio::Dtype;

namespace {

constexpr std::string_view kWeightsTarget = "ploven_audio_music::backends::stable_audio::weights";
constexpr float kMaxDuration = 60.0f;
constexpr float kLatentFramesPerSecond = 86.0f;
constexpr std::size_t kLatentChannels = 64;

std::string float_text(float value) { return codec::format_float(value, codec::FloatLayout::Plain); }

// Looks up the network factory in the libtorch backend library and turns that library's absence
// into the audio error callers expect. `load` calls it first, so a missing engine is reported
// before any file is read or fetched.
const stable_audio::NetworkFactory& network_factory() {
  try {
    return local::torch::entry_as<stable_audio::NetworkFactory>(stable_audio::kNetworkEntry);
  } catch (const local::torch::TorchUnavailable&) {
    throw AudioError::music_engine_unavailable();
  }
}

// The T5 tokenizer with fixed-length right padding and right truncation installed.
local::tokenizer::Tokenizer load_tokenizer(const std::filesystem::path& path, std::size_t max_length,
                                           std::uint64_t pad_id) {
  // Token ids are 32-bit in the tokenizer's output, so a wider pad id from the architecture could
  // not be represented. This check stands outside the try block, so its message does not get the
  // "tokenizer load failed" prefix.
  if (pad_id > std::numeric_limits<std::uint32_t>::max()) {
    throw AudioError::music_tensor("pad token id " + std::to_string(pad_id) + " does not fit in 32 bits");
  }
  try {
    std::string text;
    try {
      text = files::read_regular_file(path);
    } catch (const files::FileReadError& e) {
      // A read failure is rethrown as a tokenizer error so that the outer handler below wraps it
      // like a parse or format failure, under the same prefix.
      throw local::tokenizer::TokenizerError::io(path, e.reason());
    }
    codec::Json root = codec::parse_json(text);
    if (!root.is_object()) throw local::tokenizer::TokenizerError::format("the file is not a JSON object");
    // The settings are written into the parsed JSON before the tokenizer is built, replacing any
    // padding or truncation the file carries. Each encoding then has exactly `max_length` ids:
    // with a length of 64, a prompt of 5 ids gets 59 pad ids on the right, and one of 100 ids is
    // cut to its first 64.
    codec::Json::Object padding;
    codec::Json::Object fixed;
    fixed.insert_or_assign("Fixed", codec::Json(max_length));
    padding.insert_or_assign("strategy", codec::Json(std::move(fixed)));
    padding.insert_or_assign("direction", "Right");
    padding.insert_or_assign("pad_to_multiple_of", nullptr);
    padding.insert_or_assign("pad_id", codec::Json(pad_id));
    padding.insert_or_assign("pad_type_id", codec::Json(0));
    padding.insert_or_assign("pad_token", "<pad>");
    codec::Json::Object truncation;
    truncation.insert_or_assign("max_length", codec::Json(max_length));
    truncation.insert_or_assign("stride", codec::Json(0));
    truncation.insert_or_assign("strategy", "LongestFirst");
    truncation.insert_or_assign("direction", "Right");
    root.as_object().insert_or_assign("padding", codec::Json(std::move(padding)));
    root.as_object().insert_or_assign("truncation", codec::Json(std::move(truncation)));
    return local::tokenizer::Tokenizer::from_json(codec::to_json_string(root));
  } catch (const std::exception& e) {
    throw AudioError::music_tensor(std::string("tokenizer load failed: ") + e.what());
  }
}

using StreamItem = std::variant<AudioChunk, std::exception_ptr>;

// The consumer's end of a generation stream. It owns the receiver, the abort handle of the
// producer task and the token that the generation runs under, so dropping the stream ends all the
// work behind it.
class ChunkReceiverStream final : public AsyncStream<AudioChunk> {
 public:
  explicit ChunkReceiverStream(rt::bounded::Receiver<StreamItem> receiver) : receiver_(std::move(receiver)) {}
  ~ChunkReceiverStream() override {
    // The producer stops at its next send (the receiver goes with this stream); its generation's token
    // is cancelled, so the sampler stops before its next step.
    token_.cancel();
    producer_.abort();
  }
  // The producer receives a copy of this token. Copies share one cancellation state, which is how
  // the destructor reaches a sampler already running on the blocking pool.
  const rt::CancelToken& token() const noexcept { return token_; }
  void set_producer(rt::AbortHandle producer) { producer_ = std::move(producer); }

  // Yields chunks until the channel closes or an error item arrives. Either one sets `done_`, so
  // an error is thrown once and later calls return nothing without touching the channel again.
  rt::Task<std::optional<AudioChunk>> next() override {
    if (done_) co_return std::nullopt;
    std::optional<StreamItem> item = co_await receiver_.recv();
    if (!item) {
      done_ = true;
      co_return std::nullopt;
    }
    if (auto* error = std::get_if<std::exception_ptr>(&*item)) {
      done_ = true;
      std::rethrow_exception(*error);
    }
    co_return std::get<AudioChunk>(std::move(*item));
  }

 private:
  rt::bounded::Receiver<StreamItem> receiver_;
  rt::AbortHandle producer_;
  rt::CancelToken token_;
  bool done_ = false;
};

}  // namespace

// What generations share. `assemble` fills the fields before the backend is constructed, and they
// are only read afterwards, so they need no lock; the tokenizer alone sits behind a mutex.
struct StableAudio::Parts {
  StableAudioVariant variant = StableAudioVariant::Small;
  Dtype dtype = Dtype::F32;
  std::shared_ptr<const stable_audio::Network> network;
  std::shared_ptr<const stable_audio::Sampler> sampler;
  rt::Mutex<local::tokenizer::Tokenizer> conditioner;

  Parts(local::tokenizer::Tokenizer tokenizer) : conditioner(std::move(tokenizer)) {}
};

std::string_view stable_audio_repository(StableAudioVariant variant) noexcept {
  return variant == StableAudioVariant::Open10 ? "stabilityai/stable-audio-open-1.0"
                                               : "stabilityai/stable-audio-open-small";
}

std::string_view stable_audio_model_id(StableAudioVariant variant) noexcept {
  return variant == StableAudioVariant::Open10 ? "stable-audio:open-1.0" : "stable-audio:small";
}

std::optional<StableAudioVariant> parse_stable_audio_variant(std::string_view name) {
  const std::string low = codec::ascii_lower(name);
  if (low == "small" || low == "stable-audio-open-small") return StableAudioVariant::Small;
  if (low == "1.0" || low == "open-1.0" || low == "stable-audio-open-1.0") return StableAudioVariant::Open10;
  return std::nullopt;
}

std::optional<Dtype> parse_stable_audio_dtype(std::string_view name) {
  const std::string low = codec::ascii_lower(name);
  if (low == "f32" || low == "float32") return Dtype::F32;
  // f16 is a recognised name here, although `StableAudio::load` refuses it. The caller therefore
  // gets the specific "not supported" error rather than an unknown-name result.
  if (low == "f16" || low == "float16") return Dtype::F16;
  if (low == "bf16" || low == "bfloat16") return Dtype::BF16;
  return std::nullopt;
}

void validate_stable_audio_request(std::string_view prompt, float duration_seconds) {
  // Trimming serves the check only: a prompt of nothing but tabs or newlines is refused, while an
  // accepted prompt goes to the tokenizer with its white space intact.
  if (codec::trim_unicode_whitespace(prompt).empty()) throw AudioError::music_invalid_input("prompt is empty");
  // `isfinite` rejects NaN and both infinities; the negated comparison rejects zero and negative
  // values. Later arithmetic on the duration relies on this.
  if (!std::isfinite(duration_seconds) || !(duration_seconds > 0.0f)) {
    throw AudioError::music_invalid_input("duration_seconds must be positive and finite, got " +
                                          float_text(duration_seconds));
  }
  // The cap is inclusive: exactly 60 seconds passes here, though the loaded model's own position
  // limit may still refuse it in `generate_pcm`.
  if (duration_seconds > kMaxDuration) {
    throw AudioError::music_invalid_input("duration_seconds " + float_text(duration_seconds) +
                                          " exceeds Stable Audio cap of " + float_text(kMaxDuration) + "s");
  }
}

std::uint64_t stable_audio_latent_frames(float duration_seconds) noexcept {
  // Rounding up makes the latents cover the whole duration: 0.5 s gives 43 frames, and 0.01 s
  // gives 0.86, hence 1 frame rather than none.
  const float frames = std::ceil(duration_seconds * kLatentFramesPerSecond);
  // Written as a negated comparison so that NaN also lands here and gives 0.
  if (!(frames > 0.0f)) return 0;
  // The bound is 2^64, the first float that no longer fits. Converting such a value to a 64-bit
  // integer is undefined behaviour in C++, so it is saturated before the cast.
  if (frames >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

std::vector<float> run_stable_audio_pipeline(const stable_audio::Sampler& sampler, std::uint64_t seed,
                                             std::span<const float> tokens, const stable_audio::Network& network,
                                             float duration_seconds, const std::atomic<bool>* cancelled,
                                             const rt::CancelToken* token, std::atomic<std::uint64_t>* steps_taken) {
  try {
    const std::uint64_t frames64 = stable_audio_latent_frames(duration_seconds);
    const std::size_t max_positions = network.architecture().dit.max_positions;
    // `generate_pcm` makes the same comparison earlier and reports it as invalid input. Repeating
    // it here covers callers that run this function directly.
    if (frames64 > max_positions) {
      // The rotary tables bound the sequence the transformer takes.
      throw AudioError::music_tensor("rotary table range: sequence of " + std::to_string(frames64) +
                                     " positions exceeds the table's " + std::to_string(max_positions) + " rows");
    }
    const auto frames = static_cast<std::size_t>(frames64);
    const std::size_t channels = network.architecture().dit.io_channels;
    const float seconds_total = duration_seconds;
    const std::vector<std::size_t> shape{1, channels, frames};
    // The callback the sampler uses to evaluate the transformer at a noise level. It captures
    // locals by reference, so it must not be kept beyond this call.
    stable_audio::Denoiser denoiser = [&](std::span<const float> x, float sigma) {
      // Maps a noise level from zero upwards into the range 0 to 1 that is passed to the
      // transformer as its time: sigma 0 gives 0, sigma 1 gives 0.5 and sigma 3 gives 0.75.
      const float t = sigma / (1.0f + sigma);
      // Counts denoiser evaluations, not sampler iterations, so a sampler that evaluates twice in
      // an iteration adds two. Relaxed order is enough because no other data is published through
      // the counter.
      if (steps_taken != nullptr) steps_taken->fetch_add(1, std::memory_order_relaxed);
      return network.dit_forward(x, frames, tokens, t, 0.0f, seconds_total);
    };
    std::vector<float> latents = sampler.sample(shape, seed, denoiser, cancelled, token);
    stable_audio::Waveform audio = network.decode(latents, frames);
    const std::size_t n = audio.frames;
    const float* left = audio.samples.data();
    // The decoder's samples are planar: the second channel starts `n` values after the first. Mono
    // output uses the left channel for both sides, so the result is stereo either way.
    const float* right = audio.channels <= 1 ? left : audio.samples.data() + n;
    std::vector<float> out(2 * n);
    // Interleaves the planes: with `n` = 3, L0 L1 L2 R0 R1 R2 becomes L0 R0 L1 R1 L2 R2.
    for (std::size_t i = 0; i < n; ++i) {
      out[2 * i] = left[i];
      out[2 * i + 1] = right[i];
    }
    return out;
  } catch (const stable_audio::SamplingCancelled&) {
    // A stop requested by the caller must stay distinct from a failure. This handler precedes the
    // general one so that cancellation is not reported as a tensor error.
    throw rt::Cancelled();
  } catch (const std::exception& e) {
    throw AudioError::music_tensor_of(e);
  }
}

// The slot gets a copy of the pointer, not a move, because the `variant_` and `dtype_`
// initialisers still read through `parts`. The step counter has its own shared allocation so that
// a running job can hold it independently of the backend.
StableAudio::StableAudio(std::shared_ptr<Parts> parts)
    : slot_(rt::UnloadPolicy::Release, parts),
      steps_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      variant_(parts->variant),
      dtype_(parts->dtype) {}

StableAudio::~StableAudio() = default;

rt::EngineSlot<StableAudio::Parts>::Lease StableAudio::lease(rt::CancelToken token) const {
  std::optional<rt::EngineSlot<Parts>::Lease> lease = slot_.try_get(std::move(token));
  // Filled at construction and never emptied.
  if (!lease) throw AudioError::music_backend("stable audio backend not loaded (internal invariant violated)");
  return std::move(*lease);
}

std::uint64_t StableAudio::sampler_steps() const noexcept { return steps_->load(std::memory_order_relaxed); }

namespace {

// The variant's checkpoint from the model hub (or the hub's cache).
rt::Task<std::filesystem::path> fetch_checkpoint(StableAudioVariant variant,
                                                 std::optional<model_cache::hub::HubConfig> hub) {
  const std::string repo(stable_audio_repository(variant));
  // Named first (coroutine rules, DEVELOPERS.md).
  rt::Task<std::filesystem::path> fetch = model_cache::fetch_failing_as(
      model_cache::fetch_repository_file(model_cache::FileStore::in_hub_cache(model_cache::HubSettings{std::move(hub)}),
                                         repo, "main", "model.safetensors"),
      [repo](const model_cache::FetchError& e) {
        // A hub client that could not be set up is told apart from a failed fetch; only the latter
        // message names the repository.
        return AudioError::music_tensor(e.setup_failed() ? "model-hub init failed: " + e.reason()
                                                         : "model-hub fetch failed for " + repo + ": " + e.reason());
      });
  co_return co_await std::move(fetch);
}

}  // namespace

// Orders the steps from cheap to costly: engine lookup, dtype check, tokenizer, checkpoint,
// networks. Each failure therefore surfaces before the more expensive work that follows it.
rt::Task<std::shared_ptr<StableAudio>> StableAudio::load(StableAudioLoadOptions options) {
  const stable_audio::NetworkFactory& factory = network_factory();
  if (options.dtype == Dtype::F16) {
    // libtorch's CPU kernels have no 16-bit float matrix products, norms or convolutions: refuse before
    // anything is fetched rather than fail at the first generation.
    throw AudioError::music_unsupported("dtype f16 is not supported on the CPU (use f32 or bf16)");
  }
  // An override replaces the network shapes only. The variant still selects the repository to
  // fetch and the sampler, so the two must suit each other.
  const stable_audio::Architecture architecture =
      options.architecture ? *options.architecture
                           : (options.variant == StableAudioVariant::Open10 ? stable_audio::Architecture::open10()
                                                                            : stable_audio::Architecture::small());
  // The tokenizer is the caller's file: a wrong path fails here, before a checkpoint is fetched or a
  // network is built.
  auto read_tokenizer = [path = options.tokenizer_path, architecture] {
    return load_tokenizer(path, architecture.max_length, architecture.t5.pad_token_id);
  };
  local::tokenizer::Tokenizer tokenizer =
      co_await rt::on_blocking_pool_as(music::kBlockingFailures, rt::CancelToken(), std::move(read_tokenizer));

  std::filesystem::path checkpoint;
  // With a local checkpoint the hub is not contacted and `options.hub` has no effect.
  if (options.checkpoint_path) {
    checkpoint = *options.checkpoint_path;
  } else {
    rt::Task<std::filesystem::path> fetch = fetch_checkpoint(options.variant, std::move(options.hub));
    checkpoint = co_await std::move(fetch);
  }

  // Building the networks is heavy, so it runs on the blocking pool. The lambda is mutable because
  // it moves the tokenizer out of its capture, which also means it can run only once.
  auto job = [&factory, checkpoint, architecture, variant = options.variant, dtype = options.dtype,
              tokenizer = std::move(tokenizer)]() mutable -> std::shared_ptr<StableAudio> {
    try {
      stable_audio::LoadReport report;
      std::shared_ptr<const stable_audio::Network> network = factory.load(checkpoint, architecture, dtype, report);
      // Keys that match no remap rule do not fail the load here; they are logged at debug level to
      // help trace a checkpoint with unexpected names.
      for (const std::string& key : report.unmapped) {
        PLOVEN_EVENT(tracing::Level::Debug, kWeightsTarget,
                     "stable-audio weight key did not match any remap rule; passing through", {"key", key});
      }
      PLOVEN_EVENT(tracing::Level::Debug, kWeightsTarget, "stable-audio weights loaded",
                   {"total", static_cast<std::uint64_t>(report.total)},
                   {"unmapped", static_cast<std::uint64_t>(report.unmapped.size())});
      return assemble(variant, std::move(network), std::move(tokenizer));
    } catch (const std::exception& e) {
      throw AudioError::music_tensor_of(e);
    }
  };
  co_return co_await rt::on_blocking_pool_as(music::kBlockingFailures, rt::CancelToken(), std::move(job));
}

std::shared_ptr<StableAudio> StableAudio::assemble(StableAudioVariant variant,
                                                   std::shared_ptr<const stable_audio::Network> network,
                                                   const std::filesystem::path& tokenizer_path) {
  const stable_audio::Architecture& architecture = network->architecture();
  // The tokenizer must be built for the network's own sequence length and pad id, so both come
  // from the architecture. This happens before the return statement moves `network` away.
  local::tokenizer::Tokenizer tokenizer =
      load_tokenizer(tokenizer_path, architecture.max_length, architecture.t5.pad_token_id);
  return assemble(variant, std::move(network), std::move(tokenizer));
}

std::shared_ptr<StableAudio> StableAudio::assemble(StableAudioVariant variant,
                                                   std::shared_ptr<const stable_audio::Network> network,
                                                   local::tokenizer::Tokenizer tokenizer) {
  auto parts = std::make_shared<Parts>(std::move(tokenizer));
  parts->variant = variant;
  // The dtype comes from the loaded network rather than from the load options, and it has to be
  // read before the next line empties the `network` pointer.
  parts->dtype = network->dtype();
  parts->network = std::move(network);
  // The sampler goes with the checkpoint family: the Karras sampler for Open10, the fixed list of
  // noise levels for Small.
  if (variant == StableAudioVariant::Open10) {
    parts->sampler = std::make_shared<stable_audio::KarrasSampler>(stable_audio::KarrasSampler::open10());
  } else {
    parts->sampler = std::make_shared<stable_audio::SigmaListSampler>(stable_audio::SigmaListSampler::small());
  }
  return std::make_shared<StableAudio>(std::move(parts));
}

rt::Task<std::vector<float>> StableAudio::encode_prompt(std::string prompt) {
  return encode_prompt(std::move(prompt), rt::CancelToken());
}

// Tokenizes the prompt and runs the text encoder in one blocking job. The lease is held through a
// shared pointer so that the job owns it too and keeps the parts in use even if this coroutine is
// dropped first.
rt::Task<std::vector<float>> StableAudio::encode_prompt(std::string prompt, rt::CancelToken token) {
  auto parts = std::make_shared<rt::EngineSlot<Parts>::Lease>(lease(token));
  // The guard lives until the coroutine finishes, so the lock covers the whole blocking job and
  // prompts are encoded one at a time.
  auto guard = co_await (*parts)->conditioner.lock();
  // The job works on its own copy of the tokenizer. If this task is given up, the guard is
  // released while the job may still be running, and a reference to the guarded object would then
  // be unprotected.
  const local::tokenizer::Tokenizer tokenizer = *guard;
  auto job = [parts, tokenizer, prompt = std::move(prompt)]() -> std::vector<float> {
    std::vector<std::uint32_t> ids;
    try {
      ids = tokenizer.encode(prompt, true).ids;
    } catch (const std::exception& e) {
      throw AudioError::music_tensor(std::string("tokenizer encode failed: ") + e.what());
    }
    try {
      // The ids already have the fixed length installed by `load_tokenizer`, so the encoder sees
      // the same sequence length for a short prompt and a long one.
      return (*parts)->network->encode_text(ids);
    } catch (const std::exception& e) {
      throw AudioError::music_tensor_of(e);
    }
  };
  co_return co_await rt::on_blocking_pool_as(music::kBlockingFailures, std::move(token), std::move(job));
}

rt::Task<std::vector<float>> StableAudio::generate_pcm(std::string prompt, float duration_seconds, std::uint64_t seed) {
  return generate_pcm(std::move(prompt), duration_seconds, seed, rt::CancelToken());
}

// Runs one generation in two blocking jobs, prompt encoding and then sampling with decoding, under
// the same token. The duration checks come first, so a refused request never waits for the
// conditioner's lock.
rt::Task<std::vector<float>> StableAudio::generate_pcm(std::string prompt, float duration_seconds, std::uint64_t seed,
                                                       rt::CancelToken token) {
  validate_stable_audio_request(prompt, duration_seconds);
  // The generation is work in flight on the parts until its sampler job ends.
  auto parts = std::make_shared<rt::EngineSlot<Parts>::Lease>(lease(token));
  // The transformer's rotary tables bound the latent sequence: a longer clip is refused before the
  // prompt is encoded.
  const std::size_t max_positions = (*parts)->network->architecture().dit.max_positions;
  // The limit applies to rounded-up frames. With a table of 860 rows, 10 s needs exactly 860
  // frames and passes, while 10.01 s needs 861 and is refused with 10 s named as the longest clip.
  if (stable_audio_latent_frames(duration_seconds) > max_positions) {
    const float longest = static_cast<float>(max_positions) / kLatentFramesPerSecond;
    throw AudioError::music_invalid_input("duration_seconds " + float_text(duration_seconds) +
                                          " exceeds this model's longest clip of " + float_text(longest) +
                                          "s (its rotary table holds " + std::to_string(max_positions) +
                                          " latent frames)");
  }
  // The token is copied here because the sampler job below still needs it. Once this task has
  // finished, the conditioner's lock is free, so another prompt can be encoded while this
  // generation samples.
  rt::Task<std::vector<float>> encoding = encode_prompt(std::move(prompt), token);
  std::vector<float> tokens = co_await std::move(encoding);
  // The process's exit, this task given up or the token cancelled from outside stops the sampler before
  // its next step.
  auto job = [parts, tokens = std::move(tokens), duration_seconds, seed, steps = steps_](const rt::CancelToken& token) {
    // No separate cancel flag is passed, since the token does that work. `steps` is the backend's
    // shared counter, held by the job itself.
    return run_stable_audio_pipeline(*(*parts)->sampler, seed, tokens, *(*parts)->network, duration_seconds, nullptr,
                                     &token, steps.get());
  };
  co_return co_await rt::on_blocking_pool_as(music::kBlockingFailures, std::move(token), std::move(job));
}

// Uses the fixed seed 0, as the stream producer does, so both paths start from the same noise for
// the same request.
rt::Task<AudioOutput> StableAudio::generate_music(std::string prompt, float duration_seconds) {
  std::vector<float> samples = co_await generate_pcm(std::move(prompt), duration_seconds, 0);
  AudioOutput out;
  out.bytes = encode_wav_pcm16(samples, kSampleRate, 2);
  // The reported length is that of the decoded audio, not the requested one: 88200 interleaved
  // values are 44100 stereo frames, hence 1 second.
  out.duration_seconds = static_cast<float>(samples.size()) / (static_cast<float>(kSampleRate) * 2.0f);
  out.sample_rate = kSampleRate;
  out.channels = 2;
  out.format = AudioFormat::Wav;
  co_return out;
}

rt::Task<AudioOutput> StableAudio::generate_sfx(std::string prompt, float duration_seconds) {
  return generate_music(std::move(prompt), duration_seconds);
}

namespace {

// Generates the whole clip first and only then sends it in pieces, so the first chunk arrives
// after sampling and decoding have ended. Holding `backend` by shared pointer keeps it alive while
// the task runs, even if its other owners let go.
rt::Task<void> stable_audio_stream_producer(std::shared_ptr<StableAudio> backend, std::string prompt,
                                            float duration_seconds,
                                            rt::bounded::Sender<StreamItem> sender, rt::CancelToken token) {
  const auto start = std::chrono::steady_clock::now();
  // Time is measured from the producer's start, so the value in each chunk includes the generation
  // itself and any waiting on a full channel.
  auto elapsed = [start] {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  };
  auto send = [&](StreamItem item) -> rt::Task<bool> { co_return co_await sender.send(std::move(item)); };
  std::vector<float> samples;
  std::exception_ptr error;
  try {
    samples = co_await backend->generate_pcm(std::move(prompt), duration_seconds, 0, std::move(token));
  } catch (const rt::Cancelled&) {
    // Cancellation puts no error item in the channel; it simply ends this task.
    throw;
  } catch (...) {
    // C++ does not allow `co_await` inside a catch handler, so the error is stored here and sent
    // after the block.
    error = std::current_exception();
  }
  if (error) {
    StreamItem item(error);
    co_await send(std::move(item));
    co_return;
  }
  // The loop below would send nothing for an empty result. An empty chunk marked final still gives
  // the consumer its end marker.
  if (samples.empty()) {
    StreamItem item(AudioChunk{{}, elapsed(), true});
    co_await send(std::move(item));
    co_return;
  }
  const std::size_t chunk = StableAudio::kStreamChunkValues;
  // Each chunk holds up to 22050 interleaved values, a quarter of a second. For 50000 values the
  // chunks have 22050, 22050 and 5900, and only the last satisfies `b + chunk >= size`; for
  // exactly 44100 the second chunk is the final one.
  for (std::size_t b = 0; b < samples.size(); b += chunk) {
    const std::size_t end = std::min(b + chunk, samples.size());
    AudioChunk item{std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(b),
                                       samples.begin() + static_cast<std::ptrdiff_t>(end)),
                    elapsed(), b + chunk >= samples.size()};
    StreamItem next(std::move(item));
    const bool sent = co_await send(std::move(next));
    // A failed send means that the receiver is gone, so the remaining chunks are not copied.
    if (!sent) co_return;
  }
}

}  // namespace

// The order matters: the stream is built first because the producer needs its token, and the abort
// handle is set afterwards because it exists only once the task is spawned. The channel's small
// capacity makes the producer wait when the consumer falls behind.
rt::Task<StreamPtr<AudioChunk>> StableAudio::stream_generate_music(std::string prompt, float duration_seconds) {
  auto [sender, receiver] = rt::bounded::channel<StreamItem>(kStreamCapacity);
  auto stream = std::make_unique<ChunkReceiverStream>(std::move(receiver));
  // `shared_from_this` requires the backend to be owned by a `shared_ptr`, which `assemble`
  // guarantees by building it with `make_shared`.
  auto producer = rt::spawn(stable_audio_stream_producer(shared_from_this(), std::move(prompt), duration_seconds,
                                                         std::move(sender), stream->token()));
  stream->set_producer(producer.abort_handle());
  // Nothing awaits the producer. Its results travel through the channel, and the stream stops it
  // through the abort handle taken above.
  producer.detach();
  co_return stream;
}

rt::Task<StreamPtr<AudioChunk>> StableAudio::stream_generate_sfx(std::string prompt, float duration_seconds) {
  return stream_generate_music(std::move(prompt), duration_seconds);
}

}  // namespace ploven::audio
