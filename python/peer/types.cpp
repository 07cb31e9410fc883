/*
 * Defines the Python record classes for peer requests, responses and ref descriptors. Each
 * instance holds a shared_ptr to one C++ wire struct; constructors fill such a struct from checked
 * arguments, properties convert its fields to Python on each read, and JSON fields stay text until
 * a method decodes them. No code here changes a struct once it is wrapped, so the objects act as
 * read-only records. The functions at the end are the bridge for the client classes: they take a
 * request's contents out of a Python object before a call and wrap the C++ response after it.
 */
#include "python/peer/types.h"

#include "platform/codec/json.h"
#include "platform/codec/text.h"
#include "python/byte_input.h"
#include "python/convert.h"
#include "python/peer/error.h"

namespace ploven::py {
namespace {

// The cast does no check: self must be an instance whose holder really is Instance<T>, which is so
// for the getters and methods registered on that class below. The reference borrows from the
// instance and is good only while self is alive.
template <class T>
const T& value_of(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}

// ---- PeerRemoteRefDescriptor ----

constexpr Param kDescriptorParams[] = {{"origin_node_id"}, {"type_tag"}, {"created_at_epoch_ms"}};
constexpr Signature kDescriptorSignature("PeerRemoteRefDescriptor", kDescriptorParams);

// Fills a local struct first and wraps it last, so an argument that fails to convert raises before
// any Python object exists. The type passed in by the interpreter, not the type slot, decides the
// class of the result.
Ref descriptor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<3> bound = bind_tuple<3>(kDescriptorSignature, args, kwargs);
  peer::RemoteRefWire ref;
  ref.origin_node_id = extract_string(bound[0], {"PeerRemoteRefDescriptor", "origin_node_id"});
  ref.type_tag = extract_string(bound[1], {"PeerRemoteRefDescriptor", "type_tag"});
  ref.created_at_epoch_ms = extract_u64(bound[2], {"PeerRemoteRefDescriptor", "created_at_epoch_ms"});
  return wrap(type, std::make_shared<peer::RemoteRefWire>(std::move(ref)));
}

Ref descriptor_origin(PyObject* self) { return to_python(value_of<peer::RemoteRefWire>(self).origin_node_id); }
Ref descriptor_tag(PyObject* self) { return to_python(value_of<peer::RemoteRefWire>(self).type_tag); }
Ref descriptor_created(PyObject* self) { return to_python(value_of<peer::RemoteRefWire>(self).created_at_epoch_ms); }
Ref descriptor_repr(PyObject* self) {
  const auto& ref = value_of<peer::RemoteRefWire>(self);
  return to_python("PeerRemoteRefDescriptor(origin_node_id=" + codec::debug_quoted(ref.origin_node_id) +
                   ", type_tag=" + codec::debug_quoted(ref.type_tag) +
                   ", created_at_epoch_ms=" + std::to_string(ref.created_at_epoch_ms) + ")");
}

const ClassSpec& descriptor_spec() {
  // Built on the first call and kept for good, so the returned reference stays valid for the
  // process. The other functions here that return a const ClassSpec& follow the same pattern.
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<peer::RemoteRefWire>(
        "ploven.PeerRemoteRefDescriptor",
        "PeerRemoteRefDescriptor(origin_node_id, type_tag, created_at_epoch_ms)\n--\n\n"
        "Metadata describing a remote session ref handed out by a peer.\n\n"
        "Named ``PeerRemoteRefDescriptor`` so as not to collide with ``RemoteRefDescriptor``, which\n"
        "describes remote entries of an in-process session-ref registry; the two are unrelated.");
    s.slots.push_back(constructor<descriptor_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<descriptor_repr>)});
    s.properties = {
        property<descriptor_origin>("origin_node_id", "Stable identifier of the node that owns the underlying value."),
        property<descriptor_tag>("type_tag", "Type tag mirroring `SessionRefSerializable::ploven_type_tag`."),
        property<descriptor_created>("created_at_epoch_ms",
                                     "Wall-clock creation time on the origin node, in ms since the Unix epoch."),
    };
    using namespace stub;
    s.stub = {constructor({{"origin_node_id", str()}, {"type_tag", str()}, {"created_at_epoch_ms", integer()}}),
              attr("origin_node_id", str()), attr("type_tag", str()), attr("created_at_epoch_ms", integer())};
    return s;
  }();
  return spec;
}

// ---- SubWorkflowRequest ----

constexpr Param kRequestParams[] = {{"workflow_name"}, {"step_ids", false}, {"input", false}, {"timeout_secs", false}};
constexpr Signature kRequestSignature("SubWorkflowRequest", kRequestParams);

