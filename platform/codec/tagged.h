#pragma once
// Readers for values whose shape decides how they are read: internally tagged unions ({"type": "url",
// "url": ...}, or ["url", ...] positionally), unit enums named by a string, and untagged unions tried
// form by form. Each first captures the value (`capture_value`), then reads the capture as often as it
// needs. A capture of JSON text is the exact text, so a second reader still sees repeated keys and
// refuses them ("duplicate field `type`"); a capture of a JSON value is the value itself. Other sources
// (the Python layer's reader) add their own `capture_value` overload.
//
// Refusals follow the record readers' texts: "missing field `type`", "duplicate field `type`",
// "invalid type: integer `1`, expected variant identifier", "unknown variant `x`, expected one of ...",
// and, for a positional form with values left over, "invalid length 2, expected 1 element in sequence".

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"
#include "platform/codec/json_value_reader.h"
#include "platform/codec/read_errors.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"

namespace ploven::codec {

/// A captured JSON text, read again by new JsonReaders. Valid while the source text lives.
class JsonTextCapture {
 public:
  explicit JsonTextCapture(std::string_view text) noexcept : text_(text) {}
  JsonReader reader() const noexcept { return JsonReader(text_); }

 private:
  std::string_view text_;
};

/// A captured JSON value, read again by new JsonValueReaders. Valid while the value lives.
class JsonValueCapture {
 public:
  explicit JsonValueCapture(const Json& value) noexcept : value_(&value) {}
  JsonValueReader reader() const noexcept { return JsonValueReader(*value_); }
  const Json& json() const noexcept { return *value_; }

