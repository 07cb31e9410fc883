"""The Langfuse configuration: defaults, properties and a representation that never shows the secret."""

import pytest

from ploven import LangfuseConfig


def test_defaults_and_repr():
    config = LangfuseConfig("pk-1", "sk-secret")
    assert (config.host, config.batch_size, config.flush_interval_ms) == (None, 100, 5000)
    assert repr(config) == "LangfuseConfig(public_key=pk-1, host=None, batch_size=100, flush_interval_ms=5000)"
    config.host = 'https://lf"x'
    config.batch_size, config.flush_interval_ms = 0, 2**64 - 1
    assert repr(config) == ('LangfuseConfig(public_key=pk-1, host=Some("https://lf\\"x"), batch_size=0, '
                            "flush_interval_ms=18446744073709551615)")
    assert "sk-secret" not in repr(config) and config.secret_key == "sk-secret"
    config.host = None
    assert config.host is None


@pytest.mark.parametrize(
    "arguments, error",
    [(("pk", 5), TypeError), (("pk", "sk", 3), TypeError), (("pk", "sk", None, -1), OverflowError),
     (("pk", "sk", None, 1, "5000"), TypeError)],
)
def test_argument_errors(arguments, error):
    with pytest.raises(error):
        LangfuseConfig(*arguments)
