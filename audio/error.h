#pragma once
// AudioError: the one error of the local audio engines. A failure is named on two axes, who failed (the
// family: the lifecycle operations, the weights download, one engine or stage) and what failed (the kind,
// in words the families share), and its display text comes from the one table below, by that pair.
//
// Header-only on purpose: the libtorch backend library throws it too, and links nothing of audio/.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/core/error.h"

namespace ploven::audio {

/// A failure of an audio engine. `what()` is the display text, made from the pattern of its family and
/// kind; `detail()` is the payload (the caller's part of the text). A plain value.
class AudioError : public Error {
 public:
  /// Who failed.
  enum class Family : std::uint8_t {
    Lifecycle,   // the operations every backend answers: load, run, unload
    Download,    // a bundle's weights download
    Spark,       // Spark's stages
    Tokenizer,   // Spark's prompt and the parse of what its language model gave
    BiCodec,     // Spark's codec
    Network,     // a network's own failure (a missing or misshapen tensor, a tensor operation, its inputs)
    Wav,         // a WAV file
    Generation,  // a generation its observer stopped (its caller went away)
    Retrieval,   // a voice's retrieval index
    Rmvpe,       // the RMVPE pitch model
    Dac,         // the DAC codec
    Stt,         // speech recognition
    Vc,          // voice conversion
    Tts,         // speech synthesis
    Music,       // music generation (MusicGen, AudioGen, Stable Audio)
  };
  /// What failed.
  enum class Kind : std::uint8_t {
    NotLoaded, InvalidInput, InvalidOptions, Unsupported,
    Unavailable,  // the engine is not in this build (or on this machine)
    Backend, Io, Marshal,
    Fetch,  // the model hub's download
    FileMissing, RepoId, CacheDir,
    Llm, Codec, Config, TokenCount,  // Spark's stages, and the count of its global tokens
    Load,  // a model (weights, tokenizer) that does not load
    Tokenize, NoTokens, InvalidOutput, Shape,
    Run,  // the family's own work: a forward pass, an inference, a transcription, a conversion, a synthesis
    Tensor,  // a tensor operation
    Malformed, Layout,  // a file that cannot be read; a readable one in a layout the caller does not take
    Stopped, Build, Decode, Empty, VoiceNotFound, Auth, RateLimited, Server, Http,
  };
  /// The two axes together.
  struct Code {
    Family family;
    Kind kind;
    friend constexpr bool operator==(Code, Code) noexcept = default;
  };

  static AudioError backend_not_loaded(std::string m) {
    return prefixed<Family::Lifecycle, Kind::NotLoaded>(std::move(m));
  }
  static AudioError invalid_input(std::string m) {
    return prefixed<Family::Lifecycle, Kind::InvalidInput>(std::move(m));
  }
  static AudioError capability_not_supported(std::string m) {
    return prefixed<Family::Lifecycle, Kind::Unsupported>(std::move(m));
  }
  static AudioError backend(std::string m) { return prefixed<Family::Lifecycle, Kind::Backend>(std::move(m)); }
  /// An operating-system I/O error; `message` is its own text.
  static AudioError io(std::error_code code, std::string message) {
    return prefixed<Family::Lifecycle, Kind::Io>(std::move(message), code);
  }
  /// A JSON reader's failure, its text as the reader gives it.
  static AudioError marshal(std::string m) { return prefixed<Family::Lifecycle, Kind::Marshal>(std::move(m)); }

  /// `repo` is the name the errors show (with "@{revision}" where one is pinned).
  static AudioError download_failed(const std::string& repo, const std::string& file, std::string m) {
    std::string text = text_of<Family::Download, Kind::Fetch>(repo, file, m);
    return {{Family::Download, Kind::Fetch}, std::move(m), std::move(text), {}};
  }
  static AudioError download_io(std::error_code code, std::string m) {
    return prefixed<Family::Download, Kind::Io>(std::move(m), code);
  }
  static AudioError download_file_missing(const std::string& repo, const std::string& file) {
    return {{Family::Download, Kind::FileMissing}, file, text_of<Family::Download, Kind::FileMissing>(repo, file), {}};
  }
  static AudioError download_repo_id(std::string id) { return prefixed<Family::Download, Kind::RepoId>(std::move(id)); }
  static AudioError download_cache_dir(std::string m) {
    return prefixed<Family::Download, Kind::CacheDir>(std::move(m));
  }

