/*
 * Matches loosely typed Content trees against the history kinds and builds whole histories from
 * their dict form. JSON text comes in through read_content, kind by kind, and a Python dict
 * through read_history_dict; both meet in read_history_kind, which finds the tag, turns it into a
 * variant index and calls the reader at that index in a table. The reader walks the variant's own
 * field list and picks a read_value overload by each field's type. Refusals found while matching
 * leave as HistoryReadError, so a half-filled variant or history is never returned.
 */
#include "telemetry/history_content.h"

#include <array>
#include <limits>
#include <span>
#include <type_traits>

#include "platform/codec/read_errors.h"
#include "platform/codec/text.h"
#include "platform/codec/time.h"
#include "platform/codec/uuid.h"

namespace ploven::telemetry {

namespace found = codec::found;

Content Content::boolean(bool value) { return {.kind = Kind::Bool, .flag = value}; }
Content Content::integer(std::int64_t value) {
  // The unsigned read_value accepts only U64, so 7 must not stay an I64 or it would be refused as
  // out of range. -7 stays I64.
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  return {.kind = Kind::I64, .i64 = value};
}
Content Content::unsigned_integer(std::uint64_t value) { return {.kind = Kind::U64, .u64 = value}; }
Content Content::floating(double value) { return {.kind = Kind::F64, .f64 = value}; }
Content Content::string(std::string value) { return {.kind = Kind::String, .text = std::move(value)}; }
Content Content::bytes(std::string value) { return {.kind = Kind::Bytes, .text = std::move(value)}; }
Content Content::seq(std::vector<Content> items) { return {.kind = Kind::Seq, .items = std::move(items)}; }
Content Content::map(std::vector<std::pair<Content, Content>> members) {
  return {.kind = Kind::Map, .members = std::move(members)};
}
Content Content::unsupported(std::string type_name) { return {.kind = Kind::Unsupported, .text = std::move(type_name)}; }

std::string describe(const Content& value) {
  switch (value.kind) {
    case Content::Kind::Null: return std::string(found::kUnit);
    case Content::Kind::Bool: return found::boolean(value.flag);
    case Content::Kind::U64: return found::integer(value.u64);
    case Content::Kind::I64: return found::integer(value.i64);
    case Content::Kind::F64: return found::floating(value.f64);
    case Content::Kind::String: return found::string(value.text);
    case Content::Kind::Bytes: return std::string(found::kBytes);
    case Content::Kind::Seq: return std::string(found::kSequence);
    case Content::Kind::Map: return std::string(found::kMap);
    // Already a full message rather than a noun for "invalid type", which is why fail_type passes
    // it on alone.
    case Content::Kind::Unsupported: return "unsupported type " + value.text;
  }
  return std::string(found::kUnit);
}

namespace {

constexpr std::string_view kTag = "type";
constexpr std::string_view kKeysMustBeStr = "dict keys must have type str";
constexpr std::array<std::string_view, 2> kReasonNames = {"Manual", "InputRequired"};

[[noreturn]] void fail(std::string message) { throw HistoryReadError(std::move(message)); }

// A value of the wrong kind; an unsupported one is refused for what it is.
[[noreturn]] void fail_type(const Content& value, std::string_view expected) {
  if (value.kind == Content::Kind::Unsupported) fail(describe(value));
  fail(codec::invalid_type(describe(value), expected));
}

// ---- field values ----

void read_value(const Content& value, std::string& out, std::string_view, Medium) {
  if (value.kind == Content::Kind::String) {
    out = value.text;
  } else if (value.kind == Content::Kind::Bytes) {
    // Byte strings count as text when they are valid UTF-8. read_content makes no Bytes, so this
    // branch serves content that came from elsewhere.
    if (!codec::is_valid_utf8(value.text)) fail(codec::invalid_value(found::kBytes, "a string"));
    out = value.text;
  } else {
    fail_type(value, "a string");
  }
}

void read_value(const Content& value, std::optional<std::string>& out, std::string_view integer_name, Medium medium) {
  if (value.kind == Content::Kind::Null) {
    out.reset();
    return;
  }
  // Read into a local first, so a refusal leaves `out` as it was.
  std::string text;
  read_value(value, text, integer_name, medium);
  out = std::move(text);
}

template <class Int>
  requires std::is_unsigned_v<Int>
void read_value(const Content& value, Int& out, std::string_view integer_name, Medium) {
  if (value.kind == Content::Kind::U64) {
    // For a 32-bit field 4294967295 fits and 4294967296 is refused, rather than being cut to 0 by
    // the cast below.
    if (value.u64 > std::numeric_limits<Int>::max()) fail(codec::invalid_value(found::integer(value.u64), integer_name));
    out = static_cast<Int>(value.u64);
  } else if (value.kind == Content::Kind::I64) {
    // Content::integer makes I64 only for negative numbers, so this is an integer with a bad value
    // and not a wrong type. Floats go to the last branch and are refused even when whole, such as
    // 3.0.
    fail(codec::invalid_value(found::integer(value.i64), integer_name));
  } else {
    fail_type(value, integer_name);
  }
}

void read_value(const Content& value, codec::Json& out, std::string_view, Medium medium) {
  out = content_to_json(value, medium);
}

// The two names must match what pause_reason_name writes, or a written reason could not be read
// back.
PauseReason reason_named(std::string_view name) {
  if (name == kReasonNames[0]) return PauseReason::Manual;
  if (name == kReasonNames[1]) return PauseReason::InputRequired;
  fail(codec::unknown_variant(name, kReasonNames));
}

// A reason is its name, or an object with one member named after it whose value is null or empty.
void read_value(const Content& value, PauseReason& out, std::string_view, Medium medium) {
  if (value.kind == Content::Kind::String) {
    out = reason_named(value.text);
    return;
  }
  if (value.kind != Content::Kind::Map) fail_type(value, "string or map");
  if (value.members.size() != 1) fail(codec::invalid_value(found::kMap, "map with a single key"));
  const auto& [key, payload] = value.members.front();
  if (key.kind != Content::Kind::String) {
    if (medium == Medium::Python) fail(std::string(kKeysMustBeStr));
    fail_type(key, "variant identifier");
  }
  // The name is checked before the payload, so {"Other": 1} is refused for its unknown name, while
  // {"Manual": 1} is refused for the 1. {"Manual": null} and {"Manual": {}} both give Manual.
  out = reason_named(key.text);
  const bool unit = payload.kind == Content::Kind::Null ||
                    (payload.kind == Content::Kind::Map && payload.members.empty());
  if (!unit) fail_type(payload, "unit");
}

// ---- matching a variant's fields ----

template <class Variant>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(Variant::fields())>;
}

template <class Variant>
std::array<std::string_view, field_count<Variant>()> field_names() {
  std::array<std::string_view, field_count<Variant>()> names{};
  std::size_t i = 0;
  // The comma fold runs left to right, so names[i] belongs to the same field that read_field
  // reaches with index i.
  std::apply([&](const auto&... field) { ((names[i++] = field.name), ...); }, Variant::fields());
  return names;
}

template <class Variant>
void read_field(std::size_t index, const Content& value, Variant& variant, Medium medium) {
  // The fields have different types, so a run-time index cannot pick a member directly. The fold
  // steps through all of them, counting in `i`, and reads only the one whose position equals
  // `index`; with index 1, field 0 and the fields after 1 do nothing.
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        ((i++ == index ? read_value(value, variant.*(field.member), field.integer_name, medium) : void()), ...);
      },
      Variant::fields());
}

