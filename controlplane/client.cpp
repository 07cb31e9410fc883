/*
 * Encodes each control-plane operation, sends it with its bearer over the shared connection and
 * turns the outcome into a value or an exception. Operations prepare payload and bearer before
 * they reach `unary` or `open`, so a bad token or an unencodable submission fails without taking
 * the call lock. Those two return failures as a status, and each caller picks the error type. An
 * opened stream is decoded item by item without the lock, and `pump_subscription` feeds those
 * items, or the failure to open, into one queue.
 */
#include "controlplane/client.h"

#include "net/endpoint.h"
#include "peer/tls.h"

namespace ploven::controlplane {

namespace {

using modelclient::ClientError;

// Indexed by the numeric gRPC status code, so the order is fixed: 0 is Ok, 5 is NotFound, 16 is
// Unauthenticated. Moving an entry would misname every code after it.
constexpr std::string_view kCodeNames[] = {
    "Ok",      "Cancelled",         "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
    "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated",
};

// Shared by `bearer_value` and `run_control_bearer`, so both error types give the same reason for
// a refused token.
constexpr char kBadBearer[] = "invalid bearer header: failed to parse metadata value";

// Without a bearer the list stays empty and the call carries no authorization entry at all. An
// empty configured token is different: it still arrives here as "Bearer " and is sent.
std::vector<net::MetadataEntry> metadata_of(std::optional<std::string> bearer) {
  std::vector<net::MetadataEntry> out;
  if (bearer) out.emplace_back("authorization", std::move(*bearer));
  return out;
}

// The status is checked before the payload is touched, because a call that failed in `unary`
// carries an empty payload that says nothing about the run.
RunStateSnapshot snapshot_of(const net::UnaryOutcome& outcome) {
  if (!outcome.status.ok()) throw RunControlError(rpc_failed_text(outcome.status));
  RunStateRecord record;
  try {
    record = decode_run_state(outcome.payload);
  } catch (const net::CompactError& error) {
    throw RunControlError(std::string("compact decode failed: ") + error.what());
  }
  // An empty text means the run has no output. It is not valid JSON, so parsing it would turn a
  // good snapshot into an error; the snapshot keeps its default output instead.
  if (!record.output_json.empty()) {
    try {
      record.snapshot.output = codec::parse_json(record.output_json);
    } catch (const codec::JsonError& error) {
      throw RunControlError(std::string("serialization error: ") + error.what());
    }
  }
  // The explicit move is needed: a member of a local is not moved implicitly on return and would
  // be copied.
  return std::move(record.snapshot);
}

}  // namespace

std::optional<std::string> bearer_value(const std::optional<std::string>& token, bool use_peer_token) {
  std::optional<std::string> value;
  if (token) {
    value = "Bearer " + *token;
  } else if (use_peer_token) {
    if (std::optional<std::string> env = peer::resolve_peer_token()) value = "Bearer " + *env;
  }
  if (value) {
    for (const char c : *value) {
      // Where plain char is signed, bytes from 128 up are negative and would count as below 32.
      // The cast lets UTF-8 tokens through while control bytes other than tab are refused.
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 32 && byte != 9) || byte == 127) throw ClientError::unauthenticated(kBadBearer);
    }
  }
  return value;
}

std::string rpc_failed_text(const net::GrpcStatus& status) {
  // The range check guards the table index: a code such as 17 or -1 reads as "Unknown" instead of
  // reaching outside the array.
  const std::string_view name =
      status.code >= 0 && status.code < static_cast<int>(std::size(kCodeNames)) ? kCodeNames[status.code] : "Unknown";
  return "control-plane RPC failed (code=" + std::string(name) + "): " + status.message;
}

// A status is the last thing a stream yields, while a message that fails to decode becomes an
// error item and leaves `ended_` false, so the next call reads on.
rt::Task<std::optional<RunEventItem>> RunEventStream::next() {
  if (ended_) co_return std::nullopt;
  net::StreamItem item = co_await stream_->next();
  if (auto* status = std::get_if<net::GrpcStatus>(&item)) {
    // Set before the stream is released, since later calls must return at the check above and not
    // use the null `stream_`.
    ended_ = true;
    stream_.reset();
    if (status->ok()) co_return std::nullopt;
    co_return RunEventItem(RunControlError(rpc_failed_text(*status)));
  }
  RunEventRecord record;
  try {
    record = decode_run_event(std::get<std::string>(item));
  } catch (const net::CompactError& error) {
    co_return RunEventItem(RunControlError(std::string("compact decode of RunEventWire: ") + error.what()));
  }
  RunEvent event;
  try {
    event.data = codec::parse_json(record.data);
  } catch (const codec::JsonError& error) {
    co_return RunEventItem(RunControlError(std::string("serialization error: ") + error.what()));
  }
  event.run_id = record.run_id;
  event.event_type = std::move(record.event_type);
  event.timestamp_ms = record.timestamp_ms;
  co_return RunEventItem(std::move(event));
}

