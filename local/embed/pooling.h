#pragma once
// From a model's token states to one unit-length vector per text: the first token's state or the
// attention-masked mean, then L2 normalisation. Single precision throughout; shared by the backends.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "local/embed/catalogue.h"

namespace ploven::embed {

/// Divides `vector` by its Euclidean length, or by 1e-12 when the length is not above it (a zero vector
/// stays zero). The squares are summed in index order.
void l2_normalize(std::span<float> vector) noexcept;

/// Pools a [batch, seq, hidden] row-major block of states. `mask` is [batch, mask_seq] (mask_seq >= seq);
/// positions whose mask is 0 do not count in a mean. The mean divides by the mask sum, or by 1e-12 when
/// it is not above that. The vectors are not normalised.
std::vector<std::vector<float>> pool_token_states(std::span<const float> states, std::size_t batch, std::size_t seq,
                                                  std::size_t hidden, std::span<const std::int64_t> mask,
                                                  std::size_t mask_seq, PoolingKind pooling);

}  // namespace ploven::embed
