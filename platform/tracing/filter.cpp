/*
 * Turns a directive string into a list of target prefixes with levels, and answers from it whether
 * a record at a given level and target is admitted. Parsing rejects the whole string at the first
 * malformed directive. The constructor then orders the list once, so that a lookup can stop at the
 * first matching prefix, and keeps the most verbose level as a cheap first test.
 */
#include "platform/tracing/filter.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/codec/text.h"

namespace ploven::tracing {
namespace {

// Targets are word characters, colons and dashes ("ploven_core::event_loop"). Span filters
// ("target[span{field=value}]") are not supported: a bracket makes the value invalid.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Non-ASCII bytes pass unchecked, so UTF-8 targets are accepted. The unsigned byte matters
    // because isalnum is undefined for negative values.
    return std::isalnum(byte) || byte >= 0x80 || c == '_' || c == ':' || c == '-';
  });
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
      {"trace", LevelFilter::Trace},
      {"debug", LevelFilter::Debug},
      {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},
      {"error", LevelFilter::Error},
      {"off", LevelFilter::Off},
  }};
  for (const auto& [text, level] : kNames) {
    if (codec::ascii_equals_ignoring_case(name, text)) return level;
  }
  return std::nullopt;
}

std::optional<EnvFilter> EnvFilter::parse(std::string_view text) {
  std::vector<Directive> directives;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view part = codec::trim_ascii_whitespace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty parts are skipped, so "warn,," equals "warn"; a string with nothing else still fails
    // below.
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare level is the default; a bare target enables everything under it.
      if (auto level = parse_level_filter(part)) {
        // Level names win over targets here: bare "info" sets the default, while "info=debug"
        // names a target.
        directives.push_back({"", *level});
      } else if (valid_target(part)) {
        directives.push_back({std::string(part), LevelFilter::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = codec::trim_ascii_whitespace(part.substr(0, eq));
    const auto level = parse_level_filter(codec::trim_ascii_whitespace(part.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    directives.push_back({std::string(target), *level});
  }
  if (directives.empty()) return std::nullopt;
  return EnvFilter(std::move(directives));
}

EnvFilter EnvFilter::at(LevelFilter level) { return EnvFilter({{"", level}}); }

EnvFilter::EnvFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Longest target first; among equals the later directive wins, so keep it first.
  std::reverse(directives_.begin(), directives_.end());
  // Given "a=info,a=debug", the reversal puts debug first and the stable sort leaves it there, so
  // debug wins; an unstable sort could lose that.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  const bool has_default = std::any_of(directives_.begin(), directives_.end(),
                                       [](const Directive& d) { return d.target.empty(); });
  // The empty target is a prefix of every target and sorts last, so a lookup with no closer match
  // ends here, at Off.
  if (!has_default) directives_.push_back({"", LevelFilter::Off});
  for (const Directive& d : directives_) max_level_ = most_verbose(max_level_, d.level);
}

bool EnvFilter::enabled(Level level, std::string_view target) const {
  if (!admits(max_level_, level)) return false;
  // A plain text prefix is enough: "ploven" also covers "ploven_core".
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return admits(d.level, level);
  }
  return false;
}

}  // namespace ploven::tracing
