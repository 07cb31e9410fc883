#include "platform/valkey/url.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "platform/codec/text.h"
#include "platform/valkey/error.h"

namespace ploven::valkey {
namespace {

constexpr std::string_view kDidNotParse = "Redis URL did not parse";

[[noreturn]] void refuse(std::string_view description) {
  throw Error(Error::Kind::InvalidClientConfig, std::string(description));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding as browsers do it: a '%' not followed by two hex digits stays as it is.
// `plus_is_space` applies the form-encoding rule of query strings.
std::string percent_decode(std::string_view text, bool plus_is_space = false) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pieces of a hierarchical URL, as far as a Valkey URL needs them.
struct UrlParts {
  std::string scheme;  // lower case
  bool has_authority = false;
  std::string_view userinfo;
  bool has_userinfo = false;
  std::string host;  // lower case; IPv6 without brackets
  bool host_is_ipv6 = false;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::string_view query;
};

bool is_host_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

void parse_host_and_port(std::string_view hostport, UrlParts& parts) {
  std::string_view port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) refuse(kDidNotParse);
    std::string literal(hostport.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) refuse(kDidNotParse);
    parts.host = literal;
    parts.host_is_ipv6 = true;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') refuse(kDidNotParse);
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = hostport.rfind(':');
    std::string_view host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
    for (char c : host) {
      if (!is_host_char(c)) refuse(kDidNotParse);
      parts.host.push_back(lower(c));
    }
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) refuse(kDidNotParse);
    parts.port = static_cast<std::uint16_t>(value);
  }
}

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url.front())) refuse(kDidNotParse);
  for (char c : url.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') refuse(kDidNotParse);
    parts.scheme.push_back(lower(c));
  }
  std::string_view rest = url.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (rest.starts_with("//")) {
    parts.has_authority = true;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parts.userinfo = authority.substr(0, at);
      parts.has_userinfo = true;
      authority = authority.substr(at + 1);
    }
    parse_host_and_port(authority, parts);
  }
  size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
  for (char c : parts.path) {
    if (static_cast<unsigned char>(c) <= 0x20) refuse(kDidNotParse);
  }
  return parts;
}

std::optional<std::string> decoded_credential(std::string_view raw, std::string_view what_is_bad) {
  if (raw.empty()) return std::nullopt;
  std::string decoded = percent_decode(raw);
  if (!codec::is_valid_utf8(decoded)) refuse(what_is_bad);
  return decoded;
}

bool is_wildcard(const UrlParts& parts) {
  if (parts.host == "0.0.0.0") return true;
  if (!parts.host_is_ipv6) return false;
  in6_addr address{};
  return inet_pton(AF_INET6, parts.host.c_str(), &address) == 1 &&
         std::memcmp(&address, &in6addr_any, sizeof(address)) == 0;
}

// Each name=value pair of a URL query, percent- and form-decoded, in order.
template <class Visit>
void for_each_query_pair(std::string_view query, Visit visit) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    visit(name, std::move(value));
  }
}

bool names_password(std::string_view name) { return name == "pass" || name == "password"; }

void fill_tcp(const UrlParts& parts, ConnectionSettings& settings) {
  if (parts.host.empty()) refuse("Missing hostname");
  if (is_wildcard(parts)) refuse("Cannot connect to a wildcard address (0.0.0.0 or ::)");
  settings.transport = ConnectionSettings::Transport::Tcp;
  settings.host = parts.host;
  settings.port = parts.port.value_or(6379);
  std::string_view db = parts.path;
  while (!db.empty() && db.front() == '/') db.remove_prefix(1);
  while (!db.empty() && db.back() == '/') db.remove_suffix(1);
  if (!db.empty()) {
    auto number = parse_i64(db);
    if (!number) refuse("Invalid database number");
    settings.database = *number;
  }
  if (parts.has_userinfo) {
    size_t colon = parts.userinfo.find(':');
    settings.username = decoded_credential(parts.userinfo.substr(0, colon), "Username is not valid UTF-8 string");
    if (colon != std::string_view::npos) {
      settings.password =
          decoded_credential(parts.userinfo.substr(colon + 1), "Password is not valid UTF-8 string");
    }
  }
  // A password may also come as a query parameter: it is used, never silently dropped.
  for_each_query_pair(parts.query, [&](const std::string& name, std::string value) {
    if (!names_password(name)) return;
    if (settings.password) refuse("Password is given more than once");
    if (!codec::is_valid_utf8(value)) refuse("Password is not valid UTF-8 string");
    settings.password = std::move(value);
  });
}

void fill_unix(const UrlParts& parts, ConnectionSettings& settings) {
  bool local_host = parts.host.empty() || parts.host == "localhost";
  if (!local_host || parts.path.empty() || parts.path.front() != '/') refuse("Missing path");
  settings.transport = ConnectionSettings::Transport::Unix;
  settings.socket_path = percent_decode(parts.path);
  for_each_query_pair(parts.query, [&](const std::string& name, std::string value) {
    if (name == "db") {
      auto number = parse_i64(value);
      if (!number) refuse("Invalid database number");
      settings.database = *number;
    } else if (name == "user") {
      settings.username = std::move(value);
    } else if (names_password(name)) {
      settings.password = std::move(value);
    }
  });
}

}  // namespace

ConnectionSettings ConnectionSettings::parse(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  UrlParts parts = split_url(url);
  ConnectionSettings settings;
  if (parts.scheme == "redis" || parts.scheme == "valkey") {
    fill_tcp(parts, settings);
  } else if (parts.scheme == "redis+unix" || parts.scheme == "valkey+unix" || parts.scheme == "unix") {
    fill_unix(parts, settings);
  } else if (parts.scheme == "rediss" || parts.scheme == "valkeys") {
    refuse("can't connect with TLS, the feature is not enabled");
  } else {
    refuse(kDidNotParse);
  }
  return settings;
}

std::string ConnectionSettings::endpoint() const {
  if (transport == Transport::Unix) return socket_path;
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ConnectionSettings::identity() const {
  std::string key(transport == Transport::Unix ? "unix" : "tcp");
  for (const std::string& part : {socket_path, host, std::to_string(port), std::to_string(database)}) key.append("\n").append(part);
  key.append(username ? "\nu" : "\n-").append(username.value_or(""));
  key.append(password ? "\np" : "\n-").append(password.value_or(""));
  return key;
}

std::string redact_url(std::string_view url) {
  std::string out(url);
  if (size_t start = out.find("//"); start != std::string::npos) {
    start += 2;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end - 1);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  for (size_t pos = out.find('?'); pos != std::string::npos && pos < out.size();) {
    size_t name_start = pos + 1;
    const std::size_t name_size = out.compare(name_start, 5, "pass=") == 0       ? 5
                                  : out.compare(name_start, 9, "password=") == 0 ? 9
                                                                                 : 0;
    if (name_size != 0) {
      size_t value_start = name_start + name_size;
      size_t value_end = out.find_first_of("&#", value_start);
      if (value_end == std::string::npos) value_end = out.size();
      out.replace(value_start, value_end - value_start, "***");
    }
    pos = out.find('&', name_start);
  }
  return out;
}

}  // namespace ploven::valkey
