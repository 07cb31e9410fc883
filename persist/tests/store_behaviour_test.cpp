// The behaviours every checkpoint store shares, run against each kind of store.

#include <gtest/gtest.h>

#include <algorithm>

#include "persist/error.h"
#include "persist/tests/store_fixture.h"
#include "platform/runtime/runtime.h"

namespace ploven::persist {
namespace {

using codec::Json;
using testing::StoreFixture;

// Builds a checkpoint with nested JSON, a negative number, a null inside an array and an event
// whose data is null, so that a round trip covers these shapes. The run id is new on each call; a
// test that wants to replace an entry must copy the id over.
WorkflowCheckpoint checkpoint_at(std::string_view time, std::string name = "flow") {
  WorkflowCheckpoint c;
  c.workflow_name = std::move(name);
  c.run_id = codec::Uuid::new_v4();
  c.timestamp = codec::parse_rfc3339(time);
  c.state.emplace("counter", Json(1));
  c.state.emplace("nested", codec::parse_json(R"({"b":[1.5,-2,null],"a":"x"})"));
  c.pending_events.push_back({"ploven::StartEvent", codec::parse_json(R"({"input":"hi"})")});
  c.pending_events.push_back({"Tick", Json()});
  c.metadata.emplace("workflow_name", Json(c.workflow_name));
  return c;
}

class StoreBehaviour : public ::testing::TestWithParam<testing::StoreKind> {
 protected:
  // A factory that can't run here returns null and fills in the reason. Skipping in SetUp keeps
  // the test body from running, so the other helpers may use the fixture without a null check.
  void SetUp() override {
    std::string skip_reason;
    fixture_ = GetParam().make(skip_reason);
    if (!fixture_) GTEST_SKIP() << skip_reason;
  }

  // Asks the fixture again on every call, since a raw write may have closed the previous store.
  // Keeping the pointer in the member keeps the returned reference valid until the next fetch or
  // raw write.
  CheckpointStore& store() {
    current_ = fixture_->store();
    return *current_;
  }
  void save(WorkflowCheckpoint c) { rt::block_on(store().save(std::move(c))); }
  std::optional<WorkflowCheckpoint> load(codec::Uuid id) { return rt::block_on(store().load(id)); }
  std::vector<WorkflowCheckpoint> list() { return rt::block_on(store().list()); }
  void remove(codec::Uuid id) { rt::block_on(store().remove(id)); }
  // Our own reference has to go first: the embedded fixture closes its store and opens the file
  // itself, which fails while another owner still keeps the store alive.
  void put_raw(const codec::Uuid& id, std::string_view bytes) {
    current_.reset();
    fixture_->put_raw(id, bytes);
  }

