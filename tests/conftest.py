"""Makes the freshly built module importable: tests run against the build tree, not an installed copy.

PLOVEN_TESTING=1 makes the module add its private test hooks as `ploven._testing` (outside `__all__`);
only a test build has them (CMake option PLOVEN_TEST_HOOKS), never the installed module.

Fixtures for every test file: `mock_server` (the mock provider server, one per run) and `mock` (a private
session on it, one per test); see tests/support/mock_client.py."""

import os
import pathlib
import sys

os.environ.setdefault("PLOVEN_TESTING", "1")

_root = pathlib.Path(__file__).resolve().parent.parent
_build = pathlib.Path(os.environ.get("PLOVEN_BUILD_DIR", _root / "build")) / "python"
if _build.is_dir():
    sys.path.insert(0, str(_build))


import pytest  # noqa: E402

from support.mock_client import MockServer, MockSession  # noqa: E402


@pytest.fixture(scope="session")
def mock_server():
    """The mock provider server of this test run (tests/support/mock_provider.py), on free loopback ports."""
    server = MockServer()
    yield server
    server.close()


@pytest.fixture
def mock(mock_server):
    """A private session on the mock provider server: this test's request log and scripted replies."""
    return MockSession(mock_server)


# With PLOVEN_REQUIRE_ENGINES=1 (CI sets it), a test that skips because an engine, its library or the data
# scripts/install-deps brings is missing fails instead: a broken install step must not pass as skipped tests.
_ENGINE_MISSING = (
    "not part of this build",
    "backend is not built",
    "backend library",
    "(scripts/install-deps)",
    "No such file or directory",
    "is not built into this module",
    "python3-torch not installed",
)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if os.environ.get("PLOVEN_REQUIRE_ENGINES") != "1" or not report.skipped:
        return
    reason = str(report.longrepr[2] if isinstance(report.longrepr, tuple) else report.longrepr)
    if any(text in reason for text in _ENGINE_MISSING):
        report.outcome = "failed"
        report.longrepr = f"skipped for a missing engine, which PLOVEN_REQUIRE_ENGINES=1 refuses: {reason}"
