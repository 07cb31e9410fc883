"""The distributed request types: `RemoteWorkflowRequest`, `RemoteWorkflowResponse` and the `PeerClient`
base class."""

import inspect

import pytest

import ploven
from ploven import PeerClient, RemoteRefDescriptor, RemoteWorkflowRequest, RemoteWorkflowResponse

REF = "0123456789abcdef0123456789abcdef"
REF_TEXT = "01234567-89ab-cdef-0123-456789abcdef"


# ---- RemoteWorkflowRequest ----


def test_request_with_only_a_name():
    request = RemoteWorkflowRequest("summarize")
    assert (request.workflow_name, request.step_ids, request.timeout_secs) == ("summarize", [], None)
    assert request.input_value() == {}
    assert repr(request) == 'RemoteWorkflowRequest(workflow_name="summarize", steps=0, timeout_secs=None)'
    assert str(inspect.signature(RemoteWorkflowRequest)) == "(workflow_name, step_ids=None, input=None, timeout_secs=None)"


def test_request_reads_back_copies_of_what_it_was_given():
    request = RemoteWorkflowRequest('say "hi"', ("a", "b"), {"b": [1, 2.5], "a": None}, 30)
    assert repr(request) == 'RemoteWorkflowRequest(workflow_name="say \\"hi\\"", steps=2, timeout_secs=Some(30))'
    assert request.step_ids == ["a", "b"]
    assert list(request.input_value()) == ["a", "b"]  # members in key order
    request.input_value()["c"] = 1
    request.step_ids.append("c")
    assert request.input_value() == {"a": None, "b": [1, 2.5]}
    assert request.step_ids == ["a", "b"]
    assert RemoteWorkflowRequest("w", timeout_secs=2**64 - 1).timeout_secs == 2**64 - 1
    assert RemoteWorkflowRequest("w", timeout_secs=True).timeout_secs == 1  # an integer index


def test_pickled_values_in_a_request_stay_plain_data():
    marker = {"__ploven_pickled__": "gASVBAAAAAAAAACMAXiULg=="}  # the pickle of "x"
    value = RemoteWorkflowRequest("w", input={"v": marker}).input_value()["v"]
    # Escaped on the way in (a marker can only come from the module), and never unpickled on the way out.
    assert isinstance(value, dict) and list(value) == ["__ploven_pickled__"]


@pytest.mark.parametrize(
    "kwargs, error, named",
    [
        ({"workflow_name": 1}, TypeError, "workflow_name"),
        ({"step_ids": "abc"}, TypeError, "step_ids"),
        ({"step_ids": [1]}, TypeError, "step_ids"),
        ({"input": [1, 2]}, TypeError, "input"),
        ({"timeout_secs": 1.5}, TypeError, "timeout_secs"),
        ({"timeout_secs": -1}, OverflowError, "timeout_secs"),
        ({"timeout_secs": 2**64}, OverflowError, "timeout_secs"),
    ],
)
def test_request_refuses_wrong_arguments(kwargs, error, named):
    with pytest.raises(error, match=named):
        RemoteWorkflowRequest(**{"workflow_name": "w", **kwargs})


def test_request_input_outside_a_step_must_be_json():
    with pytest.raises(TypeError, match="cannot serialize `object` to JSON outside an active workflow step"):
        RemoteWorkflowRequest("w", input={"x": object()})


# ---- RemoteWorkflowResponse ----


def test_empty_response():
    response = RemoteWorkflowResponse()
    assert (response.error, response.result_value(), response.remote_refs()) == (None, None, {})
    assert repr(response) == "RemoteWorkflowResponse(refs=0, error=None)"


def test_response_reads_back_its_result_refs_and_error():
    descriptor = RemoteRefDescriptor("node-a", "pkg.Model", 1700000000000)
    response = RemoteWorkflowResponse(result={"answer": [1, "two"]}, remote_refs={REF.upper(): descriptor},
                                      error='failed: "x"')
    assert response.result_value() == {"answer": [1, "two"]}
    assert response.error == 'failed: "x"'
    assert repr(response) == 'RemoteWorkflowResponse(refs=1, error=Some("failed: \\"x\\""))'
    refs = response.remote_refs()
    assert list(refs) == [REF_TEXT]  # lower case, hyphenated
    copy = refs[REF_TEXT]
    assert (copy.type_tag, copy.origin_node_id, copy.created_at_epoch_ms) == ("pkg.Model", "node-a", 1700000000000)
    assert copy is not descriptor
    assert response.remote_refs() is not refs


def test_a_later_key_for_the_same_uuid_replaces_the_earlier():
    refs = {REF: RemoteRefDescriptor("n", "a", 1), REF_TEXT: RemoteRefDescriptor("n", "b", 2)}
    response = RemoteWorkflowResponse(remote_refs=refs)
    assert repr(response) == "RemoteWorkflowResponse(refs=1, error=None)"
    assert response.remote_refs()[REF_TEXT].type_tag == "b"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"remote_refs": [REF]}, TypeError, "remote_refs"),
        ({"remote_refs": {1: RemoteRefDescriptor("a", "n", 1)}}, TypeError, "remote_refs"),
        ({"remote_refs": {REF: "descriptor"}}, TypeError, "remote_refs"),
        ({"remote_refs": {"word": RemoteRefDescriptor("a", "n", 1)}}, ValueError,
         "^invalid remote_refs key \\(not a UUID\\): "),
        ({"error": 5}, TypeError, "error"),
        ({"result": object()}, TypeError, "cannot serialize `object`"),
    ],
)
def test_response_refuses_wrong_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        RemoteWorkflowResponse(**kwargs)


# ---- PeerClient ----


def test_peer_client_must_be_overridden():
    client = PeerClient()
    with pytest.raises(NotImplementedError, match="^PeerClient.invoke_sub_workflow must be overridden by a subclass$"):
        client.invoke_sub_workflow(RemoteWorkflowRequest("w"))
    with pytest.raises(TypeError, match="request"):
        client.invoke_sub_workflow({"workflow_name": "w"})
    with pytest.raises(TypeError):
        PeerClient("peer")
    assert str(inspect.signature(PeerClient.invoke_sub_workflow)) == "(self, /, request)"


def test_a_subclass_is_an_ordinary_object():
    class Loopback(PeerClient):
        def __init__(self, node):
            self.node = node

        def invoke_sub_workflow(self, request):
            return RemoteWorkflowResponse(result={"ran": request.workflow_name, "on": self.node})

    response = Loopback("local").invoke_sub_workflow(RemoteWorkflowRequest("w"))
    assert response.result_value() == {"ran": "w", "on": "local"}


def test_registered_in_table_order():
    names = ploven.__all__
    run = ["registered_step_ids", "RemoteWorkflowRequest", "RemoteWorkflowResponse", "PeerClient"]
    start = names.index("registered_step_ids")
    assert names[start : start + len(run)] == run
    for cls in (RemoteWorkflowRequest, RemoteWorkflowResponse):
        with pytest.raises((AttributeError, TypeError)):
            type("Sub", (cls,), {})
