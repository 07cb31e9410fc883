"""Runs code as if inside a workflow step: a fresh session-reference registry is installed in the context
variable `_ploven_session_registry`, the way the step wrapper installs its run's registry."""

import contextlib

import ploven

_testing = ploven._testing


@contextlib.contextmanager
def active_registry():
    """Yields the `_SessionRegistryHandle` of a new, empty registry, current for the block."""
    handle = _testing.new_registry_handle()
    variable = _testing.session_registry_contextvar()
    token = variable.set(handle)
    try:
        yield handle
    finally:
        variable.reset(token)
