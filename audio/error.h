#pragma once
// AudioError: the one error of the local audio engines, a kind and its fixed display text.
//
// Header-only on purpose: the libtorch backend library throws it too, and links nothing of audio/.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "platform/core/error.h"

namespace ploven::audio {

/// A failure of an audio engine. `what()` is the display text: the kind's prefix and the payload
/// (`detail()`), or a text of its own where the kind says so below. A plain value.
class AudioError : public Error {
 public:
  enum class Kind : std::uint8_t {
    // The lifecycle operations: "backend not loaded: {}", "invalid input: {}", "capability not
    // supported: {}", "backend error: {}", "io: {}", "marshal: {}".
    BackendNotLoaded, InvalidInput, CapabilityNotSupported, Backend, Io, Marshal,
    // The weights download of a bundle: "HF download failed for {repo} ({file}): {}", "io: {}",
    // "expected file missing in repo {repo}: {file}", "invalid repo id: {}", "cache directory error: {}".
    DownloadFailed, DownloadIo, DownloadFileMissing, DownloadRepoId, DownloadCacheDir,
    // Spark's stages: "llm: {}", "bicodec: {}", "config: {}", and the global-token count's own text.
    SparkLlm, SparkBicodec, SparkConfig, SparkGlobalTokenCount,
    // Spark's prompt and its parse: "tokenizer load failed: {}", "tokenization failed: {}", "no semantic
    // tokens emitted by the LLM", "invalid generation output: {}".
    TokenizerLoad, Tokenization, NoSemanticTokens, InvalidGenerationOutput,
    // BiCodec: "safetensors load failed: {}", "invalid input shape: {}", "forward pass failed: {}".
    CodecLoad, CodecShape, CodecForward,
    // A network's own failure, its text as given: a missing or misshapen tensor or a failed tensor
    // operation (Network), inputs it refuses (NetworkInput).
    Network, NetworkInput,
    // A WAV file that cannot be read, and a readable one in a layout the caller does not take (rate,
    // channels, sample format): the text says what is wrong.
    WavMalformed, WavLayout,
    // A music generation stopped by its observer (its caller went away): "generation stopped".
    GenerationStopped,
    // A voice's retrieval index: "retrieval index build failed: {}", the I/O error's own text,
    // "retrieval index (de)serialization failed: {}", "retrieval index is empty".
    RetrievalBuild, RetrievalIo, RetrievalDecode, RetrievalEmpty,
    // The RMVPE pitch model's load, run and input: the text as given.
    RmvpeLoad, RmvpeInference, RmvpeInput,
    // The DAC codec: the fixed text of a build without its backend, the text as given (unsupported),
    // "model-hub fetch failed for {repo}: {}", "io error: {}", "tensorkit error: {}", "invalid input: {}",
    // the text as given (backend).
    DacNotBuilt, DacUnsupported, DacHubFetch, DacIo, DacTensor, DacInvalidInput, DacBackend,
    // Speech recognition: "STT engine not available: {}", "invalid options: {}", "model load failed: {}",
    // "transcription failed: {}", "capability not supported: {}", "io: {}".
    SttEngineUnavailable, SttInvalidOptions, SttModelLoadFailed, SttTranscriptionFailed, SttUnsupported, SttIo,
    // Voice conversion: "voice-conversion engine not available: {}", "model load failed: {}", "voice
    // conversion failed: {}", "target voice not found: {}", "capability not supported: {}", "io: {}".
    VcEngineNotAvailable, VcModelLoad, VcConversion, VcVoiceNotFound, VcUnsupported, VcIo,
    // Speech synthesis: "tts invalid options: {}", "tts model load failed: {}", "tts synthesis failed: {}",
    // "tts engine not available: {}", "tts capability not supported: {}", "tts auth failed: {}", the rate
    // limit's and the server's own texts, "tts http error: {}", "tts failed to decode response body: {}".
    TtsInvalidOptions, TtsModelLoad, TtsSynthesis, TtsEngineNotAvailable, TtsUnsupported, TtsAuth, TtsRateLimited,
    TtsServer, TtsHttp, TtsDecode,
    // Music generation (MusicGen, AudioGen, Stable Audio): the fixed text of a build without its engine,
    // the text as given (unsupported), "model-hub fetch failed for {repo}: {}", "io error: {}",
    // "tensorkit error: {}", "invalid input: {}", the text as given (backend).
    MusicEngineUnavailable, MusicUnsupported, MusicHubFetch, MusicIo, MusicTensor, MusicInvalidInput, MusicBackend,
  };