  static AudioError spark_llm(std::string m) { return prefixed<Family::Spark, Kind::Llm>(std::move(m)); }
  static AudioError spark_bicodec(std::string m) { return prefixed<Family::Spark, Kind::Codec>(std::move(m)); }
  static AudioError spark_config(std::string m) { return prefixed<Family::Spark, Kind::Config>(std::move(m)); }
  /// The whole text is the payload.
  static AudioError spark_global_token_count(std::size_t got) {
    std::string text = text_of<Family::Spark, Kind::TokenCount>(std::to_string(got));
    return {{Family::Spark, Kind::TokenCount}, text, text, {}};
  }

  static AudioError tokenizer_load(std::string m) { return prefixed<Family::Tokenizer, Kind::Load>(std::move(m)); }
  static AudioError tokenization(std::string m) { return prefixed<Family::Tokenizer, Kind::Tokenize>(std::move(m)); }
  static AudioError no_semantic_tokens() { return fixed<Family::Tokenizer, Kind::NoTokens>(); }
  static AudioError invalid_generation_output(std::string m) {
    return prefixed<Family::Tokenizer, Kind::InvalidOutput>(std::move(m));
  }

  static AudioError codec_load(std::string m) { return prefixed<Family::BiCodec, Kind::Load>(std::move(m)); }
  static AudioError codec_shape(std::string m) { return prefixed<Family::BiCodec, Kind::Shape>(std::move(m)); }
  static AudioError codec_forward(std::string m) { return prefixed<Family::BiCodec, Kind::Run>(std::move(m)); }

  static AudioError network(std::string m) { return prefixed<Family::Network, Kind::Tensor>(std::move(m)); }
  static AudioError network_input(std::string m) { return prefixed<Family::Network, Kind::InvalidInput>(std::move(m)); }
  static AudioError wav_malformed(std::string m) { return prefixed<Family::Wav, Kind::Malformed>(std::move(m)); }
  static AudioError wav_layout(std::string m) { return prefixed<Family::Wav, Kind::Layout>(std::move(m)); }
  static AudioError wav_unsupported(std::string m) { return prefixed<Family::Wav, Kind::Unsupported>(std::move(m)); }
  static AudioError generation_stopped() { return fixed<Family::Generation, Kind::Stopped>(); }
  static AudioError retrieval_build(std::string m) { return prefixed<Family::Retrieval, Kind::Build>(std::move(m)); }
  static AudioError retrieval_io(std::string m) { return prefixed<Family::Retrieval, Kind::Io>(std::move(m)); }
  static AudioError retrieval_decode(std::string m) { return prefixed<Family::Retrieval, Kind::Decode>(std::move(m)); }
  static AudioError retrieval_empty() { return fixed<Family::Retrieval, Kind::Empty>(); }
  static AudioError rmvpe_load(std::string m) { return prefixed<Family::Rmvpe, Kind::Load>(std::move(m)); }
  static AudioError rmvpe_inference(std::string m) { return prefixed<Family::Rmvpe, Kind::Run>(std::move(m)); }
  static AudioError rmvpe_input(std::string m) { return prefixed<Family::Rmvpe, Kind::InvalidInput>(std::move(m)); }

