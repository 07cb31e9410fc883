#pragma once
// Python objects to and from the JSON data model, plainly: no session references, no pickles. Used for
// the history's dict forms and the input of `workflow_started`. Interpreter lock held.

#include "platform/codec/json.h"
#include "python/bind/error.h"
#include "python/bind/ref.h"
#include "telemetry/history_content.h"

namespace ploven::py {

/// The reading error of a Python exception met while converting (an `__iter__`, `__index__` or `items()`
/// that raised): the exception is kept as the cause of whatever the module raises for it.
class PythonContentError : public telemetry::HistoryReadError, public CarriesPythonCause {
 public:
  explicit PythonContentError(PythonError error)
      : telemetry::HistoryReadError(error.message()), cause_(std::make_shared<const PythonError>(std::move(error))) {}
  const PythonCause& python_cause() const noexcept override { return cause_; }

 private:
  PythonCause cause_;
};

/// The Python exception a reading error came from, or null.
inline PythonCause python_cause_of(const std::exception& error) noexcept {
  const auto* caused = dynamic_cast<const CarriesPythonCause*>(&error);
  return caused != nullptr ? caused->python_cause() : nullptr;
}

/// Which Python containers a conversion reads as arrays besides list, tuple, set and other sequences.
enum class Iterables : std::uint8_t { Refused, AsArrays };

/// `object` as reader content: None, bool, int (within 64 bits), float, str, bytes and bytearray, then
/// dict and other mappings, list, tuple, set, frozenset and other sequences (and, with
/// Iterables::AsArrays, any other iterable). Anything else becomes unsupported content, refused when
/// read. Throws telemetry::HistoryReadError for an int beyond 64 bits, PythonContentError for a Python
/// exception (KeyboardInterrupt, SystemExit and MemoryError pass as themselves).
telemetry::Content content_from_py(PyObject* object, Iterables iterables);

/// `value` as new Python objects: objects to dicts (members in key order), arrays to lists, integers to
/// int, other numbers to float.
Ref plain_json_to_py(const codec::Json& value);

}  // namespace ploven::py
