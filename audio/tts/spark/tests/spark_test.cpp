// The Spark backend: the prompt and the code scan, the bundle's files, the error texts, and the pipeline
// end to end on tiny bundles (tests/support/spark_bundle.py) whose language model is crafted to emit a
// chosen number of global and semantic tokens.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>

#include "audio/tts/spark/prompt.h"
#include "audio/tts/spark/spark.h"
#include "audio/tts/spark/tests/support.h"
#include "local/torch/backend.h"
#include "model-cache/tests/support/fake_hub.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/missing_engine.h"
#include "platform/testing/run_fixture.h"
#include "platform/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace ploven;
using namespace ploven::audio;
using namespace ploven::audio::spark;

using TempDir = ploven::test_support::TempDir;
using spark::testing::tiny_codec;

// Writes a tiny Spark bundle: folder, global token count, semantic token count, options.
constexpr char kBundleScript[] = PLOVEN_SOURCE_DIR "/tests/support/spark_bundle.py";

// Runs the callable and returns the text of the std::exception it throws. The sentinel it returns
// otherwise matches no expected text, so a call that wrongly succeeds shows up as a text mismatch.
// Exceptions of other types pass through.
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no failure>";
}

// ---- the text side ----

TEST(SparkPrompt, WrapsTheTextVerbatim) {
  EXPECT_EQ(build_prompt("Hello."), "<|task_tts|><|start_content|>Hello.<|end_content|><|start_global_token|>");
  EXPECT_EQ(build_prompt(""), "<|task_tts|><|start_content|><|end_content|><|start_global_token|>");
  // A marker inside the text is neither escaped nor removed: the prompt then holds the end marker
  // twice, once from the text and once from the wrapping.
  EXPECT_EQ(build_prompt("a<|end_content|>"),
            "<|task_tts|><|start_content|>a<|end_content|><|end_content|><|start_global_token|>");
}

