#pragma once
// Test helpers for the errors of the wire formats' reply readers and status mappers: an unreadable reply is
// an invalid-response completion error; a reply status maps to an error (or none) for a whole reply and for
// a stream's opening.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/error/error.h"

namespace ploven::llm::testing {

/// Expects `read()` to throw the invalid-response completion error `message`; `what` names the case.
template <class Read>
void expect_invalid_response(Read read, std::string_view what, std::string_view message) {
  try {
    read();
    ADD_FAILURE() << what;
  } catch (const ServiceError& e) {
    const auto* completion = e.get_if<service_error::Completion>();
    ASSERT_NE(completion, nullptr) << what;
    EXPECT_EQ(completion->kind.kind, CompletionErrorKind::Kind::InvalidResponse) << what;
    EXPECT_EQ(completion->kind.message, message) << what;
  }
}

/// A reply status and the texts of the errors it maps to ("ok" for none): for a whole reply, for a stream.
struct StatusCase {
  std::uint16_t status;
  const char* complete;
  const char* stream;
};

/// Expects, for every case, `complete(status)` and `stream(status)` (each an optional error) to be its texts.
template <class Complete, class Stream>
void expect_status_errors(std::span<const StatusCase> cases, Complete complete, Stream stream) {
  const auto shown = [](const std::optional<ServiceError>& e) { return e ? std::string(e->what()) : std::string("ok"); };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(shown(complete(c.status)), c.complete) << c.status;
    EXPECT_EQ(shown(stream(c.status)), c.stream) << c.status;
  }
}

}  // namespace ploven::llm::testing
