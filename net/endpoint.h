#pragma once
// Endpoint URIs of gRPC clients ("http://host:port"), taken apart with fixed descriptions of what is
// wrong with a text that is not one.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace ploven::net {

/// A text that is not an endpoint URI; `what()` is one of "empty string", "uri too long", "invalid uri
/// character", "scheme missing", "invalid scheme", "scheme too long", "authority missing", "invalid
/// authority", "invalid port", "invalid format".
class UriError : public Error {
 public:
  using Error::Error;
};

/// "scheme://host[:port][/path]" or "host:port". A plain value.
struct Endpoint {
  std::string scheme;  // lower-cased; "http" when the text had none
  std::string host;    // an IPv6 address keeps its brackets
  std::uint16_t port = 0;

  /// "host:port" as gRPC takes it, the scheme's default port (80, 443) when none was given.
  std::string target() const { return host + ":" + std::to_string(port); }
};

/// Throws UriError.
Endpoint parse_endpoint(std::string_view text);

}  // namespace ploven::net
