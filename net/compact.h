#pragma once
// The compact payload encoding that peers and the model server exchange inside their one-field protobuf
// envelopes: varint integers, little-endian floats, length-prefixed strings and bytes, a presence byte for
// optional values, a variant index for enumerations, record fields in declared order with no tags.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codec/uuid.h"
#include "platform/core/error.h"

namespace ploven::net {

/// What went wrong while reading (or, for completeness, writing) a compact payload. One byte.
enum class CompactErrorKind : std::uint8_t {
  UnexpectedEnd,
  VarintOverflow,
  InvalidBool,
  InvalidOptionTag,
  InvalidUtf8,
  /// A value the record cannot hold: an enumeration index it does not declare, a UUID whose length
  /// is not 16.
  InvalidValue,
};

/// The fixed description of `kind`.
std::string_view describe(CompactErrorKind kind) noexcept;

/// A payload that does not decode; `what()` is the kind's description. Copyable.
class CompactError : public Error {
 public:
  explicit CompactError(CompactErrorKind kind) : Error(std::string(describe(kind))), kind_(kind) {}
  CompactErrorKind kind() const noexcept { return kind_; }

 private:
  CompactErrorKind kind_;
};

/// Appends fields to a growing byte string. A plain value; never fails.
class CompactWriter {
 public:
  void varint(std::uint64_t value);
  void u32(std::uint32_t value) { varint(value); }
  void u64(std::uint64_t value) { varint(value); }
  void boolean(bool value) { out_.push_back(value ? '\x01' : '\x00'); }
  void u8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void f32(float value);
  void string(std::string_view text) { bytes(text); }
  void bytes(std::string_view raw);
  void uuid(const codec::Uuid& id);
  /// The presence byte of an optional value; the caller writes the value after a true one.
  void presence(bool present) { boolean(present); }

  const std::string& data() const noexcept { return out_; }
  std::string take() && noexcept { return std::move(out_); }

 private:
  std::string out_;
};

/// Reads fields in order from a byte string it does not own. Every reader throws CompactError; bytes left
/// after the last field a caller reads are never looked at.
class CompactReader {
 public:
  explicit CompactReader(std::string_view input) noexcept : rest_(input) {}

  std::uint32_t u32();
  std::uint64_t u64();
  bool boolean();
  std::uint8_t u8();
  float f32();
  std::string string();
  std::string bytes();
  codec::Uuid uuid();
  /// Reads the presence byte of an optional value.
  bool presence();
  /// Reads a variant index (a u32) and checks it against the number of variants the reader knows.
  std::uint32_t variant(std::uint32_t variant_count);
  /// A length or count: a u64 that must not exceed the bytes still unread (every element takes one byte at
  /// least), so a forged count never reserves memory that is not there.
  std::size_t count();

  std::size_t remaining() const noexcept { return rest_.size(); }

 private:
  std::uint64_t varint(int max_bytes, std::uint8_t last_byte_limit);
  std::string_view take(std::size_t n);
  std::string_view rest_;
};

}  // namespace ploven::net
