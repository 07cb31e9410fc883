#include "controlplane/worker.h"

#include <algorithm>
#include <cmath>

#include "controlplane/client.h"
#include "platform/codec/text.h"
#include "platform/http/credentials.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/tracing/tracing.h"

namespace ploven::controlplane {

namespace {

using modelclient::ClientError;

constexpr char kTarget[] = "ploven_controlplane::worker";
constexpr char kKeyTarget[] = "ploven_controlplane::client::key_client";
constexpr std::size_t kOutboxCapacity = 64;
// The longest timer a deadline or input wait gets: 30 years.
constexpr std::uint64_t kMaxWaitMs = 946'080'000ull * 1000;
constexpr std::chrono::milliseconds kKeyWait{5000};

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::chrono::milliseconds capped_ms(std::uint64_t ms) { return std::chrono::milliseconds(std::min(ms, kMaxWaitMs)); }

}  // namespace

// ---- cancellation ----

void CancelToken::cancel() {
  if (!cancelled_.exchange(true, std::memory_order_acq_rel)) notify_.notify_waiters();
}

rt::Task<void> CancelToken::cancelled() {
  while (!is_cancelled()) {
    auto notified = notify_.notified();  // made before the check below, so a cancel in between is seen
    if (is_cancelled()) break;
    co_await notified;
  }
}

std::chrono::nanoseconds backoff_delay(const ReconnectBackoff& backoff, std::uint32_t n) {
  const double max = std::chrono::duration<double>(backoff.max).count();
  double d = std::chrono::duration<double>(backoff.initial).count();
  for (std::uint32_t i = 0; i < n && d < max; ++i) d *= static_cast<double>(backoff.multiplier);
  if (std::isnan(d) || d > max) d = max;
  d = std::max(d, 0.0);
  if (d >= 9.2e9) return std::chrono::nanoseconds::max();  // beyond the representable: capped
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d * 1e9));
}

// ---- device memory ----

void DeviceMemorySource::publish(std::vector<std::optional<std::uint64_t>> devices) {
  std::unique_lock guard(lock_);
  devices_ = std::move(devices);
}

std::vector<std::optional<std::uint64_t>> DeviceMemorySource::devices() const {
  std::shared_lock guard(lock_);
  return devices_;
}

std::optional<std::uint64_t> DeviceMemorySource::free_mb() const {
  std::shared_lock guard(lock_);
  if (devices_.empty()) return std::nullopt;
  std::uint64_t sum = 0;
  for (const std::optional<std::uint64_t>& device : devices_) {
    if (!device) return std::nullopt;
    sum = *device > UINT64_MAX - sum ? UINT64_MAX : sum + *device;
  }
  return sum;
}

// ---- key client ----

bool KeyClient::Cached::fresh() const {
  if (!ttl) return true;
  const auto elapsed = std::max(std::chrono::steady_clock::now() - fetched_at, std::chrono::steady_clock::duration::zero());
  return elapsed < *ttl;
}

void KeyClient::bind(Outbox::Sender outbox) {
  std::lock_guard guard(lock_);
  outbox_ = std::move(outbox);
}

void KeyClient::retire() {
  std::lock_guard guard(lock_);
  retired_ = true;
  cache_.clear();
  static_keys_.clear();
  pending_.clear();
  outbox_.reset();
}

std::optional<std::string> KeyClient::resolve(std::string_view provider, const std::optional<std::string>&) const {
  std::lock_guard guard(lock_);
  if (retired_) return std::nullopt;
  if (auto found = static_keys_.find(std::string(provider)); found != static_keys_.end()) return found->second;
  auto found = cache_.find(std::string(provider));
  if (found == cache_.end() || !found->second.fresh()) return std::nullopt;
  return found->second.key;
}

