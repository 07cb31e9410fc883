// The DAC codec backend: argument checks before any load, the fetch from a stand-in hub, the engine
// built once, and encode/decode on a tiny random checkpoint written by tests/support/dac_models.py.

#include "audio/codec/dac.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "audio/tests/support.h"
#include "local/torch/backend.h"
#include "model-cache/tests/support/fake_hub.h"
#include "platform/runtime/join.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/missing_engine.h"
#include "platform/testing/run_fixture.h"

namespace ploven::audio {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

constexpr const char* kRepo = "descript/dac_44khz";

// Runs the task to its end and hands back the AudioError it threw, by value, so a test can look at
// code and text after the handler is gone. An exception of another type passes straight through,
// and a task that succeeds ends in runtime_error, so a missing failure cannot go unnoticed.
template <class T>
AudioError codec_failure(rt::Task<T> task) {
  try {
    (void)rt::block_on(std::move(task));
  } catch (const AudioError& e) {
    return e;
  }
  throw std::runtime_error("no failure");
}

// Binary mode keeps the bytes of the safetensors file exactly as written, with no newline
// translation. A path that cannot be opened yields an empty string rather than an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tiny checkpoint (latent 16, 3 codebooks of 32, widths 4 and 32), written once per program and
// removed when it exits.
const std::filesystem::path& tiny_model() {
  // The order of the two statics matters: the directory must exist before the script writes into
  // it. Both are initialised on the first call and kept, so later calls return the path without
  // running the script again.
  static TempDir dir;
  static const bool written = [] {
    test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/dac_models.py",
                              {"model", dir.path().string(), "--latent", "16", "--codebooks", "3", "--codebook-size",
                               "32", "--encoder-dim", "4", "--decoder-dim", "32"});
    return true;
  }();
  (void)written;
  return dir.path();
}

// A codec over a stand-in hub that serves the tiny checkpoint (or the given config text).
struct Rig {
  // With serve false the hub has no files to give, which is how a test gets a failing fetch. A
  // given config replaces only config.json; the weights stay those of the tiny checkpoint, so a
  // test can make the two disagree.
  explicit Rig(std::optional<std::string> config = std::nullopt, bool serve = true) {
    hub = std::make_shared<model_cache::testing::FakeHub>();
    hub->piece_size = 1 << 20;
    if (serve) {
      hub->add_file(kRepo, "model.safetensors", read_text(tiny_model() / "model.safetensors"));
      hub->add_file(kRepo, "config.json", config.value_or(read_text(tiny_model() / "config.json")));
    }
    DacCodecSettings settings;
    model_cache::hub::HubConfig hub_config;
    hub_config.endpoint = model_cache::testing::FakeHub::kEndpoint;
    hub_config.transport = hub;
    // With no retries a failed request is reported at once instead of being repeated.
    hub_config.retry.max_retries = 0;
    settings.hub = hub_config;
    settings.cache_dir = dir.path() / "hub";
    // The widths must repeat the --encoder-dim 4 and --decoder-dim 32 the checkpoint was written
    // with. The config texts used here do not carry them, so they have to come through the
    // settings.
    settings.encoder_width = 4;
    settings.decoder_width = 32;
    codec = std::make_shared<DacCodec>(settings);
  }
  // Counts the requests whose URL contains "/resolve/"; the comparison adds 1 or 0 for each. A
  // build fetches two files, the weights and the config, so 2 means one build and 4 means two.
  std::size_t resolves() const {
    std::size_t n = 0;
    for (const auto& r : hub->requests()) n += r.url.find("/resolve/") != std::string::npos;
    return n;
  }
  // Declared first and so destroyed last: the rig lets go of its codec and hub before the
  // directory with the cache is removed.
  TempDir dir;
  std::shared_ptr<model_cache::testing::FakeHub> hub;
  std::shared_ptr<DacCodec> codec;
};

// The tiny network runs on one libtorch thread: a team of spinning threads only slows it on a busy machine.
void require_torch_on_one_thread() {
  if (local::torch::available()) local::torch::set_threads(1);
}

// Expands to two statements, so it belongs at the top level of a test body and not under an if
// without braces. It comes before the first Rig, so a machine without libtorch does not go on to
// build the checkpoint for that test.
#define REQUIRE_TORCH()                                                                                \
  if (!local::torch::available()) PLOVEN_SKIP_MISSING_ENGINE(local::torch::unavailable_reason()); \
  require_torch_on_one_thread()

