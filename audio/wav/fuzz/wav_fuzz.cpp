// Fuzzes the WAV readers: the input is a whole file. The chunk walker either finds a "data" chunk that
// lies inside the file or throws AudioError, and the two decoders give as many samples as the bytes hold or
// refuse, never a crash.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "audio/wav/wav.h"

namespace audio = ploven::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const audio::WavInfo info = audio::parse_wav(bytes);
    if (info.data.data() < data || info.data.data() + info.data.size() > data + size) __builtin_trap();
  } catch (const audio::AudioError&) {
  }
  try {
    if (audio::decode_speech_wav(bytes).size() > size / 2) __builtin_trap();
  } catch (const audio::AudioError&) {
  }
  try {
    if (audio::decode_wav_pcm16(bytes, audio::AudioFormat::Wav).size() > size / 2) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
