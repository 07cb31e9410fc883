#pragma once
// Refreshing the pricing registry from a remote price catalogue: the catalogue and single-price JSON
// documents and the two fetch operations. Neither retries, caches or schedules anything; each registers
// what it read (all of a document or nothing; prices that are negative or not finite are skipped with a
// warning) and returns it.
//
//   PricingEntry: {"input_per_million": 2.5, "output_per_million": 10, "per_image": null, "per_second": 0.1}
//                 (the last two optional) or the array [2.5, 10, null, 0.1]
//   PricingFile:  {"models": {"gpt-4o": PricingEntry, ...}} (other keys ignored)

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "llm/pricing/pricing.h"
#include "platform/codec/record.h"
#include "platform/runtime/task.h"

namespace ploven::llm::pricing {

/// A catalogue: model id, as the catalogue publishes it, to its price.
struct PricingFile {
  std::unordered_map<std::string, PricingEntry> models;
};

inline const auto& record_spec(std::type_identity<PricingEntry>) {
  static const auto spec = codec::record<PricingEntry>(
      "struct PricingEntry", codec::field("input_per_million", &PricingEntry::input_per_million),
      codec::field("output_per_million", &PricingEntry::output_per_million),
      codec::field("per_image", &PricingEntry::per_image), codec::field("per_second", &PricingEntry::per_second));
  return spec;
}
inline const auto& record_spec(std::type_identity<PricingFile>) {
  static const auto spec = codec::record<PricingFile>("struct PricingFile", codec::field("models", &PricingFile::models));
  return spec;
}

/// The document readers; ServiceError (serialization, the JSON reader's text) on a malformed document.
PricingFile read_pricing_file(std::string_view text);
PricingEntry read_pricing_entry(std::string_view text);

/// The URL of one model's price: `url_base` followed by `model_id` percent-encoded (every byte but
/// letters, digits and "-._~"; an id made of dots only has its dots encoded too), so that no id can
/// reach another path or add a query.
std::string model_pricing_url(std::string_view url_base, std::string_view model_id);

/// Whether every price of `entry` is a finite number not below zero.
bool is_sound_price(const PricingEntry& entry);

/// Whether a price fetched from `url` may be registered: a sound one is; any other is skipped with a
/// warning naming the model, since a remote catalogue is outside data (`register_price` stays as it is).
bool keep_fetched_price(std::string_view url, std::string_view model_id, const PricingEntry& entry);

/// GETs the catalogue at `url`, registers every sound entry and returns how many "models" held. Fails with the
/// client's error, a completion error (invalid response) "pricing fetch from {url} returned HTTP {status}",
/// or a serialization error; nothing is registered then.
rt::Task<std::size_t> fetch_pricing(std::string url);

/// GETs one price from `model_pricing_url(url_base, model_id)`, registers it under `model_id` and returns
/// it; nothing on a 404 or when the price is not sound (skipped with a warning). Failures as `fetch_pricing`'s, naming the composed URL.
rt::Task<std::optional<PricingEntry>> fetch_one(std::string url_base, std::string model_id);

}  // namespace ploven::llm::pricing
