#pragma once
// The compact duration text: seconds with up to nine fractional digits and no trailing zeros ("30s",
// "1.5s"); below a second in milliseconds ("250ms"), below a millisecond in microseconds ("12.5µs"),
// below a microsecond in nanoseconds ("7ns", "0ns").

#include <chrono>
#include <string>

namespace ploven::codec {

/// A negative duration is written with a leading "-".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace ploven::codec
