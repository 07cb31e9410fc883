#include "net/grpc_base.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "net/channel_arguments.h"
#include "ploven/peer/v1/peer.pb.h"
#include "platform/codec/text.h"
#include "platform/http/credentials.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"

namespace ploven::net {

namespace {

constexpr std::string_view kStatusDescriptions[] = {
    "The operation completed successfully",
    "The operation was cancelled",
    "Unknown error",
    "Client specified an invalid argument",
    "Deadline expired before operation could complete",
    "Some requested entity was not found",
    "Some entity that we attempted to create already exists",
    "The caller does not have permission to execute the specified operation",
    "Some resource has been exhausted",
    "The system is not in a state required for the operation's execution",
    "The operation was aborted",
    "Operation was attempted past the valid range",
    "Operation is not implemented or not supported",
    "Internal error",
    "The service is currently unavailable",
    "Unrecoverable data loss or corruption",
    "The request does not have valid authentication credentials",
};

// A server's connections share one quota: room for many requests of the limit's size at once.
std::size_t server_memory_budget(int max_receive_bytes) {
  return 16 * static_cast<std::size_t>(max_receive_bytes) + (std::size_t{64} << 20);
}

// A status as the client gives it on: the credentials the call sent replaced by "<redacted>" wherever
// the server's message echoes them, and the message cut to the channel's limit.
GrpcStatus received_status(const grpc::Status& status, const http::RequestCredentials& secrets, std::size_t limit) {
  std::string message = status.error_message();
  if (!secrets.empty()) secrets.redact_in_place(message);
  return {static_cast<int>(status.error_code()), codec::cut_reply_text(std::move(message), limit)};
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

std::string from_buffer(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

std::shared_ptr<grpc::ChannelCredentials> channel_credentials(const std::optional<ClientTlsSettings>& tls) {
  if (!tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  for (const std::string& ca : tls->trusted_ca_pems) options.pem_root_certs += ca;
  if (tls->identity) {
    options.pem_cert_chain = tls->identity->cert_chain_pem;
    options.pem_private_key = tls->identity->private_key_pem;
  }
  return grpc::SslCredentials(options);
}

std::shared_ptr<grpc::ServerCredentials> server_credentials(const std::optional<ServerTlsSettings>& tls) {
  if (!tls) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions options(
      tls->client_auth_optional ? GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY
                                : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = tls->client_ca_pem;
  options.pem_key_cert_pairs.push_back({tls->identity.private_key_pem, tls->identity.cert_chain_pem});
  return grpc::SslServerCredentials(options);
}

// Drops a call's state off gRPC's callback thread. The state's client context holds a reference to the
// channel: when that is the last one, the channel would be destroyed on a thread of the very completion
// queue it releases, which gRPC cannot survive. The blocking pool takes the last release instead.
template <class State>
void release_state(std::shared_ptr<State> state) {
  if (state.use_count() > 1) return;  // someone else still holds it, on their own thread
  rt::Runtime::shared().spawn_blocking([state = std::move(state)]() mutable { state.reset(); });
}

// A stream handle dropped by its owner: cancels the call and gives back the hold that kept its reactor,
// once. Only while the hold is ours is the call certainly alive: after OnDone the context must not touch it.
template <class State>
void give_up_call(State& state) {
  bool release = false;
  {
    std::lock_guard guard(state.lock);
    release = !std::exchange(state.released, true);
  }
  if (release) {
    state.context.TryCancel();
    state.reactor->RemoveHold();
  }
}

// What one unary client call keeps alive until gRPC reports its end, whoever gave up on it first.
struct UnaryCallState {
  grpc::ClientContext context;
  http::RequestCredentials secrets;
  std::size_t text_limit = codec::kReplyTextLimit;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  rt::oneshot::Sender<grpc::Status> done;
};

// Cancels the call when the awaiting task goes away before the call ended.
struct CancelOnDrop {
  std::shared_ptr<UnaryCallState> state;
  bool finished = false;
  ~CancelOnDrop() {
    if (!finished) state->context.TryCancel();
  }
};

}  // namespace

std::string_view describe_status_code(int code) noexcept {
  if (code < 0 || code >= static_cast<int>(std::size(kStatusDescriptions))) return "Unknown error";
  return kStatusDescriptions[code];
}

std::string status_text(const GrpcStatus& status) {
  std::string out = "code: '" + std::string(describe_status_code(status.code)) + "'";
  if (!status.message.empty()) out += ", message: " + codec::debug_quoted(status.message);
  return out;
}

std::string encode_envelope(std::string_view compact_payload) {
  ploven::peer::v1::CompactRequest message;
  message.set_compact_payload(std::string(compact_payload));
  return message.SerializeAsString();
}

std::optional<std::string> decode_envelope(std::string_view bytes) {
  ploven::peer::v1::CompactResponse message;
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  // The parser keeps a field 1 of another wire type among the unknown fields and leaves the payload empty:
  // that is a malformed envelope, not an empty payload.
  const google::protobuf::UnknownFieldSet& unknown = message.GetReflection()->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == 1) return std::nullopt;
  }
  return std::move(*message.mutable_compact_payload());
}

std::shared_ptr<GrpcChannel> GrpcChannel::create(const std::string& target, const std::optional<ClientTlsSettings>& tls,
                                                 const std::optional<KeepAlive>& keep_alive, int max_receive_bytes,
                                                 std::size_t status_text_limit) {
  const grpc::ChannelArguments arguments = client_channel_arguments(tls, keep_alive, max_receive_bytes);
  return std::shared_ptr<GrpcChannel>(new GrpcChannel(grpc::CreateCustomChannel(target, channel_credentials(tls), arguments),
                                                      target, status_text_limit));
}

GrpcChannel::~GrpcChannel() {
  // In a forked child the channel is left as it is: its teardown would wait on gRPC's threads, which
  // stayed with the parent.
  if (!made_here_.same_process()) (void)new std::shared_ptr<grpc::Channel>(std::move(channel_));
}

const std::shared_ptr<grpc::Channel>& GrpcChannel::checked() const {
  made_here_.check("the gRPC channel to " + target_);
  return channel_;
}

GrpcChannel::State GrpcChannel::state() const {
  switch (checked()->GetState(false)) {
    case GRPC_CHANNEL_IDLE: return State::Idle;
    case GRPC_CHANNEL_CONNECTING: return State::Connecting;
    case GRPC_CHANNEL_READY: return State::Ready;
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return State::Failed;
    case GRPC_CHANNEL_SHUTDOWN: break;
  }
  return State::Shutdown;
}

rt::Task<bool> GrpcChannel::connect() const {
  // gRPC reports state changes only to a blocking wait or a completion queue; the wait runs on the
  // blocking pool, once per connection (never per call).
  std::shared_ptr<grpc::Channel> channel = checked();
  auto waiting = rt::spawn_blocking([channel] {
    grpc_connectivity_state state = channel->GetState(true);
    while (true) {
      if (state == GRPC_CHANNEL_READY) return true;
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
      channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::seconds(1));
      state = channel->GetState(true);
    }
  });
  co_return co_await waiting;
}

rt::Task<std::optional<GrpcStatus>> make_ready(std::shared_ptr<GrpcChannel>& channel, const ChannelRecipe& recipe) {
  switch (channel->state()) {
    case GrpcChannel::State::Ready:
      co_return std::nullopt;
    case GrpcChannel::State::Idle:
    case GrpcChannel::State::Connecting:
      // The connection went away since the last call (or is being made): one attempt, awaited.
      if (co_await channel->connect()) co_return std::nullopt;
      break;
    case GrpcChannel::State::Failed:
    case GrpcChannel::State::Shutdown: {
      auto fresh = GrpcChannel::create(recipe.target, recipe.tls, recipe.keep_alive, recipe.max_receive_bytes,
                                       recipe.status_text_limit);
      const bool up = co_await fresh->connect();
      channel = std::move(fresh);
      if (up) co_return std::nullopt;
      break;
    }
  }
  co_return GrpcStatus{static_cast<int>(grpc::StatusCode::UNKNOWN), "Service was not ready: transport error"};
}

rt::Task<UnaryOutcome> GrpcChannel::unary(std::string method, std::string payload,
                                          std::vector<MetadataEntry> metadata) const {
  (void)checked();
  auto state = std::make_shared<UnaryCallState>();
  state->text_limit = status_text_limit_;
  state->secrets = http::RequestCredentials::of(metadata);
  for (auto& [key, value] : metadata) state->context.AddMetadata(key, value);
  state->request = to_buffer(encode_envelope(payload));
  auto [sender, receiver] = rt::oneshot::channel<grpc::Status>();
  state->done = std::move(sender);
  CancelOnDrop guard{state};
  grpc::GenericStub stub(channel_);
  stub.UnaryCall(&state->context, method, grpc::StubOptions(), &state->request, &state->response,
                 [state](grpc::Status status) mutable {
                   state->done.send(std::move(status));
                   release_state(std::move(state));
                 });
  std::optional<grpc::Status> status = co_await receiver;
  guard.finished = true;
  UnaryOutcome outcome;
  if (!status) {
    outcome.status = {static_cast<int>(grpc::StatusCode::CANCELLED), "the call ended without a status"};
    co_return outcome;
  }
  outcome.status = received_status(*status, state->secrets, state->text_limit);
  if (!outcome.status.ok()) co_return outcome;
  std::optional<std::string> body = decode_envelope(from_buffer(state->response));
  if (!body) {
    outcome.status = {static_cast<int>(grpc::StatusCode::INTERNAL), "Failed to parse response message"};
    co_return outcome;
  }
  outcome.payload = std::move(*body);
  co_return outcome;
}

// ---- client streams ----

struct ClientStream::State {
  grpc::ClientContext context;
  std::size_t text_limit = codec::kReplyTextLimit;
  grpc::ByteBuffer outgoing;
  grpc::ByteBuffer reply;
  grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* reactor = nullptr;
  std::mutex lock;
  std::optional<rt::oneshot::Sender<bool>> writing;
  std::optional<rt::oneshot::Sender<UnaryOutcome>> finishing;
  bool replied = false;
  bool released = false;  // the hold is given back: OnDone may come, nothing more may start
};

namespace {

// Holds the call open until `finish` or the writer's end, so no write starts after OnDone.
class UploadReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit UploadReactor(std::shared_ptr<ClientStream::State> state) : state_(std::move(state)) {}

