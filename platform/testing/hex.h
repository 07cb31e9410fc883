#pragma once
// Byte fixtures written as hex for C++ tests. Header-only, like temp_dir.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::test_support {

/// The bytes of a hex text ("0a ff 10"); spaces and commas between the digit pairs are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != ' ' && c != ',') digits.push_back(c);
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace ploven::test_support
