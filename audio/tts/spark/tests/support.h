#pragma once
// What the tests of the Spark backend share: the codec hyper-parameters of the tiny bundles that
// tests/support/spark_bundle.py writes (its SPARK_TINY_CODEC).

#include <cstddef>
#include <optional>

#include "audio/tts/spark/bicodec.h"

namespace ploven::audio::spark::testing {

inline BiCodecConfig tiny_codec() {
  BiCodecConfig c;
  c.encoder = {16, 8, 16, 1, 16, {1, 1}, std::nullopt};
  c.quantizer = {32, 4};
  c.speaker_encoder = {8, 16, 8, 32, {4, 4, 3}, 1, 16, 2, 4, 4, 1};
  c.prenet = {16, 8, 16, 2, 16, {1, 2}, 16};
  c.postnet = {16, 8, 16, 1, 16, {1}, std::nullopt};
  c.decoder = {16, 16, {2, 3}, {4, 5}};
  return c;
}

/// Samples per semantic frame of the tiny codec: prenet ratio 2, wave-generator rates 2 and 3.
inline constexpr std::size_t kTinySamplesPerFrame = 2 * 2 * 3;

}  // namespace ploven::audio::spark::testing