rt::Task<void> KeyClient::pre_warm(std::vector<std::string> providers, std::chrono::milliseconds wait) {
  std::optional<Outbox::Sender> outbox;
  {
    std::lock_guard guard(lock_);
    outbox = outbox_;
  }
  if (!outbox) throw ClientError::transport("key client has no bound session outbound (not connected)");
  for (const std::string& provider : providers) {
    const codec::Uuid request_id = codec::Uuid::new_v4();
    auto [signal, done] = rt::oneshot::channel<bool>();
    {
      std::lock_guard guard(lock_);
      if (retired_) co_return;
      if (auto found = cache_.find(provider); found != cache_.end() && found->second.fresh()) continue;
      pending_.insert_or_assign(request_id, std::make_pair(provider, std::move(signal)));
    }
    if (!co_await outbox->send(encode_key_request(request_id, provider))) {
      std::lock_guard guard(lock_);
      pending_.erase(request_id);
      throw ClientError::transport("worker outbound closed before KeyRequest");
    }
    std::optional<std::optional<bool>> answered = co_await rt::timeout(wait, std::move(done));
    if (!answered || !*answered) {
      {
        std::lock_guard guard(lock_);
        pending_.erase(request_id);
      }
      PLOVEN_EVENT(tracing::Level::Debug, kKeyTarget, "pre_warm: no key response (timeout or dropped); leaving uncached",
                   {"provider", provider});
    }
  }
}

void KeyClient::on_key_response(KeyResponse response) {
  std::optional<rt::oneshot::Sender<bool>> signal;
  {
    std::lock_guard guard(lock_);
    auto found = pending_.find(response.request_id);
    if (found != pending_.end()) {
      if (response.key) {
        std::optional<std::chrono::seconds> ttl;
        if (response.ttl_secs) {
          ttl = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*response.ttl_secs, kMaxWaitMs / 1000)));
        }
        cache_.insert_or_assign(found->second.first, Cached{std::move(*response.key), std::chrono::steady_clock::now(), ttl});
      }
      signal = std::move(found->second.second);
      pending_.erase(found);
    }
  }
  if (!signal) {
    PLOVEN_EVENT(tracing::Level::Debug, kKeyTarget, "on_key_response with no pending request (late/duplicate); dropping",
                 {"request_id", response.request_id.to_string()});
    return;
  }
  signal->send(true);
}

// ---- shared state ----

void WorkerShared::cancel_all(bool forget) {
  std::vector<std::shared_ptr<CancelToken>> tokens;
  {
    std::lock_guard guard(lock);
    for (auto& [run, list] : in_flight) tokens.insert(tokens.end(), list.begin(), list.end());
    if (forget) in_flight.clear();
  }
  for (const auto& token : tokens) token->cancel();
}

rt::Task<void> WorkerShared::until_idle() {
  while (in_flight_count.load(std::memory_order_acquire) != 0) {
    auto notified = idle.notified();  // made before the check below, so a fall to 0 in between is seen
    if (in_flight_count.load(std::memory_order_acquire) == 0) break;
    co_await notified;
  }
}

// ---- assignment context ----

rt::Task<void> AssignmentContext::emit_event(std::string event_type, codec::Json data) const {
  std::string text;
  text.reserve(128);
  codec::write_json(text, data);
  const std::uint64_t timestamp = now_unix_ms();
  if (!co_await outbox_.send(encode_event(run_id_, event_type, text, timestamp))) {
    throw ClientError::transport("internal channel closed");
  }
}

