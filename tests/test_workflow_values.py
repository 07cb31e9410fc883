"""The workflow API's value classes: `WorkflowResult`, `StepOutput`, `StepRegistration`, the step
builder registry, and the module's registration of the workflow names."""

import pytest

import ploven
from ploven import (
    DynamicEvent,
    Event,
    RetryConfig,
    StartEvent,
    StepDeserializerRegistry,
    StepOutput,
    StopEvent,
    TokenUsage,
    Workflow,
    WorkflowResult,
    step,
)

ZERO_USAGE = (
    "TokenUsage { prompt_tokens: 0, completion_tokens: 0, total_tokens: 0, reasoning_tokens: 0, "
    "cached_input_tokens: 0, audio_input_tokens: 0, audio_output_tokens: 0 }"
)


# ---- WorkflowResult ----


def test_result_of_a_stop_event():
    event = StopEvent(result={"answer": 42})
    result = WorkflowResult(event)
    assert result.event is event
    assert (result.result, result.event_type, result.cost_total_usd) == ({"answer": 42}, "ploven::StopEvent", 0.0)
    assert result.result is not result.result  # converted afresh on every read
    usage = result.usage_total
    assert (usage.prompt_tokens, usage.audio_output_tokens) == (0, 0)
    assert repr(result) == f"WorkflowResult(event=..., usage_total={ZERO_USAGE}, cost_total_usd=0)"


@pytest.mark.parametrize(
    "event, expected",
    [
        (lambda: Event("Other", a=1), {"a": 1}),
        (lambda: StopEvent(result=None), None),
        (lambda: Event("Other", result=[1], extra=2), [1]),
    ],
)
def test_result_reads_the_result_member_or_the_whole_data(event, expected):
    assert WorkflowResult(event()).result == expected


def test_result_constructor_arguments():
    usage = TokenUsage(prompt_tokens=3, completion_tokens=4)
    result = WorkflowResult(StopEvent(), usage_total=usage, cost_total_usd=2)
    assert (result.usage_total.prompt_tokens, result.usage_total.total_tokens) == (3, 0)
    assert result.cost_total_usd == 2.0 and isinstance(result.cost_total_usd, float)
    assert repr(WorkflowResult(StopEvent(), cost_total_usd=1.5)).endswith(", cost_total_usd=1.5)")
    for kwargs, named in [
        ({"event": {"result": 1}}, "event"),
        ({"event": DynamicEvent("X")}, "event"),
        ({"event": StopEvent(), "usage_total": 5}, "usage_total"),
        ({"event": StopEvent(), "cost_total_usd": "free"}, "cost_total_usd"),
        ({"event": StopEvent(), "session_refs": 5}, "session_refs"),
    ]:
        with pytest.raises(TypeError, match=named):
            WorkflowResult(**kwargs)


async def test_result_markers_resolve_against_the_run_registry():
    payload = object()

    @step
    async def keep(ctx, ev: StartEvent):
        return StopEvent(result={"thing": payload})

    result = await Workflow("refs", [keep]).run()
    assert result.result["thing"] is payload
    assert result.event.to_dict()["result"]["thing"] is payload


# ---- StepOutput and StepRegistration ----


def test_step_outputs():
    a, b = Event("A"), Event("B")
    single = StepOutput.single(a)
    assert (single.kind, single.is_none(), repr(single)) == ("single", False, 'StepOutput(kind="single", count=1)')
    assert single.events()[0] is a
    many = StepOutput.multiple((a, b))
    listed = many.events()
    listed.clear()
    assert [e.event_type for e in many.events()] == ["A", "B"]
    empty = StepOutput.multiple([])
    assert (empty.kind, empty.is_none(), empty.events(), repr(empty)) == (
        "multiple",
        False,
        [],
        'StepOutput(kind="multiple", count=0)',
    )
    none = StepOutput.none()
    assert (none.kind, none.is_none(), none.events()) == ("none", True, [])
    with pytest.raises(TypeError, match="event"):
        StepOutput.single(DynamicEvent("X"))
    with pytest.raises(TypeError, match="events"):
        StepOutput.multiple("AB")
    with pytest.raises(TypeError, match="events"):
        StepOutput.multiple([a, DynamicEvent("X")])
    for cls in (StepOutput, ploven.StepRegistration):
        with pytest.raises(TypeError):
            cls()


# ---- step builder registry ----


def test_step_builder_registry_holds_only_native_builders():
    registry = StepDeserializerRegistry()
    assert (registry.step_ids(), registry.len(), registry.is_empty()) == ([], 0, True)
    assert repr(registry) == "StepDeserializerRegistry(len=0)"
    assert ploven.registered_step_ids() == [] == StepDeserializerRegistry().step_ids()
    assert ploven.lookup_step_builder("anything") is False and registry.contains("anything") is False
    with pytest.raises(NotImplementedError, match="^register_step_builder from Python is not yet supported"):
        ploven.register_step_builder("id", lambda: None)
    with pytest.raises(TypeError, match="_step_id"):
        ploven.register_step_builder(1, lambda: None)
    with pytest.raises(TypeError, match="step_id"):
        ploven.lookup_step_builder(1)
    with pytest.raises(TypeError):
        ploven.registered_step_ids(1)


