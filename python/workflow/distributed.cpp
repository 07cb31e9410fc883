/*
 * Defines the Python classes for asking a peer to run a workflow: an immutable request, an
 * immutable response, and a base class for transports written in Python. A constructor checks its
 * arguments into a C++ record and wraps it; the getters later convert the record's fields back to
 * Python. Each class is described by a function that builds its spec, a TypeSlot refers to that
 * function, and add_distributed_classes puts the three classes into a module.
 */
#include "python/workflow/distributed.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/codec/text.h"
#include "python/abstract_base.h"
#include "python/add_classes.h"
#include "python/convert.h"
#include "python/core_types/names.h"
#include "python/core_types/session_ref.h"
#include "python/record_values.h"
#include "python/registry.h"

namespace ploven::py {

namespace {

// Both records may carry what a network peer sent: their JSON comes back to Python without unpickling.
constexpr Trust kPeerData = Trust::Untrusted;

// The cast is unchecked, so self must be an instance of the request class. That holds for the
// slots, methods and properties registered in request_spec, and a new caller has to ensure it too.
const RemoteWorkflowRequest& request_of(PyObject* self) {
  return *reinterpret_cast<Instance<RemoteWorkflowRequest>*>(self)->value;
}
const RemoteWorkflowResponse& response_of(PyObject* self) {
  return *reinterpret_cast<Instance<RemoteWorkflowResponse>*>(self)->value;
}

// Null means the argument was left out and None that it was passed as None; the constructors treat
// both as absent.
bool given(PyObject* value) { return value != nullptr && value != Py_None; }

/// An int, or any object with an integer index, from 0 to 2^64 - 1: TypeError naming `where` for anything
/// else, OverflowError outside that range.
std::uint64_t extract_index_u64(PyObject* value, ArgName where) {
  Ref index = Ref::steal(PyNumber_Index(value));
  // Fails for 30.0 or "30", which have no integer index. Python's own error is cleared first, so
  // that the one raised names the argument; an exception from the object's __index__ is replaced
  // in the same way.
  if (!index) {
    clear_error_for_fallback();
    throw_wrong_type(where, "int", value);
  }
  return extract_u64(index.get(), where);
}

// ---- RemoteWorkflowRequest ----

constexpr Param kRequestParams[] = {
    {"workflow_name"}, {"step_ids", false}, {"input", false}, {"timeout_secs", false}};
// The order of kRequestParams gives the indexes request_new reads from bound, so a parameter added
// or moved there changes them here too.
constexpr Signature kRequestSignature("RemoteWorkflowRequest", kRequestParams);

Ref request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<4> bound = bind_tuple<4>(kRequestSignature, args, kwargs);
  // Filled in as a local, so a bad argument throws before any Python object has been made.
  // Optional arguments that are absent leave the field at its default.
  RemoteWorkflowRequest request;
  request.workflow_name = extract_string(bound[0], {"RemoteWorkflowRequest", "workflow_name"});
  if (given(bound[1])) request.step_ids = extract_string_list(bound[1], {"RemoteWorkflowRequest", "step_ids"});
  if (given(bound[2])) {
    // Checked here so that the error names the argument; other mappings that are not dicts are
    // refused as well.
    if (!PyDict_Check(bound[2])) throw_wrong_type({"RemoteWorkflowRequest", "input"}, "dict", bound[2]);
    request.input = py_dict_to_json_object(bound[2]);
  }
  // Zero counts as given: timeout_secs=0 is stored as 0, while None leaves the field empty and
  // reads back as None.
  if (given(bound[3])) request.timeout_secs = extract_index_u64(bound[3], {"RemoteWorkflowRequest", "timeout_secs"});
  return wrap(type, std::make_shared<RemoteWorkflowRequest>(std::move(request)));
}

Ref request_workflow_name(PyObject* self) { return to_python(std::string_view(request_of(self).workflow_name)); }
Ref request_step_ids(PyObject* self) { return name_list(request_of(self).step_ids); }
Ref request_timeout_secs(PyObject* self) {
  const auto& timeout = request_of(self).timeout_secs;
  return timeout ? to_python(*timeout) : none();
}
// Decodes the stored JSON on each call, so changing the returned value does not change the
// request.
Ref request_input_value(PyObject* self) { return json_to_py(request_of(self).input, kPeerData); }

Ref request_repr(PyObject* self) {
  const RemoteWorkflowRequest& r = request_of(self);
  // Only the number of steps is shown and the input is left out. Two steps and a limit of 30 print
  // as steps=2, timeout_secs=Some(30).
  const std::string timeout = r.timeout_secs ? "Some(" + std::to_string(*r.timeout_secs) + ")" : std::string("None");
  return to_python("RemoteWorkflowRequest(workflow_name=" + codec::debug_quoted(r.workflow_name) +
                   ", steps=" + std::to_string(r.step_ids.size()) + ", timeout_secs=" + timeout + ")");
}

const ClassSpec& request_spec() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const ClassSpec spec = [] {
    // The first line of the text, up to the "--" line, follows CPython's convention for a
    // signature: Python shows it as the text signature and the rest as the docstring.
    ClassSpec s = instance_spec<RemoteWorkflowRequest>(
        "RemoteWorkflowRequest",
        "RemoteWorkflowRequest(workflow_name, step_ids=None, input=None, timeout_secs=None)\n--\n\n"
        "A request to run the workflow `workflow_name` on a remote peer.\n\n"
        "`step_ids` names the steps to run (empty when not given), `input` is the workflow's initial\n"
        "input (a JSON-serializable dict) and `timeout_secs` its wall-clock limit in whole seconds\n"
        "(None: the serving peer's default deadline). Immutable.");
    s.slots.push_back(constructor<request_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<request_repr>)});
    s.methods = {noargs_method<request_input_value>(
        "input_value", "input_value($self)\n--\n\nDecode the JSON-encoded input back to a Python value.")};
    // Each property is given a getter and no setter, which keeps the record read-only from Python.
    s.properties = {
        property<request_workflow_name>("workflow_name", "Symbolic name of the workflow on the remote peer."),
        property<request_step_ids>("step_ids", "The step identifiers to run, in order."),
        property<request_timeout_secs>("timeout_secs", "Wall-clock limit in seconds, or None for the peer's default."),
    };
    using namespace stub;
    // Restates the constructor, method and properties for the type stub, so a change to any of
    // them above has to be repeated here.
    s.stub = {constructor({{"workflow_name", str()},
                           {"step_ids", optional(sequence(str()))},
                           {"input", optional(dict(str(), any()))},
                           {"timeout_secs", optional(integer())}}),
              method("input_value", {}, any()),
              attr("workflow_name", str()),
              attr("step_ids", list(str())),
              attr("timeout_secs", optional(integer()))};
    return s;
  }();
  return spec;
}