Ref request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<4> bound = bind_tuple<4>(kRequestSignature, args, kwargs);
  peer::SubWorkflowRequest request;
  request.workflow_name = extract_string(bound[0], {"SubWorkflowRequest", "workflow_name"});
  // An omitted argument arrives as a null pointer and an explicit None as Py_None; both leave
  // step_ids as the struct's default.
  if (bound[1] != nullptr && bound[1] != Py_None) {
    request.step_ids = extract_string_list(bound[1], {"SubWorkflowRequest", "step_ids"});
  }
  // Starts as an empty object, so a missing input is sent as a JSON object rather than as null.
  codec::Json input = codec::JsonObject();
  if (bound[2] != nullptr && bound[2] != Py_None) {
    if (!PyDict_Check(bound[2])) throw_wrong_type({"SubWorkflowRequest", "input"}, "dict", bound[2]);
    input = py_dict_to_json_object(bound[2]);
  }
  // Encoding happens now, so later changes to the caller's dict do not reach the request, and
  // input_value decodes this text, not the dict.
  request.input_json = codec::to_json_string(input);
  request.timeout_secs = extract_optional(bound[3], [](PyObject* v) {
    return extract_u64(v, {"SubWorkflowRequest", "timeout_secs"});
  });
  return wrap(type, std::make_shared<peer::SubWorkflowRequest>(std::move(request)));
}

const peer::SubWorkflowRequest& request_of(PyObject* self) { return value_of<peer::SubWorkflowRequest>(self); }
Ref request_version(PyObject* self) { return to_python(std::uint64_t{request_of(self).envelope_version}); }
Ref request_name(PyObject* self) { return to_python(request_of(self).workflow_name); }
// Builds a new list each time, so editing the returned list leaves the request as it was.
Ref request_steps(PyObject* self) { return to_python_list(request_of(self).step_ids); }
Ref request_timeout(PyObject* self) {
  const auto& timeout = request_of(self).timeout_secs;
  // Tests presence, not value: a timeout of 0 is returned as 0, and only an unset one as None.
  return timeout ? to_python(*timeout) : none();
}

// Data from a peer (or a request a caller built) is outside data: pickled values in it stay markers.
Ref decode_json(const std::string& text, const char* what) {
  // Declared outside the try block so that only parse failures become the "invalid ... JSON"
  // PeerError; an error raised by json_to_py passes through unchanged.
  codec::Json value;
  try {
    value = codec::parse_json(text);
  } catch (const codec::JsonError& error) {
    throw_peer_error(std::string("invalid ") + what + " JSON: " + error.what());
  }
  return json_to_py(value, Trust::Untrusted);
}

Ref request_input_value(PyObject* self) { return decode_json(request_of(self).input_json, "input"); }

std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// Shows the number of steps and leaves out the input. Two steps and a 30 second timeout end the
// text with "steps=2, timeout_secs=Some(30))".
Ref request_repr(PyObject* self) {
  const auto& request = request_of(self);
  return to_python("SubWorkflowRequest(workflow_name=" + codec::debug_quoted(request.workflow_name) +
                   ", steps=" + std::to_string(request.step_ids.size()) +
                   ", timeout_secs=" + optional_text(request.timeout_secs) + ")");
}

constexpr const char* kVersionDoc = "Envelope version of this payload.";

const ClassSpec& request_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<peer::SubWorkflowRequest>(
        "ploven.SubWorkflowRequest",
        "SubWorkflowRequest(workflow_name, step_ids=None, input=None, timeout_secs=None)\n--\n\n"
        "Request to invoke a sub-workflow on a remote peer.");
    s.slots.push_back(constructor<request_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<request_repr>)});
    s.properties = {
        property<request_version>("envelope_version", kVersionDoc),
        property<request_name>("workflow_name", "Symbolic name of the workflow to invoke."),
        property<request_steps>("step_ids", "Step IDs to execute as part of this sub-workflow."),
        property<request_timeout>("timeout_secs", "Optional wall-clock timeout in seconds."),
    };
    s.methods = {noargs_method<request_input_value>(
        "input_value", "input_value($self)\n--\n\nDecode the JSON-encoded `input_json` payload back into a Python value.")};
    using namespace stub;
    s.stub = {constructor({{"workflow_name", str()},
                           {"step_ids", optional(sequence(str()))},
                           {"input", optional(dict(str(), any()))},
                           {"timeout_secs", optional(integer())}}),
              attr("envelope_version", integer()), attr("workflow_name", str()), attr("step_ids", list(str())),
              attr("timeout_secs", optional(integer())), method("input_value", {}, any())};
    return s;
  }();
  return spec;
}

