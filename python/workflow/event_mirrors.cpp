/*
 * Exposes four engine-side event values to Python: a dynamic event, an envelope pairing an event
 * with its source step, and the request and response of a human-input exchange. Each constructor
 * binds its arguments to a static signature, converts them to C++ values and stores the result in
 * a shared pointer inside the Python instance. The request and response have settable fields, so
 * their accessors go through the instance's borrow flag; the other two have no setters and are
 * read directly. input_response_of is the way back, copying the engine value out of a Python
 * response object.
 */
#include "platform/codec/text.h"
#include "python/workflow/event_mirrors.h"

#include <string>

#include "platform/codec/json_writer.h"
#include "python/add_classes.h"
#include "python/convert.h"
#include "python/error.h"
#include "python/registry.h"
#include "python/workflow/event.h"

namespace ploven::py {

using codec::Json;

namespace {

// Both this and borrow_of cast without a check, so `T` must be the type the instance was made
// with. The reference points into the instance and lasts no longer than `self` does.
template <class T>
T& value_of(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}
template <class T>
BorrowFlag& borrow_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->borrow;
}

// Takes the value by value and moves it into a fresh shared pointer, so each Python object starts
// out as the only owner of its engine value.
template <class T>
Ref construct(PyTypeObject* type, T value) {
  return wrap(type, std::make_shared<T>(std::move(value)));
}

std::string compact(const Json& value) {
  std::string out;
  codec::write_json(out, value);
  return out;
}

// ---- DynamicEvent ----

struct DynamicEventValue {
  engine::DynamicEvent event;
  // Captured at construction so that session-reference markers in the data still resolve when
  // `to_dict` is called later, outside the step that made the event.
  std::shared_ptr<engine::SessionRefRegistry> registry;
};

constexpr Param kDynamicParams[] = {{"event_type"}};
// With var_keywords set, keywords that match no parameter are collected instead of rejected; they
// become the event's data.
constexpr Signature kDynamicSignature("DynamicEvent", kDynamicParams, /*var_keywords=*/true);

// `DynamicEvent("Ping", count=1)` binds "Ping" to the one parameter and leaves {"count":1} as
// extra keywords. The name is required here, whereas `Event` may be built without one.
Ref dynamic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<1> bound = bind_tuple<1>(kDynamicSignature, args, kwargs);
  std::string name = extract_string(bound[0], {"DynamicEvent", "event_type"});
  // Without extra keywords the data is an empty object, so `to_dict` returns `{}` and not None.
  Json data = bound.extra_keywords ? py_dict_to_json_object(bound.extra_keywords.get()) : Json(Json::Object{});
  return construct(type, DynamicEventValue{engine::DynamicEvent(name, std::move(data)), current_session_registry()});
}

Ref dynamic_event_type_getter(PyObject* self) {
  return to_python(value_of<DynamicEventValue>(self).event.event_type());
}

Ref dynamic_to_dict(PyObject* self) {
  const DynamicEventValue& value = value_of<DynamicEventValue>(self);
  // A throwaway record that only carries the registry and the default trust to event_data_to_py,
  // which reads nothing else from it. The data is passed separately by reference, which saves
  // copying it into the record.
  EventRecord view{std::string(), Json(), value.registry};
  return event_data_to_py(view, value.event.data());
}

// A repr slot is called from C, which C++ exceptions must not cross, so the body runs inside
// guarded with null as the failure result. The text comes out as `DynamicEvent('Ping',
// {"count":1})`.
PyObject* dynamic_repr(PyObject* self) {
  return guarded(
      [&] {
        const engine::DynamicEvent& event = value_of<DynamicEventValue>(self).event;
        std::string text = "DynamicEvent('" + std::string(event.event_type()) + "', " + compact(event.data()) + ")";
        return to_python(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& dynamic_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<DynamicEventValue>(
        "DynamicEvent",
        "DynamicEvent(event_type, **kwargs)\n--\n\n"
        "An engine event whose type name is chosen at run time; the keyword arguments are its data.\n\n"
        "Example:\n"
        "    ev = DynamicEvent(\"Ping\", count=1)\n"
        "    ev.to_dict()  # {'count': 1}");
    // Slots are appended, not assigned, so those that instance_spec already put in the list are
    // kept. The other specs below do the same.
    s.slots.push_back(constructor<dynamic_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&dynamic_repr)});
    s.methods = {noargs_method<dynamic_to_dict>("to_dict", "to_dict($self)\n--\n\nConvert the event data to a Python dict.")};
    s.properties = {property<dynamic_event_type_getter>("event_type", "The event type name.")};
    using namespace stub;
    s.stub = {constructor({{"event_type", str()}, {"kwargs", object()}}), method("to_dict", {}, dict(str(), any())),
              attr("event_type", str())};
    return s;
  }();
  return spec;
}

