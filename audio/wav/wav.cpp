/*
 * Writes and reads 16-bit PCM WAV data held in memory. The encoder checks that every header field
 * fits its width, then writes a fixed 44-byte header followed by the samples. There are two ways
 * back: speech input goes through a chunk walker that accepts extra chunks, while generated audio
 * must have the encoder's fixed layout or be raw PCM. The two scale samples differently and report
 * refusals with different exception types, so they are not interchangeable.
 */
#include "audio/wav/wav.h"

#include <cmath>
#include <cstring>

namespace ploven::audio {

namespace {

// Shifting out the low byte first gives WAV's little-endian order on any host. The caller
// guarantees room for the four bytes.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
std::uint32_t get_u32(const std::uint8_t* at) {
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}
std::uint16_t get_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
// Compares exactly four bytes, so the caller must have checked that they exist.
bool tag_is(const std::uint8_t* at, const char* tag) { return std::memcmp(at, tag, 4) == 0; }

std::int16_t to_pcm16(float x) {
  // NaN fails both comparisons below and would reach the integer conversion, which is undefined
  // for it; it becomes silence instead.
  if (std::isnan(x)) return 0;
  // Clamping keeps the product within the 16-bit range. The scale is symmetric: -1.0 gives -32767,
  // so -32768 is never produced, and 0.5 gives 16383.
  const float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<std::int16_t>(clamped * 32767.0f);  // truncation toward zero
}

std::string format_name(std::uint16_t format) {
  switch (format) {
    case 1:
      return "integer PCM";
    case 3:
      return "float samples";
    case 6:
      return "A-law";
    case 7:
      return "mu-law";
    default:
      return "format tag " + std::to_string(format);
  }
}

// The refusals are out of line and the checks inline, so that the encoder sees the bound of the size it
// allocates (at least the 44 bytes of the header it writes) rather than the result of an opaque call.
[[noreturn, gnu::noinline, gnu::cold]] void refuse_samples(std::uint64_t samples) {
  throw AudioError::wav_unsupported("a 16-bit PCM WAV file holds at most " + std::to_string(kWavPcm16MaxSamples) +
                                    " samples, not " + std::to_string(samples));
}
[[noreturn, gnu::noinline, gnu::cold]] void refuse_channels(std::uint16_t channels) {
  throw AudioError::wav_unsupported("a 16-bit PCM WAV file holds at most 32767 channels, not " +
                                    std::to_string(channels));
}
[[noreturn, gnu::noinline, gnu::cold]] void refuse_byte_rate(std::uint32_t sample_rate, std::uint16_t channels,
                                                            std::uint64_t byte_rate) {
  throw AudioError::wav_unsupported("a 16-bit PCM WAV file cannot hold " + std::to_string(channels) +
                                    " channel(s) at " + std::to_string(sample_rate) + " Hz: its byte rate " +
                                    std::to_string(byte_rate) + " is above 4294967295");
}

[[gnu::always_inline]] inline std::size_t checked_file_size(std::uint64_t samples, std::uint32_t sample_rate,
                                                            std::uint16_t channels) {
  if (samples > kWavPcm16MaxSamples) refuse_samples(samples);
  // The header stores channels * 2 in 16 bits: 32767 channels give 65534, while 32768 would give
  // 65536 and wrap to 0.
  if (channels > 0x7FFF) refuse_channels(channels);
  // Multiplied in 64 bits so that the check sees the true product; 48000 Hz with 2 channels gives
  // 192000.
  const std::uint64_t byte_rate = std::uint64_t{sample_rate} * channels * 2;
  if (byte_rate > 0xFFFFFFFF) refuse_byte_rate(sample_rate, channels, byte_rate);
  return static_cast<std::size_t>(44 + 2 * samples);
}

}  // namespace

// Runs the same checks as the encoder, so a caller can learn the exact size, or get the refusal,
// without encoding.
std::size_t wav_pcm16_file_size(std::uint64_t samples, std::uint32_t sample_rate, std::uint16_t channels) {
  return checked_file_size(samples, sample_rate, channels);
}

std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate,
                                           std::uint16_t channels) {
  // Counts the samples of all channels together, so the data size is 2 * n whatever the channel
  // count.
  const std::size_t n = samples.size();
  // The limits are checked before anything is allocated, and even with no samples the buffer has
  // the 44 bytes that the fixed header offsets need.
  std::vector<std::uint8_t> out(checked_file_size(n, sample_rate, channels));
  std::uint8_t* h = out.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 16000 samples make a file of 32044 bytes, with
  // 32036 here and 32000 in the `data` size.
  put_u32(h + 4, static_cast<std::uint32_t>(36 + 2 * n));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, static_cast<std::uint32_t>(std::uint64_t{sample_rate} * channels * 2));
  put_u16(h + 32, static_cast<std::uint16_t>(channels * 2u));
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, static_cast<std::uint32_t>(2 * n));
  std::uint8_t* at = h + 44;
  for (const float x : samples) {
    const auto v = static_cast<std::uint16_t>(to_pcm16(x));
    *at++ = static_cast<std::uint8_t>(v);
    *at++ = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

// The returned `data` is a view into `bytes`, which must outlive it. The size field of the RIFF
// header is not consulted; the span's length sets the bounds.
WavInfo parse_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_is(bytes.data(), "RIFF") || !tag_is(bytes.data() + 8, "WAVE")) {
    throw AudioError::wav_malformed("missing RIFF/WAVE header");
  }
  WavInfo info;
  bool have_format = false;
  std::size_t at = 12;
  // `at` may pass the end by the pad byte of a last odd-sized chunk.
  while (at <= bytes.size() && bytes.size() - at >= 8) {
    const std::uint8_t* chunk = bytes.data() + at;
    const std::uint32_t size = get_u32(chunk + 4);
    const std::size_t body = at + 8;
    const std::size_t left = bytes.size() - body;
    if (tag_is(chunk, "data")) {
      if (!have_format) throw AudioError::wav_malformed("no `fmt ` chunk before the `data` chunk");
      // A `data` size larger than what remains is cut to the bytes present, whereas any other
      // chunk that overruns is refused below.
      info.data = bytes.subspan(body, size < left ? size : left);
      return info;
    }
    if (size > left) {
      throw AudioError::wav_malformed("chunk `" + std::string(reinterpret_cast<const char*>(chunk), 4) + "` runs past the end of the file");
    }
    if (tag_is(chunk, "fmt ")) {
      // The fields read below reach up to byte 15 of the body, and the sub-format tag needs bytes
      // 24 and 25, hence the separate test for 26.
      if (size < 16) throw AudioError::wav_malformed("truncated `fmt ` chunk");
      const std::uint8_t* f = bytes.data() + body;
      info.format = get_u16(f);
      info.channels = get_u16(f + 2);
      info.sample_rate = get_u32(f + 4);
      info.bits_per_sample = get_u16(f + 14);
      // WAVE_FORMAT_EXTENSIBLE: the real tag is the first two bytes of the sub-format GUID.
      if (info.format == 0xFFFE && size >= 26) info.format = get_u16(f + 24);
      have_format = true;
    }
    // Chunks start at even offsets, so an odd size is followed by a pad byte: a 5-byte chunk at 12
    // has its body at 20 and its successor at 26.
    at = body + size + (size & 1u);
  }
  throw AudioError::wav_malformed("no `data` chunk");
}