// The rate and the codebook count are answered here from defaults. Once a model is loaded they
// follow its config, as the round trip shows when 9 becomes 3.
TEST(DacCodec, DefaultsBeforeAnyLoad) {
  DacCodec codec;
  EXPECT_EQ(codec.id(), "dac:descript/dac_44khz");
  EXPECT_EQ(codec.provider_kind(), "codec");
  EXPECT_EQ(codec.sample_rate(), 44100u);
  EXPECT_EQ(codec.num_codebooks(), 9u);
  EXPECT_FALSE(rt::block_on(codec.is_loaded()));
  EXPECT_EQ(codec.settings().weights_file, "model.safetensors");
  EXPECT_EQ(codec.settings().config_file, "config.json");
  EXPECT_FALSE(codec.settings().revision.has_value());
}

TEST(DacCodec, ArgumentErrorsComeBeforeAnyFetch) {
  Rig rig;
  struct Case {
    std::function<rt::Task<void>()> call;
    std::string text;
  };
  // The lambdas are coroutines that reach rig through a reference, so both closures and rig must
  // outlive the tasks. Awaiting and dropping the result gives the two calls the same Task<void>
  // type.
  auto encode = [&](std::vector<float> pcm) -> rt::Task<void> { co_await rig.codec->encode_pcm(std::move(pcm), 44100); };
  auto decode = [&](std::size_t count, std::size_t n) -> rt::Task<void> {
    co_await rig.codec->decode_tokens(std::vector<std::uint32_t>(count, 0), n);
  };
  // Each call runs while this list is being built. Zero codebooks get their own message although 9
  // tokens were passed; 10 tokens over 3 codebooks leave a remainder of 1; and 0 tokens are
  // refused because the multiple must be positive, although 0 divides evenly by 9.
  const std::vector<std::pair<AudioError, std::string>> cases{
      {codec_failure(encode({})), "invalid input: PCM input is empty"},
      {codec_failure(decode(9, 0)), "invalid input: num_codebooks must be > 0"},
      {codec_failure(decode(10, 3)), "invalid input: token count 10 is not a positive multiple of num_codebooks 3"},
      {codec_failure(decode(0, 9)), "invalid input: token count 0 is not a positive multiple of num_codebooks 9"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Dac, AudioError::Kind::InvalidInput}));
    EXPECT_STREQ(error.what(), text.c_str());
  }
  // No request was sent, no cache directory was created and no engine was built, so the four
  // refusals depend on the arguments alone.
  EXPECT_TRUE(rig.hub->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "hub"));
  EXPECT_FALSE(rt::block_on(rig.codec->is_loaded()));
}

// lifecycle_error moves an error from the Dac family to the Lifecycle family and rewrites its
// prefix. Several kinds fall together on the way: a hub fetch and a tensor error both become
// Backend, and the not-built error, Unavailable in its own family, becomes Unsupported.
TEST(DacCodec, ErrorsBecomeLifecycleErrors) {
  struct Case {
    AudioError error;
    AudioError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases{
      {AudioError::dac_hub_fetch("r/x", "down"), AudioError::Kind::Backend, "backend error: model-hub fetch failed for r/x: down"},
      {AudioError::dac_tensor("bad"), AudioError::Kind::Backend, "backend error: tensorkit error: bad"},
      {AudioError::dac_backend("b"), AudioError::Kind::Backend, "backend error: b"},
      {AudioError::dac_invalid_input("i"), AudioError::Kind::InvalidInput, "invalid input: i"},
      {AudioError::dac_unsupported("u"), AudioError::Kind::Unsupported, "capability not supported: u"},
      {AudioError::dac_io(std::make_error_code(std::errc::permission_denied), "denied"), AudioError::Kind::Io, "io: denied"},
      {AudioError::dac_not_built(), AudioError::Kind::Unsupported,
       "capability not supported: DAC codec backend not built; build with the libtorch backend enabled to use it"},
  };
  for (const Case& c : cases) {
    const AudioError converted = lifecycle_error(c.error);
    EXPECT_EQ(converted.code(), (AudioError::Code{AudioError::Family::Lifecycle, c.kind})) << c.text;
    EXPECT_STREQ(converted.what(), c.text.c_str());
  }
  // The same io error reads "io error: " in the Dac family and "io: " after conversion, so callers
  // that match on text must know which side they are on.
  EXPECT_STREQ(AudioError::dac_io({}, "x").what(), "io error: x");
}

TEST(DacCodec, WithoutTheBackendLibraryAnswersNotBuiltBeforeFetching) {
  if (local::torch::available()) GTEST_SKIP() << "the libtorch backend is built here";
  Rig rig;
  // The samples and the rate are valid, so the argument checks pass and the missing backend is
  // what gets reported.
  const AudioError error = codec_failure(rig.codec->encode_pcm(std::vector<float>(1024, 0.0f), 44100));
  EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Dac, AudioError::Kind::Unavailable}));
  EXPECT_STREQ(error.what(), AudioError::dac_not_built().what());
  EXPECT_TRUE(rig.hub->requests().empty());
}

