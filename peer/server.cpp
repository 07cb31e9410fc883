#include "peer/server.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "engine/core/error.h"
#include "engine/events/events.h"
#include "engine/definition/step_registry.h"
#include "engine/definition/workflow.h"
#include "peer/error.h"
#include "peer/tls.h"
#include "peer/wire.h"
#include "platform/codec/json.h"
#include "platform/codec/text.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/time.h"
#include "platform/tracing/tracing.h"

namespace ploven::peer {

namespace {

constexpr char kTarget[] = "ploven_peer::server";

enum Code : int { kOk = 0, kInvalidArgument = 3, kNotFound = 5, kFailedPrecondition = 9, kUnimplemented = 12,
                  kInternal = 13, kUnauthenticated = 16 };

net::ServerReply status(int code, std::string message) { return {{code, std::move(message)}, {}}; }
net::ServerReply ok(std::string payload) { return {{kOk, {}}, std::move(payload)}; }

// The common prologue: decode the record and check its envelope version.
template <class Record, class Decode>
std::variant<Record, net::ServerReply> decode_request(const std::string& payload, Decode decode) {
  Record record;
  try {
    record = decode(payload);
  } catch (const net::CompactError& error) {
    return status(kInvalidArgument, std::string("compact decode failed: ") + error.what());
  }
  if (record.envelope_version > ENVELOPE_VERSION) {
    return status(kFailedPrecondition, "envelope version " + std::to_string(record.envelope_version) +
                                           " is newer than supported " + std::to_string(ENVELOPE_VERSION));
  }
  return record;
}

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The most step ids one request may name: a sub-workflow is a handful of steps, and each id costs the
// server a built step while the run lasts.
constexpr std::size_t kMaxStepIds = 1024;

// The longest wait the steady clock can represent; a longer one counts as no deadline.
constexpr std::uint64_t kMaxTimeoutSecs = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(rt::Clock::duration::max()).count());

// Whose share of the registry a run's entries count against: the caller as its connection tells (its
// address and certificate), which no request can choose; names in the requests would let one connection
// take as many shares as it makes up names. A long account is cut, so that the registry keeps a short
// label per owner.
std::string share_owner(const std::string& caller) {
  constexpr std::size_t kLabelBytes = 200;
  const std::size_t keep = codec::utf8_cut_point(caller, kLabelBytes);
  return "caller `" + caller.substr(0, keep) + (keep < caller.size() ? "...`" : "`");
}

std::string steps_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + codec::caller_text(ids[i]) + "\"";
  // A request may carry many ids: the list is cut as one value is, so that the line stays bounded.
  return codec::cut_reply_text(out + "]");
}

// Runs `workflow` on `input` to its result, or to the failure text the answer carries (its error, or the
// time limit when the request gives one within bounds).
rt::Task<std::variant<engine::WorkflowResult, std::string>> run_sub_workflow(
    engine::Workflow& workflow, codec::Json input, std::shared_ptr<engine::SessionRefRegistry> registry,
    std::optional<std::uint64_t> timeout_secs) {
  std::optional<std::string> failure;
  try {
    engine::WorkflowHandler handler = co_await workflow.start(std::move(input), std::move(registry));
    if (!timeout_secs || *timeout_secs > kMaxTimeoutSecs) co_return co_await std::move(handler).result();
    const std::chrono::seconds limit(static_cast<std::int64_t>(*timeout_secs));
    auto outcome = co_await rt::timeout(limit, std::move(handler).result());
    if (outcome) co_return std::move(*outcome);
    failure = "workflow timed out after " + std::to_string(*timeout_secs) + "s";
  } catch (const engine::WorkflowError& error) {
    tracing::event(tracing::Level::Error, kTarget, "workflow execution error", {{"e", error.what()}});
    failure = std::string("workflow error: ") + error.what();
  }
  co_return std::move(*failure);
}

}  // namespace

