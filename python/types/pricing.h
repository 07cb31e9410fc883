#pragma once
// Prices from Python: `ModelPricing` (four optional prices, the type of every `pricing=` argument),
// `PricingEntry`, the registry functions and the remote refresh functions. Interpreter lock held.

#include <cstdint>
#include <optional>
#include <string>

#include "llm/pricing/pricing.h"
#include "python/types/record.h"

namespace ploven::py {

/// The value of a Python `ModelPricing`: prices in US dollars, each unset or set.
using ModelPricingValue = llm::pricing::ModelPricing;

extern TypeSlot model_pricing_type;
extern TypeSlot pricing_entry_type;

template <>
struct PyConv<ModelPricingValue> : InstanceConv<ModelPricingValue, model_pricing_type, "ModelPricing"> {};
template <>
struct PyConv<llm::pricing::PricingEntry>
    : InstanceConv<llm::pricing::PricingEntry, pricing_entry_type, "PricingEntry"> {};

/// What the keyword-only `__init__(*, provider_id=None, base_url=None, pricing=None,
/// memory_estimate_bytes=None)` of a provider base class records; each unset when None or not given.
struct ProviderInitValues {
  std::optional<std::string> provider_id;
  std::optional<std::string> base_url;
  std::optional<ModelPricingValue> pricing;
  std::optional<std::uint64_t> memory_estimate_bytes;
};

/// Reads the arguments of that `__init__` (a TypeError naming the argument for a wrong type).
ProviderInitValues provider_init_values(PyObject* args, PyObject* kwargs);

/// Adds `PricingEntry`.
void add_pricing_entry_class(PyObject* module);
/// Adds `ModelPricing`, the registry and refresh functions, `DEFAULT_PRICING_URL` and
/// `DEFAULT_MODEL_PRICING_URL_BASE`.
void add_pricing_entries(PyObject* module);

}  // namespace ploven::py
