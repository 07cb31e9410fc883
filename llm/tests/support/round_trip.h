#pragma once
// Test helpers for model-layer records: read a record from JSON text and from the parsed JSON value,
// check that both agree, and show the compact written form or the refusal; tables of such cases.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/codec/record.h"
#include "platform/codec/record_write.h"

namespace ploven::llm::testing {

/// The compact text of `text` read as a T and written back, or the reader's refusal (without position).
/// JSON text and the parsed JSON value must give the same result, except for repeated keys, which only
/// text can show.
template <class T>
std::string round_trip(std::string_view text) {
  const auto attempt = [](auto read) {
    try {
      return codec::to_json_text(read());
    } catch (const codec::JsonError& e) {
      return e.message();
    }
  };
  const std::string from_text = attempt([&] { return codec::read_json_text<T>(text); });
  const std::string from_value = attempt([&] { return codec::read_json_value<T>(codec::parse_json(text)); });
  if (from_text.rfind("duplicate field", 0) != 0) {
    EXPECT_EQ(from_text, from_value) << text;
  }
  return from_text;
}

/// A JSON text and what `round_trip` gives for it: the compact written form or the refusal.
struct RoundTripCase {
  const char* in;
  const char* out;
};

/// Expects `round_trip<T>` of each case's text to give the case's `out`.
template <class T>
void expect_round_trips(std::span<const RoundTripCase> cases) {
  for (const RoundTripCase& c : cases) EXPECT_EQ(round_trip<T>(c.in), c.out) << c.in;
}

}  // namespace ploven::llm::testing
