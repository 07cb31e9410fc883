/*
 * Checks two properties of the embedded-database checkpoint store on a temporary file: how entries
 * with equal timestamps are ordered, and that one store at a time holds the file. The checkpoints
 * share name and time, so the run id alone tells them apart.
 */
#include "persist/embedded_db_store.h"

#include <gtest/gtest.h>

#include "persist/error.h"
#include "persist/tests/temp_dir.h"
#include "platform/runtime/runtime.h"

namespace ploven::persist {
namespace {

WorkflowCheckpoint at_noon(std::string_view run_id) {
  WorkflowCheckpoint c;
  c.workflow_name = "flow";
  c.run_id = codec::Uuid::parse(run_id);
  c.timestamp = codec::parse_rfc3339("2024-05-01T12:00:00Z");
  return c;
}

TEST(EmbeddedDbCheckpointStore, EqualTimestampsListInRunIdOrder) {
  testing::TempDir dir;
  auto store = std::make_shared<EmbeddedDbCheckpointStore>(dir.file("db"));
  std::vector<WorkflowCheckpoint> expected = {at_noon("00000000-0000-0000-0000-000000000001"),
                                              at_noon("7fffffff-0000-0000-0000-000000000000"),
                                              at_noon("ff000000-0000-0000-0000-000000000000")};
  // Saves ff, 00, then 7f, so a listing in insertion order would fail. The first bytes lie on both
  // sides of 0x80, so comparing them as signed values would wrongly put ff first.
  for (int i : {2, 0, 1}) rt::block_on(store->save(expected[i]));
  EXPECT_EQ(rt::block_on(store->list()), expected);
}

TEST(EmbeddedDbCheckpointStore, ASecondStoreOnTheFileFailsUntilTheFirstIsReleased) {
  testing::TempDir dir;
  std::string path = dir.file("db");
  auto first = std::make_shared<EmbeddedDbCheckpointStore>(path);
  rt::block_on(first->save(at_noon("00000000-0000-0000-0000-000000000001")));
  try {
    EmbeddedDbCheckpointStore second(path);
    ADD_FAILURE() << "a second store opened the file";
  } catch (const PersistError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("database error: ", 0), 0u) << e.what();
  }
  // Drops the sole reference to the first store, which closes the file; the open below would
  // otherwise be refused.
  first.reset();
  EmbeddedDbCheckpointStore second(path);
  EXPECT_EQ(rt::block_on(second.list()).size(), 1u);
}

}  // namespace
}  // namespace ploven::persist
