/*
 * Moves Python values in and out of a run's state, where one key may hold a state value, a live
 * object, or a typed object described by a record under a second, suffixed key. A store first
 * classifies the value, then writes the chosen form and erases the key's other forms in the same
 * batch of edits. A load looks at the record first, then the state value, then the live object, so
 * a stale form left behind would hide the new one. The calls ending in _here try a non-waiting
 * operation and otherwise return a task, and those ending in _now block until that is finished.
 */
#include "python/workflow/context_state.h"

#include <cmath>
#include <cstring>

#include "engine/core/error.h"
#include "python/argument_checks.h"
#include "python/bind/asyncio.h"
#include "python/bind/error.h"
#include "python/bind/gil.h"
#include "python/byte_input.h"
#include "python/convert.h"
#include "python/signed_pickle.h"
#include "python/workflow/state.h"

namespace ploven::py {
namespace {

using codec::Json;
using engine::StateEdit;
using engine::StateValue;

// The explicit size keeps text with embedded NUL characters whole. On failure the pending Python
// error is cleared, so a caller sees nullopt and nothing else.
std::optional<std::string> utf8_text(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    clear_error_for_fallback();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// Python values to JSON when, and only when, the JSON form gives the same value back. One conversion at a
// time (it counts the nesting depth); a failure leaves no Python error pending.
class PlainJson {
 public:
  std::optional<Json> value(PyObject* object) {
    // Exact built-in types first: they run no Python code and cover nearly every value.
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyLong_Type) return integer(object);
    if (type == &PyUnicode_Type) return text(object);
    if (object == Py_None) return Json();
    // Must come before PyLong_Check, because bool is a subclass of int and True would otherwise be
    // stored as 1. The exact-type test at the top does not catch it, since the type of True is not
    // PyLong_Type itself.
    if (PyBool_Check(object)) return Json(object == Py_True);
    // Taken ahead of the index test, so such a value can become only true or false and not a
    // number.
    if (is_numpy_bool(object)) {
      const int truth = PyObject_IsTrue(object);
      if (truth < 0) return failed();
      return Json(truth == 1);
    }
    if (PyLong_Check(object)) return integer(object);
    // Takes objects that are not ints but define __index__, which load back as plain int. A float
    // subclass that also defines __index__ is kept out and converted as a float below, so its
    // fraction is not lost.
    if (PyIndex_Check(object) && !PyFloat_Check(object)) {
      Ref index = Ref::steal(PyNumber_Index(object));
      if (!index) return failed();
      return integer(index.get());
    }
    if (PyFloat_Check(object)) {
      const double number = PyFloat_AS_DOUBLE(object);
      if (!std::isfinite(number)) return std::nullopt;  // JSON has no NaN or infinity
      return Json(number);
    }
    if (PyUnicode_Check(object)) return text(object);
    if (PyList_Check(object)) return list(object);
    if (PyDict_Check(object)) return dict(object);
    if (PyTuple_Check(object)) return tuple(object);
    return std::nullopt;
  }

 private:
  // Counts the levels entered: containers deeper than the JSON reader accepts (or that contain themselves)
  // are left to pickle.
  class Depth {
   public:
    // Counts up even when ok() then says no; the destructor takes the level back on each return
    // path, including the early ones.
    explicit Depth(int& depth) : depth_(depth) { ++depth_; }
    ~Depth() { --depth_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    // The level is counted before this test, so a container at exactly kMaxConversionDepth is
    // still converted and the next one inside it is refused. For [[1]] the inner list is level 2,
    // and the number adds no level.
    bool ok() const { return depth_ <= kMaxConversionDepth; }

   private:
    int& depth_;
  };

  static std::optional<Json> failed() {
    clear_error_for_fallback();
    return std::nullopt;
  }

  static std::optional<Json> text(PyObject* object) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return failed();  // a lone surrogate has no UTF-8 form
    return Json(std::string(data, static_cast<std::size_t>(size)));
  }

  // Integers of either 64-bit range; a larger one has no exact JSON form here.
  static std::optional<Json> integer(PyObject* number) {
    int overflow = 0;
    // Reports a value out of range through overflow, without raising: 2^63 sets it to 1 and goes
    // on to the unsigned attempt, while -2^63 - 1 sets it to -1 and has no JSON form here.
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
      // -1 is also an ordinary value, so only a pending Python error tells a failure from a stored
      // -1.
      if (value == -1 && PyErr_Occurred()) return failed();
      return Json(value);
    }
    if (overflow < 0) return std::nullopt;
    const unsigned long long wide = PyLong_AsUnsignedLongLong(number);
    // 2^64 - 1 has the same bits as the error result and is valid, so the pending error decides.
    // 2^64 raises OverflowError, which failed() clears, and the value is then left to pickle.
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return failed();
    return Json(wide);
  }