rt::Task<codec::Json> AssignmentContext::request_input(std::string prompt, codec::Json metadata,
                                                       std::optional<std::uint64_t> timeout_ms) const {
  const std::string request_id = codec::Uuid::new_v4().to_string();
  auto [sender, receiver] = rt::oneshot::channel<InputAnswer>();
  {
    std::lock_guard guard(shared_->lock);
    shared_->pending_inputs.insert_or_assign(request_id, std::move(sender));
  }
  auto forget = [&] {
    std::lock_guard guard(shared_->lock);
    shared_->pending_inputs.erase(request_id);
  };
  codec::JsonObject body{{"metadata", std::move(metadata)}, {"prompt", std::move(prompt)}, {"request_id", request_id}};
  try {
    co_await emit_event("input.request", codec::Json(std::move(body)));
  } catch (...) {
    forget();
    throw;
  }
  const rt::Clock::time_point deadline =
      timeout_ms ? rt::deadline_after(capped_ms(*timeout_ms)) : rt::Clock::time_point::max();
  auto outcome = co_await rt::select(cancel_->cancelled(), rt::when(timeout_ms.has_value(), rt::sleep_until(deadline)),
                                     std::move(receiver));
  switch (outcome.index()) {
    case 0:
      forget();
      throw ClientError::transport("cancelled awaiting input");
    case 1:
      forget();
      throw ClientError::transport("timed out awaiting input");
    default:
      break;
  }
  std::optional<InputAnswer> answer = std::move(outcome).template get<2>();
  if (!answer) {
    forget();
    throw ClientError::transport("input channel dropped");
  }
  if (auto* failure = std::get_if<std::string>(&*answer)) throw ClientError::transport(*failure);
  co_return std::move(std::get<codec::Json>(*answer));
}

// ---- the assignment task ----

