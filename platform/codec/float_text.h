#pragma once
// Shortest round-trip float text in the layouts the system prints: always the fewest significant digits
// that read back to the same value at the value's own precision (32-bit floats are not widened first),
// laid out by one of the rules below.

#include <cstdint>
#include <string>

namespace ploven::codec {

/// How the shortest digits are laid out.
enum class FloatLayout : std::uint8_t {
  /// JSON numbers: plain notation with at least one fractional digit ("100.0", "0.00001") while the
  /// decimal exponent e of the first digit lies in -5..15 (32-bit: -6..12), otherwise exponent
  /// notation without a plus sign ("1e16", "1.5e-7"). Non-finite values are written "null".
  Json,
  /// As Json, but the exponent always carries its sign: "1e+16", "1.5e-7".
  JsonSignedExponent,
  /// The representation form with exponent: plain notation with at least one fractional digit for 0 and
  /// for magnitudes in [1e-4, 1e16) ("300.0", "-0.0"); otherwise "1e16", "1e-5", "1.5e-7". NaN, inf, -inf.
  Repr,
  /// The plain form: never an exponent, no forced fraction ("0", "1.5", "0.0000001", "-0", and 1e20 as
  /// 1 followed by twenty zeros). NaN, inf, -inf.
  Plain,
};

void append_float(std::string& out, double value, FloatLayout layout);
void append_float(std::string& out, float value, FloatLayout layout);
std::string format_float(double value, FloatLayout layout);
std::string format_float(float value, FloatLayout layout);

/// The value as it appears inside "floating point `...`" of the readers' type errors: the plain form
/// followed by ".0" when that has no decimal point ("1.0", "100000000000000000000.0"); NaN, inf, -inf.
std::string describe_float(double value);

}  // namespace ploven::codec
