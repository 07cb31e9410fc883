"""TracingConfig: message capture for traced model calls."""

import pytest

from ploven import TracingConfig


def test_defaults_setter_and_copies():
    config = TracingConfig()
    assert config.capture_messages is False and repr(config) == "TracingConfig(capture_messages=False)"
    capturing = config.with_message_capture(True)
    assert repr(capturing) == "TracingConfig(capture_messages=True)"
    assert repr(config) == "TracingConfig(capture_messages=False)"  # the receiver is unchanged
    config.capture_messages = True
    assert TracingConfig(capture_messages=True).capture_messages and config.capture_messages


def test_argument_errors():
    with pytest.raises(TypeError, match="^argument 'capture': "):
        TracingConfig().capture_messages = 1
    with pytest.raises(TypeError, match="^argument 'capture_messages': "):
        TracingConfig("yes")
    with pytest.raises(TypeError):
        TracingConfig().with_message_capture()


# ---- wrap_with_tracing: the spans as the collector receives them ----

TRACED_CALLS = """
import asyncio, json
import ploven
from ploven import ChatMessage, OtlpConfig, OtlpProtocol, TracingConfig, init_otlp, wrap_with_tracing
init_otlp(OtlpConfig(endpoint=sys.argv[1], service_name="svc", protocol=OtlpProtocol.HttpProto))
T = ploven._testing
usage = {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}
inner = T.scripted_model([{"model": "m", "content": 'h"i', "usage": usage, "finish_reason": "stop"}, "auth",
                          {"model": "m", "content": "a b"}], model_id="gpt-x")
config = TracingConfig(capture_messages=True)
traced = wrap_with_tracing(inner, "scripted", config=config)
config.capture_messages = False  # models wrapped before keep capturing
plain = wrap_with_tracing(inner, "plain", True, TracingConfig())  # the config wins over the flag
assert traced.model_id == "gpt-x" and type(traced) is ploven.Model

async def calls():
    assert (await traced.complete([ChatMessage.user("q")])).content == 'h"i'
    try:
        await traced.complete([ChatMessage.user("q")])
        raise AssertionError("the failure must pass through")
    except ValueError:
        pass
    assert [c.get("delta") async for c in traced.stream([ChatMessage.user("q")])] == ["a ", "b"]
    await plain.complete([ChatMessage.user("q")])

asyncio.run(calls())
"""

CREATION = {"provider", "model", "openinference.span.kind", "gen_ai.system", "gen_ai.request.model", "llm.model_name"}
USAGE = {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7, "gen_ai.usage.input_tokens": 3,
         "gen_ai.usage.output_tokens": 4, "llm.token_count.prompt": 3, "llm.token_count.completion": 4}


def test_traced_calls_reach_the_collector_with_their_attributes():
    from support.otlp_collector import OtlpCollector
    from support.traced_run import run_traced_child

    with OtlpCollector() as collector:
        run_traced_child(TRACED_CALLS, [collector.http_endpoint], "warn,ploven_telemetry=info")
        spans = collector.wait_for(4)
    assert sorted(span.name for span in spans) == ["llm.complete"] * 3 + ["llm.stream"]
    by_provider = {}
    for span in spans:
        assert span.attributes["model"] == span.attributes["llm.model_name"] == "gpt-x"
        assert span.attributes["openinference.span.kind"] == "LLM"
        assert span.attributes["gen_ai.system"] == span.attributes["provider"]
        assert isinstance(span.attributes["duration_ms"], int)
        by_provider.setdefault(span.attributes["provider"], []).append(span)
    (plain,) = by_provider["plain"]
    assert set(plain.attributes) == CREATION | {"duration_ms"}, "no usage, no reason, no capture"
    completes = sorted((s for s in by_provider["scripted"] if s.name == "llm.complete"), key=lambda s: s.start)
    (stream,) = (s for s in by_provider["scripted"] if s.name == "llm.stream")
    ok, failed = completes
    assert {name: ok.attributes[name] for name in USAGE} == USAGE
    assert ok.attributes["finish_reason"] == ok.attributes["gen_ai.response.finish_reasons"] == "stop"
    assert ok.attributes["llm.output_messages"] == '"h\\"i"'
    assert ok.attributes["llm.input_messages"].startswith("[")
    assert set(failed.attributes) == CREATION | {"duration_ms", "llm.input_messages"}
    assert set(stream.attributes) == CREATION | {"duration_ms", "llm.input_messages"}


def test_wrap_with_tracing_argument_errors():
    import ploven

    model = ploven._testing.scripted_model([{"model": "m"}])
    for arguments, name in [((object(), "p"), "model"), ((model, 5), "provider_name"),
                            ((model, "p", 1), "capture_messages"), ((model, "p", False, object()), "config")]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            ploven.wrap_with_tracing(*arguments)
