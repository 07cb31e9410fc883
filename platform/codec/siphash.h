#pragma once
// SipHash-1-3: one compression round per 8-byte block, three finalisation rounds. With both key words
// zero it is the fixed, unseeded hash that registry keys use, so a key hashes alike in every process.

#include <cstdint>
#include <string_view>

namespace ploven::codec {

/// SipHash-1-3 of `data` under the key (k0, k1): the data in one write, the length in the top byte of the
/// last block. Pure function.
std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

}  // namespace ploven::codec
