// The Stable Audio engine: the exact seeded noise and schedules, the sampler loop, the request checks,
// the key rewriting, the pipeline, WAV results, streams and cancellation over a scripted network, and
// the whole pipeline on a tiny random checkpoint when the libtorch backend is built.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/music/stable_audio.h"
#include "audio/music/stable_audio_tiny.h"
#include "audio/wav/wav.h"
#include "local/torch/backend.h"
#include "local/weights/weights.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/missing_engine.h"
#include "platform/testing/run_fixture.h"
#include "platform/testing/temp_dir.h"
#include "platform/tracing/testing_gtest.h"

namespace ploven::audio {
namespace {

using stable_audio::Dtype;

// Installed at namespace scope, so it is in place before the first test runs. The debug level
// matters: GeneratesDeterministicStereo expects a Debug event about an unmatched weight key.
const std::shared_ptr<tracing::Capture> kCapture = tracing::install_capture_per_test("ploven_audio_music=debug");

// The first argument selects what the script writes, "noise" or "tiny", and the second is the path
// it writes to.
void run_fixture(const std::vector<std::string>& args) {
  test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/stable_audio_models.py", args);
}

// Throwing on an absent tensor names it in the test output, where using the null view would crash.
std::vector<float> stored(const local::weights::SafetensorsFile& file, const std::string& name) {
  const auto* view = file.find(name);
  if (view == nullptr) throw std::runtime_error("no " + name);
  return local::weights::to_f32(*view);
}

// Comparing bytes is stricter than ==, since 0.0 and -0.0 differ here. The size check comes first
// because the loop indexes both vectors. A failed ASSERT leaves only this helper, so the calling
// test goes on.
void expect_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(float)), 0) << "value " << i << ": " << actual[i] << " vs " << expected[i];
  }
}

// Runs the body and returns the text of the AudioError it throws, after checking the family and
// kind. If nothing is thrown, it records a failure and returns an empty string. Other exception
// types pass through to the test framework.
template <class F>
std::string music_error(F&& body, AudioError::Kind kind) {
  try {
    body();
  } catch (const AudioError& e) {
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Music, kind})) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(StableAudioNoise, MatchesTheFormulaBitForBit) {
  test_support::TempDir dir("stable-audio-noise");
  const auto path = dir.path() / "noise.safetensors";
  run_fixture({"noise", path.string()});
  const auto file = local::weights::SafetensorsFile::open(path);
  expect_bits(stable_audio::seeded_noise(1000, 0, 1.0f), stored(file, "noise.seed0"));
  // An odd count ends with the cosine of one more pair.
  expect_bits(stable_audio::seeded_noise(3, 42, 1.0f), stored(file, "noise.seed42.odd"));
  // With the largest seed, the sums that seed the generator wrap around 2^64. The same call also
  // covers an odd count and a scale other than 1.
  expect_bits(stable_audio::seeded_noise(257, std::numeric_limits<std::uint64_t>::max(), 80.0f),
              stored(file, "noise.big_seed.scaled"));
  expect_bits(stable_audio::karras_sigmas(100, 0.002f, 80.0f), stored(file, "karras.100"));
  EXPECT_EQ(stable_audio::seeded_noise(8, 5, 1.0f), stable_audio::seeded_noise(8, 5, 1.0f));
  // Neighbouring seeds must give different noise, which guards against a seed that is ignored.
  EXPECT_NE(stable_audio::seeded_noise(8, 5, 1.0f), stable_audio::seeded_noise(8, 6, 1.0f));
}