// ---- EventEnvelope ----

struct EnvelopeValue {
  // A snapshot of the wrapped event's name, data, registry pointer and trust flag. The registry is
  // shared with the original event; the name and data are not, so later changes to that event do
  // not show here.
  EventRecord record;
  std::optional<std::string> source_step;
};

constexpr Param kEnvelopeParams[] = {{"event"}, {"source_step", false}};
constexpr Signature kEnvelopeSignature("EventEnvelope", kEnvelopeParams);

Ref envelope_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<2> bound = bind_tuple<2>(kEnvelopeSignature, args, kwargs);
  // Any subclass of `Event` is accepted, but only its record is kept; the object's class and any
  // attributes set on the instance stay behind.
  EventObject* event = as_event(bound[0]);
  if (event == nullptr) throw_wrong_type({"EventEnvelope", "event"}, "Event", bound[0]);
  std::optional<std::string> source =
      extract_optional(bound[1], [](PyObject* v) { return extract_string(v, {"EventEnvelope", "source_step"}); });
  // The borrow is taken after both arguments are converted, so it covers only the copy of the
  // record.
  BorrowFlag::Guard reading(event->borrow, false);
  return construct(type, EnvelopeValue{event->record, std::move(source)});
}

// Each read builds another plain `Event`, so `env.event is env.event` is false and changing the
// returned object leaves the envelope as it was. A wrapped `Greet` comes back as class `Event`
// with the type name "Greet".
Ref envelope_event(PyObject* self) { return new_event(value_of<EnvelopeValue>(self).record); }
Ref envelope_event_type(PyObject* self) {
  return to_python(std::string_view(value_of<EnvelopeValue>(self).record.event_type));
}
Ref envelope_source_step(PyObject* self) {
  const auto& source = value_of<EnvelopeValue>(self).source_step;
  return source ? to_python(std::string_view(*source)) : none();
}

PyObject* envelope_repr(PyObject* self) {
  return guarded(
      [&] {
        const EnvelopeValue& value = value_of<EnvelopeValue>(self);
        // An envelope built as `EventEnvelope(StopEvent(result=1))` prints
        // `EventEnvelope(event_type='ploven::StopEvent', source_step=None)`. The data is left out;
        // a present step name is quoted inside `Some(...)`.
        std::string text = "EventEnvelope(event_type='" + value.record.event_type + "', source_step=" +
                           (value.source_step ? "Some(" + codec::debug_quoted(*value.source_step) + ")" : "None") + ")";
        return to_python(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& envelope_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<EnvelopeValue>(
        "EventEnvelope",
        "EventEnvelope(event, source_step=None)\n--\n\n"
        "An event together with the name of the step that produced it.\n\n"
        "Example:\n"
        "    env = EventEnvelope(StopEvent(result=1), source_step=\"finish\")\n"
        "    env.event.to_dict()  # {'result': 1}");
    s.slots.push_back(constructor<envelope_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&envelope_repr)});
    s.properties = {property<envelope_event>("event", "A new `Event` holding a copy of the wrapped event."),
                    property<envelope_event_type>("event_type", "The wrapped event's type name."),
                    property<envelope_source_step>("source_step", "The producing step's name, or None.")};
    using namespace stub;
    s.stub = {constructor({{"event", own("Event")}, {"source_step", optional(str())}}), attr("event", own("Event")),
              attr("event_type", str()), attr("source_step", optional(str()))};
    return s;
  }();
  return spec;
}

// ---- InputRequestEvent ----

constexpr Param kRequestParams[] = {{"request_id"}, {"prompt", false}, {"metadata", false}};
constexpr Signature kRequestSignature("InputRequestEvent", kRequestParams);