  void OnWriteDone(bool ok) override {
    std::optional<rt::oneshot::Sender<bool>> writer;
    {
      std::lock_guard guard(state_->lock);
      writer = std::exchange(state_->writing, std::nullopt);
    }
    if (writer) writer->send(ok);
  }

  void OnReadDone(bool ok) override {
    std::lock_guard guard(state_->lock);
    state_->replied = ok;
  }

  void OnDone(const grpc::Status& status) override {
    UnaryOutcome outcome;
    outcome.status = received_status(status, http::RequestCredentials(), state_->text_limit);
    std::optional<rt::oneshot::Sender<UnaryOutcome>> finisher;
    std::optional<rt::oneshot::Sender<bool>> writer;
    {
      std::lock_guard guard(state_->lock);
      finisher = std::exchange(state_->finishing, std::nullopt);
      writer = std::exchange(state_->writing, std::nullopt);
      if (outcome.status.ok()) {
        std::optional<std::string> payload =
            state_->replied ? decode_envelope(from_buffer(state_->reply)) : std::optional<std::string>();
        if (payload) {
          outcome.payload = std::move(*payload);
        } else {
          outcome.status = {static_cast<int>(grpc::StatusCode::INTERNAL), "Failed to parse response message"};
        }
      }
    }
    if (writer) writer->send(false);
    if (finisher) finisher->send(std::move(outcome));
    release_state(std::move(state_));
    delete this;  // the callback API hands the reactor back here
  }

