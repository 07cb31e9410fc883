// Test hooks of the value conversion, the serialize protocol and the session-registry handle; added to
// `ploven._testing` with PLOVEN_TESTING=1 only.

#include <optional>
#include <string>

#include "engine/state/current_registry.h"
#include "platform/codec/json.h"
#include "python/bind/asyncio.h"
#include "python/bind/class.h"
#include "python/bind/gil.h"
#include "python/byte_input.h"
#include "python/convert.h"
#include "python/session_ref_serializable.h"
#include "python/session_scope.h"
#include "python/signed_pickle.h"
#include "python/testing/hooks.h"

namespace ploven::py {
namespace {

using engine::SessionRefRegistry;

// Drives a task to its end through block_on, so that a synchronous hook can use the result of an
// engine coroutine as a plain value. The task is moved in and used up, so each one can be waited
// for once.
template <class T>
T wait(rt::Task<T> task) {
  return py::block_on(std::move(task));
}

// Sets the Python error first and then leaves by a C++ exception, which is why it never returns.
// Setting the error needs the interpreter lock, so rebuild calls this only after its unlocked
// block has ended.
[[noreturn]] void raise_runtime_error(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  throw_python_error();
}

// A hook of one or two arguments: f(a) or f(a, b).
template <size_t N>
Bound<N> arguments(const char* name, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  // Built on each call because the name arrives at run time. N has to equal the number of entries
  // in `params`, since `bound` has N slots: kValue goes with 1, kHandleFn with 2.
  const Signature signature(name, params);
  Bound<N> bound;
  if (!signature.bind(args, nargs, kwnames, bound.values)) throw_python_error();
  return bound;
}

// Shared by several hooks of one argument, so rebuild, seal_pickle and intern_type_tag also take
// theirs under the keyword `value`.
constexpr Param kValue[] = {{"value"}};
constexpr Param kTextTrusted[] = {{"text"}, {"trusted"}};
constexpr Param kHandle[] = {{"handle"}};
constexpr Param kHandleFn[] = {{"handle"}, {"fn"}};
constexpr Param kHandleFrame[] = {{"handle"}, {"frame"}};

// The returned shared_ptr is a share of its own in the registry, so the registry stays alive while
// a task works on it, whatever happens to the handle.
std::shared_ptr<SessionRefRegistry> registry_argument(PyObject* handle) {
  return extract_session_registry_handle(handle, "handle");
}

// to_json(value) -> the compact JSON text of py_to_json(value).
Ref to_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("to_json", kValue, args, nargs, kwnames);
  return to_python(std::string_view(codec::to_json_string(py_to_json(bound[0]))));
}

// dict_to_json(value) -> the compact JSON text of py_dict_to_json_object(value).
Ref dict_to_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("dict_to_json", kValue, args, nargs, kwnames);
  return to_python(std::string_view(codec::to_json_string(py_dict_to_json_object(bound[0]))));
}

// from_json(text, trusted) -> json_to_py of the parsed text.
Ref from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<2>("from_json", kTextTrusted, args, nargs, kwnames);
  // The text is parsed before `trusted` is looked at, so with both arguments bad the error is the
  // one about the text.
  const codec::Json value = codec::parse_json(extract_string_view(bound[0], {"from_json", "text"}));
  const Trust trust = extract_bool(bound[1], {"from_json", "trusted"}) ? Trust::Trusted : Trust::Untrusted;
  return json_to_py(value, trust);
}

// seal_pickle(value) -> the bytes `value` (a pickle) sealed under this process's pickle key.
Ref seal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("seal_pickle", kValue, args, nargs, kwnames);
  return to_python_bytes(seal_pickle(extract_byte_input(bound[0], {"seal_pickle", "value"})));
}

// roundtrip(value) -> json_to_py(py_to_json(value)), trusted.
Ref roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("roundtrip", kValue, args, nargs, kwnames);
  // The JSON was made a moment ago from a live value in this process, hence the fixed trusted
  // mode. Use from_json with trusted=False to see the other mode.
  return json_to_py(py_to_json(bound[0]), Trust::Trusted);
}

Ref contextvar(PyObject*) { return session_registry_contextvar(); }

// Each call makes a new, empty registry that the handle then holds, so tests need not share
// entries. The handle is what registry_len, restore, clear and the scope hooks take.
Ref new_registry_handle(PyObject*) { return new_session_registry_handle(std::make_shared<SessionRefRegistry>()); }

Ref registry_len(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("registry_len", kHandle, args, nargs, kwnames);
  auto registry = registry_argument(bound[0]);
  return to_python(static_cast<std::uint64_t>(wait(registry->len())));
}

