#include "platform/codec/msgpack.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/codec/read_errors.h"
#include "platform/codec/text.h"

namespace ploven::codec {
namespace {

constexpr const char* kMarkerEof = "IO error while reading marker: failed to fill whole buffer";
constexpr const char* kDataEof = "IO error while reading data: failed to fill whole buffer";
constexpr const char* kPayloadEof = "IO error while reading data: unexpected end of file";
constexpr std::string_view kAnyJson = "any valid JSON value";

// Builds a scalar where a null value stands: there is nothing to release first.
template <class Scalar>
inline void set_scalar(Json& null, Scalar value) noexcept {
  std::construct_at(&null, value);
}

std::string named(const char* name, long value) { return std::string(name) + "(" + std::to_string(value) + ")"; }

// Short text in one register: a key or string value of at most 15 bytes, with 16 bytes of input
// readable from its start, is loaded in one piece and the bytes after it cleared. That register then
// settles the ASCII test, the order against the key before and the copy into the string's own buffer,
// none of them branching on the length.
constexpr std::size_t kShortText = 15;  // what every std::string holds without a heap block
constexpr std::ptrdiff_t kShortTextLoad = 16;

inline __m128i load_short_text(const std::uint8_t* at, std::size_t size) noexcept {
  // Sixteen bytes read from `16 - size` here keep the first `size` bytes of a register.
  alignas(32) static constexpr std::uint8_t kKeep[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const __m128i inside = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 16 - size));
  return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), inside);
}

inline bool is_ascii(__m128i text) noexcept { return _mm_movemask_epi8(text) == 0; }

inline bool is_utf8(__m128i text, std::size_t size) noexcept {
  if (is_ascii(text)) [[likely]] return true;
  alignas(16) unsigned char bytes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(bytes), text);
  return short_utf8_well_formed(bytes, size);
}

// Byte order of two short texts: negative, zero or positive. The zeros after a text sort below every
// byte but a zero, where a text that ends is the shorter one: so the first position that differs
// decides, and where none does, the sizes.
inline int short_text_order(__m128i a, std::size_t a_size, __m128i b, std::size_t b_size) noexcept {
  const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xffff;
  if (differ == 0) return static_cast<int>(a_size) - static_cast<int>(b_size);
  const unsigned a_above = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, b), b))) & 0xffff;
  return (a_above >> __builtin_ctz(differ)) & 1 ? 1 : -1;
}

// Constructs a string holding a short text at `at`: made full size (fifteen bytes and the terminator,
// all in the string's own buffer), filled with one store (the zeros after the text include the
// terminator's value), then cut to the text's size.
inline void construct_short_string(std::string* at, __m128i text, std::size_t size) noexcept {
  std::construct_at(at, kShortText, '\0');
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at->data()), text);
  at->resize(size);
}

// The key read last in a map, which the next key is ordered against: its bytes in the input, and its
// register when it was short.
struct LastKey {
  std::string_view bytes;
  __m128i loaded = _mm_setzero_si128();
  bool is_loaded = false;

  int order_of(__m128i key, std::string_view key_bytes) const noexcept {
    return is_loaded ? short_text_order(key, key_bytes.size(), loaded, bytes.size()) : key_bytes.compare(bytes);
  }
  void remember(__m128i key, std::string_view key_bytes) noexcept {
    loaded = key;
    bytes = key_bytes;
    is_loaded = true;
  }
  void remember(std::string_view key_bytes) noexcept {
    bytes = key_bytes;
    is_loaded = false;
  }
};

}  // namespace

// ---- writer ----

void MsgpackWriter::expand(std::size_t n) {
  buffer_.resize(std::max({buffer_.size() * 2, size_ + n, std::size_t{16384}}));
}

void MsgpackWriter::put_tagged(std::uint8_t tag, std::uint64_t value, int bytes) {
  std::uint8_t* at = grow(static_cast<std::size_t>(bytes) + 1);
  at[0] = tag;
  // The low `bytes` bytes of the value, big-endian.
  const std::uint64_t big_endian = __builtin_bswap64(value << (64 - 8 * bytes));
  std::memcpy(at + 1, &big_endian, static_cast<std::size_t>(bytes));
}

