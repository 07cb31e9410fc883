#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding. Decoding is strict: the padding
// must be present and canonical, unused trailing bits must be zero, and nothing else (line breaks, the
// URL-safe alphabet, whitespace) is accepted.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace ploven::codec {

/// Text that is not strict base64; `what()` says what and where.
class Base64Error : public ploven::Error {
 public:
  using ploven::Error::Error;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
/// Throws Base64Error.
std::vector<std::uint8_t> base64_decode_strict(std::string_view text);

}  // namespace ploven::codec
