/*
 * Builds decoders for server replies out of small composable functions, then turns the decoded
 * values into Python objects. Each factory returns a closure that consumes its part of the stream
 * when called, so the order in which readers are nested and listed must match the wire order.
 * Decoding produces only C++ `ReplyValue` trees; `to_python` walks such a tree afterwards,
 * recursing through lists and dicts, and needs the interpreter lock.
 */
#include "python/modelclient/reply.h"

#include "platform/codec/text.h"
#include "python/bind/fastcall_args.h"
#include "python/bind/error.h"

namespace ploven::py::modelserver {

ReplyReader u32() {
  return [](net::CompactReader& in) { return ReplyValue{std::uint64_t{in.u32()}}; };
}
ReplyReader u64() {
  return [](net::CompactReader& in) { return ReplyValue{in.u64()}; };
}
ReplyReader f32() {
  return [](net::CompactReader& in) { return ReplyValue{static_cast<double>(in.f32())}; };
}
ReplyReader boolean() {
  return [](net::CompactReader& in) { return ReplyValue{in.boolean()}; };
}
ReplyReader string() {
  return [](net::CompactReader& in) { return ReplyValue{in.string()}; };
}
ReplyReader raw_bytes() {
  return [](net::CompactReader& in) { return ReplyValue{RawBytes{in.bytes()}}; };
}
// Takes the bytes unchecked; UTF-8 validation waits until `ToPython`, which uses `field` in the
// error text. The pointer is captured without copying the characters, so it must outlive the
// reader.
ReplyReader text_bytes(const char* field) {
  return [field](net::CompactReader& in) { return ReplyValue{TextBytes{in.bytes(), field}}; };
}
// An absent value consumes just the presence flag; `inner` must not run then, or it would eat
// bytes of the next field.
ReplyReader optional(ReplyReader inner) {
  return [inner = std::move(inner)](net::CompactReader& in) { return in.presence() ? inner(in) : ReplyValue{}; };
}
ReplyReader sequence(ReplyReader item) {
  return [item = std::move(item)](net::CompactReader& in) {
    const std::size_t n = in.count();
    ReplyList items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(item(in));
    return ReplyValue{std::move(items)};
  };
}
// Fields carry no names on the wire: the list order alone pairs each name with its value.
ReplyReader record(std::initializer_list<std::pair<const char*, ReplyReader>> fields) {
  return [fields = std::vector<std::pair<const char*, ReplyReader>>(fields)](net::CompactReader& in) {
    ReplyDict out;
    out.reserve(fields.size());
    for (const auto& [name, read] : fields) out.emplace_back(name, read(in));
    return ReplyValue{std::move(out)};
  };
}
ReplyReader labels(std::initializer_list<const char*> names) {
  return [names = std::vector<const char*>(names)](net::CompactReader& in) {
    // The wire index selects by position, so with names {"a", "b"} index 1 gives "b"; reordering
    // the list changes the meaning.
    return ReplyValue{std::string(names[in.variant(static_cast<std::uint32_t>(names.size()))])};
  };
}
ReplyReader pool() {
  return [](net::CompactReader& in) {
    switch (in.variant(3)) {
      case 0: return ReplyValue{std::string("cpu")};
      // Only this variant has a payload: index 1 followed by 3 becomes "gpu:3".
      case 1: return ReplyValue{"gpu:" + std::to_string(in.u32())};
      default: return ReplyValue{std::string("remote")};
    }
  };
}
ReplyReader field_of(ReplyReader inner, const char* name) {
  return [inner = std::move(inner), name](net::CompactReader& in) {
    // Decodes the whole record even though one field is kept, leaving the stream after its last
    // field. `inner` must yield a `ReplyDict`, otherwise `std::get` throws.
    ReplyValue whole = inner(in);
    for (auto& [key, value] : std::get<ReplyDict>(whole.value)) {
      if (std::string_view(key) == name) return std::move(value);
    }
    return ReplyValue{};
  };
}

namespace {

struct ToPython {
  Ref operator()(std::monostate) const { return none(); }
  Ref operator()(bool flag) const { return to_python_bool(flag); }
  Ref operator()(std::uint64_t number) const { return py::to_python(number); }
  Ref operator()(double number) const { return py::to_python(number); }
  Ref operator()(const std::string& text) const { return py::to_python(std::string_view(text)); }
  Ref operator()(const RawBytes& bytes) const {
    return checked(PyBytes_FromStringAndSize(bytes.bytes.data(), static_cast<Py_ssize_t>(bytes.bytes.size())));
  }
  Ref operator()(const TextBytes& text) const {
    if (std::optional<codec::Utf8Fault> fault = codec::find_utf8_fault(text.bytes)) {
      const std::string message = "server returned non-UTF-8 " + std::string(text.field) + ": " + fault->describe();
      set_error_text(PyExc_ValueError, message);
      throw_python_error();
    }
    return py::to_python(std::string_view(text.bytes));
  }
  Ref operator()(const ReplyList& items) const {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
      // PyList_SET_ITEM steals the reference, hence `release()`. If an item's conversion throws,
      // the unfilled slots are still null, which list deallocation accepts.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), modelserver::to_python(items[i]).release());
    }
    return list;
  }
  Ref operator()(const ReplyDict& fields) const {
    Ref dict = checked(PyDict_New());
    for (const auto& [name, value] : fields) {
      // Unlike the list case, the dict takes its own reference, so the temporary `Ref` keeps and
      // drops its own.
      if (PyDict_SetItemString(dict.get(), name, modelserver::to_python(value).get()) < 0) throw_python_error();
    }
    return dict;
  }
};

}  // namespace

Ref to_python(const ReplyValue& value) { return std::visit(ToPython{}, value.value); }

}  // namespace ploven::py::modelserver
