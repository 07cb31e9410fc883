#pragma once
// UTC instants with nanosecond resolution and their RFC 3339 text. Two written forms exist: "+00:00"
// (the Python-facing attribute form) and "Z" (the snapshot and checkpoint formats); both carry no
// fraction, or 3, 6 or 9 fractional digits, as the instant needs. Reading is relaxed RFC 3339.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace ploven::codec {

/// A date-time text that does not read; `what()` is one of "input is out of range", "no possible date
/// and time matching input", "input is not enough for unique date and time", "input contains invalid
/// characters", "premature end of input", "trailing input", "bad or unsupported format string".
class TimeError : public ploven::Error {
 public:
  using ploven::Error::Error;
};

/// A UTC instant: seconds since 1970-01-01T00:00:00Z and nanoseconds. During a leap second (written as
/// second 60) the nanoseconds run from 1e9 to 2e9 - 1 on the preceding second. A plain value.
class UtcTime {
 public:
  constexpr UtcTime() noexcept = default;
  /// `nanos` below 1e9, or below 2e9 when `seconds` is the last second of a minute (a leap second).
  /// Throws TimeError ("input is out of range") otherwise.
  UtcTime(std::int64_t seconds, std::uint32_t nanos);

  /// The system clock's current time.
  static UtcTime now() noexcept;

  std::int64_t seconds() const noexcept { return seconds_; }
  std::uint32_t nanos() const noexcept { return nanos_; }

  /// "2024-05-06T07:08:09.250+00:00".
  std::string to_rfc3339() const;
  /// "2024-05-06T07:08:09.250Z".
  std::string to_rfc3339_z() const;

  friend constexpr bool operator==(const UtcTime&, const UtcTime&) noexcept = default;
  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) noexcept = default;

 private:
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

/// Reads an RFC 3339 date and time with any offset and converts it to UTC. Also takes "t" or a space
/// between date and time, whitespace before the offset, "z", and "UTC" in any case as the offset; the
/// fraction may have any number of digits (nanoseconds are kept). Throws TimeError.
UtcTime parse_rfc3339(std::string_view text);

}  // namespace ploven::codec