 private:
  std::shared_ptr<ClientStream::State> state_;
};

}  // namespace

ClientStream::~ClientStream() { give_up_call(*state_); }

rt::Task<bool> ClientStream::write(std::string payload) {
  auto [sender, receiver] = rt::oneshot::channel<bool>();
  {
    std::lock_guard guard(state_->lock);
    if (state_->released) co_return false;
    state_->writing = std::move(sender);
    state_->outgoing = to_buffer(encode_envelope(payload));
  }
  state_->reactor->StartWrite(&state_->outgoing);
  co_return (co_await receiver).value_or(false);
}

rt::Task<UnaryOutcome> ClientStream::finish() {
  auto [sender, receiver] = rt::oneshot::channel<UnaryOutcome>();
  {
    std::lock_guard guard(state_->lock);
    state_->finishing = std::move(sender);
    state_->released = true;
  }
  state_->reactor->StartWritesDone();
  state_->reactor->StartRead(&state_->reply);
  state_->reactor->RemoveHold();
  std::optional<UnaryOutcome> outcome = co_await receiver;
  if (!outcome) co_return UnaryOutcome{{static_cast<int>(grpc::StatusCode::CANCELLED), "the call ended without a status"}, {}};
  co_return std::move(*outcome);
}

std::unique_ptr<ClientStream> GrpcChannel::client_stream(std::string method) const {
  (void)checked();
  auto state = std::make_shared<ClientStream::State>();
  state->text_limit = status_text_limit_;
  auto* reactor = new UploadReactor(state);  // owned by gRPC until its OnDone
  state->reactor = reactor;
  auto stream = std::make_unique<ClientStream>(state);
  grpc::GenericStub stub(channel_);
  stub.PrepareBidiStreamingCall(&state->context, method, grpc::StubOptions(), reactor);
  reactor->AddHold();
  reactor->StartCall();
  return stream;
}

// ---- bidirectional streams ----

// The reactor is held open until the stream is dropped, or until the read side has ended and no write is in
// progress: only then may OnDone (which brings the status and deletes the reactor) come, so no read or write
// ever starts after it.
struct BidiStream::State {
  grpc::ClientContext context;
  http::RequestCredentials secrets;
  std::size_t text_limit = codec::kReplyTextLimit;
  grpc::ByteBuffer outgoing;
  grpc::ByteBuffer message;
  grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* reactor = nullptr;
  std::mutex lock;
  std::optional<rt::oneshot::Sender<bool>> opened;  // response headers arrived (true) or not
  std::optional<rt::oneshot::Sender<bool>> writing;
  std::optional<rt::oneshot::Sender<StreamItem>> reading;
  std::optional<GrpcStatus> ended;
  bool write_busy = false;
  bool writes_closed = false;  // the requests are ended: no write may start
  bool read_closed = false;    // a read found no more messages
  bool released = false;     // the hold is given back
};

namespace {

class BidiReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit BidiReactor(std::shared_ptr<BidiStream::State> state) : state_(std::move(state)) {}