void MsgpackWriter::write_unsigned(std::uint64_t value) {
  if (value < 0x80) {
    put_byte(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    put_tagged(0xcc, value, 1);
  } else if (value <= 0xffff) {
    put_tagged(0xcd, value, 2);
  } else if (value <= 0xffffffff) {
    put_tagged(0xce, value, 4);
  } else {
    put_tagged(0xcf, value, 8);
  }
}

void MsgpackWriter::write_signed(std::int64_t value) {
  if (value >= 0) {
    write_unsigned(static_cast<std::uint64_t>(value));
  } else if (value >= -32) {
    put_byte(static_cast<std::uint8_t>(value));
  } else if (value >= -128) {
    put_tagged(0xd0, static_cast<std::uint64_t>(value), 1);
  } else if (value >= -32768) {
    put_tagged(0xd1, static_cast<std::uint64_t>(value), 2);
  } else if (value >= -2147483648LL) {
    put_tagged(0xd2, static_cast<std::uint64_t>(value), 4);
  } else {
    put_tagged(0xd3, static_cast<std::uint64_t>(value), 8);
  }
}

void MsgpackWriter::write_f64(double value) { put_tagged(0xcb, std::bit_cast<std::uint64_t>(value), 8); }
void MsgpackWriter::write_f32(float value) { put_tagged(0xca, std::bit_cast<std::uint32_t>(value), 4); }

void MsgpackWriter::write_length_header(std::size_t length, std::uint8_t fix_base, std::size_t fix_limit,
                                        std::uint8_t tag8, std::uint8_t tag16, std::uint8_t tag32, const char* what) {
  if (length <= fix_limit) {
    put_byte(static_cast<std::uint8_t>(fix_base + length));
  } else if (tag8 != 0 && length <= 0xff) {
    put_tagged(tag8, length, 1);
  } else if (length <= 0xffff) {
    put_tagged(tag16, length, 2);
  } else if (length <= 0xffffffff) {
    put_tagged(tag32, length, 4);
  } else {
    throw MsgpackError(std::string(what) + " of " + std::to_string(length) +
                       " is too long for MessagePack (at most 4294967295)");
  }
}

void MsgpackWriter::write_string(std::string_view text) {
  if (text.size() <= 31) {  // fixstr: most keys and short values
    std::uint8_t* at = grow(text.size() + 1);
    at[0] = static_cast<std::uint8_t>(0xa0 + text.size());
    detail::copy_short(at + 1, text.data(), text.size());
    return;
  }
  write_length_header(text.size(), 0xa0, 31, 0xd9, 0xda, 0xdb, "string length");
  std::memcpy(grow(text.size()), text.data(), text.size());
}

void MsgpackWriter::write_binary(std::span<const std::uint8_t> bytes) {
  // Binaries have no fix form: even an empty one is bin 8.
  if (bytes.size() <= 0xff) {
    put_tagged(0xc4, bytes.size(), 1);
  } else if (bytes.size() <= 0xffff) {
    put_tagged(0xc5, bytes.size(), 2);
  } else if (bytes.size() <= 0xffffffff) {
    put_tagged(0xc6, bytes.size(), 4);
  } else {
    throw MsgpackError("binary length of " + std::to_string(bytes.size()) +
                       " is too long for MessagePack (at most 4294967295)");
  }
  if (!bytes.empty()) std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
}

void MsgpackWriter::write_array_header(std::size_t count) {
  write_length_header(count, 0x90, 15, 0, 0xdc, 0xdd, "array length");
}

void MsgpackWriter::write_map_header(std::size_t count) {
  write_length_header(count, 0x80, 15, 0, 0xde, 0xdf, "map length");
}

void MsgpackWriter::write_json(const Json& value) { write_json(value, std::numeric_limits<int>::max()); }

void MsgpackWriter::write_json(const Json& value, int max_depth) {
  if ((value.is_array() || value.is_object()) && max_depth <= 0) throw MsgpackError("depth limit exceeded");
  switch (value.kind()) {
    case Json::Kind::Null: write_nil(); return;
    case Json::Kind::Bool: write_bool(value.as_bool()); return;
    case Json::Kind::U64: write_unsigned(value.as_u64()); return;
    case Json::Kind::I64: write_signed(value.as_i64()); return;
    case Json::Kind::F64: write_f64(value.as_f64()); return;
    case Json::Kind::String: write_string(value.as_string()); return;
    case Json::Kind::Array:
      write_array_header(value.as_array().size());
      for (const Json& item : value.as_array()) write_json(item, max_depth - 1);
      return;
    case Json::Kind::Object:
      write_map_header(value.as_object().size());
      for (const auto& [key, item] : value.as_object()) {
        write_string(key);
        write_json(item, max_depth - 1);
      }
      return;
  }
}

std::vector<std::uint8_t> MsgpackWriter::take() && {
  buffer_.resize(size_);
  size_ = 0;
  return std::move(buffer_);
}

std::vector<std::uint8_t> encode_msgpack(const Json& value) {
  MsgpackWriter writer;
  writer.write_json(value);
  return std::move(writer).take();
}

// ---- items ----

std::string MsgpackItem::marker_name() const {
  const std::uint8_t m = marker;
  if (m <= 0x7f) return named("FixPos", m);
  if (m <= 0x8f) return named("FixMap", m & 0x0f);
  if (m <= 0x9f) return named("FixArray", m & 0x0f);
  if (m <= 0xbf) return named("FixStr", m & 0x1f);
  if (m >= 0xe0) return named("FixNeg", static_cast<std::int8_t>(m));
  static constexpr const char* kNames[] = {
      "Null",  "Reserved", "False",   "True",    "Bin8",    "Bin16",    "Bin32", "Ext8",  "Ext16",   "Ext32",
      "F32",   "F64",      "U8",      "U16",     "U32",     "U64",      "I8",    "I16",   "I32",     "I64",
      "FixExt1", "FixExt2", "FixExt4", "FixExt8", "FixExt16", "Str8",    "Str16", "Str32", "Array16", "Array32",
      "Map16", "Map32"};
  return kNames[m - 0xc0];
}

std::string MsgpackItem::describe() const {
  switch (kind) {
    case Kind::Nil: return std::string(found::kUnit);
    case Kind::Bool: return found::boolean(boolean);
    case Kind::Unsigned: return found::integer(unsigned_value);
    case Kind::Signed: return found::integer(signed_value);
    case Kind::Float: return found::floating(float_value);
    case Kind::String: {
      if (auto fault = find_utf8_fault(bytes)) return "string found to be invalid utf8: " + fault->describe();
      return found::string(bytes);
    }
    case Kind::Binary: return std::string(found::kBytes);
    case Kind::Array: return std::string(found::kSequence);
    case Kind::Map: return std::string(found::kMap);
    case Kind::Extension: return std::string(found::kNewtypeStruct);
    case Kind::Reserved: return "wrong msgpack marker Reserved";
  }
  return {};
}

// ---- reader ----

MsgpackReader::MsgpackReader(std::span<const std::uint8_t> input) noexcept : input_(input) {}

MsgpackReader::MsgpackReader(std::string_view input) noexcept
    : input_(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()) {}

void MsgpackReader::fail(std::string message) { throw MsgpackError(std::move(message)); }

void MsgpackReader::require_utf8(const MsgpackItem& item) {
  if (item.kind != MsgpackItem::Kind::String || is_valid_utf8(item.bytes)) return;
  fail_utf8(item.bytes);
}

void MsgpackReader::fail_utf8(std::string_view bytes) {
  fail("string found to be invalid utf8: " + find_utf8_fault(bytes)->describe());
}

std::uint8_t MsgpackReader::read_marker() {
  if (position_ >= input_.size()) fail(kMarkerEof);
  return input_[position_++];
}

void MsgpackReader::fail_at_end(const char* message) {
  position_ = input_.size();
  fail(message);
}

inline std::uint64_t MsgpackReader::big_endian_at(Cursor& at, int bytes) {
  if (end() - at < bytes) [[unlikely]] fail_at_end(kDataEof);
  std::uint64_t value = 0;
  std::memcpy(reinterpret_cast<std::uint8_t*>(&value) + (8 - bytes), at, static_cast<std::size_t>(bytes));
  at += bytes;
  return __builtin_bswap64(value);
}

inline std::uint64_t MsgpackReader::read_be(int bytes) {
  Cursor at = input_.data() + position_;
  const std::uint64_t value = big_endian_at(at, bytes);
  move_to(at);
  return value;
}

inline const std::uint8_t* MsgpackReader::take_data(std::size_t n) {
  if (remaining() < n) [[unlikely]] fail_at_end(kPayloadEof);
  const std::uint8_t* at = input_.data() + position_;
  position_ += n;
  return at;
}

MsgpackItem MsgpackReader::read_item() { return decode_item(read_marker()); }

MsgpackItem MsgpackReader::read_item_after(std::uint8_t marker) { return decode_item(marker); }

// A string, binary, extension or container header of `length` bytes or elements; payloads are taken
// from the input (an extension's after its type byte).
inline MsgpackItem MsgpackReader::sized_item(std::uint8_t marker, MsgpackItem::Kind kind, std::uint64_t length) {
  using Kind = MsgpackItem::Kind;
  MsgpackItem item;
  item.marker = marker;
  item.kind = kind;
  item.length = static_cast<std::uint32_t>(length);
  if (kind == Kind::Extension) item.extension_type = static_cast<std::int8_t>(read_be(1));
  if (kind == Kind::String || kind == Kind::Binary || kind == Kind::Extension) {
    item.bytes = std::string_view(reinterpret_cast<const char*>(take_data(length)), length);
  }
  return item;
}

// An integer of `width` bytes; a signed one is sign-extended from its two's complement form.
inline MsgpackItem MsgpackReader::integer_item(std::uint8_t marker, bool is_signed, std::uint64_t bits, int width) {
  MsgpackItem item;
  item.marker = marker;
  if (!is_signed) {
    item.kind = MsgpackItem::Kind::Unsigned;
    item.unsigned_value = bits;
  } else {
    item.kind = MsgpackItem::Kind::Signed;
    const int shift = 64 - 8 * width;
    item.signed_value = static_cast<std::int64_t>(bits << shift) >> shift;
  }
  return item;
}

// Inlined into the readers: the fix forms and the integers, the most common items, settle here.
[[gnu::always_inline]] inline MsgpackItem MsgpackReader::decode_item(std::uint8_t marker) {
  using Kind = MsgpackItem::Kind;
  if (marker <= 0x7f) return integer_item(marker, false, marker, 1);
  if (marker >= 0xe0) return integer_item(marker, true, marker, 1);
  if (marker <= 0x8f) return sized_item(marker, Kind::Map, marker & 0x0f);
  if (marker <= 0x9f) return sized_item(marker, Kind::Array, marker & 0x0f);
  if (marker <= 0xbf) return sized_item(marker, Kind::String, marker & 0x1f);
  if (marker >= 0xcc && marker <= 0xd3) {  // uint 8 to 64, then int 8 to 64
    const int width = 1 << ((marker - 0xcc) & 3);
    return integer_item(marker, marker >= 0xd0, read_be(width), width);
  }
  return decode_tagged_item(marker);
}

// Nil, booleans, floats and the headers with a length after the marker (or a fixed one, fixext).
inline MsgpackItem MsgpackReader::decode_tagged_item(std::uint8_t marker) {
  using Kind = MsgpackItem::Kind;
  MsgpackItem item;
  item.marker = marker;
  switch (marker) {
    case 0xc0: item.kind = Kind::Nil; return item;
    case 0xc1: fail("wrong msgpack marker Reserved");
    case 0xc2:
    case 0xc3:
      item.kind = Kind::Bool;
      item.boolean = marker == 0xc3;
      return item;
    case 0xc4: return sized_item(marker, Kind::Binary, read_be(1));
    case 0xc5: return sized_item(marker, Kind::Binary, read_be(2));
    case 0xc6: return sized_item(marker, Kind::Binary, read_be(4));
    case 0xc7: return sized_item(marker, Kind::Extension, read_be(1));
    case 0xc8: return sized_item(marker, Kind::Extension, read_be(2));
    case 0xc9: return sized_item(marker, Kind::Extension, read_be(4));
    case 0xca:
      item.kind = Kind::Float;
      item.float_value = std::bit_cast<float>(static_cast<std::uint32_t>(read_be(4)));
      return item;
    case 0xcb:
      item.kind = Kind::Float;
      item.float_value = std::bit_cast<double>(read_be(8));
      return item;
    case 0xd4 ... 0xd8: return sized_item(marker, Kind::Extension, std::uint64_t{1} << (marker - 0xd4));
    case 0xd9: return sized_item(marker, Kind::String, read_be(1));
    case 0xda: return sized_item(marker, Kind::String, read_be(2));
    case 0xdb: return sized_item(marker, Kind::String, read_be(4));
    case 0xdc: return sized_item(marker, Kind::Array, read_be(2));
    case 0xdd: return sized_item(marker, Kind::Array, read_be(4));
    case 0xde: return sized_item(marker, Kind::Map, read_be(2));
    default: return sized_item(marker, Kind::Map, read_be(4));  // 0xdf
  }
}

void MsgpackReader::enter_container() {
  if (depth_budget_ <= 1) fail("depth limit exceeded");
  --depth_budget_;
}

void MsgpackReader::skip_value() { skip_rest(read_item()); }

void MsgpackReader::skip_rest(const MsgpackItem& item) {
  if (!item.is_container()) return;
  enter_container();
  const std::uint64_t items = item.kind == MsgpackItem::Kind::Map ? 2ULL * item.length
                              : item.kind == MsgpackItem::Kind::Array ? item.length
                                                                      : 0;
  for (std::uint64_t i = 0; i < items; ++i) skip_value();
  leave_container();
}

std::string_view MsgpackReader::text_view(const MsgpackItem& item, std::string_view expected) {
  if (item.kind == MsgpackItem::Kind::String) {
    require_utf8(item);
    return item.bytes;
  }
  if (item.kind == MsgpackItem::Kind::Binary) {
    if (!is_valid_utf8(item.bytes)) fail(invalid_value(found::kBytes, expected));
    return item.bytes;
  }
  fail(invalid_type(item.describe(), expected));
}

std::string MsgpackReader::text_of(const MsgpackItem& item, std::string_view expected) {
  return std::string(text_view(item, expected));
}

std::string MsgpackReader::read_text(std::string_view expected) { return text_of(read_item(), expected); }

// A fixstr value: a short one that is valid UTF-8 is made here, in the container loop; the others (and
// every refusal) take the general path.
[[gnu::always_inline]] inline MsgpackReader::Cursor MsgpackReader::fixstr_at(Cursor at, Json& out, std::size_t length) {
  if (length > kShortText || end() - at < kShortTextLoad) [[unlikely]] return string_at(at, out, length);
  const __m128i text = load_short_text(at, length);
  if (!is_utf8(text, length)) [[unlikely]] return string_at(at, out, length);  // refused there
  std::string& made = out.emplace_string(std::string_view());
  std::destroy_at(&made);  // empty: nothing to release
  construct_short_string(&made, text, length);
  return at + length;
}

// uint 8 to 64, then int 8 to 64: one jump target for all of them, since a field's integers often
// change width from one record to the next; the width is worked out from the marker.
[[gnu::always_inline]] inline MsgpackReader::Cursor MsgpackReader::integer_at(Cursor at, Json& out,
                                                                              std::uint8_t marker) {
  const int width = 1 << ((marker - 0xcc) & 3);
  std::uint64_t bits;
  if (end() - at >= 8) [[likely]] {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    bits = __builtin_bswap64(word) >> (64 - 8 * width);
    at += width;
  } else {
    bits = big_endian_at(at, width);
  }
  if (marker >= 0xd0) {
    const int shift = 64 - 8 * width;  // sign-extended from its two's complement form
    set_scalar(out, static_cast<std::int64_t>(bits << shift) >> shift);
  } else {
    set_scalar(out, bits);
  }
  return at;
}

// The hot path of every MessagePack document: one jump per marker, and each value built in its final
// place (`out` is null on entry). Inlined into the container loops, so that a scalar costs no call.
[[gnu::always_inline]] inline MsgpackReader::Cursor MsgpackReader::json_at(Cursor at, Json& out) {
  if (at >= end()) [[unlikely]] fail_at_end(kMarkerEof);
  const std::uint8_t marker = *at++;
  switch (marker) {
    case 0x00 ... 0x7f: set_scalar(out, std::uint64_t{marker}); return at;
    case 0x80 ... 0x8f: return map_at(at, out, marker & 0x0f);
    case 0x90 ... 0x9f: return array_at(at, out, marker & 0x0f);
    case 0xa0 ... 0xbf: return fixstr_at(at, out, marker & 0x1f);
    case 0xc0: return at;  // nil: null already
    case 0xc2: set_scalar(out, false); return at;
    case 0xc3: set_scalar(out, true); return at;
    // Floats: non-finite values become null.
    case 0xca: set_scalar(out, std::bit_cast<float>(static_cast<std::uint32_t>(big_endian_at(at, 4)))); return at;
    case 0xcb: set_scalar(out, std::bit_cast<double>(big_endian_at(at, 8))); return at;
    case 0xcc ... 0xd3: return integer_at(at, out, marker);
    case 0xd9: {
      const std::uint64_t length = big_endian_at(at, 1);
      return string_at(at, out, length);
    }
    case 0xda: {
      const std::uint64_t length = big_endian_at(at, 2);
      return string_at(at, out, length);
    }
    case 0xdb: {
      const std::uint64_t length = big_endian_at(at, 4);
      return string_at(at, out, length);
    }
    case 0xdc: {
      const auto count = static_cast<std::uint32_t>(big_endian_at(at, 2));
      return array_at(at, out, count);
    }
    case 0xdd: {
      const auto count = static_cast<std::uint32_t>(big_endian_at(at, 4));
      return array_at(at, out, count);
    }
    case 0xde: {
      const auto count = static_cast<std::uint32_t>(big_endian_at(at, 2));
      return map_at(at, out, count);
    }
    case 0xdf: {
      const auto count = static_cast<std::uint32_t>(big_endian_at(at, 4));
      return map_at(at, out, count);
    }
    case 0xe0 ... 0xff: set_scalar(out, static_cast<std::int8_t>(marker)); return at;
    default: return rare_json_at(at, marker, out);
  }
}

// Reserved, binary and extension markers: the item decoder takes them to their refusals.
MsgpackReader::Cursor MsgpackReader::rare_json_at(Cursor at, std::uint8_t marker, Json& out) {
  move_to(at);
  json_from_item(decode_item(marker), out);
  return input_.data() + position_;
}

Json MsgpackReader::read_json() {
  Json out;
  move_to(json_at(input_.data() + position_, out));
  return out;
}

Json MsgpackReader::read_json(const MsgpackItem& item) {
  Json out;
  json_from_item(item, out);
  return out;
}

void MsgpackReader::json_from_item(const MsgpackItem& item, Json& out) {
  using Kind = MsgpackItem::Kind;
  switch (item.kind) {
    case Kind::Nil: return;
    case Kind::Bool: set_scalar(out, item.boolean); return;
    case Kind::Unsigned: set_scalar(out, item.unsigned_value); return;
    case Kind::Signed: set_scalar(out, item.signed_value); return;
    case Kind::Float: set_scalar(out, item.float_value); return;  // non-finite values become null
    case Kind::String: string_into(out, item.bytes); return;
    case Kind::Binary: fail(invalid_type(found::kBytes, kAnyJson));
    case Kind::Extension:
      enter_container();  // the budget is taken before the refusal
      fail(invalid_type(found::kNewtypeStruct, kAnyJson));
    case Kind::Array: move_to(array_at(input_.data() + position_, out, item.length)); return;
    case Kind::Map: move_to(map_at(input_.data() + position_, out, item.length)); return;
    case Kind::Reserved: break;
  }
  fail("wrong msgpack marker Reserved");
}

MsgpackReader::Cursor MsgpackReader::string_at(Cursor at, Json& out, std::uint64_t length) {
  if (static_cast<std::uint64_t>(end() - at) < length) [[unlikely]] fail_at_end(kPayloadEof);
  const std::string_view bytes(reinterpret_cast<const char*>(at), length);
  at += length;
  if (!is_valid_utf8(bytes)) [[unlikely]] {
    move_to(at);
    fail_utf8(bytes);
  }
  out.emplace_string(bytes);
  return at;
}

void MsgpackReader::string_into(Json& out, std::string_view bytes) {
  if (!is_valid_utf8(bytes)) [[unlikely]] fail_utf8(bytes);
  out.emplace_string(bytes);
}

MsgpackReader::Cursor MsgpackReader::array_at(Cursor at, Json& out, std::uint32_t count) {
  move_to(at);  // for the budget's refusal and for the reservation, which is bounded by the bytes left
  enter_container();
  Json::Array& elements = out.emplace_array();
  const std::size_t room = reservable(count, sizeof(Json));
  if (room == count) {
    // All the elements fit what the input can hold: made null at once, then each filled where it stands.
    elements.resize(count);
    for (Json& element : elements) at = json_at(at, element);
  } else {
    // A count the bytes left cannot hold (the input is cut short or lies): grown as elements arrive.
    elements.reserve(room);
    for (std::uint32_t i = 0; i < count; ++i) at = json_at(at, elements.emplace_back());
  }
  leave_container();
  return at;
}

MsgpackReader::Cursor MsgpackReader::map_at(Cursor at, Json& out, std::uint32_t count) {
  move_to(at);  // for the budget's refusal and for the reservation, which is bounded by the bytes left
  enter_container();
  JsonObjectBuilder members;
  members.reserve(reservable(count, 2 * sizeof(Json)));
  LastKey last;
  for (std::uint32_t i = 0; i < count; ++i) {
    Json* value;
    if (end() - at > kShortTextLoad && (*at & 0xe0) == 0xa0 && (*at & 0x1f) <= kShortText) [[likely]] {
      // A short fixstr, the usual key.
      const std::size_t length = *at & 0x1f;
      const __m128i key = load_short_text(at + 1, length);
      const std::string_view key_bytes(reinterpret_cast<const char*>(at + 1), length);
      at += 1 + length;
      if (!is_utf8(key, length)) [[unlikely]] {
        move_to(at);
        fail_utf8(key_bytes);
      }
      value = &members.add_ordered_key(last.order_of(key, key_bytes),
                                       [&](std::string* made) { construct_short_string(made, key, length); });
      last.remember(key, key_bytes);
    } else {
      const std::string_view key_bytes = key_at(at, i == 0);
      value = &members.add_key(key_bytes);
      last.remember(key_bytes);
    }
    at = json_at(at, *value);
  }
  out.emplace_object() = std::move(members).finish();
  leave_container();
  return at;
}

// A key other than a short fixstr: a long one, one near the end of the input, or another kind of item,
// read as an item.
std::string_view MsgpackReader::key_at(Cursor& at, bool first) {
  move_to(at);
  const MsgpackItem item = read_item();
  if (first && item.kind != MsgpackItem::Kind::String) {
    // The first key decides that this map is an object: it must be a UTF-8 string.
    fail(invalid_type(item.describe(), "a string key"));
  }
  const std::string_view key = text_view(item, "a string");
  at = input_.data() + position_;
  return key;
}

Json decode_msgpack(std::span<const std::uint8_t> bytes) {
  MsgpackReader reader(bytes);
  return reader.read_json();
}

Json decode_msgpack(std::string_view bytes) {
  MsgpackReader reader(bytes);
  return reader.read_json();
}

}  // namespace ploven::codec
