/*
 * Turns tracing spans into Langfuse events and posts them in batches. The layer keeps state on
 * each span, links it to its parent when it opens and, when a span of a known name closes, queues
 * one event. A dispatcher task on the shared runtime collects the queue and sends it when the
 * batch is full, when the period passes or when a flush is requested. It ends, after a last send,
 * once the layer and its queue sender are gone. A process-wide registry of weak references lets a
 * flush reach the live dispatchers.
 */
#include "exporters/langfuse.h"

#include "exporters/http_poster.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <vector>

#include "platform/http/credentials.h"
#include "llm/providers/hosted/http_errors.h"
#include "platform/codec/base64.h"
#include "platform/codec/cut_to_fit.h"
#include "platform/codec/uuid.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "exporters/langfuse_events.h"
#include "telemetry/otel/endpoint.h"
#include "telemetry/otel/exporter.h"

namespace ploven::telemetry {

namespace {

constexpr std::string_view kTarget = "ploven_telemetry::exporters::langfuse";

bool is_run_span(std::string_view name) { return name == "workflow.run" || name == "pipeline.run"; }

// ---- flushing on request ----

using FlushAck = std::shared_ptr<std::promise<void>>;

// Reaches one dispatcher from outside; the dispatcher drops it when it ends.
struct DispatcherControl {
  // Carries a promise per request; the dispatcher fulfils it after sending what it had collected.
  rt::mpsc::Sender<FlushAck> flush;
};

struct Dispatchers {
  // Guards `live`, which make_langfuse_layer extends and flush_langfuse walks. The entries are
  // weak so that the registry does not keep a finished dispatcher's channel open.
  std::mutex mutex;
  std::vector<std::weak_ptr<DispatcherControl>> live;
};
Dispatchers& dispatchers() {
  static auto* registry = new Dispatchers();  // never destroyed: dispatchers may end while the process exits
  return *registry;
}

// ---- the layer ----

struct SpanState {
  // Guards `data`: a field may be recorded on this span while another thread opens a child that
  // reads it.
  mutable std::mutex mutex;
  LangfuseSpanData data;
};
// The address of this constant identifies the extension; its value is irrelevant.
constexpr char kExtensionKey = 0;

// Returns a pointer into `fields`, valid only until they change; nullptr when the field is absent
// or not a string.
const std::string* text_field(const codec::JsonObject& fields, std::string_view name) {
  const codec::Json* value = fields.find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

class LangfuseLayer final : public tracing::Layer {
 public:
  explicit LangfuseLayer(rt::mpsc::Sender<codec::Json> events) : events_(std::move(events)) {}

  // Log events are not asked for, so the warnings this exporter traces itself do not come back to
  // it.
  unsigned callbacks() const override { return NewSpan | Record | Close; }

  void on_new_span(const tracing::SpanRecord& span) override {
    auto state = std::make_shared<SpanState>();
    LangfuseSpanData& data = state->data;
    data.name = std::string(span.metadata().name);
    for (const tracing::Field& field : span.fields()) collect_field(data.fields, field);
    data.start = codec::UtcTime::now();
    // Runs before the trace id default below, so a run span nested in another span keeps the trace
    // it inherited.
    link_to_parent(span, data);
    const std::string* run_id = is_run_span(data.name) ? text_field(data.fields, "run_id") : nullptr;
    // A run span with a run_id uses it as its own id; others get a random one. With run_id "r1",
    // the run's id and trace are "r1", a step directly below it has trace and parent "r1", and a
    // model call below that step has trace "r1" and the step's id as parent.
    std::string id = run_id != nullptr ? *run_id : codec::Uuid::new_v4().to_string();
    if (is_run_span(data.name) && !data.trace_id) data.trace_id = id;
    data.fields.insert_or_assign("_langfuse_id", std::move(id));
    // Attached last: until then no other thread can reach the state, which is why it is filled
    // without the lock.
    span.set_extension(&kExtensionKey, std::move(state));
  }

  void on_record(const tracing::SpanRecord& span, const tracing::Field& field) override {
    if (const auto state = span.extension<SpanState>(&kExtensionKey)) {
      std::lock_guard lock(state->mutex);
      // Events are built when the span closes, so values recorded late, such as results, are still
      // included.
      collect_field(state->data.fields, field);
    }
  }

  void on_close(const tracing::SpanRecord& span) override {
    const auto state = span.extension<SpanState>(&kExtensionKey);
    if (!state) return;
    LangfuseSpanData data;
    {
      std::lock_guard lock(state->mutex);
      // Copies under the lock, so that building and queuing the event do not hold up other
      // threads.
      data = state->data;
    }
    const std::string start = langfuse_timestamp(data.start);
    const std::string end = langfuse_timestamp(codec::UtcTime::now());
    const std::string_view name = data.name;
    if (is_run_span(name)) {
      // A run becomes a trace, which takes a start time only; the kinds below take an end as well.
      // A span of any other name queues nothing, yet its state still hands the trace id down to
      // its children.
      events_.send(langfuse_trace_event(data, start));
    } else if (name == "workflow.step" || name == "pipeline.stage" || name == "pipeline.stage.parallel" ||
               name == "pipeline.stage.sequential") {
      events_.send(langfuse_span_event(data, start, end));
    } else if (name == "llm.complete" || name == "llm.stream") {
      events_.send(langfuse_generation_event(data, start, end));
    }
  }

 private:
  // Under a run span, the run's id is both the trace and the parent observation; under any other span,
  // the parent's trace and the parent itself.
  static void link_to_parent(const tracing::SpanRecord& span, LangfuseSpanData& data) {
    const tracing::SpanRecord* parent = span.parent();
    const auto state = parent != nullptr ? parent->extension<SpanState>(&kExtensionKey) : nullptr;
    // No parent, or a parent without state from this layer: the ids stay unset.
    if (!state) return;
    std::lock_guard lock(state->mutex);
    const LangfuseSpanData& above = state->data;
    const std::string* parent_id = text_field(above.fields, "_langfuse_id");
    if (is_run_span(above.name)) {
      const std::string* run_id = text_field(above.fields, "run_id");
      const std::string* id = run_id != nullptr ? run_id : parent_id;
      if (id != nullptr) data.trace_id = data.parent_observation_id = *id;
    } else {
      data.trace_id = above.trace_id;
      if (parent_id != nullptr) data.parent_observation_id = *parent_id;
    }
  }

  // The queue is unbounded, so closing a span does not wait for the network. Destroying the layer
  // drops this sender, which lets the dispatcher finish.
  rt::mpsc::Sender<codec::Json> events_;
};

// ---- the dispatcher ----

struct DispatcherSettings {
  std::shared_ptr<otel::HttpPoster> client;
  std::string host;
  std::string public_key;
  std::string secret_key;
  std::chrono::milliseconds period;
  // With 0 or 1, each event is sent as soon as it is received.
  std::uint64_t batch_size;
};

rt::Task<void> send_taken(std::vector<codec::Json>& buffer, const DispatcherSettings& s) {
  std::vector<codec::Json> batch;
  batch.reserve(buffer.capacity());
  // Leaves the dispatcher an empty buffer of the same capacity before the send suspends. An empty
  // buffer is fine too: the flush then makes no request.
  std::swap(batch, buffer);
  co_await langfuse_flush_batch(std::move(batch), *s.client, s.host, s.public_key, s.secret_key);
}

rt::Task<void> langfuse_dispatcher(DispatcherSettings s, rt::mpsc::Receiver<codec::Json> events,
                                   rt::mpsc::Receiver<FlushAck> flushes, std::shared_ptr<DispatcherControl> control) {
  std::vector<codec::Json> buffer;
  // Capped so that a huge batch size does not reserve memory up front: 100000 reserves room for
  // 4096, and the buffer grows if needed.
  buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(s.batch_size, 4096)));
  rt::Interval interval(s.period);
  co_await interval.tick();  // the first tick completes at once
  bool flushes_open = true;
  while (true) {
    // Waits for an event, the period or a flush request. A closed flush channel would be ready on
    // each pass and keep the loop spinning, so the flag takes it out.
    auto ready = co_await rt::select(events.recv(), interval.tick(), rt::when(flushes_open, flushes.recv()));
    if (ready.index() == 0) {
      std::optional<codec::Json> event = std::move(ready.template get<0>());
      if (!event) break;  // every sender is gone and the queue is empty
      buffer.push_back(std::move(*event));
      if (buffer.size() >= s.batch_size) co_await send_taken(buffer, s);
    } else if (ready.index() == 1) {
      if (!buffer.empty()) co_await send_taken(buffer, s);
    } else if (std::optional<FlushAck> ack = std::move(ready.template get<2>())) {
      while (std::optional<codec::Json> event = events.try_recv()) buffer.push_back(std::move(*event));
      // Events queued before the request have been drained into the buffer, so the acknowledgement
      // covers them. Delivery failures are traced, not thrown: the promise says that the attempt
      // is over, not that it succeeded.
      co_await send_taken(buffer, s);
      (*ack)->set_value();
    } else {
      flushes_open = false;
    }
  }
  // Gives up the dispatcher's reference before the last send, so that later flush requests pass it
  // over.
  control.reset();
  co_await send_taken(buffer, s);
}

std::string_view reason_phrase(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  // Codes outside the table still get a text: 418 is traced as "418 <unknown status code>".
  return "<unknown status code>";
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

namespace {

// The rejections a 2xx reply lists ({"errors": [{"id", "status", "message", "error"}, ...]}): how many, and
// the text of the first (its message, then its error's detail).
std::optional<std::pair<std::size_t, std::string>> rejected_events(std::string_view body) {
  // An empty body, one that is not JSON, or one without a filled "errors" array counts as no
  // rejection.
  if (body.empty()) return std::nullopt;
  codec::Json reply;
  try {
    reply = codec::parse_json(body);
  } catch (const codec::JsonError&) {
    return std::nullopt;
  }
  const codec::Json* errors = reply.is_object() ? reply.as_object().find("errors") : nullptr;
  if (errors == nullptr || !errors->is_array() || errors->as_array().empty()) return std::nullopt;
  std::string text;
  if (const codec::Json& first = errors->as_array().front(); first.is_object()) {
    const codec::Json* message = first.as_object().find("message");
    const codec::Json* detail = first.as_object().find("error");
    if (message != nullptr && message->is_string()) text = message->as_string();
    // Two errors, the first with message "bad" and error "x", give {2, "bad: x"}. A detail that is
    // not a string is written as JSON. A first entry that is no object leaves the text empty, but
    // the count stands.
    if (detail != nullptr && !detail->is_null()) {
      if (!text.empty()) text += ": ";
      text += detail->is_string() ? detail->as_string() : codec::to_json_string(*detail);
    }
  }
  return std::pair{errors->as_array().size(), std::move(text)};
}

rt::Task<void> send_ingestion(std::string body, std::size_t count, otel::HttpPoster& client, const std::string& host,
                              const std::string& public_key, const std::string& secret_key) {
  otel::PostRequest request;
  request.url = host + "/api/public/ingestion";
  request.headers = {{"Authorization", "Basic " + codec::base64_encode(public_key + ":" + secret_key)},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  // A reply may echo the Basic credential: the warnings show reply text without it.
  const http::RequestCredentials secrets = http::RequestCredentials::of(request.headers);
  std::optional<std::string> failure;
  otel::PostReply reply;
  try {
    // The request is moved away here, so the credentials to redact had to be read from its headers
    // beforehand.
    reply = co_await client.post(std::move(request));
  } catch (const std::exception& e) {
    failure = secrets.redact(e.what());
  }
  if (failure) {
    PLOVEN_EVENT(tracing::Level::Warn, kTarget, "langfuse: failed to send ingestion request", {"error", *failure});
  } else if (reply.status < 200 || reply.status > 299) {
    // Redacts before cutting: a cut through the middle of a credential could leave a piece that
    // redaction no longer recognizes. No outcome here is retried, so a batch that fails is dropped
    // after its warning.
    PLOVEN_EVENT(tracing::Level::Warn, kTarget, "langfuse: ingestion request returned non-success status",
                 {"status", std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status))},
                 {"body", llm::providers::cut_raw_body(secrets.redact(reply.body))});
  } else if (const auto rejected = rejected_events(reply.body)) {
    PLOVEN_EVENT(tracing::Level::Warn, kTarget, "langfuse: ingestion rejected events", {"rejected", rejected->first},
                 {"count", count}, {"message", llm::providers::cut_raw_body(secrets.redact(rejected->second))});
  } else {
    PLOVEN_EVENT(tracing::Level::Debug, kTarget, "langfuse: flushed batch", {"count", count});
  }
}

}  // namespace

namespace {

// The strings of `value`, at any depth, for `cut_longest_texts`.
void collect_texts(codec::Json& value, std::vector<std::string*>& texts) {
  if (value.is_string()) {
    // Collects pointers into the event itself, so shortening a text changes the event in place.
    // Object keys are not collected.
    texts.push_back(&value.as_string());
  } else if (value.is_array()) {
    for (codec::Json& item : value.as_array()) collect_texts(item, texts);
  } else if (value.is_object()) {
    for (auto& [name, item] : value.as_object()) collect_texts(item, texts);
  }
}

// The JSON of an event larger than `limit` (`written`) with the longest texts of its body cut to fit (the
// captured prompt, input or output of a model call), its ids, type and timestamp whole; `written` when
// nothing in the body can make it fit.
std::string fit_event(codec::Json& event, std::size_t limit, std::string written) {
  codec::Json* body = event.is_object() ? event.as_object().find("body") : nullptr;
  if (body == nullptr) return written;
  std::vector<std::string*> texts;
  collect_texts(*body, texts);
  std::string cut;
  // Serializes the event as it stands after a cut and keeps the result, so the last measured text
  // can be returned without writing it again.
  const auto measure = [&] {
    cut = codec::to_json_string(event);
    return cut.size();
  };
  const std::size_t size = written.size();
  return codec::cut_longest_texts(texts, limit, measure, size) ? std::move(cut) : std::move(written);
}

}  // namespace

// Serializes the events, shrinks those too large for a request of their own, then packs them in
// order into as many requests as the size limit needs. The references must outlive the coroutine;
// send_taken awaits it directly, which ensures that.
rt::Task<void> langfuse_flush_batch(std::vector<codec::Json> batch, otel::HttpPoster& client, const std::string& host,
                                    const std::string& public_key, const std::string& secret_key) {
  static constexpr std::string_view kOpen = "{\"batch\":[";
  static constexpr std::string_view kClose = "]}";
  std::vector<std::string> events;
  events.reserve(batch.size());
  for (codec::Json& event : batch) {
    events.push_back(codec::to_json_string(event));
    // The wrapper takes 12 bytes (10 to open, 2 to close), so a single event may use the limit
    // less 12.
    if (kOpen.size() + events.back().size() + kClose.size() > kLangfuseRequestLimit) {
      events.back() = fit_event(event, kLangfuseRequestLimit - kOpen.size() - kClose.size(), std::move(events.back()));
    }
  }
  batch = {};
  std::size_t at = 0;
  while (at < events.size()) {
    // As many events as keep the body within the limit; an event too large for it goes alone (cut to fit
    // where its texts allow).
    std::string body(kOpen);
    std::size_t count = 0;
    for (; at < events.size(); ++at, ++count) {
      // The first event is taken unchecked; otherwise one above the limit would never advance
      // `at`. With a limit of 100 and events of 40, 40 and 20 bytes, the second gives 50 + 1 + 40
      // + 2 = 93 and fits, while the third would give 91 + 1 + 20 + 2 = 114 and starts the next
      // request.
      if (count > 0 && body.size() + 1 + events[at].size() + kClose.size() > kLangfuseRequestLimit) break;
      if (count > 0) body += ',';
      body += events[at];
      events[at] = {};
    }
    body += kClose;
    // Requests go out one after another, and a failed one does not stop the rest.
    co_await send_ingestion(std::move(body), count, client, host, public_key, secret_key);
  }
}

void check_langfuse_host(std::string_view host) {
  if (host.size() < 7 || !std::equal(host.begin(), host.begin() + 7, "http://", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return;
  }
  try {
    if (is_loopback_host(otel::parse_endpoint(host).host)) return;
  } catch (const otel::OtelError&) {
    // not a URL: refused below like any other clear-text host
  }
  throw tracing::TelemetryError::langfuse(
      "refusing to send the Langfuse secret key in clear text: the host uses http:// and is not a loopback "
      "address; use an https:// host");
}

std::unique_ptr<tracing::Layer> make_langfuse_layer(const LangfuseConfig& config, std::shared_ptr<otel::HttpPoster> client) {
  const std::string host = config.host.value_or(std::string(kLangfuseCloudHost));
  // Checked first, so a refused host throws before a channel, registry entry or task exists.
  check_langfuse_host(host);
  auto [events, events_receiver] = rt::mpsc::unbounded<codec::Json>();
  auto [flushes, flushes_receiver] = rt::mpsc::unbounded<FlushAck>();
  auto control = std::make_shared<DispatcherControl>(DispatcherControl{std::move(flushes)});
  {
    std::lock_guard lock(dispatchers().mutex);
    // Dispatchers that have ended are cleared out here, which keeps the list from growing as
    // layers come and go.
    std::erase_if(dispatchers().live, [](const auto& weak) { return weak.expired(); });
    dispatchers().live.push_back(control);
  }
  // The period is at least 1 ms: a configured interval of 0 becomes 1.
  DispatcherSettings settings{std::move(client), host, config.public_key, config.secret_key,
                              std::chrono::milliseconds(std::max<std::uint64_t>(config.flush_interval_ms, 1)),
                              config.batch_size};
  // Registered above, before the spawn, because the task takes over the strong reference. Nobody
  // joins the task; it stops when the layer's event sender is destroyed.
  rt::Runtime::shared()
      .spawn(langfuse_dispatcher(std::move(settings), std::move(events_receiver), std::move(flushes_receiver),
                                 std::move(control)))
      .detach();
  return std::make_unique<LangfuseLayer>(std::move(events));
}

void install_langfuse(const LangfuseConfig& config) {
  std::unique_ptr<tracing::Layer> layer = make_langfuse_layer(config, make_http_poster());
  // With a subscriber in place, the layer is added to it. Otherwise a new one is installed as the
  // global default, with its filter at trace level.
  if (tracing::subscriber_installed()) {
    (void)tracing::install_tracing_layer(std::move(layer));
    return;
  }
  std::vector<std::unique_ptr<tracing::Layer>> layers;
  layers.push_back(std::move(layer));
  (void)tracing::set_global_default(
      std::make_unique<tracing::Subscriber>(tracing::EnvFilter::at(tracing::LevelFilter::Trace), std::move(layers)));
}

// Blocks the calling thread until the dispatchers have answered or the timeout passes. It returns
// nothing, so a caller cannot tell which happened.
void flush_langfuse(std::chrono::milliseconds timeout) {
  std::vector<std::future<void>> pending;
  {
    std::lock_guard lock(dispatchers().mutex);
    for (const auto& weak : dispatchers().live) {
      if (const auto control = weak.lock()) {
        auto ack = std::make_shared<std::promise<void>>();
        // The future is taken before the promise is handed over, and removed again if the
        // dispatcher no longer accepts requests.
        pending.push_back(ack->get_future());
        if (!control->flush.send(std::move(ack))) pending.pop_back();
      }
    }
  }
  // One deadline for all: two slow dispatchers and a timeout of 500 ms cost about 500 ms in total,
  // not 1000. The registry lock is already released, so new layers can register during the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& done : pending) done.wait_until(deadline);
}

}  // namespace ploven::telemetry
