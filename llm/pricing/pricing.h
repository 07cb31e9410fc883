#pragma once
// The process-wide pricing registry: model id to price, seeded with the built-in prices on first use and
// grown by registration (nothing is ever removed). Ids are reduced to a canonical key before they are
// stored or looked up, so that a dated, versioned or provider-prefixed id finds its base model's price.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ploven::llm::pricing {

/// The price of one model, in US dollars. A plain value.
struct PricingEntry {
  double input_per_million = 0.0;
  double output_per_million = 0.0;
  std::optional<double> per_image;
  std::optional<double> per_second;
  friend bool operator==(const PricingEntry&, const PricingEntry&) = default;
};

/// A price as a model describes itself: each of the four prices set or unset. A plain value.
struct ModelPricing {
  std::optional<double> input_per_million;
  std::optional<double> output_per_million;
  std::optional<double> per_image;
  std::optional<double> per_second;

  /// The registry entry, when both token prices are set.
  std::optional<PricingEntry> entry() const {
    if (!input_per_million || !output_per_million) return std::nullopt;
    return PricingEntry{*input_per_million, *output_per_million, per_image, per_second};
  }
  static ModelPricing from_entry(const PricingEntry& entry) {
    return {entry.input_per_million, entry.output_per_million, entry.per_image, entry.per_second};
  }
  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

/// The canonical key of a model id: lower-cased, without a provider prefix ("openai/"), then without one
/// numeric suffix of eight or more digits or a "-YYYY-MM-DD" date, then without a "-v1.5"-style version.
/// Pure; never fails.
std::string normalize_model_id(std::string_view model_id);

/// The registry's initial content: the built-in prices under their canonical keys.
std::unordered_map<std::string, PricingEntry> builtin_prices();

/// A copy of the entry stored under the canonical key of `model_id` (exact match only), or nothing.
/// Thread-safe, and cheap from many threads at once: each thread reads a snapshot of its own, renewed
/// after a registration.
std::optional<PricingEntry> lookup_model_price(std::string_view model_id);

/// Stores `entry` under the canonical key of `model_id`, replacing an entry already there (a built-in one
/// included). Thread-safe.
void register_price(std::string_view model_id, PricingEntry entry);

/// Stores every entry as `register_price` does, all at once: a lookup sees all of them or none. Where two
/// ids share a canonical key, the later one stays.
void register_prices(const std::vector<std::pair<std::string, PricingEntry>>& entries);

/// The cost of a completion: prompt tokens at the input price plus completion tokens at the output
/// price, each per million, when the registry knows `model_id`; nothing otherwise.
std::optional<double> completion_cost(std::string_view model_id, std::uint64_t prompt_tokens,
                                      std::uint64_t completion_tokens);

}  // namespace ploven::llm::pricing