TEST(StableAudioSampler, SchedulesAndSteps) {
  const auto small = stable_audio::SigmaListSampler::small();
  EXPECT_EQ(small.num_steps(), 8u);
  const auto schedule = small.schedule();
  // Exact equality holds because the schedule does the same f32 division, 80 / 81.
  EXPECT_EQ(schedule.front(), std::make_pair(80.0f / 81.0f, 80.0f));
  EXPECT_EQ(schedule.back().second, 0.03f);
  const auto karras = stable_audio::KarrasSampler::open10().sigmas();
  ASSERT_EQ(karras.size(), 100u);
  // The start level goes through a seventh root and back, so it is compared with a tolerance
  // rather than exactly.
  EXPECT_FLOAT_EQ(karras.front(), 80.0f);
  EXPECT_NEAR(karras.back(), 0.002f, 1e-7);

  std::vector<float> seen;
  const std::vector<std::size_t> shape{1, 2, 3};
  // A zero prediction: each step keeps x·(σn/σ) − x/sqrt(σ²+1)·(σn − σ); the last (σn = 0) leaves σ·D.
  auto latents = small.sample(shape, 9, [&](std::span<const float> x, float sigma) {
    seen.push_back(sigma);
    return std::vector<float>(x.size(), 0.0f);
  });
  // The denoiser saw the eight levels in order and was not called for the closing zero.
  EXPECT_EQ(seen, small.sigmas());
  ASSERT_EQ(latents.size(), 6u);
  // The expected latents are rebuilt by hand from the same noise: the shape 1 × 2 × 3 holds 6
  // values, scaled by the first level, 80.
  std::vector<float> x = stable_audio::seeded_noise(6, 9, 80.0f);
  const auto levels = small.sigmas();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const float sigma = levels[i];
    // After the last level the target is 0, matching the zero that the sampler appends to its
    // list.
    const float next = i + 1 < levels.size() ? levels[i + 1] : 0.0f;
    for (float& v : x) {
      const float d = v * (1.0f / std::sqrt(sigma * sigma + 1.0f));
      v = v * static_cast<float>(static_cast<double>(next) / sigma) - d * static_cast<float>(static_cast<double>(next) - sigma);
    }
  }
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(latents[i], x[i], 1e-5f);

  // No steps: the scaled noise, no denoiser call.
  const stable_audio::KarrasSampler none(0, 0.002f, 80.0f);
  // With no levels, the scale comes from the sampler's sigma_max, 80. The throwing denoiser turns
  // an unexpected call into a failure.
  const auto noise = none.sample(shape, 9, [](std::span<const float>, float) -> std::vector<float> {
    throw std::logic_error("called");
  });
  EXPECT_EQ(noise, stable_audio::seeded_noise(6, 9, 80.0f));

  // The denoiser's failure ends the loop; a set cancel flag stops it before the next step.
  std::size_t calls = 0;
  EXPECT_THROW(small.sample(shape, 1, [&](std::span<const float>, float) -> std::vector<float> {
    ++calls;
    throw std::runtime_error("bad step");
  }), std::runtime_error);
  // One call shows that a failing denoiser is not tried again.
  EXPECT_EQ(calls, 1u);
  // The flag is already set before the loop starts, so this run is stopped ahead of its first
  // denoiser call.
  std::atomic<bool> cancelled{true};
  EXPECT_THROW(small.sample(shape, 1, [&](std::span<const float> x, float) { return std::vector<float>(x.size()); },
                            &cancelled),
               stable_audio::SamplingCancelled);

  // The job's token counts every step; cancelled from the denoiser, the loop takes no further step.
  const auto zero = [](std::span<const float> x, float) { return std::vector<float>(x.size()); };
  const rt::CancelToken counting;
  (void)small.sample(shape, 1, zero, nullptr, &counting);
  // The loop calls the token's step() once per level, giving 8 for this sampler.
  EXPECT_EQ(counting.steps(), small.num_steps());
  const rt::CancelToken stopping;
  std::size_t taken = 0;
  EXPECT_THROW(small.sample(shape, 1, [&](std::span<const float> x, float) {
    // The cancellation arrives while the third step is in progress. That step still finishes; the
    // fourth step() call then refuses and the sampler throws. Hence three denoiser calls and one
    // step counted after the cancellation.
    if (++taken == 3) stopping.cancel();
    return std::vector<float>(x.size());
  }, nullptr, &stopping), stable_audio::SamplingCancelled);
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(stopping.steps_after_cancel(), 1u);
}

