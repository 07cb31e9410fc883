"""The binding layer: text signatures, binding errors in the interpreter's wording, typed extraction and
its errors naming the argument, borrow flags, classes without constructors, enums, failing classes, error
conversion."""

import inspect
import os
import pty
import subprocess
import sys

import pytest

import ploven

hooks = ploven._testing


def run_python(code, **env):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PLOVEN_TESTING="1", **env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=120)


def test_text_signatures_reach_inspect():
    assert str(inspect.signature(hooks.signature_probe)) == "(a, b=1, *, c, d=None)"
    assert str(inspect.signature(hooks.no_arguments)) == "()"
    assert str(inspect.signature(hooks.Counter)) == "(start=0)"
    assert str(inspect.signature(hooks.Counter.add)) == "(self, /, n)"
    assert hooks.Counter.__doc__ == "A counter for borrow tests."


def test_arguments_bind_by_position_and_keyword():
    assert hooks.signature_probe(1, c=3) == (1, None, 3, None)
    assert hooks.signature_probe(1, 2, d=4, c=3) == (1, 2, 3, 4)
    assert hooks.signature_probe(b=2, a=1, c=3) == (1, 2, 3, None)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: hooks.signature_probe(), "signature_probe() missing 1 required positional argument: 'a'"),
        (lambda: hooks.signature_probe(c=1), "signature_probe() missing 1 required positional argument: 'a'"),
        (lambda: hooks.typed(), "typed() missing 4 required positional arguments: 'i', 'u', 'f', and 's'"),
        (lambda: hooks.typed(1, 2), "typed() missing 2 required positional arguments: 'f' and 's'"),
        (lambda: hooks.signature_probe(1), "signature_probe() missing 1 required keyword-only argument: 'c'"),
        (lambda: hooks.signature_probe(1, 2, 3), "signature_probe() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: hooks.signature_probe(1, 2, 3, c=1),
         "signature_probe() takes from 1 to 2 positional arguments but 3 positional arguments "
         "(and 1 keyword-only argument) were given"),
        (lambda: hooks.Counter(1, 2), "Counter() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: hooks.Counter(1).add(1, 2), "Counter.add() takes 1 positional argument but 2 were given"),
        (lambda: hooks.signature_probe(1, a=2, c=3), "signature_probe() got multiple values for argument 'a'"),
        (lambda: hooks.signature_probe(1, c=3, zz=4), "signature_probe() got an unexpected keyword argument 'zz'"),
        (lambda: hooks.no_arguments(1), "no_arguments() takes no arguments (1 given)"),
    ],
)
def test_argument_errors_use_the_interpreter_wording(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_typed_extraction():
    assert hooks.typed(-5, 2**64 - 1, 3, "héllo", flag=True) == (-5, 2**64 - 1, 3.0, "héllo", True)
    assert hooks.typed(0, 0, 0.5, "", flag=None)[4] is False
    cases = [
        ((("x", 1, 1.0, "s"), {}), TypeError, "argument 'i': 'str' object is not an instance of 'int'"),
        (((1, 1, "1", "s"), {}), TypeError, "argument 'f': 'str' object is not an instance of 'float'"),
        (((1, 1, 1.0, b"s"), {}), TypeError, "argument 's': 'bytes' object is not an instance of 'str'"),
        (((1, 1, 1.0, "s"), {"flag": 1}), TypeError, "argument 'flag': 'int' object is not an instance of 'bool'"),
        (((2**63, 1, 1.0, "s"), {}), OverflowError, "typed() argument 'i' is out of range for a signed 64-bit integer"),
        (((1, -1, 1.0, "s"), {}), OverflowError, "typed() argument 'u' is out of range for an unsigned 64-bit integer"),
    ]
    for (args, kwargs), kind, message in cases:
        with pytest.raises(kind) as raised:
            hooks.typed(*args, **kwargs)
        assert str(raised.value) == message


def test_borrow_flags_refuse_reentrant_use():
    counter = hooks.Counter(5)
    assert counter.add(2) == 7
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        counter.mutate_with(lambda: counter.add(1))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        counter.mutate_with(lambda: counter.value)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        counter.read_with(lambda: counter.add(1))
    assert counter.read_with(lambda: counter.value) == 7
    # The guards were released on every path.
    assert counter.add(1) == 8


def test_class_without_constructor():
    with pytest.raises(TypeError, match="cannot create 'ploven._testing.Sealed' instances"):
        hooks.Sealed()
    assert hooks.Sealed.__module__ == "ploven._testing"


def test_simple_enum():
    colour = hooks.Colour
    assert repr(colour.Red) == "Colour.Red"
    assert colour.Red == colour.Red and colour.Red != colour.Green
    assert int(colour.Green) == 1
    assert hash(colour.Red) != hash(colour.Green)
    assert {colour.Red: 1}[colour.Red] == 1
    with pytest.raises(TypeError):
        colour()


def test_failing_class_names_the_class_with_its_cause():
    with pytest.raises(RuntimeError) as raised:
        hooks.make_broken_class()
    assert str(raised.value) == "An error occurred while initializing class Broken"
    assert isinstance(raised.value.__cause__, ValueError)
    assert str(raised.value.__cause__) == "refused on purpose"


@pytest.mark.parametrize(
    "kind, exception, message",
    [
        ("Timeout", TimeoutError, "slow"),
        ("InvalidArgument", ValueError, "bad"),
        ("Workflow", RuntimeError, "Workflow error: broke"),
        ("Llm", RuntimeError, "LLM error: broke"),
        ("Event", RuntimeError, "Event error: broke"),
        ("Serialization", RuntimeError, "Serialization error: broke"),
    ],
)
def test_binding_errors_become_builtin_exceptions(kind, exception, message):
    text = message.split(": ")[-1]
    with pytest.raises(exception) as raised:
        hooks.raise_binding_error(kind, text)
    assert type(raised.value) is exception
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "kind, text, exception, message",
    [
        ("validation", "step 'a' has no accepts", ValueError, "step 'a' has no accepts"),
        ("timeout", "", TimeoutError, "workflow timed out after 300s"),
        ("no_handler", "MyEvent", RuntimeError, "Workflow error: no handler for event type: MyEvent"),
        ("step_timeout", "a", RuntimeError, "Workflow error: step 'a' timed out after 5ms"),
        ("context", "broken", RuntimeError, "Workflow error: context error: broken"),
    ],
)
def test_workflow_errors_take_road_three(kind, text, exception, message):
    with pytest.raises(exception) as raised:
        hooks.raise_workflow_error(kind, text)
    assert type(raised.value) is exception
    assert str(raised.value) == message


