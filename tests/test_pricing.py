"""Prices from Python: ModelPricing and PricingEntry, the registry functions, and the refresh functions
against pricing documents served by the mock server. Every test registers under ids of its own, since the
registry is process-wide."""

import asyncio
import json
import math
import uuid

import pytest

import ploven
from ploven import (
    ModelPricing,
    PricingEntry,
    compute_audio_cost,
    compute_image_cost,
    compute_video_cost,
    fetch_one_default_with_url_base,
    lookup_pricing,
    refresh_default_with_url,
    refresh_pricing,
    register_pricing,
)


def fresh_id(prefix="m"):
    return f"{prefix}{uuid.uuid4().hex[:12]}x"


def prices(pricing):
    return (pricing.input_per_million, pricing.output_per_million, pricing.per_image, pricing.per_second)


def test_model_pricing_values_and_repr():
    assert prices(ModelPricing()) == (None, None, None, None)
    assert repr(ModelPricing()) == "ModelPricing(input_per_million=None, output_per_million=None, per_image=None, per_second=None)"
    assert repr(ModelPricing(input_per_million=1.0, output_per_million=2)) == (
        "ModelPricing(input_per_million=Some(1.0), output_per_million=Some(2.0), per_image=None, per_second=None)")
    assert "per_image=Some(1e-5)" in repr(ModelPricing(per_image=0.00001))
    with pytest.raises(TypeError, match="per_second"):
        ModelPricing(per_second="x")
    with pytest.raises(TypeError):
        ModelPricing(1.0)
    with pytest.raises(AttributeError):
        ModelPricing().per_image = 1.0


def test_pricing_entry_values_and_repr():
    entry = PricingEntry(input_per_million=1.0, output_per_million=2.5, per_second=0.5)
    assert repr(entry) == "PricingEntry(input_per_million=1, output_per_million=2.5, per_image=None, per_second=Some(0.5))"
    assert prices(entry) == (1.0, 2.5, None, 0.5)
    with pytest.raises(TypeError):
        PricingEntry(input_per_million=None, output_per_million=1.0)
    with pytest.raises(TypeError):
        PricingEntry(output_per_million=1.0)


def test_register_lookup_and_costs():
    model = fresh_id()
    register_pricing(model, ModelPricing(input_per_million=1.0))  # incomplete: nothing stored
    assert lookup_pricing(model) is None
    register_pricing(model, ModelPricing(input_per_million=1.0, output_per_million=2.0, per_image=0.04))
    assert prices(lookup_pricing(model)) == (1.0, 2.0, 0.04, None)
    assert math.isclose(compute_image_cost(model, 3), 0.12)
    assert compute_image_cost(model, 0) == 0.0
    assert compute_audio_cost(model, 10.0) is None
    register_pricing(model, ModelPricing(input_per_million=3.0, output_per_million=4.0, per_second=0.5))
    assert prices(lookup_pricing(model)) == (3.0, 4.0, None, 0.5)
    assert compute_video_cost(model, -2.0) == -1.0 and compute_audio_cost(model, 2) == 1.0
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        compute_image_cost(model, -1)
    with pytest.raises(TypeError):
        compute_image_cost(model, 2.0)
    with pytest.raises(TypeError, match="pricing"):
        register_pricing(model, PricingEntry(input_per_million=1.0, output_per_million=2.0))
    unknown = fresh_id()
    assert lookup_pricing(unknown) is None and compute_image_cost(unknown, 1) is None
    assert compute_audio_cost(unknown, 1.0) is None


def test_ids_are_normalised():
    base = fresh_id("My-Model")
    register_pricing(base, ModelPricing(input_per_million=1.0, output_per_million=1.0))
    assert lookup_pricing(base.lower()) is not None
    assert lookup_pricing(f"Vendor/{base}-2024-01-01") is not None


def test_default_urls():
    assert ploven.DEFAULT_PRICING_URL.startswith("https://")
    assert ploven.DEFAULT_PRICING_URL.endswith("/api/pricing.json")
    assert ploven.DEFAULT_MODEL_PRICING_URL_BASE.startswith("https://")
    assert ploven.DEFAULT_MODEL_PRICING_URL_BASE.endswith("/api/pricing/model/")


def test_refresh_registers_a_whole_catalogue(mock):
    a, b = fresh_id(), fresh_id()
    body = {"other": 1, "models": {a: {"input_per_million": 2.5, "output_per_million": 10},
                                   b: {"input_per_million": 0, "output_per_million": 0, "per_image": None, "extra": 1}}}
    mock.script("GET", "/api/pricing.json", {"status": 200, "body": json.dumps(body)})
    mock.script("GET", "/empty.json", {"status": 200, "body": '{"models": {}}  \n'})
    url = mock.url("/api/pricing.json")

    async def main():
        return await refresh_pricing(url), await refresh_default_with_url(mock.url("/empty.json"))

    assert asyncio.run(main()) == (2, 0)
    assert prices(lookup_pricing(a)) == (2.5, 10.0, None, None)
    assert prices(lookup_pricing(b)) == (0.0, 0.0, None, None)
    assert [(r.method, r.path) for r in mock.log()] == [("GET", "/api/pricing.json"), ("GET", "/empty.json")]