  /// The build (or this machine) has no libtorch backend for the codec.
  static AudioError dac_not_built() { return fixed<Family::Dac, Kind::Unavailable>(); }
  static AudioError dac_unsupported(std::string m) { return prefixed<Family::Dac, Kind::Unsupported>(std::move(m)); }
  static AudioError dac_hub_fetch(const std::string& repository, std::string detail) {
    return hub_fetch<Family::Dac>(repository, std::move(detail));
  }
  /// `message` is the I/O error's own text.
  static AudioError dac_io(std::error_code code, std::string message) {
    return prefixed<Family::Dac, Kind::Io>(std::move(message), code);
  }
  /// `m` is the tensor library's text.
  static AudioError dac_tensor(std::string m) { return prefixed<Family::Dac, Kind::Tensor>(std::move(m)); }
  static AudioError dac_invalid_input(std::string m) { return prefixed<Family::Dac, Kind::InvalidInput>(std::move(m)); }
  static AudioError dac_backend(std::string m) { return prefixed<Family::Dac, Kind::Backend>(std::move(m)); }

  static AudioError stt_engine_unavailable(std::string m) {
    return prefixed<Family::Stt, Kind::Unavailable>(std::move(m));
  }
  static AudioError stt_invalid_options(std::string m) {
    return prefixed<Family::Stt, Kind::InvalidOptions>(std::move(m));
  }
  static AudioError stt_model_load_failed(std::string m) { return prefixed<Family::Stt, Kind::Load>(std::move(m)); }
  static AudioError stt_transcription_failed(std::string m) { return prefixed<Family::Stt, Kind::Run>(std::move(m)); }
  static AudioError stt_unsupported(std::string m) { return prefixed<Family::Stt, Kind::Unsupported>(std::move(m)); }
  /// `message` is the I/O error's own text.
  static AudioError stt_io(std::error_code code, std::string message) {
    return prefixed<Family::Stt, Kind::Io>(std::move(message), code);
  }

  static AudioError vc_engine_not_available(std::string m) {
    return prefixed<Family::Vc, Kind::Unavailable>(std::move(m));
  }
  static AudioError vc_model_load(std::string m) { return prefixed<Family::Vc, Kind::Load>(std::move(m)); }
  static AudioError vc_conversion(std::string m) { return prefixed<Family::Vc, Kind::Run>(std::move(m)); }
  static AudioError vc_voice_not_found(std::string m) {
    return prefixed<Family::Vc, Kind::VoiceNotFound>(std::move(m));
  }
  static AudioError vc_unsupported(std::string m) { return prefixed<Family::Vc, Kind::Unsupported>(std::move(m)); }
  /// `message` is the I/O error's own text.
  static AudioError vc_io(std::error_code code, std::string message) {
    return prefixed<Family::Vc, Kind::Io>(std::move(message), code);
  }

  static AudioError tts_invalid_options(std::string m) {
    return prefixed<Family::Tts, Kind::InvalidOptions>(std::move(m));
  }
  static AudioError tts_model_load(std::string m) { return prefixed<Family::Tts, Kind::Load>(std::move(m)); }
  static AudioError tts_synthesis(std::string m) { return prefixed<Family::Tts, Kind::Run>(std::move(m)); }
  static AudioError tts_engine_not_available(std::string m) {
    return prefixed<Family::Tts, Kind::Unavailable>(std::move(m));
  }
  static AudioError tts_unsupported(std::string m) { return prefixed<Family::Tts, Kind::Unsupported>(std::move(m)); }
  static AudioError tts_auth(std::string m) { return prefixed<Family::Tts, Kind::Auth>(std::move(m)); }
  /// The retry delay shows as "None" or "Some(n)".
  static AudioError tts_rate_limited(std::optional<std::uint64_t> retry_after_seconds, std::string m) {
    const std::string retry = retry_after_seconds ? "Some(" + std::to_string(*retry_after_seconds) + ")" : "None";
    std::string text = text_of<Family::Tts, Kind::RateLimited>(retry, m);
    return {{Family::Tts, Kind::RateLimited}, std::move(m), std::move(text), {}};
  }
  /// The payload is "{first}: {second}".
  static AudioError tts_server(std::uint16_t status, const std::string& first, const std::string& second) {
    return {{Family::Tts, Kind::Server}, first + ": " + second,
            text_of<Family::Tts, Kind::Server>(std::to_string(status), first, second), {}};
  }
  static AudioError tts_http(std::string m) { return prefixed<Family::Tts, Kind::Http>(std::move(m)); }
  static AudioError tts_decode(std::string m) { return prefixed<Family::Tts, Kind::Decode>(std::move(m)); }