def test_binding_timeout_is_not_the_module_timeout():
    with pytest.raises(TimeoutError) as raised:
        hooks.raise_binding_error("Timeout", "t")
    assert not isinstance(raised.value, ploven.TimeoutError)


TRACE = "import ploven; t = ploven._testing\nfor level in range(5): t.emit(level, 'ploven::probe', f'level {level}')\n"


@pytest.mark.parametrize(
    "env, shown, hidden",
    [
        ({}, ["WARN", "ERROR"], ["INFO", "DEBUG"]),
        ({"PLOVEN_LOG": "%%%"}, ["WARN", "ERROR"], ["INFO"]),
        ({"PLOVEN_LOG": "debug"}, ["DEBUG", "INFO", "WARN"], ["TRACE"]),
        ({"PLOVEN_LOG": "warn,ploven::probe=info"}, ["INFO"], ["DEBUG"]),
        ({"PLOVEN_LOG": "other=trace"}, [], ["ERROR"]),
    ],
)
def test_tracing_filter_from_the_environment(env, shown, hidden):
    result = run_python(TRACE, NO_COLOR="1", **env)
    assert result.returncode == 0, result.stderr
    for level in shown:
        assert f" {level} ploven::probe: level" in result.stderr
    for level in hidden:
        assert f" {level} ploven::probe: level" not in result.stderr
    assert "\x1b[" not in result.stderr


def trace_to_terminal(environment):
    """Runs TRACE with standard error on a pseudo-terminal; returns (exit code, what the terminal showed)."""
    leader, follower = pty.openpty()
    try:
        child = subprocess.Popen([sys.executable, "-c", TRACE], env=environment, stdout=subprocess.DEVNULL,
                                 stderr=follower)
        os.close(follower)
        follower = -1
        shown = bytearray()
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # EIO: every writer closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        return child.wait(timeout=120), shown.decode(errors="replace").replace("\r\n", "\n")
    finally:
        os.close(leader)
        if follower >= 0:
            os.close(follower)


@pytest.mark.parametrize("no_colour, terminal, coloured", [
    (None, True, True), ("", True, True), ("1", True, False),
    (None, False, False), ("", False, False),  # a file or a pipe never gets colour codes
])
def test_colour_only_on_a_terminal_and_without_no_color(no_colour, terminal, coloured):
    environment = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    environment.update(PYTHONPATH=os.pathsep.join(sys.path), PLOVEN_TESTING="1")
    if no_colour is not None:
        environment["NO_COLOR"] = no_colour
    if terminal:
        returncode, stderr = trace_to_terminal(environment)
    else:
        result = subprocess.run([sys.executable, "-c", TRACE], env=environment, capture_output=True, text=True,
                                timeout=120)
        returncode, stderr = result.returncode, result.stderr
    assert returncode == 0, stderr
    assert ("\x1b[" in stderr) == coloured, stderr
    assert stderr.count("\n") == 2


def test_tracing_is_installed_by_import():
    assert hooks.subscriber_installed()
