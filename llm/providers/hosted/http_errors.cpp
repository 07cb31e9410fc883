#include "llm/providers/hosted/http_errors.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/codec/record.h"
#include "platform/codec/text.h"

namespace ploven::llm::providers {

namespace {

// The JSON form of an error body; members other than these three are skipped.
struct ProviderErrorBody {
  std::optional<std::string> detail;
  std::optional<codec::Json> error;
  std::optional<std::string> message;
};

const auto& record_spec(std::type_identity<ProviderErrorBody>) {
  static const auto spec = codec::record<ProviderErrorBody>(
      "struct ProviderErrorBody", codec::field("detail", &ProviderErrorBody::detail),
      codec::field("error", &ProviderErrorBody::error), codec::field("message", &ProviderErrorBody::message));
  return spec;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const HeaderPair* find_header(HeaderSpan headers, std::string_view name) noexcept {
  for (const HeaderPair& header : headers) {
    if (equals_ignoring_ascii_case(header.first, name)) return &header;
  }
  return nullptr;
}

// A decimal number of seconds as the whole text: an optional sign, digits with an optional fraction
// and exponent, or "inf"/"infinity"/"nan" in any letter case. No blanks.
std::optional<double> parse_seconds(std::string_view text) noexcept {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // from_chars takes no sign of its own here (a second sign stays refused) and no hexadecimal form.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  double value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  if (stop != end) return std::nullopt;
  // Out of range: strtod gives the value the number rounds to (infinity, or a tiny one or zero).
  if (error == std::errc::result_out_of_range) {
    value = std::strtod(std::string(digits).c_str(), nullptr);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<std::uint64_t> parse_retry_after(HeaderSpan headers) {
  const HeaderPair* header = find_header(headers, "retry-after");
  if (header == nullptr) return std::nullopt;
  const std::optional<double> seconds = parse_seconds(header->second);
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  const double millis = std::trunc(*seconds * 1000.0);
  if (millis >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(millis);
}

std::optional<std::string> find_request_id(HeaderSpan headers) {
  for (const std::string_view name : {"x-fal-request-id", "x-request-id", "request-id"}) {
    if (const HeaderPair* header = find_header(headers, name)) return header->second;
  }
  return std::nullopt;
}

std::optional<std::string> parse_error_body(std::string_view text) {
  ProviderErrorBody body;
  try {
    body = codec::read_json_text<ProviderErrorBody>(text);
  } catch (const codec::JsonError&) {
    return std::nullopt;
  }
  if (body.detail) return std::move(body.detail);
  if (body.message) return std::move(body.message);
  if (body.error) {
    if (body.error->is_string()) return std::string(body.error->as_string());
    if (body.error->is_object()) {
      if (const codec::Json* message = body.error->as_object().find("message"); message && message->is_string()) {
        return std::string(message->as_string());
      }
    }
  }
  return std::nullopt;
}

std::string cut_raw_body(std::string text) { return codec::cut_reply_text(std::move(text), kRawBodyLimit); }

std::string reply_text_for_error(std::string_view body) { return cut_raw_body(codec::utf8_lossy(body)); }

namespace {

// What every provider HTTP error carries: who answered, where, with which status, the request id and the
// wait the reply asks for.
ProviderHttpError http_error_of(std::string_view provider, std::string_view endpoint, std::uint16_t status,
                                HeaderSpan headers) {
  ProviderHttpError error;
  error.provider = std::string(provider);
  error.status = status;
  error.endpoint = std::string(endpoint);
  error.request_id = find_request_id(headers);
  error.retry_after_ms = parse_retry_after(headers);
  return error;
}

}  // namespace

ServiceError provider_http_error(std::string_view provider, std::string_view endpoint, std::uint16_t status,
                                HeaderSpan headers, std::string_view body) {
  std::string text = codec::utf8_lossy(body);
  ProviderHttpError error = http_error_of(provider, endpoint, status, headers);
  error.detail = parse_error_body(text);
  if (error.detail) error.detail = cut_raw_body(std::move(*error.detail));
  error.raw_body = cut_raw_body(std::move(text));
  return ServiceError::provider_http(std::move(error));
}

ServiceError provider_status_error(std::string_view provider, std::string_view endpoint, std::uint16_t status,
                                  HeaderSpan headers) {
  return ServiceError::provider_http(http_error_of(provider, endpoint, status, headers));
}

}  // namespace ploven::llm::providers
