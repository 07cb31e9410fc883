"""No call, however wrong, crashes the interpreter: every class of the module is constructed with no
arguments and with wrong ones, and every method, property and slot is called with wrong receivers."""

import os
import pathlib
import subprocess
import sys

import ploven

PROBE = pathlib.Path(__file__).resolve().parent / "support" / "class_probe.py"
BATCHES = 6

# Classes that only the objects the module returns lead to.
REACHABLE_ONLY_THROUGH_VALUES = ["type(ploven.step())"]


def module_classes():
    names = [f"ploven.{name}" for name, value in sorted(vars(ploven).items()) if isinstance(value, type)]
    return names + REACHABLE_ONLY_THROUGH_VALUES


def test_module_classes_include_the_private_ones():
    names = module_classes()
    assert "ploven._StepWrapper" in names and "ploven.Workflow" in names and len(names) > 40


def test_no_construction_or_wrong_receiver_crashes(tmp_path):
    names = module_classes()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PLOVEN_LOG="off")
    batches = [names[i::BATCHES] for i in range(BATCHES)]
    # In a folder of their own: a constructor given "x" may create a file of that name (a database).
    runs = [subprocess.Popen([sys.executable, str(PROBE), *batch], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, cwd=tmp_path) for batch in batches]
    failures = []
    for batch, run in zip(batches, runs):
        output, _ = run.communicate(timeout=300)
        lines = output.splitlines()
        if run.returncode != 0 or not lines or lines[-1] != "probe done":
            last_case = lines[-1] if lines else "(no output)"
            failures.append(f"exit {run.returncode} in {batch} at case: {last_case}")
    assert not failures, "\n".join(failures)


def test_the_step_wrapper_cannot_be_made_from_python():
    import pytest

    with pytest.raises(TypeError, match="cannot create '_StepWrapper' instances"):
        ploven._StepWrapper()
