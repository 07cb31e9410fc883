#pragma once
// The parts of an exporter endpoint URI that the exporters need.

#include <cstdint>
#include <string>
#include <string_view>

namespace ploven::otel {

/// "scheme://host[:port][/path...]" taken apart. A plain value.
struct EndpointUri {
  std::string scheme;  // lower-cased
  std::string host;    // an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  bool has_port = false;
};

/// Throws OtelError "invalid endpoint URI: ..." for text that is not an absolute URI with a host.
EndpointUri parse_endpoint(std::string_view text);

}  // namespace ploven::otel