// ---- SubWorkflowResponse ----

const peer::SubWorkflowResponse& response_of(PyObject* self) { return value_of<peer::SubWorkflowResponse>(self); }
Ref response_version(PyObject* self) { return to_python(std::uint64_t{response_of(self).envelope_version}); }
// An empty error text still counts as an error and comes back as ""; None means the field was not
// set.
Ref response_error(PyObject* self) {
  const auto& error = response_of(self).error;
  return error ? to_python(*error) : none();
}
Ref response_result_value(PyObject* self) {
  const auto& result = response_of(self).result_json;
  return result ? decode_json(*result, "result") : none();
}
Ref response_state_values(PyObject* self) {
  // Keys are held as pointers into the response's own map, which self keeps alive and nothing here
  // changes; the parsed values are owned.
  std::vector<std::pair<const std::string*, codec::Json>> parsed;  // every entry parses before any converts
  for (const auto& [key, text] : response_of(self).state_json) {
    try {
      parsed.emplace_back(&key, codec::parse_json(text));
    } catch (const codec::JsonError& error) {
      // One bad entry fails the whole call, and the text gives the parser's reason but not the
      // key.
      throw_peer_error(std::string("invalid state JSON: ") + error.what());
    }
  }
  Ref out = checked(PyDict_New());
  for (const auto& [key, value] : parsed) {
    Ref item = json_to_py(value, Trust::Untrusted);
    // PyDict_SetItem takes its own references, so the temporary key and item can be released right
    // after it. A negative result means the Python error is already set, and throw_python_error
    // just carries it out.
    if (PyDict_SetItem(out.get(), to_python(*key).get(), item.get()) < 0) throw_python_error();
  }
  return out;
}
Ref response_remote_refs(PyObject* self) {
  Ref out = checked(PyDict_New());
  for (const auto& [key, ref] : response_of(self).remote_refs) {
    // Copies the wire struct into a descriptor of its own, so a descriptor stays usable after the
    // response object is gone.
    Ref descriptor = wrap(peer_remote_ref_descriptor_type.get(), std::make_shared<peer::RemoteRefWire>(ref));
    // The UUID key becomes its string form, the same form that ref_uuid takes, so a key from this
    // dict can be passed to DerefRequest or ReleaseRequest.
    if (PyDict_SetItem(out.get(), to_python(key.to_string()).get(), descriptor.get()) < 0) throw_python_error();
  }
  return out;
}
// Gives the ref count and the error text, not the payloads: with two refs and no error it reads
// "SubWorkflowResponse(refs=2, error=None)".
Ref response_repr(PyObject* self) {
  const auto& response = response_of(self);
  return to_python("SubWorkflowResponse(refs=" + std::to_string(response.remote_refs.size()) + ", error=" +
                   (response.error ? "Some(" + codec::debug_quoted(*response.error) + ")" : std::string("None")) + ")");
}

const ClassSpec& response_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<peer::SubWorkflowResponse>("ploven.SubWorkflowResponse",
                                                           "Result of a remote sub-workflow invocation.");
    // Python code cannot construct this class; instances come from wrap_sub_workflow_response.
    // DerefResponse and ReleaseResponse do have constructors.
    s.flags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<response_repr>)});
    s.properties = {
        property<response_version>("envelope_version", kVersionDoc),
        property<response_error>("error", "Error message if the sub-workflow failed; otherwise `None`."),
    };
    s.methods = {
        noargs_method<response_result_value>("result_value",
                                             "result_value($self)\n--\n\nDecode the JSON-encoded `result_json` payload, if any."),
        noargs_method<response_state_values>("state_values",
                                             "state_values($self)\n--\n\nDecode the entire `state_json` map back into a Python dict."),
        noargs_method<response_remote_refs>(
            "remote_refs",
            "remote_refs($self)\n--\n\nMap from session-ref UUID (as string) to peer remote-ref descriptor."),
    };
    using namespace stub;
    s.stub = {attr("envelope_version", integer()), attr("error", optional(str())),
              method("result_value", {}, any()), method("state_values", {}, dict(str(), any())),
              method("remote_refs", {}, dict(str(), own("PeerRemoteRefDescriptor")))};
    return s;
  }();
  return spec;
}

// ---- DerefRequest, ReleaseRequest ----

constexpr Param kRefParams[] = {{"ref_uuid"}};
constexpr Signature kDerefRequestSignature("DerefRequest", kRefParams);
constexpr Signature kReleaseRequestSignature("ReleaseRequest", kRefParams);

