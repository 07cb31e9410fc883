/*
 * Turns a Python request dict into the bytes of a compact payload. Each factory returns a closure
 * that looks up its key, checks the value and appends one field to the writer it is given.
 * Conversion helpers answer nullopt for a value of the wrong kind and leave no Python error
 * pending, so that the closure can raise its own error naming the key. The closures keep the
 * `const char*` itself, not a copy, so a key must outlive its reader, as a string literal does.
 * read_request runs the readers and joins their output.
 */
#include "python/modelclient/request.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "python/bind/error.h"

namespace ploven::py::modelserver {

namespace {

// Never returns, which is why callers dereference an optional right after `if (!x) raise(...)`
// without an else branch.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  set_error_text(type, message);
  throw_python_error();
}

[[noreturn]] void missing(const char* key) { raise(PyExc_KeyError, std::string("missing required key '") + key + "'"); }

// The value stored under `key` (borrowed), nullptr when absent; never calls `__missing__`.
PyObject* lookup(PyObject* dict, const char* key) {
  // A key stored with None gives Py_None, not nullptr, and the readers rely on that difference to
  // tell a missing key from an explicit None.
  PyObject* value = PyDict_GetItemString(dict, key);
  return value;
}

// A str as UTF-8, or nullopt for anything else (a str that cannot be encoded included).
std::optional<std::string> as_text(PyObject* value) {
  if (!PyUnicode_Check(value)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) {
    clear_error_for_fallback();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// A null `value` is reported as a wrong type, not as a missing key, so readers of required keys
// call missing() first.
std::string text_or_fail(PyObject* value, const char* key) {
  std::optional<std::string> text = value ? as_text(value) : std::nullopt;
  if (!text) raise(PyExc_TypeError, std::string("'") + key + "' must be a string");
  return std::move(*text);
}

// Accepts an int from 0 to `max`. Since bool is a subclass of int, True reads as 1. A negative
// number or one above 64 bits fails in the conversion; with `max` 255, 256 converts but is turned
// down by the last check.
std::optional<std::uint64_t> integer(PyObject* value, std::uint64_t max) {
  if (!PyLong_Check(value)) return std::nullopt;
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  // The error value has the same bits as the valid number 18446744073709551615, so only a pending
  // Python error marks a failure.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    clear_error_for_fallback();
    return std::nullopt;
  }
  if (number > max) return std::nullopt;
  return number;
}

// Takes whatever Python can convert to a float, ints included, and narrows it to single precision,
// so 0.1 becomes the nearest float. -1.0 is also a legitimate input, hence the check for a pending
// error.
std::optional<float> to_f32(PyObject* value) {
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) {
    clear_error_for_fallback();
    return std::nullopt;
  }
  return static_cast<float>(number);
}

// The items of a sequence other than str, all str; nullopt otherwise.
std::optional<std::vector<std::string>> text_items(PyObject* value) {
  // A str is itself a sequence of str: without this check "ab" would be read as the two items "a"
  // and "b".
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return std::nullopt;
  Ref items = Ref::steal(PySequence_Fast(value, "not a sequence"));
  if (!items) {
    clear_error_for_fallback();
    return std::nullopt;
  }
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::optional<std::string> text = as_text(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

// The count goes first, so an empty list is a single zero, the same bytes string_list writes for
// None.
void write_list(net::CompactWriter& out, const std::vector<std::string>& items) {
  out.varint(items.size());
  for (const std::string& item : items) out.string(item);
}

// Absent and None both become a false presence flag, while 0 is sent as present. A number outside
// 0 to `max` raises the same TypeError as a value that is not an int.
KeyReader integer_reader(const char* key, std::uint64_t max) {
  return [key, max](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    if (value == nullptr || value == Py_None) {
      out.presence(false);
      return;
    }
    std::optional<std::uint64_t> number = integer(value, max);
    if (!number) raise(PyExc_TypeError, std::string("'") + key + "' must be an int");
    out.presence(true);
    out.varint(*number);
  };
}

}  // namespace

// None is not a missing key here: it reaches text_or_fail and raises TypeError.
KeyReader required_string(const char* key) {
  return [key](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    if (value == nullptr) missing(key);
    out.string(text_or_fail(value, key));
  };
}

KeyReader optional_string(const char* key) {
  return [key](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    // The flag is written before the type check. If the check then fails, the exception leaves
    // read_request and its half-written buffer is dropped.
    out.presence(value != nullptr && value != Py_None);
    if (value != nullptr && value != Py_None) out.string(text_or_fail(value, key));
  };
}

KeyReader string_or_empty(const char* key) {
  return [key](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    // No presence flag is written, so a missing key, None and an empty str look the same on the
    // wire.
    out.string(value == nullptr || value == Py_None ? std::string() : text_or_fail(value, key));
  };
}

KeyReader optional_f32(const char* key) {
  return [key](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    if (value == nullptr || value == Py_None) {
      out.presence(false);
      return;
    }
    std::optional<float> number = PyUnicode_Check(value) ? std::nullopt : to_f32(value);
    if (!number) raise(PyExc_TypeError, std::string("'") + key + "' must be a float");
    out.presence(true);
    out.f32(*number);
  };
}

// Has no presence flag, unlike optional_f32, so the two are not interchangeable on the wire even
// when a value is given.
KeyReader required_f32(const char* key) {
  return [key](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    if (value == nullptr) missing(key);
    std::optional<float> number = value == Py_None || PyUnicode_Check(value) ? std::nullopt : to_f32(value);
    if (!number) raise(PyExc_TypeError, std::string("'") + key + "' must be a float");
    out.f32(*number);
  };
}

// The two differ only in the accepted range, as both write a varint: 4294967296 is a TypeError for
// optional_u32 and passes for optional_u64.
KeyReader optional_u32(const char* key) { return integer_reader(key, std::numeric_limits<std::uint32_t>::max()); }
KeyReader optional_u64(const char* key) { return integer_reader(key, std::numeric_limits<std::uint64_t>::max()); }

KeyReader string_list(const char* key) {
  return [key](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    if (value == nullptr || value == Py_None) {
      out.varint(0);
      return;
    }
    std::optional<std::vector<std::string>> items = text_items(value);
    if (!items) raise(PyExc_TypeError, std::string("'") + key + "' must be a list of strings");
    write_list(out, *items);
  };
}

KeyReader required_string_list(const char* key) {
  return [key](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    if (value == nullptr) missing(key);
    std::optional<std::vector<std::string>> items = value == Py_None ? std::nullopt : text_items(value);
    if (!items) raise(PyExc_TypeError, std::string("'") + key + "' must be a list of strings");
    write_list(out, *items);
  };
}

KeyReader string_map(const char* key) {
  return [key](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    std::vector<std::pair<std::string, std::string>> entries;
    if (value != nullptr && value != Py_None) {
      if (!PyDict_Check(value)) raise(PyExc_TypeError, std::string("'") + key + "' must be a dict[str, str]");
      PyObject* k = nullptr;
      PyObject* v = nullptr;
      Py_ssize_t position = 0;
      // `k` and `v` are borrowed and the dict must not change during the walk; as_text copies both
      // strings before the next step.
      while (PyDict_Next(value, &position, &k, &v)) {
        std::optional<std::string> name = as_text(k);
        std::optional<std::string> text = as_text(v);
        if (!name || !text) raise(PyExc_TypeError, std::string("'") + key + "' must be a dict[str, str]");
        entries.emplace_back(std::move(*name), std::move(*text));
      }
    }
    // Sorting makes the bytes independent of insertion order: {"b": "2", "a": "1"} is written as
    // 2, a, 1, b, 2. The comparison is by UTF-8 bytes.
    std::sort(entries.begin(), entries.end());
    out.varint(entries.size());
    for (const auto& [name, text] : entries) {
      out.string(name);
      out.string(text);
    }
  };
}

// Accepts bytes, bytearray or a sequence of ints from 0 to 255. The first two are passed as views
// of the object's own buffer, without an intermediate copy.
KeyReader required_bytes(const char* key) {
  return [key](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, key);
    if (value == nullptr) missing(key);
    const auto fail = [key] { raise(PyExc_TypeError, std::string("'") + key + "' must be bytes"); };
    if (PyBytes_Check(value)) {
      out.bytes(std::string_view(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))));
      return;
    }
    if (PyByteArray_Check(value)) {
      out.bytes(std::string_view(PyByteArray_AS_STRING(value), static_cast<std::size_t>(PyByteArray_GET_SIZE(value))));
      return;
    }
    // A str passes PySequence_Check, so it is excluded by name.
    if (value == Py_None || PyUnicode_Check(value) || !PySequence_Check(value)) fail();
    Ref items = Ref::steal(PySequence_Fast(value, "not a sequence"));
    if (!items) {
      clear_error_for_fallback();
      fail();
    }
    std::string bytes;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      std::optional<std::uint64_t> byte = integer(PySequence_Fast_GET_ITEM(items.get(), i), 255);
      if (!byte) fail();
      // The cast keeps the bit pattern, so 200 is still byte 0xC8 where char is signed.
      bytes.push_back(static_cast<char>(*byte));
    }
    out.bytes(bytes);
  };
}