  static AudioError backend_not_loaded(std::string m) { return prefixed(Kind::BackendNotLoaded, std::move(m)); }
  static AudioError invalid_input(std::string m) { return prefixed(Kind::InvalidInput, std::move(m)); }
  static AudioError capability_not_supported(std::string m) {
    return prefixed(Kind::CapabilityNotSupported, std::move(m));
  }
  static AudioError backend(std::string m) { return prefixed(Kind::Backend, std::move(m)); }
  /// An operating-system I/O error; `message` is its own text.
  static AudioError io(std::error_code code, std::string message) {
    return prefixed(Kind::Io, std::move(message), code);
  }
  /// A JSON reader's failure, its text as the reader gives it.
  static AudioError marshal(std::string m) { return prefixed(Kind::Marshal, std::move(m)); }

  /// `repo` is the name the errors show (with "@{revision}" where one is pinned).
  static AudioError download_failed(const std::string& repo, const std::string& file, std::string m) {
    std::string text = "HF download failed for " + repo + " (" + file + "): " + m;
    return {Kind::DownloadFailed, std::move(m), std::move(text), {}};
  }
  static AudioError download_io(std::error_code code, std::string m) {
    return prefixed(Kind::DownloadIo, std::move(m), code);
  }
  static AudioError download_file_missing(const std::string& repo, const std::string& file) {
    return {Kind::DownloadFileMissing, file, "expected file missing in repo " + repo + ": " + file, {}};
  }
  static AudioError download_repo_id(std::string id) { return prefixed(Kind::DownloadRepoId, std::move(id)); }
  static AudioError download_cache_dir(std::string m) { return prefixed(Kind::DownloadCacheDir, std::move(m)); }

  static AudioError spark_llm(std::string m) { return prefixed(Kind::SparkLlm, std::move(m)); }
  static AudioError spark_bicodec(std::string m) { return prefixed(Kind::SparkBicodec, std::move(m)); }
  static AudioError spark_config(std::string m) { return prefixed(Kind::SparkConfig, std::move(m)); }
  /// "expected 32 global tokens (token_num=32 × fsq_num_quantizers=1), got {got}"
  static AudioError spark_global_token_count(std::size_t got) {
    std::string text = "expected 32 global tokens (token_num=32 \u00d7 fsq_num_quantizers=1), got " + std::to_string(got);
    return {Kind::SparkGlobalTokenCount, text, text, {}};
  }

  static AudioError tokenizer_load(std::string m) { return prefixed(Kind::TokenizerLoad, std::move(m)); }
  static AudioError tokenization(std::string m) { return prefixed(Kind::Tokenization, std::move(m)); }
  static AudioError no_semantic_tokens() { return prefixed(Kind::NoSemanticTokens, {}); }
  static AudioError invalid_generation_output(std::string m) {
    return prefixed(Kind::InvalidGenerationOutput, std::move(m));
  }

  static AudioError codec_load(std::string m) { return prefixed(Kind::CodecLoad, std::move(m)); }
  static AudioError codec_shape(std::string m) { return prefixed(Kind::CodecShape, std::move(m)); }
  static AudioError codec_forward(std::string m) { return prefixed(Kind::CodecForward, std::move(m)); }