@pytest.mark.parametrize(
    "function, first_line",
    [
        (ploven.register_step_builder, "Register a step builder in the process-global step registry."),
        (ploven.lookup_step_builder, "Return `True` if `step_id` is registered in the process-global"),
        (ploven.registered_step_ids, "Return every step ID currently registered in the process-global"),
        (StepDeserializerRegistry.contains, "Return `True` if a builder is registered under `step_id`."),
        (StepDeserializerRegistry.len, "Number of registered step builders in the process-global"),
        (StepDeserializerRegistry.is_empty, "Whether the registry has any registered builders."),
    ],
)
def test_step_builder_registry_docstrings(function, first_line):
    assert function.__doc__.splitlines()[0] == first_line


# ---- RetryConfig, as a workflow takes it ----


def test_retry_config_values_are_copied_into_the_workflow():
    config = RetryConfig(max_retries=5, jitter=False)
    assert (config.max_retries, config.initial_delay_ms, config.max_delay_ms, config.honor_retry_after,
            config.jitter) == (5, 1000, 30000, True, False)
    assert repr(RetryConfig()) == "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    config.max_retries = 0
    assert config.max_retries == 0
    with pytest.raises(TypeError):
        RetryConfig(5)
    assert RetryConfig(max_retries=4294967295).max_retries == 4294967295


OUT_OF_RANGE = "^out of range integral type conversion attempted$"


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: RetryConfig(max_retries=-1), OverflowError, OUT_OF_RANGE),
        (lambda: RetryConfig(max_retries=2**32), OverflowError, OUT_OF_RANGE),
        (lambda: RetryConfig(max_retries=2**64), OverflowError, "^(?!out of range)"),
        (lambda: RetryConfig(max_retries="3"), TypeError,
         "^argument 'max_retries': 'str' object cannot be interpreted as an integer$"),
        (lambda: RetryConfig(initial_delay_ms=-1), OverflowError, "^(?!argument)"),
        (lambda: RetryConfig(jitter=1), TypeError, "^argument 'jitter': 'int' object is not an instance of 'bool'$"),
        (lambda: Workflow("w", [], retry_config={}), TypeError,
         "^argument 'retry_config': 'dict' object is not an instance of 'RetryConfig'$"),
        (lambda: TokenUsage(prompt_tokens=-1), OverflowError, OUT_OF_RANGE),
        (lambda: TokenUsage(total_tokens=2**32), OverflowError, OUT_OF_RANGE),
        (lambda: TokenUsage(prompt_tokens=1.5), TypeError,
         "^argument 'prompt_tokens': 'float' object cannot be interpreted as an integer$"),
        (lambda: TokenUsage(reasoning_tokens=object()), TypeError,
         "^argument 'reasoning_tokens': 'object' object cannot be interpreted as an integer$"),
    ],
)
def test_counter_and_retry_conversion_errors(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_retry_config_writes_convert_first_and_name_the_value_v():
    config = RetryConfig(max_retries=2)
    with pytest.raises(TypeError, match="^argument 'v': 'str' object cannot be interpreted as an integer$"):
        config.max_retries = "3"
    with pytest.raises(OverflowError, match=OUT_OF_RANGE):
        config.max_retries = -1
    with pytest.raises(TypeError, match="^argument 'v': "):
        config.jitter = 1
    assert (config.max_retries, config.jitter) == (2, True)


# ---- registration ----


WORKFLOW_NAMES = [
    ["Event", "StartEvent", "StopEvent", "DynamicEvent", "EventEnvelope", "InputRequestEvent", "InputResponseEvent",
     "register_event_deserializer", "try_deserialize_event", "intern_event_type", "register_native_serializer"],
    ["step", "_StepWrapper", "Workflow", "SessionPausePolicy", "WorkflowHandler", "_EventStream"],
    ["StepDeserializerRegistry", "StepOutput", "StepRegistration", "WorkflowResult", "register_step_builder",
     "lookup_step_builder", "registered_step_ids"],
]


def test_workflow_names_are_registered_in_table_order():
    names = ploven.__all__
    for run in WORKFLOW_NAMES:
        positions = [names.index(name) for name in run]
        assert positions == sorted(positions)
        assert all(names.count(name) == 1 for name in run)
    assert names.index("InputResponseEvent") < names.index("step") < names.index("StepDeserializerRegistry")
    assert names.index("TokenUsage") < names.index("RetryConfig")


def test_step_signature():
    import inspect

    signature = inspect.signature(ploven.step)
    assert str(signature) == "(func=None, *, accepts=None, emits=None, max_concurrency=0)"
