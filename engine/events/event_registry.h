#pragma once
// Process-wide facilities for event types known only by name: the interning table (names that live for
// the process, so comparing them is a pointer compare), the deserializer registry (JSON back to a typed
// event) and the native-serializer hook (the JSON form of a DynamicEvent's foreign payload).
// All are created on first use, never torn down, and safe to call from any thread.

#include <memory>
#include <optional>
#include <string_view>

#include "platform/codec/json.h"

namespace ploven::engine {

class EngineEvent;
using EventPtr = std::unique_ptr<EngineEvent>;
/// A shared handle to a foreign object (e.g. the Python object an event was built from). The engine
/// never looks inside.
using NativePayload = std::shared_ptr<void>;

/// Text equal to `name` that lives for the rest of the process. Equal names always yield the very same
/// text object, so two interned names are equal exactly when their data pointers are.
std::string_view intern_event_type(std::string_view name);

/// Rebuilds a typed event from its JSON form; nullptr means "not a valid form of that event".
using EventDeserializer = EventPtr (*)(codec::Json data);

/// Registers `deserializer` under `name` (text that lives for the process); the last registration wins.
void register_event_deserializer_entry(std::string_view name, EventDeserializer deserializer);

/// The event the deserializer registered under `name` builds from a copy of `data`; nullptr when none is
/// registered or it rejects the value. No registry lock is held while the deserializer runs.
EventPtr try_deserialize_with_registry(std::string_view name, const codec::Json& data);

/// Turns a DynamicEvent's native payload into JSON, or nothing.
using NativeSerializer = std::optional<codec::Json> (*)(const NativePayload& payload);

/// Installs the hook unless one is installed already (the first registration wins).
void register_native_serializer(NativeSerializer hook);

/// The installed hook, or nullptr.
NativeSerializer native_serializer() noexcept;

}  // namespace ploven::engine
