/*
 * Turns a text prompt into audio with MusicGen-style token models, as one WAV file or as a stream
 * of chunks. Loading finds the torch engine, fetches the checkpoint, then builds tokenizer and
 * network into an engine held by frame_. A request is validated, takes a lease on that engine and
 * runs on the blocking pool under the engine's lock: prompt to ids, ids to codes, codes to
 * samples. Streaming follows the same path and cuts the samples up afterwards, so the first chunk
 * comes once the whole clip is decoded. Cancellation travels through one token shared by the job
 * and its stream.
 */
#include "audio/music/musicgen.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "audio/music/blocking.h"
#include "audio/placed_stream.h"
#include "audio/wav/wav.h"
#include "local/tokenizer/tokenizer.h"
#include "local/torch/backend.h"
#include "model-cache/hub/hub.h"
#include "model-cache/fetch.h"
#include "platform/codec/float_text.h"
#include "platform/codec/text.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio {

namespace {

constexpr float kAbsoluteMaxSeconds = 60.0f;
constexpr float kFramesPerSecond = 50.0f;
// Chunks are half a second in both profiles (16000 samples at 32 kHz, 8000 at 16 kHz), so four of
// them are two seconds of audio waiting for the reader.
constexpr std::size_t kStreamCapacity = 4;

std::string number(float value) { return codec::format_float(value, codec::FloatLayout::Plain); }

}  // namespace

// ---- weight fetch ----

rt::Task<MusicCheckpoint> music_hub_fetch(std::string repo_id, std::string revision,
                                          std::optional<std::filesystem::path> cache_dir,
                                          std::optional<std::string> endpoint) {
  // The fetch is kept in a named task before it is awaited, as the other coroutines here do with
  // theirs. Its failures are rewritten to name the repository.
  rt::Task<std::vector<std::filesystem::path>> fetch = model_cache::fetch_failing_as(
      model_cache::fetch_repository_files(
          model_cache::FileStore::in_hub_cache(
              model_cache::HubSettings{std::nullopt, std::move(cache_dir), std::move(endpoint)}),
          repo_id, revision, {"model.safetensors", "tokenizer.json"}, {}, rt::CancelToken()),
      [repo_id](const model_cache::FetchError& error) { return AudioError::music_hub_fetch(repo_id, error.reason()); });
  std::vector<std::filesystem::path> paths = co_await std::move(fetch);
  // The paths are taken by position, so the order of the file names requested above matters:
  // weights first, tokenizer second.
  co_return MusicCheckpoint{std::move(paths[0]), std::move(paths[1])};
}

// ---- the engine slot ----

namespace {

// A failed load reports a music error of its own as an I/O failure with its text.
constexpr rt::LoadFailures<AudioError> kLoadFailures{
    [](const AudioError& error) { return error.is_music(); },
    [](const AudioError& error) { return AudioError::io(std::make_error_code(std::errc::io_error), error.what()); }};

}  // namespace

// load_engine fills both the tokenizer and the network before it gives an engine out, which is why
// generate_pcm uses them without checking.
struct TokenModelBackend::Engine {
  std::optional<local::tokenizer::Tokenizer> tokenizer;
  std::mutex lock;  // one generation at a time
  std::unique_ptr<music::MusicGenNetwork> network;
};

// The loader callback captures this and reads source_ and profile_ when it runs, so it depends on
// the backend still being there. progress_ is shared instead, because a running generation may
// outlast the call that began it and still writes its counters.
TokenModelBackend::TokenModelBackend(Profile profile, TokenModelSource source)
    : profile_(std::move(profile)),
      source_(std::move(source)),
      frame_(rt::UnloadPolicy::Release, "the local engine", [this] { return load_engine(); }, music::kBlockingFailures,
             kLoadFailures),
      progress_(std::make_shared<Progress>()) {}

TokenModelBackend::~TokenModelBackend() = default;

