#pragma once
// Reading a history kind: the value is first taken whole into a `Content` tree (as JSON text or a Python
// object gave it), then matched against the kinds. The tag "type" may stand anywhere among the members,
// so nothing can be matched before the whole value is known. The JSON text reader and the Python dict
// reader share the matcher, and with it every message.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/json_reader.h"
#include "platform/core/error.h"
#include "telemetry/history.h"
#include "telemetry/history_kind.h"

namespace ploven::telemetry {

/// A value as a reader found it: JSON's kinds plus byte strings, object members in the order read with
/// repeated keys kept (the matcher reports them), keys of any kind. `Unsupported` stands for a value no
/// reader can take (its type's name in `text`): refused only when something reads it, so that members a
/// kind ignores may hold anything. A plain value.
struct Content {
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Bytes, Seq, Map, Unsupported };

  Kind kind = Kind::Null;
  bool flag = false;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f64 = 0.0;
  std::string text{};                                 // String, Bytes
  std::vector<Content> items{};                       // Seq
  std::vector<std::pair<Content, Content>> members{}; // Map

  static Content null() { return {}; }
  static Content boolean(bool value);
  /// Non-negative values are U64, negative ones I64, as JSON numbers are.
  static Content integer(std::int64_t value);
  static Content unsigned_integer(std::uint64_t value);
  static Content floating(double value);
  static Content string(std::string value);
  static Content bytes(std::string value);
  static Content seq(std::vector<Content> items);
  static Content map(std::vector<std::pair<Content, Content>> members);
  static Content unsupported(std::string type_name);
};

/// How the readers describe a value they refuse: "unit value", "integer `5`", "string \"x\"", "map", ...
std::string describe(const Content& value);

/// A refusal of a history reader; `what()` is the message without a position.
class HistoryReadError : public Error {
 public:
  using Error::Error;
};

/// Where the content came from: the two readers word two refusals differently.
enum class Medium : std::uint8_t { JsonText, Python };

/// Matches `value` against the kinds (object form with the tag anywhere, or positional form with the
/// tag first). Throws HistoryReadError.
HistoryEventKind read_history_kind(const Content& value, Medium medium);

/// A whole history from its dict form (Python medium): an object with "run_id", "workflow_name" and
/// "events" (a sequence of objects with "timestamp", "sequence" and "kind"); other keys are ignored.
/// Throws HistoryReadError.
WorkflowHistory read_history_dict(const Content& value);

/// The JSON value of `value`: a non-finite float becomes null, byte strings and non-text keys are
/// refused. Throws HistoryReadError.
codec::Json content_to_json(const Content& value, Medium medium);

/// The next value of `in`, whole. Syntax errors throw the reader's JsonError.
Content read_content(codec::JsonReader& in);

}  // namespace ploven::telemetry
