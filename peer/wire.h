#pragma once
// The payload records of the peer service and their compact encoding: every record begins with its
// envelope version; fields follow in declared order with no tags (net/compact.h).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/state/session_ref.h"
#include "platform/codec/uuid.h"

namespace ploven::peer {

/// The envelope version this system writes and the highest it accepts.
inline constexpr std::uint32_t ENVELOPE_VERSION = 1;

inline constexpr char kInvokeSubWorkflowPath[] = "/ploven.peer.v1.PlovenPeer/InvokeSubWorkflow";
inline constexpr char kDerefSessionRefPath[] = "/ploven.peer.v1.PlovenPeer/DerefSessionRef";
inline constexpr char kReleaseSessionRefPath[] = "/ploven.peer.v1.PlovenPeer/ReleaseSessionRef";
inline constexpr char kStreamSubWorkflowEventsPath[] = "/ploven.peer.v1.PlovenPeer/StreamSubWorkflowEvents";

/// A descriptor of a session reference that a peer holds. A plain value.
struct RemoteRefWire {
  std::string origin_node_id;
  std::string type_tag;
  std::uint64_t created_at_epoch_ms = 0;
  friend bool operator==(const RemoteRefWire&, const RemoteRefWire&) = default;
};

/// Run a sub-workflow on a peer. A plain value.
struct SubWorkflowRequest {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  std::string workflow_name;
  std::vector<std::string> step_ids;
  std::string input_json;
  std::optional<std::uint64_t> timeout_secs;
  friend bool operator==(const SubWorkflowRequest&, const SubWorkflowRequest&) = default;
};

/// The outcome of a remote sub-workflow. Maps keep their entries in the order they were sent. A plain value.
struct SubWorkflowResponse {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  std::vector<std::pair<std::string, std::string>> state_json;
  std::optional<std::string> result_json;
  std::vector<std::pair<codec::Uuid, RemoteRefWire>> remote_refs;
  std::optional<std::string> error;
  friend bool operator==(const SubWorkflowResponse&, const SubWorkflowResponse&) = default;
};

/// Fetch (or drop) a session reference by key. A plain value.
struct RefRequest {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  codec::Uuid ref_uuid;
  friend bool operator==(const RefRequest&, const RefRequest&) = default;
};

struct DerefResponse {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  std::string payload;
  friend bool operator==(const DerefResponse&, const DerefResponse&) = default;
};

struct ReleaseResponse {
  std::uint32_t envelope_version = ENVELOPE_VERSION;
  bool released = false;
  friend bool operator==(const ReleaseResponse&, const ReleaseResponse&) = default;
};

// Encoders never fail; decoders throw net::CompactError and ignore bytes after the last field.
std::string encode(const SubWorkflowRequest& record);
std::string encode(const SubWorkflowResponse& record);
std::string encode(const RefRequest& record);
std::string encode(const DerefResponse& record);
std::string encode(const ReleaseResponse& record);

SubWorkflowRequest decode_sub_workflow_request(std::string_view bytes);
SubWorkflowResponse decode_sub_workflow_response(std::string_view bytes);
RefRequest decode_ref_request(std::string_view bytes);
DerefResponse decode_deref_response(std::string_view bytes);
ReleaseResponse decode_release_response(std::string_view bytes);

/// The failed or timed-out outcome: version 1, empty maps, no result, `error` set.
SubWorkflowResponse failed_response(std::string error);

}  // namespace ploven::peer
