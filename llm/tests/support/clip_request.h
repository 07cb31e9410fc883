#pragma once
// A compute request of the shape the role defaults take (a required prompt, an optional model and
// duration), for the tests of the role bags in C++ and, through the test hooks, in Python.

#include <optional>
#include <string>

// The role defaults' body is instantiated in the library only for the model layer's own request types.
#include "llm/defaults/apply_role_defaults.h"
#include "platform/codec/record.h"

namespace ploven::llm::testing {

struct ClipRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<double> duration;
  friend bool operator==(const ClipRequest&, const ClipRequest&) = default;
};

inline const auto& record_spec(std::type_identity<ClipRequest>) {
  using codec::Presence;
  static const auto spec = codec::record<ClipRequest>(
      "struct ClipRequest", codec::field("prompt", &ClipRequest::prompt),
      codec::field("model", &ClipRequest::model, Presence::Defaulted),
      codec::field("duration", &ClipRequest::duration, Presence::Defaulted));
  return spec;
}

}  // namespace ploven::llm::testing
