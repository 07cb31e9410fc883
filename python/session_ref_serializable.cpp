/*
 * Turns Python objects with a `__ploven_serialize__` hook into tagged bytes and rebuilds them from
 * stored frames. On the way out the object's class supplies an interned tag, the hook supplies the
 * payload, and `frame_serialized_ref` joins a tag and a payload behind a length prefix. On the way
 * back `rebuild_serialized_ref` splits the frame, finds the class by its tag and calls its
 * `__ploven_deserialize__` with the payload. Malformed frames, unresolved classes and raising
 * deserialize hooks are reported as `SessionRefError`. The tag pool is the state shared between
 * calls, guarded by its own mutex.
 */
#include "python/session_ref_serializable.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "engine/core/process_static.h"
#include "platform/codec/text.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/byte_input.h"

namespace ploven::py {
namespace {

constexpr std::string_view kUnknown = "<unknown>";
constexpr std::string_view kDeserializeHook = "__ploven_deserialize__";

struct TagHash {
  using is_transparent = void;
  // Together with `std::equal_to<>` this lets `find` take a view without building a string. A
  // stored string converts to a view here, so both forms hash alike.
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Interned tags: nodes of the set never move, so views of their strings stay valid for the process.
struct TypeTagPool {
  // Guards the set only. Views already handed out are read without it, which holds as long as tags
  // are never erased.
  std::mutex mutex;
  std::unordered_set<std::string, TagHash, std::equal_to<>> tags;
};

TypeTagPool& type_tag_pool() {
  static engine::ProcessStatic<TypeTagPool> pool;
  return pool.get();
}

// The UTF-8 text of a str attribute of `type`, or "<unknown>". Discards any error.
std::string text_attribute(PyObject* type, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(type, name));
  if (value && PyUnicode_Check(value.get())) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size)) {
      return std::string(data, static_cast<std::size_t>(size));
    }
  }
  // Reached when the attribute is missing, is not a str or has no UTF-8 form. A pending error must
  // not leak into the next Python call.
  clear_error_for_fallback();
  return std::string(kUnknown);
}

// An exception as "TypeName: message".
std::string render(const PythonError& error) {
  // `tp_name` may carry a module path: `pkg.mod.Error` is cut to `Error`, while `ValueError` has
  // no dot and is kept whole.
  const char* full = Py_TYPE(error.value())->tp_name;
  const char* dot = std::strrchr(full, '.');
  return std::string(dot ? dot + 1 : full) + ": " + error.what();
}

// The pending exception, rendered; clears it.
std::string render_pending_exception() { return render(PythonError::fetch()); }

[[noreturn]] void fail_rebuild(std::string type_tag, std::string source) {
  throw engine::SessionRefError::serialization_failed(std::move(type_tag),
                                                      std::make_exception_ptr(Error(std::move(source))));
}

std::uint32_t read_u32_be(std::span<const std::uint8_t> bytes) {
  // The caller must have checked for four bytes. Each byte is widened before its shift, so a high
  // first byte cannot run into the sign bit of an int. Bytes 0, 0, 1, 2 give 258.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// The class a tag names, looked up only among modules already imported: stored data never makes this
// process import (and so run) a module. It must be a class that defines the deserialize hook.
Ref resolve_tagged_class(const std::string& tag) {
  // Splits at the last dot: `app.models.Doc` gives module `app.models` and attribute `Doc`.
  const std::size_t dot = tag.rfind('.');
  const std::string module_name = dot == std::string::npos ? std::string() : tag.substr(0, dot);
  const std::string attribute = dot == std::string::npos ? tag : tag.substr(dot + 1);
  Ref name = to_python(std::string_view(module_name));
  Ref module = Ref::steal(PyImport_GetModule(name.get()));
  if (!module) {
    // A null module without a pending exception just means it is not imported; with one, the
    // lookup itself failed and that error is reported instead.
    if (PyErr_Occurred()) fail_rebuild(tag, render_pending_exception());
    fail_rebuild(tag, "ModuleNotFoundError: module '" + module_name +
                          "' is not imported in this process (stored data never imports a module; import it "
                          "before resuming)");
  }
  Ref found = Ref::steal(PyObject_GetAttrString(module.get(), attribute.c_str()));
  if (!found) {
    fail_rebuild(tag, "failed to resolve `" + attribute + "` while looking up " + tag + ": " +
                          render_pending_exception());
  }
  if (!PyType_Check(found.get()) || PyObject_HasAttrString(found.get(), kDeserializeHook.data()) == 0) {
    fail_rebuild(tag, "`" + tag + "` is not a class that defines " + std::string(kDeserializeHook));
  }
  return found;
}

}  // namespace

