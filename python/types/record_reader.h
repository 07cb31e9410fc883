#pragma once
// Reading engine records straight out of Python values, with the codec's record readers: a dataclass
// instance (its declared fields, values from `__dict__`), a dict or any other `collections.abc`
// Mapping with str keys. Values convert by Python's rules: a str for a text, the truth value for a
// boolean, any integer index for a counter (a float is refused), anything `float()` takes for a float,
// any JSON-like value for a JSON value; a list, tuple, other sequence, set or frozenset for a list.
// Tagged and untagged members (media sources, content, media types, artifacts) are read from the JSON
// value the Python object converts to. Refusals are codec::JsonError messages; callers put their own
// prefix in front. Interpreter lock held.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/tagged.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// A cursor over one Python value with the codec readers' calls (see platform/codec/record.h). Holds a
/// reference to every value it walks. Not thread-safe.
class PyRecordReader {
 public:
  using Shape = codec::JsonReader::Shape;

  explicit PyRecordReader(PyObject* root) : next_(Ref::borrow(root)) {}

  /// The value as JSON (`py_to_json`); a value that does not convert is refused with its error's text.
  codec::Json read_value();
  /// The same, with a dataclass instance or a Mapping that is not a dict first made a dict of its fields
  /// (for records read from their JSON value: tagged and untagged ones).
  codec::Json read_record_value();
  void skip_value();
  /// Whether the next value is a str (for untagged content, whose common form is a text).
  bool next_is_string() const noexcept;

  std::string read_string(std::string_view expected = "a string");
  /// The truth value of whatever is given.
  bool read_bool(std::string_view expected = "a boolean");
  std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max);
  std::int64_t read_signed(std::string_view expected, std::int64_t min, std::int64_t max);
  double read_f64(std::string_view expected = "f64");
  float read_f32(std::string_view expected = "f32");
  bool read_null_if_present();

  void begin_array(std::string_view expected = "a sequence");
  bool next_element();
  void end_array();
  void begin_object(std::string_view expected = "a map");
  bool next_key(std::string& key);
  void end_object();

  // The record protocol (`codec::RecordSource`, platform/codec/record.h).
  /// Only the object form: a dataclass instance or a mapping.
  Shape begin_record(std::string_view expected);
  bool next_field(std::span<const std::string_view> names, int& index);
  [[noreturn]] void fail_duplicate(std::string_view name) const;
  void end_record_object() { end_object(); }
  [[noreturn]] void fail_missing(std::string_view name) const;
  [[noreturn]] void fail_too_short(std::size_t present, std::string_view expected) const;
  void end_record_array(std::size_t) { end_array(); }

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_invalid_type(std::string_view expected);

 private:
  // One open container: its items (a sequence of values, or of (key, value) pairs for mappings), or a
  // dict walked in place, or a dataclass's field names with the instance dict that holds the values.
  struct Frame {
    enum class Kind : std::uint8_t { Sequence, Dict, Pairs, Dataclass } kind;
    Ref items;
    Ref values;  // the dataclass instance's __dict__
    Py_ssize_t position = 0;
  };

  PyObject* take_next();
  void open_mapping(PyObject* value, std::string_view expected);
  bool next_member(PyObject*& key);

  Ref next_;
  Ref held_;  // the value taken last, alive while it is being read
  std::vector<Frame> frames_;
};
static_assert(codec::RecordSource<PyRecordReader>);

/// The JSON value a Python value converts to, read again as JSON by tagged and untagged readers.
class PyValueCapture {
 public:
  explicit PyValueCapture(codec::Json value) : value_(std::move(value)) {}
  codec::JsonValueReader reader() const noexcept { return codec::JsonValueReader(value_); }
  const codec::Json& json() const noexcept { return value_; }

 private:
  codec::Json value_;
};

inline PyValueCapture capture_value(PyRecordReader& in) { return PyValueCapture(in.read_record_value()); }

/// Reads a T from a Python value; throws codec::JsonError with the reader's message.
template <class T>
T read_from_py(PyObject* value) {
  using codec::read_into;
  PyRecordReader in(value);
  T out{};
  read_into(in, out);
  return out;
}

/// The description of a Python value in refusals, as the JSON readers describe values: "unit value",
/// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map", or
/// "'T' object" for anything else.
std::string describe_py(PyObject* value);

}  // namespace ploven::py