// ---- RemoteWorkflowResponse ----

constexpr Param kResponseParams[] = {{"result", false}, {"remote_refs", false}, {"error", false}};
constexpr Signature kResponseSignature("RemoteWorkflowResponse", kResponseParams);

/// The `remote_refs` argument: a dict of UUID text to `RemoteRefDescriptor`; a later key naming the same
/// UUID replaces an earlier one.
std::unordered_map<codec::Uuid, engine::RemoteRefDescriptor> extract_remote_refs(PyObject* value) {
  constexpr ArgName where{"RemoteWorkflowResponse", "remote_refs"};
  if (!PyDict_Check(value)) throw_wrong_type(where, "dict", value);
  std::unordered_map<codec::Uuid, engine::RemoteRefDescriptor> refs;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* descriptor = nullptr;
  while (PyDict_Next(value, &position, &key, &descriptor)) {
    // Text that is not a UUID stops the whole construction; entries already read are dropped with
    // the local map.
    const codec::Uuid id = parse_uuid(extract_string_view(key, where), "invalid remote_refs key (not a UUID): ");
    // insert_or_assign lets the later entry win, where insert would keep the earlier one. Later
    // means later in the dict's insertion order.
    refs.insert_or_assign(id, extract_remote_ref_descriptor(descriptor, "remote_refs"));
  }
  return refs;
}

Ref response_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<3> bound = bind_tuple<3>(kResponseSignature, args, kwargs);
  RemoteWorkflowResponse response;
  // A result of None is the same as no result. Nothing here ties result to error, so a response
  // may carry both or neither.
  if (given(bound[0])) response.result = py_to_json(bound[0]);
  if (given(bound[1])) response.remote_refs = extract_remote_refs(bound[1]);
  if (given(bound[2])) response.error = extract_string(bound[2], {"RemoteWorkflowResponse", "error"});
  return wrap(type, std::make_shared<RemoteWorkflowResponse>(std::move(response)));
}

Ref response_error(PyObject* self) {
  const auto& error = response_of(self).error;
  return error ? to_python(std::string_view(*error)) : none();
}

Ref response_result_value(PyObject* self) {
  const auto& result = response_of(self).result;
  // An absent result and a stored JSON null both come back as None.
  return result ? json_to_py(*result, kPeerData) : none();
}