TEST(DacCodec, AnUnreachableHubIsAFetchFailure) {
  REQUIRE_TORCH();
  Rig rig(std::nullopt, /*serve=*/false);
  try {
    rt::block_on(rig.codec->load());
    FAIL() << "loaded without files";
  } catch (const AudioError& e) {
    // load() reports in the Lifecycle family, while encode_pcm, decode_tokens and engine() report
    // in the Dac family. The same kind of failure therefore carries a different code depending on
    // the entry point.
    EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Lifecycle, AudioError::Kind::Backend}));
    EXPECT_THAT(e.what(), StartsWith("backend error: model-hub fetch failed for descript/dac_44khz: "));
  }
  EXPECT_FALSE(rt::block_on(rig.codec->is_loaded()));
}

TEST(DacCodec, RoundTripOnTinyWeights) {
  REQUIRE_TORCH();
  Rig rig;
  // 44100 samples: 86 frames of 3 codebooks.
  std::vector<float> pcm(44100);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
  const std::vector<std::uint32_t> tokens = rt::block_on(rig.codec->encode_pcm(pcm, 44100));
  // A frame covers 512 samples and a partial frame at the end is dropped: 44100 / 512 is 86.1, so
  // 86 frames, times 3 codebooks gives 258 tokens.
  ASSERT_EQ(tokens.size(), 3u * 86u);
  // Tokens are indices into a codebook of 32 entries, so the largest is 31.
  for (std::uint32_t token : tokens) EXPECT_LT(token, 32u);
  // Encoding is repeatable: the same samples give the same tokens from the engine that is already
  // loaded.
  EXPECT_EQ(rt::block_on(rig.codec->encode_pcm(pcm, 44100)), tokens);
  const std::vector<float> decoded = rt::block_on(rig.codec->decode_tokens(tokens, 3));
  // 86 frames times 512 samples is 44032, so the 68 samples past the last whole frame do not come
  // back.
  EXPECT_EQ(decoded.size(), 44032u);
  EXPECT_TRUE(rt::block_on(rig.codec->is_loaded()));
  EXPECT_EQ(rig.codec->sample_rate(), 44100u);
  EXPECT_EQ(rig.codec->num_codebooks(), 3u);
  // 1024 and 1535 samples are both two frames; fewer than 512 cannot form one.
  EXPECT_EQ(rt::block_on(rig.codec->encode_pcm(std::vector<float>(1024, 0.1f), 44100)).size(), 6u);
  EXPECT_EQ(rt::block_on(rig.codec->encode_pcm(std::vector<float>(1535, 0.1f), 44100)).size(), 6u);
  EXPECT_THAT(codec_failure(rig.codec->encode_pcm(std::vector<float>(511, 0.1f), 44100)).what(),
              StartsWith("invalid input: "));
  // Loaded once: two files resolved, whatever followed.
  EXPECT_EQ(rig.resolves(), 2u);
  // unload() returns normally but leaves the engine in place, so the codec still counts as loaded
  // afterwards.
  rt::block_on(rig.codec->unload());
  EXPECT_TRUE(rt::block_on(rig.codec->is_loaded()));
}

TEST(DacCodec, RefusesWhatTheLoadedModelCannotTake) {
  REQUIRE_TORCH();
  Rig rig;
  const AudioError rate = codec_failure(rig.codec->encode_pcm(std::vector<float>(1024, 0.1f), 48000));
  EXPECT_STREQ(rate.what(), "invalid input: expected sample rate 44100 Hz, got 48000 Hz -- resample first");
  // 16 tokens divide evenly by 8, so the check that needs no model passes and the mismatch with
  // the loaded model's 3 codebooks is what is reported.
  const AudioError count = codec_failure(rig.codec->decode_tokens(std::vector<std::uint32_t>(16, 0), 8));
  EXPECT_STREQ(count.what(), "invalid input: expected num_codebooks 3 (from loaded model), got 8");
  std::vector<std::uint32_t> tokens(6, 0);
  // Valid entries run from 0 to 31, so 32 is the first value out of range. It is reported as a
  // Tensor error and not as InvalidInput, unlike the two refusals above.
  tokens[2] = 32;
  const AudioError range = codec_failure(rig.codec->decode_tokens(tokens, 3));
  EXPECT_EQ(range.code(), (AudioError::Code{AudioError::Family::Dac, AudioError::Kind::Tensor}));
  EXPECT_THAT(range.what(), StartsWith("tensorkit error: "));
  // A failed call leaves the codec usable.
  tokens[2] = 31;
  // 6 tokens over 3 codebooks are 2 frames, which decode to 2 * 512 = 1024 samples.
  EXPECT_EQ(rt::block_on(rig.codec->decode_tokens(tokens, 3)).size(), 1024u);
}

