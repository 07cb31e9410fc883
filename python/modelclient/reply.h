#pragma once
// Readers of the model server's success records: each decodes its part of a payload into a plain value
// tree off the interpreter lock; the tree becomes Python values (dicts in declared key order) on the
// loop's thread.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/compact.h"
#include "python/bind/ref.h"

namespace ploven::py::modelserver {

struct ReplyValue;
using ReplyList = std::vector<ReplyValue>;
using ReplyDict = std::vector<std::pair<const char*, ReplyValue>>;
/// Bytes that must be UTF-8 text; anything else raises ValueError "server returned non-UTF-8 <field>: ...".
struct TextBytes {
  std::string bytes;
  const char* field;
};
struct RawBytes {
  std::string bytes;
};

/// A decoded value. A plain value tree.
struct ReplyValue {
  std::variant<std::monostate, bool, std::uint64_t, double, std::string, RawBytes, TextBytes, ReplyList, ReplyDict> value;
};

/// Reads one value; throws net::CompactError.
using ReplyReader = std::function<ReplyValue(net::CompactReader& in)>;

ReplyReader u32();
ReplyReader u64();
ReplyReader f32();
ReplyReader boolean();
ReplyReader string();
ReplyReader raw_bytes();
ReplyReader text_bytes(const char* field);
ReplyReader optional(ReplyReader inner);
ReplyReader sequence(ReplyReader item);
ReplyReader record(std::initializer_list<std::pair<const char*, ReplyReader>> fields);
/// An enumeration without fields, given as its labels in variant order.
ReplyReader labels(std::initializer_list<const char*> names);
/// The memory pool of a model: "cpu", "gpu:<index>" or "remote".
ReplyReader pool();
/// The value of field `name` of what `inner` reads (a record).
ReplyReader field_of(ReplyReader inner, const char* name);

/// The tree as Python values. Interpreter lock held; throws PythonError.
Ref to_python(const ReplyValue& value);

}  // namespace ploven::py::modelserver
