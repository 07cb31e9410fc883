/*
 * Keeps each checkpoint as one string value on a Redis-protocol server, under a key made from the
 * prefix and the run id. Connecting checks the settings before it dials; afterwards each operation
 * turns into GET, SET, SETEX, DEL or SCAN commands on the one client. Client errors are rethrown
 * as persistence errors, so callers handle a single exception type. Listing is a scan followed by
 * one GET per key, not a snapshot: entries can vanish or change in between.
 */
#include "persist/valkey_store.h"

#include "persist/error.h"
#include "platform/tracing/tracing.h"
#include "platform/valkey/error.h"

namespace ploven::persist {
namespace {

constexpr std::string_view kTraceTarget = "ploven_persist::valkey";

// The SCAN pattern matching every key under `prefix`, glob characters in the prefix escaped.
std::string pattern_under(std::string_view prefix) {
  // For example, the prefix "a*b:" becomes "a\*b:*": the star inside it matches literally and only
  // the appended one is a wildcard. Without the escape, keys of other prefixes such as "axxb:"
  // would match too.
  std::string pattern;
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern + "*";
}

// A GET reply: nil (no such key) or the stored bytes. Anything else is a reply we cannot use.
std::optional<std::string> value_of(valkey::Reply reply) {
  if (reply.is_nil()) return std::nullopt;
  if (reply.kind() != valkey::Reply::Kind::Bulk) {
    throw PersistError::redis(valkey::Error(valkey::Error::Kind::Type, "GET did not answer with a string").what());
  }
  return std::move(reply.text());
}

// Awaits the command inside the try block, because a failure of the task surfaces at the await and
// not where the task was made. The task is taken by value, so this coroutine's frame owns it until
// it finishes.
rt::Task<valkey::Reply> as_persist_errors(rt::Task<valkey::Reply> command) {
  try {
    co_return co_await std::move(command);
  } catch (const valkey::Error& e) {
    throw PersistError::redis(e.what());
  }
}

// One command; the client's failures become "redis error: ...".
template <class... Args>
rt::Task<valkey::Reply> send(const valkey::Client& client, const Args&... args) {
  return as_persist_errors(client.command(args...));
}

}  // namespace

// Takes the settings as they are; the checks on them are made in connect.
ValkeyCheckpointStore::ValkeyCheckpointStore(valkey::Client client, std::optional<std::uint64_t> ttl_seconds,
                                             std::string key_prefix)
    : client_(std::move(client)), ttl_seconds_(ttl_seconds), key_prefix_(std::move(key_prefix)) {}

rt::Task<std::shared_ptr<ValkeyCheckpointStore>> ValkeyCheckpointStore::connect(std::string url,
                                                                                 std::optional<std::uint64_t> ttl_seconds,
                                                                                 std::string key_prefix,
                                                                                 std::chrono::milliseconds response_timeout) {
  // Parsed apart from connecting, so that a bad URL gets its own message prefix and fails before
  // any network traffic.
  valkey::ConnectionSettings settings;
  try {
    settings = valkey::ConnectionSettings::parse(url);
  } catch (const valkey::Error& e) {
    throw PersistError::redis("failed to parse URL: " + std::string(e.what()));
  }
  // The server refuses an expiry of 0 seconds, so such a store could never save: say so now.
  if (ttl_seconds == std::uint64_t{0}) {
    // Reached only for an explicit 0: an absent expiry compares unequal to 0 and means that
    // entries are kept without one.
    throw PersistError::redis("ttl_seconds must be at least 1: an expiry of 0 seconds would make every save fail");
  }
  if (response_timeout.count() <= 0) {
    throw PersistError::redis("response_timeout must be positive: a command could never wait for its reply");
  }
  valkey::ClientOptions options;
  options.response_timeout = response_timeout;
  // Optional because the client is assigned inside the try block but used after it; past the catch
  // it always holds a value.
  std::optional<valkey::Client> client;
  try {
    client = co_await valkey::Client::connect(std::move(settings), options);
  } catch (const valkey::Error& e) {
    throw PersistError::redis(e.what());
  }
  co_return std::make_shared<ValkeyCheckpointStore>(std::move(*client), ttl_seconds, std::move(key_prefix));
}

rt::Task<void> ValkeyCheckpointStore::save(WorkflowCheckpoint checkpoint) const {
  const std::vector<std::uint8_t> encoded = encode_checkpoint(checkpoint);  // nothing is sent if this fails
  // A view into the encoded bytes, not a copy, so that vector has to stay alive until the command
  // has been awaited.
  const std::string_view value(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  const std::string key = key_of(checkpoint.run_id);
  // SETEX writes value and expiry in one command, so an entry can't be left without its expiry
  // between two steps, and each save restarts the time. A plain SET drops an expiry the key had
  // before.
  if (ttl_seconds_) {
    const std::string seconds = std::to_string(*ttl_seconds_);
    co_await send(client_, "SETEX", key, seconds, value);
  } else {
    co_await send(client_, "SET", key, value);
  }
}

rt::Task<std::optional<WorkflowCheckpoint>> ValkeyCheckpointStore::load(codec::Uuid run_id) const {
  const std::string key = key_of(run_id);
  std::optional<std::string> value = value_of(co_await send(client_, "GET", key));
  if (!value) co_return std::nullopt;
  // A value that doesn't decode makes the load throw, whereas the listing below skips it; only a
  // missing key gives an empty result.
  co_return decode_checkpoint(std::string_view(*value));
}

rt::Task<void> ValkeyCheckpointStore::remove(codec::Uuid run_id) const {
  const std::string key = key_of(run_id);
  // The reply, the number of keys deleted, is ignored, so removing an absent checkpoint succeeds.
  co_await send(client_, "DEL", key);
}

rt::Task<std::vector<WorkflowCheckpoint>> ValkeyCheckpointStore::list() const {
  std::vector<std::string> keys;
  try {
    keys = co_await client_.scan(pattern_under(key_prefix_), 100);  // each key once, even if SCAN repeats it
  } catch (const valkey::Error& e) {
    throw PersistError::redis(e.what());
  }
  std::vector<WorkflowCheckpoint> checkpoints;
  for (const std::string& key : keys) {
    // Stays outside the try block on purpose of the rule: a failed command or a reply of the wrong
    // kind ends the whole listing, and only an undecodable value is skipped.
    std::optional<std::string> value = value_of(co_await send(client_, "GET", key));
    if (!value) continue;  // expired or deleted since the scan
    try {
      checkpoints.push_back(decode_checkpoint(std::string_view(*value)));
    } catch (const PersistError& e) {
      tracing::event(tracing::Level::Warn, kTraceTarget, "skipping malformed checkpoint entry",
                     {{"key", key}, {"error", e.detail()}});
    }
  }
  // SCAN gives keys in no useful order, so sorting has to wait until all entries are collected.
  sort_newest_first(checkpoints);
  co_return checkpoints;
}

}  // namespace ploven::persist