Ref request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<3> bound = bind_tuple<3>(kRequestSignature, args, kwargs);
  std::string request_id = extract_string(bound[0], {"InputRequestEvent", "request_id"});
  // A missing prompt is stored as an empty string, so the `prompt` attribute reads back as "" and
  // not None.
  std::string prompt = extract_optional(bound[1], [](PyObject* v) {
                         return extract_string(v, {"InputRequestEvent", "prompt"});
                       }).value_or(std::string());
  // Stays null when metadata is omitted or None, which the getter reports as None. An empty dict
  // is kept as an empty object, so it reads back as `{}` and the two cases remain distinct.
  Json metadata;
  if (bound[2] != nullptr && bound[2] != Py_None) {
    // Dict subclasses pass this check; a list or a string is a TypeError even though it could be
    // written as JSON.
    if (!PyDict_Check(bound[2])) throw_wrong_type({"InputRequestEvent", "metadata"}, "dict", bound[2]);
    metadata = py_dict_to_json_object(bound[2]);
  }
  return construct(type, engine::InputRequestEvent(std::move(request_id), std::move(prompt), std::move(metadata)));
}

Ref request_id_of_request(PyObject* self) {
  // The view handed to to_python points into the stored string, so the shared borrow has to last
  // until the Python string has been made. The other string getters rely on the same thing.
  BorrowFlag::Guard reading(borrow_of<engine::InputRequestEvent>(self), false);
  return to_python(std::string_view(value_of<engine::InputRequestEvent>(self).request_id));
}
void set_request_id_of_request(PyObject* self, PyObject* value) {
  // Converted before the exclusive borrow is taken, so a value of the wrong type leaves the id
  // unchanged. The other setters keep this order.
  std::string text = extract_string(value, {"InputRequestEvent", "request_id"});
  BorrowFlag::Guard writing(borrow_of<engine::InputRequestEvent>(self), true);
  value_of<engine::InputRequestEvent>(self).request_id = std::move(text);
}
Ref prompt_of_request(PyObject* self) {
  BorrowFlag::Guard reading(borrow_of<engine::InputRequestEvent>(self), false);
  return to_python(std::string_view(value_of<engine::InputRequestEvent>(self).prompt));
}
void set_prompt_of_request(PyObject* self, PyObject* value) {
  std::string text = extract_string(value, {"InputRequestEvent", "prompt"});
  BorrowFlag::Guard writing(borrow_of<engine::InputRequestEvent>(self), true);
  value_of<engine::InputRequestEvent>(self).prompt = std::move(text);
}
Ref metadata_of_request(PyObject* self) {
  BorrowFlag::Guard reading(borrow_of<engine::InputRequestEvent>(self), false);
  const Json& metadata = value_of<engine::InputRequestEvent>(self).metadata;
  // The result is built anew from the JSON on each read, so editing the returned dict does not
  // alter the request, and there is no setter to store it back. No registry is recorded with a
  // request, so any session-reference marker is converted under whichever registry is current at
  // the time of the read.
  return metadata.is_null() ? none() : json_to_py(metadata, Trust::Trusted);
}

PyObject* request_repr(PyObject* self) {
  return guarded(
      [&] {
        BorrowFlag::Guard reading(borrow_of<engine::InputRequestEvent>(self), false);
        const auto& request = value_of<engine::InputRequestEvent>(self);
        // Missing metadata prints as JSON null: `InputRequestEvent("a")` gives
        // `InputRequestEvent(request_id='a', prompt='', metadata=null)`.
        std::string text = "InputRequestEvent(request_id='" + request.request_id + "', prompt='" + request.prompt +
                           "', metadata=" + compact(request.metadata) + ")";
        return to_python(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& request_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<engine::InputRequestEvent>(
        "InputRequestEvent",
        "InputRequestEvent(request_id, prompt=None, metadata=None)\n--\n\n"
        "A request for human input; a run that emits one pauses until the caller answers it with\n"
        "`WorkflowHandler.respond_to_input`.\n\n"
        "Example:\n"
        "    InputRequestEvent(\"approve-1\", prompt=\"Ship it?\", metadata={\"draft\": 3})");
    s.slots.push_back(constructor<request_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&request_repr)});
    s.properties = {property<request_id_of_request, set_request_id_of_request>("request_id", "The request's id."),
                    property<prompt_of_request, set_prompt_of_request>("prompt", "The text shown to the person."),
                    property<metadata_of_request>("metadata", "Extra data for the request, or None.")};
    using namespace stub;
    s.stub = {constructor({{"request_id", str()},
                           {"prompt", optional(str())},
                           {"metadata", optional(dict(str(), object()))}}),
              attr("request_id", str()), attr("prompt", str()), attr("metadata", optional(dict(str(), any())))};
    return s;
  }();
  return spec;
}

