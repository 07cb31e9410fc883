#pragma once
// Reads records and values from MessagePack with the same calls as JsonReader, and the MessagePack
// reader's own rules: a record may be a map keyed by field name (string or binary) or by field position,
// or an array in field order; a binary item where a sequence is due reads as its bytes, one unsigned
// integer each; integers refuse other item kinds by marker ("wrong msgpack marker FixStr(1)").

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/msgpack.h"

namespace ploven::codec {

/// A cursor over MessagePack items, one slot of look-ahead. Refusals throw MsgpackError. Not
/// thread-safe; the reader (and its input) must outlive it.
class MsgpackValueReader {
 public:
  explicit MsgpackValueReader(MsgpackReader& reader) noexcept : reader_(reader) {}

  Json read_value();
  void skip_value();

  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  /// Any integer form within [0, max]; nil, booleans and floats are "invalid type", every other kind
  /// "wrong msgpack marker".
  std::uint64_t read_unsigned(std::string_view expected = "u64",
                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  std::int64_t read_signed(std::string_view expected = "i64", std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                           std::int64_t max = std::numeric_limits<std::int64_t>::max());
  double read_f64(std::string_view expected = "f64");
  float read_f32(std::string_view expected = "f32");
  bool read_null_if_present();
  /// The next item (its header; strings, binaries and extensions with their payload).
  MsgpackItem take();
  /// The reader underneath, for callers that read an item's contents themselves.
  MsgpackReader& reader() noexcept { return reader_; }

  void begin_array(std::string_view expected = "a sequence");
  bool next_element();
  void end_array();
  void begin_object(std::string_view expected = "a map");
  bool next_key(std::string& key);
  void end_object();

  // The record protocol (`RecordSource`, record.h).
  using Shape = JsonReader::Shape;
  Shape begin_record(std::string_view expected);
  bool next_field(std::span<const std::string_view> names, int& index);
  [[noreturn]] void fail_duplicate(std::string_view name) const;
  void end_record_object() { end_object(); }
  [[noreturn]] void fail_missing(std::string_view name) const;
  [[noreturn]] void fail_too_short(std::size_t present, std::string_view expected) const;
  /// "array had incorrect length, expected N" when elements remain after the last field.
  void end_record_array(std::size_t field_count);

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_invalid_type(std::string_view expected);

 private:
  struct Frame {
    enum class Kind : std::uint8_t { Array, Map, Bytes } kind;
    std::uint32_t length;
    std::uint32_t consumed;
    std::string_view bytes;  // the payload of a binary read as a sequence
  };

  MsgpackItem next_item();
  MsgpackItem next_number_item();
  void open(Frame::Kind kind, const MsgpackItem& item);
  Frame close();

  MsgpackReader& reader_;
  std::optional<MsgpackItem> pending_;
  std::vector<Frame> frames_;
};

}  // namespace ploven::codec