namespace {

struct AssignmentRun {
  std::shared_ptr<WorkerShared> shared;
  std::shared_ptr<AssignmentHandler> handler;
  Assignment assignment;
  Outbox::Sender outbox;
  std::shared_ptr<CancelToken> token;
  std::vector<std::string> key_providers;
};

// `handle`, with anything it throws turned into the failure it is.
rt::Task<HandleOutcome> guarded_handle(std::shared_ptr<AssignmentHandler> handler, Assignment assignment,
                                       std::shared_ptr<AssignmentContext> ctx) {
  try {
    co_return co_await handler->handle(std::move(assignment), std::move(ctx));
  } catch (const std::exception& error) {
    co_return HandleOutcome{std::nullopt, error.what()};
  }
}

// What an assignment reports: its status (0 done, 1 failed, 2 cancelled), its output as JSON, its error.
struct AssignmentReport {
  std::uint8_t status = 2;
  std::string output;
  std::optional<std::string> error;
};

AssignmentReport report_of(HandleOutcome outcome, const codec::Uuid& run_id) {
  AssignmentReport report;
  if (!outcome.value) {
    report.status = 1;
    report.error = std::move(outcome.error);
    return report;
  }
  try {
    report.output.reserve(128);
    codec::write_json(report.output, *outcome.value);
    report.status = 0;
  } catch (const std::exception& failure) {
    // Reported as the failure it is: an empty output would read as a run that produced nothing.
    PLOVEN_EVENT(tracing::Level::Error, kTarget, "failed to JSON-encode assignment output",
                 {"error", std::string_view(failure.what())}, {"run_id", run_id.to_string()});
    report.output.clear();
    report.status = 1;
    report.error = std::string("assignment output could not be encoded as JSON: ") + failure.what();
  }
  return report;
}

// Forgets this task's own entry: another assignment of the same run keeps its token.
void forget_assignment(WorkerShared& shared, const codec::Uuid& run_id, const std::shared_ptr<CancelToken>& token) {
  {
    std::lock_guard guard(shared.lock);
    if (auto found = shared.in_flight.find(run_id); found != shared.in_flight.end()) {
      auto& tokens = found->second;
      tokens.erase(std::remove(tokens.begin(), tokens.end(), token), tokens.end());
      if (tokens.empty()) shared.in_flight.erase(found);
    }
  }
  if (shared.in_flight_count.fetch_sub(1, std::memory_order_acq_rel) == 1) shared.idle.notify_waiters();
}

rt::Task<void> run_assignment(AssignmentRun run) {
  const codec::Uuid run_id = run.assignment.run_id;
  if (!run.key_providers.empty()) {
    try {
      co_await run.shared->keys->pre_warm(run.key_providers, kKeyWait);
    } catch (const ClientError& error) {
      PLOVEN_EVENT(tracing::Level::Debug, kTarget, "control-plane key pre-warm failed; falling through to env",
                   {"error", std::string_view(error.what())});
    }
  }
  auto ctx = std::make_shared<AssignmentContext>(run.outbox, run.token, run.shared, run_id);
  const std::optional<std::uint64_t> deadline_ms = run.assignment.deadline_ms;
  const rt::Clock::time_point deadline =
      deadline_ms ? rt::deadline_after(capped_ms(*deadline_ms)) : rt::Clock::time_point::max();

  AssignmentReport report;
  if (!run.token->is_cancelled()) {
    auto raced = co_await rt::select(run.token->cancelled(), rt::when(deadline_ms.has_value(), rt::sleep_until(deadline)),
                                     guarded_handle(run.handler, std::move(run.assignment), ctx));
    if (raced.index() == 1) {
      report.status = 1;
      report.error = "deadline exceeded";
    } else if (raced.index() == 2) {
      report = report_of(std::move(raced).template get<2>(), run_id);
    }
  }
  if (!co_await run.outbox.send(encode_assignment_result(run_id, report.output, report.status, report.error))) {
    PLOVEN_EVENT(tracing::Level::Warn, kTarget, "failed to send AssignmentResult",
                 {"error", std::string_view("rpcstack transport error: worker outbox closed: channel closed")},
                 {"run_id", run_id.to_string()});
  }
  forget_assignment(*run.shared, run_id, run.token);
}

// ---- the heartbeat task ----

rt::Task<void> heartbeat(std::shared_ptr<WorkerShared> shared, Outbox::Sender outbox, std::chrono::milliseconds period,
                         AdmissionMode admission, std::shared_ptr<const DeviceMemorySource> device_memory,
                         std::shared_ptr<CancelToken> token) {
  rt::Interval interval(std::max(period, std::chrono::milliseconds(1)));
  co_await interval.tick();  // the first tick is immediate: the first heartbeat leaves one period after Welcome
  while (true) {
    auto woke = co_await rt::select(token->cancelled(), interval.tick());
    if (woke.index() == 0) co_return;
    const std::uint32_t in_flight = shared->in_flight_count.load(std::memory_order_acquire);
    AdmissionSnapshot snapshot;
    snapshot.capacity_score = admission.capacity_score(in_flight);
    if (device_memory) snapshot.vram_free_mb = device_memory->free_mb();
    if (!co_await outbox.send(encode_heartbeat(in_flight, snapshot))) {
      PLOVEN_EVENT(tracing::Level::Debug, kTarget, "heartbeat send failed; session ending",
                   {"error", std::string_view("internal channel closed")});
      co_return;
    }
  }
}

// ---- the session's halves of the call ----

using Inbound = rt::bounded::Queue<net::StreamItem>;

// Writes the outbox's frames, one at a time, until the outbox or the call ends; a closed outbox, once
// empty, ends the requests (a half-close, so the server reads them all). A frame with more queued behind it
// may wait in the transport for them, so that a burst leaves in few packets.
rt::Task<void> write_frames(std::shared_ptr<net::BidiStream> call, Outbox::Receiver outbox) {
  std::optional<std::string> frame = co_await outbox.recv();
  while (frame) {
    std::optional<std::string> next = outbox.try_recv();
    const bool more = next.has_value();
    std::string payload = std::move(*frame);
    const bool written = co_await call->write(std::move(payload), more);
    if (!written) co_return;
    if (more) {
      frame = std::move(next);
    } else {
      frame = co_await outbox.recv();
    }
  }
  (void)co_await call->close_writes();
}

// Reads the call's messages into `out` (one ahead of the frame loop), then its ending status.
rt::Task<void> read_frames(std::shared_ptr<net::BidiStream> call, Inbound::Sender out) {
  while (true) {
    net::StreamItem item = co_await call->next();
    const bool ended = std::holds_alternative<net::GrpcStatus>(item);
    if (!co_await out.send(std::move(item)) || ended) co_return;
  }
}

// Reads what the call still brings until it ends: a server that has ended the call after the worker's
// half-close has read every request. The frames are not dispatched: the session is over.
rt::Task<void> await_call_end(Inbound::Receiver& inbound) {
  while (true) {
    std::optional<net::StreamItem> item = co_await inbound.recv();
    if (!item || std::holds_alternative<net::GrpcStatus>(*item)) co_return;
  }
}

// How long the end of a session waits for the frames it has queued to reach the server.
constexpr std::chrono::seconds kFlushWait{5};

template <class T>
struct Aborting {
  rt::JoinHandle<T> handle;
  ~Aborting() {
    if (handle.valid() && !handle.is_finished()) handle.abort();
  }
};

}  // namespace

