"""OTLP trace export: OtlpProtocol, OtlpConfig, and init_otlp sending a workflow's spans to a local
collector, from a child process whose tracing filter enables info level."""

import os
import subprocess
import sys
import textwrap

import pytest

from ploven import OtlpConfig, OtlpProtocol, init_otlp
from support.otlp_collector import OtlpCollector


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


RUN = textwrap.dedent(
    """
    import asyncio, sys
    from ploven import Event, OtlpConfig, OtlpProtocol, StartEvent, StopEvent, Workflow, init_otlp, step

    init_otlp(OtlpConfig(endpoint=sys.argv[1], service_name="svc", protocol=OtlpProtocol.Grpc,
                         headers={{"authorization": "Bearer s3cret"}} if {headers} else None))

    class Middle(Event):
        pass

    @step
    async def first(ctx, ev: StartEvent):
        return Middle(n=1)

    @step
    async def second(ctx, ev: Middle):
        return StopEvent(result=ev.n)

    async def main():
        result = await Workflow("traced", [first, second]).run()
        print(result.result)

    asyncio.run(main())
    """
)


def run_child(endpoint, log_filter, headers=False):
    env = dict(os.environ, PLOVEN_LOG=log_filter, NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("OTEL_BSP_SCHEDULE_DELAY", None)  # the default 5 s: only the flush at exit sends the spans
    done = subprocess.run([sys.executable, "-c", RUN.format(headers=headers), endpoint], capture_output=True,
                          text=True, timeout=120, env=env)
    assert (done.returncode, done.stdout) == (0, "1\n"), done.stderr
    return done


def test_workflow_spans_reach_the_collector_when_the_interpreter_exits():
    with OtlpCollector() as collector:
        run_child(collector.grpc_endpoint, "warn,ploven_core=info")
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


def test_grpc_headers_are_warned_about_once_and_never_shown():
    with OtlpCollector() as collector:
        done = run_child(collector.grpc_endpoint, "warn,ploven_core=info", headers=True)
        collector.wait_for(3)
    warnings = [line for line in done.stderr.splitlines() if "does not forward headers" in line]
    assert len(warnings) == 1 and "s3cret" not in done.stderr
