/*
 * Runs calls to a model server over one gRPC channel and reports their failures as `ClientError`.
 * `connect` loads the TLS files, opens the channel and keeps a recipe of the same settings. Each
 * call then takes the channel's lock, has `ready_channel` restore a lost connection from that
 * recipe, and makes its exchange. A status that is not OK becomes a Transport error once the lock
 * is released. An error the server puts inside an OK reply is a separate matter, found by
 * `read_outcome`.
 */
#include "modelclient/client.h"

#include "net/endpoint.h"
#include "net/pem_file.h"
#include "platform/codec/text.h"

namespace ploven::modelclient {

namespace {

// The method name is appended to form the gRPC path, so "Load" gives
// "/ploven.modelserver.v1.PlovenModelServer/Load".
constexpr char kServicePrefix[] = "/ploven.modelserver.v1.PlovenModelServer/";

// The CA first, then the client identity when both of its files are given; a file that cannot be read is
// the TLS error.
net::ClientTlsSettings load_tls(const TlsPaths& paths) {
  try {
    net::ClientTlsSettings settings;
    settings.trusted_ca_pems.push_back(net::read_tls_file(paths.ca_cert, "CA cert"));
    if (paths.client_cert && paths.client_key) {
      net::TlsIdentity identity;
      identity.cert_chain_pem = net::read_tls_file(*paths.client_cert, "client cert");
      identity.private_key_pem = net::read_tls_file(*paths.client_key, "client key");
      settings.identity = std::move(identity);
    }
    return settings;
  } catch (const net::TlsFileError& error) {
    throw ClientError::tls(error.what());
  }
}

}  // namespace

// The constructor is private, so these factories are where a kind is paired with its text.
ClientError ClientError::encoding(net::CompactErrorKind kind) {
  return ClientError(ClientErrorKind::Encoding, "compact encoding failed: " + std::string(net::describe(kind)));
}
ClientError ClientError::json_encoding(std::string_view json_error) {
  return ClientError(ClientErrorKind::JsonEncoding, "json encoding failed: " + std::string(json_error));
}
ClientError ClientError::envelope_version_too_new(std::uint32_t received, std::uint32_t supported) {
  return ClientError(ClientErrorKind::EnvelopeVersionTooNew,
                     "envelope version " + std::to_string(received) + " is newer than supported " +
                         std::to_string(supported));
}
ClientError ClientError::no_matching_worker(std::string_view capability,
                                            const std::vector<std::string>& required_tags) {
  std::string text = "no worker matches capability `" + std::string(capability) + "` (required tags: [";
  for (std::size_t i = 0; i < required_tags.size(); ++i) {
    if (i > 0) text += ", ";
    // Quoting each tag keeps the list readable when a tag itself holds a comma or a quote. No tags
    // at all print as "[]".
    codec::append_debug_quoted(text, required_tags[i]);
  }
  text += "])";
  return ClientError(ClientErrorKind::NoMatchingWorker, std::move(text));
}
ClientError ClientError::vram_estimate_missing() {
  return ClientError(ClientErrorKind::VramEstimateMissing,
                     "VramBudget worker requires a `resource_hint.vram_mb` estimate on every assignment");
}
ClientError ClientError::unknown_run(const codec::Uuid& run_id) {
  return ClientError(ClientErrorKind::UnknownRun, "unknown run id `" + run_id.to_string() + "`");
}
ClientError ClientError::unknown_worker(std::string_view node_id) {
  return ClientError(ClientErrorKind::UnknownWorker, "unknown worker `" + std::string(node_id) + "`");
}
ClientError ClientError::workflow(const Error& workflow_error) {
  return ClientError(ClientErrorKind::Workflow, "workflow error: " + workflow_error.message());
}
ClientError ClientError::transport(std::string detail) {
  return ClientError(ClientErrorKind::Transport, "rpcstack transport error: " + detail);
}
ClientError ClientError::tls(std::string detail) {
  return ClientError(ClientErrorKind::Tls, "TLS configuration error: " + detail);
}
ClientError ClientError::unauthenticated(std::string detail) {
  return ClientError(ClientErrorKind::Unauthenticated, "unauthenticated: " + detail);
}
ClientError ClientError::model_rpc(std::uint32_t code, std::string message) {
  return ClientError(ClientErrorKind::ModelRpc, "model rpc error (code " + std::to_string(code) + "): " +
                                                  codec::cut_reply_text(std::move(message)));
}

namespace {

// Bad syntax and a scheme other than http or https both become Transport errors with the same
// "invalid endpoint URI" opening.
net::Endpoint parse_checked(std::string_view endpoint) {
  net::Endpoint parsed;
  try {
    parsed = net::parse_endpoint(endpoint);
  } catch (const net::UriError& error) {
    throw ClientError::transport(std::string("invalid endpoint URI: ") + error.what());
  }
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    throw ClientError::transport("invalid endpoint URI: invalid scheme");
  }
  return parsed;
}

}  // namespace

// The parsed result is dropped; only the possible throw matters.
void check_endpoint(std::string_view endpoint) { parse_checked(endpoint); }

// The parameters are taken by value because the coroutine keeps them in its frame across the wait,
// when a caller's temporaries may be gone.
rt::Task<std::shared_ptr<net::GrpcChannel>> open_channel(std::string endpoint, std::optional<net::ClientTlsSettings> tls,
                                                        std::optional<net::KeepAlive> keep_alive,
                                                        int max_receive_bytes) {
  const net::Endpoint parsed = parse_checked(endpoint);
  // An https endpoint without TLS settings is refused before a channel exists, with the same text
  // as a failed connection.
  if (parsed.scheme == "https" && !tls) throw ClientError::transport("connect: transport error");
  auto channel = net::GrpcChannel::create(parsed.target(), tls, keep_alive, max_receive_bytes);
  if (!co_await channel->connect()) throw ClientError::transport("connect: transport error");
  co_return channel;
}

