/*
 * Adds up token counters and renders usage events, and keeps running totals behind a mutex. Both
 * renderings walk the counters through for_each_counter, so they share its names and order of
 * visits. UsageTotals::add feeds events into the totals through the saturating TokenUsage
 * addition.
 */
#include "engine/events/usage.h"

#include <limits>

#include "engine/core/debug_text.h"

namespace ploven::engine {

using codec::Json;

namespace {

// Unsigned addition wraps, and a wrapped sum is smaller than either operand: 4294967295 + 2 gives
// 1, which is below `a`, so the maximum is returned.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

}  // namespace

TokenUsage& TokenUsage::operator+=(const TokenUsage& other) noexcept {
  prompt_tokens = saturating_add(prompt_tokens, other.prompt_tokens);
  completion_tokens = saturating_add(completion_tokens, other.completion_tokens);
  // The total is summed from the reported totals, not recomputed from the other counters.
  total_tokens = saturating_add(total_tokens, other.total_tokens);
  reasoning_tokens = saturating_add(reasoning_tokens, other.reasoning_tokens);
  cached_input_tokens = saturating_add(cached_input_tokens, other.cached_input_tokens);
  audio_input_tokens = saturating_add(audio_input_tokens, other.audio_input_tokens);
  audio_output_tokens = saturating_add(audio_output_tokens, other.audio_output_tokens);
  return *this;
}

std::string_view UsageEvent::type_name() {
  static const std::string_view name = intern_event_type("ploven::UsageEvent");
  return name;
}

namespace {

// Made as the module loads (platform/runtime/fork.h): runs ask for it on the runtime's threads.
[[maybe_unused]] const bool name_made_at_load = (UsageEvent::type_name(), true);

}  // namespace

void UsageEvent::debug(std::string& out, bool alternate) const {
  DebugStruct s(out, "UsageEvent", alternate);
  for_each_counter(usage, [&](const char* name, std::uint32_t value) { s.field(name) += std::to_string(value); });
  std::string& cost = s.field("cost_usd");
  cost += cost_usd ? "Some(" + Json(*cost_usd).debug() + ")" : "None";
  s.finish();
}

Json UsageEvent::to_json() const {
  Json::Object object;
  for_each_counter(usage, [&](const char* name, std::uint32_t value) { object.insert_or_assign(name, value); });
  // An unknown cost keeps its key with a null value, so it differs from a cost of 0.
  object.insert_or_assign("cost_usd", cost_usd ? Json(*cost_usd) : Json());
  return Json(std::move(object));
}

// One guard covers both updates, so a reader can't see the tokens of an event half added.
void UsageTotals::add(const UsageEvent& event) {
  std::lock_guard guard(lock_);
  usage_ += event.usage;
  if (event.cost_usd) cost_usd_ += *event.cost_usd;  // an absent cost adds nothing
}

TokenUsage UsageTotals::usage() const {
  std::lock_guard guard(lock_);
  return usage_;
}

// Locks separately from usage(), so an add may fall between the two calls.
double UsageTotals::cost_usd() const {
  std::lock_guard guard(lock_);
  return cost_usd_;
}

}  // namespace ploven::engine
