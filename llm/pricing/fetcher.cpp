/*
 * Fetches prices by HTTP GET and puts them into the shared pricing registry. Both fetch operations
 * send, check the status, parse the whole body, drop unsound prices and only then register, so a
 * failure throws before the registry is touched.
 */
#include "llm/pricing/fetcher.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "llm/providers/openai/openai_compat.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::pricing {
namespace {

template <class T>
T read_document(std::string_view text) {
  try {
    return codec::read_json_text<T>(text);
  } catch (const codec::JsonError& error) {
    throw ServiceError::serialization(error.what());
  }
}

// `url` is a reference held across the suspension: both callers keep the string in their own
// coroutine frame while they await this.
rt::Task<http::HttpResponse> get(const std::string& url) {
  auto client = http::StockHttpClient::create(http::HttpClientConfig{});
  co_return co_await client->send(http::HttpRequest{http::HttpMethod::Get, url});
}

ServiceError status_error(const std::string& url, std::uint16_t status) {
  return ServiceError::completion(
      CompletionErrorKind::invalid_response("pricing fetch from " + url + " returned HTTP " + std::to_string(status)));
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

constexpr std::string_view kTraceTarget = "ploven_llm::pricing::fetcher";

// The finiteness test turns away positive infinity, which would pass `>= 0.0`; zero is accepted.
bool is_sound_amount(double amount) { return std::isfinite(amount) && amount >= 0.0; }

}  // namespace

bool is_sound_price(const PricingEntry& entry) {
  auto sound_or_absent = [](const std::optional<double>& amount) { return !amount || is_sound_amount(*amount); };
  return is_sound_amount(entry.input_per_million) && is_sound_amount(entry.output_per_million) &&
         sound_or_absent(entry.per_image) && sound_or_absent(entry.per_second);
}

bool keep_fetched_price(std::string_view url, std::string_view model_id, const PricingEntry& entry) {
  if (is_sound_price(entry)) return true;
  PLOVEN_EVENT(tracing::Level::Warn, kTraceTarget, "skipping a fetched price that is negative or not finite",
               {"url", std::string(url)}, {"model", std::string(model_id)});
  return false;
}

PricingFile read_pricing_file(std::string_view text) { return read_document<PricingFile>(text); }
PricingEntry read_pricing_entry(std::string_view text) { return read_document<PricingEntry>(text); }

std::string model_pricing_url(std::string_view url_base, std::string_view model_id) {
  std::string url(url_base);
  // `all_of` is true for an empty range, hence the separate test for an empty id. Percent-encoding
  // leaves dots alone, so an id of ".." would stand in the URL as a parent segment; it is written
  // "%2E%2E" instead, while "gpt-4.1" keeps its dot.
  const bool dots_only = !model_id.empty() && std::all_of(model_id.begin(), model_id.end(), [](char c) { return c == '.'; });
  if (dots_only) {
    for (std::size_t i = 0; i < model_id.size(); ++i) url += "%2E";
    return url;
  }
  return url + providers::percent_encode(model_id);
}

rt::Task<std::size_t> fetch_pricing(std::string url) {
  const http::HttpResponse response = co_await get(url);
  if (!success(response.status)) throw status_error(url, response.status);
  PricingFile file = read_pricing_file(response.body);
  std::vector<std::pair<std::string, PricingEntry>> kept;
  for (auto& [model_id, entry] : file.models) {
    if (keep_fetched_price(url, model_id, entry)) kept.emplace_back(model_id, entry);
  }
  // One call for the whole batch copies the registry map and moves its version once, not once per
  // model.
  register_prices(kept);
  // Skipped entries count too: three models, one of them priced -1, register two and return 3.
  co_return file.models.size();
}

rt::Task<std::optional<PricingEntry>> fetch_one(std::string url_base, std::string model_id) {
  const std::string url = model_pricing_url(url_base, model_id);
  const http::HttpResponse response = co_await get(url);
  // Tested before the general status check, which would turn a 404 into an exception.
  if (response.status == 404) co_return std::nullopt;
  if (!success(response.status)) throw status_error(url, response.status);
  PricingEntry entry = read_pricing_entry(response.body);
  if (!keep_fetched_price(url, model_id, entry)) co_return std::nullopt;
  register_price(model_id, entry);
  co_return entry;
}

}  // namespace ploven::llm::pricing
