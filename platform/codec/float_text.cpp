/*
 * Writes floating-point numbers as text in several layouts. A finite value is first reduced to a
 * sign, its shortest round-trip digits and a decimal point position, and the layout then decides
 * between positional and exponent form. Infinities and NaN are dealt with before that, as they
 * have no digits. Both widths share the templates, so a float gets the digits that identify it as
 * a float, not those of its widened double.
 */
#include "platform/codec/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace ploven::codec {
namespace {

// The shortest decimal digits of a finite value: value = 0.DIGITS × 10^point, digits without leading or
// trailing zeros (zero itself is the single digit 0 with point 1).
struct ShortestDigits {
  bool negative = false;
  // Not null-terminated; `length` gives the end. A double needs at most 17 digits.
  char digits[24];
  int length = 0;
  // 1.5 is digits 15 with point 1, 1200 is 12 with point 4, and 0.001 is 1 with point -2.
  int point = 0;  // position of the decimal point relative to the first digit ("kk")
};

template <class Float>
ShortestDigits shortest_digits(Float value) {
  // std::to_chars without a precision gives the shortest round-trip text; the scientific form is
  // d[.ddd]e±XX, which is easy to take apart.
  char text[48];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  std::string_view sci(text, static_cast<std::size_t>(result.ptr - text));
  ShortestDigits out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.negative = true;
    i = 1;
  }
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') out.digits[out.length++] = sci[i];
  }
  int exponent = 0;
  // `from_chars` accepts a minus but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  while (out.length > 1 && out.digits[out.length - 1] == '0') --out.length;
  // The scientific form has one digit before its point and this form has none, hence the 1.
  out.point = exponent + 1;
  return out;
}

// Digits 1 with point -2 give "0.001", 12 with point 4 give "1200" (plus ".0" if forced), and 125
// with point 2 give "12.5". The sign is left to the caller.
void append_plain(std::string& out, const ShortestDigits& d, bool force_fraction) {
  std::string_view digits(d.digits, static_cast<std::size_t>(d.length));
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += digits;
  } else if (d.point >= d.length) {
    out += digits;
    out.append(static_cast<std::size_t>(d.point - d.length), '0');
    if (force_fraction) out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(d.point));
  }
}

void append_exponent(std::string& out, const ShortestDigits& d, bool signed_exponent) {
  out += d.digits[0];
  if (d.length > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.length - 1));
  }
  out += 'e';
  int exponent = d.point - 1;
  if (exponent < 0) {
    out += '-';
    exponent = -exponent;
  } else if (signed_exponent) {
    out += '+';
  }
  char buffer[8];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, exponent).ptr;
  out.append(buffer, end);
}

// Returns true when it has written the text, and the caller must then stop. JSON has no literal
// for these values, hence null.
bool append_non_finite(std::string& out, double value, FloatLayout layout) {
  if (std::isfinite(value)) return false;
  if (layout == FloatLayout::Json || layout == FloatLayout::JsonSignedExponent) {
    out += "null";
  } else if (std::isnan(value)) {
    out += "NaN";
  } else {
    out += value < 0 ? "-inf" : "inf";
  }
  return true;
}

template <class Float>
void append_finite(std::string& out, Float value, FloatLayout layout, int json_min_point, int json_max_point) {
  const ShortestDigits d = shortest_digits(value);
  // The sign comes from the converted text, so negative zero keeps it.
  if (d.negative) out += '-';
  switch (layout) {
    case FloatLayout::Json:
    case FloatLayout::JsonSignedExponent:
      // The lower bound is exclusive, the upper inclusive. With the double bounds -5 and 16, 1e-5
      // (point -4) is "0.00001" but 1e-6 is "1e-6"; 1e15 (point 16) is written out but 1e16 is
      // "1e16".
      if (d.point > json_min_point && d.point <= json_max_point) {
        append_plain(out, d, true);
      } else {
        append_exponent(out, d, layout == FloatLayout::JsonSignedExponent);
      }
      return;
    case FloatLayout::Repr: {
      const Float magnitude = std::fabs(value);
      // Zero is kept out of the small-value test so that it prints as "0.0".
      const bool exponent_form =
          (magnitude != Float(0) && magnitude < Float(1e-4)) || magnitude >= Float(1e16);
      if (exponent_form) {
        append_exponent(out, d, false);
      } else {
        append_plain(out, d, true);
      }
      return;
    }
    case FloatLayout::Plain:
      append_plain(out, d, false);
      return;
  }
}

}  // namespace

void append_float(std::string& out, double value, FloatLayout layout) {
  if (append_non_finite(out, value, layout)) return;
  append_finite(out, value, layout, -5, 16);
}

void append_float(std::string& out, float value, FloatLayout layout) {
  if (append_non_finite(out, value, layout)) return;
  // Narrower than for double at the top: 1e12 (point 13) is written out, 1e13 takes an exponent.
  append_finite(out, value, layout, -6, 13);
}

std::string format_float(double value, FloatLayout layout) {
  std::string out;
  append_float(out, value, layout);
  return out;
}

std::string format_float(float value, FloatLayout layout) {
  std::string out;
  append_float(out, value, layout);
  return out;
}

std::string describe_float(double value) {
  std::string out = format_float(value, FloatLayout::Plain);
  // Plain never uses an exponent, so a finite text without a point is a whole number: 3 becomes
  // "3.0".
  if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace ploven::codec
