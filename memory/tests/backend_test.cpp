// One table of behaviours every backend passes: the in-memory, JSONL, Valkey and Upstash backends, and the
// retry decorator over one of them.
#include <gtest/gtest.h>

#include <algorithm>

#include "memory/backends/inmemory.h"
#include "memory/backends/jsonl.h"
#include "memory/backends/upstash.h"
#include "memory/backends/valkey.h"
#include "memory/error.h"
#include "memory/retry.h"
#include "memory/tests/support/fixtures.h"
#include "platform/codec/uuid.h"
#include "platform/runtime/runtime.h"
#include "platform/valkey/client.h"
#include "platform/valkey/tests/redis_server.h"
#include "platform/testing/remote/mock_provider.h"

namespace ploven::memory {
namespace {

using testing::entry;

// One row of the parameter table. The name becomes part of the test name, so it must be unique and
// fit GoogleTest's rules for names.
struct Kind {
  std::string name;
  // Makes a fresh, empty backend (or nullptr and a reason to skip).
  std::function<MemoryBackendPtr(testing::TempDir&, std::string& skip)> make;
};

// Sorted, so that the tests do not depend on the order in which a backend lists its entries.
std::vector<std::string> ids_of(const std::vector<StoredEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

MemoryBackendPtr valkey_backend(std::string& skip) {
  std::optional<std::string> url = valkey::testing::test_redis_url();
  if (!url) {
    skip = valkey::testing::kNoRedisServer;
    return nullptr;
  }
  auto backend = std::make_shared<ValkeyBackend>(*url);
  // A random prefix for each backend keeps the tests apart on a shared server and lets each one
  // start empty.
  backend->set_prefix("ploven-test:" + codec::Uuid::new_v4().to_string() + ":");
  return backend;
}

// Upstash's REST protocol through the mock server, which forwards the commands to the same redis-server.
MemoryBackendPtr upstash_backend(std::string& skip) {
  // Checked first, since without a redis-server the mock would have nothing to forward the
  // commands to.
  if (!valkey::testing::test_redis_url()) {
    skip = valkey::testing::kNoRedisServer;
    return nullptr;
  }
  ploven::testing::MockSession mock;
  return std::make_shared<UpstashBackend>(mock.base() + "/upstash/", "upstash-test-token",
                                          "ploven-test:" + codec::Uuid::new_v4().to_string() + ":",
                                          http::StockHttpClient::create(http::HttpClientConfig{}));
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"InMemory", [](testing::TempDir&, std::string&) -> MemoryBackendPtr { return std::make_shared<InMemoryBackend>(); }},
      {"Jsonl",
       [](testing::TempDir& dir, std::string&) -> MemoryBackendPtr {
         return rt::block_on(JsonlBackend::create(dir.file("memory.jsonl")));
       }},
      {"Valkey", [](testing::TempDir&, std::string& skip) { return valkey_backend(skip); }},
      {"Upstash", [](testing::TempDir&, std::string& skip) { return upstash_backend(skip); }},
      {"RetryOverJsonl",
       [](testing::TempDir& dir, std::string&) -> MemoryBackendPtr {
         return std::make_shared<RetryMemoryBackend>(rt::block_on(JsonlBackend::create(dir.file("memory.jsonl"))),
                                                     engine::RetryConfig{});
       }},
  };
  return all;
}

// Runs each TEST_P below once per row of kinds(). GoogleTest constructs a new fixture for every
// test, so each gets its own directory and backend.
class BackendBehaviour : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string skip;
    backend_ = GetParam().make(dir_, skip);
    // A skip in SetUp also keeps the test body from running, so the bodies can use backend_
    // without a null check.
    if (!backend_) GTEST_SKIP() << skip;
  }

  // Declared before backend_ and so destroyed after it: the directory outlives the fixture's hold
  // on the backend that may keep its file there.
  testing::TempDir dir_;
  MemoryBackendPtr backend_;
};

// Absence is an ordinary answer: an unknown id gives nullopt from get and false from remove, not
// an exception.
TEST_P(BackendBehaviour, EmptyBackendAnswersWithoutErrors) {
  EXPECT_EQ(rt::block_on(backend_->len()), 0u);
  EXPECT_TRUE(rt::block_on(backend_->is_empty()));
  EXPECT_TRUE(rt::block_on(backend_->list()).empty());
  EXPECT_FALSE(rt::block_on(backend_->get("missing")));
  EXPECT_FALSE(rt::block_on(backend_->remove("missing")));
  EXPECT_TRUE(rt::block_on(backend_->search_by_bands({"a", "b"}, 10)).empty());
}

// An id names at most one entry, and a second put replaces the first. Whole entries are compared,
// so an ELID, a band or metadata left over from the first would show.
TEST_P(BackendBehaviour, PutGetReplaceDelete) {
  StoredEntry first = entry("doc1", {"b0", "b1"}, codec::parse_json(R"({"b":[1,2.5,"x"],"a":{"z":null,"y":true}})"));
  first.elid = "040abc";
  rt::block_on(backend_->put(first));
  EXPECT_EQ(rt::block_on(backend_->get("doc1")), first);

  StoredEntry second = entry("doc1", {"c0"});
  second.text = "replaced";
  rt::block_on(backend_->put(second));
  EXPECT_EQ(rt::block_on(backend_->len()), 1u);
  EXPECT_EQ(rt::block_on(backend_->get("doc1")), second);

  rt::block_on(backend_->put(entry("doc2")));
  EXPECT_EQ(ids_of(rt::block_on(backend_->list())), (std::vector<std::string>{"doc1", "doc2"}));
  EXPECT_FALSE(rt::block_on(backend_->is_empty()));

  EXPECT_TRUE(rt::block_on(backend_->remove("doc1")));
  EXPECT_FALSE(rt::block_on(backend_->get("doc1")));
  // The result of remove tells whether there was an entry to delete, so repeating it gives false.
  EXPECT_FALSE(rt::block_on(backend_->remove("doc1")));
  EXPECT_EQ(rt::block_on(backend_->len()), 1u);

  // A returned copy is the caller's own.
  std::optional<StoredEntry> copy = rt::block_on(backend_->get("doc2"));
  copy->text = "changed";
  EXPECT_EQ(rt::block_on(backend_->get("doc2"))->text, "text of doc2");
}

