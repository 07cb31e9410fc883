// Requests before they reach libcurl: header and URL checks, the query form encoding, the redirect rule;
// and the small helpers of the transport's public header.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "platform/codec/text.h"
#include "platform/http/curl_multi.h"

namespace ploven::http {
namespace {

// RFC 9110 token characters.
bool is_token(std::string_view name) noexcept {
  // Needed because the loop below finds no bad character in an empty name and would accept it.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The bytes are read as unsigned, so those from 0x80 up pass. CR and LF are refused, which keeps a
// value from ending its header line and starting another. An empty value is valid.
bool is_valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

[[noreturn]] void invalid(std::string what) { throw ServiceError::request("invalid request: " + what); }

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Holds a string libcurl allocated, which has to go back through `curl_free` on each way out of
// `url_part`. A copy would free the text twice, so keep it a local.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// A part the URL lacks and a failed lookup both come back as nullopt. The text is copied out
// before `out` frees it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  CurlText out;
  if (curl_url_get(url, part, &out.text, flags) != CURLUE_OK || out.text == nullptr) return std::nullopt;
  return std::string(out.text);
}

/// Parses an absolute http(s) URL; nullptr when it is not one.
Url parse_http_url(const std::string& text) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  // libcurl parses other schemes as well, such as ftp, so a successful parse alone is not enough.
  if (!scheme || (*scheme != "http" && *scheme != "https")) return nullptr;
  return url;
}

/// scheme://host:port, the port made explicit.
std::optional<std::string> origin_of(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return codec::ascii_lower(*scheme) + "://" + codec::ascii_lower(*host) + ":" + *port;
}

}  // namespace