def test_fetched_prices_that_are_negative_are_skipped(mock):
    good, bad, single = fresh_id(), fresh_id(), fresh_id()
    builtin = prices(lookup_pricing("gpt-4o"))
    body = {"models": {good: [1, 2, None, None], bad: [-1, 2, None, None], "gpt-4o": [1, 2, -0.5, None]}}
    mock.script("GET", "/p.json", {"status": 200, "body": json.dumps(body)})
    mock.script("GET", f"/p/{single}", {"status": 200, "body": "[1, 2, null, -1e300]"})

    async def main():
        return await refresh_pricing(mock.url("/p.json")), await fetch(mock.url("/p/"), single)

    assert asyncio.run(main()) == (3, None)
    assert prices(lookup_pricing(good)) == (1.0, 2.0, None, None)
    assert lookup_pricing(bad) is None and lookup_pricing(single) is None
    assert prices(lookup_pricing("gpt-4o")) == builtin


@pytest.mark.parametrize("status,body,message", [
    (500, "oops", "pricing fetch from {url} returned HTTP 500"),
    (200, '{"models": {"A": {"input_per_million": 1, "output_per_million": 2}, "B": {"input_per_million": 1}}}',
     "missing field `output_per_million`"),
    (200, '{"modelz": {}}', "missing field `models`"),
    (200, '{"models": {}} x', "trailing characters at line 1 column"),
])
def test_refresh_failures_register_nothing(mock, status, body, message):
    body = body.replace('"A"', json.dumps(fresh_id()))
    mock.script("GET", "/p.json", {"status": status, "body": body})
    url = mock.url("/p.json")

    async def main():
        return await refresh_pricing(url=url)

    with pytest.raises(RuntimeError) as raised:
        asyncio.run(main())
    text = str(raised.value)
    assert message.format(url=url) in text
    assert text.startswith("completion error: " if status != 200 else "serialization error: ")
    if status == 200 and '"A"' not in body:
        for model_id in json.loads(body.split(" x")[0]).get("models", {}):
            assert lookup_pricing(model_id) is None


async def fetch(base, model_id):
    return await fetch_one_default_with_url_base(base, model_id)


def test_fetch_one(mock):
    model = fresh_id()
    mock.script("GET", f"/p/{model}", {"status": 200, "body": '[1, 2, null, 0.25]'})
    mock.script("GET", "/p/unknown", {"status": 404, "body": "no"})
    mock.script("GET", "/p/bad", {"status": 200, "body": "[1, 2]"})
    mock.script("GET", "/p/down", {"status": 503, "body": ""})
    mock.script("GET", f"/q{model}", {"status": 200, "body": '{"input_per_million": 5, "output_per_million": 6}'})
    base = mock.url("/p/")

    async def main():
        got = await fetch_one_default_with_url_base(base, model)
        glued = await fetch_one_default_with_url_base(mock.url("/q"), model)
        missing = await fetch_one_default_with_url_base(base, "unknown")
        return got, glued, missing

    got, glued, missing = asyncio.run(main())
    assert prices(got) == (1.0, 2.0, None, 0.25) and prices(glued) == (5.0, 6.0, None, None)
    assert missing is None and lookup_pricing("unknown") is None
    assert prices(lookup_pricing(model)) == (5.0, 6.0, None, None)
    with pytest.raises(RuntimeError, match="struct PricingEntry with 4 elements"):
        asyncio.run(fetch(base, "bad"))
    with pytest.raises(RuntimeError, match=f"pricing fetch from {base}down returned HTTP 503"):
        asyncio.run(fetch(base, "down"))


def test_fetch_one_encodes_the_model_id(mock):
    base = mock.url("/p/")

    async def main():
        for model_id in ["../admin", "a?b=1#c", "..", "vendor/m x"]:
            assert await fetch_one_default_with_url_base(base, model_id) is None

    asyncio.run(main())
    assert [r.path for r in mock.log()] == ["/p/..%2Fadmin", "/p/a%3Fb%3D1%23c", "/p/%2E%2E", "/p/vendor%2Fm%20x"]
    assert all(r.query == "" for r in mock.log())


def test_refresh_argument_errors():
    with pytest.raises(TypeError):
        refresh_default_with_url(None)
    with pytest.raises(TypeError, match="model_id"):
        fetch_one_default_with_url_base("http://x/", 3)
    with pytest.raises(RuntimeError):
        refresh_pricing("http://127.0.0.1:9/")  # no running loop: fails before fetching


def test_model_descriptions_carry_prices():
    from ploven import ModelInfo, ProviderConfig, register_from_model_info

    image_only = fresh_id()
    info = ModelInfo(id=image_only, provider="p", pricing=ModelPricing(per_image=0.5))
    assert prices(info.pricing) == (None, None, 0.5, None)
    register_from_model_info(info)
    assert prices(lookup_pricing(image_only)) == (0.0, 0.0, 0.5, None)
    assert compute_image_cost(image_only, 2) == 1.0
    untouched = fresh_id()
    register_from_model_info(ModelInfo(id=untouched, provider="p"))
    register_from_model_info(ModelInfo(id=untouched, provider="p", pricing=ModelPricing()))
    assert lookup_pricing(untouched) is None
    with pytest.raises(TypeError, match="info"):
        register_from_model_info(object())
    with pytest.raises(TypeError, match="pricing"):
        ModelInfo(id="x", provider="p", pricing=PricingEntry(input_per_million=1, output_per_million=1))
    config = ProviderConfig(model_id="m", pricing=ModelPricing(input_per_million=1.0, output_per_million=2.0))
    assert prices(config.pricing) == (1.0, 2.0, None, None) and ProviderConfig().pricing is None
