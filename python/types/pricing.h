#pragma once
// Prices from Python: `ModelPricing` (four optional prices, the type of every `pricing=` argument),
// `PricingEntry`, the registry functions and the remote refresh functions. Interpreter lock held.

#include <optional>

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

/// Adds `PricingEntry`.
void add_pricing_entry_class(PyObject* module);
/// Adds `ModelPricing`, the registry and refresh functions, `DEFAULT_PRICING_URL` and
/// `DEFAULT_MODEL_PRICING_URL_BASE`.
void add_pricing_entries(PyObject* module);

}  // namespace ploven::py