// ---- the worker ----

Worker::Worker(WorkerConfig config) : config_(std::move(config)), shared_(std::make_shared<WorkerShared>()) {
  modelclient::check_endpoint(config_.endpoint);
  shared_->keys = std::make_shared<KeyClient>(config_.provider_keys);
}

void Worker::shutdown() {
  shared_->shutdown.cancel();
  shared_->cancel_all(false);
}

void Worker::start_assignment(const std::shared_ptr<AssignmentHandler>& handler, Assignment assignment,
                              const Outbox::Sender& outbox) {
  if (!config_.key_providers.empty()) llm::keys::set_current_place(config_.place);
  auto token = std::make_shared<CancelToken>();
  {
    std::lock_guard guard(shared_->lock);
    shared_->in_flight[assignment.run_id].push_back(token);
  }
  shared_->in_flight_count.fetch_add(1, std::memory_order_acq_rel);
  rt::spawn(run_assignment(AssignmentRun{shared_, handler, std::move(assignment), outbox, std::move(token),
                                         config_.key_providers}));
}

namespace {

// A text the control plane sent, as an error or a log line may show it: the session's credentials replaced
// by "<redacted>" (servers echo them), cut to the reply-text limit.
std::string shown_text(std::string text, const http::RequestCredentials& secrets) {
  if (!secrets.empty()) secrets.redact_in_place(text);
  return codec::cut_reply_text(std::move(text));
}

// The handshake: Welcome first, or the session fails.
rt::Task<Welcome> receive_welcome(Inbound::Receiver& inbound, const http::RequestCredentials& secrets) {
  std::optional<net::StreamItem> first = co_await inbound.recv();
  if (!first) throw ClientError::transport("server closed stream before Welcome");
  if (auto* status = std::get_if<net::GrpcStatus>(&*first)) {
    if (status->ok()) throw ClientError::transport("server closed stream before Welcome");
    throw ClientError::transport(net::status_text(*status));
  }
  ServerToWorker frame;
  try {
    frame = decode_server_frame(std::get<std::string>(*first));
  } catch (const net::CompactError& error) {
    throw ClientError::encoding(error.kind());
  }
  if (auto* reject = std::get_if<Reject>(&frame)) {
    throw ClientError::unauthenticated(shown_text(reject->reason, secrets));
  }
  if (!std::holds_alternative<Welcome>(frame)) {
    throw ClientError::transport("expected Welcome as first server frame, got " +
                                 shown_text(debug_text(frame), secrets));
  }
  co_return std::move(std::get<Welcome>(frame));
}

// Hands an input response to the request waiting for it.
void answer_input(WorkerShared& shared, const InputResponse& response) {
  std::optional<rt::oneshot::Sender<InputAnswer>> waiter;
  {
    std::lock_guard guard(shared.lock);
    if (auto found = shared.pending_inputs.find(response.request_id); found != shared.pending_inputs.end()) {
      waiter = std::move(found->second);
      shared.pending_inputs.erase(found);
    }
  }
  if (!waiter) {
    PLOVEN_EVENT(tracing::Level::Debug, kTarget, "received InputResponse with no pending request (late/duplicate?)",
                 {"request_id", response.request_id}, {"run_id", response.run_id.to_string()});
    return;
  }
  try {
    waiter->send(InputAnswer(codec::parse_json(response.response_json)));
  } catch (const codec::JsonError& error) {
    // An answer that is not JSON fails the waiting call: None would pass for a real answer.
    waiter->send(InputAnswer(std::string("input response was not valid JSON: ") + error.what()));
  }
}

// Cancels every assignment of `run_id` and forgets them.
void cancel_run(WorkerShared& shared, const codec::Uuid& run_id) {
  std::vector<std::shared_ptr<CancelToken>> tokens;
  {
    std::lock_guard guard(shared.lock);
    if (auto found = shared.in_flight.find(run_id); found != shared.in_flight.end()) {
      tokens = std::move(found->second);
      shared.in_flight.erase(found);
    }
  }
  for (const auto& token : tokens) token->cancel();
}

}  // namespace

