#pragma once
// Test helpers for the ServiceError an operation throws: the error itself, or its display text.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/error/error.h"

namespace ploven::llm::testing {

/// The ServiceError `run` throws; where it throws none, a test failure (and the error "none").
inline ServiceError error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const ServiceError& e) {
    return e;
  }
  ADD_FAILURE() << "no ServiceError";
  return ServiceError::unsupported("none");
}

/// The display text of the ServiceError `op` throws, or "(no error)".
template <class Op>
std::string error_text(Op op) {
  try {
    op();
  } catch (const ServiceError& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace ploven::llm::testing
