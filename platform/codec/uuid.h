#pragma once
// 128-bit UUIDs: random version-4 generation, the 36-character lower-case text form, and parsing of the
// simple, hyphenated, braced and URN forms with the fixed descriptions of what is wrong.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace ploven::codec {

/// A text that is not a UUID; `what()` is the parser's description alone (callers add their prefix,
/// such as "invalid UUID: " or "UUID parsing failed: ").
class UuidError : public ploven::Error {
 public:
  using ploven::Error::Error;
};

/// A UUID: 16 bytes in canonical order (byte 0 holds the first two hex digits of the text form).
/// A plain value; safe to share between threads.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  /// The nil UUID (all zero).
  constexpr Uuid() noexcept = default;
  constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

  /// A random version-4 UUID from the operating system's random source.
  static Uuid new_v4();
  /// Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and
  /// that form; hex digits of either case; any version and variant. Throws UuidError.
  static Uuid parse(std::string_view text);

  /// The hyphenated lower-case form, 36 characters.
  std::string to_string() const;
  const Bytes& bytes() const noexcept { return bytes_; }
  bool is_nil() const noexcept { return bytes_ == Bytes{}; }

  friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;

 private:
  Bytes bytes_{};
};

}  // namespace ploven::codec

template <>
struct std::hash<ploven::codec::Uuid> {
  std::size_t operator()(const ploven::codec::Uuid& uuid) const noexcept;
};
