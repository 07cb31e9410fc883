#include "platform/codec/duration.h"

#include <cstdint>

namespace ploven::codec {
namespace {

// "integer[.fraction]unit", the fraction written digit by digit until nothing is left of it.
std::string decimal(std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor, const char* unit) {
  std::string out = std::to_string(integer);
  if (fraction != 0) {
    out += '.';
    while (fraction != 0 && divisor != 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  return out + unit;
}

std::string format_magnitude(std::uint64_t nanoseconds) {
  const std::uint64_t seconds = nanoseconds / 1'000'000'000;
  const std::uint64_t nanos = nanoseconds % 1'000'000'000;
  if (seconds > 0) return decimal(seconds, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100, "\u00b5s");
  return decimal(nanos, 0, 0, "ns");
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  // The magnitude of the most negative count does not fit a signed value: take it unsigned.
  if (count < 0) {
    std::string out = "-";
    out += format_magnitude(0 - static_cast<std::uint64_t>(count));
    return out;
  }
  return format_magnitude(static_cast<std::uint64_t>(count));
}

}  // namespace ploven::codec