TEST(StableAudioRequest, ChecksInOrder) {
  struct Case {
    std::string prompt;
    float duration;
    std::string error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The first case is wrong in both fields and expects the prompt's message, which fixes the order
  // of the checks. Wide and no-break spaces around a word are accepted, but alone they count as
  // empty. The 60 s cap is inclusive, and negative zero keeps its sign in the text.
  const std::vector<Case> cases = {
      {" \t ", 0.0f, "invalid input: prompt is empty"},
      {"\u3000rain\u00a0", 1.0f, ""},
      {"\u2003 \u00a0", 1.0f, "invalid input: prompt is empty"},
      {"rain", 0.0f, "invalid input: duration_seconds must be positive and finite, got 0"},
      {"rain", -0.0f, "invalid input: duration_seconds must be positive and finite, got -0"},
      {"rain", -2.5f, "invalid input: duration_seconds must be positive and finite, got -2.5"},
      {"rain", nan, "invalid input: duration_seconds must be positive and finite, got NaN"},
      {"rain", inf, "invalid input: duration_seconds must be positive and finite, got inf"},
      {"rain", -inf, "invalid input: duration_seconds must be positive and finite, got -inf"},
      {"rain", std::numeric_limits<float>::denorm_min(), ""},
      {"rain", 60.0f, ""},
      {"rain", 60.5f, "invalid input: duration_seconds 60.5 exceeds Stable Audio cap of 60s"},
      {"rain", 60.01f, "invalid input: duration_seconds 60.01 exceeds Stable Audio cap of 60s"},
  };
  for (const Case& c : cases) {
    // An empty expected text marks a request that must be accepted.
    if (c.error.empty()) {
      EXPECT_NO_THROW(validate_stable_audio_request(c.prompt, c.duration)) << c.prompt << " " << c.duration;
    } else {
      EXPECT_EQ(music_error([&] { validate_stable_audio_request(c.prompt, c.duration); }, AudioError::Kind::InvalidInput),
                c.error);
    }
  }
  // The expected counts fit 86 latent frames per second with a fraction rounded up: 0.5 s gives
  // 43, and 0.001 s gives 0.086, hence 1. Negative durations give 0, and infinity gives the
  // largest integer instead of an undefined conversion.
  EXPECT_EQ(stable_audio_latent_frames(1.0f), 86u);
  EXPECT_EQ(stable_audio_latent_frames(0.5f), 43u);
  EXPECT_EQ(stable_audio_latent_frames(0.001f), 1u);
  EXPECT_EQ(stable_audio_latent_frames(12.0f), 1032u);
  EXPECT_EQ(stable_audio_latent_frames(-1.0f), 0u);
  EXPECT_EQ(stable_audio_latent_frames(inf), std::numeric_limits<std::uint64_t>::max());
}

TEST(StableAudioNames, VariantsDtypesAndKeys) {
  // Names are matched without regard to case and have several spellings; an unknown one gives no
  // value rather than a default.
  EXPECT_EQ(parse_stable_audio_variant("Open-1.0"), StableAudioVariant::Open10);
  EXPECT_EQ(parse_stable_audio_variant("STABLE-AUDIO-OPEN-SMALL"), StableAudioVariant::Small);
  EXPECT_EQ(parse_stable_audio_variant("1.0"), StableAudioVariant::Open10);
  EXPECT_EQ(parse_stable_audio_variant("medium"), std::nullopt);
  EXPECT_EQ(parse_stable_audio_dtype("BFloat16"), Dtype::BF16);
  EXPECT_EQ(parse_stable_audio_dtype("fp16"), std::nullopt);
  EXPECT_EQ(stable_audio_repository(StableAudioVariant::Open10), "stabilityai/stable-audio-open-1.0");
  EXPECT_EQ(stable_audio_model_id(StableAudioVariant::Small), "stable-audio:small");

  struct Case {
    std::string key, name;
    bool mapped;
  };
  // The edge cases are a key that is exactly a prefix, which leaves an empty rest, and a key
  // shorter than the prefixes. The seconds_total key shares its beginning with the prompt rules
  // but matches none, so it passes through unchanged.
  const std::vector<Case> cases = {
      {"model.diffusion_model.transformer.layers.3.self_attn.to_qkv.weight", "dit.transformer.layers.3.self_attn.to_qkv.weight", true},
      {"conditioner.conditioners.prompt.t5_proj.weight", "conditioner.t5_proj.weight", true},
      {"conditioner.conditioners.prompt.model.shared.weight", "conditioner.text_encoder.shared.weight", true},
      {"pretransform.model.decoder.blocks.0.conv.bias", "oobleck.decoder.blocks.0.conv.bias", true},
      {"pretransform.model.encoder.w", "oobleck.encoder.w", true},
      {"pretransform.model.w", "oobleck.w", true},
      {"model.diffusion_model.", "dit.", true},
      {"conditioner.conditioners.seconds_total.w", "conditioner.conditioners.seconds_total.w", false},
      {"short", "short", false},
  };
  for (const Case& c : cases) {
    // Starting from the opposite value shows that remap_key writes the flag in both outcomes.
    bool mapped = !c.mapped;
    EXPECT_EQ(stable_audio::remap_key(c.key, mapped), c.name);
    EXPECT_EQ(mapped, c.mapped) << c.key;
  }
}

// A scripted network: a prediction of zeros, a decoder of `frames_per_latent` samples per latent frame
// (one channel or two), and a hook that can hold a transformer call.
class ScriptedNetwork final : public stable_audio::Network {
 public:
  explicit ScriptedNetwork(std::size_t channels, std::size_t frames_per_latent = 512) : channels_(channels), per_(frames_per_latent) {
    // The tiny shapes match the tokenizer fixture used with this network: 8 token ids per prompt,
    // each encoded to 16 values.
    architecture_ = stable_audio::tiny_architecture();
  }
  // What a watcher learns when the network goes: how many transformer calls it served.
  struct Probe {
    // The probe outlives the network because the watcher shares it, so the final count can be read
    // after the network itself is gone.
    std::mutex mutex;
    std::condition_variable gone;
    std::optional<std::size_t> calls;
  };
  // Publishes the call count under the probe's mutex, so a waiter cannot miss it. The network's
  // own mutex is not needed, since no other owner is left when the destructor runs.
  ~ScriptedNetwork() override {
    if (probe_ == nullptr) return;
    std::lock_guard lock(probe_->mutex);
    probe_->calls = calls_.size();
    probe_->gone.notify_all();
  }
  const stable_audio::Architecture& architecture() const noexcept override { return architecture_; }
  Dtype dtype() const noexcept override { return Dtype::F32; }
  std::vector<float> encode_text(std::span<const std::uint32_t> ids) const override {
    std::lock_guard lock(mutex_);
    last_ids_.assign(ids.begin(), ids.end());
    std::vector<float> out(ids.size() * architecture_.t5.d_model);
    // The first value of each row is the token id and the other values stay zero.
    for (std::size_t i = 0; i < ids.size(); ++i) out[i * architecture_.t5.d_model] = static_cast<float>(ids[i]);
    return out;
  }
  std::vector<float> dit_forward(std::span<const float> x, std::size_t frames, std::span<const float>, float t,
                                 float seconds_start, float seconds_total) const override {
    std::unique_lock lock(mutex_);
    // The call is recorded and announced before the wait, so wait_for_calls can return while this
    // call is still held. Waiting releases the mutex, which lets the test read the calls or lift
    // the hold meanwhile.
    calls_.push_back({t, seconds_start, seconds_total, frames});
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    return std::vector<float>(x.size(), 0.0f);
  }
  stable_audio::Waveform decode(std::span<const float> latents, std::size_t frames) const override {
    stable_audio::Waveform w{channels_, frames * per_, {}};
    for (std::size_t c = 0; c < channels_; ++c) {
      // The first channel is a constant 0.25 and the second a constant -0.5, so a test can tell
      // them apart after interleaving. Multiplying the first latent by zero changes nothing while
      // it is finite, but it requires at least one latent.
      for (std::size_t i = 0; i < w.frames; ++i) w.samples.push_back((c == 0 ? 0.25f : -0.5f) + latents[0] * 0.0f + 0.0f * i);
    }
    return w;
  }

  struct Call {
    float t, seconds_start, seconds_total;
    std::size_t frames;
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::uint32_t> last_ids() const {
    std::lock_guard lock(mutex_);
    return last_ids_;
  }
  void hold(bool on) {
    // The flag changes under the mutex that the held call waits with, so the wake-up cannot be
    // lost.
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  void wait_for_calls(std::size_t n) const {
    std::unique_lock lock(mutex_);
    // Counts calls that have begun, not ones that have finished. There is no timeout, so a
    // generation that never reaches the transformer would hang the test.
    changed_.wait(lock, [&] { return calls_.size() >= n; });
  }
  // Takes no lock, so it has to be called before the network is shared with a running generation.
  void watch(std::shared_ptr<Probe> probe) { probe_ = std::move(probe); }

 private:
  stable_audio::Architecture architecture_;
  std::size_t channels_;
  std::size_t per_;
  // The interface's methods are const, so the recording state is mutable. This mutex guards the
  // recorded calls, the last ids and the hold flag.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<Call> calls_;
  mutable std::vector<std::uint32_t> last_ids_;
  bool hold_ = false;
  std::shared_ptr<Probe> probe_;
};

class ScriptedBackend : public ::testing::Test {
 protected:
  // The fixture script runs once for the whole suite, and the tests share its directory, so they
  // should treat the files as read-only.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("stable-audio-tokenizer");
    run_fixture({"tiny", dir_->path().string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path tokenizer() { return dir_->path() / "tokenizer.json"; }

  /// A backend over a held two-step network that only the backend owns: `raw` steers the network, `probe`
  /// tells when it is dropped.
  struct Held {
    std::shared_ptr<StableAudio> backend;
    ScriptedNetwork* raw;
    std::shared_ptr<ScriptedNetwork::Probe> probe;
  };
  static Held held_backend() {
    auto network = std::make_shared<ScriptedNetwork>(2, 1);
    auto probe = std::make_shared<ScriptedNetwork::Probe>();
    network->watch(probe);
    // The hold is set before the backend exists, so the very first transformer call is certain to
    // block.
    network->hold(true);
    // The plain pointer is taken before the owner is moved away. It keeps the network reachable
    // without adding a reference, which would prevent the drop that the tests wait for.
    ScriptedNetwork* raw = network.get();
    return {StableAudio::assemble(StableAudioVariant::Small, std::move(network), tokenizer()), raw, probe};
  }

  /// Waits until the network is dropped; the calls it had taken by then.
  static std::size_t calls_when_dropped(ScriptedNetwork::Probe& probe) {
    std::unique_lock lock(probe.mutex);
    // The predicate also covers a network that was dropped before this wait began.
    probe.gone.wait(lock, [&] { return probe.calls.has_value(); });
    return *probe.calls;
  }

  static inline test_support::TempDir* dir_ = nullptr;
};

TEST_F(ScriptedBackend, PipelineInterleavesAndConditions) {
  auto mono = std::make_shared<ScriptedNetwork>(1, 4);
  const auto sampler = stable_audio::SigmaListSampler::small();
  // One prompt encoding in the tiny shapes: 8 tokens of 16 values.
  const std::vector<float> tokens(8 * 16, 0.0f);
  std::vector<float> pcm = run_stable_audio_pipeline(sampler, 0, tokens, *mono, 0.5f);
  // Half a second gives 43 latent frames, each decoded to 4 samples. The mono signal is copied to
  // both output channels, so there are 2 × 43 × 4 = 344 values and each pair is equal.
  ASSERT_EQ(pcm.size(), 2u * 43u * 4u);
  for (std::size_t i = 0; i < pcm.size(); i += 2) ASSERT_EQ(pcm[i], pcm[i + 1]);
  const auto calls = mono->calls();
  // One transformer call per level of the small sampler, with t = σ / (σ + 1) running from 80/81
  // down to 0.03/1.03.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0].t, 80.0f / 81.0f);
  EXPECT_EQ(calls[7].t, 0.03f / 1.03f);
  EXPECT_EQ(calls[0].seconds_start, 0.0f);
  EXPECT_EQ(calls[0].seconds_total, 0.5f);
  EXPECT_EQ(calls[0].frames, 43u);

  auto stereo = std::make_shared<ScriptedNetwork>(2, 1);
  pcm = run_stable_audio_pipeline(sampler, 0, tokens, *stereo, 0.1f);
  // 0.1 s is 8.6 latent frames, rounded up to 9. The first two values are the left and right
  // samples of the first frame, which shows that the decoder's channel rows were interleaved.
  ASSERT_EQ(pcm.size(), 2u * 9u);
  EXPECT_EQ(pcm[0], 0.25f);
  EXPECT_EQ(pcm[1], -0.5f);

  // More latent frames than the rotary tables hold: the transformer's range error, before any step.
  const std::string text = music_error([&] { run_stable_audio_pipeline(sampler, 0, tokens, *stereo, 12.02f); },
                                       AudioError::Kind::Tensor);
  // 12.02 s needs 1033.72 frames, rounded up to 1034, which is over the 1032 positions of the tiny
  // architecture.
  EXPECT_NE(text.find("1034"), std::string::npos) << text;
  EXPECT_EQ(stereo->calls().size(), 8u);  // only the earlier generation's steps
}

TEST_F(ScriptedBackend, WavResultStreamsAndPromptTokens) {
  auto network = std::make_shared<ScriptedNetwork>(2, 512);
  auto backend = StableAudio::assemble(StableAudioVariant::Small, network, tokenizer());
  EXPECT_EQ(backend->id(), "stable-audio");
  EXPECT_EQ(backend->provider_kind(), "music");

  AudioOutput out = rt::block_on(backend->generate_music("w1 w2", 1.0f));
  EXPECT_EQ(out.sample_rate, 44100u);
  EXPECT_EQ(out.channels, 2u);
  ASSERT_TRUE(out.duration_seconds);
  EXPECT_FLOAT_EQ(*out.duration_seconds, 86.0f * 512.0f / 44100.0f);
  // A 44-byte header, then 86 × 512 = 44032 frames of two 16-bit samples, makes 176172 bytes.
  ASSERT_EQ(out.bytes.size(), 44u + 4u * 86u * 512u);
  const WavInfo wav = parse_wav(out.bytes);
  EXPECT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.sample_rate, 44100u);
  // Music and sound-effect requests with the same prompt and duration must give equal results in
  // every field.
  EXPECT_EQ(rt::block_on(backend->generate_sfx("w1 w2", 1.0f)), out);
  // Padded on the right with 0 after the end-of-sequence token; truncated to 8 with it kept last.
  EXPECT_EQ(network->last_ids(), (std::vector<std::uint32_t>{4, 5, 1, 0, 0, 0, 0, 0}));
  // Ten words do not fit in 8 ids, so the first seven are kept and the end-of-sequence token, id
  // 1, takes the last place.
  rt::block_on(backend->generate_music("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", 0.01f));
  EXPECT_EQ(network->last_ids(), (std::vector<std::uint32_t>{4, 5, 6, 7, 8, 9, 10, 1}));

  auto collect = [&](float duration) {
    StreamPtr<AudioChunk> stream = rt::block_on(backend->stream_generate_music("w3", duration));
    std::vector<AudioChunk> chunks;
    while (auto chunk = rt::block_on(stream->next())) chunks.push_back(std::move(*chunk));
    return chunks;
  };
  // 1 s: 88064 values, in chunks of 22050, the last one final.
  std::vector<AudioChunk> chunks = collect(1.0f);
  // Three full chunks hold 66150 of the 88064 values, and the fourth carries the remaining 21914.
  ASSERT_EQ(chunks.size(), 4u);
  std::vector<float> joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].is_final, i == 3);
    EXPECT_TRUE(chunks[i].latency_seconds.has_value());
    EXPECT_EQ(chunks[i].samples.size(), i < 3 ? 22050u : 88064u - 3u * 22050u);
    joined.insert(joined.end(), chunks[i].samples.begin(), chunks[i].samples.end());
  }
  // The scripted decoder returns constants, so this comparison shows that chunking loses, repeats
  // and reorders no channel values, not that the seeds agree.
  EXPECT_EQ(joined, rt::block_on(backend->generate_pcm("w3", 1.0f, 0)));

  // A clip longer than the rotary table holds (1032 frames, 12 s) is refused before the prompt is encoded.
  auto fresh = std::make_shared<ScriptedNetwork>(2, 1);
  auto bounded = StableAudio::assemble(StableAudioVariant::Small, fresh, tokenizer());
  // 12 s gives exactly 1032 latent frames, so the limit itself is accepted.
  EXPECT_NO_THROW(rt::block_on(bounded->generate_pcm("w1", 12.0f, 0)));
  // A new network starts with empty records, so the checks below cannot be confused by the
  // accepted clip.
  fresh = std::make_shared<ScriptedNetwork>(2, 1);
  bounded = StableAudio::assemble(StableAudioVariant::Small, fresh, tokenizer());
  EXPECT_EQ(music_error([&] { rt::block_on(bounded->generate_music("w1", 12.5f)); }, AudioError::Kind::InvalidInput),
            "invalid input: duration_seconds 12.5 exceeds this model's longest clip of 12s (its rotary table holds "
            "1032 latent frames)");
  // Opening the stream succeeds even for a refused duration; the error comes out of the first
  // next() call.
  StreamPtr<AudioChunk> too_long = rt::block_on(bounded->stream_generate_music("w1", 30.0f));
  EXPECT_EQ(music_error([&] { rt::block_on(too_long->next()); }, AudioError::Kind::InvalidInput),
            "invalid input: duration_seconds 30 exceeds this model's longest clip of 12s (its rotary table holds "
            "1032 latent frames)");
  EXPECT_TRUE(fresh->last_ids().empty());
  EXPECT_TRUE(fresh->calls().empty());

  // A failure is the stream's one item.
  StreamPtr<AudioChunk> failing = rt::block_on(backend->stream_generate_sfx("  ", 1.0f));
  EXPECT_EQ(music_error([&] { rt::block_on(failing->next()); }, AudioError::Kind::InvalidInput),
            "invalid input: prompt is empty");
  // After delivering its error, the stream ends normally instead of repeating the failure.
  EXPECT_FALSE(rt::block_on(failing->next()).has_value());
}

TEST_F(ScriptedBackend, CancellingAGenerationStopsTheSampler) {
  auto [backend, raw, probe] = held_backend();

  auto handle = rt::Runtime::shared().spawn(backend->generate_pcm("w1", 1.0f, 0));
  // Aborting before the sampler has started could leave the count at 0. Waiting for the first call
  // pins the cancellation to the middle of step one.
  raw->wait_for_calls(1);
  handle.abort();
  // The handle is passed as a parameter, so it lives in the coroutine's own frame while it is
  // awaited; the lambda captures nothing that could go out of scope.
  EXPECT_THROW(rt::block_on([](rt::JoinHandle<std::vector<float>> h) -> rt::Task<void> { co_await h; }(std::move(handle))),
               rt::Cancelled);
  // The backend's reference has to go before the hold is lifted, leaving the job as last owner.
  // Once the hold is lifted the network may be destroyed at any moment, so the plain pointer must
  // not be used after the next line.
  backend.reset();
  raw->hold(false);  // the first step ends; the sampler sees the cancellation before the second
  // The blocking job holds the last reference to the network and drops it when it ends.
  EXPECT_EQ(calls_when_dropped(*probe), 1u);
}

TEST_F(ScriptedBackend, DroppingAStreamStopsItsGeneration) {
  auto [backend, raw, probe] = held_backend();
  {
    StreamPtr<AudioChunk> stream = rt::block_on(backend->stream_generate_music("w1", 1.0f));
    // The stream goes out of scope right after this wait, while the first transformer call is
    // still held, so its destruction is what must stop the generation.
    raw->wait_for_calls(1);
  }
  backend.reset();
  raw->hold(false);
  // A second call would mean that the sampler kept running after its stream was gone.
  EXPECT_EQ(calls_when_dropped(*probe), 1u);
}

TEST(StableAudioEngine, UnavailableWithoutTheBackend) {
  if (local::torch::available()) GTEST_SKIP() << "the libtorch backend is built";
  StableAudioLoadOptions options;
  // The path does not exist, yet the expected error is the missing engine, so that answer takes
  // precedence over a file error.
  options.checkpoint_path = "/nonexistent.safetensors";
  EXPECT_EQ(music_error([&] { rt::block_on(StableAudio::load(options)); }, AudioError::Kind::Unavailable),
            AudioError::music_engine_unavailable().what());
}

class TinyCheckpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the backend no directory is created and dir_ stays null. SetUp then skips each test
    // before options() can use the pointer.
    if (!local::torch::available()) return;
    local::torch::set_threads(2);  // tiny shapes: more threads only contend on a busy machine
    dir_ = new test_support::TempDir("stable-audio-tiny");
    run_fixture({"tiny", dir_->path().string()});
  }
  static void TearDownTestSuite() {
    if (local::torch::available()) local::torch::set_threads(0);
    // Deleting a null pointer does nothing, so this also works when the suite set nothing up.
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!local::torch::available()) PLOVEN_SKIP_MISSING_ENGINE("the libtorch backend is not built");
  }
  static StableAudioLoadOptions options() {
    StableAudioLoadOptions o;
    o.tokenizer_path = dir_->path() / "tokenizer.json";
    o.checkpoint_path = dir_->path() / "model.safetensors";
    // The explicit shapes are needed because the tiny checkpoint does not have those of the small
    // variant, and loading compares shapes.
    o.architecture = stable_audio::tiny_architecture();
    return o;
  }
  static inline test_support::TempDir* dir_ = nullptr;
};

