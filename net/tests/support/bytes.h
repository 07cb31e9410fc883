#pragma once
// Byte strings in tests of wire formats: written as a list of byte values, shown as spaced hex.

#include <initializer_list>
#include <string>
#include <string_view>

namespace ploven::net::testing {

/// "0A FF 00": each byte as two upper-case hex digits, spaced.
inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

/// The bytes with these values.
inline std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

}  // namespace ploven::net::testing