  /// The build (or this machine) has no engine for the music backend.
  static AudioError music_engine_unavailable() { return fixed<Family::Music, Kind::Unavailable>(); }
  static AudioError music_unsupported(std::string m) {
    return prefixed<Family::Music, Kind::Unsupported>(std::move(m));
  }
  static AudioError music_hub_fetch(const std::string& repo, std::string detail) {
    return hub_fetch<Family::Music>(repo, std::move(detail));
  }
  /// `m` is the I/O error's own text.
  static AudioError music_io(std::string m) { return prefixed<Family::Music, Kind::Io>(std::move(m)); }
  /// `m` is the tensor library's text.
  static AudioError music_tensor(std::string m) { return prefixed<Family::Music, Kind::Tensor>(std::move(m)); }
  static AudioError music_invalid_input(std::string m) {
    return prefixed<Family::Music, Kind::InvalidInput>(std::move(m));
  }
  static AudioError music_backend(std::string m) { return prefixed<Family::Music, Kind::Backend>(std::move(m)); }
  /// How a music engine reports whatever one of its steps threw: `error` itself when it is already a
  /// music failure, else a Music Tensor failure with its text.
  static AudioError music_tensor_of(const std::exception& error) {
    const auto* audio = dynamic_cast<const AudioError*>(&error);
    if (audio != nullptr && audio->is_music()) return *audio;
    return music_tensor(error.what());
  }

  Family family() const noexcept { return code_.family; }
  Kind kind() const noexcept { return code_.kind; }
  Code code() const noexcept { return code_; }
  /// The payload text (without the rest of the pattern).
  const std::string& detail() const noexcept { return detail_; }
  /// The I/O error code of the Io kind of the Lifecycle, Download, Dac, Stt and Vc families; empty otherwise.
  std::error_code io_code() const noexcept { return io_code_; }
  bool is_download() const noexcept { return family() == Family::Download; }
  bool is_wav() const noexcept { return family() == Family::Wav; }
  bool is_network() const noexcept { return family() == Family::Network; }
  bool is_retrieval() const noexcept { return family() == Family::Retrieval; }
  bool is_rmvpe() const noexcept { return family() == Family::Rmvpe; }
  bool is_dac() const noexcept { return family() == Family::Dac; }
  bool is_stt() const noexcept { return family() == Family::Stt; }
  bool is_vc() const noexcept { return family() == Family::Vc; }
  bool is_tts() const noexcept { return family() == Family::Tts; }
  bool is_music() const noexcept { return family() == Family::Music; }