TEST_F(TinyCheckpoint, GeneratesDeterministicStereo) {
  auto backend = rt::block_on(StableAudio::load(options()));
  std::vector<tracing::Capture::Event> loading;
  // The capture holds events from the whole load, so only those with the weight loader's target
  // are kept for the checks.
  for (auto& event : kCapture->events()) {
    if (event.target == "ploven_audio_music::backends::stable_audio::weights") loading.push_back(event);
  }
  // The checkpoint has one key that no rule matches, which gives one debug event, followed by the
  // summary that counts it.
  ASSERT_EQ(loading.size(), 2u);
  EXPECT_EQ(loading[0].message, "stable-audio weight key did not match any remap rule; passing through");
  EXPECT_EQ(loading[0].level, tracing::Level::Debug);
  ASSERT_EQ(loading[0].fields.size(), 1u);
  EXPECT_EQ(std::get<std::string>(loading[0].fields[0].value), "conditioner.conditioners.seconds_total.embedder.weight");
  EXPECT_EQ(loading[1].message, "stable-audio weights loaded");
  ASSERT_EQ(loading[1].fields.size(), 2u);
  EXPECT_EQ(loading[1].fields[1].name, "unmapped");
  EXPECT_EQ(std::get<std::uint64_t>(loading[1].fields[1].value), 1u);
  const std::vector<float> a = rt::block_on(backend->generate_pcm("w1 w2", 0.5f, 0));
  // The tiny decoder upsamples by the product of its strides, 4 × 8 = 32, so 43 latent frames
  // become 1376 stereo frames, or 2752 values.
  ASSERT_EQ(a.size(), 2u * 43u * 32u);
  for (float v : a) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
  // The same prompt, duration and seed must repeat exactly, while changing the seed or the prompt
  // must change the output.
  EXPECT_EQ(a, rt::block_on(backend->generate_pcm("w1 w2", 0.5f, 0)));
  EXPECT_NE(a, rt::block_on(backend->generate_pcm("w1 w2", 0.5f, 1)));
  EXPECT_NE(a, rt::block_on(backend->generate_pcm("w3", 0.5f, 0)));
  bool differs = false;
  // One frame with different channels is enough to show that the output is real stereo and not a
  // copied mono signal.
  for (std::size_t i = 0; i < a.size(); i += 2) differs |= a[i] != a[i + 1];
  EXPECT_TRUE(differs);

  AudioOutput out = rt::block_on(backend->generate_sfx("w1 w2", 0.5f));
  EXPECT_FLOAT_EQ(*out.duration_seconds, 43.0f * 32.0f / 44100.0f);
  EXPECT_EQ(decode_wav_pcm16(out.bytes, AudioFormat::Wav).size(), a.size());

  StreamPtr<AudioChunk> stream = rt::block_on(backend->stream_generate_music("w1 w2", 0.5f));
  std::optional<AudioChunk> chunk = rt::block_on(stream->next());
  ASSERT_TRUE(chunk);
  // 2752 values fit in a single chunk, so the first one is also final. Its equality with the
  // earlier result shows that streaming uses seed 0 here.
  EXPECT_EQ(chunk->samples, a);
  EXPECT_TRUE(chunk->is_final);
  EXPECT_FALSE(rt::block_on(stream->next()));

  auto bf16 = options();
  bf16.dtype = Dtype::BF16;
  // The reduced precision must still give the full length: 0.1 s is 9 latent frames, hence 2 × 9 ×
  // 32 = 576 values.
  EXPECT_EQ(rt::block_on(rt::block_on(StableAudio::load(bf16))->generate_pcm("w1", 0.1f, 0)).size(), 2u * 9u * 32u);

  auto open10 = options();
  open10.variant = StableAudioVariant::Open10;
  // The architecture given in the options takes precedence over the variant's own shapes, so the
  // tiny file loads under the larger variant's name.
  EXPECT_EQ(rt::block_on(StableAudio::load(open10))->variant(), StableAudioVariant::Open10);
}

