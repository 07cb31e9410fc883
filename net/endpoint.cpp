/*
 * Splits an endpoint text into scheme, host and port, or throws UriError at the first rule it
 * breaks. The whole text is checked for length and characters first, then the scheme, if there is
 * one, and last the authority, which both accepted forms hand to the same helper. The order of the
 * checks decides which description a text with several faults gets.
 */
#include "net/endpoint.h"

#include <algorithm>
#include <cctype>

#include "platform/codec/text.h"

namespace ploven::net {

namespace {

// Accepts printable ASCII except the listed punctuation; spaces, control characters and bytes of
// non-ASCII text are refused.
bool is_uri_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

std::uint16_t parse_port(std::string_view digits) {
  // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 5) throw UriError("invalid port");
  unsigned value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) throw UriError("invalid port");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) throw UriError("invalid port");
  return static_cast<std::uint16_t>(value);
}

// host[:port] of an authority; `default_port` 0 means the port is required.
void parse_authority(std::string_view authority, std::uint16_t default_port, Endpoint& out) {
  if (authority.empty()) throw UriError("authority missing");
  if (authority.find('@') != std::string_view::npos) throw UriError("invalid authority");
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw UriError("invalid authority");
    // Colons inside the brackets belong to the address: "[::1]:8080" gives the host "[::1]" and
    // leaves ":8080" for the port.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw UriError("invalid authority");
      port = after.substr(1);
      if (port.empty()) throw UriError("invalid port");
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // A colon with nothing after it is an error and does not fall back to the default port.
    if (port.empty()) throw UriError("invalid port");
  }
  if (host.empty() || host == "[]") throw UriError("invalid authority");
  out.host = std::string(host);
  if (!port.empty()) {
    out.port = parse_port(port);
  } else if (default_port == 0) {
    throw UriError("invalid format");
  } else {
    out.port = default_port;
  }
}

}  // namespace

Endpoint parse_endpoint(std::string_view text) {
  if (text.empty()) throw UriError("empty string");
  if (text.size() > 65534) throw UriError("uri too long");
  if (!std::all_of(text.begin(), text.end(), [](char c) { return is_uri_char(static_cast<unsigned char>(c)); })) {
    throw UriError("invalid uri character");
  }
  Endpoint out;
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) {
    // An authority alone ("host:port"): cleartext, and the port is required.
    if (text.find('/') != std::string_view::npos) throw UriError("invalid format");
    out.scheme = "http";
    parse_authority(text, 0, out);
    return out;
  }
  const std::string_view scheme = text.substr(0, separator);
  if (scheme.empty()) throw UriError("scheme missing");
  if (scheme.size() > 64) throw UriError("scheme too long");
  // `front` needs the empty-scheme check above to have run.
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    throw UriError("invalid scheme");
  }
  out.scheme = codec::ascii_lower(scheme);
  std::string_view rest = text.substr(separator + 3);
  // Path, query and fragment are dropped. With none of them the search gives `npos`, and `substr`
  // then takes the whole rest.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  parse_authority(authority, out.scheme == "https" ? 443 : 80, out);
  return out;
}

}  // namespace ploven::net
