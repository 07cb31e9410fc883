#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/tests/support.h"
#include "audio/tts/multitts.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio {
namespace {

using testing::failure;

// What the model was given after the backend merged the options and filled in a default voice, not
// what the caller passed.
struct Call {
  TtsModelKind kind;
  std::string text;
  std::optional<std::string> voice, language;
};

// A stand-in for the package: records loads and syntheses and answers with a fixed output.
class StandIn final : public TtsPackage {
 public:
  class Model final : public TtsPackageModel {
   public:
    // The model keeps a plain reference to its StandIn, so the package must outlive the models it
    // hands out. The tests ensure this by holding the package in a local shared_ptr.
    Model(StandIn& owner, TtsModelKind kind) : owner_(owner), kind_(kind) {}
    TtsPackageOutput synthesize(const std::string& text, const std::optional<std::string>& voice,
                                const std::optional<std::string>& language, const rt::CancelToken&) override {
      std::unique_lock lock(owner_.mutex);
      owner_.calls.push_back({kind_, text, voice, language});
      owner_.events.push_back("synthesis " + text);
      if (text == "held") {
        // Set before the wait, so the test can tell that the synthesis has truly begun. The wait
        // gives up the mutex, which lets the test take it to clear holding.
        owner_.held = true;
        owner_.changed.wait(lock, [&] { return !owner_.holding; });
        owner_.events.push_back("synthesis " + text + " ended");
      }
      // The call is logged before it fails, and load() does the same, so failed attempts also
      // appear in the records.
      if (owner_.fail_synthesis) throw std::runtime_error("voice not found");
      return owner_.output;
    }

