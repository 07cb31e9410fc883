#pragma once
// A worker of the control plane: one long-lived WorkerSession call at a time (Hello out, Welcome in),
// heartbeats from a task of their own, reconnection with exponential backoff, answers to offers,
// assignments run as detached tasks with deadlines and cancellation, input requests, and a key client
// that feeds provider keys from the control plane to the process's key resolution while the worker runs.
//
// The session, the heartbeat and the frame handling run on the runtime; the handler's work (Python code)
// runs wherever its adapter sends it, so a busy handler never holds back a heartbeat.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "controlplane/wire.h"
#include "llm/keys/keys.h"
#include "modelclient/client.h"
#include "net/grpc_base.h"
#include "net/tls_settings.h"
#include "platform/runtime/bounded.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::controlplane {

/// A one-way cancellation flag that tasks can await. Thread-safe.
class CancelToken {
 public:
  void cancel();
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  /// Completes once cancelled.
  rt::Task<void> cancelled();

 private:
  std::atomic<bool> cancelled_{false};
  rt::Notify notify_;
};

struct ReconnectBackoff {
  std::optional<std::uint32_t> max_attempts;
  std::chrono::nanoseconds initial = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max = std::chrono::seconds(30);
  float multiplier = 2.0f;
};

/// initial x multiplier^n, at most `max`, never negative.
std::chrono::nanoseconds backoff_delay(const ReconnectBackoff& backoff, std::uint32_t n);

/// The devices' free memory as whatever watches them last published it: one entry per device, in MiB, or
/// nullopt for a device that reports no figure. Read by every heartbeat. Thread-safe.
class DeviceMemorySource {
 public:
  void publish(std::vector<std::optional<std::uint64_t>> devices);
  std::vector<std::optional<std::uint64_t>> devices() const;
  /// The sum of the figures (saturating) when there is at least one device and every device has one.
  std::optional<std::uint64_t> free_mb() const;

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::optional<std::uint64_t>> devices_;
};

struct WorkerConfig {
  std::string endpoint;
  std::string node_id;
  std::vector<WorkerCapability> capabilities;
  std::vector<std::uint32_t> supported_envelope_versions{kEnvelopeVersion};
  std::vector<Toleration> taints;
  std::vector<HelloRecord> hello_records;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> labels;
  std::optional<std::string> bearer_token;
  /// Send PLOVEN_PEER_TOKEN as the bearer when no token is configured.
  bool use_peer_token = false;
  std::optional<net::ClientTlsSettings> tls;
  AdmissionMode admission;
  std::chrono::milliseconds heartbeat_interval{5000};
  /// How long a session waits for Welcome once its call is open; then it fails and is tried again.
  std::chrono::milliseconds handshake_timeout{30000};
  /// The most bytes one frame from the control plane may hold.
  int max_receive_bytes = net::kDefaultMaxReceiveBytes;
  ReconnectBackoff reconnect;
  std::optional<std::string> place;
  /// Providers whose keys each assignment asks the control plane for before it runs.
  std::vector<std::string> key_providers;
  /// Keys this worker answers for itself, ahead of those from the control plane.
  std::map<std::string, std::string> provider_keys;
  /// Where heartbeats read the devices' free memory; none: they report none.
  std::shared_ptr<const DeviceMemorySource> device_memory;
};

/// Where the outbound frames of one session go (capacity 64).
using Outbox = rt::bounded::Queue<std::string>;

struct WorkerShared;

/// What a running assignment's handler holds: it sends events and asks the orchestrator for input.
class AssignmentContext {
 public:
  AssignmentContext(Outbox::Sender outbox, std::shared_ptr<CancelToken> cancel, std::shared_ptr<WorkerShared> shared,
                    codec::Uuid run_id)
      : outbox_(std::move(outbox)), cancel_(std::move(cancel)), shared_(std::move(shared)), run_id_(run_id) {}

  const codec::Uuid& run_id() const noexcept { return run_id_; }
  /// Queues an Event frame. Throws ClientError (Transport "internal channel closed" once the session ended).
  rt::Task<void> emit_event(std::string event_type, codec::Json data) const;
  /// Sends an "input.request" event and waits for the answer (at most `timeout_ms`). Throws ClientError
  /// (Transport): "timed out awaiting input", "cancelled awaiting input", "input channel dropped", an
  /// answer that is not JSON, or the send's failure.
  rt::Task<codec::Json> request_input(std::string prompt, codec::Json metadata,
                                      std::optional<std::uint64_t> timeout_ms) const;

