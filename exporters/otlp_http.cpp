/*
 * Sends each batch of spans as one HTTP POST and reduces the result to true or false. The factory
 * checks the endpoint and hands over a header list that otlp_http_headers has merged beforehand,
 * with earlier sources taking precedence. The exporter keeps that list unchanged and copies it
 * into every request. Each export blocks its calling thread on the shared runtime until an answer,
 * an error or the time limit, and failures are reported and never thrown from there.
 */
#include "exporters/otlp_http.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/codec/text.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "telemetry/otel/endpoint.h"
#include "telemetry/otel/otlp_encode.h"

namespace ploven::telemetry {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "name=value,name=value", as the OpenTelemetry header variables write them.
void add_environment_headers(const char* variable, HeaderPairs& headers) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // The last item has no comma and empties `rest`, which ends the loop. For "a=1,b=2" the first
    // pass takes "a=1" and leaves "b=2".
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Splits at the first '=' only, so a value may contain more of them: "key=abc==" gives the
    // value "abc==".
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name(codec::trim_blanks(item.substr(0, equals)));
    if (name.empty()) continue;
    bool present = false;
    // The first entry of a name wins. As entries are added to the same list, this also drops a
    // name repeated within one variable.
    for (const auto& [existing, value] : headers) present = present || existing == name;
    if (!present) headers.emplace_back(name, percent_decode_header_value(codec::trim_blanks(item.substr(equals + 1))));
  }
}

class OtlpHttpExporter final : public otel::SpanExporter {
 public:
  OtlpHttpExporter(std::shared_ptr<otel::HttpPoster> poster, std::string endpoint, HeaderPairs headers)
      : poster_(std::move(poster)), endpoint_(std::move(endpoint)), headers_(std::move(headers)),
        timeout_(otel::otlp_export_timeout()) {
    // Worked out once here, because the headers don't change after construction.
    for (const auto& [name, value] : headers_) {
      names_user_agent_ = names_user_agent_ || codec::ascii_equals_ignoring_case(name, "user-agent");
    }
  }

  bool export_batch(const otel::ExportBatch& batch, std::chrono::milliseconds timeout) override {
    otel::PostRequest request{endpoint_, headers_, otel::encode_export_request(batch)};
    // Added to the request's own header list, so `headers_` doesn't grow from one export to the
    // next.
    request.headers.emplace_back("Content-Type", "application/x-protobuf");
    if (!names_user_agent_) request.headers.emplace_back("User-Agent", otel::otlp_user_agent());
    std::optional<otel::PostReply> reply;
    try {
      // Driven from the processor's worker thread, which belongs to no runtime.
      reply = rt::Runtime::shared().block_on(post_within(*poster_, std::move(request), std::min(timeout, timeout_)));
    } catch (const std::exception& e) {
      otel::report_export_failure("http", e.what());
      return false;
    }
    // An empty reply means that the time limit ran out before the post finished.
    if (!reply) {
      otel::report_export_failure("http", "timed out");
      return false;
    }
    if (reply->status >= 400 && reply->status <= 599) {
      otel::report_export_failure("http", "the collector answered status " + std::to_string(reply->status));
      return false;
    }
    if (reply->status >= 200 && reply->status <= 299) otel::report_partial_success("http", reply->body);
    return true;
  }

 private:
  // The request is taken by value so that it lives in the coroutine's frame. The poster can be a
  // reference because block_on returns only after this task ends, while the exporter still holds
  // it.
  static rt::Task<std::optional<otel::PostReply>> post_within(otel::HttpPoster& poster, otel::PostRequest request,
                                                              std::chrono::milliseconds timeout) {
    co_return co_await rt::timeout(timeout, poster.post(std::move(request)));
  }

  std::shared_ptr<otel::HttpPoster> poster_;
  std::string endpoint_;
  HeaderPairs headers_;
  std::chrono::milliseconds timeout_;
  bool names_user_agent_ = false;  // a configured User-Agent replaces the exporter's own
};

}  // namespace

std::string percent_decode_header_value(std::string_view value) {
  std::string decoded;
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      decoded.push_back(value[i]);
      continue;
    }
    // Both digits must lie inside the text. In "a%4" the '%' is at 1 and 1 + 2 reaches the size 3,
    // so the whole value comes back undecoded; in "%41" 0 + 2 is below 3 and decoding goes on.
    if (i + 2 >= value.size()) return std::string(value);  // a '%' without two digits after it
    const int high = hex_digit(value[i + 1]);
    const int low = hex_digit(value[i + 2]);
    if (high < 0 || low < 0) return std::string(value);
    // "%2C" gives 2 * 16 + 12 = 44, a comma. The step of 2 below and the loop's own increment
    // together pass all three characters.
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // "%FF" decodes to a byte that isn't UTF-8 text, so the caller gets "%FF" back as written.
  return codec::is_valid_utf8(decoded) ? decoded : std::string(value);
}

HeaderPairs otlp_http_headers(const HeaderPairs& configured) {
  HeaderPairs headers;
  headers.reserve(configured.size());
  for (const auto& [name, value] : configured) headers.emplace_back(name, percent_decode_header_value(value));
  // Order sets precedence: the configuration is already in the list, then the variable for traces,
  // then the general one.
  add_environment_headers("OTEL_EXPORTER_OTLP_TRACES_HEADERS", headers);
  add_environment_headers("OTEL_EXPORTER_OTLP_HEADERS", headers);
  return headers;
}

std::unique_ptr<otel::SpanExporter> make_otlp_http_exporter(std::shared_ptr<otel::HttpPoster> poster,
                                                            std::string endpoint, HeaderPairs headers) {
  // Parsed only to check it before anything is built; the exporter receives the original text.
  const otel::EndpointUri uri = otel::parse_endpoint(endpoint);
  if (uri.scheme != "http" && uri.scheme != "https") {
    throw otel::OtelError("invalid endpoint URI: unsupported scheme `" + uri.scheme + "`");
  }
  return std::make_unique<OtlpHttpExporter>(std::move(poster), std::move(endpoint), std::move(headers));
}

}  // namespace ploven::telemetry
