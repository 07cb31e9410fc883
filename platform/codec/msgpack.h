#pragma once
// MessagePack: a writer that always picks the smallest form, and a strict, bounded reader whose refusal
// texts are the system's ("wrong msgpack marker FixStr(3)", "IO error while reading data: unexpected end
// of file", "depth limit exceeded", ...). The reader never reads past its input and never reserves more
// than the input can fill.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"
#include "platform/core/error.h"

namespace ploven::codec {

/// A MessagePack encoding or decoding failure; `what()` is the message text.
class MsgpackError : public ploven::Error {
 public:
  using ploven::Error::Error;
};

/// Appends MessagePack items to a byte buffer, each header and integer in its smallest form; multi-byte
/// lengths and numbers big-endian. Not thread-safe.
class MsgpackWriter {
 public:
  MsgpackWriter() = default;

  void write_nil() { put_byte(0xc0); }
  void write_bool(bool value) { put_byte(value ? 0xc3 : 0xc2); }
  /// Positive fixint, uint 8, 16, 32 or 64.
  void write_unsigned(std::uint64_t value);
  /// Non-negative values as write_unsigned; negative ones as negative fixint, int 8, 16, 32 or 64.
  void write_signed(std::int64_t value);
  void write_f64(double value);
  void write_f32(float value);
  /// fixstr, str 8, 16 or 32. Throws MsgpackError for 2^32 bytes or more.
  void write_string(std::string_view text);
  /// bin 8 (also for an empty payload), 16 or 32.
  void write_binary(std::span<const std::uint8_t> bytes);
  void write_array_header(std::size_t count);
  void write_map_header(std::size_t count);
  /// A JSON value: integers by sign, every double as float 64 (2.0 too), objects in key order.
  void write_json(const Json& value);
  /// The same, refusing with MsgpackError ("depth limit exceeded") a value whose arrays and objects nest
  /// deeper than `max_depth` levels ([] is one level), so that a bounded reader can read back all it is
  /// given. Nothing of a refused value's containers past the limit is written.
  void write_json(const Json& value, int max_depth);

  std::size_t size() const noexcept { return size_; }
  /// The bytes written so far; the writer is left empty.
  std::vector<std::uint8_t> take() &&;

 private:
  std::uint8_t* grow(std::size_t n) {
    if (buffer_.size() - size_ < n) [[unlikely]] expand(n);
    std::uint8_t* at = buffer_.data() + size_;
    size_ += n;
    return at;
  }
  void expand(std::size_t n);
  void put_byte(std::uint8_t byte) { *grow(1) = byte; }
  void put_tagged(std::uint8_t tag, std::uint64_t value, int bytes);
  void write_length_header(std::size_t length, std::uint8_t fix_base, std::size_t fix_limit, std::uint8_t tag8,
                           std::uint8_t tag16, std::uint8_t tag32, const char* what);

  std::vector<std::uint8_t> buffer_;
  std::size_t size_ = 0;
};

/// The MessagePack encoding of a JSON value.
std::vector<std::uint8_t> encode_msgpack(const Json& value);

/// One MessagePack item's header, as the reader met it: its kind, the marker byte, and its scalar value,
/// length or payload. `bytes` points into the reader's input (strings, binaries, extension payloads).
struct MsgpackItem {
  enum class Kind : std::uint8_t { Nil, Bool, Unsigned, Signed, Float, String, Binary, Array, Map, Extension, Reserved };

  Kind kind = Kind::Nil;
  std::uint8_t marker = 0xc0;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;  // float 32 widened exactly
  std::uint32_t length = 0;  // bytes of a string, binary or extension; elements or pairs of a container
  std::int8_t extension_type = 0;
  std::string_view bytes;

  bool is_container() const noexcept { return kind == Kind::Array || kind == Kind::Map || kind == Kind::Extension; }
  /// The marker's name in refusal texts: FixPos(5), FixMap(2), FixStr(3), Null, Reserved, Bin8, U16, ...
  std::string marker_name() const;
  /// The found-value description: "unit value", "integer `5`", "string \"x\"", "byte array", "sequence",
  /// "map", "newtype struct". A string that is not valid UTF-8 is described by its UTF-8 failure.
  std::string describe() const;
};

/// Reads MessagePack from the front of a byte sequence. Every length is checked against the bytes left
/// before anything is read or reserved; containers spend a nesting budget of 128 (the 128th level
/// fails), the JSON reader's limit, so that everything read here can also be converted and resumed.
/// Errors throw MsgpackError. Not thread-safe; the input must outlive the reader and its items.
class MsgpackReader {
 public:
  static constexpr std::uint16_t kDepthBudget = 128;