// One constructor body for both ref requests: S differs per class, and S.function() gives the
// class name used in argument errors.
template <const Signature& S>
Ref ref_request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(S, args, kwargs);
  peer::RefRequest request;
  // A malformed UUID fails here with PeerError, so an existing request object holds a parsed key
  // and the client methods need not parse it again.
  request.ref_uuid = parse_ref_uuid(bound[0], {S.function(), "ref_uuid"});
  return wrap(type, std::make_shared<peer::RefRequest>(request));
}
Ref ref_request_version(PyObject* self) { return to_python(std::uint64_t{value_of<peer::RefRequest>(self).envelope_version}); }
Ref ref_request_uuid(PyObject* self) { return to_python(value_of<peer::RefRequest>(self).ref_uuid.to_string()); }
// Name is a template argument because unary_entry takes the function itself as one, leaving no
// room for a run-time parameter.
template <const char* Name>
Ref ref_request_repr(PyObject* self) {
  return to_python(std::string(Name) + "(ref_uuid=" + value_of<peer::RefRequest>(self).ref_uuid.to_string() + ")");
}
// Named arrays with static storage, since a string literal cannot be a template argument.
constexpr char kDerefName[] = "DerefRequest";
constexpr char kReleaseName[] = "ReleaseRequest";

// Both classes wrap the same C++ struct, so all they differ in is name, signature and texts. At
// run time the Python type object is what keeps them apart, which ref_request_key relies on.
template <const Signature& S, const char* Name>
ClassSpec ref_request_spec(const char* qualified, const char* doc, const char* uuid_doc) {
  ClassSpec s = instance_spec<peer::RefRequest>(qualified, doc);
  s.slots.push_back(constructor<ref_request_new<S>>());
  s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<ref_request_repr<Name>>)});
  s.properties = {property<ref_request_version>("envelope_version", kVersionDoc),
                  property<ref_request_uuid>("ref_uuid", uuid_doc)};
  using namespace stub;
  s.stub = {constructor({{"ref_uuid", str()}}), attr("envelope_version", integer()), attr("ref_uuid", str())};
  return s;
}

const ClassSpec& deref_request_spec() {
  static const ClassSpec spec = ref_request_spec<kDerefRequestSignature, kDerefName>(
      "ploven.DerefRequest", "DerefRequest(ref_uuid)\n--\n\nRequest to dereference a remote session ref.",
      "UUID of the registry entry on the origin node, as a string.");
  return spec;
}
const ClassSpec& release_request_spec() {
  static const ClassSpec spec = ref_request_spec<kReleaseRequestSignature, kReleaseName>(
      "ploven.ReleaseRequest", "ReleaseRequest(ref_uuid)\n--\n\nRequest to release (drop) a remote session ref.",
      "UUID of the registry entry to drop on the origin node, as a string.");
  return spec;
}

// ---- DerefResponse, ReleaseResponse ----

constexpr Param kPayloadParams[] = {{"payload"}};
constexpr Signature kDerefResponseSignature("DerefResponse", kPayloadParams);
Ref deref_response_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kDerefResponseSignature, args, kwargs);
  const std::vector<std::uint8_t> bytes = extract_byte_input(bound[0], {"DerefResponse", "payload"});
  // The braces fill the members in order: envelope version 1, then the payload. The string serves
  // as a byte buffer; building it from a range keeps zero bytes.
  return wrap(type, std::make_shared<peer::DerefResponse>(peer::DerefResponse{1, std::string(bytes.begin(), bytes.end())}));
}
Ref deref_response_version(PyObject* self) { return to_python(std::uint64_t{value_of<peer::DerefResponse>(self).envelope_version}); }
Ref deref_response_payload(PyObject* self) {
  const std::string& payload = value_of<peer::DerefResponse>(self).payload;
  // The explicit size keeps embedded zero bytes, and the bytes object is a copy independent of the
  // response. An empty payload gives b"".
  return checked(PyBytes_FromStringAndSize(payload.data(), static_cast<Py_ssize_t>(payload.size())));
}
// Prints the length, not the content: a three-byte payload reads "DerefResponse(payload_len=3)".
Ref deref_response_repr(PyObject* self) {
  return to_python("DerefResponse(payload_len=" + std::to_string(value_of<peer::DerefResponse>(self).payload.size()) + ")");
}