template <class Variant, std::size_t N>
void check_missing(const std::array<bool, N>& seen) {
  // `i++` stands on the left of && so that it runs for each field, seen or not. The first required
  // field not seen, in declaration order, is the one reported; an unseen optional field keeps its
  // initial value.
  std::size_t i = 0;
  std::apply(
      [&](const auto&... field) {
        ((!seen[i++] && !std::remove_cvref_t<decltype(field)>::kOptional ? fail(codec::missing_field(field.name))
                                                                        : void()),
         ...);
      },
      Variant::fields());
}

using Member = std::pair<Content, Content>;

template <class Variant>
HistoryEventKind read_object(std::span<const Member* const> members, Medium medium) {
  constexpr std::size_t kCount = field_count<Variant>();
  const auto names = field_names<Variant>();
  Variant variant{};
  std::array<bool, kCount> seen{};
  // Members are handled in input order, so the first bad one met decides the message. Missing
  // fields are looked for only afterwards: with one field malformed and another absent, the
  // malformed one is reported.
  for (const Member* member : members) {
    if (member->first.kind != Content::Kind::String) {
      // Python dicts may have keys of other types, and these are refused even when no field could
      // match them. Keys from JSON text are strings already.
      if (medium == Medium::Python) fail(std::string(kKeysMustBeStr));
      continue;
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      // A key that matches no name runs through the loop without its value being looked at, so an
      // ignored member may hold even an Unsupported value.
      if (member->first.text != names[i]) continue;
      // Tested before the second value is read, so a repeated field is reported as a duplicate
      // even when that value is bad as well.
      if (seen[i]) fail(codec::duplicate_field(names[i]));
      seen[i] = true;
      read_field(i, member->second, variant, medium);
    }
  }
  check_missing<Variant>(seen);
  return variant;
}

