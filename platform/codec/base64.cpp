/*
 * Converts bytes to padded base64 text and back. Both directions use one alphabet: encoding
 * indexes it, and decoding uses a reverse table derived from it at compile time, so the two cannot
 * disagree. Decoding checks symbols and padding before it writes any output, then the spare bits
 * of the last symbol.
 */
#include "platform/codec/base64.h"

#include <array>

namespace ploven::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet, "=" among them.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

[[noreturn]] void fail_symbol(std::string_view what, std::size_t offset, unsigned char byte) {
  // The byte is printed as a number, so unprintable ones stay readable: "-" at offset 3 gives
  // "Invalid symbol 45, offset 3."
  throw Base64Error(std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. The single byte "M" (0x4D) splits into 010011 and 010000,
    // giving "TQ==".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> base64_decode_strict(std::string_view text) {
  // Padding: at most two "=", only at the very end of a text whose length is a multiple of four.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t data_length = text.size() - padding;
  // Runs before the length check, so a bad byte is reported with its offset even if the length is
  // wrong too. An "=" in the middle, or a third one at the end, fails here.
  for (std::size_t i = 0; i < data_length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (kDecode[byte] < 0) fail_symbol("Invalid symbol", i, byte);
  }
  if (text.size() % 4 != 0) {
    // "TWFuT" (5 characters) has an invalid length; "TQ" only lacks its padding.
    throw Base64Error(text.size() % 4 == 1 && padding == 0 ? "Invalid input length" : "Invalid padding");
  }
  if (padding > 0 && data_length % 4 < 2) throw Base64Error("Invalid padding");

  std::vector<std::uint8_t> out;
  out.reserve(data_length / 4 * 3 + 2);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < data_length; ++i) {
    group = (group << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
    }
  }
  const std::size_t tail = data_length % 4;  // 0, 2 or 3 symbols left over
  if (tail > 0) {
    const auto last = static_cast<unsigned char>(text[data_length - 1]);
    const std::uint32_t unused_bits = tail == 2 ? 4 : 2;
    // Two symbols carry 12 bits for one byte, three carry 18 for two, leaving 4 or 2 spare. "TR=="
    // is refused because its spare bits are 0001; otherwise it would decode to the same byte as
    // "TQ==".
    if ((group & ((1u << unused_bits) - 1)) != 0) fail_symbol("Invalid last symbol", data_length - 1, last);
    group >>= unused_bits;
    if (tail == 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace ploven::codec