  void OnReadInitialMetadataDone(bool ok) override {
    std::optional<rt::oneshot::Sender<bool>> opened;
    {
      std::lock_guard guard(state_->lock);
      opened = std::exchange(state_->opened, std::nullopt);
    }
    if (opened) opened->send(ok);
  }

  void OnWriteDone(bool ok) override {
    std::optional<rt::oneshot::Sender<bool>> writer;
    bool release = false;
    {
      std::lock_guard guard(state_->lock);
      state_->write_busy = false;
      writer = std::exchange(state_->writing, std::nullopt);
      if (state_->read_closed && !state_->released) release = state_->released = true;
    }
    if (writer) writer->send(ok);
    if (release) RemoveHold();
  }

  void OnWritesDoneDone(bool ok) override { OnWriteDone(ok); }

  void OnReadDone(bool ok) override {
    std::optional<rt::oneshot::Sender<StreamItem>> reader;
    bool release = false;
    {
      std::lock_guard guard(state_->lock);
      if (!ok) {
        // No more messages: the status follows in OnDone, which answers the waiting reader.
        state_->read_closed = true;
        if (!state_->write_busy && !state_->released) release = state_->released = true;
      } else {
        reader = std::exchange(state_->reading, std::nullopt);
      }
    }
    if (release) RemoveHold();
    if (!reader) return;
    if (std::optional<std::string> payload = decode_envelope(from_buffer(state_->message))) {
      reader->send(std::move(*payload));
      return;
    }
    state_->context.TryCancel();
    reader->send(GrpcStatus{static_cast<int>(grpc::StatusCode::INTERNAL), "Failed to parse response message"});
  }

  void OnDone(const grpc::Status& status) override {
    GrpcStatus ended = received_status(status, state_->secrets, state_->text_limit);
    std::optional<rt::oneshot::Sender<StreamItem>> reader;
    std::optional<rt::oneshot::Sender<bool>> writer;
    std::optional<rt::oneshot::Sender<bool>> opened;
    {
      std::lock_guard guard(state_->lock);
      state_->ended = ended;
      state_->read_closed = true;
      state_->released = true;
      reader = std::exchange(state_->reading, std::nullopt);
      writer = std::exchange(state_->writing, std::nullopt);
      opened = std::exchange(state_->opened, std::nullopt);
    }
    if (opened) opened->send(false);
    if (writer) writer->send(false);
    if (reader) reader->send(ended);
    release_state(std::move(state_));
    delete this;  // the callback API hands the reactor back here
  }

 private:
  std::shared_ptr<BidiStream::State> state_;
};

}  // namespace

