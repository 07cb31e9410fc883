"""OTLP trace export: OtlpProtocol, OtlpConfig, and init_otlp sending a workflow's spans to a local
collector, from a child process whose tracing filter enables info level."""

import json
import re

import pytest

import ploven
from ploven import OtlpConfig, OtlpProtocol, init_otlp
from support.otlp_collector import OtlpCollector
from support.traced_run import run_traced_child


def test_protocol_members():
    assert (int(OtlpProtocol.Grpc), int(OtlpProtocol.HttpProto)) == (0, 1)
    assert OtlpProtocol.HttpProto == 1 and OtlpProtocol.Grpc != OtlpProtocol.HttpProto
    assert repr(OtlpProtocol.Grpc) == "OtlpProtocol.Grpc"


def test_config_defaults_repr_and_copies():
    plain = OtlpConfig(endpoint="http://c/v1/traces", service_name="svc")
    assert plain.protocol is OtlpProtocol.HttpProto
    assert OtlpConfig(endpoint="e", service_name="s", protocol=None).protocol is OtlpProtocol.HttpProto
    config = OtlpConfig(endpoint="http://c:4317", service_name="svc", protocol=OtlpProtocol.Grpc,
                        headers={"authorization": "Bearer s3cret"})
    assert repr(config) == "OtlpConfig(endpoint=http://c:4317, service_name=svc, protocol=Grpc)"
    headers = config.headers
    headers["x"] = "y"
    assert config.headers == {"authorization": "Bearer s3cret"}
    config.headers = None
    assert config.headers is None
    config.endpoint, config.service_name, config.protocol = "", "other", OtlpProtocol.HttpProto
    assert repr(config) == "OtlpConfig(endpoint=, service_name=other, protocol=HttpProto)"


@pytest.mark.parametrize(
    "arguments, name",
    [
        (dict(protocol="HttpProto"), "protocol"),
        (dict(headers={"a": 1}), "headers"),
        (dict(headers=[("a", "b")]), "headers"),
        (dict(endpoint=5), "endpoint"),
    ],
)
def test_config_argument_errors(arguments, name):
    with pytest.raises(TypeError, match=name):
        OtlpConfig(**(dict(endpoint="e", service_name="s") | arguments))


def test_init_otlp_refuses_what_it_cannot_build():
    with pytest.raises(TypeError, match="^argument 'config': "):
        init_otlp("http://c")
    for endpoint in ("https://collector:4317", "not a uri"):
        with pytest.raises(RuntimeError, match="^Workflow error: init_otlp failed: "):
            init_otlp(OtlpConfig(endpoint=endpoint, service_name="s", protocol=OtlpProtocol.Grpc))
    with pytest.raises(RuntimeError, match="^Workflow error: init_otlp failed: "):
        init_otlp(OtlpConfig(endpoint="ftp://collector/v1/traces", service_name="s"))


SETUP = """
from ploven import OtlpConfig, OtlpProtocol, init_otlp
init_otlp(OtlpConfig(endpoint=sys.argv[1], service_name="svc", protocol=OtlpProtocol.{protocol},
                     headers={{"authorization": "Bearer s3cret", "x-note": "a%20b", "x-raw": "5%"}}
                     if {headers} else None))
"""


def run_child(endpoint, log_filter, headers=False, protocol="Grpc", env=None):
    # OTEL_BSP_SCHEDULE_DELAY at its default 5 s: only the flush at exit sends the spans
    return run_traced_child(SETUP.format(headers=headers, protocol=protocol), [endpoint], log_filter,
                            {"OTEL_BSP_SCHEDULE_DELAY": None, "OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT": None,
                             "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT": None} | (env or {}))


def endpoint_of(collector, protocol):
    return collector.grpc_endpoint if protocol == "Grpc" else collector.http_endpoint