std::string_view http_method_name(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Patch: return "PATCH";
  }
  return "GET";
}

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) noexcept {
  for (const auto& [key, value] : headers) {
    // The view points into `headers` and is good only while that list is neither changed nor
    // destroyed.
    if (codec::ascii_equals_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_credential_header(std::string_view name) noexcept {
  std::string key = codec::ascii_lower(name);
  static constexpr std::array<std::string_view, 6> exact = {"authorization", "proxy-authorization", "cookie",
                                                              "x-api-key", "api-key", "x-goog-api-key"};
  for (std::string_view candidate : exact) {
    if (key == candidate) return true;
  }
  // Matching on parts casts a wide net: "x-author" counts too, through "auth". Of the exact names
  // above, only "cookie" contains none of these parts.
  for (std::string_view part : {"api-key", "apikey", "token", "secret", "auth", "password"}) {
    if (key.find(part) != std::string::npos) return true;
  }
  return false;
}

// Names and values are encoded alike, so the "=" and "&" left bare are always separators: {"q", "a
// b&c"} becomes "q=a+b%26c". An empty list gives "".
std::string form_encode(const HttpHeaders& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view text) {
    // Unsigned, so that `c >> 4` stays within 0 to 15 as an index into `hex` for bytes above 0x7F.
    for (unsigned char c : text) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    encode(pairs[i].first);
    out.push_back('=');
    encode(pairs[i].second);
  }
  return out;
}

PreparedRequest prepare_request(const HttpRequest& request) {
  PreparedRequest out;
  out.method = request.method;
  Url url = parse_http_url(request.url);
  if (!url) invalid("the URL is not an absolute http or https URL");
  // The URL goes out as the caller wrote it (libcurl's URL rebuild would change its percent-encoding); the
  // fragment is not sent, and the query pairs go after the URL's own query.
  out.url = request.url.substr(0, request.url.find('#'));
  if (!request.query.empty()) {
    bool has_query = url_part(url.get(), CURLUPART_QUERY).has_value();
    if (out.url.find('?') == std::string::npos) {
      out.url.push_back('?');
    } else if (has_query) {
      out.url.push_back('&');
    }
    out.url += form_encode(request.query);
  }
  out.headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    // The name is checked first because the message for a bad value quotes it. The value itself
    // stays out of the text.
    if (!is_token(name)) invalid("a header name is not a valid HTTP token");
    if (!is_valid_header_value(value)) invalid("the value of header \"" + name + "\" holds a control character");
    out.headers.emplace_back(name, value);
  }
  out.body = request.body;
  out.follow_redirects = request.follow_redirects;
  // A limit of 0 is raised to 1; an unset one leaves the field's initial value.
  if (request.stream_buffer) out.stream_buffer = std::max<std::size_t>(*request.stream_buffer, 1);
  out.max_body_bytes = request.max_body_bytes;
  out.credentials = RequestCredentials::of(request.headers, request.query);
  return out;
}

// Builds the next hop, or returns nullopt when the location gives no usable http(s) URL. It looks
// at neither the hop count nor `follow_redirects`, and it doesn't check that `status` is a
// redirect; those are up to the caller.
std::optional<PreparedRequest> redirect_request(const PreparedRequest& from, std::uint16_t status,
                                                std::string_view location) {
  Url base = parse_http_url(from.url);
  if (!base) return std::nullopt;
  // Must be read before the next `curl_url_set`, which overwrites `base` with the target.
  auto from_origin = origin_of(base.get());
  std::string target(location);
  if (curl_url_set(base.get(), CURLUPART_URL, target.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(base.get(), CURLUPART_SCHEME);
  // An absolute location can switch to another scheme, so the check is repeated on the result.
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  curl_url_set(base.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto next_url = url_part(base.get(), CURLUPART_URL);
  auto to_origin = origin_of(base.get());
  if (!next_url || !to_origin || !from_origin) return std::nullopt;

  PreparedRequest next;
  next.url = std::move(*next_url);
  next.method = from.method;
  next.body = from.body;
  next.follow_redirects = from.follow_redirects;
  next.stream_buffer = from.stream_buffer;
  next.max_body_bytes = from.max_body_bytes;
  // Carried over whole even when credential headers are dropped below, so later hops still know
  // what the first request held.
  next.credentials = from.credentials;
  // A POST answered with 302 becomes a GET, while a PUT answered with 302 keeps its method and
  // body. 303 turns whichever method was used into a GET.
  bool to_get = status == 303 || ((status == 301 || status == 302) && from.method == HttpMethod::Post);
  if (to_get) {
    next.method = HttpMethod::Get;
    next.body.reset();
  }
  bool same_origin = *from_origin == *to_origin;
  // Copies from the previous hop, not from the first request, so a credential dropped once does
  // not return if a later hop leads back to the first origin.
  for (const auto& header : from.headers) {
    if (!same_origin && is_credential_header(header.first)) continue;
    // These describe the body that was just dropped; a leftover content-length would announce
    // bytes that never come.
    if (to_get && (codec::ascii_equals_ignoring_case(header.first, "content-type") ||
                   codec::ascii_equals_ignoring_case(header.first, "content-length") ||
                   codec::ascii_equals_ignoring_case(header.first, "content-encoding"))) {
      continue;
    }
    next.headers.push_back(header);
  }
  return next;
}

// Picks the largest unit that leaves a nonzero whole part. A negative duration reads as "0ns".
std::string debug_duration(HttpDuration duration) {
  using namespace std::chrono;
  auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
      std::string frac = std::to_string(fraction);
      // Restores the remainder's leading zeros: 1'050'000'000 ns leaves 50000000, padded to
      // "050000000" and trimmed to "05", giving "1.05s" rather than "1.5s". The remainder never
      // has more than `digits` digits, so the subtraction cannot wrap.
      frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  // The bytes are the micro sign in UTF-8; the second escape ends before "s", which is not a hex
  // digit.
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

// Shows the two time-outs and the User-Agent; the size and connection caps are left out.
std::string HttpClientConfig::debug() const {
  auto duration = [](const std::optional<HttpDuration>& d) {
    return d ? "Some(" + debug_duration(*d) + ")" : std::string("None");
  };
  std::string agent = "None";
  if (user_agent) {
    agent = "Some(\"";
    for (char c : *user_agent) {
      if (c == '"' || c == '\\') agent.push_back('\\');
      if (static_cast<unsigned char>(c) < 32 || c == 127) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        agent += escaped;
        continue;
      }
      agent.push_back(c);
    }
    agent += "\")";
  }
  return "HttpClientConfig { request_timeout: " + duration(request_timeout) +
         ", connect_timeout: " + duration(connect_timeout) + ", user_agent: " + agent + " }";
}

}  // namespace ploven::http