TEST(SparkPrompt, ScansCodes) {
  const SpeechCodes codes = scan_speech_codes("<|bicodec_global_5|><|bicodec_semantic_7|><|bicodec_semantic_8|>");
  EXPECT_EQ(codes.global, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(codes.semantic, (std::vector<std::uint32_t>{7, 8}));
  // The scan goes by the name and the digits after it, not by the <| |> brackets. 99999999999 does
  // not fit 32 bits (the limit is 4294967295) and is dropped rather than clamped, 0012 reads as
  // 12, and a name without digits yields nothing.
  const SpeechCodes odd = scan_speech_codes(
      "bicodec_semantic_1 bicodec_semantic_99999999999 bicodec_semantic_0012 bicodec_semantic_ bicodec_global_3");
  EXPECT_EQ(odd.semantic, (std::vector<std::uint32_t>{1, 12}));
  EXPECT_EQ(odd.global, (std::vector<std::uint32_t>{3}));
  // Global codes alone are a failure: the scan throws when it finds no semantic code, however many
  // global ones there are.
  EXPECT_EQ(failure_of([] { scan_speech_codes("<|bicodec_global_1|><|bicodec_global_2|>"); }),
            "no semantic tokens emitted by the LLM");
}

// ---- sampling ----

// The sampler draw for draw against its definition: the k ids of greatest logit (the lower id first
// among equals) in order from a sort of the whole vocabulary, softmax at the temperature, the nucleus.
// The logits take few distinct values, so that ties cross the k-th place.
TEST(SparkSampler, DrawsAsASortOfTheWholeVocabulary) {
  constexpr std::size_t kVocab = 1000;
  struct Case {
    std::optional<std::uint32_t> top_k;
    std::optional<float> top_p;
  };
  // The limits run from a single candidate to one below, exactly at and above the vocabulary size,
  // with and without a nucleus. A top_k of 0 means no limit, the same as an absent one.
  const Case cases[] = {{1, std::nullopt}, {5, std::nullopt}, {50, 0.95F}, {50, 0.3F}, {kVocab - 1, std::nullopt},
                        {kVocab, 0.9F}, {kVocab + 7, std::nullopt}, {std::nullopt, 0.95F}, {0, std::nullopt}};
  for (const Case& c : cases) {
    GenerationSettings settings;
    settings.top_k = c.top_k;
    settings.top_p = c.top_p;
    settings.seed = 7;
    TokenSampler sampler(settings);
    // This is the sampler's own seed, and both generators live through all 40 draws. The sampler
    // must therefore take exactly as much randomness per token as the reference does: one extra
    // number would shift every later comparison.
    std::mt19937_64 generator(settings.seed);
    // The logits come from a generator of their own, so that filling them does not advance the one
    // that is compared with the sampler.
    std::mt19937 values(11);
    std::uniform_int_distribution<int> level(0, 40);
    std::vector<float> logits(kVocab);
    for (int draw = 0; draw < 40; ++draw) {
      // Levels 0 to 40 become -2.0 to 3.0 in steps of 0.125. With 1000 ids on 41 values, about 24
      // ids share each value.
      for (float& v : logits) v = static_cast<float>(level(values)) / 8.0F - 2.0F;
      std::vector<std::uint32_t> ids(kVocab);
      std::iota(ids.begin(), ids.end(), 0U);
      // The ids start in ascending order and the sort is stable, which is what puts the lower id
      // first among equal logits. A plain sort would leave that order open.
      std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return logits[a] > logits[b]; });
      // Without the min, a top_k of 1007 would make resize append seven zeros, that is, token 0
      // seven more times.
      if (c.top_k && *c.top_k > 0) ids.resize(std::min<std::size_t>(*c.top_k, kVocab));
      // Subtracting the greatest scaled logit brings the largest exponent to about zero, so exp
      // cannot overflow; the common factor cancels in the division by the sum.
      const double top = logits[ids[0]] / settings.temperature;
      std::vector<double> p;
      for (const std::uint32_t id : ids) p.push_back(std::exp(static_cast<double>(logits[id]) / settings.temperature - top));
      const double sum = std::accumulate(p.begin(), p.end(), 0.0);
      for (double& v : p) v /= sum;
      std::size_t n = 0;
      // The token that reaches top_p is still kept, so at least one always remains. With
      // probabilities 0.5, 0.3, 0.2 and a top_p of 0.7, the sum goes 0.5, 0.8 and two tokens stay.
      // Without top_p, or when rounding keeps the sum below it, the loop ends at the last
      // candidate.
      for (double cumulative = 0; n < p.size();) {
        cumulative += p[n++];
        if (c.top_p && cumulative >= *c.top_p) break;
      }
      p.resize(n);
      // The shortened list no longer sums to one, but discrete_distribution normalizes its weights
      // itself.
      std::discrete_distribution<std::size_t> pick(p.begin(), p.end());
      // The distribution yields a place in the sorted list, which ids turns back into a token id.
      // The assertion ends the test at the first difference, since later draws would differ only
      // as a consequence.
      ASSERT_EQ(sampler.sample(logits), ids[pick(generator)]) << "top_k " << c.top_k.value_or(0) << ", draw " << draw;
    }
  }
}

// ---- the bundle's files ----

TEST(SparkBundle, ConfigAndShards) {
  TempDir dir;
  // The configuration has no rope_theta, and the parse failure has to name that key as well as the
  // file's path.
  const std::string full = R"({"vocab_size": 8, "hidden_size": 4, "intermediate_size": 4, "num_hidden_layers": 1,
    "num_attention_heads": 1, "num_key_value_heads": 1, "max_position_embeddings": 8, "sliding_window": 8,
    "max_window_layers": 1, "tie_word_embeddings": false, "rms_norm_eps": 1e-6,
    "use_sliding_window": false, "hidden_act": "silu"})";
  std::ofstream(dir.path() / "config.json") << full;
  const std::string text = failure_of([&] { read_llm_config(dir.path() / "config.json"); });
  // rfind with position 0 can match only at the start of the string, so a result of 0 means
  // "begins with". The tests use it wherever the end of a message comes from a library or the
  // system.
  EXPECT_EQ(text.rfind("config: parse " + (dir.path() / "config.json").string() + ": ", 0), 0U) << text;
  EXPECT_NE(text.find("rope_theta"), std::string::npos) << text;
  EXPECT_EQ(failure_of([&] { read_llm_config(dir.path() / "none.json"); }).rfind("config: read ", 0), 0U);

  // At this point the folder holds only config.json, so the listing fails instead of returning an
  // empty list.
  EXPECT_EQ(failure_of([&] { list_safetensors_shards(dir.path()); }),
            "config: no *.safetensors files found under " + dir.path().string());
  // The names are created out of order and the files are empty: the listing goes by name alone,
  // sorts the shards and leaves out model.index.safetensors.
  for (const char* name : {"model-00002-of-00002.safetensors", "model.index.safetensors", "model-00001-of-00002.safetensors"}) {
    std::ofstream(dir.path() / name) << "";
  }
  EXPECT_EQ(list_safetensors_shards(dir.path()),
            (std::vector<fs::path>{dir.path() / "model-00001-of-00002.safetensors",
                                   dir.path() / "model-00002-of-00002.safetensors"}));
}

