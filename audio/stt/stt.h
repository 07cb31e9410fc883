#pragma once
// The speech-recognition contract every local speech-to-text engine implements, its records and its
// error type.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "audio/backend.h"

namespace ploven::audio {

class SttError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { EngineUnavailable, InvalidOptions, ModelLoadFailed, TranscriptionFailed, Unsupported, Io };

  static SttError engine_unavailable(std::string m) { return {Kind::EngineUnavailable, std::move(m)}; }
  static SttError invalid_options(std::string m) { return {Kind::InvalidOptions, std::move(m)}; }
  static SttError model_load_failed(std::string m) { return {Kind::ModelLoadFailed, std::move(m)}; }
  static SttError transcription_failed(std::string m) { return {Kind::TranscriptionFailed, std::move(m)}; }
  static SttError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  /// An operating-system I/O error; `message` is its own text.
  static SttError io(std::error_code code, std::string message) { return {Kind::Io, std::move(message), code}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::error_code io_code() const noexcept { return code_; }

 private:
  SttError(Kind kind, std::string detail, std::error_code code = {});
  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

struct TranscriptSegment {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct Transcript {
  std::string text;
  std::vector<TranscriptSegment> segments;
  std::optional<std::string> language;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

/// One window of a streaming transcription.
struct TranscriptChunk {
  std::string text;
  /// Left absent by every backend here.
  std::optional<float> confidence;
  /// Start of the window in seconds from the beginning of the stream.
  std::optional<float> start_s;
  /// Set by every backend here.
  bool is_final = true;
  friend bool operator==(const TranscriptChunk&, const TranscriptChunk&) = default;
};

class SttBackend : public AudioBackend {
 public:
  std::string_view provider_kind() const override { return "stt"; }
  /// Transcribes the audio file at `audio_path`; throws SttError.
  virtual rt::Task<Transcript> transcribe(std::filesystem::path audio_path, std::optional<std::string> language) = 0;
  /// Starts a streaming transcription of blocks of 16 kHz mono samples. Default: drops the input
  /// unread and throws SttError Unsupported "streaming transcription".
  virtual rt::Task<StreamPtr<TranscriptChunk>> transcribe_stream(StreamPtr<std::vector<float>> audio,
                                                                 std::optional<std::string> language);
};

/// The whole file; throws std::system_error with the operating system's error.
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);

/// Seconds to whole milliseconds, rounded half away from zero; NaN and values at or below 0 give 0,
/// values of 2^63 or more 9223372036854775807.
std::uint64_t seconds_to_ms(double seconds);

}  // namespace ploven::audio
