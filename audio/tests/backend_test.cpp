#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

#include "audio/backend.h"
#include "audio/error.h"
#include "audio/license.h"
#include "platform/codec/json.h"
#include "platform/runtime/runtime.h"
#include "audio/tests/support.h"

namespace ploven::audio {
namespace {

using testing::failure;

const std::shared_ptr<tracing::Capture>& kCapture = testing::capture();

class OnlySynthesize final : public TtsBackend {
 public:
  std::string_view id() const override { return "only:x"; }
  rt::Task<AudioOutput> synthesize(std::string, const TtsOptions&) override { co_return AudioOutput{}; }
};

TEST(TtsBackendDefaults, RefuseWithTheBackendId) {
  OnlySynthesize backend;
  EXPECT_EQ(backend.provider_kind(), "tts");
  EXPECT_EQ(failure<AudioError>(backend.list_voices()), "tts capability not supported: list_voices not supported by backend `only:x`");
  EXPECT_EQ(failure<AudioError>(backend.clone_voice({})), "tts capability not supported: clone_voice not supported by backend `only:x`");
  EXPECT_EQ(failure<AudioError>(backend.design_voice({})), "tts capability not supported: design_voice not supported by backend `only:x`");
  EXPECT_EQ(failure<AudioError>(backend.delete_voice({})), "tts capability not supported: delete_voice not supported by backend `only:x`");
  EXPECT_EQ(failure<AudioError>(backend.synthesize_stream("hi", "", {})), "tts capability not supported: streaming synthesis");
  // The lifecycle defaults: load succeeds, is_loaded is true without anything read.
  rt::block_on(backend.load());
  rt::block_on(backend.unload());
  EXPECT_TRUE(rt::block_on(backend.is_loaded()));
}

TEST(AudioError, SpeechFailuresTakeTheirLifecycleForm) {
  using Kind = AudioError::Kind;
  const struct {
    AudioError error;
    Kind kind;
    const char* text;
  } cases[] = {
      {AudioError::tts_model_load("x"), Kind::Backend, "backend error: tts model load failed: x"},
      {AudioError::tts_invalid_options("x"), Kind::InvalidInput, "invalid input: x"},
      {AudioError::tts_engine_not_available("x"), Kind::CapabilityNotSupported, "capability not supported: x"},
      {AudioError::tts_unsupported("x"), Kind::CapabilityNotSupported, "capability not supported: x"},
      {AudioError::tts_rate_limited(30, "slow"), Kind::Backend,
       "backend error: tts rate limited (retry_after_seconds=Some(30)): slow"},
      // Not a speech failure: it stays as it is.
      {AudioError::backend_not_loaded("m"), Kind::BackendNotLoaded, "backend not loaded: m"},
  };
  for (const auto& c : cases) {
    const AudioError lifecycle = tts_lifecycle_error(c.error);
    EXPECT_EQ(lifecycle.kind(), c.kind) << c.text;
    EXPECT_STREQ(lifecycle.what(), c.text);
  }
}

TEST(AudioError, EachKindBuildsItsText) {
  using Kind = AudioError::Kind;
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  const struct {
    AudioError error;
    Kind kind;
    const char* text;
  } cases[] = {
      {AudioError::backend_not_loaded("m"), Kind::BackendNotLoaded, "backend not loaded: m"},
      {AudioError::invalid_input("m"), Kind::InvalidInput, "invalid input: m"},
      {AudioError::capability_not_supported("m"), Kind::CapabilityNotSupported, "capability not supported: m"},
      {AudioError::backend("m"), Kind::Backend, "backend error: m"},
      {AudioError::io(missing, "m"), Kind::Io, "io: m"},
      {AudioError::marshal("m"), Kind::Marshal, "marshal: m"},
      {AudioError::download_failed("org/r@v1", "a.bin", "m"), Kind::DownloadFailed,
       "HF download failed for org/r@v1 (a.bin): m"},
      {AudioError::download_io(missing, "m"), Kind::DownloadIo, "io: m"},
      {AudioError::download_file_missing("org/r", "a.bin"), Kind::DownloadFileMissing,
       "expected file missing in repo org/r: a.bin"},
      {AudioError::download_repo_id(" "), Kind::DownloadRepoId, "invalid repo id:  "},
      {AudioError::download_cache_dir("m"), Kind::DownloadCacheDir, "cache directory error: m"},
      {AudioError::spark_llm("m"), Kind::SparkLlm, "llm: m"},
      {AudioError::spark_bicodec("m"), Kind::SparkBicodec, "bicodec: m"},
      {AudioError::spark_config("m"), Kind::SparkConfig, "config: m"},
      {AudioError::spark_global_token_count(3), Kind::SparkGlobalTokenCount,
       "expected 32 global tokens (token_num=32 \u00d7 fsq_num_quantizers=1), got 3"},
      {AudioError::tokenizer_load("m"), Kind::TokenizerLoad, "tokenizer load failed: m"},
      {AudioError::tokenization("m"), Kind::Tokenization, "tokenization failed: m"},
      {AudioError::no_semantic_tokens(), Kind::NoSemanticTokens, "no semantic tokens emitted by the LLM"},
      {AudioError::invalid_generation_output("m"), Kind::InvalidGenerationOutput, "invalid generation output: m"},
      {AudioError::codec_load("m"), Kind::CodecLoad, "safetensors load failed: m"},
      {AudioError::codec_shape("m"), Kind::CodecShape, "invalid input shape: m"},
      {AudioError::codec_forward("m"), Kind::CodecForward, "forward pass failed: m"},
      {AudioError::network("m"), Kind::Network, "m"},
      {AudioError::wav_malformed("m"), Kind::WavMalformed, "m"},
      {AudioError::wav_layout("m"), Kind::WavLayout, "m"},
      {AudioError::generation_stopped(), Kind::GenerationStopped, "generation stopped"},
      {AudioError::network_input("m"), Kind::NetworkInput, "m"},
      {AudioError::retrieval_build("m"), Kind::RetrievalBuild, "retrieval index build failed: m"},
      {AudioError::retrieval_io("m"), Kind::RetrievalIo, "m"},
      {AudioError::retrieval_decode("m"), Kind::RetrievalDecode, "retrieval index (de)serialization failed: m"},
      {AudioError::retrieval_empty(), Kind::RetrievalEmpty, "retrieval index is empty"},
      {AudioError::rmvpe_load("m"), Kind::RmvpeLoad, "m"},
      {AudioError::rmvpe_inference("m"), Kind::RmvpeInference, "m"},
      {AudioError::rmvpe_input("m"), Kind::RmvpeInput, "m"},
      {AudioError::dac_unsupported("m"), Kind::DacUnsupported, "m"},
      {AudioError::dac_hub_fetch("org/r", "m"), Kind::DacHubFetch, "model-hub fetch failed for org/r: m"},
      {AudioError::dac_io(missing, "m"), Kind::DacIo, "io error: m"},
      {AudioError::dac_tensor("m"), Kind::DacTensor, "tensorkit error: m"},
      {AudioError::dac_invalid_input("m"), Kind::DacInvalidInput, "invalid input: m"},
      {AudioError::dac_backend("m"), Kind::DacBackend, "m"},
      {AudioError::stt_engine_unavailable("m"), Kind::SttEngineUnavailable, "STT engine not available: m"},
      {AudioError::stt_invalid_options("m"), Kind::SttInvalidOptions, "invalid options: m"},
      {AudioError::stt_model_load_failed("m"), Kind::SttModelLoadFailed, "model load failed: m"},
      {AudioError::stt_transcription_failed("m"), Kind::SttTranscriptionFailed, "transcription failed: m"},
      {AudioError::stt_unsupported("m"), Kind::SttUnsupported, "capability not supported: m"},
      {AudioError::stt_io(missing, "m"), Kind::SttIo, "io: m"},
      {AudioError::music_unsupported("m"), Kind::MusicUnsupported, "m"},
      {AudioError::music_hub_fetch("facebook/musicgen-small", "timeout"), Kind::MusicHubFetch,
       "model-hub fetch failed for facebook/musicgen-small: timeout"},
      {AudioError::music_io("m"), Kind::MusicIo, "io error: m"},
      {AudioError::music_tensor("m"), Kind::MusicTensor, "tensorkit error: m"},
      {AudioError::music_invalid_input("prompt is empty"), Kind::MusicInvalidInput, "invalid input: prompt is empty"},
      {AudioError::music_backend("tokenizer load failed: x"), Kind::MusicBackend, "tokenizer load failed: x"},
      {AudioError::vc_engine_not_available("m"), Kind::VcEngineNotAvailable, "voice-conversion engine not available: m"},
      {AudioError::vc_model_load("m"), Kind::VcModelLoad, "model load failed: m"},
      {AudioError::vc_conversion("m"), Kind::VcConversion, "voice conversion failed: m"},
      {AudioError::vc_voice_not_found("m"), Kind::VcVoiceNotFound, "target voice not found: m"},
      {AudioError::vc_unsupported("m"), Kind::VcUnsupported, "capability not supported: m"},
      {AudioError::vc_io(missing, "m"), Kind::VcIo, "io: m"},
      {AudioError::tts_invalid_options("m"), Kind::TtsInvalidOptions, "tts invalid options: m"},
      {AudioError::tts_model_load("m"), Kind::TtsModelLoad, "tts model load failed: m"},
      {AudioError::tts_synthesis("m"), Kind::TtsSynthesis, "tts synthesis failed: m"},
      {AudioError::tts_engine_not_available("m"), Kind::TtsEngineNotAvailable, "tts engine not available: m"},
      {AudioError::tts_unsupported("m"), Kind::TtsUnsupported, "tts capability not supported: m"},
      {AudioError::tts_auth("m"), Kind::TtsAuth, "tts auth failed: m"},
      {AudioError::tts_rate_limited(std::nullopt, "m"), Kind::TtsRateLimited,
       "tts rate limited (retry_after_seconds=None): m"},
      {AudioError::tts_rate_limited(30, "m"), Kind::TtsRateLimited, "tts rate limited (retry_after_seconds=Some(30)): m"},
      {AudioError::tts_server(503, "a", "b"), Kind::TtsServer, "tts server returned 503 for a: b"},
      {AudioError::tts_http("m"), Kind::TtsHttp, "tts http error: m"},
      {AudioError::tts_decode("m"), Kind::TtsDecode, "tts failed to decode response body: m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_STREQ(c.error.what(), c.text);
  }
  const AudioError unavailable = AudioError::music_engine_unavailable();
  EXPECT_EQ(unavailable.kind(), Kind::MusicEngineUnavailable);
  EXPECT_EQ(std::string(unavailable.what())
                .rfind("ploven-audio-music was built without the engine feature for this backend", 0),
            0u);
  EXPECT_EQ(AudioError::music_hub_fetch("org/r", "timeout").detail(), "timeout");
  EXPECT_EQ(AudioError::download_io(missing, "m").io_code(), missing);
  EXPECT_EQ(AudioError::download_io(missing, "m").detail(), "m");
}

TEST(TtsOptions, ReadFromTheirSerialisedForm) {
  const TtsOptions options = tts_options_from_json(codec::parse_json(
      R"({"model":"vibe_voice","voice":"v","sample_rate":24000,"speed":1.5,"cache_dir":"/c","extra":1,"language":null})"));
  EXPECT_EQ(options.model, TtsModelKind::VibeVoice);
  EXPECT_EQ(options.voice, "v");
  EXPECT_EQ(options.sample_rate, 24000u);
  EXPECT_EQ(options.speed, 1.5f);
  EXPECT_EQ(options.cache_dir, std::filesystem::path("/c"));
  EXPECT_FALSE(options.language);
  EXPECT_EQ(tts_options_from_json(codec::parse_json(R"({"model":{"qwen3_tts":null}})")).model, TtsModelKind::Qwen3Tts);
  try {
    (void)tts_options_from_json(codec::parse_json(R"({"model":"kokoro"})"));
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "marshal: unknown variant `kokoro`, expected one of `kokoro82m`, `vibe_voice`, `qwen3_tts`");
  }
  EXPECT_THROW((void)tts_options_from_json(codec::parse_json(R"({"sample_rate":-1})")), AudioError);
}

TEST(AudioError, AMusicStepFailureIsItselfOrItsTextAsTensorError) {
  const struct {
    std::exception_ptr thrown;
    AudioError::Kind kind;
    const char* text;
  } cases[] = {
      {std::make_exception_ptr(AudioError::music_invalid_input("x")), AudioError::Kind::MusicInvalidInput,
       "invalid input: x"},
      {std::make_exception_ptr(AudioError::music_backend("y")), AudioError::Kind::MusicBackend, "y"},
      {std::make_exception_ptr(AudioError::generation_stopped()), AudioError::Kind::MusicTensor,
       "tensorkit error: generation stopped"},
      {std::make_exception_ptr(std::runtime_error("z")), AudioError::Kind::MusicTensor, "tensorkit error: z"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.thrown);
    } catch (const std::exception& e) {
      const AudioError error = AudioError::music_tensor_of(e);
      EXPECT_EQ(error.kind(), c.kind) << c.text;
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

TEST(NcLicenseNotice, OncePerBackendAndModel) {
  // Names of this test only: the set of seen pairs lives for the process.
  const std::string model = "model-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                            std::to_string(reinterpret_cast<std::uintptr_t>(&kCapture)) + "-" + std::to_string(::getpid());
  record_nc_license_notice("spark-tts:" + model, model, "CC-BY-NC-SA-4.0");
  record_nc_license_notice("spark-tts:" + model, model, "other-licence");
  record_nc_license_notice("other:" + model, model, "CC-BY-NC-SA-4.0");
  std::vector<tracing::Capture::Event> notices;
  for (const auto& event : kCapture->events()) {
    if (event.target == kNcLicenseTarget) notices.push_back(event);
  }
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].level, tracing::Level::Warn);
  EXPECT_EQ(notices[0].message,
            "Loaded under CC-BY-NC-SA-4.0 \u2014 non-commercial use only without separate authorial license. Confirm "
            "your deployment is non-commercial OR has obtained commercial licensing from the model author.");
  EXPECT_EQ(notices[0].fields.at(0), tracing::Field("backend", "spark-tts:" + model));
  EXPECT_EQ(notices[0].fields.at(2), tracing::Field("license", "CC-BY-NC-SA-4.0"));
}

}  // namespace
}  // namespace ploven::audio