TEST(SparkErrors, TextsAndConversion) {
  const AudioError count = AudioError::spark_global_token_count(31);
  // The conversion puts one of two prefixes before the text. Download and configuration failures
  // count as "model load failed"; those of the language model, the tokenizer and the codec count
  // as "synthesis failed", even when the codec fails while loading its weights.
  EXPECT_EQ(to_tts_error(count).what(),
            std::string("tts synthesis failed: expected 32 global tokens (token_num=32 \u00d7 fsq_num_quantizers=1), got 31"));
  const AudioError weights = AudioError::download_failed("r", "f", "boom");
  EXPECT_STREQ(weights.what(), "HF download failed for r (f): boom");
  EXPECT_STREQ(to_tts_error(weights).what(), "tts model load failed: HF download failed for r (f): boom");
  EXPECT_STREQ(to_tts_error(AudioError::spark_config("x")).what(), "tts model load failed: config: x");
  EXPECT_STREQ(to_tts_error(AudioError::spark_llm("x")).what(), "tts synthesis failed: llm: x");
  // The prompt's and the codec's own failures are named by their stage.
  EXPECT_STREQ(to_tts_error(AudioError::tokenization("x")).what(), "tts synthesis failed: tokenizer: tokenization failed: x");
  EXPECT_STREQ(to_tts_error(AudioError::no_semantic_tokens()).what(),
               "tts synthesis failed: tokenizer: no semantic tokens emitted by the LLM");
  EXPECT_STREQ(to_tts_error(AudioError::codec_load("x")).what(), "tts synthesis failed: bicodec: safetensors load failed: x");
}

TEST(SparkBackend, IdentityRefusalsAndBlankRepository) {
  auto backend = std::make_shared<SparkTtsBackend>();
  EXPECT_EQ(backend->id(), "spark-tts:SparkAudio/Spark-TTS-0.5B");
  EXPECT_EQ(backend->provider_kind(), "tts");
  EXPECT_EQ(failure_of([&] { rt::block_on(backend->clone_voice({})); }),
            "tts capability not supported: voice cloning requires wav2vec2-XLS-R; pending separate port");
  // load() returns without error and without building anything; the engine is built by the first
  // synthesis, and only then does is_loaded() turn true.
  rt::block_on(backend->load());
  EXPECT_FALSE(rt::block_on(backend->is_loaded()));
  // The id is three spaces. The message quotes it untrimmed, hence the four spaces at its end: one
  // from the text and three from the id.
  auto blank = std::make_shared<SparkTtsBackend>(SparkTtsConfig{"   ", std::nullopt, std::nullopt});
  EXPECT_EQ(failure_of([&] { rt::block_on(blank->synthesize("x", {})); }), "tts model load failed: invalid repo id:    ");
}

TEST(SparkBackend, ALocalBundleWithoutConfigFailsAtLoadEveryTime) {
  TempDir dir;
  auto backend = std::make_shared<SparkTtsBackend>(SparkTtsConfig{"m", dir.path().string(), std::nullopt});
  const std::string expected = "tts model load failed: config: read " + (dir.path() / "LLM/config.json").string();
  // The second round shows that a failed load is not remembered as a loaded engine and that the
  // next call reports the same failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(failure_of([&] { rt::block_on(backend->synthesize("x", {})); }).rfind(expected, 0), 0U);
    EXPECT_FALSE(rt::block_on(backend->is_loaded()));
  }
}

// ---- the hub fetch ----