  std::unique_ptr<StoreFixture> fixture_;
  // Declared after the fixture, so it is destroyed first and the store is let go before the
  // fixture cleans up its files or keys.
  std::shared_ptr<CheckpointStore> current_;
};

TEST_P(StoreBehaviour, SavesLoadsReplacesAndDeletes) {
  WorkflowCheckpoint first = checkpoint_at("2024-05-01T10:00:00.123456789Z");
  EXPECT_EQ(load(first.run_id), std::nullopt);
  EXPECT_TRUE(list().empty());
  save(first);
  EXPECT_EQ(load(first.run_id), first);  // pending events and nanoseconds included

  // Same run id, but another name, a later time and no events: the save must replace the entry as
  // a whole, leaving none of the old events behind.
  WorkflowCheckpoint replacement = checkpoint_at("2024-05-01T11:00:00Z", "other");
  replacement.run_id = first.run_id;
  replacement.pending_events.clear();
  save(replacement);
  EXPECT_EQ(load(first.run_id), replacement);
  EXPECT_EQ(list(), std::vector<WorkflowCheckpoint>{replacement});

  remove(first.run_id);
  EXPECT_EQ(load(first.run_id), std::nullopt);
  remove(first.run_id);  // deleting what is not there succeeds
  remove(codec::Uuid::new_v4());
  EXPECT_TRUE(list().empty());
}

TEST_P(StoreBehaviour, ListsNewestFirst) {
  WorkflowCheckpoint ten = checkpoint_at("2024-05-01T10:00:00Z");
  WorkflowCheckpoint twelve = checkpoint_at("2024-05-01T12:00:00Z");
  WorkflowCheckpoint eleven = checkpoint_at("2024-05-01T11:00:00Z");
  // One nanosecond after the previous one, so an order that compared only whole seconds, or even
  // microseconds, could not tell the two apart.
  WorkflowCheckpoint eleven_later = checkpoint_at("2024-05-01T11:00:00.000000001Z");
  for (const auto& c : {ten, twelve, eleven, eleven_later}) save(c);
  EXPECT_EQ(list(), (std::vector<WorkflowCheckpoint>{twelve, eleven_later, eleven, ten}));
}

TEST_P(StoreBehaviour, ReadsAJsonEncodedEntry) {
  codec::Uuid id = codec::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  // The time is written with an offset: 14:00 at +02:00 is 12:00 UTC, which the check below
  // expects. An event is a pair of name and data, here with null data.
  put_raw(id, R"({"workflow_name":"demo","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
              R"("timestamp":"2024-05-01T14:00:00+02:00","state":{},"pending_events":[["Ping",null]],"metadata":{}})");
  std::optional<WorkflowCheckpoint> loaded = load(id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->timestamp, codec::parse_rfc3339("2024-05-01T12:00:00Z"));
  EXPECT_EQ(loaded->pending_events, (std::vector<SerializedEvent>{{"Ping", Json()}}));
}

TEST_P(StoreBehaviour, AnUnreadableEntryFailsAloneOnLoad) {
  WorkflowCheckpoint good = checkpoint_at("2024-05-01T10:00:00Z");
  codec::Uuid damaged = codec::Uuid::new_v4();
  save(good);
  // No JSON value starts with this first byte, hence the error position at column 1.
  put_raw(damaged, "\x86 not a checkpoint");
  try {
    load(damaged);
    ADD_FAILURE() << "a damaged entry loaded";
  } catch (const PersistError& e) {
    EXPECT_EQ(e.kind(), PersistError::Kind::Serialization);
    EXPECT_STREQ(e.what(), "serialization error: expected value at line 1 column 1");
  }
  EXPECT_EQ(load(good.run_id), good);
  // The stores differ here by design of the fixtures: one kind leaves the damaged entry out, the
  // other fails the whole listing.
  if (fixture_->list_skips_unreadable()) {
    EXPECT_EQ(list(), std::vector<WorkflowCheckpoint>{good});
  } else {
    EXPECT_THROW(list(), PersistError);
  }
  // Deleting goes by key and must not need to decode the value; afterwards the listing works again
  // for both kinds.
  remove(damaged);
  EXPECT_EQ(load(damaged), std::nullopt);
  EXPECT_EQ(list(), std::vector<WorkflowCheckpoint>{good});
}

TEST_P(StoreBehaviour, ConcurrentSavesAllLand) {
  std::vector<WorkflowCheckpoint> saved;
  // All 64 share one timestamp but have their own run id, so the test checks the size of the
  // listing and then loads each id, without relying on the order.
  for (int i = 0; i < 64; ++i) saved.push_back(checkpoint_at("2024-05-01T10:00:00Z", "flow" + std::to_string(i)));
  std::shared_ptr<CheckpointStore> shared = fixture_->store();
  // The store and the checkpoints come in as parameters, which the coroutine keeps in its own
  // frame, so nothing depends on captures. All saves are spawned before the first one is awaited,
  // which lets them overlap.
  rt::block_on([](std::shared_ptr<CheckpointStore> s, std::vector<WorkflowCheckpoint> all) -> rt::Task<void> {
    rt::TaskSet<void> tasks;
    for (auto& c : all) tasks.spawn(s->save(c));
    while (auto done = co_await tasks.join_next()) done->get();
  }(shared, saved));
  std::vector<WorkflowCheckpoint> listed = list();
  ASSERT_EQ(listed.size(), saved.size());
  for (const auto& c : saved) EXPECT_EQ(load(c.run_id), c);
}

// The empty prefix leaves the suite name bare, and the kind becomes the suffix, as in
// StoreBehaviour.ListsNewestFirst/Valkey.
INSTANTIATE_TEST_SUITE_P(, StoreBehaviour, ::testing::ValuesIn(testing::store_kinds()),
                         [](const ::testing::TestParamInfo<testing::StoreKind>& info) { return info.param.name; });

}  // namespace
}  // namespace ploven::persist
