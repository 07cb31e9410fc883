/*
 * Provides the shared store tests with a store on a running server, and offers the key helpers
 * that other tests use too. Each fixture works under a random key prefix and deletes the keys
 * under it when destroyed, so tests can share one server. Without a server URL, the factory
 * returns null and a reason to skip.
 */
#include "persist/tests/store_fixture.h"
#include "persist/tests/valkey_test_server.h"
#include "persist/valkey_store.h"
#include "platform/runtime/runtime.h"

namespace ploven::persist::testing {

std::string random_key_prefix() { return "ploven-test:" + codec::Uuid::new_v4().to_string() + ":checkpoint:"; }

void delete_keys_under(const std::string& url, const std::string& prefix) {
  valkey::Client client = rt::block_on(valkey::Client::connect(url));
  // The prefix goes into the glob pattern as it is, so it must hold no glob characters; the random
  // prefixes consist of plain letters, digits, hyphens and colons.
  for (const std::string& key : rt::block_on(client.scan(prefix + "*"))) rt::block_on(client.command("DEL", key));
}

namespace {

// The real server of the test run, under a key prefix of this fixture's own.
class ValkeyFixture final : public StoreFixture {
 public:
  explicit ValkeyFixture(std::string url) : url_(std::move(url)) {}
  ~ValkeyFixture() override { delete_keys_under(url_, prefix_); }

  std::shared_ptr<CheckpointStore> store() override {
    // No expiry, so entries stay until they are deleted.
    if (!store_) store_ = rt::block_on(ValkeyCheckpointStore::connect(url_, std::nullopt, prefix_));
    return store_;
  }

  void put_raw(const codec::Uuid& run_id, std::string_view bytes) override {
    valkey::Client client = rt::block_on(valkey::Client::connect(url_));
    // Must build the key as the store does: prefix plus the run id as text. A separate connection
    // suffices, so the open store can stay open.
    rt::block_on(client.command("SET", prefix_ + run_id.to_string(), bytes));
  }

  bool list_skips_unreadable() const override { return true; }

 private:
  std::string url_;
  std::string prefix_ = random_key_prefix();
  std::shared_ptr<CheckpointStore> store_;
};

}  // namespace

std::unique_ptr<StoreFixture> make_valkey_fixture(std::string& skip_reason) {
  std::optional<std::string> url = test_redis_url();
  if (!url) {
    skip_reason = kNoRedisServer;
    return nullptr;
  }
  return std::make_unique<ValkeyFixture>(*url);
}

}  // namespace ploven::persist::testing