std::string read_file(const fs::path& path) {
  // Opened as binary so that the weights pass through byte for byte. A file that cannot be opened
  // reads as an empty string.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(SparkFetch, AsksTheHubForTheRevisionApartFromTheRepository) {
  TempDir bundle;
  test_support::run_fixture(kBundleScript, {bundle.path().string(), "32", "2"});
  std::ofstream(bundle.path() / "LLM/added_tokens.json") << "{}";
  auto transport = std::make_shared<model_cache::testing::FakeHub>();
  // Megabyte pieces: thousands of pieces that are ready at once would nest one read in the next past the
  // stack of a sanitized build.
  transport->piece_size = std::size_t{1} << 20;
  // The files are served under both names, so that the pinned fetch and the later one with a blank
  // revision each find them.
  for (const char* repo : {"org/spark@stable", "org/spark"}) {
    for (const char* file : {"LLM/tokenizer.json", "LLM/added_tokens.json", "LLM/config.json", "LLM/model.safetensors",
                             "BiCodec/config.yaml", "BiCodec/model.safetensors"}) {
      transport->add_file(repo, file, read_file(bundle.path() / file));
    }
  }
  TempDir cache;
  model_cache::hub::HubConfig hub;
  hub.endpoint = model_cache::testing::FakeHub::kEndpoint;
  hub.cache_dir = cache.path() / "hub";
  hub.transport = transport;

  const fs::path pinned = rt::block_on(fetch_bundle("org/spark", "stable", hub, cache.path() / "models"));
  // The local folder carries the revision in its name, so copies of different revisions of a
  // repository do not overwrite each other.
  EXPECT_EQ(pinned, cache.path() / "models" / "org/spark@stable");
  EXPECT_EQ(read_file(pinned / "LLM/config.json"), read_file(bundle.path() / "LLM/config.json"));
  std::size_t resolves = 0;
  for (const auto& request : transport->requests()) {
    // The joined form with '@' belongs to local folders and error texts. In a request the revision
    // is a path segment of its own, after resolve/.
    EXPECT_EQ(request.url.find('@'), std::string::npos) << request.url;
    if (request.url.find("/org/spark/resolve/stable/") != std::string::npos) ++resolves;
  }
  EXPECT_EQ(resolves, 7U);  // the six files and the optional index

  // A blank revision is no revision.
  EXPECT_EQ(rt::block_on(fetch_bundle("org/spark", "  ", hub, cache.path() / "models")),
            cache.path() / "models" / "org/spark");
  EXPECT_EQ(failure_of([&] { rt::block_on(fetch_bundle("org/other", "v2", hub, cache.path() / "models")); })
                .rfind("HF download failed for org/other@v2 (LLM/tokenizer.json): ", 0),
            0U);

  // A backend on a repository the hub does not hold fails its load with the download's failure.
  SparkBuildSettings missing;
  missing.hub = hub;
  missing.cache_dir = cache.path() / "models";
  auto absent = std::make_shared<SparkTtsBackend>(SparkTtsConfig{"org/other", std::nullopt, "v2"}, nullptr, missing);
  EXPECT_EQ(failure_of([&] { rt::block_on(absent->synthesize("Hello.", {})); })
                .rfind("tts model load failed: HF download failed for org/other@v2 (LLM/tokenizer.json): ", 0),
            0U);
  EXPECT_FALSE(rt::block_on(absent->is_loaded()));

  // The engine builds from the fetched bundle.
  if (!local::torch::available()) return;
  // Reached only with libtorch built in; the fetch above is checked without it. The tiny codec's
  // sizes must be passed here because they have to match the weights that the fixture wrote.
  SparkBuildSettings settings;
  settings.codec = tiny_codec();
  settings.hub = hub;
  settings.cache_dir = cache.path() / "models";
  auto backend = std::make_shared<SparkTtsBackend>(SparkTtsConfig{"org/spark", std::nullopt, "stable"}, nullptr, settings);
  EXPECT_EQ(rt::block_on(backend->synthesize("Hello.", {})).sample_rate, 16000U);
}

// ---- the pipeline on tiny bundles ----

constexpr std::size_t kSamplesPerFrame = spark::testing::kTinySamplesPerFrame;

// Keeps the folder alive as long as the backend that reads it. Members are destroyed in reverse
// order, so the backend reference is released before the folder.
struct Bundle {
  TempDir dir;
  std::shared_ptr<SparkTtsBackend> backend;
};

