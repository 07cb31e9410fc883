"""The agent's Python values: ToolDef, AgentConfig, the finish-workflow tool, and the classes only runs make."""

import pytest

import ploven
from ploven import AgentConfig, AgentEvent, AgentResult, ToolDef


def handler(args):
    return args


def test_tool_def_keeps_its_handler_and_sorts_its_schema():
    tool = ToolDef(name="it's", description="d", parameters={"b": 1, "a": 2}, handler=handler)
    assert tool.handler is handler
    first, second = tool.parameters, tool.parameters
    assert list(first) == ["a", "b"]
    assert first == second and first is not second
    first["c"] = 3
    assert "c" not in tool.parameters
    assert repr(tool) == "ToolDef(name='it's', is_exit=false)"
    assert ToolDef(name="n", description="d", parameters={}, handler=None, is_exit=True).is_exit is True
    assert ToolDef(name="n", description="d", parameters={}, handler=42).handler == 42


@pytest.mark.parametrize("kwargs, error", [
    ({"name": 1}, TypeError),
    ({"description": None}, TypeError),
    ({"is_exit": 1}, TypeError),
    ({"is_exit": None}, TypeError),
    ({"parameters": object()}, TypeError),
])
def test_tool_def_refuses_wrong_arguments(kwargs, error):
    base = {"name": "n", "description": "d", "parameters": {}, "handler": handler}
    with pytest.raises(error) as caught:
        ToolDef(**{**base, **kwargs})
    name = next(iter(kwargs))
    if name != "parameters":
        assert str(caught.value).startswith(f"argument '{name}': ")


def test_agent_config_defaults_conversions_and_repr():
    config = AgentConfig()
    assert (config.max_iterations, config.add_finish_tool, config.no_finish_tool, config.finish_tool_name,
            config.system_prompt, config.temperature, config.max_tokens, config.tool_concurrency) == (
                10, False, False, None, None, None, None, 0)
    assert repr(config) == "AgentConfig(max_iterations=10, tool_concurrency=0, add_finish_tool=false)"
    assert AgentConfig(temperature=0.7).temperature == 0.699999988079071
    assert AgentConfig(temperature=1).temperature == 1.0
    assert AgentConfig(max_iterations=4294967295).max_iterations == 4294967295
    kept = AgentConfig(system_prompt="x", finish_tool_name="done", no_finish_tool=True, add_finish_tool=True)
    assert (kept.system_prompt, kept.finish_tool_name, kept.no_finish_tool) == ("x", "done", True)
    assert repr(kept) == "AgentConfig(max_iterations=10, tool_concurrency=0, add_finish_tool=true)"
    with pytest.raises(AttributeError):
        kept.max_iterations = 3


@pytest.mark.parametrize("kwargs, error", [
    ({"max_iterations": 4294967296}, OverflowError),
    ({"max_iterations": -1}, OverflowError),
    ({"max_iterations": None}, TypeError),
    ({"max_tokens": 2.5}, TypeError),
    ({"tool_concurrency": -1}, OverflowError),
    ({"tool_concurrency": None}, TypeError),
    ({"add_finish_tool": 1}, TypeError),
    ({"no_finish_tool": None}, TypeError),
    ({"system_prompt": 3}, TypeError),
    ({"finish_tool_name": b"x"}, TypeError),
    ({"temperature": "hot"}, TypeError),
])
def test_agent_config_refuses_wrong_arguments(kwargs, error):
    with pytest.raises(error) as caught:
        AgentConfig(**kwargs)
    if error is TypeError:
        assert str(caught.value).startswith(f"argument '{next(iter(kwargs))}': ")


def test_finish_workflow_tool_is_a_fresh_exit_tool_each_time():
    first, second = ploven.finish_workflow_tool(), ploven.finish_workflow_tool()
    assert ploven.FINISH_WORKFLOW_TOOL_NAME == "finish_workflow"
    assert first.name == "finish_workflow" and first.is_exit
    assert first.description == "Signal that the workflow is finished and return a final answer to the user."
    assert first.parameters == {
        "additionalProperties": True,
        "properties": {"result": {"description": "Final answer for the human. Free-form text.", "type": "string"}},
        "required": ["result"],
        "type": "object",
    }
    marker = object()
    assert first.handler(marker) is marker
    assert first is not second and first.handler is not second.handler
    assert repr(first) == repr(second)


@pytest.mark.parametrize("cls", [AgentEvent, AgentResult])
def test_run_values_cannot_be_made_from_python(cls):
    with pytest.raises(TypeError):
        cls()