// The frames of one established session, read until a shutdown, the end of the call or a finished drain.
class Worker::FrameLoop {
 public:
  FrameLoop(Worker& worker, std::shared_ptr<AssignmentHandler> handler, Outbox::Sender outbox)
      : worker_(worker), handler_(std::move(handler)), outbox_(std::move(outbox)) {}

  /// The frames discarded as malformed so far in this session.
  std::uint64_t malformed() const noexcept { return malformed_; }

  rt::Task<SessionEnd> run(Inbound::Receiver& inbound) {
    WorkerShared& shared = *worker_.shared_;
    while (true) {
      // After an immediate drain the session also ends once the cancelled runs have ended (their results
      // queued), without waiting for another frame from the control plane.
      auto woke = co_await rt::select(shared.shutdown.cancelled(), inbound.recv(),
                                      rt::when(drained_at_once_, shared.until_idle()));
      if (woke.index() == 0) co_return SessionEnd::Shutdown;
      if (woke.index() == 2) co_return SessionEnd::Drained;
      std::optional<net::StreamItem> item = std::move(woke).template get<1>();
      if (!item) co_return SessionEnd::Disconnected;
      if (auto* status = std::get_if<net::GrpcStatus>(&*item)) {
        if (!status->ok()) {
          PLOVEN_EVENT(tracing::Level::Warn, kTarget, "inbound stream error; disconnecting",
                       {"error", net::status_text(*status)});
        }
        co_return SessionEnd::Disconnected;
      }
      ServerToWorker frame;
      try {
        frame = decode_server_frame(std::get<std::string>(*item));
      } catch (const net::CompactError& error) {
        // Logged once a session: a server that sends nothing but broken frames must not flood the log.
        if (malformed_++ == 0) {
          PLOVEN_EVENT(tracing::Level::Warn, kTarget, "discarding malformed ServerToWorker",
                       {"error", std::string_view(error.what())}, {"count", std::uint64_t{1}});
        }
        continue;
      }
      co_await handle(std::move(frame));
      if (draining_ && shared.in_flight_count.load(std::memory_order_acquire) == 0) co_return SessionEnd::Drained;
    }
  }

 private:
  rt::Task<void> handle(ServerToWorker frame) {
    WorkerShared& shared = *worker_.shared_;
    switch (frame.index()) {
      case 0:
      case 5:
        PLOVEN_EVENT(tracing::Level::Warn, kTarget, "ignoring late Welcome/Reject mid-session");
        break;
      case 1:
        worker_.start_assignment(handler_, std::move(std::get<Assignment>(frame)), outbox_);
        break;
      case 2:
        co_await answer_offer(std::move(std::get<Offer>(frame)));
        break;
      case 3: {
        const codec::Uuid run_id = std::get<CancelInstruction>(frame).run_id;
        cancel_run(shared, run_id);
        co_await handler_->on_cancel(run_id);
        break;
      }
      case 4: {
        const bool immediate = std::get<DrainInstruction>(frame).immediate;
        draining_ = true;
        drained_at_once_ = drained_at_once_ || immediate;
        if (immediate) shared.cancel_all(false);
        co_await handler_->on_drain(immediate);
        break;
      }
      case 6:
        answer_input(shared, std::get<InputResponse>(frame));
        break;
      default:
        shared.keys->on_key_response(std::move(std::get<KeyResponse>(frame)));
        break;
    }
  }

