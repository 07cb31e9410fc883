/*
 * Tests the exporter without a network: a fake HTTP client stores each request and gives scripted
 * answers. The layer tests open and drop real spans, so events travel through the queue and
 * dispatcher before they reach the client, and waits with a limit bridge the gap between threads.
 * The flush tests call the sender directly on the shared runtime, and the last ones check the host
 * rule and the event builders alone. Log lines are read from one capture shared by the whole
 * process, so tests that inspect them clear it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/runtime/runtime.h"

#include "platform/codec/base64.h"
#include "platform/tracing/testing.h"
#include "exporters/langfuse.h"
#include "exporters/langfuse_events.h"

namespace ploven::telemetry {
namespace {

using namespace std::chrono_literals;
using codec::Json;
using tracing::Level;
using tracing::Span;

// Answers with scripted statuses and keeps every request.
class FakeIngestion final : public otel::HttpPoster {
 public:
  // Runs on a runtime thread while the test thread reads, hence the mutex. Nothing is awaited
  // while the lock is held.
  rt::Task<otel::PostReply> post(otel::PostRequest request) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    changed_.notify_all();
    // A status from 300 up always answers "denied"; the scripted body is used only below that.
    co_return otel::PostReply{status_, status_ >= 300 ? "denied" : body_};
  }
  void answer(std::uint16_t status, std::string body = "") {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<otel::PostRequest> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after 10 s and returns what is there, so a missing request shows as a failed size
    // check in the test and not as a hang.
    changed_.wait_for(lock, 10s, [&] { return requests_.size() >= count; });
    return requests_;
  }
  // Every event sent so far, in order, once there are at least `count` (or 10 s have passed).
  std::vector<Json> events(std::size_t count = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return events_locked().size() >= count; });
    return events_locked();
  }

 private:
  // The caller must hold `mutex_`. Every stored body has to be a JSON object with a "batch" array,
  // or this fails.
  std::vector<Json> events_locked() const {
    std::vector<Json> out;
    for (const auto& request : requests_) {
      const Json body = codec::parse_json(request.body);
      for (const Json& event : body.as_object().find("batch")->as_array()) out.push_back(event);
    }
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<otel::PostRequest> requests_;
  std::uint16_t status_ = 200;
  std::string body_;
};

std::shared_ptr<tracing::Capture> capture() {
  // A function-local static, so the subscriber is installed once, by whichever test comes first,
  // and later tests share its capture.
  static const auto installed = [] {
    auto capture = tracing::Capture::make();
    tracing::SubscriberSettings settings;
    // Lets events of every level through, so a test that searches the log for the key sees the
    // detailed lines too.
    settings.filter = *tracing::EnvFilter::parse("trace");
    tracing::install_global_subscriber(std::move(settings), capture->layer());
    return capture;
  }();
  return installed;
}

// A Langfuse layer in the exporter slot for the test's length; dropping it closes the exporter.
struct Installed {
  explicit Installed(LangfuseConfig config) : client(std::make_shared<FakeIngestion>()) {
    // The subscriber has to be in place first, since the next line puts the layer into its
    // exporter slot.
    capture();
    tracing::install_tracing_layer(make_langfuse_layer(config, client));
  }
  ~Installed() { close(); }
  // Putting null into the slot drops the layer. A test may call this early; the destructor then
  // repeats it on an empty slot. `client` stays, so the requests can still be read afterwards.
  void close() { tracing::install_tracing_layer(nullptr); }
  std::shared_ptr<FakeIngestion> client;
};

// The default interval is an hour, so the timer plays no part unless a test shortens it; what is
// sent then depends on batch size, a flush or closing.
LangfuseConfig config(std::uint64_t batch_size = 100, std::uint64_t interval_ms = 3600000) {
  return LangfuseConfig{"pk", "sk-secret", std::string("https://lf.example"), batch_size, interval_ms};
}

const codec::JsonObject& body_of(const Json& event) { return event.as_object().find("body")->as_object(); }
// Returns a marker for a missing key, so a test can tell absence from an empty text; values that
// aren't text come back in their debug form.
std::string text(const codec::JsonObject& object, std::string_view key) {
  const Json* value = object.find(key);
  return value == nullptr ? "<absent>" : value->is_string() ? value->as_string() : value->debug();
}

// Builds a small tree of spans and checks the links between the resulting events: the run's id
// becomes the trace id of everything below it, and each parent id names the nearest enclosing
// span.
TEST(LangfuseLayer, RunsStepsAndModelCallsBecomeLinkedEvents) {
  Installed exporter(config());
  const std::string run_id = "11111111-2222-4333-8444-555555555555";
  {
    Span run = Span::open(Level::Info, "t", "workflow.run", {{"workflow_name", "w"}, {"run_id", run_id}});
    // Entering a span makes it the parent of those opened next; the guards and spans are released
    // in reverse order at the end of the block.
    auto in_run = run.enter();
    Span step = Span::open(Level::Info, "t", "workflow.step", {{"step_name", "s"}});
    step.record("otel.status_code", "Error");
    // JSON has no NaN, so this value is expected as null in the metadata.
    step.record("ratio", std::numeric_limits<double>::quiet_NaN());
    auto in_step = step.enter();
    Span call = Span::open(Level::Info, "t", "llm.complete", {{"provider", "openai"}, {"model", "gpt"}});
    // completion_tokens is left out on purpose: the usage checked below must hold only "input" and
    // "total".
    call.record("prompt_tokens", std::uint64_t{3});
    call.record("total_tokens", std::uint64_t{5});
    // The model call was never entered, so this span's parent is the step and not the call.
    Span sub = Span::open(Level::Info, "t", "workflow.subworkflow", {{"step_name", "inner"}});
    auto in_sub = sub.enter();
    Span nested = Span::open(Level::Info, "t", "workflow.step", {{"step_name", "deep"}});
  }
  { Span lonely = Span::open(Level::Info, "t", "llm.stream", {{"model", "m"}}); }
  // Closing makes the dispatcher send what it holds. With a batch size of 100 the five events fit
  // one request, so waiting for a single one is enough.
  exporter.close();
  exporter.client->wait_for(1);
  std::map<std::string, codec::JsonObject> bodies;
  std::map<std::string, std::string> types;
  for (const Json& event : exporter.client->events()) {
    const auto& body = body_of(event);
    // Keyed by name, which works because the five expected names differ; two events with one name
    // would fail the count below.
    bodies[text(body, "name")] = body;
    types[text(body, "name")] = text(event.as_object(), "type");
  }
  ASSERT_EQ(bodies.size(), 5u);  // the subworkflow span sends nothing
  EXPECT_EQ(types["w"], "trace-create");
  EXPECT_EQ(text(bodies["w"], "id"), run_id);
  EXPECT_EQ(types["s"], "span-create");
  EXPECT_EQ(text(bodies["s"], "traceId"), run_id);
  EXPECT_EQ(text(bodies["s"], "parentObservationId"), run_id);
  EXPECT_EQ(text(bodies["s"], "level"), "ERROR");
  const auto& step_metadata = bodies["s"].find("metadata")->as_object();
  EXPECT_TRUE(step_metadata.find("ratio")->is_null());
  EXPECT_FALSE(step_metadata.contains("_langfuse_id"));
  const auto& call = bodies["openai/gpt"];
  EXPECT_EQ(types["openai/gpt"], "generation-create");
  EXPECT_EQ(text(call, "traceId"), run_id);
  EXPECT_EQ(text(call, "parentObservationId"), text(bodies["s"], "id"));
  EXPECT_EQ(text(call, "model"), "gpt");
  EXPECT_EQ(codec::to_json_string(*call.find("usage")), R"({"input":3,"total":5})");
  // Provider, model and both counters are excluded and the internal id begins with "_", so nothing
  // remains.
  EXPECT_TRUE(call.find("metadata")->as_object().empty());
  EXPECT_EQ(text(bodies["deep"], "traceId"), run_id);
  EXPECT_NE(text(bodies["deep"], "parentObservationId"), text(bodies["s"], "id"));  // the subworkflow's own id
  // Opened outside any run, so it has neither a trace to belong to nor a parent.
  EXPECT_EQ(text(bodies["m"], "traceId"), "unknown");
  EXPECT_EQ(text(bodies["m"], "parentObservationId"), "<absent>");
  EXPECT_FALSE(bodies["m"].contains("usage"));
  EXPECT_EQ(text(bodies["m"], "startTime").size(), 24u);  // YYYY-MM-DDTHH:MM:SS.mmmZ
}

TEST(LangfuseLayer, BatchesOfOneAreSentAsTheyArriveWithBasicAuthentication) {
  LangfuseConfig settings = config(1);
  // The trailing slash is there to show that the host is joined as given: the expected URL keeps
  // the double slash.
  settings.host = "https://lf.example/";
  Installed exporter(settings);
  { Span a = Span::open(Level::Info, "t", "workflow.step", {{"step_name", "a"}}); }
  { Span b = Span::open(Level::Info, "t", "workflow.step", {{"step_name", "b"}}); }
  // With a batch size of 1 each span goes out alone, without a close or flush.
  const auto requests = exporter.client->wait_for(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://lf.example//api/public/ingestion");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Basic authentication is the Base64 form of the two keys joined by a colon. The comparison
  // covers the whole list, so an extra header or another order fails too.
  EXPECT_EQ(requests[0].headers, (Headers{{"Authorization", "Basic " + codec::base64_encode(std::string_view("pk:sk-secret"))},
                                          {"Content-Type", "application/json"}}));
}

TEST(LangfuseLayer, TimerTicksAndExitFlushesSendWhatIsBuffered) {
  {
    Installed exporter(config(100, 10));
    // The span is a temporary that closes at the end of the statement, so each pass of the loop
    // yields one event.
    for (const char* name : {"a", "b", "c"}) Span::open(Level::Info, "t", "workflow.step", {{"step_name", name}});
    // Counts events and not requests, because a tick may fall between two spans and split them.
    EXPECT_EQ(exporter.client->events(3).size(), 3u);  // sent by the 10 ms timer: nothing closed the exporter
  }
  Installed exporter(config());
  for (const char* name : {"a", "b", "c"}) Span::open(Level::Info, "t", "workflow.step", {{"step_name", name}});
  // Neither the size of 100 nor the hour's timer is reached, so this call alone causes the
  // sending, and all three events share one request.
  flush_langfuse(10s);
  const auto requests = exporter.client->wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(exporter.client->events().size(), 3u);
}

TEST(LangfuseLayer, AFailedRequestIsLoggedWithStatusAndBodyButNeverTheKey) {
  Installed exporter(config(1));
  capture()->clear();  // only what this test logs
  // Set before the span closes, since the request may go out at once.
  exporter.client->answer(401);
  { Span a = Span::open(Level::Info, "t", "workflow.step", {{"step_name", "a"}}); }
  exporter.client->wait_for(1);
  // The warning is written once the sender has read the answer, after the request reached the client.
  const auto is_warning = [](const auto& event) {
    return event.message == "langfuse: ingestion request returned non-success status";
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polls, because the fake client can signal a request's arrival but not the later log line.
  while (std::ranges::none_of(capture()->events(), is_warning) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Stops the exporter before the log is read for the checks below.
  exporter.close();
  bool warned = false;
  for (const auto& event : capture()->events()) {
    if (!is_warning(event)) continue;
    warned = true;
    // The fields are compared by position, so their order in the warning matters here.
    EXPECT_EQ(event.fields[0], tracing::Field("status", "401 Unauthorized"));
    EXPECT_EQ(event.fields[1], tracing::Field("body", "denied"));
  }
  EXPECT_TRUE(warned);
  // Goes through everything logged since the clear, not only the warning, as the key could appear
  // in any line.
  for (const auto& event : capture()->events()) {
    for (const auto& field : event.fields) {
      std::string value;
      // Turns a value of any type into text, so one search covers them all.
      tracing::append_value(value, field.value);
      EXPECT_EQ(value.find("sk-secret"), std::string::npos);
    }
  }
}

// An event of about `bytes` bytes of JSON: `bytes` of `fill` in its body's input (each '"' writes two).
Json event_of(std::string name, std::size_t bytes, char fill = 'i') {
  // The name is 1000 bytes long to give cutting a second text to choose from; the flush test
  // expects it to stay whole.
  return Json(codec::JsonObject{
      {"body", Json(codec::JsonObject{{"input", std::string(bytes, fill)}, {"name", std::string(1000, 'n')}})},
      {"id", std::move(name)},
      {"type", "generation-create"}});
}

std::vector<std::string> ids_of(const otel::PostRequest& request) {
  std::vector<std::string> ids;
  const Json body = codec::parse_json(request.body);
  for (const Json& event : body.as_object().find("batch")->as_array()) {
    ids.push_back(event.as_object().find("id")->as_string());
  }
  return ids;
}

// Events beyond the limit go in parts; an event too large for one request goes alone with its longest
// text cut to fit and marked (an escaped text as well), the rest of it whole.
TEST(LangfuseFlush, ABatchPastTheIngestionLimitGoesInPartsAndAnOversizedEventAloneCutToFit) {
  FakeIngestion client;
  std::vector<Json> batch;
  // Three events of about 1,000,000 bytes fit below 3,500,000 and a fourth doesn't, so "d" starts
  // the second request and has room for the two small ones.
  for (const char* name : {"a", "b", "c", "d"}) batch.push_back(event_of(name, 1'000'000));
  for (const char* name : {"e", "f"}) batch.push_back(event_of(name, 100));
  batch.push_back(event_of("huge", 6'000'000));
  // Only 2,000,000 characters, but each quote is escaped, so the text takes about 4,000,000 bytes
  // and passes the limit. This shows that the written size counts, not the length in memory.
  batch.push_back(event_of("quotes", 2'000'000, '"'));
  // Returns once every part has been sent, so `client` outlives its use and the wait below finds
  // the requests already there.
  rt::Runtime::shared().block_on(langfuse_flush_batch(std::move(batch), client, "https://lf", "pk", "sk"));
  const auto requests = client.wait_for(4);
  std::vector<std::vector<std::string>> parts;
  for (const auto& request : requests) {
    parts.push_back(ids_of(request));
    EXPECT_LE(request.body.size(), kLangfuseRequestLimit);
  }
  // Checks both the grouping and that events keep their queue order across requests.
  EXPECT_EQ(parts, (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d", "e", "f"}, {"huge"}, {"quotes"}}));
  // Positions 6 and 7 follow the six events "a" to "f". The tuples hold copies, so the events
  // outlive the temporary vectors they come from.
  for (const auto& [event, fill, bytes] : {std::tuple{client.events().at(6), 'i', 6'000'000},
                                           std::tuple{client.events().at(7), '"', 2'000'000}}) {
    const codec::JsonObject& body = body_of(event);
    const std::string input = text(body, "input");
    // The position of the marker equals the number of bytes kept, since the fill never contains
    // the marker's text.
    const std::size_t mark = input.find(" ... [truncated ");
    ASSERT_NE(mark, std::string::npos) << fill;
    EXPECT_EQ(input.substr(0, mark), std::string(mark, fill));
    // Kept and cut bytes must add up to the original: with 3,400,100 kept of 6,000,000, the marker
    // says 2,599,900.
    EXPECT_EQ(input.substr(mark), " ... [truncated " + std::to_string(bytes - mark) + " bytes]");
    // Measured as written, where a quote takes two bytes: plain text must keep over 3,400,000
    // characters, quotes over 1,700,000.
    EXPECT_GT(mark * (fill == '"' ? 2 : 1), 3'400'000u) << fill << ": cut further than needed";
    EXPECT_EQ(text(body, "name"), std::string(1000, 'n'));
    EXPECT_EQ(text(event.as_object(), "type"), "generation-create");
  }
}

// Four replies: nothing rejected, one event rejected with details, two rejected with the same
// message, and a body that isn't JSON. One warning is expected for each request with rejections
// and none otherwise.
TEST(LangfuseFlush, EventsTheReplyListsAsRejectedAreLogged) {
  const std::string_view message = "langfuse: ingestion rejected events";
  const std::tuple<std::string, std::vector<std::string>> cases[] = {
      {R"({"successes":[{"id":"a","status":201},{"id":"b","status":201}],"errors":[]})", {}},
      {R"({"successes":[{"id":"a","status":201}],)"
       R"("errors":[{"id":"b","status":400,"message":"Invalid request data","error":"body.name: Expected string"}]})",
       {"rejected=1", "count=2", "message=\"Invalid request data: body.name: Expected string\""}},
      {R"({"successes":[],"errors":[{"id":"a","status":500,"message":"Internal error"},)"
       R"({"id":"b","status":500,"message":"Internal error"}]})",
       {"rejected=2", "count=2", "message=\"Internal error\""}},
      {"not json", {}},
  };
  for (const auto& [reply, expected] : cases) {
    capture()->clear();
    FakeIngestion client;
    // 207 lies below 300, so the fake client returns the scripted reply and not "denied".
    client.answer(207, reply);
    std::vector<Json> batch;
    for (const char* name : {"a", "b"}) batch.push_back(event_of(name, 10));
    rt::Runtime::shared().block_on(langfuse_flush_batch(std::move(batch), client, "https://lf", "pk", "sk"));
    for (const auto& event : capture()->events()) {
      if (event.message == message) {
        EXPECT_EQ(event.level, Level::Warn);
      }
    }
    const std::vector<std::vector<std::string>> lines = capture()->fields_of(message);
    // An empty expectation means no line at all, which differs from one line without fields.
    EXPECT_EQ(lines, expected.empty() ? std::vector<std::vector<std::string>>{}
                                      : std::vector<std::vector<std::string>>{expected})
        << reply;
  }
}

TEST(LangfuseHost, ClearTextIsAllowedOnlyToLoopback) {
  // Covers any host over https, and over http a name, an IPv4 and a bracketed IPv6 loopback
  // address, the last with its scheme in capitals.
  for (const char* host : {"https://cloud.langfuse.com", "http://localhost:3000", "http://127.0.0.1:3000",
                           "HTTP://[::1]:3000"}) {
    EXPECT_NO_THROW(check_langfuse_host(host)) << host;
  }
  // A private address isn't loopback, "localhost" as a mere prefix doesn't count, and an empty
  // host is refused as well.
  for (const char* host : {"http://langfuse.internal:3000", "http://10.0.0.5", "http://localhost.evil.com", "http://"}) {
    try {
      check_langfuse_host(host);
      // Reached only when the call didn't throw.
      ADD_FAILURE() << host;
    } catch (const tracing::TelemetryError& e) {
      // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
      // rest of the message free.
      EXPECT_EQ(std::string(e.what()).rfind("langfuse error: refusing to send the Langfuse secret key", 0), 0u);
    }
  }
}

TEST(LangfuseEvents, NamesLevelsAndTimestampsFollowTheirRules) {
  // 123999999 ns is just short of 124 ms, so rounding in place of truncation would show in the
  // timestamp below.
  LangfuseSpanData span{"workflow.run", std::nullopt, std::nullopt, {}, codec::UtcTime(0, 123999999)};
  // A number on purpose: the field is present but not text, so the span's own name is expected
  // although pipeline_name holds a usable text.
  span.fields.insert_or_assign("workflow_name", Json(5));
  span.fields.insert_or_assign("pipeline_name", "p");
  EXPECT_EQ(text(body_of(langfuse_trace_event(span, "t")), "name"), "workflow.run");
  EXPECT_EQ(text(body_of(langfuse_trace_event(span, "t")), "id"), "unknown");
  EXPECT_EQ(langfuse_timestamp(span.start), "1970-01-01T00:00:00.123Z");
  EXPECT_EQ(langfuse_timestamp(codec::UtcTime(0, 0)), "1970-01-01T00:00:00.000Z");
  // Case doesn't matter, but the whole word must match: "ERRORS" stays at the default level.
  for (const auto& [code, level] : std::vector<std::pair<std::string, std::string>>{
           {"ERROR", "ERROR"}, {"Error", "ERROR"}, {"OK", "DEFAULT"}, {"ERRORS", "DEFAULT"}}) {
    LangfuseSpanData step{"workflow.step", std::nullopt, std::nullopt, {{"otel.status_code", code}}, {}};
    EXPECT_EQ(text(body_of(langfuse_span_event(step, "s", "e")), "level"), level) << code;
  }
  // Has a provider but no model, so the fallback "unknown" shows up in the joined name.
  LangfuseSpanData call{"llm.complete", std::nullopt, std::nullopt, {{"provider", "p"}}, {}};
  EXPECT_EQ(text(body_of(langfuse_generation_event(call, "s", "e")), "name"), "p/unknown");
}

}  // namespace
}  // namespace ploven::telemetry