TEST_F(TinyCheckpoint, LoadFailures) {
  // Without a local file the variant's own repository is fetched; a refused connection is the fetch
  // error, as the tensor kind of every failed load step.
  auto o = options();
  o.checkpoint_path.reset();
  o.variant = StableAudioVariant::Open10;
  model_cache::hub::HubConfig hub;
  hub.endpoint = "http://127.0.0.1:1";
  hub.cache_dir = dir_->path() / "hub";
  // With no retries, the refused connection is reported at once and the test stays quick.
  hub.retry.max_retries = 0;
  o.hub = hub;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open because it depends on the connection error.
  EXPECT_EQ(music_error([&] { rt::block_on(StableAudio::load(o)); }, AudioError::Kind::Tensor)
                .rfind("tensorkit error: model-hub fetch failed for stabilityai/stable-audio-open-1.0: ", 0),
            0u);
  // A hub client that cannot be built is its own failure.
  o.hub->endpoint = "ftp://hub.invalid";
  EXPECT_EQ(music_error([&] { rt::block_on(StableAudio::load(o)); }, AudioError::Kind::Tensor),
            "tensorkit error: model-hub init failed: the hub endpoint is not an http(s) URL");
  // The tokenizer is read first: a missing one fails before the fetch is tried.
  o.tokenizer_path = dir_->path() / "missing.json";
  // The invalid hub endpoint is still set in these options, so getting the tokenizer's error
  // proves which step runs first.
  EXPECT_EQ(music_error([&] { rt::block_on(StableAudio::load(o)); }, AudioError::Kind::Tensor),
            "tensorkit error: tokenizer load failed: failed to read tokenizer file " + o.tokenizer_path.string() +
                ": No such file or directory");
  // Starts again from valid options, so the earlier hub and tokenizer changes cannot cause the
  // next error.
  o = options();
  o.dtype = Dtype::F16;
  EXPECT_EQ(music_error([&] { rt::block_on(StableAudio::load(o)); }, AudioError::Kind::Unsupported),
            "dtype f16 is not supported on the CPU (use f32 or bf16)");
  o = options();
  // The checkpoint has two transformer layers, numbered 0 and 1. Asking for three makes layer 2
  // the first whose tensors are missing, and the message names the exact key.
  o.architecture->dit.depth = 3;
  EXPECT_EQ(music_error([&] { rt::block_on(StableAudio::load(o)); }, AudioError::Kind::Tensor),
            "tensorkit error: cannot find tensor dit.transformer.layers.2.pre_norm.gamma");
}

}  // namespace
}  // namespace ploven::audio
