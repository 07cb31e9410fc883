"""The module body: version, docstring, __all__, the PlovenError family, repeated imports."""

import importlib.util
import os
import subprocess
import sys

import pytest

import ploven
from support.registration_order import REGISTRATION_ORDER

FAMILY = [
    "PlovenError", "AuthError", "RateLimitError", "TimeoutError", "ValidationError", "ContentPolicyError",
    "ProviderError", "UnsupportedError", "ComputeError", "MediaError", "LlamaCppError", "TensorkitLlmError",
    "TensorkitEmbedError", "OmniengineError", "WhisperError", "TtsError", "DiffusionError", "OnnxEmbedError",
    "OnnxInterpError", "MusicGenError", "RvcError",
]
PROVIDER_CHILDREN = FAMILY[10:]


def run_python(code, **env):
    """Runs `code` in a fresh interpreter with the test's module path; returns the completed process."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=120)


def test_version_and_docstring():
    assert ploven.__version__ == "0.6.74"
    assert ploven.__doc__ == "The top-level Python module for `Ploven`."
    assert ploven.__all__[0] == "__version__"


def test_all_lists_each_name_once_with_the_family_last():
    assert len(ploven.__all__) == len(set(ploven.__all__))
    assert ploven.__all__[-21:] == FAMILY
    assert ploven.__all__[-1] == "RvcError"
    for name in ploven.__all__:
        assert hasattr(ploven, name), name


def test_the_table_names_come_in_the_registration_order():
    table = ploven.__all__[1:-21]
    assert [name for name in table if name not in REGISTRATION_ORDER] == []  # every name has its place
    assert table == [name for name in REGISTRATION_ORDER if name in table]
    assert table.index("MediaSource") == table.index("ImageSource") + 1
    assert not {"FetchBlobStream", "StreamCompleteStream", "_SessionRegistryHandle"} & set(dir(ploven))


def test_family_names_bases_and_docstrings():
    assert ploven.PlovenError.__name__ == "PlovenException"
    assert ploven.PlovenError.__qualname__ == "PlovenException"
    assert ploven.TimeoutError.__name__ == "PlovenTimeoutError"
    assert ploven.AuthError.__name__ == "AuthError"
    assert ploven.PlovenError.__bases__ == (Exception,)
    for name in FAMILY:
        cls = getattr(ploven, name)
        assert cls.__module__ == "ploven"
        assert cls.__doc__ is None
        assert issubclass(cls, ploven.PlovenError)
        expected_base = ploven.ProviderError if name in PROVIDER_CHILDREN else ploven.PlovenError
        if name != "PlovenError":
            assert cls.__bases__ == (expected_base,), name
    assert not issubclass(ploven.TimeoutError, TimeoutError)


def test_uncaught_error_is_reported_under_its_qualified_name():
    result = run_python("import ploven\nraise ploven.PlovenError('boom')")
    assert result.returncode == 1
    assert result.stderr.rstrip().endswith("ploven.PlovenException: boom")


def test_provider_error_made_by_python_has_no_attributes():
    error = ploven.ProviderError("x")
    assert error.args == ("x",)
    with pytest.raises(AttributeError):
        error.status


def test_star_import_binds_the_module_timeout_error():
    namespace = {}
    exec("from ploven import *", namespace)
    assert namespace["TimeoutError"] is ploven.TimeoutError
    assert namespace["PlovenError"] is ploven.PlovenError
    assert "_testing" not in namespace


def test_second_module_object_shares_class_objects():
    spec = importlib.util.find_spec("ploven")
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not ploven
    assert second.__all__ == ploven.__all__
    assert second.__all__ is not ploven.__all__
    for name in FAMILY:
        assert getattr(second, name) is getattr(ploven, name)
    assert second._testing.Counter is ploven._testing.Counter


def test_normal_import_has_no_test_hooks_and_starts_no_thread():
    result = run_python(
        "import threading, ploven\n"
        "assert not hasattr(ploven, '_testing')\n"
        "assert threading.active_count() == 1\n"
        "import os; print(len(os.listdir('/proc/self/task')))",
        PLOVEN_TESTING="0",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"


@pytest.mark.parametrize("log", [None, "not a directive", "ploven=shout", "info"])
def test_import_succeeds_whatever_the_log_filter(log):
    env = {} if log is None else {"PLOVEN_LOG": log}
    result = run_python("import ploven; print(ploven.__version__)", **env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0.6.74"
    assert result.stderr == ""


def test_import_and_first_use_of_bare_named_classes_raise_no_deprecation_warning():
    proc = run_python(
        "import ploven; v = ploven.StateValue.json(1); print(type(v).__module__)",
        PYTHONWARNINGS="error::DeprecationWarning",
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "builtins"
