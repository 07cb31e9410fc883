/*
 * Converts values to and from the compact byte form, one field per call, with no field names or
 * types in the bytes. The writer appends to its own string; the reader holds a view of the unread
 * input and shortens it from the front. Both sides must therefore handle the same fields in the
 * same order. A reader that threw may already have consumed part of the failed field.
 */
#include "net/compact.h"

#include <bit>
#include <cstring>

#include "platform/codec/text.h"

namespace ploven::net {

std::string_view describe(CompactErrorKind kind) noexcept {
  switch (kind) {
    case CompactErrorKind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case CompactErrorKind::VarintOverflow:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case CompactErrorKind::InvalidBool: return "Found a bool that wasn't 0 or 1";
    case CompactErrorKind::InvalidOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
    case CompactErrorKind::InvalidUtf8: return "Tried to parse invalid utf-8";
    case CompactErrorKind::InvalidValue: return "Deserialization failed: invalid value";
  }
  return "unknown compact error";
}

void CompactWriter::varint(std::uint64_t value) {
  // The low seven bits go first and the top bit says that another byte follows: 300 becomes 0xAC
  // 0x02, and zero still takes one byte.
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void CompactWriter::f32(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Shifting puts the lowest byte first whatever the host's byte order: 1.0 has the bits
  // 0x3F800000 and is written as 00 00 80 3F.
  for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

void CompactWriter::bytes(std::string_view raw) {
  varint(raw.size());
  out_.append(raw);
}

void CompactWriter::uuid(const codec::Uuid& id) {
  const auto& raw = id.bytes();
  bytes(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::uint64_t CompactReader::varint(int max_bytes, std::uint8_t last_byte_limit) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (rest_.empty()) throw CompactError(CompactErrorKind::UnexpectedEnd);
    const auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    // The last byte allowed may hold only the bits the target type has left. Both limits used here
    // are below 0x80, so a continuation bit is refused as well.
    if (i == max_bytes - 1 && byte > last_byte_limit) throw CompactError(CompactErrorKind::VarintOverflow);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  throw CompactError(CompactErrorKind::VarintOverflow);
}

// Four bytes carry 28 bits, which leaves 4 for the fifth (0x0F); in `u64`, nine carry 63, which
// leaves one for the tenth (0x01).
std::uint32_t CompactReader::u32() { return static_cast<std::uint32_t>(varint(5, 0x0F)); }
std::uint64_t CompactReader::u64() { return varint(10, 0x01); }

std::size_t CompactReader::count() {
  const std::uint64_t n = u64();
  // Compared at 64 bits, before the cast, so a narrower `size_t` cannot cut a huge count down to a
  // plausible one.
  if (n > rest_.size()) throw CompactError(CompactErrorKind::UnexpectedEnd);
  return static_cast<std::size_t>(n);
}

// The result points into the caller's input and is valid only as long as that is; `string` and
// `bytes` copy it.
std::string_view CompactReader::take(std::size_t n) {
  if (n > rest_.size()) throw CompactError(CompactErrorKind::UnexpectedEnd);
  const std::string_view out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

bool CompactReader::boolean() {
  const auto byte = static_cast<std::uint8_t>(take(1).front());
  if (byte > 1) throw CompactError(CompactErrorKind::InvalidBool);
  return byte == 1;
}

std::uint8_t CompactReader::u8() { return static_cast<std::uint8_t>(take(1).front()); }

bool CompactReader::presence() {
  const auto byte = static_cast<std::uint8_t>(take(1).front());
  if (byte > 1) throw CompactError(CompactErrorKind::InvalidOptionTag);
  return byte == 1;
}

float CompactReader::f32() {
  const std::string_view raw = take(4);
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(raw[i]);
  return std::bit_cast<float>(bits);
}

std::string CompactReader::string() {
  std::string text(take(count()));
  if (!codec::is_valid_utf8(text)) throw CompactError(CompactErrorKind::InvalidUtf8);
  return text;
}

std::string CompactReader::bytes() { return std::string(take(count())); }

codec::Uuid CompactReader::uuid() {
  // A length the bytes do not hold is the end of the buffer, whatever the length; then only 16 is a UUID.
  const std::uint64_t length = u64();
  if (length > rest_.size()) throw CompactError(CompactErrorKind::UnexpectedEnd);
  if (length != 16) throw CompactError(CompactErrorKind::InvalidValue);
  const std::string_view raw = take(16);
  codec::Uuid::Bytes out{};
  std::memcpy(out.data(), raw.data(), out.size());
  return codec::Uuid(out);
}

std::uint32_t CompactReader::variant(std::uint32_t variant_count) {
  const std::uint32_t index = u32();
  // With three variants, indexes 0 to 2 pass and 3 is refused.
  if (index >= variant_count) throw CompactError(CompactErrorKind::InvalidValue);
  return index;
}

}  // namespace ploven::net
