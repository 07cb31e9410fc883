"""The OpenAI-compatible configuration: `AuthMethod` and `OpenAiCompatConfig` (construction, the auth
method rules, argument errors, read-only attributes, a repr that never shows the key)."""

import pytest

from ploven import AuthMethod, OpenAiCompatConfig

BASE = dict(provider_name="local", base_url="http://127.0.0.1:1/v1", api_key="sk-secret", default_model="m")


def test_auth_method_members():
    assert [int(m) for m in (AuthMethod.Bearer, AuthMethod.ApiKeyHeader, AuthMethod.AzureApiKey, AuthMethod.KeyPrefix)] == [
        0, 1, 2, 3]
    assert repr(AuthMethod.AzureApiKey) == "AuthMethod.AzureApiKey"
    assert AuthMethod.KeyPrefix == 3 and AuthMethod.Bearer != AuthMethod.KeyPrefix
    assert AuthMethod.Bearer is AuthMethod.Bearer
    assert AuthMethod.__module__ == "builtins"
    with pytest.raises(TypeError):
        hash(AuthMethod.Bearer)
    with pytest.raises(TypeError):
        AuthMethod()


def test_config_attributes_and_repr_hide_the_key():
    config = OpenAiCompatConfig(**BASE)
    assert (config.provider_name, config.base_url, config.default_model) == ("local", "http://127.0.0.1:1/v1", "m")
    assert repr(config) == 'OpenAiCompatConfig(provider_name="local", base_url="http://127.0.0.1:1/v1", default_model="m")'
    assert "sk-secret" not in repr(config)
    odd = OpenAiCompatConfig(**{**BASE, "provider_name": 'a"b\\c\nd'})
    assert repr(odd).startswith('OpenAiCompatConfig(provider_name="a\\"b\\\\c\\nd"')
    with pytest.raises(AttributeError):
        config.api_key
    with pytest.raises(AttributeError):
        config.base_url = "x"


@pytest.mark.parametrize(
    "extra",
    [
        dict(auth_method=AuthMethod.ApiKeyHeader, api_key_header="X-Api-Token"),
        dict(auth_method=AuthMethod.ApiKeyHeader, api_key_header=""),
        dict(auth_method=AuthMethod.KeyPrefix, api_key_header="ignored"),
        dict(auth_method=None),
        dict(extra_headers=[("A", "1"), ("B", "2")], query_params=(("q", "1"),)),
        dict(supports_model_listing=True),
        dict(api_key=""),
    ],
)
def test_config_accepts(extra):
    OpenAiCompatConfig(**{**BASE, **extra})


@pytest.mark.parametrize(
    "extra, error, text",
    [
        (dict(auth_method=AuthMethod.ApiKeyHeader), ValueError, "AuthMethod.ApiKeyHeader requires api_key_header to be set"),
        (dict(auth_method=AuthMethod.ApiKeyHeader, api_key_header=None), ValueError,
         "AuthMethod.ApiKeyHeader requires api_key_header to be set"),
        (dict(auth_method=1), TypeError, "auth_method"),
        (dict(extra_headers=[["A", "1"]]), TypeError, "extra_headers"),
        (dict(extra_headers={"A": "1"}), TypeError, "extra_headers"),
        (dict(extra_headers="A"), TypeError, "extra_headers"),
        (dict(query_params=[("a", 1)]), TypeError, "query_params"),
        (dict(query_params=[("a", "1", "2")]), TypeError, "query_params"),
        (dict(supports_model_listing=None), TypeError, "supports_model_listing"),
        (dict(default_model=None), TypeError, "default_model"),
    ],
)
def test_config_refuses(extra, error, text):
    with pytest.raises(error, match=text.replace(".", r"\.")):
        OpenAiCompatConfig(**{**BASE, **extra})


def test_config_arguments_are_keyword_only_and_required():
    with pytest.raises(TypeError):
        OpenAiCompatConfig("local", "u", "k", "m")
    with pytest.raises(TypeError):
        OpenAiCompatConfig(provider_name="local", base_url="u", api_key="k")
    with pytest.raises(TypeError):
        class Sub(OpenAiCompatConfig):  # noqa: F841 - the class statement itself must fail
            pass