std::shared_ptr<MusicGenBackend> MusicGenBackend::create(const std::string& variant, TokenModelSource source) {
  Profile profile;
  // A configuration given in the source wins over the variant's own, but the variant still decides
  // the id and the repository.
  profile.config = source.config ? *source.config : music::MusicGenModelConfig::musicgen(variant);
  profile.id = "musicgen-" + variant;
  profile.family = "MusicGen";
  profile.sample_rate = 32000;
  profile.chunk_samples = 16000;
  profile.unloaded_message = "musicgen backend not loaded (internal invariant violated)";
  // Repository and revision are set unconditionally, replacing whatever the caller put in the
  // source; the cache directory, endpoint and duration cap are kept.
  source.repo_id = "facebook/musicgen-" + variant;
  source.revision = "main";
  return std::shared_ptr<MusicGenBackend>(new MusicGenBackend(std::move(profile), std::move(source)));
}

std::shared_ptr<AudioGenBackend> AudioGenBackend::create(TokenModelSource source) {
  Profile profile;
  profile.config = source.config ? *source.config : music::MusicGenModelConfig::audiogen();
  profile.id = "audiogen-medium";
  profile.family = "AudioGen";
  profile.sample_rate = 16000;
  profile.chunk_samples = 8000;
  profile.unloaded_message = "audiogen backend not loaded (internal invariant violated)";
  // Here the caller's repository and revision are honoured, and the defaults fill in just the
  // empty ones.
  if (source.repo_id.empty()) source.repo_id = "facebook/audiogen-medium";
  if (source.revision.empty()) source.revision = "main";
  return std::shared_ptr<AudioGenBackend>(new AudioGenBackend(std::move(profile), std::move(source)));
}

void TokenModelBackend::validate_request(const std::string& prompt, float duration) const {
  if (codec::trim_unicode_whitespace(prompt).empty()) throw AudioError::music_invalid_input("prompt is empty");
  // The finiteness test is what stops NaN: it compares false with everything, so it would slip
  // past the sign test and both caps below.
  if (!std::isfinite(duration) || duration <= 0.0f) {
    throw AudioError::music_invalid_input("duration_seconds must be positive and finite, got " + number(duration));
  }
  // The fixed limit is tested before the configured one, which settles the message: with a cap of
  // 30, a request for 45 s reports the cap and one for 70 s reports the limit of 60. Exactly 60 s
  // passes this test.
  if (duration > kAbsoluteMaxSeconds) {
    throw AudioError::music_invalid_input("max " + number(kAbsoluteMaxSeconds) + "s for " + profile_.family + " (got " +
                                          number(duration) + "s)");
  }
  if (duration > source_.max_duration_seconds) {
    throw AudioError::music_invalid_input("requested duration " + number(duration) + "s exceeds configured cap " +
                                          number(source_.max_duration_seconds) + "s");
  }
}

rt::Task<std::shared_ptr<TokenModelBackend::Engine>> TokenModelBackend::load_engine() {
  // Without the engine nothing is worth downloading.
  const music::MusicGenFactory* factory = nullptr;
  try {
    factory = &local::torch::entry_as<music::MusicGenFactory>(music::kMusicGenEntry);
  } catch (const local::torch::TorchUnavailable&) {
    throw AudioError::music_engine_unavailable();
  }
  MusicCheckpoint checkpoint =
      co_await music_hub_fetch(source_.repo_id, source_.revision, source_.cache_dir, source_.hub_endpoint);
  // The work carries its own copies of the paths and the configuration, so building the engine
  // reads nothing from the backend object.
  auto build = [checkpoint, factory, config = profile_.config] {
    auto engine = std::make_shared<Engine>();
    try {
      // The tokenizer comes before the weights, so a bad tokenizer file fails the load before the
      // network is built. The two failures also carry different kinds: backend for this one,
      // tensor for the network.
      engine->tokenizer = local::tokenizer::Tokenizer::from_file(checkpoint.tokenizer);
    } catch (const std::exception& error) {
      throw AudioError::music_backend(std::string("tokenizer load failed: ") + error.what());
    }
    try {
      engine->network = factory->load(checkpoint.weights, config);
    } catch (const std::exception& error) {
      throw AudioError::music_tensor_of(error);
    }
    return engine;
  };
  // The task ends with an engine only if both parts loaded; an exception from either leaves
  // through here and the half-built engine is dropped.
  co_return co_await frame_.run(rt::CancelToken(), std::move(build));
}