  static AudioError network(std::string m) { return prefixed(Kind::Network, std::move(m)); }
  static AudioError network_input(std::string m) { return prefixed(Kind::NetworkInput, std::move(m)); }
  static AudioError wav_malformed(std::string m) { return prefixed(Kind::WavMalformed, std::move(m)); }
  static AudioError wav_layout(std::string m) { return prefixed(Kind::WavLayout, std::move(m)); }
  static AudioError generation_stopped() { return prefixed(Kind::GenerationStopped, {}); }
  static AudioError retrieval_build(std::string m) { return prefixed(Kind::RetrievalBuild, std::move(m)); }
  static AudioError retrieval_io(std::string m) { return prefixed(Kind::RetrievalIo, std::move(m)); }
  static AudioError retrieval_decode(std::string m) { return prefixed(Kind::RetrievalDecode, std::move(m)); }
  static AudioError retrieval_empty() { return prefixed(Kind::RetrievalEmpty, {}); }
  static AudioError rmvpe_load(std::string m) { return prefixed(Kind::RmvpeLoad, std::move(m)); }
  static AudioError rmvpe_inference(std::string m) { return prefixed(Kind::RmvpeInference, std::move(m)); }
  static AudioError rmvpe_input(std::string m) { return prefixed(Kind::RmvpeInput, std::move(m)); }

  /// The build (or this machine) has no libtorch backend for the codec.
  static AudioError dac_not_built() {
    return {Kind::DacNotBuilt, {},
            "ploven-audio-codec was built without the DAC codec backend; rebuild with the libtorch backend enabled "
            "(scripts/install-deps, then a fresh CMake configure) to encode and decode audio on the device",
            {}};
  }
  static AudioError dac_unsupported(std::string m) { return prefixed(Kind::DacUnsupported, std::move(m)); }
  static AudioError dac_hub_fetch(const std::string& repository, std::string detail) {
    std::string text = "model-hub fetch failed for " + repository + ": " + detail;
    return {Kind::DacHubFetch, std::move(detail), std::move(text), {}};
  }
  /// `message` is the I/O error's own text.
  static AudioError dac_io(std::error_code code, std::string message) {
    return prefixed(Kind::DacIo, std::move(message), code);
  }
  /// `m` is the tensor library's text.
  static AudioError dac_tensor(std::string m) { return prefixed(Kind::DacTensor, std::move(m)); }
  static AudioError dac_invalid_input(std::string m) { return prefixed(Kind::DacInvalidInput, std::move(m)); }
  static AudioError dac_backend(std::string m) { return prefixed(Kind::DacBackend, std::move(m)); }

  static AudioError stt_engine_unavailable(std::string m) {
    return prefixed(Kind::SttEngineUnavailable, std::move(m));
  }
  static AudioError stt_invalid_options(std::string m) { return prefixed(Kind::SttInvalidOptions, std::move(m)); }
  static AudioError stt_model_load_failed(std::string m) { return prefixed(Kind::SttModelLoadFailed, std::move(m)); }
  static AudioError stt_transcription_failed(std::string m) {
    return prefixed(Kind::SttTranscriptionFailed, std::move(m));
  }
  static AudioError stt_unsupported(std::string m) { return prefixed(Kind::SttUnsupported, std::move(m)); }
  /// `message` is the I/O error's own text.
  static AudioError stt_io(std::error_code code, std::string message) {
    return prefixed(Kind::SttIo, std::move(message), code);
  }

  static AudioError vc_engine_not_available(std::string m) {
    return prefixed(Kind::VcEngineNotAvailable, std::move(m));
  }
  static AudioError vc_model_load(std::string m) { return prefixed(Kind::VcModelLoad, std::move(m)); }
  static AudioError vc_conversion(std::string m) { return prefixed(Kind::VcConversion, std::move(m)); }
  static AudioError vc_voice_not_found(std::string m) { return prefixed(Kind::VcVoiceNotFound, std::move(m)); }
  static AudioError vc_unsupported(std::string m) { return prefixed(Kind::VcUnsupported, std::move(m)); }
  /// `message` is the I/O error's own text.
  static AudioError vc_io(std::error_code code, std::string message) {
    return prefixed(Kind::VcIo, std::move(message), code);
  }

