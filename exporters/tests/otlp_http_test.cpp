/*
 * Exercises the OTLP over HTTP trace exporter against a fake transport, so no network is touched.
 * The exporter gets a shared poster, and the tests read back the requests it kept to check URL,
 * headers and protobuf body. Setting the fake's status or failure flag between exports shows how
 * each reply becomes the boolean result. Header decoding, the merge with environment headers and
 * the refusal of bad endpoints are tested directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "exporters/otlp_http.h"

namespace ploven::telemetry {
namespace {

using namespace std::chrono_literals;

// Keeps every request; answers with a scripted status, or fails as a transport would.
class FakePoster final : public otel::HttpPoster {
 public:
  rt::Task<otel::PostReply> post(otel::PostRequest request) override {
    std::lock_guard lock(mutex);
    // The request is kept before the failure check, so a post that throws is still recorded.
    requests.push_back(std::move(request));
    if (fail) throw std::runtime_error("connection refused");
    co_return otel::PostReply{status, ""};
  }
  std::mutex mutex;
  std::vector<otel::PostRequest> requests;
  std::uint16_t status = 200;
  bool fail = false;
};

TEST(OtlpHttp, HeaderValuesArePercentDecodedOnlyWhenThatIsValid) {
  // An escape that is cut short ("50%") or not hex ("%zz") leaves the text as given. "%ff" is
  // valid hex, but the lone byte 0xFF is not UTF-8, so it stays too, while C3 A9 together form
  // "é".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Bearer%20abc", "Bearer abc"}, {"a%2Cb%3d", "a,b="}, {"50%", "50%"}, {"%zz", "%zz"},
      {"%ff", "%ff"},                 {"caf%C3%A9", "café"}, {"plain", "plain"}};
  for (const auto& [given, sent] : cases) EXPECT_EQ(percent_decode_header_value(given), sent) << given;
}

TEST(OtlpHttp, EnvironmentHeadersFillWhatTheConfigurationLeavesOpen) {
  // The configured authorization wins over the one from the environment, x-tenant is added and
  // decoded to "a b", and "broken" is dropped because it has no "=".
  setenv("OTEL_EXPORTER_OTLP_HEADERS", "x-tenant=a%20b, authorization=from-env ,broken", 1);
  const HeaderPairs headers = otlp_http_headers({{"authorization", "Bearer%20t"}});
  unsetenv("OTEL_EXPORTER_OTLP_HEADERS");
  EXPECT_EQ(headers, (HeaderPairs{{"authorization", "Bearer t"}, {"x-tenant", "a b"}}));
}

TEST(OtlpHttp, EachBatchIsOnePostOfTheProtobufRequest) {
  auto poster = std::make_shared<FakePoster>();
  auto exporter = make_otlp_http_exporter(poster, "http://collector:4318/v1/traces", {{"authorization", "Bearer t"}});
  const otel::Resource resource{{{"service.name", std::string("svc")}}};
  std::vector<otel::SpanData> spans(2);
  spans[0].name = "a";
  spans[1].name = "b";
  EXPECT_TRUE(exporter->export_batch({resource, spans}, 5s));
  ASSERT_EQ(poster->requests.size(), 1u);
  // This reference points into the poster's vector, which later exports may reallocate, so it is
  // read only before the status loop below.
  const otel::PostRequest& request = poster->requests[0];
  EXPECT_EQ(request.url, "http://collector:4318/v1/traces");
  // The comparison covers order as well: configured headers come first, then the exporter's own.
  EXPECT_EQ(request.headers, (HeaderPairs{{"authorization", "Bearer t"},
                                         {"Content-Type", "application/x-protobuf"},
                                         {"User-Agent", std::string(otel::otlp_user_agent())}}));
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(request.body));
  EXPECT_EQ(decoded.resource_spans(0).scope_spans(0).spans(1).name(), "b");
  for (const std::uint16_t status : {404, 503}) {
    poster->status = status;
    EXPECT_FALSE(exporter->export_batch({resource, spans}, 5s)) << status;
  }
  // A redirect status still counts as delivered, unlike 404 and 503 above.
  poster->status = 302;
  EXPECT_TRUE(exporter->export_batch({resource, spans}, 5s));
  // The transport's exception must come back as false and not escape from the export.
  poster->fail = true;
  EXPECT_FALSE(exporter->export_batch({resource, spans}, 5s));
}

TEST(OtlpHttp, AConfiguredUserAgentReplacesTheExportersOwn) {
  auto poster = std::make_shared<FakePoster>();
  auto exporter = make_otlp_http_exporter(poster, "http://collector:4318/v1/traces", {{"user-agent", "mine/1"}});
  const otel::Resource resource;
  const std::vector<otel::SpanData> spans(1);
  EXPECT_TRUE(exporter->export_batch({resource, spans}, 5s));
  ASSERT_EQ(poster->requests.size(), 1u);
  // The lower-case configured name suppresses the exporter's "User-Agent", so the match ignores
  // case.
  EXPECT_EQ(poster->requests[0].headers,
            (HeaderPairs{{"user-agent", "mine/1"}, {"Content-Type", "application/x-protobuf"}}));
}

TEST(OtlpHttp, RefusesEndpointsThatAreNotHttpUrls) {
  // In turn: no http scheme, a different scheme, and a scheme with no host.
  for (const char* endpoint : {"collector:4318", "ftp://collector/v1/traces", "http://"}) {
    EXPECT_THROW(make_otlp_http_exporter(std::make_shared<FakePoster>(), endpoint, {}), otel::OtelError) << endpoint;
  }
}

}  // namespace
}  // namespace ploven::telemetry