@pytest.mark.parametrize("protocol", ["Grpc", "HttpProto"])
def test_workflow_spans_reach_the_collector_when_the_interpreter_exits(protocol):
    with OtlpCollector() as collector:
        endpoint = collector.grpc_endpoint if protocol == "Grpc" else collector.http_endpoint
        run_child(endpoint, "warn,ploven_core=info", protocol=protocol)
        spans = collector.wait_for(3)
    by_name = {}
    for span in spans:
        by_name.setdefault(span.name, []).append(span)
    (run,) = by_name["workflow.run"]
    steps = by_name["workflow.step"]
    assert sorted(s.attributes["step_name"] for s in steps) == ["first", "second"]
    assert run.attributes["workflow_name"] == "traced" and len(run.attributes["run_id"]) == 36
    assert (run.service_name, run.scope, run.parent_span_id) == ("svc", "ploven", "")
    for step_span in steps:
        assert (step_span.trace_id, step_span.parent_span_id) == (run.trace_id, run.span_id)
        assert step_span.status_code == 1 and "otel.status_code" not in step_span.attributes  # OK
        assert run.start <= step_span.start <= step_span.end <= run.end


def test_nothing_is_exported_at_the_default_warn_level():
    with OtlpCollector() as collector:
        run_child(collector.grpc_endpoint, "warn")
        assert collector.wait_for(1, timeout=1) == []


def test_http_export_sends_binary_protobuf_with_decoded_headers():
    with OtlpCollector() as collector:
        done = run_child(collector.http_endpoint, "warn,ploven_core=info", headers=True, protocol="HttpProto")
        collector.wait_for(3)
    (path, headers, content_type), *_ = collector.http_requests
    assert (path, content_type) == ("/v1/traces", "application/x-protobuf")
    lower = {name.lower(): value for name, value in headers.items()}
    assert (lower["authorization"], lower["x-note"], lower["x-raw"]) == ("Bearer s3cret", "a b", "5%")
    assert lower["user-agent"] == f"OTel-OTLP-Exporter-Ploven/{ploven.__version__}"
    assert "s3cret" not in done.stderr


def test_grpc_headers_are_warned_about_once_and_never_shown():
    with OtlpCollector() as collector:
        done = run_child(collector.grpc_endpoint, "warn,ploven_core=info", headers=True)
        collector.wait_for(3)
    warnings = [line for line in done.stderr.splitlines() if "does not forward headers" in line]
    assert len(warnings) == 1 and "s3cret" not in done.stderr


def test_grpc_calls_name_the_exporter():
    with OtlpCollector() as collector:
        run_child(collector.grpc_endpoint, "warn,ploven_core=info")
        collector.wait_for(3)
    assert collector.grpc_user_agents
    assert all(agent.startswith(f"OTel-OTLP-Exporter-Ploven/{ploven.__version__} grpc-c++/")
               for agent in collector.grpc_user_agents)


@pytest.mark.parametrize("protocol", ["Grpc", "HttpProto"])
def test_a_partial_success_is_logged_with_the_count_and_the_collector_message(protocol):
    with OtlpCollector() as collector:
        collector.partial_success = (2, "2 spans are too old")
        done = run_child(endpoint_of(collector, protocol), "warn,ploven_core=info", protocol=protocol)
        collector.wait_for(3)
    transport = "grpc" if protocol == "Grpc" else "http"
    (line,) = [line for line in done.stderr.splitlines() if "accepted the export in part" in line]
    assert re.search(r"WARN ploven_telemetry::exporters::otlp: OTLP collector accepted the export in part "
                     rf'transport="{transport}" rejected_spans=2 message="2 spans are too old"$', line), line


@pytest.mark.parametrize("variable", ["OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT"])
def test_text_attributes_keep_at_most_the_length_limit(variable):
    with OtlpCollector() as collector:
        run_child(collector.grpc_endpoint, "warn,ploven_core=info", env={variable: "8"})
        spans = collector.wait_for(3)
    (run,) = [span for span in spans if span.name == "workflow.run"]
    assert run.attributes["workflow_name"] == "traced"  # shorter than the limit
    assert len(run.attributes["run_id"]) == 8
    assert all(len(value) <= 8 for span in spans for value in span.attributes.values() if isinstance(value, str))