rt::Task<net::ServerReply> PeerServer::handle_invoke_sub_workflow(std::string payload, std::string caller) const {
  auto decoded = decode_request<SubWorkflowRequest>(payload, decode_sub_workflow_request);
  if (auto* reply = std::get_if<net::ServerReply>(&decoded)) co_return std::move(*reply);
  SubWorkflowRequest request = std::get<SubWorkflowRequest>(std::move(decoded));
  // Refused before the receipt is logged, which would spell out every id.
  if (request.step_ids.size() > kMaxStepIds) {
    co_return status(kInvalidArgument, "too many step ids: " + std::to_string(request.step_ids.size()) +
                                           " (at most " + std::to_string(kMaxStepIds) + ")");
  }
  PLOVEN_EVENT(tracing::Level::Debug, kTarget, "received invoke_sub_workflow",
               {"workflow", codec::caller_text(request.workflow_name)}, {"steps", steps_text(request.step_ids)});

  for (const std::string& id : request.step_ids) {
    if (!engine::lookup_step_builder(id)) {
      tracing::event(tracing::Level::Warn, kTarget, "unknown step in invoke_sub_workflow",
                     {{"step_id", codec::caller_text(id)}});
      co_return status(kNotFound, "unknown step id " + codec::quoted_value(id, '`'));
    }
  }
  std::optional<engine::Workflow> workflow;
  try {
    workflow = engine::build_workflow_from_step_ids(request.workflow_name, request.step_ids);
  } catch (const engine::WorkflowError& error) {
    co_return status(kInternal, std::string("workflow build failed: ") + error.what());
  }
  codec::Json input;
  try {
    input = codec::parse_json(request.input_json);
  } catch (const codec::JsonError& error) {
    co_return status(kInvalidArgument, std::string("invalid input JSON: ") + error.what());
  }

  // The run works on the server's registry through a handle that counts what it adds against its
  // owner's share and remembers it, so that the answer lists this run's entries only.
  const std::shared_ptr<engine::SessionRefRegistry> run_registry =
      registry_->share_for(share_owner(caller), kOwnerShare);
  rt::Task<std::variant<engine::WorkflowResult, std::string>> run =
      run_sub_workflow(*workflow, std::move(input), run_registry, request.timeout_secs);
  std::variant<engine::WorkflowResult, std::string> outcome = co_await std::move(run);
  if (auto* failure = std::get_if<std::string>(&outcome)) co_return ok(encode(failed_response(std::move(*failure))));
  const engine::WorkflowResult* result = &std::get<engine::WorkflowResult>(outcome);

  SubWorkflowResponse response;
  if (const auto* stop = engine::event_cast<engine::StopEvent>(*result->event)) {
    response.result_json = codec::to_json_string(stop->result);
  }
  const std::uint64_t now = now_epoch_ms();
  for (const auto& [key, serializable] : co_await run_registry->added_local_entries()) {
    response.remote_refs.emplace_back(key.uuid,
                                      RemoteRefWire{node_id_, serializable ? serializable->ploven_type_tag() : "", now});
  }
  tracing::event(tracing::Level::Debug, kTarget, "invoke_sub_workflow completed",
                 {{"workflow", request.workflow_name}, {"refs", response.remote_refs.size()}});
  co_return ok(encode(response));
}

rt::Task<net::ServerReply> PeerServer::handle_deref_session_ref(std::string payload) const {
  auto decoded = decode_request<RefRequest>(payload, decode_ref_request);
  if (auto* reply = std::get_if<net::ServerReply>(&decoded)) co_return std::move(*reply);
  const engine::RegistryKey key{std::get<RefRequest>(decoded).ref_uuid};
  tracing::event(tracing::Level::Debug, kTarget, "received deref_session_ref", {{"key", key.debug()}});

  const bool held_here = (co_await registry_->lifetime_of(key)).has_value() && !(co_await registry_->is_remote(key));
  if (!held_here) co_return status(kNotFound, "session ref " + key.to_string() + " not found");
  const engine::SerializableRef serializable = co_await registry_->get_serializable(key);
  DerefResponse response;
  try {
    if (!serializable) throw engine::SessionRefError::serialization_failed("<opaque>", nullptr);
    const std::vector<std::uint8_t> bytes = serializable->ploven_serialize();
    response.payload.assign(bytes.begin(), bytes.end());
  } catch (const engine::SessionRefError& error) {
    co_return status(kInternal, "serialization of session ref " + key.to_string() + " failed: " + error.what());
  }
  co_return ok(encode(response));
}