  static AudioError tts_invalid_options(std::string m) { return prefixed(Kind::TtsInvalidOptions, std::move(m)); }
  static AudioError tts_model_load(std::string m) { return prefixed(Kind::TtsModelLoad, std::move(m)); }
  static AudioError tts_synthesis(std::string m) { return prefixed(Kind::TtsSynthesis, std::move(m)); }
  static AudioError tts_engine_not_available(std::string m) {
    return prefixed(Kind::TtsEngineNotAvailable, std::move(m));
  }
  static AudioError tts_unsupported(std::string m) { return prefixed(Kind::TtsUnsupported, std::move(m)); }
  static AudioError tts_auth(std::string m) { return prefixed(Kind::TtsAuth, std::move(m)); }
  /// "tts rate limited (retry_after_seconds={None | Some(n)}): {m}"
  static AudioError tts_rate_limited(std::optional<std::uint64_t> retry_after_seconds, std::string m) {
    const std::string retry = retry_after_seconds ? "Some(" + std::to_string(*retry_after_seconds) + ")" : "None";
    std::string text = "tts rate limited (retry_after_seconds=" + retry + "): " + m;
    return {Kind::TtsRateLimited, std::move(m), std::move(text), {}};
  }
  /// "tts server returned {status} for {first}: {second}"
  static AudioError tts_server(std::uint16_t status, const std::string& first, const std::string& second) {
    return {Kind::TtsServer, first + ": " + second,
            "tts server returned " + std::to_string(status) + " for " + first + ": " + second, {}};
  }
  static AudioError tts_http(std::string m) { return prefixed(Kind::TtsHttp, std::move(m)); }
  static AudioError tts_decode(std::string m) { return prefixed(Kind::TtsDecode, std::move(m)); }

  // Music generation.
  /// The build (or this machine) has no engine for the music backend.
  static AudioError music_engine_unavailable() {
    return {Kind::MusicEngineUnavailable, {},
            "ploven-audio-music was built without the engine feature for this backend; rebuild with its engine "
            "enabled (scripts/install-deps, then a fresh CMake configure) to generate music or sound effects on "
            "the device",
            {}};
  }
  static AudioError music_unsupported(std::string m) { return prefixed(Kind::MusicUnsupported, std::move(m)); }
  static AudioError music_hub_fetch(const std::string& repo, std::string detail) {
    std::string text = "model-hub fetch failed for " + repo + ": " + detail;
    return {Kind::MusicHubFetch, std::move(detail), std::move(text), {}};
  }
  /// `m` is the I/O error's own text.
  static AudioError music_io(std::string m) { return prefixed(Kind::MusicIo, std::move(m)); }
  /// `m` is the tensor library's text.
  static AudioError music_tensor(std::string m) { return prefixed(Kind::MusicTensor, std::move(m)); }
  static AudioError music_invalid_input(std::string m) { return prefixed(Kind::MusicInvalidInput, std::move(m)); }
  static AudioError music_backend(std::string m) { return prefixed(Kind::MusicBackend, std::move(m)); }
  /// How a music engine reports whatever one of its steps threw: `error` itself when it is already a
  /// music failure, else MusicTensor with its text.
  static AudioError music_tensor_of(const std::exception& error) {
    const auto* audio = dynamic_cast<const AudioError*>(&error);
    if (audio != nullptr && audio->is_music()) return *audio;
    return music_tensor(error.what());
  }