TEST_P(BackendBehaviour, SearchByBandsFindsSharedBandsUpToTheLimit) {
  // These entries and the queries below hold "q" at the same position, so the expected counts do
  // not depend on whether a backend compares bands by position.
  for (int i = 0; i < 10; ++i) rt::block_on(backend_->put(entry("m" + std::to_string(i), {"p", "q", "r", "s"})));
  rt::block_on(backend_->put(entry("other", {"w", "x", "y", "z"})));
  rt::block_on(backend_->put(entry("plain")));

  EXPECT_EQ(rt::block_on(backend_->search_by_bands({"a", "q", "b", "c"}, 3)).size(), 3u);
  // A limit above the number of matches returns the ten that share "q", each once; "other" shares
  // no band with the query and "plain" was given none.
  EXPECT_EQ(rt::block_on(backend_->search_by_bands({"a", "q", "b", "c"}, 100)).size(), 10u);
  EXPECT_EQ(ids_of(rt::block_on(backend_->search_by_bands({"w", "0", "0", "0"}, 5))),
            (std::vector<std::string>{"other"}));
  // "q" would match here, so the empty answer comes from the limit of 0 alone.
  EXPECT_TRUE(rt::block_on(backend_->search_by_bands({"a", "q"}, 0)).empty());
  EXPECT_TRUE(rt::block_on(backend_->search_by_bands({}, 5)).empty());
  EXPECT_TRUE(rt::block_on(backend_->search_by_bands({"none", "none"}, 5)).empty());

  // A removed entry is no longer found.
  rt::block_on(backend_->remove("other"));
  EXPECT_TRUE(rt::block_on(backend_->search_by_bands({"w", "0", "0", "0"}, 5)).empty());
}

TEST_P(BackendBehaviour, MetadataTooDeepToReadBackIsRefusedAtPut) {
  // The entry's own object is the first level: metadata may nest 126 deep and no deeper.
  rt::block_on(backend_->put(entry("deepest", {"d"}, testing::nested(126))));
  try {
    // Together with the entry's own level, 126 makes 127 and is accepted, while 127 makes 128 and
    // is refused. The two puts pin the limit from both sides.
    rt::block_on(backend_->put(entry("too-deep", {"d"}, testing::nested(127))));
    FAIL() << "put accepted metadata the reader cannot read back";
  } catch (const MemoryError& e) {
    EXPECT_EQ(e.kind(), MemoryError::Kind::Serialization);
    EXPECT_STREQ(e.what(), "serialization error: recursion limit exceeded");
  }
  // Nothing was stored, and what is stored still reads.
  EXPECT_FALSE(rt::block_on(backend_->get("too-deep")));
  // List, band search and get are each tried, because a refused entry that was partly written
  // could still disturb any one of them.
  EXPECT_EQ(ids_of(rt::block_on(backend_->list())), (std::vector<std::string>{"deepest"}));
  EXPECT_EQ(rt::block_on(backend_->search_by_bands({"d"}, 5)).size(), 1u);
  EXPECT_EQ(rt::block_on(backend_->get("deepest"))->metadata, testing::nested(126));
}

// The generator names each instance after its backend, as in PutGetReplaceDelete/Jsonl, where the
// default would be a bare index.
INSTANTIATE_TEST_SUITE_P(AllBackends, BackendBehaviour, ::testing::ValuesIn(kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return info.param.name; });

// ---- the in-process backends compare band keys position by position ----

TEST(InProcessBands, MatchOnlyAtTheSamePosition) {
  for (MemoryBackendPtr backend : {MemoryBackendPtr(std::make_shared<InMemoryBackend>())}) {
    rt::block_on(backend->put(entry("e", {"p", "q", "r", "s"})));
    // Only position 1 agrees, "q" with "q", and one shared band is enough. In the next query "q"
    // stands at position 0, opposite "p", and nothing matches.
    EXPECT_EQ(rt::block_on(backend->search_by_bands({"x", "q", "y", "z"}, 5)).size(), 1u);
    EXPECT_TRUE(rt::block_on(backend->search_by_bands({"q", "x", "y", "z"}, 5)).empty());
    // A query longer than the entry's bands compares the positions both have.
    rt::block_on(backend->put(entry("short", {"a"})));
    // "short" has one band, so only position 0 is compared, and "a" agrees. The entry "e" is
    // compared at four positions, p q r s against a b c d, and stays out.
    EXPECT_EQ(ids_of(rt::block_on(backend->search_by_bands({"a", "b", "c", "d", "e"}, 5))),
              (std::vector<std::string>{"short"}));
  }
}

}  // namespace
}  // namespace ploven::memory