  std::optional<Json> list(PyObject* list) {
    Depth level(depth_);
    if (!level.ok()) return std::nullopt;
    Json::Array items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    // The size is read again on each pass because converting an item may shrink or grow the list;
    // the reserve above is only a starting estimate.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(list, i));  // the conversion may run code that changes the list
      std::optional<Json> converted = value(item.get());
      if (!converted) return std::nullopt;
      items.push_back(std::move(*converted));
    }
    return Json(std::move(items));
  }

  std::optional<Json> tuple(PyObject* tuple) {
    Depth level(depth_);
    if (!level.ok()) return std::nullopt;
    Json::Array items;
    items.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(tuple)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
      // No extra reference is taken, unlike in list(): a tuple keeps its items for as long as it
      // lives, and the caller holds the tuple.
      std::optional<Json> converted = value(PyTuple_GET_ITEM(tuple, i));
      if (!converted) return std::nullopt;
      items.push_back(std::move(*converted));
    }
    return Json(std::move(items));
  }

  // Only str keys keep their identity through JSON; a dict shaped like a pickled-value marker would come
  // back as what the marker stands for, not as the dict. (One shaped like a session-reference marker is
  // kept as JSON: reading it names the live object again.)
  std::optional<Json> dict(PyObject* dict) {
    Depth level(depth_);
    if (!level.ok()) return std::nullopt;
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    codec::JsonObjectBuilder members;
    members.reserve(static_cast<std::size_t>(size));
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(dict, &position, &key, &item)) {
      if (!PyUnicode_Check(key)) return std::nullopt;
      Ref held_key = Ref::borrow(key);  // the conversion may run code that changes the dict
      Ref held_item = Ref::borrow(item);
      std::optional<std::string> name = utf8_text(held_key.get());
      if (!name) return std::nullopt;
      // All three conditions are needed for the refusal: a dict with a second key, or whose marker
      // key holds a number, is still converted as an ordinary dict.
      if (size == 1 && *name == kPickledMarker && PyUnicode_Check(held_item.get())) {
        return std::nullopt;
      }
      std::optional<Json> converted = value(held_item.get());
      // PyDict_Next must not go on over a dict that has been resized, so a changed count ends the
      // conversion before the next step.
      if (!converted || PyDict_GET_SIZE(dict) != size) return std::nullopt;
      members.add(std::move(*name), std::move(*converted));
    }
    return Json(std::move(members).finish());
  }

  // Back at 0 after each outermost conversion, since the Depth guards undo their own steps.
  int depth_ = 0;
};

StateValue bytes_value(std::vector<std::uint8_t> bytes) { return StateValue::bytes(engine::BytesWrapper(std::move(bytes))); }

// The built-in types that are never typed state, tested before the subtype walk that typed state needs.
bool is_exact_builtin(PyObject* value) {
  // Compares exact types, so a subclass of dict or int gives false and still gets the typed-state
  // test.
  PyTypeObject* type = Py_TYPE(value);
  return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type || type == &PyBool_Type ||
         type == &PyList_Type || type == &PyDict_Type || type == &PyTuple_Type || value == Py_None;
}

}  // namespace

Ref new_bytes(const std::vector<std::uint8_t>& bytes) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}

