#pragma once
// The environment filter: comma-separated directives "level" or "target=level" (or a bare
// "target", which enables every level for it). The most specific target prefix decides.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tracing/tracing.h"

namespace ploven::tracing {

/// An immutable set of filter directives. Value type; safe to share between threads.
class EnvFilter {
 public:
  /// Parses directives strictly; nullopt when any directive is malformed. Level names are
  /// trace, debug, info, warn, error and off, in any case.
  static std::optional<EnvFilter> parse(std::string_view directives);
  /// A filter that admits `level` and above for every target.
  static EnvFilter at(LevelFilter level);

  bool enabled(Level level, std::string_view target) const;
  /// The most verbose level any directive admits.
  LevelFilter max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: the default for every target
    LevelFilter level;
  };
  explicit EnvFilter(std::vector<Directive> directives);

  std::vector<Directive> directives_;  // most specific (longest target) first
  LevelFilter max_level_ = LevelFilter::Off;
};

/// Parses one level name ("warn", "INFO", "off", ...).
std::optional<LevelFilter> parse_level_filter(std::string_view name);

}  // namespace ploven::tracing
