/*
 * Maps model names to encodings and context windows, and turns byte counts into token estimates,
 * using constant tables only. The encoding lookup goes from exact to loose: it unwraps a fine-tune
 * name, compares whole names, then tries prefixes, and may find nothing. The window lookup
 * searches for substrings instead and falls back to a default, so it gives a size for every name.
 */
#include "llm/tokens/models.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "llm/tokens/generated.h"

namespace ploven::llm::tokens {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Published names that the package's model table lacks.
constexpr std::array<Entry, 2> kExtraModels{{{"gpt-3.5", "cl100k_base"}, {"gpt-2", "gpt2"}}};

// The published name prefixes, in the published order: the first that matches wins ("gpt-4o-" before
// "gpt-4-").
constexpr std::array<Entry, 17> kPrefixes{{
    {"o1-", "o200k_base"},
    {"o3-", "o200k_base"},
    {"o4-mini-", "o200k_base"},
    {"gpt-5-", "o200k_base"},
    {"gpt-4.5-", "o200k_base"},
    {"gpt-4.1-", "o200k_base"},
    {"chatgpt-4o-", "o200k_base"},
    {"gpt-4o-", "o200k_base"},
    {"gpt-4-", "cl100k_base"},
    {"gpt-3.5-turbo-", "cl100k_base"},
    {"gpt-35-turbo-", "cl100k_base"},
    {"gpt-oss-", "o200k_harmony"},
    {"ft:gpt-4o", "o200k_base"},
    {"ft:gpt-4", "cl100k_base"},
    {"ft:gpt-3.5-turbo", "cl100k_base"},
    {"ft:davinci-002", "cl100k_base"},
    {"ft:babbage-002", "cl100k_base"},
}};

struct WindowRule {
  std::string_view contains;
  std::uint64_t size;
};

constexpr std::array<WindowRule, 7> kWindows{{{"gpt-4.1", 1048576},
                                              {"gpt-4o", 128000},
                                              {"o3", 200000},
                                              {"o4", 200000},
                                              {"claude", 200000},
                                              {"gemini-2.5", 1048576},
                                              {"gemini-2.0", 1048576}}};
constexpr std::uint64_t kDefaultWindow = 128000;

}  // namespace

// The returned view points at static strings, not into `model`, so it may outlive the argument.
std::optional<std::string_view> encoding_for_model(std::string_view model) {
  if (model.starts_with("ft:")) {
    const std::string_view rest = model.substr(3);
    // "ft:gpt-4o:acme::x1" becomes "gpt-4o"; with no second colon, find gives npos and substr
    // keeps the whole rest.
    model = rest.substr(0, rest.find(':'));
  }
  for (std::size_t i = 0; i < generated::kModelEncodingCount; ++i) {
    if (model == generated::kModelEncodings[i].model) return generated::kModelEncodings[i].encoding;
  }
  for (const auto& [name, encoding] : kExtraModels) {
    if (model == name) return encoding;
  }
  // Must come after both exact lookups, so that a listed name keeps its own encoding even when a
  // prefix also fits it.
  for (const auto& [prefix, encoding] : kPrefixes) {
    if (model.starts_with(prefix)) return encoding;
  }
  return std::nullopt;
}

std::uint64_t context_window(std::string_view model) noexcept {
  for (const WindowRule& rule : kWindows) {
    if (model.find(rule.contains) != std::string_view::npos) return rule.size;
  }
  return kDefaultWindow;
}

std::uint64_t estimate_tokens(std::size_t bytes, double chars_per_token) noexcept {
  // 10 bytes at 4.0 per token give 2.5, hence 3.
  const double quotient = std::ceil(static_cast<double>(bytes) / chars_per_token);
  if (!(quotient > 0)) return 0;  // NaN, zero and negative quotients
  // The bound is 2^64, since a double can't hold 2^64 - 1 exactly; casting anything this large,
  // infinity included, would be undefined.
  if (quotient >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(quotient);
}

}  // namespace ploven::llm::tokens
