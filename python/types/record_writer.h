#pragma once
// Writing engine records as Python values with the codec's record writers: records become dicts whose
// keys follow the record's declared order, lists become lists, JSON values go through `json_to_py` (as
// untrusted data: pickled markers stay dicts), a 32-bit float becomes the Python float equal to it.
// Interpreter lock held; failures throw PythonError.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/record_write.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// The Python twin of codec::JsonWriter: the same calls in document order build dicts, lists and
/// scalars. The caller keeps the calls well nested; `take` after the last one. Not thread-safe.
class PyRecordWriter {
 public:
  PyRecordWriter& begin_object();
  PyRecordWriter& end_object();
  PyRecordWriter& begin_array();
  PyRecordWriter& end_array();
  PyRecordWriter& key(std::string_view name);

  PyRecordWriter& null();
  PyRecordWriter& value(bool flag);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  PyRecordWriter& value(T number) {
    if constexpr (std::is_signed_v<T>) {
      return put(Ref::steal(PyLong_FromLongLong(static_cast<long long>(number))));
    } else {
      return put(Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(number))));
    }
  }
  PyRecordWriter& value(double number);
  PyRecordWriter& value(float number) { return value(static_cast<double>(number)); }
  PyRecordWriter& value(std::string_view text);
  PyRecordWriter& value(const char* text) { return value(std::string_view(text)); }
  PyRecordWriter& value(const std::string& text) { return value(std::string_view(text)); }
  PyRecordWriter& raw(const codec::Json& json);

  /// The finished value (None when nothing was written).
  Ref take() &&;

 private:
  PyRecordWriter& put(Ref value);

  struct Level {
    Ref container;  // a dict or a list
    Ref pending_key;
  };
  std::vector<Level> levels_;
  Ref root_;
};

/// `value` as a Python value by its record writer.
template <class T>
Ref to_py_value(const T& value) {
  using codec::write_into;
  PyRecordWriter out;
  write_into(out, value);
  return std::move(out).take();
}

}  // namespace ploven::py