 private:
  struct Text {
    Code code;
    std::string_view pattern;
  };
  // clang-format off
  static constexpr Text kTexts[] = {
      {{Family::Lifecycle, Kind::NotLoaded}, "backend not loaded: {}"},
      {{Family::Lifecycle, Kind::InvalidInput}, "invalid input: {}"},
      {{Family::Lifecycle, Kind::Unsupported}, "capability not supported: {}"},
      {{Family::Lifecycle, Kind::Backend}, "backend error: {}"},
      {{Family::Lifecycle, Kind::Io}, "io: {}"},
      {{Family::Lifecycle, Kind::Marshal}, "marshal: {}"},
      {{Family::Download, Kind::Fetch}, "HF download failed for {} ({}): {}"},
      {{Family::Download, Kind::Io}, "io: {}"},
      {{Family::Download, Kind::FileMissing}, "expected file missing in repo {}: {}"},
      {{Family::Download, Kind::RepoId}, "invalid repo id: {}"},
      {{Family::Download, Kind::CacheDir}, "cache directory error: {}"},
      {{Family::Spark, Kind::Llm}, "llm: {}"},
      {{Family::Spark, Kind::Codec}, "bicodec: {}"},
      {{Family::Spark, Kind::Config}, "config: {}"},
      {{Family::Spark, Kind::TokenCount},
       "expected 32 global tokens (token_num=32 \u00d7 fsq_num_quantizers=1), got {}"},
      {{Family::Tokenizer, Kind::Load}, "tokenizer load failed: {}"},
      {{Family::Tokenizer, Kind::Tokenize}, "tokenization failed: {}"},
      {{Family::Tokenizer, Kind::NoTokens}, "no semantic tokens emitted by the LLM"},
      {{Family::Tokenizer, Kind::InvalidOutput}, "invalid generation output: {}"},
      {{Family::BiCodec, Kind::Load}, "safetensors load failed: {}"},
      {{Family::BiCodec, Kind::Shape}, "invalid input shape: {}"},
      {{Family::BiCodec, Kind::Run}, "forward pass failed: {}"},
      {{Family::Network, Kind::Tensor}, "{}"},
      {{Family::Network, Kind::InvalidInput}, "{}"},
      {{Family::Wav, Kind::Malformed}, "{}"},
      {{Family::Wav, Kind::Layout}, "{}"},
      {{Family::Wav, Kind::Unsupported}, "{}"},
      {{Family::Generation, Kind::Stopped}, "generation stopped"},
      {{Family::Retrieval, Kind::Build}, "retrieval index build failed: {}"},
      {{Family::Retrieval, Kind::Io}, "{}"},
      {{Family::Retrieval, Kind::Decode}, "retrieval index (de)serialization failed: {}"},
      {{Family::Retrieval, Kind::Empty}, "retrieval index is empty"},
      {{Family::Rmvpe, Kind::Load}, "{}"},
      {{Family::Rmvpe, Kind::Run}, "{}"},
      {{Family::Rmvpe, Kind::InvalidInput}, "{}"},
      {{Family::Dac, Kind::Unavailable},
       "ploven-audio-codec was built without the DAC codec backend; rebuild with the libtorch backend enabled "
       "(scripts/install-deps, then a fresh CMake configure) to encode and decode audio on the device"},
      {{Family::Dac, Kind::Unsupported}, "{}"},
      {{Family::Dac, Kind::Fetch}, "model-hub fetch failed for {}: {}"},
      {{Family::Dac, Kind::Io}, "io error: {}"},
      {{Family::Dac, Kind::Tensor}, "tensorkit error: {}"},
      {{Family::Dac, Kind::InvalidInput}, "invalid input: {}"},
      {{Family::Dac, Kind::Backend}, "{}"},
      {{Family::Stt, Kind::Unavailable}, "STT engine not available: {}"},
      {{Family::Stt, Kind::InvalidOptions}, "invalid options: {}"},
      {{Family::Stt, Kind::Load}, "model load failed: {}"},
      {{Family::Stt, Kind::Run}, "transcription failed: {}"},
      {{Family::Stt, Kind::Unsupported}, "capability not supported: {}"},
      {{Family::Stt, Kind::Io}, "io: {}"},
      {{Family::Vc, Kind::Unavailable}, "voice-conversion engine not available: {}"},
      {{Family::Vc, Kind::Load}, "model load failed: {}"},
      {{Family::Vc, Kind::Run}, "voice conversion failed: {}"},
      {{Family::Vc, Kind::VoiceNotFound}, "target voice not found: {}"},
      {{Family::Vc, Kind::Unsupported}, "capability not supported: {}"},
      {{Family::Vc, Kind::Io}, "io: {}"},
      {{Family::Tts, Kind::InvalidOptions}, "tts invalid options: {}"},
      {{Family::Tts, Kind::Load}, "tts model load failed: {}"},
      {{Family::Tts, Kind::Run}, "tts synthesis failed: {}"},
      {{Family::Tts, Kind::Unavailable}, "tts engine not available: {}"},
      {{Family::Tts, Kind::Unsupported}, "tts capability not supported: {}"},
      {{Family::Tts, Kind::Auth}, "tts auth failed: {}"},
      {{Family::Tts, Kind::RateLimited}, "tts rate limited (retry_after_seconds={}): {}"},
      {{Family::Tts, Kind::Server}, "tts server returned {} for {}: {}"},
      {{Family::Tts, Kind::Http}, "tts http error: {}"},
      {{Family::Tts, Kind::Decode}, "tts failed to decode response body: {}"},
      {{Family::Music, Kind::Unavailable},
       "ploven-audio-music was built without the engine feature for this backend; rebuild with its engine "
       "enabled (scripts/install-deps, then a fresh CMake configure) to generate music or sound effects on "
       "the device"},
      {{Family::Music, Kind::Unsupported}, "{}"},
      {{Family::Music, Kind::Fetch}, "model-hub fetch failed for {}: {}"},
      {{Family::Music, Kind::Io}, "io error: {}"},
      {{Family::Music, Kind::Tensor}, "tensorkit error: {}"},
      {{Family::Music, Kind::InvalidInput}, "invalid input: {}"},
      {{Family::Music, Kind::Backend}, "{}"},
  };
  // clang-format on