rt::Task<void> TokenModelBackend::load() { return frame_.load(); }

rt::Task<bool> TokenModelBackend::is_loaded() { return frame_.is_loaded(); }

namespace {

using SharedLease = std::shared_ptr<rt::EngineSlot<TokenModelBackend::Engine>::Lease>;

struct GenerationJob {
  SharedLease lease;  // the generation is work in flight on the engine until its job ends
  std::string prompt;
  float duration = 0;
  rt::CancelToken token;  // cancelled by the process's exit, a dropped call or a dropped stream
};

std::vector<float> generate_pcm(TokenModelBackend::Engine& engine, const std::string& prompt, float duration,
                                const rt::CancelToken& token, std::atomic<std::size_t>& done,
                                std::atomic<std::size_t>& total_steps, std::size_t num_codebooks) {
  // Rounded up so the clip is not shorter than asked: 1.25 s is 62.5 frames and becomes 63.
  const float frames_f = std::ceil(duration * kFramesPerSecond);
  std::size_t frames = 0;
  if (frames_f > 0.0f) {
    // Casting a float beyond the integer's range is undefined, so large values are clamped first.
    // With a 64-bit size_t the maximum rounds up to 2^64 as a float, which no longer fits; that is
    // why the test is >= and not >.
    frames = frames_f >= static_cast<float>(std::numeric_limits<std::size_t>::max())
                 ? std::numeric_limits<std::size_t>::max()
                 : static_cast<std::size_t>(frames_f);
  }
  music::GenerationParams params;
  // MusicGen starts each codebook one step after the one before, so the last needs num_codebooks -
  // 1 extra steps to complete its frames: 63 frames with 4 codebooks take 66 steps. The test for
  // zero keeps the unsigned subtraction from wrapping.
  params.max_steps = frames + (num_codebooks > 0 ? num_codebooks - 1 : 0);
  std::vector<std::uint32_t> ids;
  try {
    ids = engine.tokenizer->encode(prompt, true).ids;
  } catch (const std::exception& error) {
    throw AudioError::music_backend(std::string("tokenizer encode failed: ") + error.what());
  }
  if (ids.empty()) throw AudioError::music_invalid_input("tokenizer returned 0 ids for prompt");
  // Reset here, with the engine lock held by run_generation, so a request still waiting its turn
  // does not disturb the counters of the one running. Clearing done before setting the total
  // avoids showing the old step count against the new total.
  done = 0;
  total_steps = params.max_steps;
  // The callback's result decides whether generation goes on. Its second argument is ignored,
  // since the total was already published from max_steps.
  music::TokenGrid grid = engine.network->generate_codes(ids, params, [&](std::size_t step, std::size_t) {
    done = step;
    // The job's token counts the step and, once cancelled, refuses the next one.
    return token.step();
  });
  // Decoding does not consult the token, so a cancellation arriving after the last step does not
  // cut it short here.
  return engine.network->decode_codes(grid);
}

/// Runs one generation on the blocking pool, under the job's token and the engine lock: the token
/// cancelled (the process's exit, this task given up, the stream dropped), the generation stops before
/// its next step.
rt::Task<std::vector<float>> run_generation(GenerationJob job, std::shared_ptr<void> progress_owner,
                                            std::atomic<std::size_t>* done, std::atomic<std::size_t>* total,
                                            std::size_t num_codebooks) {
  // The callable owns all it touches. The lease copy keeps the engine in use until the work is
  // done, and progress_owner, though not read in the body, keeps alive the counters that done and
  // total point into.
  auto work = [lease = job.lease, prompt = std::move(job.prompt), duration = job.duration, progress_owner, done,
               total, num_codebooks](const rt::CancelToken& token) {
    TokenModelBackend::Engine& engine = **lease;
    // Taken on the pool thread and held from tokenizing to decoding. A second request therefore
    // waits here, occupying a pool thread, and looks at its token once its own steps begin.
    std::lock_guard lock(engine.lock);
    return generate_pcm(engine, prompt, duration, token, *done, *total, num_codebooks);
  };
  co_return co_await rt::on_blocking_pool_as(music::kBlockingFailures, job.token, std::move(work));
}

using ChunkItem = PlacedStream<AudioChunk, AudioError>::Item;

// A music stream: its end cancels the generation's token, which stops the generation at its next step.
class ChunkStream final : public PlacedStream<AudioChunk, AudioError> {
 public:
  ChunkStream(rt::bounded::Receiver<ChunkItem> receiver, rt::CancelToken token)
      : PlacedStream(std::move(receiver)), token_(std::move(token)) {}
  // The destructor body runs before the base class lets go of the receiver, so the generation is
  // told to stop first. After a finished generation there are no steps left to refuse.
  ~ChunkStream() override { token_.cancel(); }