rt::Task<net::ServerReply> PeerServer::handle_release_session_ref(std::string payload) const {
  auto decoded = decode_request<RefRequest>(payload, decode_ref_request);
  if (auto* reply = std::get_if<net::ServerReply>(&decoded)) co_return std::move(*reply);
  const engine::RegistryKey key{std::get<RefRequest>(decoded).ref_uuid};
  tracing::event(tracing::Level::Debug, kTarget, "received release_session_ref", {{"key", key.debug()}});
  ReleaseResponse response;
  response.released = (co_await registry_->lifetime_of(key)).has_value();
  co_await registry_->remove(key);
  co_return ok(encode(response));
}

net::GrpcStatus PeerServer::stream_sub_workflow_events_status() {
  return {kUnimplemented, "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)"};
}

net::ServiceRoutes PeerServer::routes(std::optional<std::string> token) const {
  net::ServiceRoutes routes;
  routes.is_unary = [](std::string_view method) {
    return method == kInvokeSubWorkflowPath || method == kDerefSessionRefPath || method == kReleaseSessionRefPath;
  };
  routes.refuse_stream = [](std::string_view method) -> std::optional<net::GrpcStatus> {
    if (method == kStreamSubWorkflowEventsPath) return stream_sub_workflow_events_status();
    return std::nullopt;
  };
  if (token) {
    routes.admit = [expected = "Bearer " + *token](const std::vector<net::MetadataEntry>& metadata)
        -> std::optional<net::GrpcStatus> {
      for (const auto& [key, value] : metadata) {
        if (key == "authorization" && constant_time_equal(value, expected)) return std::nullopt;
      }
      return net::GrpcStatus{kUnauthenticated, "missing or invalid peer token"};
    };
  }
  auto self = std::make_shared<const PeerServer>(*this);
  routes.handle = [self](net::ServerCall call) -> rt::Task<net::ServerReply> {
    if (call.method == kInvokeSubWorkflowPath) {
      return self->handle_invoke_sub_workflow(std::move(call.payload), std::move(call.caller));
    }
    if (call.method == kDerefSessionRefPath) return self->handle_deref_session_ref(std::move(call.payload));
    return self->handle_release_session_ref(std::move(call.payload));
  };
  return routes;
}

bool is_loopback_address(std::string_view address) {
  return address.starts_with("127.") || address.starts_with("[::1]") || address.starts_with("localhost:");
}

rt::Task<void> PeerServer::serve(std::string address, std::optional<net::ServerTlsSettings> tls) const {
  tracing::event(tracing::Level::Info, kTarget, "starting ploven peer gRPC server",
                 {{"node_id", node_id_}, {"addr", address}});
  std::optional<std::string> token = resolve_peer_token();
  if (!token && !is_loopback_address(address)) {
    tracing::event(tracing::Level::Warn, kTarget,
                   "peer server listens beyond loopback without a peer token: any caller may run steps",
                   {{"addr", address}});
  }
  std::unique_ptr<net::GrpcServer> server = net::GrpcServer::start(address, routes(std::move(token)), tls);
  if (!server) throw PeerError::transport("transport error");
  // Serve until this task is cancelled: the receiver never gets a value while its sender lives here, and
  // dropping the frame stops the server.
  auto [keep_alive, never] = rt::oneshot::channel<int>();
  co_await never;
}

}  // namespace ploven::peer
