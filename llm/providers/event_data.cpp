#include "llm/providers/event_data.h"

#include <cstddef>

namespace ploven::llm::providers {

namespace {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of a white-space character (UTF-8) at the front of `text`, or 0.
std::size_t leading_space(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if (b0 == 0xC2 && text.size() >= 2) {
    return is_white_space(static_cast<unsigned char>(text[1])) ? 2 : 0;  // U+0080..U+00BF
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && text.size() >= 3) {
    const char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(static_cast<unsigned char>(text[1]) & 0x3F) << 6) |
                       char32_t(static_cast<unsigned char>(text[2]) & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// The length of a white-space character (UTF-8) at the end of `text`, or 0.
std::size_t trailing_space(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return is_white_space(last) ? 1 : 0;
  for (std::size_t length = 2; length <= 3 && length <= text.size(); ++length) {
    const auto lead = static_cast<unsigned char>(text[text.size() - length]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return leading_space(text.substr(text.size() - length)) == length ? length : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_event_data(std::string_view text) noexcept {
  while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace ploven::llm::providers