Ref state_value_to_object(const StateValue& value) {
  if (const Json* json = value.as_json()) return json_to_py(*json, Trust::Trusted, WideUnsigned::AsInt);
  if (const auto* bytes = value.as_bytes()) return new_bytes(bytes->bytes());
  // Unpickling can run arbitrary code, so the seal is checked before load_pickle sees the bytes.
  // as_native() is dereferenced without a test, which relies on a value that is neither JSON nor
  // bytes being of the native kind.
  const std::optional<std::span<const std::uint8_t>> pickle = verified_pickle(value.as_native()->bytes());
  if (!pickle) {
    PyErr_Format(PyExc_ValueError,
                 "a pickled state value is not sealed with this process's pickle key, so it is not unpickled "
                 "(set %s to the key of the process that stored it)",
                 kPickleKeyVariable);
    throw_python_error();
  }
  return load_pickle(*pickle);
}

namespace {

// The meta key of a key, built on the stack for the usual short keys: the hot paths allocate nothing.
class MetaKey {
 public:
  explicit MetaKey(std::string_view key) {
    const std::size_t size = key.size() + kTypedMetaSuffix.size();
    // The suffix is 16 characters long, so keys of up to 112 bytes fit the 128-byte buffer and a
    // key of 113 goes to the heap. No terminating NUL is written, so the result may be used only
    // through its view and length.
    if (size <= sizeof(buffer_)) {
      std::memcpy(buffer_, key.data(), key.size());
      std::memcpy(buffer_ + key.size(), kTypedMetaSuffix.data(), kTypedMetaSuffix.size());
      view_ = std::string_view(buffer_, size);
    } else {
      heap_.reserve(size);
      heap_.append(key).append(kTypedMetaSuffix);
      view_ = heap_;
    }
  }
  // view_ points into this object's own storage, so a copy would go on viewing the buffer of the
  // object it was copied from.
  MetaKey(const MetaKey&) = delete;
  MetaKey& operator=(const MetaKey&) = delete;
  std::string_view view() const noexcept { return view_; }

 private:
  char buffer_[128];
  std::string heap_;
  std::string_view view_;
};

StateEdit erase_edit(std::string key) {
  StateEdit edit;
  edit.key = std::move(key);
  edit.erase_value = true;
  return edit;
}

// The edits that make `value` the key's state value and drop its other stored forms: its live object and a
// typed object's meta record.
std::vector<StateEdit> value_store_edits(const std::string& key, StateValue value) {
  // Storing under "a" edits "a" and "a.__ploven_meta__" together. If the meta record stayed, the
  // next load would find it first and rebuild the old typed object in place of the new value.
  std::vector<StateEdit> edits(2);
  edits[0].key = key;
  edits[0].value = std::move(value);
  edits[0].erase_object = true;
  edits[1] = erase_edit(key + std::string(kTypedMetaSuffix));
  return edits;
}

// The counterpart for a live object. The state value has to go because a load returns a value when
// there is one and would not reach the object.
std::vector<StateEdit> live_store_edits(const std::string& key, Ref object) {
  std::vector<StateEdit> edits(2);
  edits[0].key = key;
  edits[0].object = engine::SessionValue::of(std::make_shared<PyObjectHolder>(std::move(object)));
  edits[0].erase_value = true;
  edits[1] = erase_edit(key + std::string(kTypedMetaSuffix));
  return edits;
}

[[noreturn]] void throw_registry_full() {
  throw Error("session ref registry capacity exceeded in set_object: the run already holds " +
              std::to_string(engine::REGISTRY_CAPACITY) +
              " session references, so the live object was not stored and the key keeps its previous value");
}

}  // namespace

std::optional<Json> py_to_plain_json(PyObject* value) { return PlainJson().value(value); }

// A value of another kind under the meta key does not count, so the load goes on to the key
// itself.
bool holds_typed_meta(const engine::StateEntry& meta_entry) { return meta_entry.value && meta_entry.value->is_json(); }