std::string_view intern_type_tag(std::string_view tag) {
  TypeTagPool& pool = type_tag_pool();
  std::lock_guard lock(pool.mutex);
  auto it = pool.tags.find(tag);
  // A known tag yields the view of its existing node. The result points into the pool, not into
  // the argument, so callers may drop theirs.
  if (it == pool.tags.end()) it = pool.tags.emplace(tag).first;
  return *it;
}

// Produces the form that `resolve_tagged_class` splits again, such as `app.models.Doc`. An
// unreadable part becomes `<unknown>` and raises nothing.
std::string type_tag_of(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  return text_attribute(type, "__module__") + "." + text_attribute(type, "__qualname__");
}

std::vector<std::uint8_t> frame_serialized_ref(std::string_view type_tag, std::span<const std::uint8_t> payload) {
  // The prefix has four bytes, so a longer tag would be truncated by the cast below and the frame
  // split in the wrong place.
  if (type_tag.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw engine::SessionRefError::serialization_failed(
        std::string(type_tag), std::make_exception_ptr(Error("type tag longer than u32::MAX bytes")));
  }
  const auto length = static_cast<std::uint32_t>(type_tag.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + type_tag.size() + payload.size());
  // Highest byte first, as `read_u32_be` expects: 258 is written as 0, 0, 1, 2. The payload gets
  // no length of its own; it is the rest of the frame.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), type_tag.begin(), type_tag.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// A missing hook raises here, whereas `insert_object` looks the hook up itself so that it can fall
// back to storing by reference.
std::shared_ptr<PySessionRefSerializable> PySessionRefSerializable::from_object(PyObject* object) {
  Ref hook = checked(PyObject_GetAttrString(object, "__ploven_serialize__"));
  return from_hook(object, hook.get());
}

std::shared_ptr<PySessionRefSerializable> PySessionRefSerializable::from_hook(PyObject* object, PyObject* hook) {
  const std::string_view tag = intern_type_tag(type_tag_of(object));
  Ref result = checked(PyObject_CallNoArgs(hook));
  std::vector<std::uint8_t> payload = read_byte_input(result.get(), "__ploven_serialize__() result");
  // The live object is kept beside its bytes, so a lookup in this process can return it without
  // rebuilding.
  return std::make_shared<PySessionRefSerializable>(std::move(payload), Ref::borrow(object), tag);
}

std::shared_ptr<const engine::SessionRefSerializable> rebuild_serialized_ref(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) fail_rebuild(std::string(kUnknown), "payload too short to contain type tag prefix");
  const std::size_t tag_length = read_u32_be(frame);
  // The size check above keeps this subtraction from wrapping. A 10-byte frame that declares a
  // 7-byte tag fails, as only 6 bytes follow the prefix.
  if (frame.size() - 4 < tag_length) {
    fail_rebuild(std::string(kUnknown), "payload shorter than declared type tag length");
  }
  const std::string tag(reinterpret_cast<const char*>(frame.data()) + 4, tag_length);
  if (auto fault = codec::find_utf8_fault(tag)) fail_rebuild(std::string(kUnknown), fault->describe());
  const std::span<const std::uint8_t> data = frame.subspan(4 + tag_length);

  // Splitting the frame needs no interpreter, so the lock is taken only now. The guard is declared
  // before the `Ref`s so that they are released while it is still held.
  GilGuard gil;
  Ref cls = resolve_tagged_class(tag);
  Ref bytes;
  try {
    bytes = to_python_bytes(data);
  } catch (const PythonError& error) {
    fail_rebuild(tag, render(error));
  }
  Ref hook_name = to_python(kDeserializeHook);
  Ref rebuilt = Ref::steal(PyObject_CallMethodOneArg(cls.get(), hook_name.get(), bytes.get()));
  if (!rebuilt) {
    fail_rebuild(tag, std::string(kDeserializeHook) + " raised while reconstructing " + tag + ": " +
                          render_pending_exception());
  }
  // The new handle keeps the stored payload as it was, without calling the serialize hook. The tag
  // is interned because the local string ends with this call.
  return std::make_shared<PySessionRefSerializable>(std::vector<std::uint8_t>(data.begin(), data.end()),
                                                    std::move(rebuilt), intern_type_tag(tag));
}

}  // namespace ploven::py