// Builds a new dict on each call. The source is an unordered map, so the order in which the
// references were passed is not kept.
Ref response_remote_refs(PyObject* self) {
  Ref refs = checked(PyDict_New());
  for (const auto& [id, descriptor] : response_of(self).remote_refs) {
    // The key is text made from the parsed id, which can be spelled differently from the text the
    // constructor received.
    Ref key = to_python(id.to_string());
    // PyDict_SetItem takes its own references, so the key and the temporary descriptor still
    // release theirs here.
    if (PyDict_SetItem(refs.get(), key.get(), wrap_remote_ref_descriptor(descriptor).get()) < 0) throw_python_error();
  }
  return refs;
}

// Shows how many references there are and leaves the result out: two references and no error print
// as RemoteWorkflowResponse(refs=2, error=None).
Ref response_repr(PyObject* self) {
  const RemoteWorkflowResponse& r = response_of(self);
  const std::string error = r.error ? "Some(" + codec::debug_quoted(*r.error) + ")" : std::string("None");
  return to_python("RemoteWorkflowResponse(refs=" + std::to_string(r.remote_refs.size()) + ", error=" + error + ")");
}

const ClassSpec& response_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = instance_spec<RemoteWorkflowResponse>(
        "RemoteWorkflowResponse",
        "RemoteWorkflowResponse(result=None, remote_refs=None, error=None)\n--\n\n"
        "A peer's answer to a `RemoteWorkflowRequest`: the remote run's terminal result (any\n"
        "JSON-serializable value), the session references that stay on the peer (a dict of UUID text\n"
        "to `RemoteRefDescriptor`), and the error message when the remote run failed. Immutable.");
    s.slots.push_back(constructor<response_new>());
    s.slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&unary_entry<response_repr>)});
    s.methods = {
        noargs_method<response_result_value>(
            "result_value", "result_value($self)\n--\n\nThe remote run's result as a Python value, or None."),
        noargs_method<response_remote_refs>(
            "remote_refs", "remote_refs($self)\n--\n\nMap of session-ref UUID strings to descriptors."),
    };
    s.properties = {property<response_error>("error", "The error message when the remote run failed, else None.")};
    using namespace stub;
    s.stub = {constructor({{"result", object()},
                           {"remote_refs", optional(dict(str(), own("RemoteRefDescriptor")))},
                           {"error", optional(str())}}),
              method("result_value", {}, any()),
              method("remote_refs", {}, dict(str(), own("RemoteRefDescriptor"))),
              attr("error", optional(str()))};
    return s;
  }();
  return spec;
}

// ---- PeerClient ----

constexpr Param kInvokeParams[] = {{"request"}};
constexpr Signature kInvokeSignature("invoke_sub_workflow", kInvokeParams);

// Runs when a subclass has not overridden the method or calls it through super(). The arguments
// are checked first, so a wrong call is reported as such before the missing override is.
Ref default_invoke(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* request = bind<1>(kInvokeSignature, args, nargs, kwnames)[0];
  // Accepts subclasses of the request class as well as the class itself.
  if (!PyObject_TypeCheck(request, remote_workflow_request_type.get())) {
    throw_wrong_type({"invoke_sub_workflow", "request"}, "RemoteWorkflowRequest", request);
  }
  throw_not_overridden("PeerClient.invoke_sub_workflow must be overridden by a subclass");
}

const ClassSpec& peer_client_spec() {
  static const ClassSpec spec = [] {
    ClassSpec s = subclassable_base_spec(
        "PeerClient",
        "PeerClient()\n--\n\n"
        "Base class for a peer transport written in Python.\n\n"
        "Override ``invoke_sub_workflow(self, request)``: it receives a `RemoteWorkflowRequest` and\n"
        "returns a `RemoteWorkflowResponse`, either directly or from a coroutine (``async def``).",
        &abstract_base_new);
    s.methods = {method<default_invoke>("invoke_sub_workflow",
                                        "invoke_sub_workflow($self, request)\n--\n\n"
                                        "Run `request` on the peer and return its `RemoteWorkflowResponse`.")};
    using namespace stub;
    // Used twice in the union below, because an override may return the response itself or an
    // awaitable of it.
    const Type response = own("RemoteWorkflowResponse");
    s.stub = {constructor({}), method("invoke_sub_workflow", {{"request", own("RemoteWorkflowRequest")}},
                                      union_of({response, awaitable(response)}))};
    return s;
  }();
  return spec;
}

}  // namespace

// The slots take the addresses of the spec functions, so creating them does not build a spec.
TypeSlot remote_workflow_request_type(&request_spec);
TypeSlot remote_workflow_response_type(&response_spec);
TypeSlot peer_client_type(&peer_client_spec);

void add_distributed_classes(PyObject* module) {
  // A class added to this file needs its slot in this list to appear in the module.
  module_add_classes(module, {&remote_workflow_request_type, &remote_workflow_response_type, &peer_client_type});
}

}  // namespace ploven::py
