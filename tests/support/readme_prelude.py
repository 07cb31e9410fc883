"""Runs before each example of README.md and docs/ that tests/test_docs.py runs: hosted providers reach the
mock provider server instead of their services. Every provider takes its base URL from its `ProviderOptions`,
so options made by the example get the mock's URL (from PLOVEN_README_BASE_URL) unless the example names one."""

import os as _os

import ploven as _ploven

_provider_options = _ploven.ProviderOptions


def _options_on_the_mock(*args, **kwargs):
    kwargs.setdefault("base_url", _os.environ["PLOVEN_README_BASE_URL"])
    return _provider_options(*args, **kwargs)


_ploven.ProviderOptions = _options_on_the_mock
