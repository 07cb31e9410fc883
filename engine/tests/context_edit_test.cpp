// Several keys changed or read as one step, and the non-waiting forms used by synchronous callers.

#include <gtest/gtest.h>

#include "engine/context.h"
#include "engine/error.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using codec::Json;
using testing::run;

// Holds both ends of the queue and the stream for as long as the context is in use. The order of
// the members matters: they are initialized as declared, and the context is built from the two
// senders, so it has to come last.
struct ContextFixture {
  std::pair<EventQueueSender, EventQueueReceiver> queue = rt::mpsc::unbounded<EventEnvelope>();
  std::pair<EventStreamSender, EventStreamReceiver> stream = rt::broadcast::channel<SharedEvent>(EVENT_STREAM_CAPACITY);
  Context context{std::get<0>(queue), std::get<0>(stream)};

  // Asks for one key and takes the first answer, which exists even for a key that was never set,
  // because a read gives one entry per requested key.
  StateEntry entry(std::string key) { return run(context.read_state({std::move(key)}))[0]; }
};

// Also raises the erase flag for the other kind, so an object held under the same key gives way to
// the value.
StateEdit store(std::string key, StateValue value) {
  StateEdit edit;
  edit.key = std::move(key);
  edit.value = std::move(value);
  edit.erase_object = true;
  return edit;
}

// The mirror image of store: the integer is held by a shared pointer and any plain value under the
// key is dropped.
StateEdit register_object(std::string key, int value) {
  StateEdit edit;
  edit.key = std::move(key);
  edit.object = SessionValue::of(std::make_shared<int>(value));
  edit.erase_value = true;
  return edit;
}

StateEdit erase(std::string key) {
  StateEdit edit;
  edit.key = std::move(key);
  edit.erase_value = true;
  edit.erase_object = true;
  return edit;
}

// The elements of an initializer list are const, so the edits are copied here rather than moved.
std::vector<StateEdit> edits(std::initializer_list<StateEdit> list) { return std::vector<StateEdit>(list); }

TEST(ContextEdits, ValuesAndObjectsOfOneKeyReplaceEachOther) {
  ContextFixture f;
  run(f.context.edit_state(edits({register_object("k", 1)})));
  const auto registered = f.entry("k").object;
  ASSERT_TRUE(registered);
  EXPECT_EQ(run(f.context.session_refs()->len()), 1u);

  run(f.context.edit_state(edits({store("k", StateValue::json(Json(2)))})));
  EXPECT_EQ(f.entry("k").value, StateValue::json(Json(2)));
  EXPECT_FALSE(f.entry("k").object);
  EXPECT_EQ(run(f.context.session_refs()->len()), 0u) << "the displaced object left the registry";

  run(f.context.edit_state(edits({register_object("k", 3)})));
  EXPECT_FALSE(f.entry("k").value);
  EXPECT_EQ(run(f.context.get_object<int>("k")), 3);
}

TEST(ContextEdits, SeveralKeysChangeInOneStep) {
  ContextFixture f;
  run(f.context.set("a.meta", Json("old")));
  // Erasing "a", which was never set, is no error. It also leaves "a.x" and "a.meta" alone, as
  // keys are matched whole and not as prefixes.
  run(f.context.edit_state(edits({store("a.x", StateValue::json(Json(1))), erase("a"),
                                  store("a.meta", StateValue::json(Json("new")))})));
  // The answers come back in the order of the requested keys, so index 3 belongs to "absent" and
  // is an empty entry.
  const auto entries = run(f.context.read_state({"a.x", "a", "a.meta", "absent"}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].value, StateValue::json(Json(1)));
  EXPECT_FALSE(entries[1].value);
  EXPECT_EQ(entries[2].value, StateValue::json(Json("new")));
  EXPECT_FALSE(entries[3].value);
  EXPECT_FALSE(entries[3].object);
}

TEST(ContextEdits, AFullRegistryRefusesTheWholeStepAndKeepsTheOldObject) {
  ContextFixture f;
  run(f.context.edit_state(edits({register_object("kept", 1)})));
  run([](std::shared_ptr<SessionRefRegistry> registry) -> rt::Task<void> {
    // Counting starts at 1 because "kept" already takes one entry; the loop stops with exactly one
    // place free.
    for (std::size_t i = 1; i < REGISTRY_CAPACITY - 1; ++i) {
      co_await registry->insert_default(SessionValue::of(std::make_shared<int>(0)));
    }
  }(f.context.session_refs()));
  // Two new objects: the first fits, the second does not; neither stays, and the state is unchanged.
  try {
    run(f.context.edit_state(edits({register_object("a", 2), store("v", StateValue::json(Json(1))),
                                    register_object("kept", 3)})));
    FAIL() << "the step succeeded on a full registry";
  } catch (const WorkflowError& error) {
    EXPECT_STREQ(error.what(), "context error: session ref registry capacity exceeded in set_object");
  }
  // The same count as before the step: the entry made for "a" was taken out again and the one of
  // "kept" was not released.
  EXPECT_EQ(run(f.context.session_refs()->len()), REGISTRY_CAPACITY - 1);
  EXPECT_EQ(run(f.context.get_object<int>("kept")), 1);
  EXPECT_FALSE(f.entry("a").object);
  EXPECT_FALSE(f.entry("v").value);
}

TEST(ContextEdits, TryFormsWorkOnlyWhenTheyNeedNotWait) {
  ContextFixture f;
  auto plain = edits({store("k", StateValue::json(Json(1)))});
  EXPECT_TRUE(f.context.try_edit_state(plain));
  const std::string_view keys[] = {"k", "absent"};
  StateEntry out[2];
  ASSERT_TRUE(f.context.try_read_state(keys, out));
  EXPECT_EQ(out[0].value, StateValue::json(Json(1)));
  EXPECT_FALSE(out[1].value);

  StateValue replacement = StateValue::json(Json(2));
  const std::string_view erased[] = {"gone"};
  // Set beforehand, so that its absence after the replacement proves the erasure.
  run(f.context.set("gone", Json(0)));
  EXPECT_TRUE(f.context.try_replace_value("k", replacement, erased));
  EXPECT_EQ(f.entry("k").value, StateValue::json(Json(2)));
  EXPECT_FALSE(f.entry("gone").value);

  auto with_object = edits({register_object("o", 1)});
  EXPECT_FALSE(f.context.try_edit_state(with_object)) << "registering needs the registry";
  EXPECT_TRUE(with_object[0].object) << "a refused edit is left untouched";
  // The refused batch can go to the waiting form as it is, since the refusal moved nothing out of
  // it.
  run(f.context.edit_state(std::move(with_object)));
  auto displacing = edits({store("o", StateValue::json(Json(2)))});
  EXPECT_FALSE(f.context.try_edit_state(displacing)) << "dropping a live object needs the registry";
  EXPECT_TRUE(displacing[0].value);
  StateValue over_object = StateValue::json(Json(3));
  // "o" still holds its object, because the displacing edit above was refused as well.
  EXPECT_FALSE(f.context.try_replace_value("o", over_object, {}));
  EXPECT_EQ(over_object, StateValue::json(Json(3))) << "a refused value is left untouched";

}

}  // namespace
}  // namespace ploven::engine