std::vector<float> decode_speech_wav(std::span<const std::uint8_t> bytes) {
  const WavInfo info = parse_wav(bytes);
  if (info.format != 1 || info.channels != 1 || info.sample_rate != 16000 || info.bits_per_sample != 16) {
    throw AudioError::wav_layout("expected 16-bit PCM mono at 16000 Hz, found " + format_name(info.format) + " with " +
                   std::to_string(info.channels) + " channel(s) at " + std::to_string(info.sample_rate) + " Hz and " +
                   std::to_string(info.bits_per_sample) + " bits per sample");
  }
  // Halving rounds down, so an odd last byte, as a cut-off file may leave, is ignored.
  std::vector<float> samples(info.data.size() / 2);
  const std::uint8_t* at = info.data.data();
  for (float& sample : samples) {
    // The cast to int16_t restores the sign: 0x8000 becomes -32768 and then exactly -1.0. With
    // this divisor the largest sample stays just below 1.0.
    sample = static_cast<float>(static_cast<std::int16_t>(get_u16(at))) * (1.0f / 32768.0f);
    at += 2;
  }
  return samples;
}

std::vector<float> pcm16_to_samples(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) throw std::invalid_argument("i16 PCM payload length is not a multiple of 2");
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Divides by the encoder's own scale, so 32767 returns to exactly 1.0; -32768 lands slightly
    // below -1.0.
    samples[i] = static_cast<float>(static_cast<std::int16_t>(get_u16(bytes.data() + 2 * i))) / 32767.0f;
  }
  return samples;
}

std::vector<float> decode_wav_pcm16(std::span<const std::uint8_t> bytes, AudioFormat format) {
  switch (format) {
    case AudioFormat::Mp3:
    case AudioFormat::Flac:
    case AudioFormat::Opus:
      throw std::invalid_argument("MusicModel backends are expected to emit Wav or raw Pcm, got " +
                                  std::string(audio_format_name(format)) +
                                  "; this is a music-backend bug \u2014 please file an issue");
    case AudioFormat::Pcm:
      return pcm16_to_samples(bytes);
    case AudioFormat::Wav:
      break;
  }
  // From here on the layout is fixed rather than walked: `data` must sit at offset 36, and the
  // `fmt ` fields are not looked at.
  if (bytes.size() < 44 || !tag_is(bytes.data(), "RIFF") || !tag_is(bytes.data() + 8, "WAVE")) {
    throw std::invalid_argument("GeneratedAudio.bytes is not a RIFF/WAVE container");
  }
  if (!tag_is(bytes.data() + 36, "data")) {
    throw std::invalid_argument(
        "GeneratedAudio.bytes WAV missing `data` chunk at expected offset (non-canonical WAV layout)");
  }
  // Held in 64 bits so that adding 44 to a size near 4294967295 cannot wrap past the check. Bytes
  // after the declared data are ignored.
  const std::uint64_t size = get_u32(bytes.data() + 40);
  if (44 + size > bytes.size()) throw std::invalid_argument("WAV data_size exceeds buffer length");
  return pcm16_to_samples(bytes.subspan(44, size));
}

}  // namespace ploven::audio