 private:
  Outbox::Sender outbox_;
  std::shared_ptr<CancelToken> cancel_;
  std::shared_ptr<WorkerShared> shared_;
  codec::Uuid run_id_;
};

/// What `handle` gives: the output, or a failure text.
struct HandleOutcome {
  std::optional<codec::Json> value;
  std::string error;
};

/// The code that runs assignments. Shared by the worker and its tasks; calls may overlap.
class AssignmentHandler {
 public:
  virtual ~AssignmentHandler() = default;
  virtual rt::Task<HandleOutcome> handle(Assignment assignment, std::shared_ptr<AssignmentContext> ctx) = 0;
  /// nullopt claims the offer; a reason declines it.
  virtual rt::Task<std::optional<DeclineReason>> evaluate_offer(Offer offer) = 0;
  virtual rt::Task<void> on_cancel(codec::Uuid run_id) = 0;
  virtual rt::Task<void> on_drain(bool immediate) = 0;
};

/// The key client: KeyRequest frames out, KeyResponse frames in, and a resolver on the process-wide chain
/// that answers from the keys received (and from the configured `provider_keys`) while the worker lives.
class KeyClient final : public llm::keys::KeyResolver {
 public:
  explicit KeyClient(std::map<std::string, std::string> static_keys) : static_keys_(std::move(static_keys)) {}

  void bind(Outbox::Sender outbox);
  /// Asks for each provider that has no fresh key, waiting at most `wait` for each answer. Throws
  /// ClientError (Transport) when no session was ever bound or the session's outbox closed.
  rt::Task<void> pre_warm(std::vector<std::string> providers, std::chrono::milliseconds wait);
  void on_key_response(KeyResponse response);
  std::optional<std::string> resolve(std::string_view provider, const std::optional<std::string>& place) const override;
  /// The worker has ended: the resolver answers nothing from now on and the keys are forgotten.
  void retire();

 private:
  struct Cached {
    std::string key;
    std::chrono::steady_clock::time_point fetched_at;
    std::optional<std::chrono::seconds> ttl;
    bool fresh() const;
  };
  std::map<std::string, std::string> static_keys_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Cached> cache_;
  std::unordered_map<codec::Uuid, std::pair<std::string, rt::oneshot::Sender<bool>>> pending_;
  std::optional<Outbox::Sender> outbox_;
  bool retired_ = false;
};

/// An answer to an input request: the value, or why it is not one.
using InputAnswer = std::variant<codec::Json, std::string>;

/// What a worker shares with its sessions and tasks.
struct WorkerShared {
  CancelToken shutdown;
  std::mutex lock;
  /// Every running assignment's token, by run: two assignments of one run both stay cancellable.
  std::unordered_map<codec::Uuid, std::vector<std::shared_ptr<CancelToken>>> in_flight;
  std::unordered_map<std::string, rt::oneshot::Sender<InputAnswer>> pending_inputs;
  std::atomic<std::uint32_t> in_flight_count{0};
  /// Woken whenever the in-flight count falls to 0.
  rt::Notify idle;
  std::shared_ptr<KeyClient> keys;
  std::atomic<bool> keys_registered{false};

  /// Cancels every running assignment's token; with `forget`, empties the table too.
  void cancel_all(bool forget);
  /// Completes once no assignment is running.
  rt::Task<void> until_idle();
};

class Worker {
 public:
  /// Checks the endpoint; connects nothing. Throws ClientError (Transport "invalid endpoint URI: ...").
  explicit Worker(WorkerConfig config);

  /// Runs sessions one after another until a drain or a shutdown ends one (success), or the attempt limit
  /// is reached (the last error, or "reconnect exhausted after N attempts"). Throws ClientError.
  rt::Task<void> run(std::shared_ptr<AssignmentHandler> handler);
  /// Cancels the shutdown token and every running assignment. Thread-safe.
  void shutdown();

  const std::shared_ptr<WorkerShared>& shared() const noexcept { return shared_; }

 private:
  enum class SessionEnd : std::uint8_t { Disconnected, Drained, Shutdown };
  class FrameLoop;
  rt::Task<SessionEnd> session(std::shared_ptr<AssignmentHandler> handler);
  void start_assignment(const std::shared_ptr<AssignmentHandler>& handler, Assignment assignment,
                        const Outbox::Sender& outbox);

  WorkerConfig config_;
  std::shared_ptr<WorkerShared> shared_;
};

}  // namespace ploven::controlplane