template <class Variant>
HistoryEventKind read_positional(std::span<const Content> elements, Medium medium) {
  constexpr std::size_t kCount = field_count<Variant>();
  // The count leaves out the tag, which read_history_kind has already taken off. Optional fields
  // need an element here too, null for instance, since position alone tells fields apart. Both
  // length checks come before any read, so a wrong length is reported ahead of a bad element.
  if (elements.size() < kCount) {
    std::string expected = "struct variant HistoryEventKind::" + std::string(Variant::kName);
    expected += " with " + std::to_string(kCount) + (kCount == 1 ? " element" : " elements");
    fail(codec::invalid_length(elements.size(), expected));
  }
  if (elements.size() > kCount) {
    fail(codec::invalid_length(elements.size(), std::to_string(kCount) +
                                                    (kCount == 1 ? " element in sequence" : " elements in sequence")));
  }
  Variant variant{};
  for (std::size_t i = 0; i < kCount; ++i) read_field(i, elements[i], variant, medium);
  return variant;
}

using ObjectReader = HistoryEventKind (*)(std::span<const Member* const>, Medium);
using PositionalReader = HistoryEventKind (*)(std::span<const Content>, Medium);

template <std::size_t... I>
constexpr std::array<ObjectReader, kHistoryKindCount> object_readers(std::index_sequence<I...>) {
  return {&read_object<std::variant_alternative_t<I, HistoryEventKind>>...};
}
template <std::size_t... I>
constexpr std::array<PositionalReader, kHistoryKindCount> positional_readers(std::index_sequence<I...>) {
  return {&read_positional<std::variant_alternative_t<I, HistoryEventKind>>...};
}

// The variant a tag names.
std::size_t variant_of(const Content& tag, Medium medium) {
  if (tag.kind != Content::Kind::String) {
    if (medium == Medium::Python) fail(std::string(kKeysMustBeStr));
    fail_type(tag, "variant identifier");
  }
  const auto names = history_kind_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == tag.text) return i;
  }
  // Matching is exact, case included; the refusal is given the list of known names.
  fail(codec::unknown_variant(tag.text, names));
}

}  // namespace