 private:
  rt::CancelToken token_;
};

// The sender is taken by reference, so the caller must keep it alive until the returned task has
// been awaited; stream_producer does, as it owns the sender as a parameter. Taking a ChunkItem
// lets chunks and errors go through the same call.
rt::Task<bool> send_item(const rt::bounded::Sender<ChunkItem>& sender, ChunkItem item) {
  co_return co_await sender.send(std::move(item));
}

rt::Task<void> stream_producer(GenerationJob job, std::string unloaded_message, std::size_t chunk_samples,
                               std::shared_ptr<void> progress_owner, std::atomic<std::size_t>* done,
                               std::atomic<std::size_t>* total, std::size_t num_codebooks,
                               rt::bounded::Sender<ChunkItem> sender) {
  // This runs detached with no caller to throw to, so a lease without an engine is reported as an
  // item in the stream. The check has to come before the job is moved away below.
  if (!job.lease || !job.lease->engine()) {
    rt::Task<bool> send = send_item(sender, AudioError::music_backend(unloaded_message));
    (void)co_await std::move(send);
    co_return;
  }
  // C++ forbids co_await inside a catch handler, so the error is kept here and sent after the try
  // block.
  std::optional<AudioError> failure;
  std::vector<float> samples;
  try {
    rt::Task<std::vector<float>> generation = run_generation(std::move(job), progress_owner, done, total, num_codebooks);
    samples = co_await std::move(generation);
  } catch (const AudioError& error) {
    // The Generation family marks a generation that was stopped. The stream just ends, without an
    // error item, because nobody is left to read one.
    if (error.family() == AudioError::Family::Generation) co_return;  // the stream was dropped
    // Errors outside the music family are not turned into stream items; they leave through the
    // task.
    if (!error.is_music()) throw;
    failure = error;
  } catch (const rt::Cancelled&) {
    co_return;  // the stream was dropped, or the process exits
  }
  if (failure) {
    rt::Task<bool> send = send_item(sender, std::move(*failure));
    (void)co_await std::move(send);
    co_return;
  }
  // With 40000 samples and chunks of 16000 this sends 16000, 16000 and 8000, and the third is
  // marked final. The min keeps the last slice within the buffer, and an empty buffer sends no
  // chunk at all.
  for (std::size_t start = 0; start < samples.size(); start += chunk_samples) {
    const std::size_t end = std::min(samples.size(), start + chunk_samples);
    AudioChunk chunk;
    chunk.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(start), samples.begin() + static_cast<std::ptrdiff_t>(end));
    chunk.is_final = end == samples.size();
    rt::Task<bool> send = send_item(sender, std::move(chunk));
    // A false result means the chunk was not taken, so the remaining samples are dropped.
    if (!co_await std::move(send)) co_return;
  }
}

}  // namespace