rt::Task<ControlPlaneClient> ControlPlaneClient::connect(std::string endpoint, std::optional<net::ClientTlsSettings> tls,
                                                         std::optional<std::string> bearer_token, bool use_peer_token,
                                                         int max_receive_bytes) {
  // `tls` is still needed for the recipe, so it is passed here first and moved only below. The
  // recipe repeats the same keep-alive and receive limit, so a channel made again behaves like the
  // first.
  auto channel = co_await modelclient::open_channel(endpoint, tls, net::KeepAlive{}, max_receive_bytes);
  // open_channel has checked the endpoint.
  net::ChannelRecipe recipe{net::parse_endpoint(endpoint).target(), std::move(tls), net::KeepAlive{},
                            max_receive_bytes};
  co_return ControlPlaneClient(std::make_shared<ClientConnection>(std::move(channel), std::move(recipe)),
                               std::move(bearer_token), use_peer_token);
}

// Turns a refused token into the run-control error type, with the bare reason as its whole text.
std::optional<std::string> ControlPlaneClient::run_control_bearer() const {
  try {
    return bearer_value(token_, use_peer_token_);
  } catch (const ClientError&) {
    throw RunControlError(kBadBearer);
  }
}

rt::Task<net::UnaryOutcome> ControlPlaneClient::unary(const char* method, std::string payload,
                                                      std::optional<std::string> bearer) const {
  // The guard lives in the coroutine frame until the reply has arrived. Releasing it earlier would
  // let a second call overlap this one or replace the channel meanwhile.
  auto guard = co_await connection_->channel.lock();
  if (std::optional<net::GrpcStatus> not_ready = co_await net::make_ready(*guard, connection_->recipe)) {
    co_return net::UnaryOutcome{std::move(*not_ready), {}};
  }
  // Taken only after `make_ready`, which may have put a new channel into the guarded slot; an
  // earlier copy could be the lost one.
  const std::shared_ptr<net::GrpcChannel> channel = *guard;
  co_return co_await channel->unary(kServicePrefix + std::string(method), std::move(payload),
                                    metadata_of(std::move(bearer)));
}

// Same steps as `unary`, but the lock is released once the stream is open, so a long subscription
// does not hold up other calls.
rt::Task<std::variant<std::unique_ptr<net::ServerStream>, net::GrpcStatus>> ControlPlaneClient::open(
    const char* method, std::string payload, std::optional<std::string> bearer) const {
  auto guard = co_await connection_->channel.lock();
  if (std::optional<net::GrpcStatus> not_ready = co_await net::make_ready(*guard, connection_->recipe)) {
    co_return std::move(*not_ready);
  }
  const std::shared_ptr<net::GrpcChannel> channel = *guard;
  co_return co_await channel->server_stream(kServicePrefix + std::string(method), std::move(payload),
                                            metadata_of(std::move(bearer)));
}

rt::Task<RunStateSnapshot> ControlPlaneClient::run_state_call(const char* method, std::string payload) const {
  std::optional<std::string> bearer = run_control_bearer();
  co_return snapshot_of(co_await unary(method, std::move(payload), std::move(bearer)));
}

rt::Task<RunStateSnapshot> ControlPlaneClient::submit_workflow(Submission submission) const {
  std::string payload;
  try {
    payload = encode_submission(submission);
  } catch (const codec::JsonError& error) {
    // The submission carries JSON, so encoding can fail; the failure is given the run-control type
    // here, before anything is sent.
    throw RunControlError(std::string("serialization error: ") + error.what());
  }
  co_return co_await run_state_call("SubmitWorkflow", std::move(payload));
}

rt::Task<RunStateSnapshot> ControlPlaneClient::cancel_workflow(codec::Uuid run_id) const {
  co_return co_await run_state_call("CancelWorkflow", encode_run_request(run_id));
}