  Kind kind() const noexcept { return kind_; }
  /// The payload text (without the prefix).
  const std::string& detail() const noexcept { return detail_; }
  /// The I/O error code of `Io`, `DownloadIo`, `DacIo`, `SttIo` and `VcIo`; empty otherwise.
  std::error_code io_code() const noexcept { return code_; }
  /// A failure of a bundle's weights download (the Download kinds).
  bool is_download() const noexcept { return kind_ >= Kind::DownloadFailed && kind_ <= Kind::DownloadCacheDir; }
  /// A WAV file refused (either Wav kind).
  bool is_wav() const noexcept { return kind_ == Kind::WavMalformed || kind_ == Kind::WavLayout; }
  /// A network's own failure (either Network kind).
  bool is_network() const noexcept { return kind_ == Kind::Network || kind_ == Kind::NetworkInput; }
  /// A retrieval index's failure (the Retrieval kinds).
  bool is_retrieval() const noexcept { return kind_ >= Kind::RetrievalBuild && kind_ <= Kind::RetrievalEmpty; }
  /// A pitch model's failure (the Rmvpe kinds).
  bool is_rmvpe() const noexcept { return kind_ >= Kind::RmvpeLoad && kind_ <= Kind::RmvpeInput; }
  /// The DAC codec's failure (the Dac kinds).
  bool is_dac() const noexcept { return kind_ >= Kind::DacNotBuilt && kind_ <= Kind::DacBackend; }
  /// A speech recognition failure (the Stt kinds).
  bool is_stt() const noexcept { return kind_ >= Kind::SttEngineUnavailable && kind_ <= Kind::SttIo; }
  /// A voice-conversion failure (the Vc kinds).
  bool is_vc() const noexcept { return kind_ >= Kind::VcEngineNotAvailable && kind_ <= Kind::VcIo; }
  /// A speech synthesis failure (the Tts kinds).
  bool is_tts() const noexcept { return kind_ >= Kind::TtsInvalidOptions && kind_ <= Kind::TtsDecode; }
  /// A music generation failure (the Music kinds).
  bool is_music() const noexcept { return kind_ >= Kind::MusicEngineUnavailable && kind_ <= Kind::MusicBackend; }

 private:
  AudioError(Kind kind, std::string detail, std::string text, std::error_code code)
      : Error(std::move(text)), kind_(kind), detail_(std::move(detail)), code_(code) {}
  static AudioError prefixed(Kind kind, std::string detail, std::error_code code = {}) {
    std::string text(prefix(kind));
    text += detail;
    return {kind, std::move(detail), std::move(text), code};
  }
  static const char* prefix(Kind kind) noexcept {
    constexpr const char* kPrefixes[] = {
        "backend not loaded: ", "invalid input: ", "capability not supported: ", "backend error: ", "io: ",
        "marshal: ", "", "io: ", "", "invalid repo id: ", "cache directory error: ", "llm: ",
        "bicodec: ", "config: ", "", "tokenizer load failed: ", "tokenization failed: ",
        "no semantic tokens emitted by the LLM", "invalid generation output: ", "safetensors load failed: ",
        "invalid input shape: ", "forward pass failed: ", "", "", "", "", "generation stopped", "retrieval index build failed: ", "",
        "retrieval index (de)serialization failed: ", "retrieval index is empty", "", "", "", "", "", "", "io error: ", "tensorkit error: ", "invalid input: ", "",
        "STT engine not available: ", "invalid options: ", "model load failed: ", "transcription failed: ",
        "capability not supported: ", "io: ",
        "voice-conversion engine not available: ", "model load failed: ", "voice conversion failed: ",
        "target voice not found: ", "capability not supported: ", "io: ",
        "tts invalid options: ", "tts model load failed: ", "tts synthesis failed: ", "tts engine not available: ",
        "tts capability not supported: ", "tts auth failed: ", "", "", "tts http error: ",
        "tts failed to decode response body: ",
        // Music generation.
        "", "", "", "io error: ", "tensorkit error: ", "invalid input: ", ""};
    static_assert(std::size(kPrefixes) == static_cast<std::size_t>(Kind::MusicBackend) + 1);
    return kPrefixes[static_cast<std::size_t>(kind)];
  }

  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

}  // namespace ploven::audio
