#pragma once
// The HTTP/JSON peer client: the three peer operations as POSTs of JSON bodies to a peer (or a shim in
// front of one) at a base URL. The bodies carry the peer payload records field for field.

#include <memory>
#include <string>

#include "platform/http/http.h"
#include "peer/wire.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::peer {

inline constexpr char kHttpInvokePath[] = "/v1/peer/invoke_sub_workflow";
inline constexpr char kHttpDerefPath[] = "/v1/peer/deref_session_ref";
inline constexpr char kHttpReleasePath[] = "/v1/peer/release_session_ref";

// The JSON forms of the records. Writers give compact text with members in declared order; readers take
// the object form (any member order, unknown members skipped) or the positional array form and throw
// codec::JsonError ("missing field `x`", "duplicate field `x`", ...).
std::string sub_workflow_request_json(const SubWorkflowRequest& request);
std::string ref_request_json(const codec::Uuid& key);
SubWorkflowResponse sub_workflow_response_from_json(std::string_view text);
DerefResponse deref_response_from_json(std::string_view text);
ReleaseResponse release_response_from_json(std::string_view text);
/// The `error` member of an error body.
std::string error_body_from_json(std::string_view text);

/// A client of one peer. Shared by reference; calls of one client run one at a time, in arrival order.
class HttpPeerClient {
 public:
  /// Never fails and does no I/O: nothing is checked until the first call.
  HttpPeerClient(std::string base_url, std::string node_id, std::shared_ptr<http::HttpClient> transport)
      : base_url_(std::move(base_url)), node_id_(std::move(node_id)), transport_(std::move(transport)) {}

  /// Each throws PeerError (Transport): "json serialize: ...", "http transport: ...",
  /// "HTTP {status} from {path}: {error}", "json deserialize: ...".
  rt::Task<SubWorkflowResponse> invoke_sub_workflow(SubWorkflowRequest request) const;
  rt::Task<DerefResponse> deref_session_ref(codec::Uuid key) const;
  rt::Task<ReleaseResponse> release_session_ref(codec::Uuid key) const;

 private:
  /// The body of a 2xx answer to a POST of `body` to `path`.
  rt::Task<std::string> post_json(const char* path, std::string body) const;

  std::string base_url_;
  std::string node_id_;
  std::shared_ptr<http::HttpClient> transport_;
  mutable rt::Lock lock_;
};

}  // namespace ploven::peer
