#pragma once
// The storage tiers behind `Context.set`/`get` and `ctx.state`: a stored value takes the first tier that
// keeps it exactly — a typed state object (field by field), raw bytes, JSON, pickled bytes, or a live
// reference in the run's session-reference registry — and a store replaces every other stored form of
// its key, so `get` always returns what was stored last.
//
// Each operation exists as a task that owns its arguments and takes the interpreter lock only for its
// Python work; as a call made "here" with the lock held, which goes as far as it can without waiting (at
// once, when the run state's lock is free) and gives the task that finishes it otherwise (for the method
// pairs, python/method_forms.h); and as a blocking call that waits for that rest with the lock released.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state/context.h"
#include "platform/codec/json.h"
#include "platform/runtime/task.h"
#include "python/bind/asyncio.h"
#include "python/bind/ref.h"

namespace ploven::py {

/// The suffix of the key under which a typed state object's meta record is kept.
inline constexpr std::string_view kTypedMetaSuffix = ".__ploven_meta__";

/// The outcome of classifying one value for the store: which tier takes it and what its write needs —
/// the state value (bytes, JSON or pickled bytes) or the object itself (typed or live). Move-only.
struct StateTier {
  enum class Kind : std::uint8_t { Typed, Bytes, Json, Pickled, Live };
  Kind kind;
  engine::StateValue value;  // Bytes, Json, Pickled
  Ref object;                // Typed, Live

  bool persistable() const noexcept { return kind != Kind::Typed && kind != Kind::Live; }
};

/// The value as JSON when JSON keeps it exactly (so that loading it gives back an equal value of the
/// same built-in kind): None, bool, integers within unsigned or signed 64 bits, finite floats, str, and
/// lists, tuples and str-keyed dicts of such values (containers come back as list and dict). Anything
/// else — a larger integer, a Decimal, a NaN, a dict with a key that is not a str, a dict shaped like a
/// session-reference or pickled-value marker — gives nullopt. Interpreter lock held; raises nothing.
std::optional<codec::Json> py_to_plain_json(PyObject* value);

/// The tier of `value`: typed, bytes, JSON, pickled (when `pickle.dumps` returns) or live (when it
/// raises). Interpreter lock held; throws PythonError when `pickle` cannot be imported or `pickle.dumps`
/// returns something that is not bytes-like.
StateTier classify_state_value(PyObject* value);

/// The edits that make `value` the only stored form of `key`. Runs the Python work of the store
/// (classification, pickling, a typed object's field stores); writes nothing. Interpreter lock held;
/// throws PythonError.
std::vector<engine::StateEdit> plan_state_store(const engine::Context& context, const std::string& key,
                                                PyObject* value);

/// Applies the edits of a store: at once when the run state's lock is free and no live object is
/// involved, else the task that does. A full registry raises RuntimeError and changes nothing. Lock held.
Progress<void> apply_state_edits_here(const engine::Context& context, std::vector<engine::StateEdit> edits);
/// The same, waiting with the interpreter lock released when need be. Lock held.
void apply_state_edits_now(const engine::Context& context, std::vector<engine::StateEdit> edits);
/// The same as a task (interpreter lock not held).
rt::Task<void> apply_state_edits(engine::Context context, std::vector<engine::StateEdit> edits);

/// The store, made here: the Python work, then the edits when they need not wait. Lock held.
Progress<void> store_state_value_here(const engine::Context& context, const std::string& key, PyObject* value);
/// The store, made now with the interpreter lock held.
void store_state_value_now(const engine::Context& context, const std::string& key, PyObject* value);

/// Whether the entry read under a key's meta key holds a typed object's meta record (any JSON value).
bool holds_typed_meta(const engine::StateEntry& meta_entry);

/// A state value back in its Python form: JSON converted (this process's own data, so pickled-value
/// markers inside it are trusted; wide unsigned integers stay exact), bytes as `bytes`, pickled bytes
/// through `pickle.loads` when their seal verifies (ValueError when it does not). Interpreter lock held;
/// throws PythonError.
Ref state_value_to_object(const engine::StateValue& value);
/// A new `bytes` holding `bytes`. Interpreter lock held.
Ref new_bytes(const std::vector<std::uint8_t>& bytes);

/// The load of `key` from what was read under its meta key and under the key itself: the typed object
/// the meta record describes, else the state value, else the live object, else None. A task; the
/// entries must outlive it (the caller awaits it at once).
rt::Task<Ref> load_from_entries(engine::Context context, std::string key, const engine::StateEntry& meta,
                                const engine::StateEntry& entry);

/// The load: the object stored under `key` (None when nothing is), looking at a typed object's meta
/// record first, then the state value, then the live object. A task (interpreter lock not held).
rt::Task<Ref> state_payload_to_py_object(engine::Context context, std::string key);
/// The load, made here: at once when the run state's lock is free and no typed or live object is
/// involved. Lock held.
Progress<Ref> load_state_value_here(const engine::Context& context, const std::string& key);
/// The load, made now with the interpreter lock held.
Ref load_state_value_now(const engine::Context& context, const std::string& key);

/// The default rule: `loaded` unless it is None, then `default_value` (None when absent). Lock held.
Ref or_default(Ref loaded, PyObject* default_value);

/// The bytes stored under `key` when its state value is of the bytes kind. Here or now, lock held.
Progress<std::optional<std::vector<std::uint8_t>>> load_bytes_here(const engine::Context& context,
                                                                   const std::string& key);
std::optional<std::vector<std::uint8_t>> load_bytes_now(const engine::Context& context, const std::string& key);
/// `data` as the only stored form of `key`, of the bytes kind. Here or now, lock held.
Progress<void> store_bytes_here(const engine::Context& context, const std::string& key, std::vector<std::uint8_t> data);
void store_bytes_now(const engine::Context& context, const std::string& key, std::vector<std::uint8_t> data);
/// The edits that make `data` the only stored form of `key`.
std::vector<engine::StateEdit> bytes_store_edits(const std::string& key, std::vector<std::uint8_t> data);

}  // namespace ploven::py