BidiStream::~BidiStream() { give_up_call(*state_); }

namespace {

rt::Task<bool> write_message(std::shared_ptr<BidiStream::State> state, std::string payload, bool more, bool last) {
  auto [sender, receiver] = rt::oneshot::channel<bool>();
  {
    std::lock_guard guard(state->lock);
    if (state->released || state->read_closed || state->writes_closed) co_return false;
    state->writing = std::move(sender);
    state->write_busy = true;
    state->writes_closed = last;
    state->outgoing = to_buffer(encode_envelope(payload));
  }
  grpc::WriteOptions options;
  if (more) options.set_buffer_hint();
  if (last) {
    state->reactor->StartWriteLast(&state->outgoing, options);
  } else {
    state->reactor->StartWrite(&state->outgoing, options);
  }
  co_return (co_await receiver).value_or(false);
}

}  // namespace

rt::Task<bool> BidiStream::write(std::string payload, bool more) {
  return write_message(state_, std::move(payload), more, false);
}

rt::Task<bool> BidiStream::write_last(std::string payload) {
  return write_message(state_, std::move(payload), false, true);
}

rt::Task<bool> BidiStream::close_writes() {
  auto [sender, receiver] = rt::oneshot::channel<bool>();
  {
    std::lock_guard guard(state_->lock);
    if (state_->released || state_->read_closed || state_->writes_closed) co_return false;
    state_->writing = std::move(sender);
    state_->write_busy = true;
    state_->writes_closed = true;
  }
  state_->reactor->StartWritesDone();
  co_return (co_await receiver).value_or(false);
}

rt::Task<StreamItem> BidiStream::next() {
  auto [sender, receiver] = rt::oneshot::channel<StreamItem>();
  bool read = false;
  {
    std::lock_guard guard(state_->lock);
    if (state_->ended) co_return *state_->ended;
    state_->reading = std::move(sender);
    read = !state_->read_closed;  // closed: the status is on its way to this reader
  }
  if (read) state_->reactor->StartRead(&state_->message);
  std::optional<StreamItem> item = co_await receiver;
  if (!item) co_return GrpcStatus{static_cast<int>(grpc::StatusCode::CANCELLED), "the stream ended without a status"};
  co_return std::move(*item);
}

std::unique_ptr<BidiStream> GrpcChannel::bidi_stream(std::string method, std::vector<MetadataEntry> metadata) const {
  return start_bidi(std::move(method), std::move(metadata), std::nullopt);
}

rt::Task<std::variant<std::unique_ptr<ServerStream>, GrpcStatus>> GrpcChannel::server_stream(
    std::string method, std::string payload, std::vector<MetadataEntry> metadata) const {
  auto [opened_sender, opened] = rt::oneshot::channel<bool>();
  std::unique_ptr<BidiStream> call = start_bidi(std::move(method), std::move(metadata), std::move(opened_sender));
  co_await call->write_last(std::move(payload));
  const std::optional<bool> ok = co_await opened;
  if (!ok || !*ok) {
    // The call ended before its headers: its status is the outcome.
    StreamItem item = co_await call->next();
    if (auto* status = std::get_if<GrpcStatus>(&item)) co_return std::move(*status);
  }
  co_return std::make_unique<ServerStream>(std::move(call));
}

std::unique_ptr<BidiStream> GrpcChannel::start_bidi(std::string method, std::vector<MetadataEntry> metadata,
                                                    std::optional<rt::oneshot::Sender<bool>> opened) const {
  (void)checked();
  auto state = std::make_shared<BidiStream::State>();
  state->text_limit = status_text_limit_;
  state->opened = std::move(opened);
  state->secrets = http::RequestCredentials::of(metadata);
  for (auto& [key, value] : metadata) state->context.AddMetadata(key, value);
  auto* reactor = new BidiReactor(state);  // owned by gRPC until its OnDone
  state->reactor = reactor;
  auto stream = std::make_unique<BidiStream>(state);
  grpc::GenericStub stub(channel_);
  stub.PrepareBidiStreamingCall(&state->context, method, grpc::StubOptions(), reactor);
  reactor->AddHold();
  reactor->StartCall();
  return stream;
}

// ---- server ----