  // Asks the handler about an offer, sends its decision, and starts the assignment it accepted.
  rt::Task<void> answer_offer(Offer offer) {
    const codec::Uuid run_id = offer.assignment.run_id;
    Assignment offered = offer.assignment;
    std::optional<DeclineReason> decline = co_await handler_->evaluate_offer(std::move(offer));
    if (!co_await outbox_.send(encode_offer_decision(run_id, decline))) {
      PLOVEN_EVENT(tracing::Level::Warn, kTarget, "failed to send OfferDecision",
                   {"error", std::string_view("rpcstack transport error: worker outbox closed: channel closed")});
    } else if (!decline) {
      worker_.start_assignment(handler_, std::move(offered), outbox_);
    }
  }

  Worker& worker_;
  std::shared_ptr<AssignmentHandler> handler_;
  Outbox::Sender outbox_;
  bool draining_ = false;
  bool drained_at_once_ = false;  // an immediate drain came
  std::uint64_t malformed_ = 0;
};

namespace {

// What the worker says of itself when a session opens.
Hello hello_of(const WorkerConfig& config) {
  return Hello{config.node_id,     config.capabilities, config.tags,          config.admission,
               config.supported_envelope_versions,    config.labels,        config.taints,
               config.hello_records, config.place};
}

// The session call's metadata: the bearer token (when one is set) as its authorization.
std::vector<net::MetadataEntry> session_metadata(const WorkerConfig& config) {
  std::vector<net::MetadataEntry> metadata;
  if (std::optional<std::string> bearer = bearer_value(config.bearer_token, config.use_peer_token)) {
    metadata.emplace_back("authorization", std::move(*bearer));
  }
  return metadata;
}

}  // namespace

