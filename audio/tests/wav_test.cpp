/*
 * Checks the WAV encoder, its size calculation and the two decoders against exact bytes, sizes and
 * messages. Most inputs start as a clip from `encode_wav_pcm16`, which the tests then patch at
 * fixed offsets of the 44-byte header, so the decoder tests also rest on the encoder's layout:
 * `fmt ` at 12, `data` at 36, samples from 44. `decode_speech_wav` walks chunks and reports
 * `AudioError`, whereas `decode_wav_pcm16` wants the canonical layout and reports
 * `std::invalid_argument`. The two also scale differently, by 32768 and by 32767.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <sys/mman.h>

#include "audio/wav/wav.h"
#include "platform/testing/hex.h"

namespace ploven::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::hex;

// Reads a little-endian field; `at + 3` must lie inside `b`, as nothing checks it. The top byte is
// widened to unsigned before its shift, since a byte of 0x80 or more, promoted to int, would be
// shifted into the sign bit.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// The narrowing cast restores the sign: bytes 01 80 make 0x8001, or 32769, which becomes -32767.
std::int16_t i16_at(const Bytes& b, std::size_t at) { return static_cast<std::int16_t>(b[at] | b[at + 1] << 8); }

TEST(EncodeWav, EmptyListIsTheExactCanonicalHeader) {
  // With no samples the RIFF size is 0x24 = 36, the header less its first 8 bytes, and the data
  // size is 0. 80 3e is 16000 Hz, 00 7d is 32000 bytes per second.
  EXPECT_EQ(encode_wav_pcm16(std::vector<float>{}, 16000, 1),
            hex("52 49 46 46 24 00 00 00 57 41 56 45 66 6d 74 20 10 00 00 00 01 00 01 00 80 3e 00 00 00 7d 00 00 "
                "02 00 10 00 64 61 74 61 00 00 00 00"));
}

TEST(EncodeWav, SamplesAreClampedScaledAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scale is 32767 and the fraction is dropped: 0.5 gives 16383.5 and so 16383, and 1/40000
  // gives 0.82 and so 0, where rounding would give 16384 and 1. Out-of-range values are clamped
  // first, and NaN becomes silence.
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -3.0f, nan, 0.25f, -0.25f, 1.0f / 40000.0f};
  const std::vector<std::int16_t> want = {32767, -32767, 16383, -16383, 32767, -32767, 0, 8191, -8191, 0};
  const Bytes wav = encode_wav_pcm16(in, 16000, 1);
  // An assertion that stops the test, because the reads below index the vector without a bounds
  // check.
  ASSERT_EQ(wav.size(), 44 + 2 * in.size());
  EXPECT_EQ(u32_at(wav, 4), 36 + 2 * in.size());
  EXPECT_EQ(u32_at(wav, 40), 2 * in.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(i16_at(wav, 44 + 2 * i), want[i]) << i;
  EXPECT_EQ(Bytes(wav.begin() + 44, wav.begin() + 48), hex("ff 7f 01 80"));
}

TEST(EncodeWav, HeaderFieldsFollowRateAndChannels) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t byte_rate;
    std::uint16_t align;
  };
  // The byte rate is rate * channels * 2 and the alignment channels * 2: 44100 Hz stereo gives
  // 176400 and 4. Three samples are not a whole number of stereo frames, yet their 6 bytes are
  // written without padding.
  for (const Case c : {Case{44100, 2, 176400, 4}, Case{32000, 1, 64000, 2}, Case{16000, 1, 32000, 2}}) {
    const Bytes wav = encode_wav_pcm16(std::vector<float>(3, 0.1f), c.rate, c.channels);  // odd count kept as is
    EXPECT_EQ(wav.size(), 44u + 6u);
    EXPECT_EQ(u32_at(wav, 24), c.rate);
    EXPECT_EQ(u32_at(wav, 28), c.byte_rate);
    // Alignment and channel count are 16-bit fields; their low bytes suffice for values this
    // small.
    EXPECT_EQ(wav[32], c.align);
    EXPECT_EQ(wav[22], c.channels);
  }
}

// The header's sizes are 32-bit fields (and the block alignment a 16-bit one): a clip or layout past them
// is refused, naming what does not fit, rather than written with a header that wrapped.
TEST(EncodeWav, RefusesWhatTheHeaderCannotHold) {
  struct Case {
    std::uint64_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    std::string refusal;  // empty: the size of the file
  };
  // The RIFF size, 36 + 2 * samples, sets this limit: 2147483629 samples give 4294967294, which
  // fits 32 bits, and one more gives 4294967296, which does not.
  const std::uint64_t most = kWavPcm16MaxSamples;
  // Each limit is tried on both sides. 2^31 samples take 2^32 bytes, which a 32-bit product would
  // wrap to 0. An alignment of 32767 * 2 = 65534 fits 16 bits, 65536 does not.
  const Case cases[] = {
      {most, 16000, 1, ""},
      {most + 1, 16000, 1, "a 16-bit PCM WAV file holds at most 2147483629 samples, not 2147483630"},
      {std::uint64_t{1} << 31, 16000, 1, "a 16-bit PCM WAV file holds at most 2147483629 samples, not 2147483648"},
      {10, 16000, 32767, ""},
      {10, 16000, 32768, "a 16-bit PCM WAV file holds at most 32767 channels, not 32768"},
      {10, 65537, 32767, ""},  // 65537 * 32767 * 2 = 4294901758: within the byte rate's field
      {10, 0x7FFFFFFF, 1, ""},
      {10, 0x80000000u, 1,
       "a 16-bit PCM WAV file cannot hold 1 channel(s) at 2147483648 Hz: its byte rate 4294967296 is above 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples, " + std::to_string(c.channels) + " channels");
    if (c.refusal.empty()) {
      // The largest file is 44 + 4294967258 = 4294967302 bytes, so the returned size itself needs
      // more than 32 bits.
      EXPECT_EQ(wav_pcm16_file_size(c.samples, c.rate, c.channels), 44 + 2 * c.samples);
      continue;
    }
    try {
      (void)wav_pcm16_file_size(c.samples, c.rate, c.channels);
      ADD_FAILURE() << "accepted";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.what(), c.refusal);
      EXPECT_EQ(e.code(), (AudioError::Code{AudioError::Family::Wav, AudioError::Kind::Unsupported}));
    }
  }
  // The encoder makes the same checks before it allocates: a span of one sample too many, over address
  // space that is reserved and never touched, and layouts a small clip cannot be written in.
  const std::size_t count = static_cast<std::size_t>(most + 1);
  void* reserved = ::mmap(nullptr, count * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved != MAP_FAILED) {
    EXPECT_THROW((void)encode_wav_pcm16(std::span<const float>(static_cast<const float*>(reserved), count), 16000, 1),
                 AudioError);
    ::munmap(reserved, count * sizeof(float));
  } else {
    ADD_FAILURE() << "cannot reserve " << count * sizeof(float) << " bytes of address space";
  }
  // 40000 channels would need an alignment of 80000, and the next rate a byte rate of about four
  // times 2^32. The last layout is within both fields, so even a clip shorter than one frame is
  // written.
  EXPECT_THROW((void)encode_wav_pcm16(std::vector<float>(4, 0.1f), 16000, 40000), AudioError);
  EXPECT_THROW((void)encode_wav_pcm16(std::vector<float>(4, 0.1f), 0xFFFFFFFFu, 2), AudioError);
  EXPECT_EQ(u32_at(encode_wav_pcm16(std::vector<float>(4, 0.1f), 65537, 32767), 28), 4294901758u);
}

// A WAV with extra chunks around the samples, as ffmpeg and others write it.
Bytes with_chunks(const Bytes& canonical, bool odd_list) {
  // The explicit length of 12 keeps the NULs inside the literal. The odd form declares 3 bytes and
  // adds a pad byte, so both forms take the same room.
  const std::string list = odd_list ? std::string("LIST\x03\0\0\0abc\0", 12) : std::string("LIST\x04\0\0\0abcd", 12);
  // Room made first: growing the vector between the insertions draws a false -Warray-bounds from g++ 12.
  Bytes out;
  out.reserve(canonical.size() + list.size());
  // The first 36 bytes are the 12-byte RIFF header and the 24-byte `fmt ` chunk, so the list lands
  // just before `data`.
  out.insert(out.end(), canonical.begin(), canonical.begin() + 36);
  out.insert(out.end(), list.begin(), list.end());
  out.insert(out.end(), canonical.begin() + 36, canonical.end());
  // The RIFF size leaves out the first 8 bytes and has to follow the insertion; it is copied in
  // host byte order, which must be little-endian.
  const std::uint32_t riff = static_cast<std::uint32_t>(out.size() - 8);
  std::memcpy(out.data() + 4, &riff, 4);
  return out;
}

TEST(DecodeSpeechWav, ReadsChunksInAnyLayout) {
  const std::vector<float> in = {0.5f, -1.0f, 0.0f};
  const Bytes canonical = encode_wav_pcm16(in, 16000, 1);
  // In the odd case a walk that did not step over the pad byte would look for the next chunk name
  // one byte too early.
  for (const Bytes& file : {canonical, with_chunks(canonical, false), with_chunks(canonical, true)}) {
    const std::vector<float> out = decode_speech_wav(file);
    ASSERT_EQ(out.size(), 3u);
    // Encoding multiplies by 32767 and this decoder divides by 32768, so 0.5 comes back slightly
    // smaller.
    EXPECT_FLOAT_EQ(out[0], 16383.0f / 32768.0f);
    EXPECT_FLOAT_EQ(out[1], -32767.0f / 32768.0f);
  }
  // A data size that runs past the end (streamed files) is cut at the end; a trailing odd byte ignored.
  Bytes streamed = canonical;
  // 00 80 is -32768, the fourth sample and exactly -1.0; 0x11 is half a sample and is dropped.
  streamed.push_back(0x00);
  streamed.push_back(0x80);
  streamed.push_back(0x11);
  const std::uint32_t huge = 0xFFFFFFFF;
  std::memcpy(streamed.data() + 40, &huge, 4);
  const std::vector<float> out = decode_speech_wav(streamed);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3], -1.0f);
}

TEST(DecodeSpeechWav, RefusesDamagedAndOtherLayouts) {
  const Bytes good = encode_wav_pcm16(std::vector<float>(4, 0.1f), 16000, 1);
  struct Case {
    std::string name;
    Bytes file;
    std::string message;
    // True when the error must be of kind `Layout`: a readable file in another format. False means
    // damage, and then any other kind passes.
    bool layout;
  };
  std::vector<Case> cases;
  Bytes no_wave = good;
  no_wave[8] = 'X';
  cases.push_back({"no WAVE", no_wave, "missing RIFF/WAVE header", false});
  cases.push_back({"header only", Bytes(good.begin(), good.begin() + 12), "no `data` chunk", false});
  Bytes short_fmt = good;
  // The low byte of the `fmt ` size, 16 before: 8 bytes cannot hold the format fields.
  short_fmt[16] = 8;
  cases.push_back({"short fmt", short_fmt, "truncated `fmt ` chunk", false});
  Bytes data_first = good;
  std::memcpy(data_first.data() + 12, "data", 4);
  cases.push_back({"data first", data_first, "no `fmt ` chunk before the `data` chunk", false});
  // The `fmt ` body starts at 20 and declares 16 bytes, so it would end at 36, past the 30 kept.
  Bytes fmt_past_end = Bytes(good.begin(), good.begin() + 30);
  cases.push_back({"fmt past end", fmt_past_end, "chunk `fmt ` runs past the end of the file", false});
  // An odd-sized last chunk whose pad byte the file leaves out: the walk ends at the end, not beyond it.
  Bytes odd_last = Bytes(good.begin(), good.begin() + 36);
  const Bytes odd_chunk = {'L', 'I', 'S', 'T', 1, 0, 0, 0, 'x'};
  // The file ends at 36 + 9 = 45; the pad byte would move the next position to 46.
  odd_last.insert(odd_last.end(), odd_chunk.begin(), odd_chunk.end());
  cases.push_back({"odd last chunk", odd_last, "no `data` chunk", false});
  cases.push_back({"44.1 kHz stereo", encode_wav_pcm16(std::vector<float>(4, 0.1f), 44100, 2),
                   "expected 16-bit PCM mono at 16000 Hz, found integer PCM with 2 channel(s) at 44100 Hz and 16 bits "
                   "per sample",
                   true});
  Bytes float_wav = good;
  // Format tag 3 is IEEE float, and offset 34 holds the bits per sample.
  float_wav[20] = 3;
  float_wav[34] = 32;
  cases.push_back({"float", float_wav,
                   "expected 16-bit PCM mono at 16000 Hz, found float samples with 1 channel(s) at 16000 Hz and 32 bits "
                   "per sample",
                   true});
  for (const Case& c : cases) {
    try {
      (void)decode_speech_wav(c.file);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.code() == (AudioError::Code{AudioError::Family::Wav, AudioError::Kind::Layout}), c.layout) << c.name;
      EXPECT_TRUE(e.is_wav()) << c.name;
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

// This decoder divides by 32767, so full scale survives the round trip exactly, while -32768 comes
// out just below -1.0. Raw PCM has no header, and an empty payload is an empty clip.
TEST(DecodeWavPcm16, ReadsCanonicalClipsAndRawPcm) {
  const Bytes wav = encode_wav_pcm16(std::vector<float>{1.0f, -1.0f}, 32000, 1);
  const std::vector<float> samples = decode_wav_pcm16(wav, AudioFormat::Wav);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0], 1.0f);
  EXPECT_FLOAT_EQ(decode_wav_pcm16(hex("00 80"), AudioFormat::Pcm)[0], -32768.0f / 32767.0f);
  EXPECT_TRUE(decode_wav_pcm16({}, AudioFormat::Pcm).empty());
  Bytes trailing = wav;
  trailing.push_back(7);  // bytes after the data are ignored
  EXPECT_EQ(decode_wav_pcm16(trailing, AudioFormat::Wav).size(), 2u);
}

TEST(DecodeWavPcm16, EachBadClipHasItsMessage) {
  const Bytes wav = encode_wav_pcm16(std::vector<float>{0.5f}, 16000, 1);
  Bytes no_data = wav;
  no_data[36] = 'x';
  Bytes too_long = wav;
  // Declares 4 data bytes where 2 follow. `decode_speech_wav` cuts such a size at the end of the
  // file; here it is an error.
  too_long[40] = 4;
  struct Case {
    Bytes bytes;
    AudioFormat format;
    std::string message;
  };
  // The Opus case carries a valid WAV, so its refusal comes from the format argument alone. The
  // 43-byte clip is one byte short of a header.
  const std::vector<Case> cases = {
      {wav, AudioFormat::Opus,
       "MusicModel backends are expected to emit Wav or raw Pcm, got Opus; this is a music-backend bug \u2014 please "
       "file an issue"},
      {Bytes(wav.begin(), wav.begin() + 43), AudioFormat::Wav, "GeneratedAudio.bytes is not a RIFF/WAVE container"},
      {no_data, AudioFormat::Wav,
       "GeneratedAudio.bytes WAV missing `data` chunk at expected offset (non-canonical WAV layout)"},
      {too_long, AudioFormat::Wav, "WAV data_size exceeds buffer length"},
      {hex("00 01 02"), AudioFormat::Pcm, "i16 PCM payload length is not a multiple of 2"},
  };
  for (const Case& c : cases) {
    try {
      (void)decode_wav_pcm16(c.bytes, c.format);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace ploven::audio
