/*
 * Holds the source-specific, non-template parts of record and enum reading. For an externally
 * tagged value, begin_tagged_variant checks the name, returns its index and leaves the source at
 * the payload; read_tagged_variant then runs the payload reader and calls end_tagged_variant.
 * Internally tagged values are split as Json instead, and read_internally_tagged passes a
 * JsonError from there on to the source's own fail.
 */
#include "platform/codec/record.h"

#include "platform/codec/text.h"

namespace ploven::codec {
namespace {

using Kind = MsgpackItem::Kind;
constexpr std::string_view kUnitVariant = "invalid type: unit variant, expected newtype variant";

// The variant a MessagePack item names: a string or binary holding the name, or the variant's position.
int msgpack_variant(MsgpackValueReader& in, const MsgpackItem& item, std::span<const std::string_view> names) {
  switch (item.kind) {
    case Kind::String:
    case Kind::Binary: {
      MsgpackReader::require_utf8(item);
      const int index = name_index(item.bytes, names);
      if (index < 0) in.fail(unknown_variant(utf8_lossy(item.bytes), names));
      return index;
    }
    case Kind::Unsigned:
      // With three names, positions 0 to 2 pass and 3 is refused. The check comes before the cast,
      // so a huge position cannot wrap into a valid index.
      if (item.unsigned_value >= names.size()) {
        in.fail(invalid_value(item.describe(), "variant index 0 <= i < " + std::to_string(names.size())));
      }
      return static_cast<int>(item.unsigned_value);
    default: in.fail(invalid_type(item.describe(), "variant identifier"));
  }
}

}  // namespace

// As a non-template, this overload is chosen over the generic text-reading one for a
// MsgpackValueReader. A string of valid UTF-8 is refused by type even when it is 16 bytes long.
void read_into(MsgpackValueReader& in, Uuid& out) {
  const MsgpackItem item = in.take();
  const bool raw_bytes = item.kind == Kind::Binary || (item.kind == Kind::String && !is_valid_utf8(item.bytes));
  if (!raw_bytes) in.fail(invalid_type(item.describe(), "a 16 byte array"));
  if (item.bytes.size() != 16) {
    MsgpackReader::require_utf8(item);  // a string that is not UTF-8 is taken only at the right length
    in.fail("UUID parsing failed: invalid length: expected 16 bytes, found " + std::to_string(item.bytes.size()));
  }
  Uuid::Bytes bytes;
  // The length check above guarantees that exactly 16 bytes are copied.
  std::copy(item.bytes.begin(), item.bytes.end(), bytes.begin());
  out = Uuid(bytes);
}

void read_into(MsgpackValueReader& in, UtcTime& out) {
  const MsgpackItem item = in.take();
  // Checked before the kind and the date, so a badly encoded string is reported as such and not as
  // a malformed date.
  MsgpackReader::require_utf8(item);
  if (item.kind != Kind::String) in.fail(invalid_type(item.describe(), "an RFC 3339 formatted date and time string"));
  try {
    out = parse_rfc3339(item.bytes);
  } catch (const TimeError& e) {
    in.fail(e.what());
  }
}

namespace detail {

// Returns with the object still open and the payload next, so end_tagged_variant must follow once
// the payload has been read.
int begin_tagged_variant(JsonReader& in, std::span<const std::string_view> names) {
  switch (in.peek()) {
    case JsonReader::Next::Object: {
      in.begin_object();
      // Also refuses {}, where no key follows the opening brace.
      if (in.peek() != JsonReader::Next::String) in.fail_invalid_type("variant identifier");
      std::string name;
      in.next_key(name);
      const int index = name_index(name, names);
      if (index < 0) in.fail(unknown_variant(name, names));
      return index;
    }
    case JsonReader::Next::String: {
      const std::string name = in.read_string();
      // A bare name never succeeds; the lookup only decides whether it is reported as unknown or
      // as lacking its payload.
      if (name_index(name, names) < 0) in.fail(unknown_variant(name, names));
      in.fail(std::string(kUnitVariant));
    }
    case JsonReader::Next::End:
      in.read_value();  // reports the end of input
      [[fallthrough]];
    default: in.fail_at_next("expected value");
  }
}

void end_tagged_variant(JsonReader& in) { in.end_variant_object(); }

int begin_tagged_variant(JsonValueReader& in, std::span<const std::string_view> names) {
  const Json& value = in.take();
  if (value.is_string()) {
    if (name_index(value.as_string(), names) < 0) in.fail(unknown_variant(value.as_string(), names));
    in.fail(std::string(kUnitVariant));
  }
  if (!value.is_object()) in.fail(invalid_type(found::json(value), "string or map"));
  // Exactly one member is required before begin() is dereferenced, which an empty object would not
  // allow.
  if (value.as_object().size() != 1) in.fail(invalid_value(found::kMap, "map with a single key"));
  const auto& [name, payload] = *value.as_object().begin();
  const int index = name_index(name, names);
  if (index < 0) in.fail(unknown_variant(name, names));
  // Makes the payload the next value read, so nothing is left to close and the matching
  // end_tagged_variant is empty.
  in.put_next(payload);
  return index;
}

int begin_tagged_variant(MsgpackValueReader& in, std::span<const std::string_view> names) {
  const MsgpackItem item = in.take();
  if (item.kind != Kind::Map) {
    // Called only for its refusals: an unknown name or position fails here, while a known one goes
    // on to the missing-payload error.
    msgpack_variant(in, item, names);
    in.fail(std::string(kUnitVariant));
  }
  // The one-pair map around a variant does not spend the nesting budget.
  if (item.length != 1) in.fail("array had incorrect length, expected " + std::to_string(item.length));
  // The key comes straight from the underlying reader, as no map was opened on this cursor; the
  // payload is the next item.
  return msgpack_variant(in, in.reader().read_item(), names);
}

// With tag "type", {"type":"a","x":1} gives the index of "a" and the whole object as fields, while
// ["a",1] gives [1]. The name pointer refers into value, so fields must be a different object.
int split_internal_tag(const Json& value, std::string_view expecting, std::string_view tag,
                       std::span<const std::string_view> names, Json& fields) {
  const auto fail = [](std::string message) { throw JsonError(std::move(message), 0, 0); };
  const Json* name = nullptr;
  if (value.is_object()) {
    name = value.as_object().find(tag);
    // The tag member stays in, and read_record skips it as an unknown key unless the record has a
    // field of that name.
    fields = value;
  } else if (value.is_array()) {
    const auto& elements = value.as_array();
    if (!elements.empty()) name = &elements.front();
    // An empty array yields empty fields and leaves name null, so it is refused below as a missing
    // tag.
    fields = Json(Json::Array(elements.begin() + (elements.empty() ? 0 : 1), elements.end()));
  } else {
    fail(invalid_type(found::json(value), expecting));
  }
  // The fail lambda throws, so name is not null from here on.
  if (name == nullptr) fail(missing_field(tag));
  if (!name->is_string()) fail(invalid_type(found::json(*name), "variant identifier"));
  const int index = name_index(name->as_string(), names);
  if (index < 0) fail(unknown_variant(name->as_string(), names));
  return index;
}

}  // namespace detail
}  // namespace ploven::codec
