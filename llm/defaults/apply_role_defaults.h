#pragma once
// The body of defaults::apply_role_defaults (declared in defaults.h). role_defaults_*.cpp instantiate it
// for the model layer's compute request types; a TU that applies a role bag to a request type of its own
// (a test request, say) includes this header to instantiate it there.

#include <string>
#include <string_view>

#include "llm/defaults/defaults.h"
#include "platform/codec/json.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"
#include "platform/error/error.h"

namespace ploven::llm::defaults {

template <class Request>
rt::Task<void> apply_role_defaults(const RoleProviderDefaults<Request>& bag, std::string_view operation,
                                   Request& request) {
  if (bag.base.before_request) {
    codec::Json object = codec::to_json_value(request);
    co_await bag.base.before_request->run(std::string(operation), object);
    try {
      request = codec::read_json_value<Request>(object);
    } catch (const codec::JsonError& error) {
      throw ServiceError::serialization(error.message());
    }
  }
  if (bag.before) co_await bag.before->run(request);
}

}  // namespace ploven::llm::defaults
