#pragma once
// The one HTTP operation the exporters need, POST of a whole body, behind an interface: the OTLP/HTTP
// exporter and the Langfuse dispatcher send through it, and the system's HTTP client stands behind it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"

namespace ploven::otel {

/// One POST. Header values may be credentials: nothing prints them.
struct PostRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// The reply: any status counts as sent.
struct PostReply {
  std::uint16_t status = 0;
  std::string body;
};

/// Sends POST requests. A transport failure throws an exception whose `what()` is the client's text
/// (never a header). Safe to use from any number of tasks at once.
class HttpPoster {
 public:
  virtual ~HttpPoster() = default;
  virtual rt::Task<PostReply> post(PostRequest request) = 0;
};

}  // namespace ploven::otel
