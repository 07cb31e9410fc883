/*
 * Takes an absolute endpoint URI apart into lower-cased scheme, host and optional port. The text
 * is narrowed step by step: scheme, then authority, then host and port, with path, query and
 * fragment dropped. Each rejection leaves through one throwing helper, so a returned value has
 * passed all the checks.
 */
#include "telemetry/otel/endpoint.h"

#include <cctype>
#include <charconv>

#include "platform/codec/text.h"
#include "telemetry/otel/exporter.h"

namespace ploven::otel {

namespace {

[[noreturn]] void invalid(std::string_view why) { throw OtelError("invalid endpoint URI: " + std::string(why)); }

bool scheme_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

EndpointUri parse_endpoint(std::string_view text) {
  EndpointUri uri;
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) invalid("missing scheme");
  for (std::size_t i = 0; i < separator; ++i) {
    if (!scheme_character(text[i]) || (i == 0 && !std::isalpha(static_cast<unsigned char>(text[0])))) {
      invalid("invalid scheme");
    }
  }
  uri.scheme = codec::ascii_lower(text.substr(0, separator));
  std::string_view authority = text.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) invalid("user information is not allowed");
  std::string_view port_text;
  // Brackets are handled first because an IPv6 address contains colons: splitting "[::1]" at its
  // last colon would tear the address apart.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) invalid("unclosed IPv6 address");
    uri.host = std::string(authority.substr(0, close + 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') invalid("invalid authority");
      port_text = rest.substr(1);
      // Set even when nothing follows the colon, so "[::1]:" fails the port check below instead of
      // passing as an address without a port.
      uri.has_port = true;
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    uri.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      uri.has_port = true;
    }
  }
  if (uri.host.empty() || uri.host == "[]") invalid("empty host");
  for (const char c : uri.host) {
    if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20) invalid("invalid host");
  }
  if (uri.has_port) {
    // 99999 overflows the 16-bit port and gives an error; "43x7" stops at the x, which the end
    // comparison catches.
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), uri.port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size()) invalid("invalid port");
  }
  return uri;
}

}  // namespace ploven::otel