// Runs the script, then points a backend at the folder as a local path, so no hub is involved.
// Nothing is built yet: a test may still spoil the files before its first synthesis. An empty
// extra is left out rather than passed as an empty argument.
std::unique_ptr<Bundle> bundle(int globals, int semantic, const char* extra = "") {
  auto b = std::make_unique<Bundle>();
  std::vector<std::string> args = {b->dir.path().string(), std::to_string(globals), std::to_string(semantic)};
  if (*extra != '\0') args.emplace_back(extra);
  test_support::run_fixture(kBundleScript, args);
  SparkBuildSettings settings;
  settings.codec = tiny_codec();
  b->backend = std::make_shared<SparkTtsBackend>(SparkTtsConfig{"tiny", b->dir.path().string(), std::nullopt}, nullptr,
                                                 settings);
  return b;
}

// Reads a stream to its end. A failure while reading goes to *error, or is dropped when error is
// null, and the chunks received before it are still returned.
std::vector<AudioChunk> drain(SparkTtsBackend& backend, const std::string& text, std::string* error = nullptr) {
  // The coroutine lambda captures nothing: its parameters are kept in the coroutine's frame, while
  // captures would live in the closure object. The backend and error stay valid because block_on
  // returns only when the task is done.
  return rt::block_on([](SparkTtsBackend& backend, std::string text, std::string* error) -> rt::Task<std::vector<AudioChunk>> {
    std::vector<AudioChunk> chunks;
    // Awaited outside the try, so a failed build leaves drain as an exception, unlike a failure in
    // the middle of the stream.
    StreamPtr<AudioChunk> stream = co_await backend.synthesize_stream(text, "", {});
    try {
      while (auto chunk = co_await stream->next()) chunks.push_back(std::move(*chunk));
    } catch (const std::exception& e) {
      if (error != nullptr) *error = e.what();
    }
    co_return chunks;
  }(backend, text, error));
}

class SparkPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!local::torch::available()) PLOVEN_SKIP_MISSING_ENGINE("libtorch backend not built");
  }
};

TEST_F(SparkPipeline, OneShotIsA16kHzWavOfTheSemanticFramesAndDeterministic) {
  auto b = bundle(32, 19);
  const AudioOutput first = rt::block_on(b->backend->synthesize("Hello.", {}));
  EXPECT_TRUE(rt::block_on(b->backend->is_loaded()));
  EXPECT_EQ(first.sample_rate, 16000U);
  EXPECT_EQ(first.channels, 1);
  EXPECT_FALSE(first.duration_seconds.has_value());
  // A 44-byte WAV header, then two bytes per sample: 19 frames of 12 samples are 228 samples, 500
  // bytes in all.
  ASSERT_EQ(first.bytes.size(), 44 + 2 * 19 * kSamplesPerFrame);
  // The header stores the sample rate from byte 24 on, low byte first. 16000 is 0x3E80, so two of
  // its four bytes hold it all.
  EXPECT_EQ(first.bytes[24] | first.bytes[25] << 8, 16000 & 0xffff);
  TtsOptions options;
  options.voice = "ignored";
  options.speed = 2.0F;
  // Equality covers two things at once: voice and speed have no effect, and a second generation
  // repeats the first.
  EXPECT_EQ(rt::block_on(b->backend->synthesize("Hello.", options)), first);
  // unload() does not drop the engine: the backend still reports itself as loaded.
  rt::block_on(b->backend->unload());
  EXPECT_TRUE(rt::block_on(b->backend->is_loaded()));
}

TEST_F(SparkPipeline, OneShotNeedsExactly32GlobalTokens) {
  // One too many is refused as well as one too few. The stream is more lenient: it accepts 33 and
  // uses the first 32.
  for (int globals : {31, 33}) {
    auto b = bundle(globals, 4);
    EXPECT_EQ(failure_of([&] { rt::block_on(b->backend->synthesize("Hello.", {})); }),
              "tts synthesis failed: expected 32 global tokens (token_num=32 \u00d7 fsq_num_quantizers=1), got " +
                  std::to_string(globals));
    EXPECT_TRUE(rt::block_on(b->backend->is_loaded()));  // the engine stays built
  }
}