rt::Task<AudioOutput> TokenModelBackend::generate_wav(std::string prompt, float duration) {
  validate_request(prompt, duration);
  const rt::CancelToken token;
  rt::Task<Lease> leasing = frame_.lease(token);
  Lease leased = co_await std::move(leasing);
  // The lease moves into shared ownership so the job and the pool's work can both hold it; the
  // engine stays leased until the last holder is gone.
  SharedLease lease = std::make_shared<Lease>(std::move(leased));
  std::vector<float> samples;
  std::optional<std::string> stopped;
  try {
    // The job and the task are named first (coroutine rules, DEVELOPERS.md).
    GenerationJob job{std::move(lease), std::move(prompt), duration, token};
    rt::Task<std::vector<float>> generation = run_generation(std::move(job), progress_, &progress_->done,
                                                             &progress_->total,
                                                             static_cast<std::size_t>(profile_.config.decoder.num_codebooks));
    samples = co_await std::move(generation);
  } catch (const AudioError& error) {
    // Unlike the stream, this call has a waiting caller, so a stopped generation is reported as a
    // music backend error with the same text. Other errors pass through unchanged.
    if (error.family() != AudioError::Family::Generation) throw;
    stopped = error.what();
  }
  if (stopped) throw AudioError::music_backend(*stopped);
  AudioOutput out;
  out.bytes = encode_wav_pcm16(samples, profile_.sample_rate, 1);
  // Measured from the samples produced, not from the request: 40000 samples at 32 kHz give 1.25 s.
  // Rounding up to whole frames can make it slightly longer than asked.
  out.duration_seconds = static_cast<float>(samples.size()) / static_cast<float>(profile_.sample_rate);
  out.sample_rate = profile_.sample_rate;
  out.channels = 1;
  out.format = AudioFormat::Wav;
  co_return out;
}

rt::Task<StreamPtr<AudioChunk>> TokenModelBackend::stream_generate(std::string prompt, float duration) {
  // Validation and leasing happen before a stream exists, so a bad prompt or duration fails this
  // call and not the first read.
  validate_request(prompt, duration);
  const rt::CancelToken token;
  rt::Task<Lease> leasing = frame_.lease(token);
  Lease leased = co_await std::move(leasing);
  SharedLease lease = std::make_shared<Lease>(std::move(leased));
  auto [sender, receiver] = rt::bounded::channel<ChunkItem>(kStreamCapacity);
  GenerationJob job{std::move(lease), std::move(prompt), duration, token};
  // The producer is detached and gets its own copies of the profile values, the lease inside the
  // job and a share of progress_. It therefore needs nothing from this coroutine or the backend
  // once started.
  rt::spawn(stream_producer(std::move(job), profile_.unloaded_message,
                            profile_.chunk_samples, progress_, &progress_->done, &progress_->total,
                            static_cast<std::size_t>(profile_.config.decoder.num_codebooks), std::move(sender)))
      .detach();
  // The stream gets the same token as the job; that link is what lets dropping the stream stop the
  // generation.
  co_return std::make_unique<ChunkStream>(std::move(receiver), token);
}

// Music and sound effects take the same route; what differs between the models is the profile and
// source set in create.
rt::Task<AudioOutput> TokenModelBackend::generate_music(std::string prompt, float duration_seconds) {
  return generate_wav(std::move(prompt), duration_seconds);
}
rt::Task<AudioOutput> TokenModelBackend::generate_sfx(std::string prompt, float duration_seconds) {
  return generate_wav(std::move(prompt), duration_seconds);
}
rt::Task<StreamPtr<AudioChunk>> TokenModelBackend::stream_generate_music(std::string prompt, float duration_seconds) {
  return stream_generate(std::move(prompt), duration_seconds);
}
rt::Task<StreamPtr<AudioChunk>> TokenModelBackend::stream_generate_sfx(std::string prompt, float duration_seconds) {
  return stream_generate(std::move(prompt), duration_seconds);
}

}  // namespace ploven::audio
