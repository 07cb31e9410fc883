#pragma once
// The speech-recognition contract every local speech-to-text engine implements and its records; its
// failures are the Stt family of AudioError.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "audio/backend.h"
#include "audio/error.h"

namespace ploven::audio {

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
  /// Transcribes the audio file at `audio_path`; throws AudioError (an Stt kind).
  virtual rt::Task<Transcript> transcribe(std::filesystem::path audio_path, std::optional<std::string> language) = 0;
  /// Starts a streaming transcription of blocks of 16 kHz mono samples. Default: drops the input
  /// unread and throws AudioError SttUnsupported "streaming transcription".
  virtual rt::Task<StreamPtr<TranscriptChunk>> transcribe_stream(StreamPtr<std::vector<float>> audio,
                                                                 std::optional<std::string> language);
};

/// The whole file; throws std::system_error with the operating system's error.
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path);

/// Seconds to whole milliseconds, rounded half away from zero; NaN and values at or below 0 give 0,
/// values of 2^63 or more 9223372036854775807.
std::uint64_t seconds_to_ms(double seconds);

}  // namespace ploven::audio
