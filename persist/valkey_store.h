#pragma once
// Checkpoints as string keys on a Valkey (or any Redis-protocol) server: "ploven:checkpoint:" followed by
// the run id, values in the checkpoint encoding, optionally expiring.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "persist/store.h"
#include "platform/valkey/client.h"

namespace ploven::persist {

/// A checkpoint store on a Valkey server, over the client's shared connection pool. Thread-safe: any
/// number of operations run at once, each sending its commands one after another. A cancelled save or
/// delete may still be carried out by the server. Commands are never retried.
class ValkeyCheckpointStore final : public CheckpointStore {
 public:
  static constexpr std::string_view kKeyPrefix = "ploven:checkpoint:";
  /// How long each command (and the connection's handshake) waits for the server by default.
  static constexpr std::chrono::milliseconds kDefaultResponseTimeout{30'000};

  /// Parses `url` (a refusal is "redis error: failed to parse URL: ..." with nothing sent), refuses a
  /// `ttl_seconds` of 0 (the server would refuse every save) and a `response_timeout` that is not
  /// positive, and connects at once. `key_prefix` replaces "ploven:checkpoint:" (tests keep their keys
  /// apart with it). Every later command that gets no reply within `response_timeout` fails with
  /// "redis error: timed out waiting for <endpoint> to reply ...". Throws PersistError (Redis).
  static rt::Task<std::shared_ptr<ValkeyCheckpointStore>> connect(
      std::string url, std::optional<std::uint64_t> ttl_seconds = std::nullopt,
      std::string key_prefix = std::string(kKeyPrefix),
      std::chrono::milliseconds response_timeout = kDefaultResponseTimeout);

  /// SET, or SETEX with the TTL: each save restarts the key's expiry; without a TTL it has none.
  rt::Task<void> save(WorkflowCheckpoint checkpoint) const override;
  rt::Task<std::optional<WorkflowCheckpoint>> load(codec::Uuid run_id) const override;
  /// SCAN over the prefix (each key once), then GET each: keys gone meanwhile are passed by, entries
  /// that do not read are skipped with a warning ("skipping malformed checkpoint entry").
  rt::Task<std::vector<WorkflowCheckpoint>> list() const override;
  rt::Task<void> remove(codec::Uuid run_id) const override;

  std::optional<std::uint64_t> ttl_seconds() const noexcept { return ttl_seconds_; }

  ValkeyCheckpointStore(valkey::Client client, std::optional<std::uint64_t> ttl_seconds, std::string key_prefix);

 private:
  std::string key_of(const codec::Uuid& run_id) const { return key_prefix_ + run_id.to_string(); }

  valkey::Client client_;
  std::optional<std::uint64_t> ttl_seconds_;
  std::string key_prefix_;
};

}  // namespace ploven::persist