HistoryEventKind read_history_kind(const Content& value, Medium medium) {
  static constexpr auto kObjectReaders = object_readers(std::make_index_sequence<kHistoryKindCount>());
  static constexpr auto kPositionalReaders = positional_readers(std::make_index_sequence<kHistoryKindCount>());
  if (value.kind == Content::Kind::Map) {
    const Content* tag = nullptr;
    // Pointers into `value.members`, so nothing is copied; they hold because `value` outlives the
    // call to the reader.
    std::vector<const Member*> kept;
    kept.reserve(value.members.size());
    for (const Member& member : value.members) {
      if (member.first.kind == Content::Kind::String && member.first.text == kTag) {
        // A second tag is refused even if it repeats the first one's value.
        if (tag != nullptr) fail(codec::duplicate_field(kTag));
        tag = &member.second;
        variant_of(*tag, medium);  // a bad tag is refused where it is met
      } else {
        kept.push_back(&member);
      }
    }
    if (tag == nullptr) fail(codec::missing_field(kTag));
    // The tag was already checked in the loop, so this lookup cannot fail; it is repeated only for
    // the index.
    return kObjectReaders[variant_of(*tag, medium)](kept, medium);
  }
  if (value.kind == Content::Kind::Seq) {
    // An empty sequence has no tag to give, so it is reported like an object without one.
    // Returning here also keeps size() - 1 below from wrapping around.
    if (value.items.empty()) fail(codec::missing_field(kTag));
    const std::span<const Content> rest(value.items.data() + 1, value.items.size() - 1);
    return kPositionalReaders[variant_of(value.items.front(), medium)](rest, medium);
  }
  fail_type(value, "internally tagged enum HistoryEventKind");
}

namespace {

// The members of a dict-form record matched against `names` in the order met; `read(index, value)` fills
// the field. The first required name never met is reported, in `names` order.
template <std::size_t N, class Read>
void read_dict_record(const Content& value, std::string_view expecting, const std::array<std::string_view, N>& names,
                      Read&& read) {
  if (value.kind != Content::Kind::Map) fail_type(value, expecting);
  std::array<bool, N> seen{};
  for (const auto& [key, member] : value.members) {
    // Other string keys are ignored, but a key that is not a string refuses the whole dict.
    if (key.kind != Content::Kind::String) fail(std::string(kKeysMustBeStr));
    for (std::size_t i = 0; i < N; ++i) {
      if (key.text != names[i]) continue;
      if (seen[i]) fail(codec::duplicate_field(names[i]));
      seen[i] = true;
      read(i, member);
    }
  }
  // Unlike check_missing, this knows no optional fields: each name in `names` must have been met.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) fail(codec::missing_field(names[i]));
  }
}

codec::UtcTime read_timestamp(const Content& value) {
  if (value.kind != Content::Kind::String) fail_type(value, "an RFC 3339 formatted date and time string");
  // The codec's error is turned into HistoryReadError, the one type read_history_dict promises its
  // callers. read_uuid does the same.
  try {
    return codec::parse_rfc3339(value.text);
  } catch (const codec::TimeError& e) {
    fail(e.what());
  }
}

codec::Uuid read_uuid(const Content& value) {
  if (value.kind != Content::Kind::String) fail_type(value, "a formatted UUID string");
  try {
    return codec::Uuid::parse(value.text);
  } catch (const codec::UuidError& e) {
    fail(std::string("UUID parsing failed: ") + e.what());
  }
}

HistoryEvent read_event_dict(const Content& value) {
  static constexpr std::array<std::string_view, 3> kNames = {"timestamp", "sequence", "kind"};
  HistoryEvent event;
  read_dict_record(value, "struct HistoryEvent", kNames, [&](std::size_t index, const Content& member) {
    if (index == 0) {
      event.timestamp = read_timestamp(member);
    } else if (index == 1) {
      // Taken as given: the number is not compared with the event's place in the list, and
      // repeated or unordered numbers are accepted.
      read_value(member, event.sequence, "u64", Medium::Python);
    } else {
      event.kind = read_history_kind(member, Medium::Python);
    }
  });
  return event;
}

}  // namespace

