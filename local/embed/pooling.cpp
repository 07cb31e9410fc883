/*
 * Handles both ends of a model run: pad_encodings lays encodings of different lengths out as equal
 * rows for the input, and pool_token_states reduces the states that come back to one vector per
 * text, which l2_normalize can then scale in place. The mask built for the input also weights the
 * mean.
 */
#include "local/embed/pooling.h"

#include <algorithm>
#include <cmath>

namespace ploven::local::embed {

PaddedBatch pad_encodings(std::span<const TokenEncoding> encodings, std::size_t max_length, std::int64_t missing_mask) {
  PaddedBatch batch;
  batch.n = encodings.size();
  for (const auto& encoding : encodings) batch.length = std::max(batch.length, encoding.ids.size());
  // Encodings of 3 and 5 tokens with a limit of 4 give a length of 4: the first row ends in one
  // padding position, the second loses its last token.
  batch.length = std::min(batch.length, max_length);
  const std::size_t length = batch.length;
  batch.ids.assign(batch.n * length, 0);
  batch.mask.assign(batch.n * length, 0);
  batch.types.assign(batch.n * length, 0);
  for (std::size_t i = 0; i < batch.n; ++i) {
    const auto& e = encodings[i];
    const std::size_t count = std::min(length, e.ids.size());
    for (std::size_t j = 0; j < count; ++j) {
      batch.ids[i * length + j] = e.ids[j];
      batch.mask[i * length + j] = j < e.attention_mask.size() ? e.attention_mask[j] : missing_mask;
      batch.types[i * length + j] = j < e.type_ids.size() ? e.type_ids[j] : 0;
    }
  }
  return batch;
}

void l2_normalize(std::span<float> vector) noexcept {
  float squares = 0.0F;
  for (float value : vector) squares += value * value;
  float norm = std::sqrt(squares);
  // The negated test also catches a NaN norm, which a plain "<=" would let through.
  if (!(norm > 1e-12F)) norm = 1e-12F;
  for (float& value : vector) value /= norm;
}

std::vector<std::vector<float>> pool_token_states(std::span<const float> states, std::size_t batch, std::size_t seq,
                                                  std::size_t hidden, std::span<const std::int64_t> mask,
                                                  std::size_t mask_seq, PoolingKind pooling) {
  std::vector<std::vector<float>> vectors;
  vectors.reserve(batch);
  for (std::size_t b = 0; b < batch; ++b) {
    const float* row = states.data() + b * seq * hidden;
    if (pooling == PoolingKind::Cls) {
      vectors.emplace_back(row, row + hidden);
      continue;
    }
    std::vector<float> sum(hidden, 0.0F);
    float weight = 0.0F;
    for (std::size_t s = 0; s < seq; ++s) {
      // Mask rows are mask_seq apart, which may be more than seq; stepping by seq would then read
      // another text's mask.
      const std::int64_t m = mask[b * mask_seq + s];
      if (m == 0) continue;
      const float factor = static_cast<float>(m);
      weight += factor;
      const float* state = row + s * hidden;
      for (std::size_t h = 0; h < hidden; ++h) sum[h] += state[h] * factor;
    }
    // A text whose mask is all 0 keeps a zero sum, so this floor gives it a zero vector where 0 /
    // 0 would give NaN.
    const float divisor = weight > 1e-12F ? weight : 1e-12F;
    for (float& value : sum) value /= divisor;
    vectors.push_back(std::move(sum));
  }
  return vectors;
}

}  // namespace ploven::local::embed
