/*
 * Drives the faster-whisper backend with a scripted engine in place of a real one. ScriptedFactory
 * hands the backend a ScriptedGenerator, which returns canned text with timestamp markers and
 * records what it was asked; road() wires the three together and keeps handles to them. Tests send
 * WAV files or blocks of samples through the backend, then check both the transcript and the
 * recorded windows. Audio is cut into windows of 480000 samples, 30 s at 16 kHz, and the times
 * found in a window are shifted by that window's start. Marker parsing and option mapping are
 * tested directly, without a backend.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "audio/stt/faster_whisper.h"
#include "audio/tests/support.h"
#include "audio/wav/wav.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio {
namespace {

using testing::TempDir;
using testing::write_file;

// A generator that answers from a script and records what it was asked.
class ScriptedGenerator final : public WhisperGenerator {
 public:
  // One reply is used per window and the last one repeats for as long as windows come, so a single
  // reply can serve a whole file. No replies at all means each window decodes to nothing.
  explicit ScriptedGenerator(std::vector<std::vector<std::string>> replies, bool fail = false)
      : replies_(std::move(replies)), fail_(fail) {}
  std::vector<std::string> generate(std::span<const float> samples, const std::optional<std::string>& language,
                                    bool timestamps, const GenerationOptions& options) override {
    // The lock covers the records in case calls arrive from several threads. Tests read the
    // records without it, after the calls have ended.
    std::lock_guard lock(mutex_);
    windows.push_back(samples.size());
    languages.push_back(language);
    last_options = options;
    EXPECT_TRUE(timestamps);
    // The failure comes after the window was recorded, so a test can still count the windows that
    // were tried.
    if (fail_) throw std::runtime_error("generate failed: out of memory");
    if (replies_.empty()) return {};
    auto reply = replies_.front();
    // The last reply is kept, not erased; otherwise later windows would fall into the empty case
    // above.
    if (replies_.size() > 1) replies_.erase(replies_.begin());
    return reply;
  }
  std::mutex mutex_;
  std::vector<std::size_t> windows;
  std::vector<std::optional<std::string>> languages;
  GenerationOptions last_options;

 private:
  std::vector<std::vector<std::string>> replies_;
  bool fail_;
};

class ScriptedFactory final : public GeneratorFactory {
 public:
  explicit ScriptedFactory(std::shared_ptr<ScriptedGenerator> generator) : generator_(std::move(generator)) {}
  bool available() const override { return true; }
  std::string unavailable_reason() const override { return {}; }
  // Returns the same generator on each build, so its records carry on across builds. The directory
  // is recorded and not looked at: when a path is refused, the backend did it. The parameters hide
  // the members of the same name, hence this->.
  std::shared_ptr<WhisperGenerator> build(const std::filesystem::path& dir, const ModelSettings& settings) override {
    ++builds;
    this->dir = dir;
    this->settings = settings;
    return generator_;
  }
  std::atomic<int> builds{0};
  std::filesystem::path dir;
  ModelSettings settings;

 private:
  std::shared_ptr<ScriptedGenerator> generator_;
};

// Runs the task and returns the AudioError it threw, by value. A task that succeeds ends in
// runtime_error, and exceptions of other types pass through.
template <class T>
AudioError failure(rt::Task<T> task) {
  try {
    (void)rt::block_on(std::move(task));
  } catch (const AudioError& e) {
    return e;
  }
  throw std::runtime_error("no failure");
}

TEST(TimestampTokens, ParseIntoSegments) {
  struct Case {
    std::string text;
    DecodedSegment want;
  };
  // The first number is the start and the last is the end; markers between them are dropped, which
  // leaves the two spaces in "a  b". Markers without a number, such as the language, vanish
  // without touching the times. A marker that is never closed stays in the text, and text without
  // markers gets 0 for both times.
  const std::vector<Case> cases = {
      {"<|0.00|> Hello world.<|2.40|>", {"Hello world.", 0.0f, 2.4f}},
      {"<|en|><|transcribe|><|0.00|> Hi<|1.00|>", {"Hi", 0.0f, 1.0f}},
      {"  no markers  ", {"no markers", 0, 0}},
      {"words <|3.5", {"words <|3.5", 0, 0}},
      {"<|1.00|> a <|2.00|> b <|3.00|>", {"a  b", 1.0f, 3.0f}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_timestamped_text(c.text), c.want) << c.text;
}

TEST(GenerationOptions, FollowTheConfiguration) {
  FasterWhisperOptions options;
  // Zeros are not passed on as they are: a temperature list holding only 0 gives a sampling
  // temperature of 1, and a beam size or best_of of 0 becomes 1.
  options.temperatures = {0.0f};
  options.beam_size = 0;
  options.best_of = 0;
  const GenerationOptions g = generation_options(options);
  EXPECT_EQ(g.sampling_temperature, 1.0f);
  EXPECT_EQ(g.beam_size, 1u);
  EXPECT_EQ(g.num_hypotheses, 1u);
  EXPECT_EQ(generation_options({}).sampling_temperature, 0.2f);
  EXPECT_EQ(generation_options({}).beam_size, 5u);
  EXPECT_EQ(generation_options({}).max_length, 448u);
  // Names are matched without regard to case, and an unknown name such as "int4" falls back to
  // Default instead of failing.
  EXPECT_EQ(parse_compute_type("INT8"), ComputeType::Int8);
  EXPECT_EQ(parse_compute_type("int4"), ComputeType::Default);
  EXPECT_EQ(parse_compute_type("int8_bfloat16"), ComputeType::Int8BFloat16);
  // The device index is a signed 32-bit number on the engine side, so 4000000000 is clamped to
  // 2147483647 rather than wrapping to a negative index. Setting a device also turns cuda on.
  options.cuda_device = 4000000000u;
  EXPECT_EQ(model_settings(options).device_indices, std::vector<std::int32_t>{2147483647});
  EXPECT_TRUE(model_settings(options).cuda);
}

TEST(FasterWhisperBackend, DefaultsAndTheEngineUnavailablePath) {
  auto backend = FasterWhisperBackend::create();
  EXPECT_EQ(backend->id(), "faster-whisper:Systran/faster-whisper-tiny");
  EXPECT_EQ(backend->provider_kind(), "stt");
  // load() does not throw when the engine is unavailable; the backend simply stays unloaded, and
  // the error comes from the first transcription.
  rt::block_on(backend->load());
  EXPECT_FALSE(rt::block_on(backend->is_loaded()));
  TempDir dir;
  // The file is a valid WAV because files are checked before the engine is built; a bad one would
  // hide the error this test is after.
  const auto wav = write_file(dir.path() / "a.wav", encode_wav_pcm16(std::vector<float>(16, 0.0f), 16000, 1));
  const AudioError error = failure(backend->transcribe(wav, std::nullopt));
  EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Stt, AudioError::Kind::Unavailable}));
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix.
  EXPECT_EQ(std::string(error.what()).rfind("STT engine not available: faster-whisper needs CTranslate2", 0), 0u);
}

struct Road {
  std::shared_ptr<ScriptedGenerator> generator;
  std::shared_ptr<ScriptedFactory> factory;
  std::shared_ptr<FasterWhisperBackend> backend;
};

// Setting model_dir points the backend at a local directory, so no repo id or cache is involved.
// The directory need not exist, which the failure tests make use of.
Road road(const std::filesystem::path& bundle, std::vector<std::vector<std::string>> replies, bool fail = false) {
  Road r;
  r.generator = std::make_shared<ScriptedGenerator>(std::move(replies), fail);
  r.factory = std::make_shared<ScriptedFactory>(r.generator);
  FasterWhisperConfig config;
  config.model_dir = bundle;
  r.backend = FasterWhisperBackend::create(config, r.factory);
  return r;
}

TEST(FasterWhisperBackend, TranscribesALongFileWindowByWindow) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bundle");
  // 40 s of audio: a full window and a rest; the second window's times start at 30 s.
  const auto wav = write_file(dir.path() / "long.wav", encode_wav_pcm16(std::vector<float>(640000, 0.0f), 16000, 1));
  Road r = road(dir.path() / "bundle", {{"<|0.00|> one<|1.2345|>"}, {"<|0.00|> two<|2.00|>", "  three  "}});
  const Transcript transcript = rt::block_on(r.backend->transcribe(wav, "en"));
  // 640000 samples are one window of 480000 and a rest of 160000, which is passed at its own
  // length and not padded.
  EXPECT_EQ(r.generator->windows, (std::vector<std::size_t>{480000, 160000}));
  EXPECT_EQ(transcript.text, "one two three");
  // Times are rounded to whole milliseconds: 1.2345 s is 1234.5 ms and becomes 1235. In the second
  // window 0.00 and 2.00 become 30000 and 32000. The text without markers has times 0 and 0, so
  // both its ends land on the window's start.
  EXPECT_EQ(transcript.segments, (std::vector<TranscriptSegment>{{"one", 0, 1235}, {"two", 30000, 32000}, {"three", 30000, 30000}}));
  EXPECT_EQ(transcript.language, "en");
  EXPECT_EQ(r.factory->dir, dir.path() / "bundle");
  EXPECT_TRUE(rt::block_on(r.backend->is_loaded()));
  // The engine is built once and then shared.
  (void)rt::block_on(r.backend->transcribe(wav, std::nullopt));
  EXPECT_EQ(r.factory->builds, 1);
  // A call without a language passes none to the generator; the "en" of the earlier call is not
  // kept.
  EXPECT_EQ(r.generator->languages.back(), std::nullopt);
}

TEST(FasterWhisperBackend, EachWindowIsAStepOfTheJobToken) {
  // Three windows: each counted; a token cancelled before the first takes no window at all.
  auto generator = std::make_shared<ScriptedGenerator>(std::vector<std::vector<std::string>>{});
  const FasterWhisperEngine engine{FasterWhisperOptions{}, generator};
  // Two full windows and one sample more, so the third window holds a single sample.
  const std::vector<float> samples(2 * kWhisperWindow + 1, 0.0f);
  const rt::CancelToken token;
  (void)decode_samples(engine, samples, std::nullopt, &token);
  EXPECT_EQ(token.steps(), 3u);
  const rt::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_THROW(decode_samples(engine, samples, std::nullopt, &cancelled), rt::Cancelled);
  // The generator was shared by both runs, and its count is still the 3 of the first, so the
  // cancelled run never reached it.
  EXPECT_EQ(generator->windows.size(), 3u);
  // The step that found the token cancelled is itself counted, hence 1 and not 0.
  EXPECT_EQ(cancelled.steps_after_cancel(), 1u);
}

TEST(FasterWhisperBackend, FailuresKeepTheCellEmptyOrReportTheGenerator) {
  TempDir dir;
  const auto wav = write_file(dir.path() / "a.wav", encode_wav_pcm16(std::vector<float>(16, 0.0f), 16000, 1));
  Road missing = road(dir.path() / "nowhere", {});
  EXPECT_EQ(failure(missing.backend->transcribe(wav, std::nullopt)).what(),
            "model load failed: " + (dir.path() / "nowhere").string() + " does not exist");
  EXPECT_FALSE(rt::block_on(missing.backend->is_loaded()));
  // The path of the WAV file stands in for the bundle: it exists but is not a directory, which has
  // its own message.
  Road file = road(wav, {});
  EXPECT_EQ(failure(file.backend->transcribe(wav, std::nullopt)).what(),
            "model load failed: " + wav.string() + " is not a directory");

  std::filesystem::create_directories(dir.path() / "bundle");
  Road failing = road(dir.path() / "bundle", {}, true);
  EXPECT_STREQ(failure(failing.backend->transcribe(wav, std::nullopt)).what(),
               "transcription failed: generate failed: out of memory");
  // Bad files are refused before the engine is built.
  Road fresh = road(dir.path() / "bundle", {});
  const auto short_file = write_file(dir.path() / "short.wav", std::vector<std::uint8_t>(10, 0));
  EXPECT_STREQ(failure(fresh.backend->transcribe(short_file, std::nullopt)).what(),
               "transcription failed: audio decode: file too small to be a valid WAV");
  // A file that cannot be opened is an Io error naming the path, while a file that opens but
  // cannot be decoded is a failed transcription.
  const AudioError io = failure(fresh.backend->transcribe(dir.path() / "gone.wav", std::nullopt));
  EXPECT_EQ(io.code(), (AudioError::Code{AudioError::Family::Stt, AudioError::Kind::Io}));
  EXPECT_EQ(std::string(io.what()), "io: audio file `" + (dir.path() / "gone.wav").string() + "`: No such file or directory");
  EXPECT_EQ(fresh.factory->builds, 0);
}

TEST(FasterWhisperBackend, ABlankModelIdIsRefusedBeforeAnyDownload) {
  FasterWhisperConfig config;
  config.model_id = "   ";
  auto generator = std::make_shared<ScriptedGenerator>(std::vector<std::vector<std::string>>{});
  auto backend = FasterWhisperBackend::create(config, std::make_shared<ScriptedFactory>(generator));
  EXPECT_EQ(backend->id(), "faster-whisper:   ");
  TempDir dir;
  // A WAV with no samples still passes the file check, so the error reported is the one about the
  // repo id. The id is quoted with its blanks, not trimmed.
  const auto wav = write_file(dir.path() / "a.wav", encode_wav_pcm16(std::vector<float>{}, 16000, 1));
  EXPECT_STREQ(failure(backend->transcribe(wav, std::nullopt)).what(), "model load failed: invalid repo id:    ");
}

TEST(FasterWhisperBackend, FetchesTheBundleThroughTheCacheOnce) {
  TempDir dir;
  struct Case {
    std::optional<std::string> revision;
    std::string repo;
  };
  // A blank revision counts as none and uses the plain repo directory; a real one is appended as
  // "@v2", so revisions do not share files in the cache.
  for (const Case& c : {Case{std::nullopt, "org/whisper"}, Case{"   ", "org/whisper"}, Case{"v2", "org/whisper@v2"}}) {
    // Every bundle file is already in the cache: nothing is downloaded.
    for (const char* file : kFasterWhisperBundleFiles) write_file(dir.path() / c.repo / file, std::vector<std::uint8_t>{1});
    auto generator = std::make_shared<ScriptedGenerator>(std::vector<std::vector<std::string>>{{"<|0.00|> hi<|0.50|>"}});
    auto factory = std::make_shared<ScriptedFactory>(generator);
    FasterWhisperConfig config;
    config.model_id = "org/whisper";
    config.revision = c.revision;
    auto backend = FasterWhisperBackend::create(config, factory, dir.path());
    const auto wav = write_file(dir.path() / "a.wav", encode_wav_pcm16(std::vector<float>(160, 0.0f), 16000, 1));
    // Two first transcriptions at once: one fetch, one build.
    rt::block_on([](std::shared_ptr<FasterWhisperBackend> b, std::filesystem::path w) -> rt::Task<void> {
      // Both calls are spawned before either is awaited, so they can meet at the empty engine
      // slot.
      auto first = rt::spawn(b->transcribe(w, std::nullopt));
      auto second = rt::spawn(b->transcribe(w, std::nullopt));
      EXPECT_EQ((co_await first).text, "hi");
      EXPECT_EQ((co_await second).text, "hi");
    }(backend, wav));
    EXPECT_EQ(factory->builds, 1) << c.repo;
    EXPECT_EQ(factory->dir, dir.path() / c.repo);
    EXPECT_EQ(factory->settings.compute_type, ComputeType::Int8);
  }
}

// A stream of sample blocks from a list.
class Blocks final : public AsyncStream<std::vector<float>> {
 public:
  explicit Blocks(std::vector<std::size_t> sizes, std::shared_ptr<std::atomic<int>> reads = nullptr)
      : sizes_(std::move(sizes)), reads_(std::move(reads)) {}
  // Once the list is used up each further call answers nullopt again, so reading past the end does
  // no harm.
  rt::Task<std::optional<std::vector<float>>> next() override {
    if (reads_) ++*reads_;
    if (at_ == sizes_.size()) co_return std::nullopt;
    co_return std::vector<float>(sizes_[at_++], 0.0f);
  }

 private:
  std::vector<std::size_t> sizes_;
  std::size_t at_ = 0;
  std::shared_ptr<std::atomic<int>> reads_;
};

// Reads until the stream ends. An error item leaves through block_on as an exception, and the
// chunks collected so far are lost with it.
std::vector<TranscriptChunk> drain(AsyncStream<TranscriptChunk>& stream) {
  std::vector<TranscriptChunk> out;
  while (auto chunk = rt::block_on(stream.next())) out.push_back(std::move(*chunk));
  return out;
}

TEST(FasterWhisperStream, CutsThirtySecondWindows) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bundle");
  Road r = road(dir.path() / "bundle", {{"<|0.00|> w<|1.00|>"}});
  // The blocks do not line up with the windows. The first window fills during the second block and
  // leaves 120000 samples; with the third block that makes 520000, which is a second window and a
  // rest of 40000 sent when the input ends.
  auto stream = rt::block_on(r.backend->transcribe_stream(std::make_unique<Blocks>(std::vector<std::size_t>{300000, 300000, 400000}), "en"));
  const std::vector<TranscriptChunk> chunks = drain(*stream);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].start_s, 0.0f);
  EXPECT_EQ(chunks[1].start_s, 30.0f);
  // Each chunk starts at its window's offset plus the marker's 0.00. The offset grows by 30 s per
  // window, although the same reply answers all three.
  EXPECT_EQ(chunks[2].start_s, 60.0f);
  EXPECT_EQ(chunks[2].text, "w");
  EXPECT_FALSE(chunks[0].confidence);
  EXPECT_EQ(r.generator->windows, (std::vector<std::size_t>{480000, 480000, 40000}));

  // Exactly one window: no empty last chunk.
  auto exact = rt::block_on(r.backend->transcribe_stream(std::make_unique<Blocks>(std::vector<std::size_t>{480000}), std::nullopt));
  EXPECT_EQ(drain(*exact).size(), 1u);
}

TEST(FasterWhisperStream, AnErrorItemEndsTheStream) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bundle");
  Road r = road(dir.path() / "bundle", {}, true);
  // One block holds two whole windows. The first fails, and the count of 1 below shows that the
  // second is not tried after the error.
  auto stream = rt::block_on(r.backend->transcribe_stream(std::make_unique<Blocks>(std::vector<std::size_t>{960000}), std::nullopt));
  EXPECT_STREQ(failure(stream->next()).what(), "transcription failed: generate failed: out of memory");
  EXPECT_FALSE(rt::block_on(stream->next()));
  EXPECT_EQ(r.generator->windows.size(), 1u);
}

}  // namespace
}  // namespace ploven::audio