TEST_F(SparkPipeline, StreamsChunksOfEightThenTheTail) {
  struct Case {
    int globals, semantic;
    std::vector<std::size_t> frames;  // per chunk
  };
  // 19 frames split into 8, 8 and a tail of 3. With 16 nothing is left for the tail, yet an empty
  // last chunk follows, because full chunks leave without the final mark. With 5 the tail is the
  // only chunk.
  for (const Case& c : {Case{32, 19, {8, 8, 3}}, Case{33, 16, {8, 8, 0}}, Case{32, 5, {5}}}) {
    auto b = bundle(c.globals, c.semantic);
    std::string error;
    const std::vector<AudioChunk> chunks = drain(*b->backend, "Hello.", &error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(chunks.size(), c.frames.size());
    const auto engine = rt::block_on(b->backend->engine());
    std::vector<std::uint32_t> global(32);
    // The crafted model emits ids counting up from 0, so the first 32 global ids are 0 to 31 and a
    // 33rd plays no part.
    for (std::uint32_t i = 0; i < 32; ++i) global[i] = i;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].samples.size(), c.frames[i] * kSamplesPerFrame);
      EXPECT_EQ(chunks[i].is_final, i + 1 == chunks.size());
      EXPECT_FALSE(chunks[i].latency_seconds.has_value());
      if (c.frames[i] == 0) continue;
      // Each chunk is its own decoding of its 8 (or tail) semantic ids with the first 32 global ids.
      std::vector<std::uint32_t> semantic;
      // Semantic ids count on across chunks: for 19 frames the third chunk holds 16, 17 and 18.
      for (std::size_t k = 0; k < c.frames[i]; ++k) semantic.push_back(static_cast<std::uint32_t>(8 * i + k));
      EXPECT_EQ(chunks[i].samples, decode_speech(*engine->bicodec, semantic, global));
    }
  }
}

TEST_F(SparkPipeline, StreamErrorsForMissingTokens) {
  struct Case {
    int globals, semantic;
    const char* expected;
  };
  // In the second case the bundle has all 32 global tokens but no semantic one, and the stream
  // still reports a global count of 0.
  for (const Case& c : {Case{20, 9, "tts synthesis failed: expected 32 global tokens (token_num=32 \u00d7 "
                                   "fsq_num_quantizers=1), got 20"},
                        Case{32, 0, "tts synthesis failed: expected 32 global tokens (token_num=32 \u00d7 "
                                  "fsq_num_quantizers=1), got 0"}}) {
    auto b = bundle(c.globals, c.semantic);
    std::string error;
    EXPECT_TRUE(drain(*b->backend, "Hello.", &error).empty());
    EXPECT_EQ(error, c.expected);
  }
}

// A failed build reports the speech error of its stage to the one-shot and the streamed synthesis alike,
// leaves nothing loaded, and the next call builds again.
TEST_F(SparkPipeline, ABuildFailsWithItsStagesSpeechError) {
  // Both callbacks take the bundle's folder because its path is known only once the bundle has
  // been made.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::function<std::string(const fs::path&)> expected;  // the start of the text
  };
  const Case cases[] = {
      {"tokenizer", [](const fs::path& root) { std::ofstream(root / "LLM/tokenizer.json") << "not json"; },
       [](const fs::path&) { return std::string("tts synthesis failed: tokenizer: tokenizer load failed: "); }},
      {"codec weights missing", [](const fs::path& root) { fs::remove(root / "BiCodec/model.safetensors"); },
       [](const fs::path& root) {
         return "tts synthesis failed: bicodec: safetensors load failed: could not locate BiCodec/model.safetensors "
                "under `" + root.string() + "`";
       }},
      {"codec weights unreadable", [](const fs::path& root) { std::ofstream(root / "BiCodec/model.safetensors") << "x"; },
       [](const fs::path& root) {
         return "tts synthesis failed: bicodec: safetensors load failed: mmap safetensors " +
                (root / "BiCodec/model.safetensors").string() + ": ";
       }},
  };
  for (const Case& c : cases) {
    auto b = bundle(32, 4);
    c.spoil(b->dir.path());
    const std::string expected = c.expected(b->dir.path());
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string one_shot = failure_of([&] { rt::block_on(b->backend->synthesize("Hello.", {})); });
      EXPECT_EQ(one_shot.rfind(expected, 0), 0U) << c.name << ": " << one_shot;
      // No error pointer is passed: the build fails before there is a stream, so the exception
      // comes out of drain itself.
      const std::string streamed = failure_of([&] { drain(*b->backend, "Hello."); });
      EXPECT_EQ(streamed, one_shot) << c.name;
      EXPECT_FALSE(rt::block_on(b->backend->is_loaded())) << c.name;
    }
  }
}

