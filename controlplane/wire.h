#pragma once
// The records of the control-plane service (`ploven.controlplane.v1.PlovenControlPlane`) in the compact
// encoding: the client's requests and replies, and the frames of a worker session (`ServerToWorker` read,
// `WorkerToServer` written). Every top-level record this side writes carries envelope version 3; versions
// received are read and not compared.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/compact.h"
#include "platform/codec/json.h"
#include "platform/codec/uuid.h"

namespace ploven::controlplane {

inline constexpr std::uint32_t kEnvelopeVersion = 3;
inline constexpr char kServicePrefix[] = "/ploven.controlplane.v1.PlovenControlPlane/";

// ---- nested records ----

struct WorkerCapability {
  std::string kind;
  std::uint32_t version = 1;
};

/// How a worker admits work: Fixed (a cap on runs in flight), VramBudget (a cap on their VRAM estimates)
/// or Reactive (run by run, through offers).
struct AdmissionMode {
  enum class Kind : std::uint8_t { Fixed, VramBudget, Reactive };
  Kind kind = Kind::Fixed;
  std::uint32_t max_in_flight = 1;
  std::uint64_t max_vram_mb = 0;

  /// The capacity score a heartbeat reports with `in_flight` runs: in [0, 1].
  float capacity_score(std::uint32_t in_flight) const noexcept;
};

struct AdmissionSnapshot {
  float capacity_score = 0;
  std::vector<std::string> model_residency;  // ascending, no duplicates
  std::optional<std::uint64_t> vram_free_mb;
  std::uint64_t in_flight_vram_mb = 0;
};

struct ResourceHint {
  std::optional<std::uint64_t> vram_mb;
  std::optional<float> cpu_cores;
  std::optional<std::uint32_t> expected_seconds;
};

struct NodeSelector {
  std::vector<std::string> required;
  std::vector<std::string> forbidden;
  std::vector<std::string> preferred;
};

struct Toleration {
  std::string key;
  std::optional<std::string> value;
  std::uint32_t effect = 0;  // 0 NoSchedule, 1 PreferNoSchedule
};

// ---- worker-session frames the server sends ----

struct Welcome {
  std::uint32_t envelope_version = 0;
  codec::Uuid session_id;
  std::uint32_t negotiated_envelope_version = 0;
};

struct Assignment {
  std::uint32_t envelope_version = 0;
  codec::Uuid run_id;
  std::optional<codec::Uuid> parent_run_id;
  std::string workflow_name;
  std::optional<std::uint32_t> workflow_version;
  std::string input_json;
  std::optional<std::uint64_t> deadline_ms;
  std::uint32_t attempt = 0;
  std::optional<ResourceHint> resource_hint;
  std::uint8_t priority = 0;
  NodeSelector selector;
  std::vector<Toleration> tolerations;
};

struct Offer {
  std::uint32_t envelope_version = 0;
  Assignment assignment;
};

struct CancelInstruction {
  std::uint32_t envelope_version = 0;
  codec::Uuid run_id;
};

struct DrainInstruction {
  std::uint32_t envelope_version = 0;
  bool immediate = false;
};

struct Reject {
  std::string reason;
};

struct InputResponse {
  std::uint32_t envelope_version = 0;
  codec::Uuid run_id;
  std::string request_id;
  std::string response_json;
};

/// A provider key from the control plane. Its debug text shows the key as "<REDACTED>".
struct KeyResponse {
  std::uint32_t envelope_version = 0;
  codec::Uuid request_id;
  std::optional<std::string> key;
  std::optional<std::uint64_t> ttl_secs;
  std::uint64_t version = 0;
};

using ServerToWorker =
    std::variant<Welcome, Assignment, Offer, CancelInstruction, DrainInstruction, Reject, InputResponse, KeyResponse>;

/// Throws net::CompactError.
ServerToWorker decode_server_frame(std::string_view payload);
/// "Cancel(CancelInstruction { envelope_version: 3, run_id: ... })"; keys never appear in it.
std::string debug_text(const ServerToWorker& frame);

// ---- worker-session frames the worker sends (each encoded as a whole payload) ----

/// One record of a Hello's `hello_records`, relayed as configured. The fields are positional on the wire
/// and their meaning is the control plane's: the worker gives them none.
struct HelloRecord {
  std::string name;
  WorkerCapability capability;
  std::string text_a;
  std::string text_b;
  ResourceHint resource_hint;  // written without its optional tag
  NodeSelector selector;
  std::uint32_t number = 0;
  std::string text_c;
  std::array<std::optional<std::string>, 4> options;
};

struct Hello {
  std::string node_id;
  std::vector<WorkerCapability> capabilities;
  std::map<std::string, std::string> tags;
  AdmissionMode admission;
  std::vector<std::uint32_t> supported_envelope_versions{kEnvelopeVersion};
  std::map<std::string, std::string> labels;
  /// The taints this worker carries (the shape of a toleration: key, optional value, effect).
  std::vector<Toleration> taints;
  std::vector<HelloRecord> hello_records;
  std::optional<std::string> place;
};

/// A decline's reason: indexes 0 to 2 carry nothing, index 3 a free text.
struct DeclineReason {
  std::uint32_t index = 3;
  std::string text;
};

std::string encode_hello(const Hello& hello);
std::string encode_heartbeat(std::uint32_t in_flight, const AdmissionSnapshot& snapshot);
/// `status`: 0 completed, 1 failed, 2 cancelled.
std::string encode_assignment_result(const codec::Uuid& run_id, std::string_view output_json, std::uint8_t status,
                                     const std::optional<std::string>& error);
std::string encode_event(const codec::Uuid& run_id, std::string_view event_type, std::string_view data_json,
                         std::uint64_t timestamp_ms);
std::string encode_offer_decision(const codec::Uuid& run_id, const std::optional<DeclineReason>& decline);
std::string encode_key_request(const codec::Uuid& request_id, std::string_view provider);

// ---- the client's records ----

struct Submission {
  std::string workflow_name;
  std::optional<std::uint32_t> workflow_version;
  codec::Json input;
  std::vector<std::string> required_tags;
  std::optional<std::string> idempotency_key;
  std::optional<std::uint64_t> deadline_ms;
  bool wait_for_worker = true;
  std::optional<ResourceHint> resource_hint;
};

/// Throws codec::JsonError when the input cannot be written.
std::string encode_submission(const Submission& submission);
/// Cancel, describe and subscribe-run-events requests: the version and the run id.
std::string encode_run_request(const codec::Uuid& run_id);
std::string encode_subscribe_all(const std::vector<std::string>& required_tags);
std::string encode_list_workers();
std::string encode_drain_worker(std::string_view node_id, bool immediate);
std::string encode_respond_to_input(const codec::Uuid& run_id, std::string_view request_id,
                                    std::string_view response_json);

enum class RunStatus : std::uint8_t { Pending, Running, Completed, Failed, Cancelled };

struct RunStateSnapshot {
  codec::Uuid run_id;
  RunStatus status = RunStatus::Pending;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> completed_at_ms;
  std::optional<std::string> assigned_to;
  std::optional<std::uint64_t> last_event_at_ms;
  std::optional<codec::Json> output;
  std::optional<std::string> error;
};

struct WorkerInfo {
  std::string node_id;
  std::vector<WorkerCapability> capabilities;
  std::map<std::string, std::string> tags;
  AdmissionMode admission;
  std::uint32_t in_flight = 0;
  std::optional<AdmissionSnapshot> admission_snapshot;
  std::uint64_t connected_at_ms = 0;
};

struct RunEventRecord {
  codec::Uuid run_id;
  std::string event_type;
  std::string data;  // JSON text
  std::uint64_t timestamp_ms = 0;
};

/// The snapshot record with its output still JSON text. Throws net::CompactError.
struct RunStateRecord {
  RunStateSnapshot snapshot;
  std::string output_json;
};
RunStateRecord decode_run_state(std::string_view payload);
/// Throws net::CompactError.
std::vector<WorkerInfo> decode_list_workers(std::string_view payload);
/// Throws net::CompactError.
RunEventRecord decode_run_event(std::string_view payload);

}  // namespace ploven::controlplane
