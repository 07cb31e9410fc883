#pragma once
// 16-bit PCM WAV: the one writer of the audio engines' finished waveforms (the canonical 44-byte
// header, nothing else), a reader that walks the RIFF chunks of any PCM WAV, and the decoders of the
// speech-recognition input and of a generated clip.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/backend.h"

namespace ploven::audio {

/// The most samples a 16-bit PCM WAV file holds: its RIFF size (36 bytes of header after the field, and
/// two bytes a sample) is a 32-bit field.
inline constexpr std::uint64_t kWavPcm16MaxSamples = (std::uint64_t{0xFFFFFFFF} - 36) / 2;

/// The size of the WAV file `encode_wav_pcm16` writes for `samples` samples at `sample_rate` with
/// `channels`, checked against what the header's 32-bit and 16-bit fields can hold. Throws AudioError
/// (Wav, Unsupported) naming the value that does not fit: more than kWavPcm16MaxSamples samples, more
/// than 32767 channels (the block alignment), or a byte rate (rate × channels × 2) above 2^32 - 1.
std::size_t wav_pcm16_file_size(std::uint64_t samples, std::uint32_t sample_rate, std::uint16_t channels);

/// The WAV file of `samples` (interleaved by the caller; the count need not be a multiple of
/// `channels`) with the canonical 44-byte header. Each sample is clamped to [-1, 1], scaled by 32767
/// and truncated toward zero; NaN gives 0. Throws the AudioError of `wav_pcm16_file_size` for a clip
/// or layout a WAV header cannot describe, before anything is allocated.
std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate,
                                           std::uint16_t channels);

/// What the "fmt " chunk says, and the sample bytes of the "data" chunk (a view into the file).
struct WavInfo {
  /// 1 for integer PCM, 3 for float, the sub-format of an extensible header, or another tag.
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::span<const std::uint8_t> data;
};

/// Walks the chunks of a RIFF/WAVE file (any order, odd sizes padded, unknown chunks skipped) up to
/// the "data" chunk, which must come after "fmt ". A data chunk whose size runs past the end of the
/// file (as streaming writers leave it) is cut at the end. Throws AudioError (WavMalformed): "missing RIFF/WAVE header",
/// "truncated `fmt ` chunk", "no `fmt ` chunk before the `data` chunk", "no `data` chunk", "chunk `x`
/// runs past the end of the file".
WavInfo parse_wav(std::span<const std::uint8_t> bytes);

/// The samples of a 16 kHz mono 16-bit PCM WAV as floats (value × 2^-15, a trailing odd byte ignored).
/// Throws AudioError: WavMalformed for a file `parse_wav` refuses, WavLayout for any other layout: "expected 16-bit PCM mono
/// at 16000 Hz, found <format> with <n> channel(s) at <rate> Hz and <bits> bits per sample".
std::vector<float> decode_speech_wav(std::span<const std::uint8_t> bytes);

/// The samples of a music backend's clip (canonical WAV or raw 16-bit PCM) as v / 32767, interleaved
/// channels kept. Throws std::invalid_argument with the message of the first failed check.
std::vector<float> decode_wav_pcm16(std::span<const std::uint8_t> bytes, AudioFormat format);
/// The last step of `decode_wav_pcm16`: odd length is refused.
std::vector<float> pcm16_to_samples(std::span<const std::uint8_t> bytes);

}  // namespace ploven::audio