StateTier classify_state_value(PyObject* value) {
  using Kind = StateTier::Kind;
  // Typed state is tested first, so that a typed class deriving from a built-in such as dict is
  // not flattened to JSON.
  if (!is_exact_builtin(value) && is_typed_state(value)) return {Kind::Typed, {}, Ref::borrow(value)};
  if (PyBytes_Check(value)) {
    return {Kind::Bytes, bytes_value(copy_bytes(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value))), {}};
  }
  // A bytearray shares the bytes tier and therefore loads back as bytes.
  if (PyByteArray_Check(value)) {
    return {Kind::Bytes, bytes_value(copy_bytes(PyByteArray_AS_STRING(value), PyByteArray_GET_SIZE(value))), {}};
  }
  // Examples of the split: {"a": [1, 2]} is JSON; {1: "a"} has an int key and [b"x"] holds bytes,
  // so both are pickled whole; a threading.Lock cannot be pickled and stays live.
  if (std::optional<Json> json = py_to_plain_json(value)) return {Kind::Json, StateValue::json(std::move(*json)), {}};
  std::optional<std::vector<std::uint8_t>> sealed = pickle_and_seal_if_picklable(value);
  // Whatever pickle refused is kept by reference instead.
  if (!sealed) return {Kind::Live, {}, Ref::borrow(value)};
  return {Kind::Pickled, StateValue::native(engine::BytesWrapper(std::move(*sealed))), {}};
}

std::vector<StateEdit> plan_state_store(const engine::Context& context, const std::string& key, PyObject* value) {
  StateTier classified = classify_state_value(value);
  if (classified.persistable()) return value_store_edits(key, std::move(classified.value));
  if (classified.kind == StateTier::Kind::Typed) {
    return py_object_to_state_payload(context, key, classified.object.get());
  }
  // With the persistable and typed cases gone, Live is the one kind left, so classified.object is
  // set here.
  return live_store_edits(key, std::move(classified.object));
}

// Context and edits are taken by value because the coroutine may still be suspended after its
// caller has returned.
rt::Task<void> apply_state_edits(engine::Context context, std::vector<StateEdit> edits) {
  bool full = false;
  try {
    co_await context.edit_state(std::move(edits));
  } catch (const engine::WorkflowError& error) {
    // An error of the Context kind is reported as a full registry; other kinds pass through
    // unchanged. The flag lets the new error be raised after the handler has ended.
    if (error.kind() != engine::WorkflowErrorKind::Context) throw;
    full = true;
  }
  if (full) throw_registry_full();
}

Progress<void> apply_state_edits_here(const engine::Context& context, std::vector<StateEdit> edits) {
  // The same edits go to the task when this returns false, so a refused attempt must leave them as
  // they were.
  if (context.try_edit_state(edits)) return std::monostate{};
  return apply_state_edits(context, std::move(edits));
}

void apply_state_edits_now(const engine::Context& context, std::vector<StateEdit> edits) {
  finish_blocking(apply_state_edits_here(context, std::move(edits)));
}

namespace {

// The common store made at once: the value replaces the key's state value and a typed object's meta
// record, without waiting and without allocating, when the lock is free and the key names no live object.
Progress<void> store_value_here(const engine::Context& context, const std::string& key, StateValue value) {
  // Named, not a temporary: the views handed to try_replace_value point into it and must last
  // through the call.
  const MetaKey meta_key(key);
  const std::string_view erased[] = {meta_key.view()};
  if (context.try_replace_value(key, value, erased)) return std::monostate{};
  // Reached when the quick replacement was refused; the full edits also drop a live object under
  // the key.
  return apply_state_edits_here(context, value_store_edits(key, std::move(value)));
}

}  // namespace

// Classifies as plan_state_store does, but a persistable value tries the quick replacement before
// any list of edits is built.
Progress<void> store_state_value_here(const engine::Context& context, const std::string& key, PyObject* value) {
  StateTier classified = classify_state_value(value);
  if (classified.persistable()) return store_value_here(context, key, std::move(classified.value));
  if (classified.kind == StateTier::Kind::Typed) {
    return apply_state_edits_here(context, py_object_to_state_payload(context, key, classified.object.get()));
  }
  return apply_state_edits_here(context, live_store_edits(key, std::move(classified.object)));
}

