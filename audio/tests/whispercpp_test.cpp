/*
 * Tests the whisper.cpp backend from its options to its memory use. The plain tests need no model:
 * they check that bad options, files and languages are refused before anything is fetched or
 * loaded. The `WhisperCppModel` fixture generates one random-weight model for its tests and skips
 * them when the engine or the speech sample is absent; as the weights are random, these tests
 * check structure and not the recognised words. Loads are counted through the trace capture, which
 * is emptied as each test starts. The last test runs the spectrogram in a child process with its
 * heap exhausted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "audio/stt/whispercpp.h"
#include "audio/tests/support.h"
#include "audio/wav/wav.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/forked_child.h"
#include "platform/testing/missing_engine.h"
#include "platform/testing/run_fixture.h"

#if __has_include("whisper.h")
#include "whisper.h"
#endif

namespace ploven::audio {
namespace {

using testing::TempDir;
using testing::write_file;

// A reference and not a copy: the capture is initialised in another translation unit, in an
// unspecified order relative to this one, so a copy taken here could still be null.
const std::shared_ptr<tracing::Capture>& kCapture = testing::capture();

const std::filesystem::path kJfk =
    std::filesystem::path(PLOVEN_NPM_CACHE_DIR) / "nodejs-whisper-0.3.1/cpp/whisper.cpp/bindings/go/samples/jfk.wav";

// Unlike the helper of the same name in `testing`, this returns the exception itself, so that a
// test can check its code as well as its message. Exceptions of other types pass through.
template <class Error, class T>
Error failure(rt::Task<T> task) {
  try {
    (void)rt::block_on(std::move(task));
  } catch (const Error& e) {
    return e;
  }
  // A task that succeeds ends the calling test with this exception, since there is no `Error` to
  // return.
  throw std::runtime_error("no failure");
}

TEST(WhisperCppBackend, OptionsAreCheckedDeviceFirst) {
  struct Case {
    std::optional<std::string> device, language;
    std::string message;
  };
  // In the first case both options are empty, so getting the device message proves that the device
  // is checked first.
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
  // Creating a backend needs no model file; the id follows from the chosen model, with small as
  // the default.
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
  // Each file fails a later check than the one before: 43 bytes are one short of a header, the
  // second has the length but no WAVE mark, and the third is sound but in the wrong format.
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
  // A file that cannot be opened keeps its own kind, `Io`, and the system's message, without the
  // "transcription failed" prefix.
  const AudioError missing = failure<AudioError>(backend->transcribe(dir.path() / "missing.wav", std::nullopt));
  EXPECT_EQ(missing.code(), (AudioError::Code{AudioError::Family::Stt, AudioError::Kind::Io}));
  EXPECT_STREQ(missing.what(), "io: No such file or directory");
  EXPECT_FALSE(rt::block_on(backend->is_loaded()));
  // Had any of the calls above begun a fetch, the cache directory would be expected to exist.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cache"));
  // The explicit length keeps the NUL inside the string. The file is missing too, so this message
  // shows that the language is checked before the file is opened.
  EXPECT_STREQ(failure<AudioError>(backend->transcribe(dir.path() / "missing.wav", std::string("e\0n", 3))).what(),
               "invalid options: language must not contain a NUL character");
  EXPECT_STREQ(failure<AudioError>(backend->transcribe_stream(nullptr, std::nullopt)).what(),
               "capability not supported: streaming transcription");
}

// A random-weight model of the real tiny shape, in the cache layout the backend reads.
class WhisperCppModel : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one generated model. Without the engine `dir_`
  // stays null, which is harmless: `SetUp` skips each test before its body uses the directory, and
  // deleting null does nothing.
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
    if (!whispercpp::available()) PLOVEN_SKIP_MISSING_ENGINE("whisper.cpp is not part of this build");
    if (!std::filesystem::exists(kJfk)) PLOVEN_SKIP_MISSING_ENGINE("jfk.wav is missing (scripts/install-deps)");
  }
  // Each call makes a new, unloaded backend over the shared cache directory. The model already
  // lies there under the name the backend looks for.
  static std::shared_ptr<WhisperCppBackend> backend(std::optional<std::string> language = std::nullopt) {
    llm::WhisperOptions options;
    options.model = llm::WhisperModel::Tiny;
    options.cache_dir = dir_->path();
    options.language = std::move(language);
    return WhisperCppBackend::create(options, {.threads = 2});
  }
  // Counts the loads of the current test, whichever backend made them. Each comparison adds 0 or
  // 1.
  static std::size_t loads() {
    std::size_t n = 0;
    for (const auto& event : kCapture->events()) n += event.message == "loading whisper.cpp model";
    return n;
  }
  // A pointer, so that the directory is made in suite setup and not during static initialisation.
  static inline TempDir* dir_ = nullptr;
};

TEST_F(WhisperCppModel, TranscribesJfkIntoOrderedSegments) {
  auto stt = backend();
  const Transcript transcript = rt::block_on(stt->transcribe(kJfk, "en"));
  std::string joined;
  std::uint64_t last_start = 0;
  for (const TranscriptSegment& segment : transcript.segments) {
    EXPECT_LE(segment.start_ms, segment.end_ms);
    // Compared with the previous start and not the previous end, so segments may overlap but may
    // not go back.
    EXPECT_GE(segment.start_ms, last_start);
    EXPECT_LE(segment.end_ms, 30000u);  // one 30 s window
    // whisper.cpp gives segment times in units of 10 ms, so the milliseconds are multiples of 10.
    EXPECT_EQ(segment.start_ms % 10, 0u);
    last_start = segment.start_ms;
    joined += segment.text;
  }
  const auto first = joined.find_first_not_of(" \t\n\r\f\v");
  const auto last = joined.find_last_not_of(" \t\n\r\f\v");
  // The full text is the segments joined and then trimmed at both ends. If there is nothing but
  // white space, `first` is `npos`, and `substr` would throw, hence the separate case.
  EXPECT_EQ(transcript.text, first == std::string::npos ? "" : joined.substr(first, last - first + 1));
  EXPECT_EQ(transcript.language, "en");
  EXPECT_TRUE(rt::block_on(stt->is_loaded()));
}

// The call's language wins over the one in the options, and detection runs when neither is given.
// With random weights the detected language is arbitrary, so it need only be present and
// non-empty.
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
    // Both tasks are spawned before either is awaited, so the transcription can need the model
    // while the explicit load is still under way; the two must share a single load.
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
  // Unloading twice is allowed, and the load after it is a real one, which brings the count to 2.
  rt::block_on(stt->unload());
  rt::block_on(stt->load());
  EXPECT_EQ(loads(), 2u);
  const auto events = kCapture->events();
  const auto downloads = std::count_if(events.begin(), events.end(),
                                       [](const auto& e) { return e.message == "downloading whisper model"; });
  // This message accompanies both loads, although the model file was in the cache from the start.
  EXPECT_EQ(downloads, 2);
}

TEST_F(WhisperCppModel, AFileThatIsNotAModelFailsTheLoad) {
  TempDir dir;
  const std::vector<std::uint8_t> junk(64, 7);
  // The junk sits at the cache path of the base model, so the backend finds a file there and the
  // failure comes from reading it as a model.
  write_file(dir.path() / "ggerganov/whisper.cpp/ggml-base.bin", junk);
  llm::WhisperOptions options;
  options.model = llm::WhisperModel::Base;
  options.cache_dir = dir.path();
  auto stt = WhisperCppBackend::create(options);
  const AudioError error = failure<AudioError>(stt->load());
  // `rfind` with position 0 tests for a prefix. The rest of the message is left open and printed
  // if the check fails.
  EXPECT_EQ(std::string(error.what()).rfind("backend error: model load failed: ", 0), 0u) << error.what();
  EXPECT_FALSE(rt::block_on(stt->is_loaded()));
}

#if __has_include("whisper.h")
// whisper.cpp computes the mel spectrogram on threads of its own. In a fresh process with one arena, on a
// context and state made beforehand, with no room left beyond the padded samples' own mapping and a heap
// that gives no block of 8 KiB: a share's FFT buffers (12.5 KiB), made on its thread, would fail there, and
// an exception on such a thread ends the process. The calling thread makes them all, so the computation
// fails on it instead, and the process goes on.
int mel_on_threads_where_the_heap_gives_nothing(const std::string& model) {
  (void)::mallopt(M_ARENA_MAX, 1);
  // An empty callback silences whisper.cpp's own logging.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context* context = whisper_init_from_file_with_params_no_state(model.c_str(), whisper_context_default_params());
  // Each setup failure has its own code, 11 to 15, so the child's exit status tells which step
  // went wrong; 0 means that the process outlived the computation.
  if (context == nullptr) return 11;
  whisper_state* state = whisper_init_state(context);
  if (state == nullptr) return 12;
  std::vector<float> samples(16000 * 5);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
  constexpr int kThreads = 4;
  // The same computation must first succeed with memory to spare, which shows that the model,
  // state and samples are usable before the heap is taken.
  if (whisper_pcm_to_mel_with_state(context, state, samples.data(), static_cast<int>(samples.size()), kThreads) != 0) {
    return 13;
  }
  // The C library gives a new thread the stack an ended one left: three of them for the shares' threads.
  {
    // Three, because the calling thread takes one of the four shares itself.
    std::thread a([] {}), b([] {}), c([] {});
    a.join();
    b.join();
    c.join();
  }
  (void)::mallopt(M_MMAP_THRESHOLD, 128 << 10);  // the padded samples take a mapping of their own
  // Their room, kept aside while the heap is taken: the samples with 30 s of padding, and a few pages.
  const std::size_t padded = (samples.size() + 16000 * 30 + 400) * sizeof(float);
  // The padded samples are 80000 + 480000 + 400 floats, or 2241600 bytes. Adding eight pages and
  // rounding down to a whole page gives 2273280, which still leaves more than seven pages over.
  const std::size_t kept = (padded + (std::size_t{8} << 12)) & ~std::size_t{4095};
  if (!test_support::limit_address_space_to_room(rlim_t{64} << 20)) return 14;
  // The mapping is never accessed, but it counts against the address space limit just set, so the
  // heap filling below cannot use this room.
  void* aside = ::mmap(nullptr, kept, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (aside == MAP_FAILED) return 15;
  {
    // The order matters: the heap is taken while the room is still mapped, and unmapping it
    // afterwards gives back that much and no more. `held` keeps the heap exhausted until the block
    // ends, so it covers the computation.
    const test_support::HeldHeap held(8192);
    ::munmap(aside, kept);
    // Success and `bad_alloc` on this thread are both accepted. An exception escaping one of the
    // worker threads could not be caught here: it would call `std::terminate`, and the child would
    // not exit with 0.
    try {
      (void)whisper_pcm_to_mel_with_state(context, state, samples.data(), static_cast<int>(samples.size()), kThreads);
    } catch (const std::bad_alloc&) {
      // the calling thread's failure
    }
  }
  return 0;
}

TEST_F(WhisperCppModel, MelThreadsWhereTheHeapGivesNothingLeaveTheFailureToTheCaller) {
  // Some builds cannot survive an exhausted heap; the helper then returns the reason, which
  // becomes the skip message.
  if (const char* why = test_support::exhausted_heaps_end_this_build()) GTEST_SKIP() << why;
  // In this style the child runs the test binary anew instead of continuing from a fork, which
  // gives the function the fresh process it needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string model = (dir_->path() / "ggerganov/whisper.cpp/ggml-tiny.bin").string();
  // Any output: gtest reads "" through the POSIX regex API, which this suite's libraries (Oniguruma) also define.
  EXPECT_EXIT(std::_Exit(mel_on_threads_where_the_heap_gives_nothing(model)), ::testing::ExitedWithCode(0), ::testing::_);
}
#endif

}  // namespace
}  // namespace ploven::audio
