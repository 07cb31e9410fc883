/*
 * Gives the built-in events and DynamicEvent their debug text and JSON forms, reads stop and
 * input-request events back from JSON, and wraps events for the queue. Reading back goes through
 * the registry: the ensure functions register a small adapter under the interned type name, and
 * the adapter calls from_json and moves the result to the heap. A static initializer at the end
 * runs this setup and creates the type names at load. DynamicEvent alone has state that changes
 * after construction, a JSON cache its clones share and the first to_json call fills.
 */
#include "engine/events/events.h"

#include <mutex>

#include "engine/core/debug_text.h"
#include "engine/events/event_id.h"
#include "platform/core/error.h"

namespace ploven::engine {

using codec::Json;

std::string EngineEvent::debug_string(bool alternate) const {
  std::string out;
  debug(out, alternate);
  return out;
}

namespace event_names {
namespace {
// Each function below keeps the interned view in a local static, so the shared table is searched
// on the first call and later calls just return the view. The language makes that first
// initialization run once even when threads race for it.
std::string_view interned(const char* name) { return intern_event_type(name); }
}  // namespace
std::string_view start() { static const auto name = interned("ploven::StartEvent"); return name; }
std::string_view stop() { static const auto name = interned("ploven::StopEvent"); return name; }
std::string_view input_request() { static const auto name = interned("ploven::InputRequestEvent"); return name; }
std::string_view input_response() { static const auto name = interned("ploven::InputResponseEvent"); return name; }
std::string_view progress() { static const auto name = interned("ploven::ProgressEvent"); return name; }
std::string_view stream_end() { static const auto name = interned("ploven::StreamEnd"); return name; }
std::string_view lifecycle() { static const auto name = interned("ploven::lifecycle"); return name; }
}  // namespace event_names

// ---- StartEvent / StopEvent ----

void StartEvent::debug(std::string& out, bool alternate) const {
  DebugStruct s(out, "StartEvent", alternate);
  s.field("data") += data.debug();
  s.finish();
}

// Copies the data into the new object, so the event is unchanged and the caller owns an
// independent value.
Json StartEvent::to_json() const {
  Json::Object object;
  object.insert_or_assign("data", data);
  return Json(std::move(object));
}

void StopEvent::debug(std::string& out, bool alternate) const {
  DebugStruct s(out, "StopEvent", alternate);
  s.field("result") += result.debug();
  s.finish();
}

Json StopEvent::to_json() const {
  Json::Object object;
  object.insert_or_assign("result", result);
  return Json(std::move(object));
}

// Unknown keys are ignored, but "result" must be present: {"result": null} gives an event with a
// null result, while {} gives nullopt. In array form [7] gives the result 7, and [] or [1, 2] is
// rejected.
std::optional<StopEvent> StopEvent::from_json(const Json& value) {
  if (value.is_object()) {
    const Json* result = value.as_object().find("result");
    if (result == nullptr) return std::nullopt;
    return StopEvent(*result);
  }
  if (value.is_array() && value.as_array().size() == 1) return StopEvent(value.as_array()[0]);
  return std::nullopt;
}

// ---- input events ----

void InputRequestEvent::debug(std::string& out, bool alternate) const {
  DebugStruct s(out, "InputRequestEvent", alternate);
  // field() returns the string to append the value to. Plain strings go through the quoting
  // helper, while JSON values bring their own debug text.
  append_debug_quoted(s.field("request_id"), request_id);
  append_debug_quoted(s.field("prompt"), prompt);
  s.field("metadata") += metadata.debug();
  s.finish();
}

Json InputRequestEvent::to_json() const {
  Json::Object object;
  object.insert_or_assign("request_id", request_id);
  object.insert_or_assign("prompt", prompt);
  object.insert_or_assign("metadata", metadata);
  return Json(std::move(object));
}

// Both accepted shapes are first reduced to three pointers into `value`, so one set of checks
// serves them both. Nothing is copied until the checks have passed.
std::optional<InputRequestEvent> InputRequestEvent::from_json(const Json& value) {
  const Json* request_id = nullptr;
  const Json* prompt = nullptr;
  const Json* metadata = nullptr;
  if (value.is_object()) {
    const auto& object = value.as_object();
    request_id = object.find("request_id");
    prompt = object.find("prompt");
    metadata = object.find("metadata");
  } else if (value.is_array() && value.as_array().size() == 3) {
    const auto& items = value.as_array();
    // The array form is positional: request_id, prompt, metadata. This order is part of the
    // accepted format and differs from the sorted key order of the object form.
    request_id = &items[0];
    prompt = &items[1];
    metadata = &items[2];
  }
  // Any other shape leaves the pointers null and ends here. Metadata may be any JSON value, null
  // included, but its key can't be left out, although the constructor has a default for it.
  if (request_id == nullptr || prompt == nullptr || metadata == nullptr) return std::nullopt;
  if (!request_id->is_string() || !prompt->is_string()) return std::nullopt;
  return InputRequestEvent(request_id->as_string(), prompt->as_string(), *metadata);
}

void InputResponseEvent::debug(std::string& out, bool alternate) const {
  DebugStruct s(out, "InputResponseEvent", alternate);
  append_debug_quoted(s.field("request_id"), request_id);
  s.field("response") += response.debug();
  s.finish();
}

Json InputResponseEvent::to_json() const {
  Json::Object object;
  object.insert_or_assign("request_id", request_id);
  object.insert_or_assign("response", response);
  return Json(std::move(object));
}

// ---- DynamicEvent ----

DynamicEvent::DynamicEvent(std::string_view event_type, Json data)
    : event_type_(intern_event_type(event_type)), data_(std::move(data)) {}

// Interns the name, then delegates, so the cache rule is kept in one constructor.
DynamicEvent::DynamicEvent(std::string_view event_type, Json data, NativePayload native)
    : DynamicEvent(Interned{intern_event_type(event_type)}, std::move(data), std::move(native)) {}

DynamicEvent::DynamicEvent(Interned event_type, Json data, NativePayload native)
    : event_type_(event_type.name), data_(std::move(data)), native_(std::move(native)) {
  // A null payload gets no cache, and to_json relies on that to tell the two cases apart. The
  // cache sits behind a shared_ptr because a once_flag can't be copied, while clone_boxed needs
  // the copy constructor.
  if (native_) cache_ = std::make_shared<JsonCache>();
}

void DynamicEvent::debug(std::string& out, bool alternate) const {
  DebugStruct s(out, "DynamicEvent", alternate);
  append_debug_quoted(s.field("event_type"), event_type_);
  s.field("data") += data_.debug();
  // The output is marked as incomplete because the payload and the cache are not printed.
  s.finish(/*elided=*/true);
}

Json DynamicEvent::to_json() const {
  // With no payload there is nothing to convert, so `data_` is already the JSON form.
  if (!cache_) return data_;
  // Clones share the cache, so the hook runs at most once for an event and all its copies.
  std::call_once(cache_->once, [this] {
    std::optional<Json> converted;
    if (NativeSerializer hook = native_serializer()) converted = hook(native_);
    // Falls back to `data_` when no hook is installed or the hook returns nothing. The fallback is
    // cached too: a hook installed after this point has no effect on this event or its clones.
    cache_->value = converted ? std::move(*converted) : data_;
  });
  // Needs no lock: call_once returns after the value is written and makes that write visible to
  // each caller, and nothing writes it again.
  return cache_->value;
}

SharedEvent make_stream_end_event() {
  return std::make_shared<const DynamicEvent>(DynamicEvent::Interned{event_names::stream_end()}, Json());
}

// ---- envelope and built-in deserializers ----

EventEnvelope EventEnvelope::wrap(EventPtr event, std::optional<std::string> source_step) {
  // The id and time belong to this wrapping, not to the event, so wrapping a clone gives it a new
  // id and time. `event` is taken over without a null check.
  return EventEnvelope{std::move(event), std::move(source_step), fresh_event_id(), codec::UtcTime::now()};
}

namespace {

// Adapts from_json to the registry's function type: an empty optional becomes nullptr, which the
// registry's callers read as a rejected value.
EventPtr deserialize_stop_event(Json data) {
  auto event = StopEvent::from_json(data);
  return event ? std::make_unique<StopEvent>(std::move(*event)) : nullptr;
}

EventPtr deserialize_input_request_event(Json data) {
  auto event = InputRequestEvent::from_json(data);
  return event ? std::make_unique<InputRequestEvent>(std::move(*event)) : nullptr;
}

}  // namespace

// The registry lets the last registration win, so the once_flag matters: repeated calls don't
// overwrite a deserializer that someone registered under this name in the meantime.
void ensure_stop_event_deserializer() {
  static std::once_flag once;
  std::call_once(once, [] { register_event_deserializer_entry(event_names::stop(), deserialize_stop_event); });
}

void ensure_input_request_deserializer() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_event_deserializer_entry(event_names::input_request(), deserialize_input_request_event);
  });
}

namespace {

// The names and the built-in deserializers are made as the module loads (platform/runtime/fork.h): the
// runtime's threads are the first to ask for them, as the process's first runs go.
[[maybe_unused]] const bool made_at_load = [] {
  // Calling a name function is enough to initialize its static. One left out of this list would
  // still work, but would be created on its first use instead of at load.
  for (auto name : {event_names::start, event_names::stop, event_names::input_request, event_names::input_response,
                    event_names::progress, event_names::stream_end, event_names::lifecycle}) {
    (void)name();
  }
  ensure_stop_event_deserializer();
  ensure_input_request_deserializer();
  return true;
}();

}  // namespace

}  // namespace ploven::engine