rt::Task<Worker::SessionEnd> Worker::session(std::shared_ptr<AssignmentHandler> handler) {
  auto channel =
      co_await modelclient::open_channel(config_.endpoint, config_.tls, net::KeepAlive{}, config_.max_receive_bytes);
  auto [outbox, outbox_rx] = Outbox::channel(kOutboxCapacity);
  if (!co_await outbox.send(encode_hello(hello_of(config_)))) {
    throw ClientError::transport("outbound channel closed before Hello");
  }
  std::vector<net::MetadataEntry> metadata = session_metadata(config_);
  const http::RequestCredentials secrets = http::RequestCredentials::of(metadata);
  std::shared_ptr<net::BidiStream> call =
      channel->bidi_stream(std::string(kServicePrefix) + "WorkerSession", std::move(metadata));
  auto [inbound, inbound_rx] = Inbound::channel(1);
  Aborting<void> writer{rt::spawn(write_frames(call, std::move(outbox_rx)))};
  Aborting<void> reader{rt::spawn(read_frames(call, std::move(inbound)))};

  // A control plane that takes the call and never answers must not hold the worker: the session fails and
  // the reconnect loop tries again (another replica may answer behind the same address).
  std::optional<Welcome> answered =
      co_await rt::timeout(config_.handshake_timeout, receive_welcome(inbound_rx, secrets));
  if (!answered) {
    throw ClientError::transport("no Welcome within " + std::to_string(config_.handshake_timeout.count()) +
                                 " ms of opening the session");
  }
  const Welcome welcome = std::move(*answered);
  PLOVEN_EVENT(tracing::Level::Info, kTarget, "worker session established", {"session_id", welcome.session_id.to_string()},
               {"negotiated_envelope_version", static_cast<std::uint64_t>(welcome.negotiated_envelope_version)});

  shared_->keys->bind(outbox);
  if (!shared_->keys_registered.exchange(true)) llm::keys::add_key_resolver(shared_->keys);
  auto heartbeat_token = std::make_shared<CancelToken>();
  Aborting<void> beats{rt::spawn(heartbeat(shared_, outbox, config_.heartbeat_interval, config_.admission,
                                          config_.device_memory, heartbeat_token))};

  FrameLoop frames(*this, handler, outbox);
  const SessionEnd end = co_await frames.run(inbound_rx);
  if (frames.malformed() > 1) {
    PLOVEN_EVENT(tracing::Level::Warn, kTarget, "discarded malformed ServerToWorker frames this session",
                 {"count", frames.malformed()});
  }

  // Teardown: heartbeats stop, the outbox closes (every later send fails), running assignments are cancelled.
  heartbeat_token->cancel();
  outbox.close();
  co_await beats.handle;
  // A drained session's call is still open: the frames queued before its end (the last result of a run
  // cancelled by an immediate drain) still go out. The writer ends the requests once the closed outbox is
  // empty, and the call is kept until the server ends it: dropping it earlier cancels the call, and a
  // cancelled call loses what is still in the transport. Both waits are given up after one bound, for a
  // call that no longer takes writes or a server that never ends it.
  if (end == SessionEnd::Drained) {
    const rt::Clock::time_point flushed_by = rt::deadline_after(kFlushWait);
    bool written = false;
    try {
      written = co_await rt::timeout_at(flushed_by, rt::JoinHandle<void>::Awaiter(writer.handle.task()));
    } catch (const std::exception& error) {
      PLOVEN_EVENT(tracing::Level::Debug, kTarget, "writer ended with an error", {"error", std::string_view(error.what())});
    }
    if (written) (void)co_await rt::timeout_at(flushed_by, await_call_end(inbound_rx));
  }
  shared_->cancel_all(true);
  co_return end;
}

rt::Task<void> Worker::run(std::shared_ptr<AssignmentHandler> handler) {
  struct Retire {
    std::shared_ptr<KeyClient> keys;
    ~Retire() { keys->retire(); }
  } retire{shared_->keys};
  std::uint32_t attempt = 0;
  const ReconnectBackoff& backoff = config_.reconnect;
  while (true) {
    if (shared_->shutdown.is_cancelled()) co_return;
    std::optional<ClientError> failure;
    SessionEnd end = SessionEnd::Disconnected;
    try {
      end = co_await session(handler);
    } catch (const ClientError& error) {
      failure = error;
    }
    if (!failure && end != SessionEnd::Disconnected) co_return;
    // The count is never reset, not even after a session that reached Welcome: the limit and the
    // backoff count every reconnection of this run, not consecutive failures.
    const std::uint32_t n = attempt++;
    if (backoff.max_attempts && attempt >= *backoff.max_attempts) {
      if (failure) throw *failure;
      throw ClientError::transport("reconnect exhausted after " + std::to_string(*backoff.max_attempts) + " attempts");
    }
    const std::chrono::nanoseconds delay = backoff_delay(backoff, n);
    const auto backoff_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    if (failure) {
      PLOVEN_EVENT(tracing::Level::Warn, kTarget, "worker connection error; retrying",
                   {"attempt", static_cast<std::uint64_t>(attempt)}, {"error", std::string_view(failure->what())},
                   {"backoff_ms", backoff_ms});
    } else {
      PLOVEN_EVENT(tracing::Level::Warn, kTarget, "worker disconnected; reconnecting",
                   {"attempt", static_cast<std::uint64_t>(attempt)}, {"backoff_ms", backoff_ms});
    }
    auto waited = co_await rt::select(shared_->shutdown.cancelled(), rt::sleep_until(rt::deadline_after(delay)));
    if (waited.index() == 0) co_return;
  }
}

}  // namespace ploven::controlplane
