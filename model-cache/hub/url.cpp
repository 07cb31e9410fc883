/*
 * Takes URLs and references apart as text and keeps no state, so calls may come in any order. One
 * helper splits off an http(s) scheme for both origin extraction and redirect resolution, and a
 * base or URL it refuses ends in nullopt. Origins come out normalised, so two can be compared as
 * plain strings, while a resolved target keeps its host's case and port as given.
 */
#include "model-cache/hub/url.h"

#include <algorithm>
#include <cctype>

#include "platform/codec/text.h"

namespace ploven::model_cache::hub {

namespace {

/// The scheme ("http"/"https", lower case) and the rest after "://", or nullopt.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = codec::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return std::pair{scheme, url.substr(colon + 3)};
}

}  // namespace

std::string encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The bytes must be unsigned: a negative `char` is undefined for `isalnum` and would index
  // `kHex` out of range. "%" is encoded too, so "a%20b" becomes "a%2520b"; pass only unencoded
  // paths.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> origin_of(std::string_view url) {
  auto split = split_scheme(url);
  if (!split) return std::nullopt;
  auto [scheme, rest] = *split;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string host = codec::ascii_lower(authority);
  std::size_t bracket = host.rfind(']');
  std::size_t colon = host.rfind(':');
  // Colons inside an IPv6 literal are no port separator: "[::1]" gets the default port,
  // "[::1]:8080" keeps its own.
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!has_port) host += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + host;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  if (split_scheme(location)) return std::string(location);
  auto split = split_scheme(base);
  if (!split) return std::nullopt;
  auto [scheme, rest] = *split;
  if (location.substr(0, 2) == "//") return scheme + ":" + std::string(location);
  std::size_t path_start = rest.find_first_of("/?#");
  std::string origin = scheme + "://" + std::string(rest.substr(0, path_start));
  if (!location.empty() && location.front() == '/') return origin + std::string(location);
  std::string_view path = path_start == std::string_view::npos ? "/" : rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  std::size_t slash = path.rfind('/');
  std::string directory = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  return origin + directory + std::string(location);
}

std::string without_query(std::string_view url) {
  return codec::caller_text(url.substr(0, url.find_first_of("?#")));
}

std::optional<std::string> scheme_of(std::string_view reference) {
  const std::size_t colon = reference.find(':');
  // Refusing a colon at 0 also makes `front()` below valid, as the scheme then has at least one
  // character.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = reference.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return codec::ascii_lower(scheme);
}

std::string shown(std::string_view text, std::size_t limit) {
  // Cut on a character boundary: never inside a UTF-8 sequence.
  const std::size_t end = codec::utf8_cut_point(text, limit);
  // Cutting before quoting keeps an escape from being split, but the escaped result may be longer
  // than `limit`.
  const std::string quoted = codec::debug_quoted(text.substr(0, end));
  std::string out = quoted.substr(1, quoted.size() - 2);
  if (end < text.size()) out += "...";
  return out;
}

}  // namespace ploven::model_cache::hub
