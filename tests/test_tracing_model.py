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