WorkflowHistory read_history_dict(const Content& value) {
  static constexpr std::array<std::string_view, 3> kNames = {"run_id", "workflow_name", "events"};
  WorkflowHistory history;
  read_dict_record(value, "struct WorkflowHistory", kNames, [&](std::size_t index, const Content& member) {
    // The indexes follow kNames above, so reordering that array means reordering these branches.
    if (index == 0) {
      history.run_id = read_uuid(member);
    } else if (index == 1) {
      read_value(member, history.workflow_name, {}, Medium::Python);
    } else {
      if (member.kind != Content::Kind::Seq) fail_type(member, "a sequence");
      history.events.reserve(member.items.size());
      for (const Content& item : member.items) history.events.push_back(read_event_dict(item));
    }
  });
  return history;
}

codec::Json content_to_json(const Content& value, Medium medium) {
  switch (value.kind) {
    case Content::Kind::Null: return codec::Json();
    case Content::Kind::Bool: return codec::Json(value.flag);
    case Content::Kind::U64: return codec::Json(value.u64);
    case Content::Kind::I64: return codec::Json(value.i64);
    case Content::Kind::F64: return codec::Json(value.f64);  // non-finite: null
    case Content::Kind::String: return codec::Json(value.text);
    case Content::Kind::Bytes:
    // fail_type does not return, so control never falls into the Seq case. Bytes are refused as an
    // invalid type, an unsupported value by its own message.
    case Content::Kind::Unsupported: fail_type(value, "any valid JSON value");
    case Content::Kind::Seq: {
      codec::Json::Array items;
      items.reserve(value.items.size());
      // Recurses once per nesting level, so a refused value at any depth refuses the whole tree.
      for (const Content& item : value.items) items.push_back(content_to_json(item, medium));
      return codec::Json(std::move(items));
    }
    case Content::Kind::Map: {
      std::vector<codec::JsonObject::value_type> members;
      members.reserve(value.members.size());
      for (const auto& [key, item] : value.members) {
        if (key.kind != Content::Kind::String) {
          if (medium == Medium::Python) fail(std::string(kKeysMustBeStr));
          fail_type(key, "a string");
        }
        members.emplace_back(key.text, content_to_json(item, medium));
      }
      return codec::Json(codec::JsonObject::from_members(std::move(members)));  // a repeated key: the later wins
    }
  }
  return codec::Json();
}

Content read_content(codec::JsonReader& in) {
  using Next = codec::JsonReader::Next;
  switch (in.peek()) {
    case Next::Array: {
      in.begin_array();
      std::vector<Content> items;
      while (in.next_element()) items.push_back(read_content(in));
      in.end_array();
      return Content::seq(std::move(items));
    }
    case Next::Object: {
      in.begin_object();
      std::vector<std::pair<Content, Content>> members;
      std::string key;
      while (in.next_key(key)) {
        // `key` is refilled by next_key on each turn, so the name takes its own copy.
        Content name = Content::string(key);
        members.emplace_back(std::move(name), read_content(in));
      }
      in.end_object();
      return Content::map(std::move(members));
    }
    default: break;
  }
  const codec::Json scalar = in.read_value();  // reports syntax errors itself
  switch (scalar.kind()) {
    case codec::Json::Kind::Bool: return Content::boolean(scalar.as_bool());
    case codec::Json::Kind::U64: return Content::unsigned_integer(scalar.as_u64());
    // Goes through integer() so that the sign alone decides between U64 and I64, whatever kind the
    // parser chose.
    case codec::Json::Kind::I64: return Content::integer(scalar.as_i64());
    case codec::Json::Kind::F64: return Content::floating(scalar.as_f64());
    case codec::Json::Kind::String: return Content::string(scalar.as_string());
    // Arrays and objects returned above, so what is left here is null.
    default: return Content::null();
  }
}

}  // namespace ploven::telemetry
