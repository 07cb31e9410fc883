#pragma once
// A batch of token encodings as a model's input arrays, and from the model's token states to one
// unit-length vector per text: the first token's state or the attention-masked mean, then L2
// normalisation. Single precision throughout; shared by the backends.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "local/embed/catalogue.h"
#include "local/embed/text_encoder.h"

namespace ploven::local::embed {

/// A batch's ids, attention mask and token type ids, each row-major [n, length].
struct PaddedBatch {
  std::size_t n = 0;
  std::size_t length = 0;  // the longest encoding, at most the model's limit; 0 when every text is empty
  std::vector<std::int64_t> ids, mask, types;
};

/// Cuts each encoding at `max_length` and pads it with 0 to the longest; a position past an
/// encoding's own attention mask gets `missing_mask` (padding positions keep mask 0).
PaddedBatch pad_encodings(std::span<const TokenEncoding> encodings, std::size_t max_length, std::int64_t missing_mask);

/// Divides `vector` by its Euclidean length, or by 1e-12 when the length is not above it (a zero vector
/// stays zero). The squares are summed in index order.
void l2_normalize(std::span<float> vector) noexcept;

/// Pools a [batch, seq, hidden] row-major block of states. `mask` is [batch, mask_seq] (mask_seq >= seq);
/// positions whose mask is 0 do not count in a mean. The mean divides by the mask sum, or by 1e-12 when
/// it is not above that. The vectors are not normalised.
std::vector<std::vector<float>> pool_token_states(std::span<const float> states, std::size_t batch, std::size_t seq,
                                                  std::size_t hidden, std::span<const std::int64_t> mask,
                                                  std::size_t mask_seq, PoolingKind pooling);

}  // namespace ploven::local::embed