// registry_frames(handle) -> [(key, tag, frame)] of the serializable entries.
Ref registry_frames(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("registry_frames", kHandle, args, nargs, kwnames);
  // The temporary shared_ptr lives until the end of this statement, that is until wait has
  // returned, so the registry cannot go away under the running task.
  auto entries = wait(registry_argument(bound[0])->serializable_entries());
  Ref list = checked(PyList_New(0));
  for (const auto& [key, serializable] : entries) {
    // The view points into a temporary string that dies at the end of this statement, so it must
    // not be stored in a variable of its own.
    Ref key_text = to_python(std::string_view(key.to_string()));
    Ref tag = to_python(std::string_view(serializable->ploven_type_tag()));
    Ref frame = to_python_bytes(serializable->ploven_serialize());
    Ref row = Ref::steal(PyTuple_Pack(3, key_text.get(), tag.get(), frame.get()));
    // A null row is tested first, so PyList_Append never sees one. The append takes its own
    // reference, and `row` drops the other at the end of each turn.
    if (!row || PyList_Append(list.get(), row.get()) < 0) throw_python_error();
  }
  return list;
}

// intern_type_tag(text) -> the address of the interned copy.
Ref intern_tag(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("intern_type_tag", kValue, args, nargs, kwnames);
  const std::string_view interned = intern_type_tag(extract_string_view(bound[0], {"intern_type_tag", "value"}));
  // The address is returned instead of the text so that a test can tell shared storage from an
  // equal copy: two calls with the same tag give the same number only if both got the same
  // interned characters.
  return to_python(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(interned.data())));
}

// serialize(value) -> (tag, frame) of PySessionRefSerializable::from_object(value).
Ref serialize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("serialize", kValue, args, nargs, kwnames);
  // The tag and the frame come from one serializable, so they describe the same object; an
  // exception from any step leaves before a tuple exists.
  auto serializable = PySessionRefSerializable::from_object(bound[0]);
  Ref tag = to_python(serializable->type_tag());
  Ref frame = to_python_bytes(serializable->ploven_serialize());
  return checked(PyTuple_Pack(2, tag.get(), frame.get()));
}

// Copies the bytes into a vector, so the frame no longer depends on the Python object. The rebuild
// hook needs this, because it reads the frame while the interpreter lock is released.
std::vector<std::uint8_t> frame_argument(PyObject* frame) { return read_byte_input(frame, "frame"); }

// rebuild(frame) -> the rebuilt object; RuntimeError with the SessionRefError text on failure.
Ref rebuild(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("rebuild", kValue, args, nargs, kwnames);
  const std::vector<std::uint8_t> frame = frame_argument(bound[0]);
  // Both results are declared outside the block because they are used only once the lock is held
  // again.
  std::shared_ptr<const engine::SessionRefSerializable> rebuilt;
  std::optional<std::string> failure;
  {
    GilRelease unlocked;  // the rebuild takes the lock itself, as it does on engine threads
    try {
      rebuilt = rebuild_serialized_ref(frame);
    } catch (const engine::SessionRefError& error) {
      // No Python error may be set without the lock, so only the text is kept here and raised
      // after the block. Exceptions of other types are not caught and pass through.
      failure = error.what();
    }
  }
  if (failure) raise_runtime_error(failure->c_str());
  // The cast has no run-time check: it relies on a frame being rebuilt as a
  // PySessionRefSerializable. Ref::borrow takes a new reference, so the object survives `rebuilt`,
  // which is dropped on return.
  return Ref::borrow(std::static_pointer_cast<const PySessionRefSerializable>(rebuilt)->object());
}

// restore(handle, frame) -> key text of a rebuilt entry put back as a resume does.
Ref restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<2>("restore", kHandleFrame, args, nargs, kwnames);
  auto registry = registry_argument(bound[0]);
  // Nothing is caught here, unlike in rebuild, so a SessionRefError leaves this function as it is
  // and the registry is not touched.
  auto rebuilt = rebuild_serialized_ref(frame_argument(bound[1]));
  // The key is new on each call and not read from the frame, so restoring one frame twice goes in
  // under two keys.
  const engine::RegistryKey key = engine::RegistryKey::generate();
  wait(registry->restore_serializable(key, std::move(rebuilt)));
  return to_python(std::string_view(key.to_string()));
}

// insert_foreign(handle) -> key text of an entry that holds no Python object.
Ref insert_foreign(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("insert_foreign", kHandle, args, nargs, kwnames);
  auto registry = registry_argument(bound[0]);
  // The held value is a plain C++ int and not a PyObjectHolder, which lets a test reach the paths
  // that meet an entry without a Python object. The number itself is never read here.
  auto key = wait(registry->insert_default(engine::SessionValue::of(std::make_shared<int>(7))));
  return to_python(std::string_view(key.to_string()));
}

// clear(handle) -> drops every entry.
Ref clear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("clear", kHandle, args, nargs, kwnames);
  // The count that drain yields is passed back as an int.
  return to_python(static_cast<std::uint64_t>(wait(registry_argument(bound[0])->drain())));
}

// An exception raised by `fn` becomes a C++ exception here, so the scopes of the calling hook are
// unwound before the error reaches Python.
Ref call(PyObject* fn) {
  return checked(PyObject_CallNoArgs(fn));
}

// with_thread_registry(handle, fn) -> fn() with the registry bound to this thread.
Ref with_thread_registry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<2>("with_thread_registry", kHandleFn, args, nargs, kwnames);
  // Must be a named local: it has to last through the call below, and its destructor ends the
  // binding also when `fn` raises. An unnamed temporary would be gone before `fn` ran.
  ThreadRegistryScope scope(registry_argument(bound[0]));
  return call(bound[1]);
}

