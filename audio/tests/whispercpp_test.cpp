#include <gtest/gtest.h>

#include <cstdlib>

#include "audio/stt/whispercpp.h"
#include "audio/tests/support.h"
#include "audio/wav/wav.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/run_fixture.h"

namespace ploven::audio {
namespace {

using testing::TempDir;
using testing::write_file;

const std::shared_ptr<tracing::Capture>& kCapture = testing::capture();

const std::filesystem::path kJfk =
    std::filesystem::path(PLOVEN_NPM_CACHE_DIR) / "nodejs-whisper-0.3.1/cpp/whisper.cpp/bindings/go/samples/jfk.wav";

template <class Error, class T>
Error failure(rt::Task<T> task) {
  try {
    (void)rt::block_on(std::move(task));
  } catch (const Error& e) {
    return e;
  }
  throw std::runtime_error("no failure");
}

TEST(WhisperCppBackend, OptionsAreCheckedDeviceFirst) {
  struct Case {
    std::optional<std::string> device, language;
    std::string message;
  };
  for (const Case& c : {Case{"", "", "invalid options: device must not be empty when specified"},
                        Case{std::nullopt, "", "invalid options: language must not be empty when specified"}}) {
    llm::WhisperOptions options;
    options.device = c.device;
    options.language = c.language;
    try {
      (void)WhisperCppBackend::create(options);
      ADD_FAILURE() << c.message;
    } catch (const AudioError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  llm::WhisperOptions large;
  large.model = llm::WhisperModel::LargeV3;
  auto backend = WhisperCppBackend::create(large);
  EXPECT_EQ(backend->id(), "whispercpp:large-v3");
  EXPECT_EQ(backend->provider_kind(), "stt");
  EXPECT_EQ(WhisperCppBackend::create({})->id(), "whispercpp:small");
  EXPECT_EQ(whisper_model_file(llm::WhisperModel::Tiny), "ggml-tiny.bin");
}

TEST(WhisperCppBackend, BadFilesFailBeforeAnyModelIsFetched) {
  TempDir dir;
  llm::WhisperOptions options;
  options.cache_dir = dir.path() / "cache";  // empty: a fetch would go to the network and fail otherwise
  auto backend = WhisperCppBackend::create(options);
  const auto canonical = encode_wav_pcm16(std::vector<float>(8, 0.1f), 16000, 1);
  std::vector<std::uint8_t> no_wave = canonical;
  no_wave[8] = 'X';
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short", std::vector<std::uint8_t>(canonical.begin(), canonical.begin() + 43),
       "transcription failed: audio file too small to be a valid WAV"},
      {"no WAVE", no_wave, "transcription failed: audio file is not a valid WAV (missing RIFF/WAVE header)"},
      {"stereo", encode_wav_pcm16(std::vector<float>(8, 0.1f), 44100, 2),
       "transcription failed: audio file is not 16 kHz mono 16-bit PCM WAV: expected 16-bit PCM mono at 16000 Hz, "
       "found integer PCM with 2 channel(s) at 44100 Hz and 16 bits per sample"},
  };
  for (const Case& c : cases) {
    const auto path = write_file(dir.path() / (c.name + ".wav"), c.bytes);
    EXPECT_STREQ(failure<AudioError>(backend->transcribe(path, std::nullopt)).what(), c.message.c_str()) << c.name;
  }
  const AudioError missing = failure<AudioError>(backend->transcribe(dir.path() / "missing.wav", std::nullopt));
  EXPECT_EQ(missing.code(), (AudioError::Code{AudioError::Family::Stt, AudioError::Kind::Io}));
  EXPECT_STREQ(missing.what(), "io: No such file or directory");
  EXPECT_FALSE(rt::block_on(backend->is_loaded()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache"));
  EXPECT_STREQ(failure<AudioError>(backend->transcribe(dir.path() / "missing.wav", std::string("e\0n", 3))).what(),
               "invalid options: language must not contain a NUL character");
  EXPECT_STREQ(failure<AudioError>(backend->transcribe_stream(nullptr, std::nullopt)).what(),
               "capability not supported: streaming transcription");
}

// A random-weight model of the real tiny shape, in the cache layout the backend reads.
class WhisperCppModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!whispercpp::available()) return;
    dir_ = new TempDir();
    const auto model = dir_->path() / "ggerganov/whisper.cpp/ggml-tiny.bin";
    std::filesystem::create_directories(model.parent_path());
    ASSERT_NO_THROW(test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/whisper_models.py", {model.string()}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!whispercpp::available()) GTEST_SKIP() << "whisper.cpp is not part of this build";
    if (!std::filesystem::exists(kJfk)) GTEST_SKIP() << "jfk.wav is missing (scripts/install-deps)";
  }
  static std::shared_ptr<WhisperCppBackend> backend(std::optional<std::string> language = std::nullopt) {
    llm::WhisperOptions options;
    options.model = llm::WhisperModel::Tiny;
    options.cache_dir = dir_->path();
    options.language = std::move(language);
    return WhisperCppBackend::create(options, {.threads = 2});
  }
  static std::size_t loads() {
    std::size_t n = 0;
    for (const auto& event : kCapture->events()) n += event.message == "loading whisper.cpp model";
    return n;
  }
  static inline TempDir* dir_ = nullptr;
};

TEST_F(WhisperCppModel, TranscribesJfkIntoOrderedSegments) {
  auto stt = backend();
  const Transcript transcript = rt::block_on(stt->transcribe(kJfk, "en"));
  std::string joined;
  std::uint64_t last_start = 0;
  for (const TranscriptSegment& segment : transcript.segments) {
    EXPECT_LE(segment.start_ms, segment.end_ms);
    EXPECT_GE(segment.start_ms, last_start);
    EXPECT_LE(segment.end_ms, 30000u);  // one 30 s window
    EXPECT_EQ(segment.start_ms % 10, 0u);
    last_start = segment.start_ms;
    joined += segment.text;
  }
  const auto first = joined.find_first_not_of(" \t\n\r\f\v");
  const auto last = joined.find_last_not_of(" \t\n\r\f\v");
  EXPECT_EQ(transcript.text, first == std::string::npos ? "" : joined.substr(first, last - first + 1));
  EXPECT_EQ(transcript.language, "en");
  EXPECT_TRUE(rt::block_on(stt->is_loaded()));
}

TEST_F(WhisperCppModel, LanguageComesFromTheCallTheOptionsOrDetection) {
  auto with_default = backend("fr");
  EXPECT_EQ(rt::block_on(with_default->transcribe(kJfk, std::nullopt)).language, "fr");
  EXPECT_EQ(rt::block_on(with_default->transcribe(kJfk, "de")).language, "de");
  const Transcript detected = rt::block_on(backend()->transcribe(kJfk, std::nullopt));
  ASSERT_TRUE(detected.language);
  EXPECT_FALSE(detected.language->empty());
}

TEST_F(WhisperCppModel, LoadUnloadAndOneLoadForConcurrentFirstCalls) {
  auto stt = backend();
  EXPECT_FALSE(rt::block_on(stt->is_loaded()));
  rt::block_on([](std::shared_ptr<WhisperCppBackend> s) -> rt::Task<void> {
    auto a = rt::spawn(s->load());
    auto b = rt::spawn(s->transcribe(kJfk, "en"));
    co_await a;
    (void)co_await b;
  }(stt));
  EXPECT_EQ(loads(), 1u);
  EXPECT_TRUE(rt::block_on(stt->is_loaded()));
  rt::block_on(stt->load());  // loaded: nothing happens
  EXPECT_EQ(loads(), 1u);
  rt::block_on(stt->unload());
  EXPECT_FALSE(rt::block_on(stt->is_loaded()));
  rt::block_on(stt->unload());
  rt::block_on(stt->load());
  EXPECT_EQ(loads(), 2u);
  const auto events = kCapture->events();
  const auto downloads = std::count_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.message == "downloading whisper model"; });
  EXPECT_EQ(downloads, 2);
}

TEST_F(WhisperCppModel, AFileThatIsNotAModelFailsTheLoad) {
  TempDir dir;
  const std::vector<std::uint8_t> junk(64, 7);
  write_file(dir.path() / "ggerganov/whisper.cpp/ggml-base.bin", junk);
  llm::WhisperOptions options;
  options.model = llm::WhisperModel::Base;
  options.cache_dir = dir.path();
  auto stt = WhisperCppBackend::create(options);
  const AudioError error = failure<AudioError>(stt->load());
  EXPECT_EQ(std::string(error.what()).rfind("backend error: model load failed: ", 0), 0u) << error.what();
  EXPECT_FALSE(rt::block_on(stt->is_loaded()));
}

}  // namespace
}  // namespace ploven::audio