 private:
  const Json* value_;
};

inline JsonTextCapture capture_value(JsonReader& in) { return JsonTextCapture(in.capture_value()); }
inline JsonValueCapture capture_value(JsonValueReader& in) { return JsonValueCapture(in.take()); }

/// "1 element in sequence", "N elements in sequence".
inline std::string elements_in_sequence(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

/// The reader of a tagged union's fields: forwards to `Inner`, passes over the tag when the first record
/// is given positionally, and refuses left-over positional values with the "in sequence" length text (as
/// every record read from inside a captured value does). Not thread-safe.
template <class Inner>
class TaggedFields {
 public:
  using Shape = JsonReader::Shape;

  explicit TaggedFields(Inner& inner) noexcept : inner_(inner) {}
  Inner& inner() noexcept { return inner_; }

  Json read_value() { return inner_.read_value(); }
  void skip_value() { inner_.skip_value(); }
  std::string read_string(std::string_view expected = "a string") { return inner_.read_string(expected); }
  bool read_bool(std::string_view expected = "a boolean") { return inner_.read_bool(expected); }
  std::uint64_t read_unsigned(std::string_view expected, std::uint64_t max) { return inner_.read_unsigned(expected, max); }
  std::int64_t read_signed(std::string_view expected, std::int64_t min, std::int64_t max) {
    return inner_.read_signed(expected, min, max);
  }
  double read_f64(std::string_view expected = "f64") { return inner_.read_f64(expected); }
  float read_f32(std::string_view expected = "f32") { return inner_.read_f32(expected); }
  bool read_null_if_present() { return inner_.read_null_if_present(); }

  void begin_array(std::string_view expected = "a sequence") { inner_.begin_array(expected); }
  bool next_element() { return inner_.next_element(); }
  void end_array() { inner_.end_array(); }
  void begin_object(std::string_view expected = "a map") { inner_.begin_object(expected); }
  bool next_key(std::string& key) { return inner_.next_key(key); }
  void end_object() { inner_.end_object(); }

  Shape begin_record(std::string_view expected) {
    const Shape shape = inner_.begin_record(expected);
    if (std::exchange(at_tag_, false) && shape == Shape::Array && inner_.next_element()) inner_.skip_value();
    return shape;
  }
  bool next_field(std::span<const std::string_view> names, int& index) { return inner_.next_field(names, index); }
  [[noreturn]] void fail_duplicate(std::string_view name) { inner_.fail_duplicate(name); }
  void end_record_object() { inner_.end_record_object(); }
  [[noreturn]] void fail_missing(std::string_view name) { inner_.fail_missing(name); }
  [[noreturn]] void fail_too_short(std::size_t present, std::string_view expected) {
    inner_.fail_too_short(present, expected);
  }
  void end_record_array(std::size_t field_count) {
    std::size_t extra = 0;
    while (inner_.next_element()) {
      inner_.skip_value();
      ++extra;
    }
    if (extra > 0) inner_.fail(invalid_length(field_count + extra, elements_in_sequence(field_count)));
    inner_.end_array();
  }
  [[noreturn]] void fail(std::string message) { inner_.fail(std::move(message)); }
  [[noreturn]] void fail_invalid_type(std::string_view expected) { inner_.fail_invalid_type(expected); }

 private:
  Inner& inner_;
  bool at_tag_ = true;
};

template <class Inner>
auto capture_value(TaggedFields<Inner>& in) {
  return capture_value(in.inner());
}

/// How an internally tagged union names itself and its variants.
struct TagSpec {
  /// The refusal text for a value of another kind: "internally tagged enum ImageSource".
  std::string_view expecting;
  /// The member that names the variant: "type", "kind".
  std::string_view tag;
  /// The variant names in declared order.
  std::span<const std::string_view> names;
};

namespace detail {

/// Reads a tag value; refuses a non-string and an unknown name.
template <class Reader>
int read_tag(Reader& in, const TagSpec& spec) {
  const std::string name = in.read_string("variant identifier");
  const int index = name_index(name, spec.names);
  if (index < 0) in.fail(unknown_variant(name, spec.names));
  return index;
}

/// The variant an object or array names: the tag member anywhere among the members (once), or the
/// first element.
template <class Reader>
int find_tag(Reader& in, const TagSpec& spec) {
  if (in.begin_record(spec.expecting) == JsonReader::Shape::Array) {
    if (!in.next_element()) in.fail(missing_field(spec.tag));
    return read_tag(in, spec);
  }
  int index = -1;
  std::string key;
  while (in.next_key(key)) {
    if (key != spec.tag) {
      in.skip_value();
      continue;
    }
    if (index >= 0) in.fail(duplicate_field(spec.tag));
    index = read_tag(in, spec);
  }
  if (index < 0) in.fail(missing_field(spec.tag));
  return index;
}

}  // namespace detail

/// Reads an internally tagged value: finds the variant, then calls `read_fields(index, fields)` with a
/// `TaggedFields` reader positioned at the value (read the variant's record from it; the tag member is
/// not a field and is passed over). Refusals are raised at `in`'s position.
template <class Source, class ReadFields>
void read_tagged(Source& in, const TagSpec& spec, ReadFields&& read_fields) {
  const auto capture = capture_value(in);
  try {
    auto scan = capture.reader();
    const int index = detail::find_tag(scan, spec);
    auto inner = capture.reader();
    TaggedFields fields(inner);
    read_fields(index, fields);
  } catch (const JsonError& e) {
    in.fail(e.message());
  }
}

/// A unit variant named by a string ("image"), or by a one-member object whose value is null or {}
/// ({"image": null}). Returns its index in `names`.
template <class Source>
int read_unit_variant(Source& in, std::span<const std::string_view> names) {
  // The usual form, a name, straight from sources that can tell a string ahead.
  if constexpr (requires { in.next_is_string(); }) {
    if (in.next_is_string()) {
      const std::string name = in.read_string();
      const int index = name_index(name, names);
      if (index < 0) in.fail(unknown_variant(name, names));
      return index;
    }
  }
  const Json value = in.read_value();
  std::string_view name;
  if (value.is_string()) {
    name = value.as_string();
  } else if (value.is_object()) {
    const JsonObject& members = value.as_object();
    if (members.size() != 1) in.fail(invalid_value(found::kMap, "map with a single key"));
    name = members.begin()->first;
    const Json& payload = members.begin()->second;
    const bool unit = payload.is_null() || (payload.is_object() && payload.as_object().empty());
    if (!unit) {
      if (name_index(name, names) < 0) in.fail(unknown_variant(name, names));
      in.fail(invalid_type(found::json(payload), "unit"));
    }
  } else {
    in.fail(invalid_type(found::json(value), "string or map"));
  }
  const int index = name_index(name, names);
  if (index < 0) in.fail(unknown_variant(name, names));
  return index;
}

// ---- unions of records ----

/// Reads a tagged union whose variants are described records (`record_spec`), in the order of `names`.
template <class Source, class... Alternatives>
void read_union(Source& in, std::variant<Alternatives...>& out, const TagSpec& spec) {
  read_tagged(in, spec, [&](int index, auto& fields) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((static_cast<int>(I) == index
            ? void(out.template emplace<I>(read_record(
                  fields, record_spec(std::type_identity<std::variant_alternative_t<I, std::variant<Alternatives...>>>{}))))
            : void()),
       ...);
    }(std::index_sequence_for<Alternatives...>{});
  });
}

/// Writes a record as one object with the tag member first: {"type": "url", "url": ...}.
template <class Writer, DescribedRecord Record>
void write_tagged(Writer& out, std::string_view tag, std::string_view name, const Record& record) {
  out.begin_object();
  out.key(tag).value(name);
  write_record_fields(out, record, record_spec(std::type_identity<Record>{}));
  out.end_object();
}

/// Writes the variant a union holds, tagged with its name.
template <class Writer, class... Alternatives>
void write_union(Writer& out, const std::variant<Alternatives...>& value, const TagSpec& spec) {
  std::visit([&](const auto& record) { write_tagged(out, spec.tag, spec.names[value.index()], record); }, value);
}

}  // namespace ploven::codec
