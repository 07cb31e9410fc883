#pragma once
// The events that move through a workflow run: the EngineEvent interface, the built-in event types,
// DynamicEvent (events defined outside the engine, e.g. by Python) and the queue element EventEnvelope.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "engine/events/event_registry.h"
#include "platform/codec/json.h"
#include "platform/codec/time.h"
#include "platform/codec/uuid.h"

namespace ploven::engine {

/// Every event implements this. Events are immutable once built, so a const event may be shared and read
/// from any thread; a copy is made explicitly with clone_boxed.
class EngineEvent {
 public:
  virtual ~EngineEvent() = default;

  /// The structure form "Name { field: value, .. }"; the alternate form puts one field per line.
  virtual void debug(std::string& out, bool alternate) const = 0;
  std::string debug_string(bool alternate = false) const;

  /// The type name: interned text (intern_event_type) that lives for the process.
  virtual std::string_view event_type() const = 0;
  virtual EventPtr clone_boxed() const = 0;
  /// The JSON form; never fails.
  virtual codec::Json to_json() const = 0;
  /// A new reference to the event's foreign payload; empty for every built-in type.
  virtual NativePayload native_payload() const { return nullptr; }

 protected:
  EngineEvent() = default;
  EngineEvent(const EngineEvent&) = default;
  EngineEvent& operator=(const EngineEvent&) = default;
};

/// An event shared read-only between the receivers of a run's event stream.
using SharedEvent = std::shared_ptr<const EngineEvent>;

/// The event as concrete type T (exact type identity), or nullptr.
template <class T>
const T* event_cast(const EngineEvent& event) noexcept {
  return typeid(event) == typeid(T) ? static_cast<const T*>(&event) : nullptr;
}

/// The built-in type names, interned.
namespace event_names {
std::string_view start();           // "ploven::StartEvent"
std::string_view stop();            // "ploven::StopEvent"
std::string_view input_request();   // "ploven::InputRequestEvent"
std::string_view input_response();  // "ploven::InputResponseEvent"
std::string_view progress();        // "ploven::ProgressEvent"
std::string_view stream_end();      // "ploven::StreamEnd"
std::string_view lifecycle();       // "ploven::lifecycle"
}  // namespace event_names

/// The first event of a run; `data` is the run's input. JSON form {"data": data}.
class StartEvent final : public EngineEvent {
 public:
  explicit StartEvent(codec::Json data = {}) : data(std::move(data)) {}
  void debug(std::string& out, bool alternate) const override;
  std::string_view event_type() const override { return event_names::start(); }
  EventPtr clone_boxed() const override { return std::make_unique<StartEvent>(*this); }
  codec::Json to_json() const override;

  codec::Json data;
};

/// The event that ends a run; `result` is its outcome. JSON form {"result": result}.
class StopEvent final : public EngineEvent {
 public:
  explicit StopEvent(codec::Json result = {}) : result(std::move(result)) {}
  void debug(std::string& out, bool alternate) const override;
  std::string_view event_type() const override { return event_names::stop(); }
  EventPtr clone_boxed() const override { return std::make_unique<StopEvent>(*this); }
  codec::Json to_json() const override;

  /// Reads {"result": r, ...} or [r]; nullopt for any other shape.
  static std::optional<StopEvent> from_json(const codec::Json& value);

  codec::Json result;
};

/// A step's request for human input; the run pauses until it is answered (unless an input handler
/// answers it). JSON form {"metadata", "prompt", "request_id"}.
class InputRequestEvent final : public EngineEvent {
 public:
  InputRequestEvent(std::string request_id, std::string prompt, codec::Json metadata = {})
      : request_id(std::move(request_id)), prompt(std::move(prompt)), metadata(std::move(metadata)) {}
  void debug(std::string& out, bool alternate) const override;
  std::string_view event_type() const override { return event_names::input_request(); }
  EventPtr clone_boxed() const override { return std::make_unique<InputRequestEvent>(*this); }
  codec::Json to_json() const override;

  /// Reads {"request_id": string, "prompt": string, "metadata": any, ...} or a 3-element array.
  static std::optional<InputRequestEvent> from_json(const codec::Json& value);

  std::string request_id;
  std::string prompt;
  codec::Json metadata;
};

/// The answer to an input request. JSON form {"request_id", "response"}.
class InputResponseEvent final : public EngineEvent {
 public:
  InputResponseEvent(std::string request_id, codec::Json response)
      : request_id(std::move(request_id)), response(std::move(response)) {}
  void debug(std::string& out, bool alternate) const override;
  std::string_view event_type() const override { return event_names::input_response(); }
  EventPtr clone_boxed() const override { return std::make_unique<InputResponseEvent>(*this); }
  codec::Json to_json() const override;

  std::string request_id;
  codec::Json response;
};

/// An event whose type is defined outside the engine, known by name. It may carry a native payload (the
/// foreign object it was built from); its JSON form is then computed once, on first request, through the
/// native-serializer hook, and shared by all its clones.
class DynamicEvent final : public EngineEvent {
 public:
  DynamicEvent(std::string_view event_type, codec::Json data);
  DynamicEvent(std::string_view event_type, codec::Json data, NativePayload native);
  /// For a name that is already interned (intern_event_type's result, or an event's event_type()):
  /// skips the interning lookup.
  struct Interned {
    std::string_view name;
  };
  DynamicEvent(Interned event_type, codec::Json data, NativePayload native = nullptr);

  void debug(std::string& out, bool alternate) const override;
  std::string_view event_type() const override { return event_type_; }
  EventPtr clone_boxed() const override { return std::make_unique<DynamicEvent>(*this); }
  codec::Json to_json() const override;
  NativePayload native_payload() const override { return native_; }

  const codec::Json& data() const noexcept { return data_; }

 private:
  struct JsonCache {
    std::once_flag once;
    codec::Json value;
  };
  std::string_view event_type_;  // interned
  codec::Json data_;
  std::shared_ptr<JsonCache> cache_;  // present exactly when native_ is
  NativePayload native_;
};

/// The end-of-stream marker: a DynamicEvent "ploven::StreamEnd" with null data.
SharedEvent make_stream_end_event();

/// The element of a run's event queue: the event, the step (or engine origin) that produced it, and
/// this enqueueing's id and UTC time. Move-only.
struct EventEnvelope {
  EventPtr event;
  std::optional<std::string> source_step;
  codec::Uuid event_id;
  codec::UtcTime enqueued_at;

  /// Wraps `event` with a fresh version-4 id and the current time.
  static EventEnvelope wrap(EventPtr event, std::optional<std::string> source_step = std::nullopt);
};

/// Registers the built-in deserializers of "ploven::StopEvent" and "ploven::InputRequestEvent", each once
/// per process. The event loop calls this; so may anyone who needs them earlier.
void ensure_stop_event_deserializer();
void ensure_input_request_deserializer();

}  // namespace ploven::engine