rt::Task<std::shared_ptr<ModelServerClient>> ModelServerClient::connect(std::string endpoint,
                                                                       std::optional<TlsPaths> tls,
                                                                       int max_receive_bytes) {
  // The TLS files are read before the endpoint is looked at: an unreadable CA file is reported as such
  // whatever the endpoint.
  std::optional<net::ClientTlsSettings> tls_settings;
  if (tls) tls_settings = load_tls(*tls);
  net::Endpoint parsed;
  try {
    // Parsed here only to get the target for the recipe; the scheme is checked later, inside
    // `open_channel`. Errors therefore come in the order TLS files, URI syntax, scheme,
    // connection.
    parsed = net::parse_endpoint(endpoint);
  } catch (const net::UriError& error) {
    throw ClientError::transport(std::string("invalid endpoint URI: ") + error.what());
  }
  // Built before the first connection so that it and later reconnections share one set of TLS,
  // keep-alive and size settings. The recipe may be moved away only after `open_channel` has taken
  // its copies.
  net::ChannelRecipe recipe{parsed.target(), std::move(tls_settings), net::KeepAlive{}, max_receive_bytes};
  std::shared_ptr<net::GrpcChannel> channel =
      co_await open_channel(std::move(endpoint), recipe.tls, recipe.keep_alive, max_receive_bytes);
  co_return std::make_shared<ModelServerClient>(std::move(channel), std::move(recipe));
}

// Takes the locked slot itself by reference, not a copy of the pointer, so that a channel made
// again stays in place for later calls. An empty result from `make_ready` means ready; a status
// means that reconnecting failed.
rt::Task<std::shared_ptr<net::GrpcChannel>> ModelServerClient::ready_channel(
    std::shared_ptr<net::GrpcChannel>& channel) const {
  if (std::optional<net::GrpcStatus> not_ready = co_await net::make_ready(channel, recipe_)) {
    throw ClientError::transport(net::status_text(*not_ready));
  }
  co_return channel;
}

rt::Task<std::string> ModelServerClient::unary(const char* method, std::string payload) const {
  net::UnaryOutcome outcome;
  {
    // The guard lives to the end of this block, across the whole exchange, so a second call waits
    // until the reply is in. If `ready_channel` throws, unwinding releases the lock.
    auto guard = co_await channel_.lock();
    std::shared_ptr<net::GrpcChannel> channel = co_await ready_channel(*guard);
    outcome = co_await channel->unary(kServicePrefix + std::string(method), std::move(payload), {});
  }
  if (!outcome.status.ok()) throw ClientError::transport(net::status_text(outcome.status));
  // The payload is passed on as the channel gave it, without looking for a server error inside.
  co_return std::move(outcome.payload);
}

rt::Task<std::unique_ptr<net::ServerStream>> ModelServerClient::open_stream(const char* method, std::string payload) const {
  std::variant<std::unique_ptr<net::ServerStream>, net::GrpcStatus> opened;
  {
    auto guard = co_await channel_.lock();
    std::shared_ptr<net::GrpcChannel> channel = co_await ready_channel(*guard);
    // Only the opening happens under the lock. Once the guard is gone, other calls can proceed
    // while the caller is still reading the stream.
    opened = co_await channel->server_stream(kServicePrefix + std::string(method), std::move(payload));
  }
  if (auto* status = std::get_if<net::GrpcStatus>(&opened)) throw ClientError::transport(net::status_text(*status));
  co_return std::move(std::get<std::unique_ptr<net::ServerStream>>(opened));
}

rt::Task<std::string> ModelServerClient::client_streaming(
    const char* method, std::function<rt::Task<std::optional<std::string>>()> next_request) const {
  net::UnaryOutcome outcome;
  {
    auto guard = co_await channel_.lock();
    std::shared_ptr<net::GrpcChannel> channel = co_await ready_channel(*guard);
    std::unique_ptr<net::ClientStream> call = channel->client_stream(kServicePrefix + std::string(method));
    while (true) {
      // Awaited with the lock held, so `next_request` must not await a call on this same client:
      // that call would wait for a lock this one cannot release.
      std::optional<std::string> payload = co_await next_request();
      if (!payload) break;
      const bool written = co_await call->write(std::move(*payload));
      if (!written) break;  // the call ended: its status tells why
    }
    // Reached from both exits of the loop. After the last payload it brings the reply, and after a
    // refused write it brings the status that explains the early end.
    outcome = co_await call->finish();
  }
  if (!outcome.status.ok()) throw ClientError::transport(net::status_text(outcome.status));
  co_return std::move(outcome.payload);
}

// Variant 0 consumes just the index and leaves the success record to the caller. Variant 1 with
// code 7 and message "busy" throws "model rpc error (code 7): busy".
void read_outcome(net::CompactReader& reader) {
  try {
    if (reader.variant(2) == 0) return;
    const std::uint32_t code = reader.u32();
    std::string message = reader.string();
    // Decoding the flag before the throw means that a record cut short here is reported as
    // Encoding, not as a server error.
    reader.boolean();  // the server's flag: read, not used
    // Thrown inside the `try`, but it passes the handler below, which catches only `CompactError`.
    throw ClientError::model_rpc(code, std::move(message));
  } catch (const net::CompactError& error) {
    throw ClientError::encoding(error.kind());
  }
}

}  // namespace ploven::modelclient