@pytest.mark.parametrize("variable", ["OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT"])
def test_an_invalid_length_limit_is_ignored_with_one_warning(variable):
    # Two pipelines read the limit and every span of the run is cut by it: one warning all the same.
    setup = SETUP.format(headers=False, protocol="Grpc") + SETUP.format(headers=False, protocol="Grpc")
    with OtlpCollector() as collector:
        done = run_traced_child(setup, [collector.grpc_endpoint], "warn,ploven_core=info",
                                {"OTEL_BSP_SCHEDULE_DELAY": None, "OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT": None,
                                 "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT": None, variable: "-8"})
        spans = collector.wait_for(3)
    warnings = [line for line in done.stderr.splitlines() if "attribute length limit" in line]
    assert len(warnings) == 1, done.stderr
    assert re.search(rf'WARN ploven_telemetry::exporters::otlp: .* variable="{variable}" value="-8"$', warnings[0])
    (run,) = [span for span in spans if span.name == "workflow.run"]
    assert len(run.attributes["run_id"]) == 36  # no limit


OVERSIZED_CALLS = SETUP.format(headers=False, protocol="Grpc") + """
import asyncio
import ploven
from ploven import ChatMessage, TracingConfig, wrap_with_tracing
inner = ploven._testing.scripted_model([{"model": "m", "content": "ok"}] * 3, model_id="gpt-x")
traced = wrap_with_tracing(inner, "scripted", config=TracingConfig(capture_messages=True))

async def calls():
    for letter, size in [("a", 1_500_000), ("b", 6_000_000), ("c", 1_500_000)]:
        await traced.complete([ChatMessage.user(letter * size)])

asyncio.run(calls())
"""


def test_a_span_past_the_collector_limit_arrives_with_its_input_cut_and_marked():
    # gRPC's 4 MiB: the 6 MB prompt's span arrives cut; the 1.5 MB ones, in parts of the batch, whole.
    with OtlpCollector() as collector:
        run_traced_child(OVERSIZED_CALLS, [collector.grpc_endpoint], "warn,ploven_core=info,ploven_telemetry=info",
                         {"OTEL_BSP_SCHEDULE_DELAY": None, "OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT": None,
                          "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT": None})
        spans = collector.wait_for(6)
    calls = {next(letter for letter in "abc" if letter * 1000 in span.attributes["llm.input_messages"]): span
             for span in spans if span.name == "llm.complete"}
    assert sorted(calls) == ["a", "b", "c"]
    for letter in "ac":
        assert json.loads(calls[letter].attributes["llm.input_messages"])[0]["content"] == letter * 1_500_000
    cut = calls["b"].attributes["llm.input_messages"]
    kept, marker = re.fullmatch(r"(.*) \.\.\. \[truncated (\d+) bytes\]", cut, re.S).groups()
    whole = calls["a"].attributes["llm.input_messages"].replace("a" * 1_500_000, "b" * 6_000_000)
    assert whole.startswith(kept) and len(kept) + int(marker) == len(whole) and len(kept) > 3_000_000
    assert calls["b"].attributes["llm.output_messages"] == calls["a"].attributes["llm.output_messages"]
    assert calls["b"].attributes["gen_ai.request.model"] == "gpt-x"


@pytest.mark.parametrize("protocol", ["Grpc", "HttpProto"])
def test_spans_dropped_by_a_full_queue_are_reported_at_exit(protocol):
    # The collector holds the first export (until the exporter gives up on it) while the run's other spans
    # close: a queue of one drops some. The later exports go through.
    with OtlpCollector() as collector:
        collector.hold()
        done = run_child(endpoint_of(collector, protocol), "warn,ploven_core=info", protocol=protocol,
                         env={"OTEL_BSP_MAX_QUEUE_SIZE": "1", "OTEL_EXPORTER_OTLP_TIMEOUT": "3000"})
        collector.release()
    (line,) = [line for line in done.stderr.splitlines() if "spans were dropped" in line]
    dropped = int(re.search(r"dropped=(\d+)$", line).group(1))
    assert dropped >= 1, line
