#pragma once
// What the hub client needs of an HTTP transport: one GET whose body is read as it arrives, without
// following redirects (the client follows them itself, so that it decides which hop carries the access
// token). Implementations are thread-safe; any number of fetches may run at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/task.h"

namespace ploven::model_cache::hub {

/// (name, value) pairs in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// The first value of header `name`, compared without regard to ASCII case.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) noexcept;

/// One GET. A plain value.
struct FetchRequest {
  std::string url;  // absolute http(s) URL
  Headers headers;
};

/// The body of a response, piece by piece as the network delivers it. Dropping it ends the transfer.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  /// The next piece (never empty), or nullopt at the end. Throws when the transfer breaks.
  virtual rt::Task<std::optional<std::string>> next() = 0;
};

/// The head of a response and its body.
struct FetchResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::unique_ptr<BodyReader> body;
};

/// The transport. `fetch` completes when the head has arrived; it throws (any std::exception, its
/// text naming the failure but never a header value) when the request cannot be made. A redirect
/// status is an ordinary response.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual rt::Task<FetchResponse> fetch(FetchRequest request) = 0;
};

/// The transport of this build over the model layer's HTTP client; nullptr when the build has none.
std::shared_ptr<Transport> default_transport();

}  // namespace ploven::model_cache::hub
