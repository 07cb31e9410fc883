#pragma once
// The one conversion between Python objects and the engine's JSON values. Built-in data types map onto
// JSON directly; any other object met while a workflow step runs is kept alive in the run's
// session-reference registry and travels as a marker {"__ploven_session_ref__": "<key>"}, which
// `json_to_py` turns back into the very same object. `json_to_py` also reads pickled values
// ({"__ploven_pickled__": "<base64>"}), but only from data this process trusts and only when the pickle
// carries this process's seal (python/signed_pickle.h).
//
// Every function here needs the interpreter lock unless it says otherwise, and reports failures by
// throwing PythonError (a Python exception).

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/state/session_ref.h"
#include "platform/codec/json.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// Where JSON handed to `json_to_py` comes from. Pickled-value markers are unpickled only for
/// `Trusted` data: this process's own state, and snapshots or checkpoints that the caller hands in.
/// JSON that crossed a process boundary (a network peer, a model, the control plane, a remote store) is
/// `Untrusted`: its markers stay plain dicts. Every caller chooses; there is no default.
enum class Trust : std::uint8_t { Trusted, Untrusted };

/// The member key of a session-reference marker.
inline constexpr std::string_view kSessionRefMarker = "__ploven_session_ref__";
/// The member key of a pickled-value marker.
inline constexpr std::string_view kPickledMarker = "__ploven_pickled__";

/// Whether `value` is an object that `json_to_py` reads as a pickled-value marker: exactly one member,
/// "__ploven_pickled__", holding a string. `py_to_json` never lets a Python dict turn into one: such a
/// dict travels pickled and sealed, so every pickled-value marker comes from the module. A dict shaped
/// as a session-reference marker converts as it is and resolves to the object it names.
bool is_pickled_marker_shaped(const codec::Json& value);

/// How deeply arrays and objects may nest in a conversion, either way: as deep as the JSON reader
/// accepts, so that everything converted can be read back. A container that contains itself stops here
/// with RecursionError instead of exhausting the native stack.
inline constexpr int kMaxConversionDepth = 127;

/// A Python object as JSON. None, bool (and NumPy's bool), integers within 64 bits, finite floats (NaN
/// and infinities become null), str, list, tuple and dict convert by value (a dict that would read
/// back as a marker becomes a sealed pickled-value marker instead); anything else is stored by
/// reference in the current session registry (TypeError when there is none). Runs Python code and may
/// give up the interpreter lock while it waits for the registry.
codec::Json py_to_json(PyObject* object);

/// A dict (or subclass) as a JSON object: keys are `str()` of the Python keys, values `py_to_json`; a
/// later key with the same text wins. RuntimeError when the dict changes size or keys while it is walked.
codec::Json py_dict_to_json_object(PyObject* dict);

/// How `json_to_py` turns a non-negative integer above the signed 64-bit range into Python: as a float
/// (the conversion's general rule) or as the exact `int` (where stored values must come back unchanged,
/// as in a run's own state).
enum class WideUnsigned : std::uint8_t { AsFloat, AsInt };

/// A JSON value as a new Python object. Session-reference markers resolve through the current registry;
/// pickled-value markers are unpickled when `trust` is Trusted and the pickle's seal verifies, and left
/// as dicts otherwise.
Ref json_to_py(const codec::Json& value, Trust trust, WideUnsigned wide = WideUnsigned::AsFloat);

/// The registry of the step being run: the one held by the context variable `_ploven_session_registry`,
/// else the one bound to the running engine task, else the one a `ThreadRegistryScope` bound to this
/// thread, else nullptr. Callable with or without the interpreter lock (takes it when needed); never fails.
std::shared_ptr<engine::SessionRefRegistry> current_session_registry() noexcept;

/// The Python object a registry value holds (borrowed; lives as long as the value), or nullptr when it
/// holds none (an engine object, or nothing).
PyObject* python_object_of(const engine::SessionValue& value);

/// The live object a marker's key text names. RuntimeError for malformed text, no current registry, or
/// a key that names no Python object here.
Ref resolve_session_ref(std::string_view text);

/// Stores `object` under a new key (lifetime UntilContextDrop) and returns the key; RuntimeError when the
/// registry is full. Gives up the interpreter lock while it waits for the registry.
engine::RegistryKey insert_by_reference(const std::shared_ptr<engine::SessionRefRegistry>& registry,
                                        PyObject* object);

/// Stores `object` as the by-reference path of `py_to_json` does: with its serialized form when its
/// class has a `__ploven_serialize__` that works, else by plain reference (a faulty hook never fails).
/// RuntimeError when the registry is full. Gives up the interpreter lock while it waits for the registry.
engine::RegistryKey insert_object(const std::shared_ptr<engine::SessionRefRegistry>& registry, PyObject* object);

/// The registry value of an object kept by plain reference: one strong reference, released when the
/// holder is dropped (queued when that happens without the interpreter lock). Immutable.
class PyObjectHolder {
 public:
  explicit PyObjectHolder(Ref object) : object_(std::move(object)) {}
  /// Borrowed; lives as long as the holder.
  PyObject* object() const noexcept { return object_.get(); }

 private:
  Ref object_;
};

/// Binds `registry` as the current registry of the calling thread for the scope's lifetime, for
/// conversions that run outside any engine task and any step (e.g. a finished run's result converted on
/// the event loop's thread). Scopes nest; each restores the previous binding. Thread-confined.
class ThreadRegistryScope {
 public:
  explicit ThreadRegistryScope(std::shared_ptr<engine::SessionRefRegistry> registry);
  ~ThreadRegistryScope();
  ThreadRegistryScope(const ThreadRegistryScope&) = delete;
  ThreadRegistryScope& operator=(const ThreadRegistryScope&) = delete;

 private:
  std::shared_ptr<engine::SessionRefRegistry> previous_;
};

}  // namespace ploven::py