// ---- InputResponseEvent ----

constexpr Param kResponseParams[] = {{"request_id"}, {"response"}};
constexpr Signature kResponseSignature("InputResponseEvent", kResponseParams);

Ref response_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<2> bound = bind_tuple<2>(kResponseSignature, args, kwargs);
  std::string request_id = extract_string(bound[0], {"InputResponseEvent", "request_id"});
  // Unlike the request's metadata, the response is not limited to a dict: whatever py_to_json can
  // convert is accepted. The conversion happens once, here, so later changes to the Python object
  // do not reach the event.
  Json response = py_to_json(bound[1]);
  return construct(type, engine::InputResponseEvent(std::move(request_id), std::move(response)));
}

Ref request_id_of_response(PyObject* self) {
  BorrowFlag::Guard reading(borrow_of<engine::InputResponseEvent>(self), false);
  return to_python(std::string_view(value_of<engine::InputResponseEvent>(self).request_id));
}
void set_request_id_of_response(PyObject* self, PyObject* value) {
  std::string text = extract_string(value, {"InputResponseEvent", "request_id"});
  BorrowFlag::Guard writing(borrow_of<engine::InputResponseEvent>(self), true);
  value_of<engine::InputResponseEvent>(self).request_id = std::move(text);
}
Ref response_of_response(PyObject* self) {
  BorrowFlag::Guard reading(borrow_of<engine::InputResponseEvent>(self), false);
  // Converted afresh on each read, like the request's metadata, so changes to a returned list or
  // dict are not written back. Only `request_id` can be reassigned on a response.
  return json_to_py(value_of<engine::InputResponseEvent>(self).response, Trust::Trusted);
}

PyObject* response_repr(PyObject* self) {
  return guarded(
      [&] {
        BorrowFlag::Guard reading(borrow_of<engine::InputResponseEvent>(self), false);
        const auto& response = value_of<engine::InputResponseEvent>(self);
        std::string text =
            "InputResponseEvent(request_id='" + response.request_id + "', response=" + compact(response.response) + ")";
        return to_python(text).release();
      },
      static_cast<PyObject*>(nullptr));
}

const ClassSpec& response_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<engine::InputResponseEvent>(
        "InputResponseEvent",
        "InputResponseEvent(request_id, response)\n--\n\n"
        "The answer to an input request, delivered to the steps that accept\n"
        "\"ploven::InputResponseEvent\".\n\n"
        "Example:\n"
        "    await handler.respond_to_input(InputResponseEvent(\"approve-1\", {\"ok\": True}))");
    s.slots.push_back(constructor<response_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&response_repr)});
    s.properties = {property<request_id_of_response, set_request_id_of_response>("request_id", "The answered request's id."),
                    property<response_of_response>("response", "The response value.")};
    using namespace stub;
    s.stub = {constructor({{"request_id", str()}, {"response", object()}}), attr("request_id", str()),
              attr("response", any())};
    return s;
  }();
  return spec;
}

}  // namespace

// Each slot is given only the address of its spec function, and each spec is a function-local
// static, so no spec is built during static initialization.
TypeSlot dynamic_event_type(&dynamic_spec);
TypeSlot event_envelope_type(&envelope_spec);
TypeSlot input_request_event_type(&request_spec);
TypeSlot input_response_event_type(&response_spec);

// Hands C++ callers their own copy of the response, which stays valid after the Python object is
// changed or freed. An object of another class gives an empty optional, leaving the caller to
// decide whether that is an error.
std::optional<engine::InputResponseEvent> input_response_of(PyObject* object) {
  auto* instance = instance_of<engine::InputResponseEvent>(object, input_response_event_type.get());
  if (instance == nullptr) return std::nullopt;
  // Held until the copy in the return statement is complete, so the id and the response are read
  // under one borrow.
  BorrowFlag::Guard reading(instance->borrow, false);
  return *instance->value;
}

void add_event_mirror_classes(PyObject* module) {
  module_add_classes(module, {&dynamic_event_type, &event_envelope_type, &input_request_event_type,
                              &input_response_event_type});
}

}  // namespace ploven::py
