/*
 * Gives engines that do not override streaming a refusal to inherit, plus helpers that read a
 * whole file and turn seconds into milliseconds.
 */
#include "audio/stt/stt.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

namespace ploven::audio {

rt::Task<StreamPtr<TranscriptChunk>> SttBackend::transcribe_stream(StreamPtr<std::vector<float>> audio,
                                                                   std::optional<std::string>) {
  audio.reset();
  throw AudioError::stt_unsupported("streaming transcription");
  // Never reached, but it makes this function a coroutine, so the throw above goes through the
  // task's promise.
  co_return nullptr;
}

std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw std::system_error(errno, std::generic_category());
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  // fread returns 0 at the end and on failure alike; without this check a partial read would pass
  // as the whole file.
  if (std::ferror(file.get())) throw std::system_error(errno ? errno : EIO, std::generic_category());
  return bytes;
}

std::uint64_t seconds_to_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);  // half away from zero
  // Both bounds come before the cast, which is undefined for NaN or out-of-range values; 0.0625 s
  // gives 62.5, rounded to 63.
  if (std::isnan(ms) || ms <= 0) return 0;
  if (ms >= 9223372036854775808.0) return 9223372036854775807ull;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace ploven::audio