rt::Task<RunStateSnapshot> ControlPlaneClient::describe_workflow(codec::Uuid run_id) const {
  co_return co_await run_state_call("DescribeWorkflow", encode_run_request(run_id));
}

rt::Task<std::vector<WorkerInfo>> ControlPlaneClient::list_workers() const {
  std::optional<std::string> bearer = run_control_bearer();
  const net::UnaryOutcome outcome = co_await unary("ListWorkers", encode_list_workers(), std::move(bearer));
  if (!outcome.status.ok()) throw RunControlError(rpc_failed_text(outcome.status));
  try {
    co_return decode_list_workers(outcome.payload);
  } catch (const net::CompactError& error) {
    throw RunControlError(std::string("compact decode failed: ") + error.what());
  }
}

// Follows the ClientError rule: the bearer comes straight from `bearer_value`, so a refused token
// is not converted. Only the status of the reply counts; its payload is ignored.
rt::Task<void> ControlPlaneClient::drain_worker(std::string node_id, bool immediate) const {
  std::string payload = encode_drain_worker(node_id, immediate);
  std::optional<std::string> bearer = bearer_value(token_, use_peer_token_);
  const net::UnaryOutcome outcome = co_await unary("DrainWorker", std::move(payload), std::move(bearer));
  if (!outcome.status.ok()) throw ClientError::transport(net::status_text(outcome.status));
}

rt::Task<void> ControlPlaneClient::respond_to_input(codec::Uuid run_id, std::string request_id,
                                                    codec::Json response) const {
  std::string payload = encode_respond_to_input(run_id, request_id, codec::to_json_string(response));
  std::optional<std::string> bearer = bearer_value(token_, use_peer_token_);
  const net::UnaryOutcome outcome = co_await unary("RespondToInput", std::move(payload), std::move(bearer));
  if (!outcome.status.ok()) throw ClientError::transport(net::status_text(outcome.status));
}

rt::Task<RunEventStream> ControlPlaneClient::subscribe_run_events(codec::Uuid run_id) const {
  std::optional<std::string> bearer = run_control_bearer();
  auto opened = co_await open("SubscribeRunEvents", encode_run_request(run_id), std::move(bearer));
  // A status here means the subscription never opened. Failures after this point arrive as items
  // from `next`, not as exceptions.
  if (auto* status = std::get_if<net::GrpcStatus>(&opened)) throw RunControlError(rpc_failed_text(*status));
  co_return RunEventStream(std::move(std::get<std::unique_ptr<net::ServerStream>>(opened)));
}

rt::Task<RunEventStream> ControlPlaneClient::subscribe_all(std::vector<std::string> required_tags) const {
  std::string payload = encode_subscribe_all(required_tags);
  std::optional<std::string> bearer = bearer_value(token_, use_peer_token_);
  auto opened = co_await open("SubscribeAll", std::move(payload), std::move(bearer));
  if (auto* status = std::get_if<net::GrpcStatus>(&opened)) {
    throw ClientError::transport(net::status_text(*status));
  }
  co_return RunEventStream(std::move(std::get<std::unique_ptr<net::ServerStream>>(opened)));
}

rt::Task<void> pump_subscription(ControlPlaneClient client, SubscriptionFilter filter, PumpQueue::Sender out) {
  std::optional<RunEventStream> stream;
  // Holds the failure until the handlers are left, because C++ does not allow co_await inside a
  // catch block and sending to the queue must wait.
  std::optional<RunControlError> failure;
  try {
    if (auto* run_id = std::get_if<codec::Uuid>(&filter)) {
      stream.emplace(co_await client.subscribe_run_events(*run_id));
    } else {
      // The inner try exists to add the prefix for tag subscriptions; the error it throws is
      // caught by the RunControlError handler just below.
      try {
        stream.emplace(co_await client.subscribe_all(std::get<std::vector<std::string>>(filter)));
      } catch (const ClientError& error) {
        throw RunControlError(std::string("subscribe_all failed: ") + error.what());
      }
    }
  } catch (const RunControlError& error) {
    failure = error;
  } catch (const ClientError& error) {
    failure = RunControlError(error.what());
  }
  if (failure) {
    co_await out.send(PumpItem(std::move(*failure)));
    co_return;
  }
  while (std::optional<RunEventItem> item = co_await stream->next()) {
    // Error items are forwarded like events and do not stop the loop. A false result means nobody
    // reads any more; returning destroys the stream, which cancels the call.
    if (!co_await out.send(std::move(*item))) co_return;
  }
}

}  // namespace ploven::controlplane