  /// The text pattern of `code`: "{}" marks where an argument goes; empty for a pair no failure has.
  static constexpr std::string_view pattern(Code code) noexcept {
    for (const Text& row : kTexts) {
      if (row.code == code) return row.pattern;
    }
    return {};
  }
  /// The number of "{}" in `pattern`.
  static constexpr std::size_t holes(std::string_view pattern) noexcept {
    std::size_t count = 0;
    for (std::size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", at + 2)) ++count;
    return count;
  }
  /// Whether every pair of the table is there once.
  static constexpr bool texts_unique() noexcept {
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
      for (std::size_t j = i + 1; j < std::size(kTexts); ++j) {
        if (kTexts[i].code == kTexts[j].code) return false;
      }
    }
    return true;
  }

  AudioError(Code code, std::string detail, std::string text, std::error_code io)
      : Error(std::move(text)), code_(code), detail_(std::move(detail)), io_code_(io) {}

  /// The pattern of (F, K) with its holes filled by `args` in order; an argument's own "{}" stays as it is.
  /// A pair without a row, or a count of arguments other than the holes, does not compile.
  template <Family F, Kind K, class... Args>
  static std::string text_of(const Args&... args) {
    static_assert(texts_unique(), "a family and kind with two texts");
    constexpr std::string_view kPattern = pattern({F, K});
    static_assert(!kPattern.empty(), "no text for this family and kind");
    static_assert(holes(kPattern) == sizeof...(Args), "the text takes another number of arguments");
    std::string text;
    std::size_t from = 0;
    for (const std::string_view arg : {std::string_view(args)..., std::string_view()}) {
      const std::size_t hole = kPattern.find("{}", from);
      text += kPattern.substr(from, hole - from);
      if (hole == std::string_view::npos) break;
      text += arg;
      from = hole + 2;
    }
    return text;
  }
  /// The failure whose payload fills the one hole of its pattern.
  template <Family F, Kind K>
  static AudioError prefixed(std::string detail, std::error_code io = {}) {
    std::string text = text_of<F, K>(detail);
    return {{F, K}, std::move(detail), std::move(text), io};
  }
  /// The failure of a fixed text, without payload.
  template <Family F, Kind K>
  static AudioError fixed() {
    return {{F, K}, {}, text_of<F, K>(), {}};
  }
  template <Family F>
  static AudioError hub_fetch(const std::string& repository, std::string detail) {
    std::string text = text_of<F, Kind::Fetch>(repository, detail);
    return {{F, Kind::Fetch}, std::move(detail), std::move(text), {}};
  }

  Code code_;
  std::string detail_;
  std::error_code io_code_;
};

}  // namespace ploven::audio
