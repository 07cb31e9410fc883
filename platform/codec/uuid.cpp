/*
 * Makes, reads and prints UUIDs as 16 bytes in text order. Parsing picks the one form that fits
 * the text's length and has a single strict digit reader fill the bytes. Only when that fails does
 * a second pass go over the text to name the fault, so valid input never pays for the diagnosis.
 * Both passes must agree on the accepted forms, since the second one ends in a throw whatever it
 * finds.
 */
#include "platform/codec/uuid.h"

#include <cstring>

#include "platform/codec/text.h"
#include "platform/core/random.h"

namespace ploven::codec {
namespace {

constexpr std::size_t kHyphenAt[] = {8, 13, 18, 23};
constexpr std::size_t kGroupLength[] = {8, 4, 4, 4, 12};
constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits from `text`, skipping hyphens at the given positions. False on any other byte.
bool read_digits(std::string_view text, bool hyphenated, Uuid::Bytes& out) noexcept {
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return false;
      continue;
    }
    const int value = hex_value(text[i]);
    // The digit bound keeps the writes inside the 16 bytes, whatever length is passed in.
    if (value < 0 || digit >= 32) return false;
    if (digit % 2 == 0) {
      // The high half assigns and the low half is OR-ed in, so earlier contents of the byte do not
      // matter: "7f" gives 0x70, then 0x7F.
      out[digit / 2] = static_cast<std::uint8_t>(value << 4);
    } else {
      out[digit / 2] |= static_cast<std::uint8_t>(value);
    }
    ++digit;
  }
  return digit == 32;
}

// Length in bytes of the UTF-8 character starting at `i` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t i) noexcept {
  const auto first = static_cast<unsigned char>(text[i]);
  std::size_t length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  // A character cut off by the end of the text is clamped to the bytes that are left.
  return std::min(length, text.size() - i);
}

[[noreturn]] void fail(std::string message) { throw UuidError(std::move(message)); }

// Finds what is wrong with a text that none of the accepted forms matched.
[[noreturn]] void diagnose(std::string_view text) {
  if (text.empty()) fail("invalid length: expected length 32 for simple format, found 0");
  std::string_view inner = text;
  std::size_t offset = 0;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    inner = text.substr(1, text.size() - 2);
    offset = 1;
  } else if (text.starts_with(kUrnPrefix)) {
    inner = text.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
  }
  if (inner.empty()) fail("invalid group count: expected 5, found 1");

  std::size_t hyphens = 0;
  std::size_t hyphen_positions[4] = {};
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '-') {
      // Only the first four positions are kept, but counting goes on, so six hyphens are reported
      // as 7 groups.
      if (hyphens < 4) hyphen_positions[hyphens] = i;
      ++hyphens;
    } else if (hex_value(c) < 0) {
      // Bytes that are not UTF-8 are shown as U+FFFD: an error text is always valid text.
      fail("invalid character: found `" + utf8_lossy(inner.substr(i, char_length(inner, i))) + "` at " +
           std::to_string(offset + i + 1));
    }
  }
  // A bare text without hyphens is judged as the simple form; in braces or after the URN prefix it
  // falls through to the group count.
  if (offset == 0 && hyphens == 0) {
    fail("invalid length: expected length 32 for simple format, found " + std::to_string(text.size()));
  }
  if (hyphens != 4) fail("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
  std::size_t group_start = 0;
  for (std::size_t group = 0; group < 4; ++group) {
    // Groups are checked left to right, so the first wrong one is named. With hyphens at 8 and 12,
    // group 1 starts at 9 and is reported as 3 long instead of 4.
    if (hyphen_positions[group] != kHyphenAt[group]) {
      fail("invalid group length in group " + std::to_string(group) + ": expected " +
           std::to_string(kGroupLength[group]) + ", found " + std::to_string(hyphen_positions[group] - group_start));
    }
    group_start = hyphen_positions[group] + 1;
  }
  // With all four hyphens in place only the last group can be wrong, as a correct one would have
  // been accepted by `parse`.
  fail("invalid group length in group 4: expected 12, found " + std::to_string(inner.size() - group_start));
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes bytes;
  random::fill_from_system(bytes);
  // The version goes in the high four bits of byte 6 and the variant in the top two of byte 8:
  // 0xFF becomes 0x4F and 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

Uuid Uuid::parse(std::string_view text) {
  Bytes bytes{};
  bool ok = false;
  switch (text.size()) {
    case 32: ok = read_digits(text, false, bytes); break;
    case 36: ok = read_digits(text, true, bytes); break;
    case 38: ok = text.front() == '{' && text.back() == '}' && read_digits(text.substr(1, 36), true, bytes); break;
    // The 9-character prefix plus 36 makes 45. The prefix must be in lower case, unlike the hex
    // digits.
    case 45: ok = text.starts_with(kUrnPrefix) && read_digits(text.substr(kUrnPrefix.size()), true, bytes); break;
    default: break;
  }
  if (!ok) diagnose(text);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0xF];
  }
  return out;
}

}  // namespace ploven::codec

std::size_t std::hash<ploven::codec::Uuid>::operator()(const ploven::codec::Uuid& uuid) const noexcept {
  std::uint64_t high;
  std::uint64_t low;
  // The halves are read in the machine's byte order, so hash values can differ between platforms.
  std::memcpy(&high, uuid.bytes().data(), 8);
  std::memcpy(&low, uuid.bytes().data() + 8, 8);
  // Random UUIDs are already well mixed; fold the halves so non-random ones still spread.
  return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
