/*
 * Turns Json values into text in two ways. Compact output recurses through write_compact straight
 * into the caller's string; JsonWriter builds text call by call in its own buffer and also serves
 * pretty output of whole values. Its commas, line breaks and indentation come from before_value
 * and close_container, which rely on the stack of open levels and the after_key_ flag, so values
 * must pass through before_value before their text is appended.
 */
#include "platform/codec/json_writer.h"

#include <charconv>

#include "platform/codec/json_scan.h"

namespace ploven::codec {
namespace {

template <class Int>
void append_integer(std::string& out, Int number) {
  // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so to_chars has
  // room and its error code needs no check.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
  out.append(buffer, end);
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// The compact writer: the hot path of every JSON text the system produces.
void write_compact(std::string& out, const Json& value, FloatLayout floats) {
  // Recurses once per nesting level, so stack use grows with the depth of the value.
  switch (value.kind()) {
    case Json::Kind::Null: out.append("null", 4); return;
    case Json::Kind::Bool:
      if (value.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Json::Kind::U64: append_integer(out, value.as_u64()); return;
    case Json::Kind::I64: append_integer(out, value.as_i64()); return;
    case Json::Kind::F64: append_float(out, value.as_f64(), floats); return;
    case Json::Kind::String: write_json_string(out, value.as_string()); return;
    case Json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(out, item, floats);
      }
      out += ']';
      return;
    }
    case Json::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, key);
        out += ':';
        write_compact(out, item, floats);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  out += '"';
  const char* data = text.data();
  std::size_t run_start = 0;
  // Copies plain runs whole and escapes the byte that ends each one. For a"b the first pass
  // appends a and the escaped quote, then run_start is 2; the second finds nothing up to size 3,
  // appends b and stops. Empty text leaves just the two quotes.
  for (;;) {
    const std::size_t special = detail::find_string_special(data, run_start, text.size());
    out.append(data + run_start, special - run_start);
    if (special == text.size()) break;
    append_escape(out, static_cast<unsigned char>(data[special]));
    run_start = special + 1;
  }
  out += '"';
}

void write_json(std::string& out, const Json& value, JsonFormat format) {
  if (!format.pretty) {
    write_compact(out, value, format.floats);
    return;
  }
  // The separate writer starts with no open levels, so indentation counts from zero whatever out
  // already holds.
  JsonWriter writer(format);
  writer.raw(value);
  out += writer.text();
}

std::string to_json_string(const Json& value, JsonFormat format) {
  std::string out;
  write_json(out, value, format);
  return out;
}

void write_json(std::string& out, const Json& value) { write_compact(out, value, FloatLayout::Json); }

std::string to_json_string(const Json& value) {
  std::string out;
  write_compact(out, value, FloatLayout::Json);
  return out;
}

std::string to_json_pretty(const Json& value) { return to_json_string(value, JsonFormat{.pretty = true}); }

JsonWriter::JsonWriter(JsonFormat format) : format_(format) { out_.reserve(128); }

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(2 * levels_.size(), ' ');
}

void JsonWriter::before_value() {
  // The key has already written the comma and indentation for this member, so its value adds
  // neither and only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_value) out_ += ',';
  if (format_.pretty) newline_indent();
  // Set after the comma test, so the first entry gets no comma and later ones do; close_container
  // reads it to tell whether the container was empty.
  level.has_value = true;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  write_json_string(out_, name);
  out_ += format_.pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_object() { return open_container('{'); }
JsonWriter& JsonWriter::end_object() { return close_container('}'); }
JsonWriter& JsonWriter::begin_array() { return open_container('['); }
JsonWriter& JsonWriter::end_array() { return close_container(']'); }

JsonWriter& JsonWriter::open_container(char open) {
  // Must run before the push: the comma and line break belong to the parent level, not to the new
  // one.
  before_value();
  out_ += open;
  levels_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::close_container(char close) {
  // Read before the pop discards it. The pop in turn precedes newline_indent, which indents by the
  // number of open levels, so the closing bracket lines up with its parent's entries; an empty
  // container skips the line break and stays {} or [].
  const bool had_members = levels_.back().has_value;
  levels_.pop_back();
  if (format_.pretty && had_members) newline_indent();
  out_ += close;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::write_unsigned(std::uint64_t number) {
  before_value();
  append_integer(out_, number);
  return *this;
}

JsonWriter& JsonWriter::write_signed(std::int64_t number) {
  before_value();
  append_integer(out_, number);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  before_value();
  append_float(out_, number, format_.floats);
  return *this;
}

JsonWriter& JsonWriter::value(float number) {
  before_value();
  append_float(out_, number, format_.floats);
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  write_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::raw(const Json& json) {
  if (!format_.pretty) {
    before_value();
    write_compact(out_, json, format_.floats);
    return *this;
  }
  // Pretty output goes back through the writer's own calls, so a nested value continues at the
  // current depth instead of starting again at the margin.
  switch (json.kind()) {
    case Json::Kind::Array:
      begin_array();
      for (const Json& item : json.as_array()) raw(item);
      return end_array();
    case Json::Kind::Object:
      begin_object();
      // The key sets after_key_ and the raw call that follows uses it up, whether the item is a
      // scalar or a container.
      for (const auto& [name, item] : json.as_object()) key(name).raw(item);
      return end_object();
    default:
      before_value();
      // Scalars have no inner layout, so the compact form serves here too.
      write_compact(out_, json, format_.floats);
      return *this;
  }
}

}  // namespace ploven::codec