const ClassSpec& deref_response_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<peer::DerefResponse>(
        "ploven.DerefResponse",
        "DerefResponse(payload)\n--\n\nResponse containing the dereferenced bytes for a session ref.");
    s.slots.push_back(constructor<deref_response_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<deref_response_repr>)});
    s.properties = {property<deref_response_version>("envelope_version", kVersionDoc),
                    property<deref_response_payload>("payload", "Raw payload bytes returned by the origin node.")};
    using namespace stub;
    s.stub = {constructor({{"payload", union_of({bytes(), sequence(integer())})}}), attr("envelope_version", integer()),
              attr("payload", bytes())};
    return s;
  }();
  return spec;
}

constexpr Param kReleasedParams[] = {{"released"}};
constexpr Signature kReleaseResponseSignature("ReleaseResponse", kReleasedParams);
Ref release_response_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const Bound<1> bound = bind_tuple<1>(kReleaseResponseSignature, args, kwargs);
  const bool released = extract_bool(bound[0], {"ReleaseResponse", "released"});
  return wrap(type, std::make_shared<peer::ReleaseResponse>(peer::ReleaseResponse{1, released}));
}
Ref release_response_version(PyObject* self) {
  return to_python(std::uint64_t{value_of<peer::ReleaseResponse>(self).envelope_version});
}
Ref release_response_released(PyObject* self) { return to_python_bool(value_of<peer::ReleaseResponse>(self).released); }
// Writes lowercase "true" or "false", so the text is not a Python literal.
Ref release_response_repr(PyObject* self) {
  return to_python(std::string("ReleaseResponse(released=") +
                   (value_of<peer::ReleaseResponse>(self).released ? "true" : "false") + ")");
}

const ClassSpec& release_response_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<peer::ReleaseResponse>(
        "ploven.ReleaseResponse", "ReleaseResponse(released)\n--\n\nAcknowledgement of a release request.");
    s.slots.push_back(constructor<release_response_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<release_response_repr>)});
    s.properties = {property<release_response_version>("envelope_version", kVersionDoc),
                    property<release_response_released>(
                        "released", "`True` if the registry entry was found and dropped, `False` otherwise.")};
    using namespace stub;
    s.stub = {constructor({{"released", boolean()}}), attr("envelope_version", integer()), attr("released", boolean())};
    return s;
  }();
  return spec;
}

}  // namespace

// Defined outside the unnamed namespace because the client and module code refer to these slots.
// Each gets the address of its spec function, not a finished spec.
TypeSlot peer_remote_ref_descriptor_type(&descriptor_spec);
TypeSlot sub_workflow_request_type(&request_spec);
TypeSlot sub_workflow_response_type(&response_spec);
TypeSlot deref_request_type(&deref_request_spec);
TypeSlot deref_response_type(&deref_response_spec);
TypeSlot release_request_type(&release_request_spec);
TypeSlot release_response_type(&release_response_spec);

// The response is taken by value and moved into shared storage, so large JSON texts are not copied
// again. into_future receives this function as the converter for the awaited result.
Ref wrap_sub_workflow_response(peer::SubWorkflowResponse response) {
  return wrap(sub_workflow_response_type.get(), std::make_shared<peer::SubWorkflowResponse>(std::move(response)));
}
Ref wrap_deref_response(peer::DerefResponse response) {
  return wrap(deref_response_type.get(), std::make_shared<peer::DerefResponse>(std::move(response)));
}
Ref wrap_release_response(peer::ReleaseResponse response) {
  return wrap(release_response_type.get(), std::make_shared<peer::ReleaseResponse>(response));
}

// Returns a full copy: the call runs on after this returns, and the copy lets it go on without the
// caller's Python object. A wrong type is reported under the function and argument names in where.
peer::SubWorkflowRequest copy_sub_workflow_request(PyObject* object, ArgName where) {
  return *expect_instance<peer::SubWorkflowRequest>(object, sub_workflow_request_type.get(), where).value;
}

// The caller passes the expected type because the C++ struct is shared by both request classes.
// The returned UUID is a copy, so the request object is not needed afterwards.
codec::Uuid ref_request_key(PyObject* object, PyTypeObject* type, ArgName where) {
  return expect_instance<peer::RefRequest>(object, type, where).value->ref_uuid;
}

codec::Uuid parse_ref_uuid(PyObject* value, ArgName where) {
  // The view borrows the Python string's memory, so it must not outlive value; the parsed UUID is
  // independent of it. A non-string argument fails here, outside the try block, and keeps its own
  // error type.
  const std::string_view text = extract_string_view(value, where);
  try {
    return codec::Uuid::parse(text);
  } catch (const codec::UuidError& error) {
    throw_peer_error(std::string("invalid UUID: ") + error.what());
  }
}

}  // namespace ploven::py