  explicit MsgpackReader(std::span<const std::uint8_t> input) noexcept;
  explicit MsgpackReader(std::string_view input) noexcept;

  /// The next item's header (and payload for strings, binaries and extensions). Containers are not
  /// entered: their elements follow.
  MsgpackItem read_item();
  /// Reads just the marker byte of the next item (for readers that refuse by marker before reading on).
  std::uint8_t read_marker();
  /// The rest of an item whose marker byte has been read.
  MsgpackItem read_item_after(std::uint8_t marker);

  /// Takes one unit of the nesting budget; "depth limit exceeded" when it is spent.
  void enter_container();
  void leave_container() noexcept { ++depth_budget_; }

  /// Reads and drops one well-formed item of any kind, containers included (strings are not checked
  /// for UTF-8; containers spend the budget).
  void skip_value();
  /// Drops the elements of an item whose header has been read (nothing for scalars).
  void skip_rest(const MsgpackItem& item);
  /// The JSON value reader: nil, booleans, integers, floats (non-finite ones become null), UTF-8 strings,
  /// arrays and maps with string keys; binary and extension items are refused.
  Json read_json();
  /// Reads the rest of a JSON value whose header is `item`.
  Json read_json(const MsgpackItem& item);
  /// Text: a UTF-8 string, or a binary holding UTF-8.
  std::string read_text(std::string_view expected = "a string");
  std::string text_of(const MsgpackItem& item, std::string_view expected = "a string");
  /// As text_of, viewing the reader's input.
  std::string_view text_view(const MsgpackItem& item, std::string_view expected = "a string");

  std::size_t position() const noexcept { return position_; }
  std::size_t remaining() const noexcept { return input_.size() - position_; }

  /// How many elements a container may reserve up front: what the bytes left could hold, capped.
  std::size_t reservable(std::uint32_t count, std::size_t element_size) const noexcept {
    // Every element takes at least one byte of input, so the bytes left bound the count.
    constexpr std::size_t kReserveCap = std::size_t{1} << 20;  // bytes reserved ahead from one header
    const std::size_t by_input = remaining() < count ? remaining() : count;
    const std::size_t by_cap = kReserveCap / (element_size == 0 ? 1 : element_size);
    return by_input < by_cap ? by_input : by_cap;
  }

  [[noreturn]] static void fail(std::string message);
  /// "string found to be invalid utf8: ..." when the item is a string whose bytes are not UTF-8.
  static void require_utf8(const MsgpackItem& item);

 private:
  const std::uint8_t* take_data(std::size_t n);
  std::uint64_t read_be(int bytes);
  MsgpackItem decode_item(std::uint8_t marker);
  MsgpackItem decode_tagged_item(std::uint8_t marker);
  MsgpackItem sized_item(std::uint8_t marker, MsgpackItem::Kind kind, std::uint64_t length);
  static MsgpackItem integer_item(std::uint8_t marker, bool is_signed, std::uint64_t bits, int width);
  [[noreturn, gnu::cold]] void fail_at_end(const char* message);
  [[noreturn, gnu::cold]] static void fail_utf8(std::string_view bytes);
  void json_from_item(const MsgpackItem& item, Json& out);
  void string_into(Json& out, std::string_view bytes);

  // The JSON value reader walks the input with a cursor passed from step to step rather than through
  // `position_`, so that it stays in a register while values are written: each step takes where the
  // next byte is and returns where its value ends. `position_` is brought up to date before a failure
  // and when the value is read.
  using Cursor = const std::uint8_t*;
  Cursor end() const noexcept { return input_.data() + input_.size(); }
  void move_to(Cursor at) noexcept { position_ = static_cast<std::size_t>(at - input_.data()); }
  std::uint64_t big_endian_at(Cursor& at, int bytes);
  Cursor json_at(Cursor at, Json& out);
  [[gnu::noinline]] Cursor rare_json_at(Cursor at, std::uint8_t marker, Json& out);
  Cursor fixstr_at(Cursor at, Json& out, std::size_t length);
  Cursor integer_at(Cursor at, Json& out, std::uint8_t marker);
  [[gnu::noinline]] Cursor string_at(Cursor at, Json& out, std::uint64_t length);
  Cursor array_at(Cursor at, Json& out, std::uint32_t count);
  Cursor map_at(Cursor at, Json& out, std::uint32_t count);
  std::string_view key_at(Cursor& at, bool first);

  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
  std::uint16_t depth_budget_ = kDepthBudget;
};

/// Decodes one MessagePack item as a JSON value with read_json; bytes after the item are ignored.
/// Throws MsgpackError.
Json decode_msgpack(std::span<const std::uint8_t> bytes);
Json decode_msgpack(std::string_view bytes);

}  // namespace ploven::codec
