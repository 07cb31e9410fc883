#pragma once
// Node attributes for the tests that write graphs or call kernels by hand.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "local/onnx/model.h"

namespace ploven::local::onnx {

inline Attribute int_attr(std::int64_t value) {
  Attribute a;
  a.kind = Attribute::Kind::Int;
  a.i = value;
  return a;
}

inline Attribute ints_attr(std::vector<std::int64_t> values) {
  Attribute a;
  a.kind = Attribute::Kind::Ints;
  a.ints = std::move(values);
  return a;
}

inline Attribute float_attr(float value) {
  Attribute a;
  a.kind = Attribute::Kind::Float;
  a.f = value;
  return a;
}

inline Attribute string_attr(std::string value) {
  Attribute a;
  a.kind = Attribute::Kind::String;
  a.s = std::move(value);
  return a;
}

}  // namespace ploven::local::onnx