namespace {

// The connection's account of who calls: its peer address, and the identity of a client certificate.
std::string caller_of(const grpc::GenericCallbackServerContext& context) {
  std::string caller = context.peer();
  const std::shared_ptr<const grpc::AuthContext> auth = context.auth_context();
  if (auth && auth->IsPeerAuthenticated()) {
    const char* separator = " identity ";
    for (const grpc::string_ref& name : auth->GetPeerIdentity()) {
      caller += separator;
      caller.append(name.data(), name.size());
      separator = ",";
    }
  }
  return caller;
}

// One call of the generic service. gRPC owns the reactor from CreateReactor until OnDone, where it
// deletes itself (the callback API hands ownership back that way).
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(grpc::GenericCallbackServerContext* context, const ServiceRoutes& routes, rt::Runtime& runtime)
      : routes_(routes), runtime_(runtime) {
    call_.method = context->method();
    call_.caller = caller_of(*context);
    for (const auto& [key, value] : context->client_metadata()) {
      call_.metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    if (routes_.admit) {
      if (std::optional<GrpcStatus> refused = routes_.admit(call_.metadata)) {
        finish(*refused);
        return;
      }
    }
    if (!routes_.is_unary(call_.method)) {
      std::optional<GrpcStatus> refused = routes_.refuse_stream ? routes_.refuse_stream(call_.method) : std::nullopt;
      finish(refused ? *refused : GrpcStatus{static_cast<int>(grpc::StatusCode::UNIMPLEMENTED), ""});
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      finish({static_cast<int>(grpc::StatusCode::INTERNAL), "the request message did not arrive"});
      return;
    }
    std::optional<std::string> payload = decode_envelope(from_buffer(request_));
    if (!payload) {
      finish({static_cast<int>(grpc::StatusCode::INTERNAL), "Failed to parse request message"});
      return;
    }
    call_.payload = std::move(*payload);
    // gRPC's own threads are not the runtime's: the handler is spawned on the runtime that started the server.
    runtime_.spawn(run(this, routes_.handle, std::move(call_)));
  }

  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  static rt::Task<void> run(CallReactor* self, std::function<rt::Task<ServerReply>(ServerCall)> handle,
                            ServerCall call) {
    ServerReply reply;
    try {
      reply = co_await handle(std::move(call));
    } catch (const std::exception& error) {
      reply.status = {static_cast<int>(grpc::StatusCode::INTERNAL), error.what()};
    }
    if (!reply.status.ok()) {
      self->finish(reply.status);
      co_return;
    }
    self->response_ = to_buffer(encode_envelope(reply.payload));
    self->StartWriteAndFinish(&self->response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void finish(const GrpcStatus& status) {
    Finish(grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message));
  }

  const ServiceRoutes& routes_;
  rt::Runtime& runtime_;
  ServerCall call_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

class RoutedService final : public grpc::CallbackGenericService {
 public:
  RoutedService(ServiceRoutes routes, rt::Runtime& runtime) : routes_(std::move(routes)), runtime_(runtime) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new CallReactor(context, routes_, runtime_);
  }

 private:
  ServiceRoutes routes_;
  rt::Runtime& runtime_;
};

}  // namespace

struct GrpcServer::Impl {
  Impl(ServiceRoutes routes, rt::Runtime& runtime) : service(std::move(routes), runtime) {}
  RoutedService service;
  std::unique_ptr<grpc::Server> server;
};

GrpcServer::GrpcServer(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

GrpcServer::~GrpcServer() {
  if (!impl_ || !impl_->server) return;
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
}

std::unique_ptr<GrpcServer> GrpcServer::start(const std::string& address, ServiceRoutes routes,
                                              const std::optional<ServerTlsSettings>& tls, int max_receive_bytes) {
  rt::Runtime* current = rt::Runtime::current();
  auto impl = std::make_unique<Impl>(std::move(routes), current != nullptr ? *current : rt::Runtime::shared());
  grpc::ServerBuilder builder;
  // Without this gRPC binds with SO_REUSEPORT, and a second server on a busy port would share it silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  max_receive_bytes = std::max(max_receive_bytes, 1);
  builder.SetMaxReceiveMessageSize(max_receive_bytes);
  grpc::ResourceQuota quota("ploven server");
  quota.Resize(server_memory_budget(max_receive_bytes));
  builder.SetResourceQuota(quota);
  int port = 0;
  builder.AddListeningPort(address, server_credentials(tls), &port);
  builder.RegisterCallbackGenericService(&impl->service);
  impl->server = builder.BuildAndStart();
  if (!impl->server || port == 0) return nullptr;
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl), port));
}

}  // namespace ploven::net