// with_task_registry(handle, fn) -> fn() called inside an engine task whose current registry is set.
Ref with_task_registry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<2>("with_task_registry", kHandleFn, args, nargs, kwnames);
  auto registry = registry_argument(bound[0]);
  // A borrowed pointer is enough, because the caller keeps the arguments alive during the call and
  // wait does not return before the task is done.
  PyObject* fn = bound[1];
  // `fn` is a parameter and not a capture: parameters are copied into the coroutine frame, while
  // captures would stay in the lambda object and depend on its lifetime.
  auto body = [](PyObject* fn) -> rt::Task<Ref> {
    // Takes the lock for the Python call on whichever thread runs the task. It is declared before
    // `result`, so that is destroyed first, still under the lock.
    GilGuard gil;
    Ref result = checked(PyObject_CallNoArgs(fn));
    co_return result;
  };
  return wait(engine::with_current_registry(std::move(registry), body(fn)));
}

// current_registry_is(handle) -> whether current_session_registry() is the handle's registry.
Ref current_registry_is(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<1>("current_registry_is", kHandle, args, nargs, kwnames);
  // Compares pointers, not contents: two empty registries are different. With no current registry
  // the left side is null, and the answer is False for a handle that holds one.
  return to_python_bool(current_session_registry() == registry_argument(bound[0]));
}

// Also used by from_json_times, whose JSON text therefore goes by the keyword `value`.
constexpr Param kValueTimes[] = {{"value"}, {"times"}};

// to_json_times(value, times): py_to_json `times` times (for the benchmark); returns None.
Ref to_json_times(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<2>("to_json_times", kValueTimes, args, nargs, kwnames);
  const std::int64_t times = extract_i64(bound[1], {"to_json_times", "times"});
  // Each result is dropped before the next turn, so memory does not grow with `times`. Zero or a
  // negative count converts nothing.
  for (std::int64_t i = 0; i < times; ++i) (void)py_to_json(bound[0]);
  return none();
}

// from_json_times(text, times): parses once, then json_to_py `times` times (trusted); returns None.
Ref from_json_times(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = arguments<2>("from_json_times", kValueTimes, args, nargs, kwnames);
  const codec::Json value = codec::parse_json(extract_string_view(bound[0], {"from_json_times", "value"}));
  const std::int64_t times = extract_i64(bound[1], {"from_json_times", "times"});
  // The parse stays outside the loop, so the repeated work is the conversion to Python alone.
  for (std::int64_t i = 0; i < times; ++i) (void)json_to_py(value, Trust::Trusted);
  return none();
}

}  // namespace

// The names given here are the ones Python sees and may differ from the C++ ones: clear is
// exported as clear_registry, seal as seal_pickle. CPython reads the part of each docstring before
// the "--" line as the signature shown by inspect, so it has to be kept in step with the Param
// arrays.
std::vector<PyMethodDef> convert_testing_functions() {
  return {
      method<to_json>("to_json", "to_json($module, value)\n--\n\n"),
      method<dict_to_json>("dict_to_json", "dict_to_json($module, value)\n--\n\n"),
      method<from_json>("from_json", "from_json($module, text, trusted)\n--\n\n"),
      method<roundtrip>("roundtrip", "roundtrip($module, value)\n--\n\n"),
      method<seal>("seal_pickle", "seal_pickle($module, value)\n--\n\n"),
      noargs_method<contextvar>("session_registry_contextvar", "session_registry_contextvar($module)\n--\n\n"),
      noargs_method<new_registry_handle>("new_registry_handle", "new_registry_handle($module)\n--\n\n"),
      method<registry_len>("registry_len", "registry_len($module, handle)\n--\n\n"),
      method<registry_frames>("registry_frames", "registry_frames($module, handle)\n--\n\n"),
      method<intern_tag>("intern_type_tag", "intern_type_tag($module, value)\n--\n\n"),
      method<serialize>("serialize", "serialize($module, value)\n--\n\n"),
      method<rebuild>("rebuild", "rebuild($module, value)\n--\n\n"),
      method<restore>("restore", "restore($module, handle, frame)\n--\n\n"),
      method<insert_foreign>("insert_foreign", "insert_foreign($module, handle)\n--\n\n"),
      method<clear>("clear_registry", "clear_registry($module, handle)\n--\n\n"),
      method<with_thread_registry>("with_thread_registry", "with_thread_registry($module, handle, fn)\n--\n\n"),
      method<with_task_registry>("with_task_registry", "with_task_registry($module, handle, fn)\n--\n\n"),
      method<to_json_times>("to_json_times", "to_json_times($module, value, times)\n--\n\n"),
      method<from_json_times>("from_json_times", "from_json_times($module, value, times)\n--\n\n"),
      method<current_registry_is>("current_registry_is", "current_registry_is($module, handle)\n--\n\n"),
  };
}

}  // namespace ploven::py
