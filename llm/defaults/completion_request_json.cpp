// The completion request's JSON object as the universal hook sees it, and the request read back from it
// (declared in defaults.h). Apart from defaults.cpp so that the request's record form and the coroutines
// that apply the defaults compile in separate files.

#include "llm/defaults/defaults.h"
#include "llm/types/request_codec.h"
#include "platform/codec/record.h"
#include "platform/codec/record_write.h"

namespace ploven::llm::defaults {

codec::Json completion_request_json(const ModelRequest& request) {
  return codec::to_json_value(request);
}

ModelRequest completion_request_from_json(const codec::Json& object) {
  try {
    // "tools" has a default in the request's own record form; here the object must carry it.
    if (object.is_object() && object.as_object().find("tools") == nullptr) {
      throw ServiceError::serialization("missing field `tools`");
    }
    return codec::read_json_value<ModelRequest>(object);
  } catch (const codec::JsonError& error) {
    throw ServiceError::serialization(error.message());
  }
}

}  // namespace ploven::llm::defaults
