/*
 * Pins down what callers of the audio layer can observe: which calls a speech backend refuses by
 * default, the code and exact text that AudioError factories produce, how options parse from JSON,
 * and when a licence notice is logged. The larger error checks are tables of an error, its
 * expected code and its expected text, walked by a loop that prints the row's text on a mismatch.
 * The two converters, tts_lifecycle_error and music_tensor_of, are fed errors from those same
 * factories. The licence test alone reads kCapture, so it filters the captured events before
 * counting them.
 */
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio/backend.h"
#include "audio/error.h"
#include "audio/license.h"
#include "platform/codec/json.h"
#include "platform/runtime/runtime.h"
#include "audio/tests/support.h"

namespace ploven::audio {
namespace {

using testing::failure;

// Initialised at namespace scope, so testing::capture() has been called before a test body here
// uses it. The object it refers to also lends its address to the model name in the licence test.
const std::shared_ptr<tracing::Capture>& kCapture = testing::capture();

// Overrides id() and synthesize() and nothing else, so whatever else the defaults test calls on it
// is answered by TtsBackend itself. Adding an override here would silently take that default out
// of the test.
class OnlySynthesize final : public TtsBackend {
 public:
  std::string_view id() const override { return "only:x"; }
  rt::Task<AudioOutput> synthesize(std::string, TtsOptions) override { co_return AudioOutput{}; }
};

TEST(TtsBackendDefaults, RefuseWithTheBackendId) {
  OnlySynthesize backend;
  EXPECT_EQ(backend.provider_kind(), "tts");
  // The expected text has two layers: the prefix that tts_unsupported puts before its message,
  // then the method name and the value of id(). With id() returning only:x, the refusal must end
  // in `only:x`, which shows that the default asks the derived class for its id.
  EXPECT_EQ(failure<AudioError>(backend.list_voices()), "tts capability not supported: list_voices not supported by backend `only:x`");
  EXPECT_EQ(failure<AudioError>(backend.clone_voice({})), "tts capability not supported: clone_voice not supported by backend `only:x`");
  EXPECT_EQ(failure<AudioError>(backend.design_voice({})), "tts capability not supported: design_voice not supported by backend `only:x`");
  EXPECT_EQ(failure<AudioError>(backend.delete_voice({})), "tts capability not supported: delete_voice not supported by backend `only:x`");
  // The streaming refusal names neither the method nor the backend id, unlike the four refusals
  // above.
  EXPECT_EQ(failure<AudioError>(backend.synthesize_stream("hi", "", {})), "tts capability not supported: streaming synthesis");
  // The lifecycle defaults: load succeeds, is_loaded is true without anything read.
  rt::block_on(backend.load());
  // Unloading before asking is deliberate in effect: the default is_loaded still answers true, so
  // it does not track load and unload. A backend that really holds a model has to override it to
  // report its state.
  rt::block_on(backend.unload());
  EXPECT_TRUE(rt::block_on(backend.is_loaded()));
}

// The conversion moves a Tts error into the Lifecycle family and rebuilds its text. Invalid
// options lose their own prefix, so "tts invalid options: x" becomes "invalid input: x", while a
// load failure keeps its whole text behind "backend error: ". A missing engine and an unsupported
// capability both end as Unsupported, so the two can't be told apart afterwards.
TEST(AudioError, SpeechFailuresTakeTheirLifecycleForm) {
  using F = AudioError::Family;
  using K = AudioError::Kind;
  const struct {
    AudioError error;
    AudioError::Code code;
    const char* text;
  } cases[] = {
      {AudioError::tts_model_load("x"), {F::Lifecycle, K::Backend}, "backend error: tts model load failed: x"},
      {AudioError::tts_invalid_options("x"), {F::Lifecycle, K::InvalidInput}, "invalid input: x"},
      {AudioError::tts_engine_not_available("x"), {F::Lifecycle, K::Unsupported}, "capability not supported: x"},
      {AudioError::tts_unsupported("x"), {F::Lifecycle, K::Unsupported}, "capability not supported: x"},
      {AudioError::tts_rate_limited(30, "slow"), {F::Lifecycle, K::Backend},
       "backend error: tts rate limited (retry_after_seconds=Some(30)): slow"},
      // Not a speech failure: it stays as it is.
      {AudioError::backend_not_loaded("m"), {F::Lifecycle, K::NotLoaded}, "backend not loaded: m"},
  };
  for (const auto& c : cases) {
    // The result is a separate AudioError, and c.error stays const, so the conversion can't alter
    // the row it reads.
    const AudioError lifecycle = tts_lifecycle_error(c.error);
    EXPECT_EQ(lifecycle.code(), c.code) << c.text;
    EXPECT_STREQ(lifecycle.what(), c.text);
  }
}

// Code and text are both checked because neither identifies an error alone. The text "io: m"
// belongs to the Lifecycle, Download, Stt and Vc families, and K::Unsupported appears under
// several families with different prefixes. Changing a prefix here changes what callers see, so
// the table must change with it.
TEST(AudioError, EachKindBuildsItsText) {
  using F = AudioError::Family;
  using K = AudioError::Kind;
  // The io rows expect the caller's "m" and not the system's wording for this condition. The error
  // code travels beside the text and is read back through io_code() at the end of the test.
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  const struct {
    AudioError error;
    AudioError::Code code;
    const char* text;
  } cases[] = {
      {AudioError::backend_not_loaded("m"), {F::Lifecycle, K::NotLoaded}, "backend not loaded: m"},
      {AudioError::invalid_input("m"), {F::Lifecycle, K::InvalidInput}, "invalid input: m"},
      {AudioError::capability_not_supported("m"), {F::Lifecycle, K::Unsupported}, "capability not supported: m"},
      {AudioError::backend("m"), {F::Lifecycle, K::Backend}, "backend error: m"},
      {AudioError::io(missing, "m"), {F::Lifecycle, K::Io}, "io: m"},
      {AudioError::marshal("m"), {F::Lifecycle, K::Marshal}, "marshal: m"},
      {AudioError::download_failed("org/r@v1", "a.bin", "m"), {F::Download, K::Fetch},
       "HF download failed for org/r@v1 (a.bin): m"},
      {AudioError::download_io(missing, "m"), {F::Download, K::Io}, "io: m"},
      {AudioError::download_file_missing("org/r", "a.bin"), {F::Download, K::FileMissing},
       "expected file missing in repo org/r: a.bin"},
      {AudioError::download_repo_id(" "), {F::Download, K::RepoId}, "invalid repo id:  "},
      {AudioError::download_cache_dir("m"), {F::Download, K::CacheDir}, "cache directory error: m"},
      {AudioError::spark_llm("m"), {F::Spark, K::Llm}, "llm: m"},
      {AudioError::spark_bicodec("m"), {F::Spark, K::Codec}, "bicodec: m"},
      {AudioError::spark_config("m"), {F::Spark, K::Config}, "config: m"},
      {AudioError::spark_global_token_count(3), {F::Spark, K::TokenCount},
       "expected 32 global tokens (token_num=32 \u00d7 fsq_num_quantizers=1), got 3"},
      {AudioError::tokenizer_load("m"), {F::Tokenizer, K::Load}, "tokenizer load failed: m"},
      {AudioError::tokenization("m"), {F::Tokenizer, K::Tokenize}, "tokenization failed: m"},
      {AudioError::no_semantic_tokens(), {F::Tokenizer, K::NoTokens}, "no semantic tokens emitted by the LLM"},
      {AudioError::invalid_generation_output("m"), {F::Tokenizer, K::InvalidOutput}, "invalid generation output: m"},
      {AudioError::codec_load("m"), {F::BiCodec, K::Load}, "safetensors load failed: m"},
      {AudioError::codec_shape("m"), {F::BiCodec, K::Shape}, "invalid input shape: m"},
      {AudioError::codec_forward("m"), {F::BiCodec, K::Run}, "forward pass failed: m"},
      {AudioError::network("m"), {F::Network, K::Tensor}, "m"},
      {AudioError::wav_malformed("m"), {F::Wav, K::Malformed}, "m"},
      {AudioError::wav_layout("m"), {F::Wav, K::Layout}, "m"},
      {AudioError::wav_unsupported("m"), {F::Wav, K::Unsupported}, "m"},
      {AudioError::generation_stopped(), {F::Generation, K::Stopped}, "generation stopped"},
      {AudioError::network_input("m"), {F::Network, K::InvalidInput}, "m"},
      {AudioError::retrieval_build("m"), {F::Retrieval, K::Build}, "retrieval index build failed: m"},
      {AudioError::retrieval_io("m"), {F::Retrieval, K::Io}, "m"},
      {AudioError::retrieval_decode("m"), {F::Retrieval, K::Decode}, "retrieval index (de)serialization failed: m"},
      {AudioError::retrieval_empty(), {F::Retrieval, K::Empty}, "retrieval index is empty"},
      {AudioError::rmvpe_load("m"), {F::Rmvpe, K::Load}, "m"},
      {AudioError::rmvpe_inference("m"), {F::Rmvpe, K::Run}, "m"},
      {AudioError::rmvpe_input("m"), {F::Rmvpe, K::InvalidInput}, "m"},
      {AudioError::dac_unsupported("m"), {F::Dac, K::Unsupported}, "m"},
      {AudioError::dac_hub_fetch("org/r", "m"), {F::Dac, K::Fetch}, "model-hub fetch failed for org/r: m"},
      {AudioError::dac_io(missing, "m"), {F::Dac, K::Io}, "io error: m"},
      {AudioError::dac_tensor("m"), {F::Dac, K::Tensor}, "tensorkit error: m"},
      {AudioError::dac_invalid_input("m"), {F::Dac, K::InvalidInput}, "invalid input: m"},
      {AudioError::dac_backend("m"), {F::Dac, K::Backend}, "m"},
      {AudioError::stt_engine_unavailable("m"), {F::Stt, K::Unavailable}, "STT engine not available: m"},
      {AudioError::stt_invalid_options("m"), {F::Stt, K::InvalidOptions}, "invalid options: m"},
      {AudioError::stt_model_load_failed("m"), {F::Stt, K::Load}, "model load failed: m"},
      {AudioError::stt_transcription_failed("m"), {F::Stt, K::Run}, "transcription failed: m"},
      {AudioError::stt_unsupported("m"), {F::Stt, K::Unsupported}, "capability not supported: m"},
      {AudioError::stt_io(missing, "m"), {F::Stt, K::Io}, "io: m"},
      {AudioError::music_unsupported("m"), {F::Music, K::Unsupported}, "m"},
      {AudioError::music_hub_fetch("facebook/musicgen-small", "timeout"), {F::Music, K::Fetch},
       "model-hub fetch failed for facebook/musicgen-small: timeout"},
      {AudioError::music_io("m"), {F::Music, K::Io}, "io error: m"},
      {AudioError::music_tensor("m"), {F::Music, K::Tensor}, "tensorkit error: m"},
      {AudioError::music_invalid_input("prompt is empty"), {F::Music, K::InvalidInput}, "invalid input: prompt is empty"},
      {AudioError::music_backend("tokenizer load failed: x"), {F::Music, K::Backend}, "tokenizer load failed: x"},
      {AudioError::vc_engine_not_available("m"), {F::Vc, K::Unavailable}, "voice-conversion engine not available: m"},
      {AudioError::vc_model_load("m"), {F::Vc, K::Load}, "model load failed: m"},
      {AudioError::vc_conversion("m"), {F::Vc, K::Run}, "voice conversion failed: m"},
      {AudioError::vc_voice_not_found("m"), {F::Vc, K::VoiceNotFound}, "target voice not found: m"},
      {AudioError::vc_unsupported("m"), {F::Vc, K::Unsupported}, "capability not supported: m"},
      {AudioError::vc_io(missing, "m"), {F::Vc, K::Io}, "io: m"},
      {AudioError::tts_invalid_options("m"), {F::Tts, K::InvalidOptions}, "tts invalid options: m"},
      {AudioError::tts_model_load("m"), {F::Tts, K::Load}, "tts model load failed: m"},
      {AudioError::tts_synthesis("m"), {F::Tts, K::Run}, "tts synthesis failed: m"},
      {AudioError::tts_engine_not_available("m"), {F::Tts, K::Unavailable}, "tts engine not available: m"},
      {AudioError::tts_unsupported("m"), {F::Tts, K::Unsupported}, "tts capability not supported: m"},
      {AudioError::tts_auth("m"), {F::Tts, K::Auth}, "tts auth failed: m"},
      {AudioError::tts_rate_limited(std::nullopt, "m"), {F::Tts, K::RateLimited},
       "tts rate limited (retry_after_seconds=None): m"},
      {AudioError::tts_rate_limited(30, "m"), {F::Tts, K::RateLimited}, "tts rate limited (retry_after_seconds=Some(30)): m"},
      {AudioError::tts_server(503, "a", "b"), {F::Tts, K::Server}, "tts server returned 503 for a: b"},
      {AudioError::tts_http("m"), {F::Tts, K::Http}, "tts http error: m"},
      {AudioError::tts_decode("m"), {F::Tts, K::Decode}, "tts failed to decode response body: m"},
      // A caller's text is put in as it is, whatever it holds.
      {AudioError::download_failed("o/{}", "{}", "{} {"), {F::Download, K::Fetch}, "HF download failed for o/{} ({}): {} {"},
      {AudioError::tts_server(500, "{}", ""), {F::Tts, K::Server}, "tts server returned 500 for {}: "},
  };
  for (const auto& c : cases) {
    // Code is a family and kind pair compared as a whole, so the right kind under the wrong family
    // still fails.
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_STREQ(c.error.what(), c.text);
  }
  // This factory takes no argument and is kept out of the table because only the start of its text
  // is pinned.
  const AudioError unavailable = AudioError::music_engine_unavailable();
  // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
  // comma inside them would otherwise split the macro's arguments.
  EXPECT_EQ(unavailable.code(), (AudioError::Code{F::Music, K::Unavailable}));
  // rfind with position 0 can match only at the start. It returns 0 when the text begins with the
  // phrase and npos otherwise, so words may follow the phrase without breaking the check.
  EXPECT_EQ(std::string(unavailable.what())
                .rfind("ploven-audio-music was built without the engine feature for this backend", 0),
            0u);
  // detail() gives the message without the words built around it: what() here would be "model-hub
  // fetch failed for org/r: timeout", and the detail is just "timeout".
  EXPECT_EQ(AudioError::music_hub_fetch("org/r", "timeout").detail(), "timeout");
  // The rows cover the different sources of a detail. A caller's message comes back alone, a
  // missing file gives the file name without the repo, and a server error joins its two strings
  // but drops the status 503. A token count has no message, so its detail is the full text, and
  // errors built from nothing give an empty one. The second member is a std::string, so the text
  // from what() is copied before the temporary error it points into is destroyed.
  const std::pair<AudioError, std::string> details[] = {
      {AudioError::download_failed("org/r", "a.bin", "m"), "m"},
      {AudioError::download_file_missing("org/r", "a.bin"), "a.bin"},
      {AudioError::spark_global_token_count(3), AudioError::spark_global_token_count(3).what()},
      {AudioError::tts_rate_limited(30, "m"), "m"},
      {AudioError::tts_server(503, "a", "b"), "a: b"},
      {AudioError::dac_hub_fetch("org/r", "down"), "down"},
      {AudioError::no_semantic_tokens(), ""},
      {AudioError::dac_not_built(), ""},
  };
  for (const auto& [error, detail] : details) EXPECT_EQ(error.detail(), detail) << error.what();
  // The code must come back equal to the one passed in, so a caller can branch on the condition
  // without parsing text.
  EXPECT_EQ(AudioError::download_io(missing, "m").io_code(), missing);
  EXPECT_EQ(AudioError::download_io(missing, "m").detail(), "m");
}

// Covers the tolerant side of parsing as well as the strict one: the unknown key "extra" is
// ignored and a null language reads as no language, but an unknown model or a negative rate is
// refused.
TEST(TtsOptions, ReadFromTheirSerialisedForm) {
  const TtsOptions options = tts_options_from_json(codec::parse_json(
      R"({"model":"vibe_voice","voice":"v","sample_rate":24000,"speed":1.5,"cache_dir":"/c","extra":1,"language":null})"));
  EXPECT_EQ(options.model, TtsModelKind::VibeVoice);
  EXPECT_EQ(options.voice, "v");
  EXPECT_EQ(options.sample_rate, 24000u);
  // An exact comparison works because 1.5 has an exact binary form, so the step from JSON number
  // to float loses nothing.
  EXPECT_EQ(options.speed, 1.5f);
  EXPECT_EQ(options.cache_dir, std::filesystem::path("/c"));
  EXPECT_FALSE(options.language);
  // A model may also be written as an object whose single key is the variant name with a null
  // value. The other options are left out here, so they are optional in the input.
  EXPECT_EQ(tts_options_from_json(codec::parse_json(R"({"model":{"qwen3_tts":null}})")).model, TtsModelKind::Qwen3Tts);
  try {
    (void)tts_options_from_json(codec::parse_json(R"({"model":"kokoro"})"));
    // Reached only if parsing accepts the name. FAIL() records the failure and returns from the
    // test, so the handler below does not hide it.
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "marshal: unknown variant `kokoro`, expected one of `kokoro82m`, `vibe_voice`, `qwen3_tts`");
  }
  // The rate is compared as unsigned above, so -1 has to be rejected; a plain conversion would
  // wrap it to a huge rate.
  EXPECT_THROW((void)tts_options_from_json(codec::parse_json(R"({"sample_rate":-1})")), AudioError);
}

// The family decides the outcome, not the C++ type. A Music error keeps its code and text, whereas
// generation_stopped, though also an AudioError, is wrapped like a plain runtime_error: its
// Stopped code is lost and only the text "generation stopped" survives behind the tensor prefix.
TEST(AudioError, AMusicStepFailureIsItselfOrItsTextAsTensorError) {
  const struct {
    // An exception_ptr lets one column hold both AudioError and std::runtime_error without slicing
    // them to a common base.
    std::exception_ptr thrown;
    AudioError::Code code;
    const char* text;
  } cases[] = {
      {std::make_exception_ptr(AudioError::music_invalid_input("x")), AudioError::Code{AudioError::Family::Music, AudioError::Kind::InvalidInput},
       "invalid input: x"},
      {std::make_exception_ptr(AudioError::music_backend("y")), AudioError::Code{AudioError::Family::Music, AudioError::Kind::Backend}, "y"},
      {std::make_exception_ptr(AudioError::generation_stopped()), AudioError::Code{AudioError::Family::Music, AudioError::Kind::Tensor},
       "tensorkit error: generation stopped"},
      {std::make_exception_ptr(std::runtime_error("z")), AudioError::Code{AudioError::Family::Music, AudioError::Kind::Tensor}, "tensorkit error: z"},
  };
  for (const auto& c : cases) {
    try {
      // Rethrowing hands music_tensor_of a base reference whose dynamic type is still the thrown
      // one, which it needs to recognise an AudioError.
      std::rethrow_exception(c.thrown);
    } catch (const std::exception& e) {
      const AudioError error = AudioError::music_tensor_of(e);
      EXPECT_EQ(error.code(), c.code) << c.text;
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

TEST(NcLicenseNotice, OncePerBackendAndModel) {
  // Names of this test only: the set of seen pairs lives for the process.
  const std::string model = "model-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                            std::to_string(reinterpret_cast<std::uintptr_t>(&kCapture)) + "-" + std::to_string(::getpid());
  // The first call claims the pair of backend and model. The second repeats that pair with another
  // licence and must stay silent, so the licence is not part of the key. The third changes only
  // the backend and is logged again, which makes two notices from three calls.
  record_nc_license_notice("spark-tts:" + model, model, "CC-BY-NC-SA-4.0");
  record_nc_license_notice("spark-tts:" + model, model, "other-licence");
  record_nc_license_notice("other:" + model, model, "CC-BY-NC-SA-4.0");
  std::vector<tracing::Capture::Event> notices;
  for (const auto& event : kCapture->events()) {
    // Events logged under other targets may sit in the same capture, so they are dropped before
    // the count.
    if (event.target == kNcLicenseTarget) notices.push_back(event);
  }
  // ASSERT ends the test on a wrong count, which keeps the indexing below within bounds.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].level, tracing::Level::Warn);
  EXPECT_EQ(notices[0].message,
            "Loaded under CC-BY-NC-SA-4.0 \u2014 non-commercial use only without separate authorial license. Confirm "
            "your deployment is non-commercial OR has obtained commercial licensing from the model author.");
  EXPECT_EQ(notices[0].fields.at(0), tracing::Field("backend", "spark-tts:" + model));
  // The licence of the first call is the one reported. Fields are checked by position, so
  // reordering them in the notice breaks these lines.
  EXPECT_EQ(notices[0].fields.at(2), tracing::Field("license", "CC-BY-NC-SA-4.0"));
}

}  // namespace
}  // namespace ploven::audio