TEST(DacCodec, ConcurrentFirstCallsBuildOnce) {
  REQUIRE_TORCH();
  Rig rig;
  // The captured codec lives in the closure and not in the coroutine frame, so call must stay
  // alive until the tasks have finished.
  auto call = [codec = rig.codec]() -> rt::Task<std::size_t> {
    co_return (co_await codec->encode_pcm(std::vector<float>(2048, 0.1f), 44100)).size();
  };
  std::vector<rt::Task<std::size_t>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(call());
  // Taking the vector by value keeps the tasks in this coroutine's own frame while they are
  // joined.
  auto all = [](std::vector<rt::Task<std::size_t>> tasks) -> rt::Task<std::vector<std::size_t>> {
    co_return co_await rt::join_all(std::move(tasks));
  };
  const std::vector<std::size_t> sizes = rt::block_on(all(std::move(calls)));
  // 2048 samples are 4 frames of 3 codebooks, so each of the four calls returns 12 tokens.
  EXPECT_EQ(sizes, (std::vector<std::size_t>(4, 12)));
  // Four separate builds would have resolved 8 files; 2 shows that the callers shared one.
  EXPECT_EQ(rig.resolves(), 2u);
}

TEST(DacCodec, ConfigurationKeys) {
  REQUIRE_TORCH();
  // Without "hop_length" the load goes on; without "hidden_size" it fails naming the field; an array of
  // the values in order is a configuration too.
  Rig without_hop(R"({"sampling_rate": 44100, "n_codebooks": 3, "codebook_size": 32, "hidden_size": 16})");
  rt::block_on(without_hop.codec->load());
  EXPECT_TRUE(rt::block_on(without_hop.codec->is_loaded()));
  // The array form is positional: sampling rate, codebook count, codebook size, hidden size. The
  // unusual rate of 22050 proves that the value was read and is not the default 44100.
  Rig array(R"([22050, 3, 32, 16])");
  rt::block_on(array.codec->load());
  EXPECT_EQ(array.codec->sample_rate(), 22050u);

  Rig without_hidden(R"({"sampling_rate": 44100, "n_codebooks": 3, "codebook_size": 32})");
  const AudioError error = codec_failure(without_hidden.codec->encode_pcm(std::vector<float>(1024, 0.0f), 44100));
  EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Dac, AudioError::Kind::Backend}));
  EXPECT_THAT(error.what(), StartsWith("failed to parse DAC config.json at "));
  EXPECT_THAT(error.what(), HasSubstr("missing field `hidden_size`"));
  // A repeated key is refused instead of letting the first or last value win.
  Rig twice(R"({"sampling_rate": 1, "sampling_rate": 2, "n_codebooks": 3, "codebook_size": 32, "hidden_size": 16})");
  EXPECT_THAT(codec_failure(twice.codec->engine()).what(), HasSubstr("duplicate field `sampling_rate`"));
  // A failed build leaves the slot empty, and the next call builds again.
  EXPECT_FALSE(rt::block_on(without_hidden.codec->is_loaded()));
  // The config is rejected only after both files were resolved, and the failed build is not
  // remembered: the next call resolves both again, which brings the count to 4.
  EXPECT_EQ(without_hidden.resolves(), 2u);
  (void)codec_failure(without_hidden.codec->engine());
  EXPECT_EQ(without_hidden.resolves(), 4u);
}

TEST(DacCodec, ACheckpointOfOtherShapesIsATensorError) {
  REQUIRE_TORCH();
  // The config says hidden size 24 while the weights were written with a latent size of 16. The
  // config parses, and the disagreement shows when the weights are matched to the network.
  Rig rig(R"({"sampling_rate": 44100, "n_codebooks": 3, "codebook_size": 32, "hidden_size": 24})");
  const AudioError error = codec_failure(rig.codec->engine());
  EXPECT_EQ(error.code(), (AudioError::Code{AudioError::Family::Dac, AudioError::Kind::Tensor}));
  EXPECT_THAT(error.what(), StartsWith("tensorkit error: shape mismatch for "));
}

}  // namespace
}  // namespace ploven::audio