// A decoding that fails is the codec's failure, in the one-shot synthesis and in the stream, where the
// chunks decoded before it have left.
TEST_F(SparkPipeline, ADecodingFailsAsTheCodecs) {
  // The 40 ids form five chunks. The first four cover ids 0 to 31, all in the codebook of 32; the
  // fifth starts at 32 and fails. The one-shot synthesis fails without giving any audio.
  auto b = bundle(32, 40);  // semantic ids 32 and up are past the tiny codec's codebook
  const std::string expected = "tts synthesis failed: bicodec: forward pass failed: ";
  const std::string one_shot = failure_of([&] { rt::block_on(b->backend->synthesize("Hello.", {})); });
  EXPECT_EQ(one_shot.rfind(expected, 0), 0U) << one_shot;
  std::string error;
  const std::vector<AudioChunk> chunks = drain(*b->backend, "Hello.", &error);
  EXPECT_EQ(chunks.size(), 4U);
  EXPECT_EQ(error, one_shot);
}

TEST_F(SparkPipeline, DroppingTheStreamStopsGeneration) {
  auto b = bundle(32, 30, "--no-eos");  // the last semantic token repeats until 3000 new ids
  rt::block_on([](SparkTtsBackend& backend) -> rt::Task<void> {
    StreamPtr<AudioChunk> stream = co_await backend.synthesize_stream("Hello.", "", {});
    auto first = co_await stream->next();
    // EXPECT rather than ASSERT, because ASSERT leaves with a plain return, which a coroutine may
    // not contain.
    EXPECT_TRUE(first.has_value());
    stream.reset();
    // The generation thread releases the language model once it sees the consumer gone.
    const auto engine = co_await backend.engine();
    // Getting this lock is the check itself: the generation holds the model while it runs, so the
    // wait ends only after it has let go.
    auto guard = co_await engine->llm->lock();
    (void)guard;
  }(*b->backend));
}

TEST_F(SparkPipeline, DecodingChecksItsTokenBeforeEachStepOfTheDecoder) {
  auto b = bundle(32, 2);
  const auto engine = rt::block_on(b->backend->engine());
  const std::vector<std::uint32_t> semantic(8, 1), global(32, 0);
  const rt::CancelToken token;
  EXPECT_EQ(decode_speech(*engine->bicodec, semantic, global, token).size(), 8 * kSamplesPerFrame);
  EXPECT_EQ(token.steps(), 4U);  // before the quantizers, the prenet and each of the two upsampling blocks
  // A fresh token, because steps() counts over a token's whole life and the first one already
  // stands at 4.
  const rt::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_THROW(decode_speech(*engine->bicodec, semantic, global, cancelled), rt::Cancelled);
  EXPECT_EQ(cancelled.steps(), 1U);  // refused at the first step
}

TEST_F(SparkPipeline, DecodingNeeds32GlobalIdsAndKnownSemanticIds) {
  auto b = bundle(32, 2);
  const auto engine = rt::block_on(b->backend->engine());
  // Called directly, decode_speech gives the codec's own text; the "tts synthesis failed" prefix
  // comes only with the backend's conversion.
  EXPECT_EQ(failure_of([&] { decode_speech(*engine->bicodec, {1}, std::vector<std::uint32_t>(31, 0)); }),
            "bicodec: global tensor: expected 32 global ids, got 31");
  // The codebook has 32 entries, so 31 is the last valid id and 32 the first that fails.
  EXPECT_EQ(failure_of([&] { decode_speech(*engine->bicodec, {32}, std::vector<std::uint32_t>(32, 0)); })
                .rfind("bicodec: forward pass failed: ", 0),
            0U);
  // The same engine decodes normally after both refusals, so a failed call leaves the codec
  // usable.
  EXPECT_EQ(decode_speech(*engine->bicodec, std::vector<std::uint32_t>(8, 1), std::vector<std::uint32_t>(32, 0)).size(),
            8 * kSamplesPerFrame);
}

}  // namespace