KeyReader messages() {
  return [](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, "messages");
    if (value == nullptr) missing("messages");
    if (value == Py_None) {
      out.varint(0);
      return;
    }
    // Only a list or a subclass passes; a tuple is refused here, though string_list takes one.
    if (!PyList_Check(value)) raise(PyExc_TypeError, "'messages' must be a list of dicts");
    // Built once, on the first call that gets this far. The order is the wire order of a message's
    // fields.
    static const std::vector<KeyReader> fields = {required_string("role"), required_string("text"),
                                                  string_or_empty("content_json")};
    Ref items = Ref::steal(PySequence_Fast(value, "not a list"));
    if (!items) throw_python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    // The count precedes the entries, so the loop must write exactly `n` messages or raise.
    out.varint(static_cast<std::uint64_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* message = PySequence_Fast_GET_ITEM(items.get(), i);
      if (!PyDict_Check(message)) raise(PyExc_TypeError, "each entry in 'messages' must be a dict with 'role' and 'text'");
      for (const KeyReader& field : fields) field(message, out);
    }
  };
}

KeyReader backend_hint() {
  return [](PyObject* dict, net::CompactWriter& out) {
    PyObject* value = lookup(dict, "backend_hint");
    if (value == nullptr || value == Py_None) {
      out.presence(false);
      return;
    }
    const std::string text = text_or_fail(value, "backend_hint");
    // The position in this array is the number sent: "tensorkit" goes out as 2. Reordering the
    // names or inserting one before the end changes the encoding, and the error text below repeats
    // the list.
    static constexpr std::string_view kNames[] = {"auto", "omniengine", "tensorkit", "llama_cpp"};
    const auto* found = std::find(std::begin(kNames), std::end(kNames), text);
    if (found == std::end(kNames)) {
      raise(PyExc_ValueError, "invalid backend_hint '" + text +
                                  "'; expected one of 'auto', 'omniengine', 'tensorkit', 'llama_cpp'");
    }
    out.presence(true);
    out.u32(static_cast<std::uint32_t>(found - std::begin(kNames)));
  };
}

std::string read_request(PyObject* dict, const std::vector<KeyReader>& readers, const std::vector<int>& wire_order) {
  net::CompactWriter out;
  out.u32(1);
  if (wire_order.empty()) {
    for (const KeyReader& reader : readers) reader(dict, out);
    return std::move(out).take();
  }
  // Each reader gets its own buffer, so that errors follow the reading order whatever the wire
  // order is. With readers A, B, C and `wire_order` {2, 0, 1}, A is checked first but the payload
  // is envelope, C, A, B.
  std::vector<net::CompactWriter> fields(readers.size());
  for (std::size_t i = 0; i < readers.size(); ++i) readers[i](dict, fields[i]);
  std::string payload = std::move(out).take();
  // Every index must lie in 0 to readers.size() - 1. A reader whose index is left out still runs
  // and can raise, but its bytes are not sent.
  for (int index : wire_order) payload += fields[static_cast<std::size_t>(index)].data();
  return payload;
}

}  // namespace ploven::py::modelserver