void store_state_value_now(const engine::Context& context, const std::string& key, PyObject* value) {
  finish_blocking(store_state_value_here(context, key, value));
}

rt::Task<Ref> load_from_entries(engine::Context context, std::string key, const engine::StateEntry& meta,
                                const engine::StateEntry& entry) {
  if (holds_typed_meta(meta)) {
    // Copied out of the borrowed entry, since the rebuild takes ownership of its record.
    Json record = *meta.value->as_json();
    co_return co_await rebuild_typed_state(std::move(context), std::move(key), std::move(record));
  }
  if (entry.value) {
    GilGuard gil;
    co_return state_value_to_object(*entry.value);
  }
  engine::SessionValue object;
  // The interpreter lock is not held across this wait; each GilGuard in this function is taken
  // only after the last co_await on its path.
  if (entry.object) object = co_await context.session_refs()->get(*entry.object);
  GilGuard gil;
  PyObject* python = python_object_of(object);
  // A null from python_object_of becomes None, which is also how a key with nothing stored is
  // answered.
  co_return Ref::borrow(python != nullptr ? python : Py_None);
}

rt::Task<Ref> state_payload_to_py_object(engine::Context context, std::string key) {
  // The order is fixed: entries[0] is the meta key's entry and entries[1] the key's own. Both stay
  // in this coroutine's frame while load_from_entries, which holds references to them, is awaited.
  std::vector<std::string> keys{key + std::string(kTypedMetaSuffix), key};
  std::vector<engine::StateEntry> entries = co_await context.read_state(std::move(keys));
  co_return co_await load_from_entries(std::move(context), std::move(key), entries[0], entries[1]);
}

Progress<Ref> load_state_value_here(const engine::Context& context, const std::string& key) {
  const MetaKey meta_key(key);
  const std::string_view keys[] = {meta_key.view(), key};
  engine::StateEntry entries[2];
  // A busy lock, a typed object or a live object falls through to the task, which reads both keys
  // again from the start.
  if (context.try_read_state(keys, entries) && !holds_typed_meta(entries[0])) {
    if (entries[1].value) return state_value_to_object(*entries[1].value);
    if (!entries[1].object) return Ref::borrow(Py_None);
  }
  return state_payload_to_py_object(context, key);
}

Ref load_state_value_now(const engine::Context& context, const std::string& key) {
  return finish_blocking(load_state_value_here(context, key));
}

// A key that holds None and a key that holds nothing are treated alike, so a stored None also
// gives the default.
Ref or_default(Ref loaded, PyObject* default_value) {
  if (loaded.get() != Py_None) return loaded;
  return Ref::borrow(default_value != nullptr ? default_value : Py_None);
}

Progress<std::optional<std::vector<std::uint8_t>>> load_bytes_here(const engine::Context& context,
                                                                   const std::string& key) {
  const std::string_view keys[] = {key};
  engine::StateEntry entry[1];
  if (!context.try_read_state(keys, entry)) return context.get_bytes(key);
  // Looks at the state value alone: text, a pickled value or a live object under the key gives
  // nullopt, not a conversion.
  if (!entry[0].value || !entry[0].value->is_bytes()) return std::nullopt;
  return entry[0].value->as_bytes()->bytes();
}

std::optional<std::vector<std::uint8_t>> load_bytes_now(const engine::Context& context, const std::string& key) {
  return finish_blocking(load_bytes_here(context, key));
}

std::vector<StateEdit> bytes_store_edits(const std::string& key, std::vector<std::uint8_t> data) {
  return value_store_edits(key, StateValue::bytes(engine::BytesWrapper(std::move(data))));
}

// The kind is already known, so classification is skipped and the data goes straight to the quick
// replacement.
Progress<void> store_bytes_here(const engine::Context& context, const std::string& key,
                                std::vector<std::uint8_t> data) {
  return store_value_here(context, key, StateValue::bytes(engine::BytesWrapper(std::move(data))));
}

void store_bytes_now(const engine::Context& context, const std::string& key, std::vector<std::uint8_t> data) {
  finish_blocking(store_bytes_here(context, key, std::move(data)));
}

}  // namespace ploven::py
