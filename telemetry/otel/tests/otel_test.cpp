/*
 * Tests the path of a span from the tracing bridge through the batch processor and encoder to a
 * collector, along with the limits and cutting applied on the way. Some tests send over gRPC to a
 * collector run by the test, others record batches in memory so that a full queue can be staged.
 * The tracing subscriber is global to the binary: bridge tests install their own layer and remove
 * it again, and log tests clear the shared capture first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <tuple>
#include <thread>

#include "platform/tracing/subscriber.h"
#include "platform/tracing/testing.h"
#include "platform/tracing/tracing.h"
#include "support/collector.h"
#include "platform/codec/text.h"
#include "telemetry/otel/bridge_layer.h"
#include "telemetry/otel/cut_to_fit.h"
#include "telemetry/otel/grpc_exporter.h"
#include "telemetry/otel/otlp_encode.h"
#include "telemetry/spans.h"

namespace ploven::otel {
namespace {

using namespace std::chrono_literals;

// Keeps every batch it is given; can be made to wait until released, to fill the queue.
class RecordingExporter final : public SpanExporter {
 public:
  // Shared by the test and the exporter, because the processor owns the exporter and may destroy
  // it before the test looks at the batches. `mutex` guards the other fields; `changed` announces
  // both a release of `hold` and a new batch.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<SpanData>> batches;
    bool hold = false;
  };
  explicit RecordingExporter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool export_batch(const ExportBatch& batch, std::chrono::milliseconds) override {
    std::unique_lock lock(state_->mutex);
    // Blocks the processor's worker while `hold` is set. A test that sets it must clear it and
    // notify before a flush or shutdown can finish.
    state_->changed.wait(lock, [&] { return !state_->hold; });
    // The batch is only a view, so the spans are copied for the test to read later.
    state_->batches.emplace_back(batch.spans.begin(), batch.spans.end());
    state_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

// Ids and times stay zero, which is enough for tests that look only at names and counts.
SpanData span_named(std::string name) {
  SpanData span;
  span.name = std::move(name);
  return span;
}

// A processor whose timer never fires within a test: batches go out when full, on a flush or at shutdown.
BatchConfig untimed_batches(std::size_t queue, std::size_t batch) {
  BatchConfig config;
  config.max_queue_size = queue;
  config.max_export_batch_size = batch;
  config.schedule_delay = 1h;
  return config;
}

// One global subscriber for this test binary: everything at trace level goes to a capture and to the
// reload slot, and each test puts its own bridge there.
std::shared_ptr<tracing::Capture> install_once() {
  // The static initialiser runs once per process, so later calls return the same capture, still
  // holding what earlier tests logged.
  static const auto capture = [] {
    auto made = tracing::Capture::make();
    tracing::SubscriberSettings settings;
    settings.filter = *tracing::EnvFilter::parse("trace");
    tracing::install_global_subscriber(std::move(settings), made->layer());
    return made;
  }();
  return capture;
}


// The text is an attribute because attribute texts are what the exporter can cut.
SpanData span_with_text(std::string name, std::size_t bytes) {
  SpanData span = span_named(std::move(name));
  span.attributes.emplace_back("prompt", std::string(bytes, 'p'));
  return span;
}

std::shared_ptr<TracerProvider> provider_for(const testing::Collector& collector, BatchConfig config = {}) {
  Resource resource{{{"service.name", std::string("svc")}}};
  return std::make_shared<TracerProvider>(std::move(resource), make_grpc_exporter(collector.endpoint()), config);
}

// A value holds at most one member of its oneof, so at most one of the four tests below stores
// something. A repeated key keeps its last value, and a value with no scalar member set leaves no
// entry.
std::map<std::string, AttributeValue> attributes_of(const opentelemetry::proto::trace::v1::Span& span) {
  std::map<std::string, AttributeValue> out;
  for (const auto& attribute : span.attributes()) {
    const auto& value = attribute.value();
    if (value.has_string_value()) out[attribute.key()] = value.string_value();
    if (value.has_int_value()) out[attribute.key()] = value.int_value();
    if (value.has_bool_value()) out[attribute.key()] = value.bool_value();
    if (value.has_double_value()) out[attribute.key()] = value.double_value();
  }
  return out;
}

// Covers the whole route for a parent with two children and one unrelated span: parent links,
// trace ids, scope, service name, status and the conversion of attributes.
TEST(Bridge, NestedSpansReachTheCollectorWithIdsAttributesAndStatus) {
  install_once();
  testing::Collector collector;
  auto provider = provider_for(collector);
  ASSERT_FALSE(tracing::install_tracing_layer(std::make_unique<OpenTelemetryLayer>(make_tracer(provider, "ploven"))));
  {
    tracing::Span run = tracing::Span::open(tracing::Level::Info, "t", "workflow.run", {{"workflow_name", "w"}});
    // While this guard lives, spans opened on this thread become children of `run`. The block
    // destroys its locals in reverse order, so both children close before the guard and `run` do,
    // which the end time comparison below relies on.
    auto entered = run.enter();
    // 2^63 is one more than a signed 64-bit integer can hold, so the bridge is expected to send it
    // as decimal text.
    tracing::Span step = tracing::Span::open(tracing::Level::Info, "t", "workflow.step",
                                             {{"step_name", "s"}, {"big", std::uint64_t{1} << 63}});
    // This field is expected to set the span's status and not to appear among its attributes.
    step.record("otel.status_code", "ERROR");
    step.record("duration_ms", std::uint64_t{3});
    tracing::Span renamed = tracing::Span::open(tracing::Level::Info, "t", "x", {{"otel.name", "renamed"}});
  }
  // Opened after the block, when no span is entered any more, so it must start a trace of its own.
  tracing::Span separate = tracing::Span::open(tracing::Level::Info, "t", "other");
  // Assigning an empty span closes the open one; without this the flush would have only three
  // finished spans to send.
  separate = tracing::Span();
  ASSERT_TRUE(provider->force_flush(10s));
  const auto spans = collector.wait_for(4);
  ASSERT_EQ(spans.size(), 4u);
  std::map<std::string, const testing::ReceivedSpan*> by_name;
  // Looking spans up by name keeps the checks independent of arrival order. The pointers refer
  // into `spans`, which stays unchanged.
  for (const auto& s : spans) by_name[s.span.name()] = &s;
  const auto& run = by_name.at("workflow.run")->span;
  const auto& step = by_name.at("workflow.step")->span;
  const auto& other = by_name.at("other")->span;
  EXPECT_TRUE(by_name.count("renamed"));
  EXPECT_EQ(by_name.at("workflow.run")->service_name, "svc");
  EXPECT_EQ(by_name.at("workflow.run")->scope, "ploven");
  EXPECT_EQ(step.trace_id(), run.trace_id());
  EXPECT_EQ(step.parent_span_id(), run.span_id());
  // The encoder leaves out an all-zero parent, so a root span reads back with an empty id.
  EXPECT_EQ(run.parent_span_id(), "");
  EXPECT_NE(other.trace_id(), run.trace_id());
  EXPECT_EQ(run.trace_id().size(), 16u);
  EXPECT_EQ(step.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(step.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_INTERNAL);
  const auto attributes = attributes_of(step);
  EXPECT_EQ(attributes.at("step_name"), AttributeValue(std::string("s")));
  EXPECT_EQ(attributes.at("duration_ms"), AttributeValue(std::int64_t{3}));
  EXPECT_EQ(attributes.at("big"), AttributeValue(std::string("9223372036854775808")));
  EXPECT_FALSE(attributes.count("otel.status_code"));
  EXPECT_LE(run.start_time_unix_nano(), step.start_time_unix_nano());
  EXPECT_LE(step.end_time_unix_nano(), run.end_time_unix_nano());
  // Takes the layer out of the global subscriber, so that spans of later tests do not reach this
  // provider.
  tracing::install_tracing_layer(nullptr);
}

// Checks that one model call, made inside a step, carries the same facts under several sets of
// attribute names.
TEST(Bridge, AModelCallInAStepCarriesTheAttributesOfAllThreeConventions) {
  install_once();
  testing::Collector collector;
  auto provider = provider_for(collector);
  tracing::install_tracing_layer(std::make_unique<OpenTelemetryLayer>(make_tracer(provider, "ploven")));
  {
    tracing::Span step = tracing::Span::open(tracing::Level::Info, "ploven_core::event_loop", "workflow.step",
                                             {{"step_name", "ask"}});
    auto entered = step.enter();
    const auto call = telemetry::ModelCallSpan::complete("openai", "gpt-4o", false, std::nullopt);
    // 12 ms is expected back as the integer 12 under `duration_ms`.
    call.record_duration(12ms);
    call.record_completion({engine::TokenUsage{.prompt_tokens = 3, .completion_tokens = 4, .total_tokens = 7},
                            std::string("stop"), std::nullopt});
  }
  ASSERT_TRUE(provider->force_flush(10s));
  const auto spans = collector.wait_for(2);
  ASSERT_EQ(spans.size(), 2u);
  // Picks the two spans by name, since the call closes first but the test does not depend on that.
  const auto& call = spans[0].span.name() == "llm.complete" ? spans[0].span : spans[1].span;
  const auto& step = spans[0].span.name() == "llm.complete" ? spans[1].span : spans[0].span;
  EXPECT_EQ(call.parent_span_id(), step.span_id());
  const auto attributes = attributes_of(call);
  // The whole map is compared, so an extra attribute fails the test as surely as a missing one.
  // The 3 prompt tokens, for example, must appear under three keys.
  const std::map<std::string, AttributeValue> expected = {
      {"provider", std::string("openai")},          {"model", std::string("gpt-4o")},
      {"openinference.span.kind", std::string("LLM")}, {"gen_ai.system", std::string("openai")},
      {"gen_ai.request.model", std::string("gpt-4o")}, {"llm.model_name", std::string("gpt-4o")},
      {"duration_ms", std::int64_t{12}},             {"prompt_tokens", std::int64_t{3}},
      {"completion_tokens", std::int64_t{4}},        {"total_tokens", std::int64_t{7}},
      {"gen_ai.usage.input_tokens", std::int64_t{3}}, {"gen_ai.usage.output_tokens", std::int64_t{4}},
      {"llm.token_count.prompt", std::int64_t{3}},   {"llm.token_count.completion", std::int64_t{4}},
      {"finish_reason", std::string("stop")},        {"gen_ai.response.finish_reasons", std::string("stop")}};
  EXPECT_EQ(attributes, expected);
  tracing::install_tracing_layer(nullptr);
}

// Queue slots and the closing thread's buffer are reused: a span must carry nothing of the spans whose
// storage it reuses, and spans keep their closing order.
TEST(Bridge, ReusedStorageCarriesNothingOverAndSpansKeepTheirOrder) {
  install_once();
  testing::Collector collector;
  // Twelve spans pass through a queue of eight in three rounds, so its storage has to be used
  // again; batches of two spread each round over several exports.
  const BatchConfig config = untimed_batches(8, 2);
  auto provider = provider_for(collector, config);
  tracing::install_tracing_layer(std::make_unique<OpenTelemetryLayer>(make_tracer(provider, "ploven")));
  const std::string long_text(40, 'x');
  std::vector<std::string> names;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      // Rounds 0 and 2 fill in everything and round 1 almost nothing, so a bare span following
      // full ones would show any leftover kind, status or attribute.
      const bool full = round % 2 == 0;
      names.push_back((full ? "full" : "bare") + std::to_string(round) + "." + std::to_string(i));
      if (full) {
        // The span is a temporary that closes at the end of the statement, so closing order equals
        // the order of `names`.
        tracing::Span::open(tracing::Level::Info, "t", names.back(),
                            {{"otel.kind", "client"}, {"otel.status_code", "ERROR"}, {"otel.status_message", "bad"},
                             {"a", long_text}, {"b", std::int64_t{i}}, {"c", true}});
      } else {
        tracing::Span::open(tracing::Level::Info, "t", names.back(), {{"n", std::int64_t{i}}});
      }
    }
    // Flushing after each round keeps at most four spans waiting in the queue of eight, so none is
    // dropped.
    ASSERT_TRUE(provider->force_flush(10s));
  }
  const auto spans = collector.wait_for(names.size());
  tracing::install_tracing_layer(nullptr);
  ASSERT_EQ(spans.size(), names.size());
  namespace proto = opentelemetry::proto::trace::v1;
  for (std::size_t at = 0; at < spans.size(); ++at) {
    const proto::Span& span = spans[at].span;
    ASSERT_EQ(span.name(), names[at]);
    // Each round has four spans, so the position modulo four gives back the loop value: position 6
    // is "bare1.2", whose `n` is 2.
    const std::int64_t i = static_cast<std::int64_t>(at % 4);
    if (span.name().starts_with("full")) {
      EXPECT_EQ(span.kind(), proto::Span::SPAN_KIND_CLIENT);
      EXPECT_EQ(span.status().code(), proto::Status::STATUS_CODE_ERROR);
      EXPECT_EQ(span.status().message(), "bad");
      const std::map<std::string, AttributeValue> expected = {{"a", long_text}, {"b", i}, {"c", true}};
      EXPECT_EQ(attributes_of(span), expected);
    } else {
      EXPECT_EQ(span.kind(), proto::Span::SPAN_KIND_INTERNAL) << span.name();
      // With an unset code and no message the encoder writes no status at all, so presence is
      // checked here, not just the value.
      EXPECT_FALSE(span.has_status()) << span.name();
      const std::map<std::string, AttributeValue> expected = {{"n", i}};
      EXPECT_EQ(attributes_of(span), expected) << span.name();
    }
  }
}

// Three spans with a batch size of two: the first two must go out by themselves, the third only
// once a flush asks for it.
TEST(BatchProcessor, SendsWhenABatchIsFullWithoutWaitingForTheDelay) {
  auto state = std::make_shared<RecordingExporter::State>();
  const BatchConfig config = untimed_batches(BatchConfig{}.max_queue_size, 2);
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(state), Resource{}, config);
  for (const char* name : {"a", "b", "c"}) processor.on_end(span_named(name));
  {
    // The lock ends with this block. Kept any longer, it would stop the exporter from recording
    // the last batch, and the flush below could not finish.
    std::unique_lock lock(state->mutex);
    // The predicate also covers a batch that arrived before the wait began; ten seconds is only
    // the limit for a failing run.
    ASSERT_TRUE(state->changed.wait_for(lock, 10s, [&] { return !state->batches.empty(); }));
    EXPECT_EQ(state->batches[0].size(), 2u);  // never more than the batch size
  }
  ASSERT_TRUE(processor.force_flush(10s));
  std::lock_guard lock(state->mutex);
  ASSERT_EQ(state->batches.size(), 2u);
  EXPECT_EQ(state->batches[1].size(), 1u);
  EXPECT_EQ(state->batches[1][0].name, "c");
}

// Fills a queue whose exporter is blocked until one span is dropped, then checks that shutdown
// delivers all the others.
TEST(BatchProcessor, DropsWhatAFullQueueCannotHoldAndSendsTheRestAtShutdown) {
  auto state = std::make_shared<RecordingExporter::State>();
  state->hold = true;
  const BatchConfig config = untimed_batches(4, 4);
  auto processor = std::make_unique<BatchSpanProcessor>(std::make_unique<RecordingExporter>(state), Resource{}, config);
  // A full batch, which the worker takes and holds in the exporter (or not yet: either way the queue fills).
  for (int i = 0; i < 4; ++i) processor->on_end(span_named("first"));
  std::size_t accepted_before_drop = 0;  // counts the dropped call too
  // Stops at the first drop, so exactly one span is lost. The bound of 100 ends the loop if drops
  // are never counted.
  while (processor->dropped_spans() == 0 && accepted_before_drop < 100) {
    processor->on_end(span_named("second"));
    ++accepted_before_drop;
  }
  EXPECT_GE(processor->dropped_spans(), 1u);
  {
    std::lock_guard lock(state->mutex);
    // Must come before the shutdown, which otherwise would wait for a worker still blocked in the
    // exporter.
    state->hold = false;
  }
  state->changed.notify_all();
  processor.reset();  // shutdown sends everything still queued
  std::size_t sent = 0;
  // No lock is needed, because the shutdown has joined the worker.
  for (const auto& batch : state->batches) sent += batch.size();
  // Sent plus dropped equals offered, whatever the timing. If the worker had already taken the
  // first four, four more fit and the fifth is dropped: 8 + 1 = 4 + 5. If it had not, the next one
  // is dropped at once: 4 + 1 = 4 + 1.
  EXPECT_EQ(sent + 1, 4 + accepted_before_drop);
}

// No flush or shutdown is asked for before the check, so the short delay has to be what sends the
// span.
TEST(BatchProcessor, SchedulesAnExportAfterTheDelay) {
  auto state = std::make_shared<RecordingExporter::State>();
  BatchConfig config;
  config.schedule_delay = 20ms;
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(state), Resource{}, config);
  processor.on_end(span_named("late"));
  // Declared after the processor and so released before it is destroyed; the worker may need this
  // mutex while shutting down.
  std::unique_lock lock(state->mutex);
  EXPECT_TRUE(state->changed.wait_for(lock, 10s, [&] { return state->batches.size() == 1; }));
}

// Each bad endpoint must fail when the exporter is built, with a message naming the reason, and
// not later at the first export.
TEST(GrpcExporter, RefusesEndpointsItCannotUse) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://collector:4317", "cleartext HTTP/2 only"},
      {"collector:4317", "invalid endpoint URI: missing scheme"},
      {"http://", "invalid endpoint URI: empty host"},
      {"http://host:99999", "invalid endpoint URI: invalid port"},
      {"ftp://host:1", "invalid endpoint URI: unsupported scheme `ftp`"},
  };
  for (const auto& [endpoint, message] : cases) {
    try {
      make_grpc_exporter(endpoint);
      // Reached only when nothing was thrown, which is itself the failure.
      ADD_FAILURE() << endpoint;
    } catch (const OtelError& e) {
      // A substring is enough, so the case table need not repeat the whole message.
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // Brackets, a port and a trailing slash are all accepted. Nothing has to listen there, since
  // building the exporter does not wait for a connection.
  EXPECT_NO_THROW(make_grpc_exporter("http://[::1]:4317/"));
}

// A refused call and an unreachable address both have to return false, and a healthy collector
// true.
TEST(GrpcExporter, ReportsFailedCallsAndUnreachableCollectors) {
  testing::Collector collector;
  collector.fail_calls(true);
  const Resource resource;
  const SpanData spans[] = {span_named("x")};
  EXPECT_FALSE(make_grpc_exporter(collector.endpoint())->export_batch({resource, spans}, 5s));
  // One export makes exactly one call: a failed one is not repeated by the exporter.
  EXPECT_EQ(collector.calls(), 1u);
  collector.fail_calls(false);
  EXPECT_TRUE(make_grpc_exporter(collector.endpoint())->export_batch({resource, spans}, 5s));
  // The short time-out bounds the attempt, so the test ends soon even if the connection attempt is
  // not refused at once.
  EXPECT_FALSE(make_grpc_exporter("http://127.0.0.1:1")->export_batch({resource, spans}, 200ms));
}

// The bytes read back with the generated message classes equal the request built with them: every field
// and its presence (a root span has no parent, an empty string in the oneof is still set, the status only
// when there is one), and spans grouped by scope in order.
TEST(Encoding, TheBytesAreTheRequestTheGeneratedClassesDescribe) {
  namespace proto = opentelemetry::proto;
  auto first = std::make_shared<const std::string>("a");
  auto second = std::make_shared<const std::string>("b");
  auto unnamed = std::make_shared<const std::string>("");
  std::vector<SpanData> spans(5);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // Starting at 1 keeps every trace id non-zero, and different bytes for each span reveal ids
    // that were swapped.
    spans[i].trace_id.fill(static_cast<std::uint8_t>(i + 1));
    spans[i].span_id.fill(static_cast<std::uint8_t>(0x80 + i));
    spans[i].name = "span" + std::to_string(i);
    spans[i].start_unix_nano = 1'700'000'000'000'000'000ULL + i;
    spans[i].end_unix_nano = spans[i].start_unix_nano + 1'000'000;
  }
  spans[0].scope = first;
  spans[1].scope = first;
  spans[1].parent_span_id = spans[0].span_id;
  spans[1].kind = SpanKind::Client;
  // Chosen for the encoder's edges: 300 characters need a two-byte length, -5 needs a ten-byte
  // varint, the empty text, false and 0 must still be present, and the last attribute has an empty
  // key.
  spans[1].attributes = {{"text", std::string(300, 'x')}, {"empty", std::string()}, {"no", false},
                         {"negative", std::int64_t{-5}}, {"zero", std::int64_t{0}}, {"ratio", 0.25}, {"", true}};
  spans[1].status = StatusCode::Error;
  spans[1].status_message = "bad";
  spans[2].scope = second;
  spans[2].status = StatusCode::Ok;
  // A missing scope here and an empty name on the next span must stay different: the first writes
  // no scope message, the second an empty one.
  spans[3].scope = nullptr;
  // A message without a code must still produce a status.
  spans[3].status_message = "note";
  spans[3].name.clear();
  spans[4].scope = unnamed;
  for (const bool with_resource : {true, false}) {
    Resource resource;
    if (with_resource) resource.attributes = {{"service.name", std::string("svc")}, {"pid", std::int64_t{42}}};

    proto::collector::trace::v1::ExportTraceServiceRequest expected;
    auto& resource_spans = *expected.add_resource_spans();
    // The resource message comes into being only inside this loop, so without attributes the
    // expected request has none, like the encoder's.
    for (const Attribute& attribute : resource.attributes) {
      auto& kv = *resource_spans.mutable_resource()->add_attributes();
      kv.set_key(attribute.first);
      if (const auto* text = std::get_if<std::string>(&attribute.second)) kv.mutable_value()->set_string_value(*text);
      if (const auto* number = std::get_if<std::int64_t>(&attribute.second)) kv.mutable_value()->set_int_value(*number);
    }
    const auto add_scope = [&](const std::string* name) {
      auto& scope = *resource_spans.add_scope_spans();
      // Setting even an empty name creates the scope message, which gives the unnamed scope its
      // presence.
      if (name != nullptr) scope.mutable_scope()->set_name(*name);
      return &scope;
    };
    const auto bytes = [](const auto& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); };
    proto::trace::v1::ScopeSpans* scopes[] = {add_scope(first.get()), add_scope(second.get()), add_scope(nullptr),
                                              add_scope(unnamed.get())};
    // The scope group of each span: the first two share one, the other three have one each.
    const int scope_of[] = {0, 0, 1, 2, 3};
    for (std::size_t i = 0; i < spans.size(); ++i) {
      auto& out = *scopes[scope_of[i]]->add_spans();
      out.set_trace_id(bytes(spans[i].trace_id));
      out.set_span_id(bytes(spans[i].span_id));
      if (spans[i].parent_span_id != SpanId{}) out.set_parent_span_id(bytes(spans[i].parent_span_id));
      out.set_flags(1);
      // Span 3 has an empty name; a plain proto3 string at its default is left out, so the call is
      // harmless for it.
      out.set_name(spans[i].name);
      out.set_kind(static_cast<proto::trace::v1::Span::SpanKind>(spans[i].kind));
      out.set_start_time_unix_nano(spans[i].start_unix_nano);
      out.set_end_time_unix_nano(spans[i].end_unix_nano);
    }
    auto& client = *scopes[0]->mutable_spans(1);
    client.add_attributes()->set_key("text");
    client.mutable_attributes(0)->mutable_value()->set_string_value(std::string(300, 'x'));
    client.add_attributes()->set_key("empty");
    client.mutable_attributes(1)->mutable_value()->set_string_value("");
    client.add_attributes()->set_key("no");
    client.mutable_attributes(2)->mutable_value()->set_bool_value(false);
    client.add_attributes()->set_key("negative");
    client.mutable_attributes(3)->mutable_value()->set_int_value(-5);
    client.add_attributes()->set_key("zero");
    client.mutable_attributes(4)->mutable_value()->set_int_value(0);
    client.add_attributes()->set_key("ratio");
    client.mutable_attributes(5)->mutable_value()->set_double_value(0.25);
    // Its key is left at the default, which matches the attribute with the empty key.
    client.add_attributes()->mutable_value()->set_bool_value(true);
    client.mutable_status()->set_code(proto::trace::v1::Status::STATUS_CODE_ERROR);
    client.mutable_status()->set_message("bad");
    scopes[1]->mutable_spans(0)->mutable_status()->set_code(proto::trace::v1::Status::STATUS_CODE_OK);
    scopes[2]->mutable_spans(0)->mutable_status()->set_message("note");

    proto::collector::trace::v1::ExportTraceServiceRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(encode_export_request({resource, spans})));
    // The text form makes a mismatch readable; the serialised form then compares the two parsed
    // messages byte for byte.
    EXPECT_EQ(decoded.DebugString(), expected.DebugString()) << with_resource;
    EXPECT_EQ(decoded.SerializeAsString(), expected.SerializeAsString()) << with_resource;
    EXPECT_EQ(decoded.resource_spans(0).has_resource(), with_resource);
    EXPECT_TRUE(decoded.resource_spans(0).scope_spans(3).has_scope()) << "a scope with an empty name is still one";
    EXPECT_FALSE(decoded.resource_spans(0).scope_spans(2).has_scope());
  }
}

// Drops are reported once per flush or shutdown, as the number lost since the previous report and
// not as a running total.
TEST(BatchProcessor, AFlushReportsTheSpansDroppedSinceTheLastReport) {
  const auto capture = install_once();
  auto state = std::make_shared<RecordingExporter::State>();
  state->hold = true;
  const BatchConfig config = untimed_batches(2, 2);
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(state), Resource{}, config);
  // Offers spans until the counter has risen by exactly `count`. This ends only while the exporter
  // is held: the worker can then keep one batch of two and the queue two more, and everything
  // after that is dropped.
  const auto drop = [&](std::uint64_t count) {
    const std::uint64_t target = processor.dropped_spans() + count;
    while (processor.dropped_spans() < target) processor.on_end(span_named("x"));
  };
  const auto release = [&] {
    {
      std::lock_guard lock(state->mutex);
      state->hold = false;
    }
    state->changed.notify_all();
  };
  const std::string_view message = "OpenTelemetry spans were dropped: the batch queue was full";
  capture->clear();
  drop(3);
  // The release has to follow the drops: the flush waits for the blocked export, and an earlier
  // release would let the queue drain while the test tries to fill it.
  release();
  ASSERT_TRUE(processor.force_flush(10s));
  EXPECT_EQ(capture->fields_of(message), (std::vector<std::vector<std::string>>{{"dropped=3"}}));
  ASSERT_TRUE(processor.force_flush(10s));  // nothing new: no line
  {
    // Blocks the exporter again so that the second round can fill the queue.
    std::lock_guard lock(state->mutex);
    state->hold = true;
  }
  drop(2);
  release();
  processor.shutdown();
  // The shutdown reports 2, not 5, because the earlier three were reported by the first flush.
  EXPECT_EQ(capture->fields_of(message), (std::vector<std::vector<std::string>>{{"dropped=3"}, {"dropped=2"}}));
}

// Each case sets both variables and reads the limit once, covering precedence, empty text and
// values that are not numbers.
TEST(SpanLimits, TheSpanVariableWinsAndOnlyWholeNumbersCount) {
  struct Case {
    const char* span_limit;
    const char* general_limit;
    std::optional<std::size_t> expected;
  };
  // "0" is a real limit and not the same as unset; "-1" is ignored, so the general 12 applies;
  // "ten" has nothing to fall back on; an empty first variable gives way to 7.
  const Case cases[] = {{nullptr, nullptr, std::nullopt}, {nullptr, "12", 12},    {"5", "12", 5},
                        {"0", nullptr, 0},                {"-1", "12", 12},       {"ten", nullptr, std::nullopt},
                        {"", "7", 7}};
  for (const auto& [span_limit, general_limit, expected] : cases) {
    // A null value removes the variable, so nothing is left over from the previous case.
    const auto set = [](const char* name, const char* value) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    };
    set("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", span_limit);
    set("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT", general_limit);
    EXPECT_EQ(SpanLimits::from_environment().attribute_value_length, expected)
        << (span_limit ? span_limit : "unset") << " / " << (general_limit ? general_limit : "unset");
  }
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // follow.
  unsetenv("OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT");
  unsetenv("OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT");
}

// Checks the cutting function alone first and then through the bridge, with a limit counted in
// characters and not in bytes.
TEST(SpanLimits, TextAttributesAreCutToTheLimitInCharacters) {
  // Two characters of the accented word take three bytes, and one of the emoji takes four. The
  // last text has four bytes under a limit of 5, so it returns early without counting.
  const std::tuple<std::string_view, std::size_t, std::string_view> cases[] = {
      {"abcdef", 3, "abc"}, {"abc", 3, "abc"}, {"abc", 0, ""}, {"h\u00e9llo", 2, "h\u00e9"},
      {"\U0001F375\U0001F375tea", 1, "\U0001F375"}, {"\u00e9\u00e9", 5, "\u00e9\u00e9"}};
  for (const auto& [given, limit, kept] : cases) {
    std::string text(given);
    truncate_attribute_text(text, limit);
    EXPECT_EQ(text, kept) << given << " / " << limit;
  }

  // Through the bridge: text attributes only, the span's name and numbers untouched.
  install_once();
  auto state = std::make_shared<RecordingExporter::State>();
  // The limit of 4 is passed in directly, so this part does not depend on the environment.
  auto provider = std::make_shared<TracerProvider>(Resource{}, std::make_unique<RecordingExporter>(state),
                                                   BatchConfig{}, SpanLimits{4});
  tracing::install_tracing_layer(std::make_unique<OpenTelemetryLayer>(make_tracer(provider, "ploven")));
  {
    // The first four characters of the prompt take five bytes and must survive whole. The span's
    // name and the six-digit number are longer than the limit but are not text attributes.
    tracing::Span span = tracing::Span::open(tracing::Level::Info, "t", "workflow.step",
                                             {{"prompt", "caf\u00e9 au lait"}, {"tokens", std::uint64_t{123456}}});
  }
  // Removing the layer first is fine, since the test still holds the provider and the closed span
  // is already with it.
  tracing::install_tracing_layer(nullptr);
  ASSERT_TRUE(provider->force_flush(10s));
  std::lock_guard lock(state->mutex);
  ASSERT_EQ(state->batches.size(), 1u);
  const SpanData& sent = state->batches[0].at(0);
  EXPECT_EQ(sent.name, "workflow.step");
  EXPECT_EQ(sent.attributes,
            (std::vector<Attribute>{{"prompt", std::string("caf\u00e9")}, {"tokens", std::int64_t{123456}}}));
}

// The longest texts are cut to one length, just far enough, each cut marked with the bytes it took; the
// others stay whole, and an item that cutting cannot make fit is left as it was.
TEST(CutToFit, TheLongestTextsAreCutToOneLengthJustFarEnough) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::size_t fixed;   // the item's bytes besides its texts
    std::size_t weight;  // the item's bytes for each byte of text (escaping)
    std::size_t limit;
    bool fits;
  };
  // 600 two-byte characters, 1200 bytes in all, so that a cut at an arbitrary byte could split
  // one.
  const std::string accents = [] {
    std::string text;
    for (int i = 0; i < 600; ++i) text += "\u00e9";
    return text;
  }();
  // In the third case 1710 bytes must come under 800: the 10-byte text stays and the two long ones
  // share the rest. In the escaped case each byte counts six times, so 6000 leaves room for 1000
  // bytes of text. The last cannot fit because its fixed 600 bytes alone exceed 500.
  const Case cases[] = {
      {"already fits", {std::string(100, 'a'), "id"}, 10, 1, 200, true},
      {"the longest alone", {std::string(1000, 'a'), std::string(100, 'b'), "id"}, 50, 1, 900, true},
      {"two long ones to one length", {std::string(1000, 'a'), std::string(10, 'b'), std::string(700, 'c')}, 0, 1, 800, true},
      {"on a character boundary", {accents, "x"}, 0, 1, 701, true},
      {"escaped six to one", {std::string(10000, 'a'), std::string(50, 'b')}, 0, 6, 6000, true},
      {"cannot fit", {std::string(1000, 'a')}, 600, 1, 500, false},
  };
  for (const Case& c : cases) {
    // The cutting changes its texts in place, so it gets a copy and `c.texts` keeps the originals
    // for comparison.
    std::vector<std::string> texts = c.texts;
    std::vector<std::string*> pointers;
    for (std::string& text : texts) pointers.push_back(&text);
    // Reads the current texts through the capture, so each call sees the cuts made so far.
    const auto measure = [&] {
      std::size_t size = c.fixed;
      for (const std::string& text : texts) size += c.weight * text.size();
      return size;
    };
    // Taken before the cutting, as afterwards the size no longer tells whether a cut was needed.
    const bool was_over = measure() > c.limit;
    ASSERT_EQ(cut_longest_texts(pointers, c.limit, measure), c.fits) << c.what;
    if (!c.fits) {
      EXPECT_EQ(texts, c.texts) << c.what;
      continue;
    }
    EXPECT_LE(measure(), c.limit) << c.what;
    // Allows 64 bytes of text as slack, each counted at its weight. With weight 6 that is 384, so
    // under a limit of 6000 the result must still be larger than 5616.
    if (was_over) { EXPECT_GT(measure() + 64 * c.weight, c.limit) << c.what << ": cut further than needed"; }
    std::optional<std::size_t> kept_of_cut;
    std::size_t longest_whole = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string& whole = c.texts[i];
      if (texts[i] == whole) {
        longest_whole = std::max(longest_whole, whole.size());
        continue;
      }
      const std::size_t mark = texts[i].rfind(" ... [truncated ");
      ASSERT_NE(mark, std::string::npos) << c.what << ": " << i;
      EXPECT_EQ(texts[i].substr(0, mark), whole.substr(0, mark)) << c.what;
      // The mark gives the bytes removed from the original, not the difference in length, since
      // the mark itself takes space too.
      EXPECT_EQ(texts[i].substr(mark), " ... [truncated " + std::to_string(whole.size() - mark) + " bytes]") << c.what;
      EXPECT_TRUE(codec::is_valid_utf8(texts[i])) << c.what;
      // Cut texts keep the same length except for rounding to a character boundary, which can cost
      // up to three bytes in UTF-8.
      if (kept_of_cut) { EXPECT_LE(std::max(*kept_of_cut, mark) - std::min(*kept_of_cut, mark), 3u) << c.what; }
      kept_of_cut = mark;
      // `longest_whole` covers the uncut texts met so far in the list, so each cut text is
      // compared with those before it.
      EXPECT_GE(whole.size(), longest_whole) << c.what << ": a shorter text was cut before a longer one";
    }
    // Something must have been cut exactly when the item was over its limit.
    EXPECT_EQ(kept_of_cut.has_value(), was_over) << c.what;
  }
}

// A collector takes requests up to 4 MiB: a larger batch goes in parts; a span larger than that on its own
// arrives with its longest text cut, and one that cutting cannot make fit fails alone, not with the spans
// around it.
TEST(GrpcExporter, ABatchPastTheCollectorLimitGoesInPartsAndAnOversizedSpanArrivesCut) {
  testing::Collector collector;
  const Resource resource;
  const auto exporter = make_grpc_exporter(collector.endpoint());
  std::vector<SpanData> spans;
  // 16 texts of 307,200 bytes make 4,915,200, more than the limit of 4,194,304, while half of them
  // make 2,457,600 and fit. The batch therefore splits once.
  for (int i = 0; i < 16; ++i) spans.push_back(span_with_text("part" + std::to_string(i), 300 << 10));
  EXPECT_TRUE(exporter->export_batch({resource, spans}, 10s));
  auto received = collector.wait_for(16);
  ASSERT_EQ(received.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    // The first half is sent before the second, so the order survives the split.
    EXPECT_EQ(received[i].span.name(), "part" + std::to_string(i));
    EXPECT_EQ(attributes_of(received[i].span).at("prompt"), AttributeValue(std::string(300 << 10, 'p')));
  }
  EXPECT_GE(collector.calls(), 2u);

  spans.clear();
  for (int i = 0; i < 15; ++i) spans.push_back(span_named("small" + std::to_string(i)));
  // With the 1 MiB completion added below, this span is about 7 MiB and cannot be sent whole even
  // alone.
  SpanData huge = span_with_text("huge", 6 << 20);
  huge.attributes.emplace_back("model", std::string("gpt-x"));
  huge.attributes.emplace_back("completion", std::string(1 << 20, 'c'));
  huge.attributes.emplace_back("tokens", std::int64_t{7});
  // Placed among small spans, so halving has to isolate it while its neighbours still go out.
  spans.insert(spans.begin() + 7, huge);
  EXPECT_TRUE(exporter->export_batch({resource, spans}, 10s));
  // The collector keeps what it received before, so the counts here and below are totals.
  received = collector.wait_for(16 + 16);
  ASSERT_EQ(received.size(), 16u + 16u);
  const auto arrived = std::ranges::find_if(received, [](const auto& r) { return r.span.name() == "huge"; });
  ASSERT_NE(arrived, received.end());
  const auto attributes = attributes_of(arrived->span);
  const std::string& prompt = std::get<std::string>(attributes.at("prompt"));
  const std::size_t mark = prompt.find(" ... [truncated ");
  ASSERT_NE(mark, std::string::npos);
  // The 1 MiB completion stays whole, which leaves nearly 3 MiB of the 4 MiB for the prompt;
  // keeping less than 2 MiB would mean cutting too far.
  EXPECT_GT(mark, std::size_t{2} << 20);
  EXPECT_EQ(prompt.substr(0, mark), std::string(mark, 'p'));
  EXPECT_EQ(prompt.substr(mark), " ... [truncated " + std::to_string((6 << 20) - mark) + " bytes]");
  EXPECT_EQ(attributes.at("completion"), AttributeValue(std::string(1 << 20, 'c')));
  EXPECT_EQ(attributes.at("model"), AttributeValue(std::string("gpt-x")));
  EXPECT_EQ(attributes.at("tokens"), AttributeValue(std::int64_t{7}));

  spans.clear();
  for (int i = 0; i < 3; ++i) spans.push_back(span_named("beside" + std::to_string(i)));
  // The size is in the span's name, which is not an attribute text, so cutting cannot help and the
  // request goes out as it is.
  spans.insert(spans.begin() + 1, span_named(std::string(5 << 20, 'n')));  // nothing to cut
  // One refused part makes the whole export false, although the other three spans arrive.
  EXPECT_FALSE(exporter->export_batch({resource, spans}, 10s));
  received = collector.wait_for(32 + 3);
  ASSERT_EQ(received.size(), 32u + 3u);
  for (std::size_t i = 32; i < received.size(); ++i) EXPECT_TRUE(received[i].span.name().starts_with("beside"));
}

// A partial success is logged with its details but still counts as a successful export.
TEST(GrpcExporter, APartialSuccessIsLoggedAndTheCallNamesTheExporter) {
  const auto capture = install_once();
  testing::Collector collector;
  const Resource resource;
  const SpanData spans[] = {span_named("x"), span_named("y")};
  const auto exporter = make_grpc_exporter(collector.endpoint());
  const std::string_view message = "OTLP collector accepted the export in part";
  const std::tuple<std::int64_t, std::string, std::vector<std::vector<std::string>>> cases[] = {
      {0, "", {}},
      {2, "spans too old", {{"transport=\"grpc\"", "rejected_spans=2", "message=\"spans too old\""}}},
      {0, "attribute dropped", {{"transport=\"grpc\"", "rejected_spans=0", "message=\"attribute dropped\""}}},
  };
  for (const auto& [rejected, text, expected] : cases) {
    // The capture is shared by the whole binary, so each case starts from an empty one.
    capture->clear();
    collector.answer_partial_success(rejected, text);
    EXPECT_TRUE(exporter->export_batch({resource, spans}, 5s));
    EXPECT_EQ(capture->fields_of(message), expected) << rejected << " " << text;
  }
  // The exporter's name is set as a prefix and gRPC adds its own after a space, so only the
  // beginning is compared.
  EXPECT_TRUE(collector.user_agent().starts_with(std::string(otlp_user_agent()) + " ")) << collector.user_agent();
  // Expects a version that starts with "0.", so this line has to change when the major version
  // does.
  EXPECT_TRUE(otlp_user_agent().starts_with("OTel-OTLP-Exporter-Ploven/0.")) << otlp_user_agent();
}

}  // namespace
}  // namespace ploven::otel