   private:
    StandIn& owner_;
    TtsModelKind kind_;
  };
  std::shared_ptr<TtsPackageModel> load(TtsModelKind kind, const std::optional<std::string>& cache_dir) override {
    std::lock_guard lock(mutex);
    loads.push_back(kind);
    events.push_back(std::string("load ") + std::string(tts_model_text(kind)));
    dirs.push_back(cache_dir);
    if (fail_load) throw std::runtime_error("no weights");
    return std::make_shared<Model>(*this, kind);
  }
  std::mutex mutex;
  std::vector<TtsModelKind> loads;
  std::vector<std::optional<std::string>> dirs;
  std::vector<Call> calls;
  std::vector<std::string> events;  // loads and syntheses, in order
  std::condition_variable changed;
  bool holding = true;  // a synthesis of "held" waits while this holds
  std::atomic<bool> held{false};  // a synthesis of "held" has begun
  // 48000 samples at 24000 Hz on one channel, which is 2 seconds.
  TtsPackageOutput output{std::vector<float>(48000, 0.25f), 24000, 1};
  bool fail_load = false;
  bool fail_synthesis = false;
};

TEST(MultiTts, ConstructionChecksTheOptionsInOrder) {
  struct Case {
    TtsOptions options;
    std::string message;
  };
  TtsOptions empty_voice_and_rate;
  // Two faults in one set of options: only the voice is reported, so it is checked before the
  // sample rate.
  empty_voice_and_rate.voice = "";
  empty_voice_and_rate.sample_rate = 0;
  TtsOptions empty_language;
  empty_language.language = "";
  TtsOptions zero_rate;
  zero_rate.sample_rate = 0;
  for (const Case& c : {Case{empty_voice_and_rate, "tts invalid options: voice must not be empty when specified"},
                        Case{empty_language, "tts invalid options: language must not be empty when specified"},
                        Case{zero_rate, "tts invalid options: sample_rate must be > 0 when specified"}}) {
    try {
      (void)MultiTtsBackend::create(c.options);
      ADD_FAILURE() << c.message;
    } catch (const AudioError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  TtsOptions space;
  // Only an empty voice is refused; a blank one passes construction.
  space.voice = " ";
  EXPECT_NO_THROW((void)MultiTtsBackend::create(space));
}

TEST(MultiTts, DefaultsToKokoroWithItsVoice) {
  auto package = std::make_shared<StandIn>();
  auto backend = MultiTtsBackend::create({}, package);
  EXPECT_EQ(backend->id(), "multitts:kokoro");
  EXPECT_EQ(backend->provider_kind(), "tts");
  EXPECT_FALSE(rt::block_on(backend->is_loaded()));
  const AudioOutput out = rt::block_on(backend->synthesize(" ", {}));
  EXPECT_TRUE(rt::block_on(backend->is_loaded()));
  ASSERT_EQ(package->calls.size(), 1u);
  // Neither the options nor the call named a voice, so the backend supplied Kokoro's default.
  // VibeVoice gets no such default and receives none.
  EXPECT_EQ(package->calls[0].voice, "af_bella");
  EXPECT_EQ(package->calls[0].text, " ");
  EXPECT_EQ(out.duration_seconds, 2.0f);
  EXPECT_EQ(out.sample_rate, 24000u);
  EXPECT_EQ(out.channels, 1u);
  EXPECT_EQ(out.format, AudioFormat::Wav);
  // The samples are written as 16-bit values after a 44-byte WAV header: 44 + 2 * 48000 = 96044
  // bytes.
  EXPECT_EQ(out.bytes.size(), 44u + 2 * 48000u);
  rt::block_on(backend->unload());
  EXPECT_FALSE(rt::block_on(backend->is_loaded()));
  EXPECT_EQ(failure<AudioError>(backend->list_voices()),
            "tts capability not supported: list_voices not supported by backend `multitts:kokoro`");
  EXPECT_EQ(failure<AudioError>(backend->synthesize_stream("x", "", {})), "tts capability not supported: streaming synthesis");
}

TEST(MultiTts, PerCallOptionsWinAndTheSlotFollowsTheKind) {
  auto package = std::make_shared<StandIn>();
  TtsOptions configured;
  configured.model = TtsModelKind::VibeVoice;
  configured.language = "en";
  configured.cache_dir = "/models";
  auto backend = MultiTtsBackend::create(configured, package);
  EXPECT_EQ(backend->id(), "multitts:vibevoice");
  (void)rt::block_on(backend->synthesize("a", {}));
  TtsOptions call;
  call.language = "de";
  call.sample_rate = 8000;  // checked, never changes the output's rate
  EXPECT_EQ(rt::block_on(backend->synthesize("b", call)).sample_rate, 24000u);
  // A call naming Kokoro gets the Kokoro model, not the VibeVoice one already loaded.
  TtsOptions kokoro;
  kokoro.model = TtsModelKind::Kokoro82m;
  (void)rt::block_on(backend->synthesize("c", kokoro));
  ASSERT_EQ(package->calls.size(), 3u);
  EXPECT_EQ(package->calls[0].voice, std::nullopt);
  EXPECT_EQ(package->calls[1].language, "de");
  EXPECT_EQ(package->calls[2].kind, TtsModelKind::Kokoro82m);
  EXPECT_EQ(package->calls[2].voice, "af_bella");
  // Three calls but two loads: the first two share the VibeVoice model, and the third replaces it.
  EXPECT_EQ(package->loads, (std::vector<TtsModelKind>{TtsModelKind::VibeVoice, TtsModelKind::Kokoro82m}));
  EXPECT_EQ(package->dirs[0], "/models");
  TtsOptions zero;
  zero.sample_rate = 0;
  // The options of a call go through the same check as those given at construction.
  EXPECT_EQ(failure<AudioError>(backend->synthesize("d", zero)), "tts invalid options: sample_rate must be > 0 when specified");
  EXPECT_EQ(failure<AudioError>(backend->synthesize("", {})), "tts synthesis failed: synthesize called with empty text");
}

// A call naming another kind replaces the loaded model only once the synthesis in flight on it has ended.
TEST(MultiTts, AnotherKindWaitsForTheSynthesisInFlight) {
  auto package = std::make_shared<StandIn>();
  TtsOptions configured;
  configured.model = TtsModelKind::VibeVoice;
  auto backend = MultiTtsBackend::create(configured, package);
  // The held synthesis blocks its thread in a wait, so a second worker is there to run the other
  // call. The runtime is declared after the package and the backend and is therefore destroyed
  // before them.
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  rt::JoinHandle<AudioOutput> held = runtime.spawn(backend->synthesize("held", {}));
  while (!package->held) std::this_thread::yield();
  TtsOptions kokoro;
  kokoro.model = TtsModelKind::Kokoro82m;
  rt::JoinHandle<AudioOutput> other = runtime.spawn(backend->synthesize("other", kokoro));
  {
    // holding is changed under the mutex so that the waiter cannot check it, miss the change and
    // then sleep through the notification.
    std::lock_guard lock(package->mutex);
    package->holding = false;
  }
  package->changed.notify_all();
  // The handles are taken by reference, which works because they stay on the test's stack until
  // block_on returns.
  auto both = [](rt::JoinHandle<AudioOutput>& a, rt::JoinHandle<AudioOutput>& b) -> rt::Task<void> {
    (void)co_await a;
    (void)co_await b;
  };
  runtime.block_on(both(held, other));
  // "load kokoro" must come after "synthesis held ended"; in the opposite order the model would
  // have been replaced while still in use.
  EXPECT_EQ(package->events, (std::vector<std::string>{"load vibevoice", "synthesis held", "synthesis held ended",
                                                       "load kokoro", "synthesis other"}));
  EXPECT_EQ(package->calls[1].voice, "af_bella");
}

// A call starts when it is first awaited; the options it reads then are the ones it was given.
TEST(MultiTts, ACallKeepsTheOptionsItWasGiven) {
  auto package = std::make_shared<StandIn>();
  auto backend = MultiTtsBackend::create({}, package);
  TtsOptions options;
  options.language = "fr";
  // This only creates the task. The options are changed before it runs, so "fr" can reach the
  // model only if the call took its own copy.
  rt::Task<AudioOutput> call = backend->synthesize("x", options);
  options.language = "de";
  (void)rt::block_on(std::move(call));
  ASSERT_EQ(package->calls.size(), 1u);
  EXPECT_EQ(package->calls[0].language, "fr");
}

TEST(MultiTts, StereoOutputReportsItsChannels) {
  auto package = std::make_shared<StandIn>();
  package->output = {std::vector<float>(48000, 0.0f), 24000, 2};
  const AudioOutput out = rt::block_on(MultiTtsBackend::create({}, package)->synthesize("x", {}));
  EXPECT_EQ(out.channels, 2u);
  // The samples of both channels are counted together: 48000 / 2 channels is 24000 frames, or 1
  // second at 24000 Hz.
  EXPECT_EQ(out.duration_seconds, 1.0f);
  // Byte 22 of a WAV header is the low byte of the channel count.
  EXPECT_EQ(out.bytes[22], 2u);
}

TEST(MultiTts, PackageFailures) {
  auto package = std::make_shared<StandIn>();
  package->fail_load = true;
  auto backend = MultiTtsBackend::create({}, package);
  // load() wraps the failure as a backend error, while synthesize() reports the same failure with
  // the TTS text alone.
  EXPECT_EQ(failure<AudioError>(backend->load()), "backend error: tts model load failed: no weights");
  EXPECT_EQ(failure<AudioError>(backend->synthesize("x", {})), "tts model load failed: no weights");
  EXPECT_FALSE(rt::block_on(backend->is_loaded()));
  package->fail_load = false;
  package->fail_synthesis = true;
  // The same backend now gets past the load, so the earlier failure was not remembered. A failed
  // synthesis, in turn, leaves the model loaded.
  EXPECT_EQ(failure<AudioError>(backend->synthesize("x", {})), "tts synthesis failed: voice not found");
  EXPECT_TRUE(rt::block_on(backend->is_loaded()));
  // Without the package the load says the engine is missing.
  auto none = MultiTtsBackend::create({});
  EXPECT_EQ(failure<AudioError>(none->load()).rfind("capability not supported: the multi-model TTS package", 0), 0u);
  EXPECT_EQ(failure<AudioError>(none->synthesize("x", {})).rfind("tts engine not available: ", 0), 0u);
}

}  // namespace
}  // namespace ploven::audio
