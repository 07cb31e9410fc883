"""Model-layer errors reaching Python: every variant on road 1 (the PlovenError family) and road 2 (built-in
exceptions), the provider error's attributes, and a Python callback's own exception raised again."""

import builtins

import pytest

import ploven
from ploven import _testing

# (variant, Python class on road 1, its message)
ROAD_ONE = [
    ("Auth", ploven.AuthError, "boom"),
    ("RateLimited", ploven.RateLimitError, "rate limited"),
    ("Timeout", ploven.TimeoutError, "timed out after 0ms"),
    ("Validation", ploven.ValidationError, "invalid input: boom"),
    ("ContentPolicy", ploven.ContentPolicyError, "boom"),
    ("Unsupported", ploven.UnsupportedError, "boom"),
    ("Serialization", ploven.PlovenError, "serialization error: boom"),
    ("Request", ploven.PlovenError, "request failed: boom"),
    ("Completion", ploven.PlovenError, "completion error: model not found: boom"),
    ("Compute", ploven.ComputeError, "compute error: job cancelled"),
    ("Media", ploven.MediaError, "media error: media too large: 2 bytes (max 1)"),
    ("Tool", ploven.PlovenError, "tool error: boom"),
    ("Caller", ploven.PlovenError, "caller error: boom"),
    ("CallerWithForeignCause", ploven.PlovenError, "boom"),
]


@pytest.mark.parametrize("kind, cls, message", ROAD_ONE)
def test_road_one(kind, cls, message):
    with pytest.raises(ploven.PlovenError) as info:
        _testing.raise_model_error(kind, "boom")
    assert type(info.value) is cls
    assert info.value.args == (message,)
    assert not hasattr(info.value, "status")


def test_rate_limit_delay_is_only_in_the_message():
    with pytest.raises(ploven.RateLimitError) as info:
        _testing.raise_model_error("RateLimited", retry_after_ms=2000)
    assert str(info.value) == "rate limited: retry after 2000ms"
    assert not hasattr(info.value, "retry_after_ms")


def test_caller_error_with_context():
    with pytest.raises(ploven.PlovenError) as info:
        _testing.raise_model_error("Caller", "boom", context="before_request")
    assert str(info.value) == "caller error in `before_request`: boom"


def test_provider_errors_carry_their_attributes():
    with pytest.raises(ploven.ProviderError) as info:
        _testing.raise_model_error("ProviderHttp", status=429, retry_after_ms=1500, raw_body="x" * 300)
    error = info.value
    assert type(error) is ploven.ProviderError
    assert str(error) == "p HTTP 429 at e: " + "x" * 200
    assert (error.provider, error.status, error.endpoint, error.request_id, error.detail, error.raw_body,
            error.retry_after_ms) == ("p", 429, "e", None, None, "x" * 300, 1500)
    assert list(vars(error)) == ["provider", "status", "endpoint", "request_id", "detail", "raw_body", "retry_after_ms"]

    with pytest.raises(ploven.ProviderError) as info:
        _testing.raise_model_error("ProviderHttp", status=503, detail="D", request_id="R")
    assert str(info.value) == "p HTTP 503 at e: D (request-id=R)"

    with pytest.raises(ploven.ProviderError) as info:
        _testing.raise_model_error("Provider", "overloaded", provider="anthropic", status=529)
    error = info.value
    assert str(error) == "anthropic error: overloaded"
    assert (error.provider, error.status, error.endpoint, error.request_id, error.detail, error.raw_body,
            error.retry_after_ms) == ("anthropic", 529, None, None, None, None, None)


def test_module_timeout_is_not_the_builtin_one():
    with pytest.raises(ploven.TimeoutError):
        _testing.raise_model_error("Timeout")
    with pytest.raises(builtins.TimeoutError):
        _testing.raise_model_error("Timeout", road=2)
    try:
        _testing.raise_model_error("Timeout")
    except builtins.TimeoutError:
        pytest.fail("the family's TimeoutError is not the built-in one")
    except ploven.TimeoutError:
        pass


@pytest.mark.parametrize("kind, cls, message", [
    ("Auth", ValueError, "authentication failed: boom"),
    ("Validation", ValueError, "invalid input: boom"),
    ("Timeout", builtins.TimeoutError, "timed out after 0ms"),
    ("ProviderHttp", RuntimeError, "LLM error: p HTTP 500 at e: "),
    ("Caller", RuntimeError, "LLM error: caller error: boom"),
    ("Unsupported", RuntimeError, "LLM error: unsupported: boom"),
])
def test_road_two(kind, cls, message):
    with pytest.raises(cls) as info:
        _testing.raise_model_error(kind, "boom", road=2)
    assert type(info.value) is cls and str(info.value) == message


def test_a_callbacks_own_exception_comes_back_unchanged():
    raised = KeyError("missing")

    def callback():
        raise raised

    with pytest.raises(KeyError) as info:
        _testing.call_raising(callback)
    assert info.value is raised
    with pytest.raises(RuntimeError) as info:
        _testing.call_raising(callback, 2)
    assert str(info.value) == "LLM error: caller error: callback: 'missing'"
