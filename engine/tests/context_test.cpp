/*
 * Drives a Context through its state, its registered objects, its metadata and its events, and
 * checks what can be read back. The coroutine calls are run to their end one at a time, so each
 * expectation sees the finished effect of the calls before it. Plain values sit in the keyed
 * state, while objects also take an entry in a registry of limited capacity, which is why several
 * tests compare the registry's length as well as the key. Later tests pass batches of edits, which
 * apply wholly or not at all, and then the non-waiting forms, which return false where the
 * registry would be needed.
 */
#include "engine/state/context.h"

#include <gtest/gtest.h>

#include "engine/core/error.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using codec::Json;
using testing::ContextFixture;
using testing::run;

TEST(Context, StateAndBytesShareOneNamespace) {
  ContextFixture f;
  run(f.context.set("k", Json(1)));
  // Asking for bytes where JSON is stored gives nothing; there is no conversion between the kinds.
  EXPECT_EQ(run(f.context.get_bytes("k")), std::nullopt);
  run(f.context.set_bytes("k", {7, 8}));
  EXPECT_EQ(run(f.context.get_state_value("k")), StateValue::bytes(BytesWrapper({7, 8})));
  EXPECT_EQ(run(f.context.get_bytes("k")), (std::vector<std::uint8_t>{7, 8}));
  run(f.context.set("k", Json("x")));
  EXPECT_EQ(run(f.context.get_state_value("k")), StateValue::json(Json("x")));
  run(f.context.set_state_value("n", StateValue::native(BytesWrapper({1}))));
  EXPECT_EQ(run(f.context.get_bytes("n")), std::nullopt) << "native bytes are not user bytes";
  EXPECT_EQ(run(f.context.get_state_value("absent")), std::nullopt);
  // The two keys are "k", overwritten twice but counted once, and "n". Reading "absent" did not
  // create it.
  EXPECT_EQ(run(f.context.state_snapshot()).size(), 2u);
}

TEST(Context, ObjectsLiveInTheRegistry) {
  ContextFixture f;
  EXPECT_TRUE(f.context.owns_registry());
  run(f.context.set_object("conn", std::string("first")));
  run(f.context.set_object("conn", std::string("second")));
  EXPECT_EQ(run(f.context.session_refs()->len()), 1u) << "the first object's entry is gone";
  EXPECT_EQ(run(f.context.get_object<std::string>("conn")), "second");
  // The stored object is a string, so asking for another type gives an empty result instead of an
  // error.
  EXPECT_EQ(run(f.context.get_object<int>("conn")), std::nullopt);
  EXPECT_TRUE(run(f.context.contains_object("conn")));

  // Removing a name that was never set has no effect and does not throw.
  run(f.context.remove_object("never-set"));
  EXPECT_FALSE(run(f.context.contains_object("never-set")));
  run(f.context.remove_object("conn"));
  EXPECT_FALSE(run(f.context.contains_object("conn")));
  EXPECT_EQ(run(f.context.session_refs()->len()), 0u);

  auto shared = std::make_shared<SessionRefRegistry>();
  // A context built on a registry from outside puts its objects there but does not count as its
  // owner, so the test sees the new entry through its own pointer.
  Context sharing = Context::with_registry(std::get<0>(f.queue), std::get<0>(f.stream), shared);
  EXPECT_FALSE(sharing.owns_registry());
  run(sharing.set_object("x", 5));
  EXPECT_EQ(run(shared->len()), 1u);
}

TEST(Context, SetObjectOnAFullRegistryFailsWithoutCrashing) {
  ContextFixture f;
  run([](std::shared_ptr<SessionRefRegistry> registry) -> rt::Task<void> {
    // A fresh context's registry is empty, so the loop fills every place from 0 on. It yields
    // after insertions 256, 512 and so on.
    for (std::size_t i = 0; i < REGISTRY_CAPACITY; ++i) {
      co_await registry->insert_default(SessionValue::of(std::make_shared<int>(0)));
      if (i % 256 == 255) co_await rt::yield_now();  // see session_ref_test.cpp
    }
  }(f.context.session_refs()));
  try {
    run(f.context.set_object("one-too-many", 1));
    FAIL() << "set_object succeeded on a full registry";
  } catch (const WorkflowError& error) {
    EXPECT_STREQ(error.what(), "context error: session ref registry capacity exceeded in set_object");
  }
  // The name must not stay behind when its object found no place, or it would refer to nothing.
  EXPECT_FALSE(run(f.context.contains_object("one-too-many")));
}

TEST(Context, RunIdMustBeAUuidInTheMetadata) {
  ContextFixture f;
  // The null entry stands for metadata that was never set, the number for a wrong type and "abc"
  // for a string that is no UUID. All three must give the same error.
  const Json invalid[] = {Json(), Json(5), Json("abc")};
  for (const Json& value : invalid) {
    // Skipping the null leaves the first round without any run_id; the later rounds overwrite one
    // another.
    if (!value.is_null()) run(f.context.set_metadata("run_id", value));
    try {
      run(f.context.run_id());
      ADD_FAILURE() << value.debug();
    } catch (const WorkflowError& error) {
      EXPECT_STREQ(error.what(), "context error: run_id must be set in workflow metadata");
    }
  }
  const codec::Uuid id = codec::Uuid::new_v4();
  // The URN spelling is accepted too. The comparison below is between UUID values, so the prefix
  // plays no part in it.
  run(f.context.set_metadata("run_id", Json("urn:uuid:" + id.to_string())));
  EXPECT_EQ(run(f.context.run_id()), id);
}

TEST(Context, CollectedEventsKeepTheirOrder) {
  ContextFixture f;
  run(f.context.collect_event(testing::dynamic("E", Json(1))));
  run(f.context.collect_event(testing::dynamic("E", Json(2))));
  run(f.context.collect_event(std::make_unique<StopEvent>(Json(3))));
  const auto collected = run(f.context.collected_events_snapshot());
  // Events are grouped by type: two under "E", in the order they were collected, and one under the
  // stop event's full type name.
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected.at("E"), (std::vector<Json>{Json(1), Json(2)}));
  EXPECT_EQ(codec::to_json_string(collected.at("ploven::StopEvent")[0]), R"({"result":3})");
}

TEST(Context, EventsAfterTheLoopEndedAreDroppedQuietly) {
  // Returning the member copies the context, and the fixture is destroyed when the lambda ends, so
  // the copy's senders outlive their receivers.
  Context orphan = [] {
    ContextFixture f;
    return f.context;
  }();  // the fixture's receivers are gone: nobody reads the queue or the stream
  // These three calls need no expectation of their own: an exception from one of them would fail
  // the test.
  orphan.send_event(testing::dynamic("E"));
  orphan.write_event_to_stream(std::make_shared<const StopEvent>());
  orphan.signal_stream_end();

  ContextFixture f;
  f.context.send_event(testing::dynamic("E", Json(9)));
  // The counterpart with a living receiver. The receiver is passed by reference and stays owned by
  // the fixture, which outlives the run.
  auto envelope = run([](EventQueueReceiver& rx) -> rt::Task<std::optional<EventEnvelope>> {
    co_return co_await rx.recv();
  }(std::get<1>(f.queue)));
  ASSERT_TRUE(envelope);
  // The event was sent directly on the context, outside a step, so no source is recorded.
  EXPECT_EQ(envelope->source_step, std::nullopt);
  EXPECT_EQ(envelope->event->to_json(), Json(9));
}

TEST(Context, DecodeStateTexts) {
  // Each text must hold one JSON value. Blanks around it are accepted, but a second value after
  // it, as in "1 2" below, is an error.
  const auto decoded = decode_state_texts({{"a", "1"}, {"b", " [true] "}});
  EXPECT_EQ(decoded.at("a"), Json(1));
  EXPECT_EQ(decoded.at("b"), Json(Json::Array{Json(true)}));
  EXPECT_THROW(decode_state_texts({{"a", "1 2"}}), codec::JsonError);
}

TEST(Context, RestoreReplacesTheMaps) {
  ContextFixture f;
  run(f.context.set("old", Json(0)));
  run(f.context.restore_state({{"new", StateValue::json(Json(1))}}));
  // Restoring replaces the state instead of merging into it, so the earlier key is gone.
  EXPECT_EQ(run(f.context.state_snapshot()).count("old"), 0u);
  // "x" is no UUID and is still taken: the form of run_id is checked when it is read through
  // run_id(), not on restoring.
  run(f.context.restore_metadata({{"run_id", Json("x")}}));
  EXPECT_EQ(run(f.context.metadata_snapshot()).at("run_id"), Json("x"));
  std::map<std::string, std::vector<EventPtr>> events;
  events["T"].push_back(testing::dynamic("T", Json(4)));
  // The map holds owned events, so it is handed over by move and must not be used afterwards.
  run(f.context.restore_collected_events(std::move(events)));
  EXPECT_EQ(run(f.context.collected_events_snapshot()).at("T"), std::vector<Json>{Json(4)});
}

// ---- several keys as one step, and the non-waiting forms ----

StateEntry entry(const Context& context, std::string key) { return run(context.read_state({std::move(key)}))[0]; }

// Setting a value together with erase_object keeps a key from holding both kinds at once.
StateEdit store(std::string key, StateValue value) {
  StateEdit edit;
  edit.key = std::move(key);
  edit.value = std::move(value);
  edit.erase_object = true;
  return edit;
}

StateEdit register_object(std::string key, int value) {
  StateEdit edit;
  edit.key = std::move(key);
  edit.object = SessionValue::of(std::make_shared<int>(value));
  edit.erase_value = true;
  return edit;
}

// Carries neither a value nor an object, only the two flags, so the key reads as empty whichever
// kind it held.
StateEdit erase(std::string key) {
  StateEdit edit;
  edit.key = std::move(key);
  edit.erase_value = true;
  edit.erase_object = true;
  return edit;
}

// Gives the tests a vector they can name, which lets them look at the edits again after a refused
// call.
std::vector<StateEdit> edits(std::initializer_list<StateEdit> list) { return std::vector<StateEdit>(list); }

TEST(ContextEdits, ValuesAndObjectsOfOneKeyReplaceEachOther) {
  ContextFixture f;
  run(f.context.edit_state(edits({register_object("k", 1)})));
  // Held in a local, this entry's object reference stays around while the key is overwritten, and
  // the registry's length must drop to 0 all the same.
  const auto registered = entry(f.context, "k").object;
  ASSERT_TRUE(registered);
  EXPECT_EQ(run(f.context.session_refs()->len()), 1u);

  run(f.context.edit_state(edits({store("k", StateValue::json(Json(2)))})));
  EXPECT_EQ(entry(f.context, "k").value, StateValue::json(Json(2)));
  EXPECT_FALSE(entry(f.context, "k").object);
  EXPECT_EQ(run(f.context.session_refs()->len()), 0u) << "the displaced object left the registry";

  run(f.context.edit_state(edits({register_object("k", 3)})));
  EXPECT_FALSE(entry(f.context, "k").value);
  EXPECT_EQ(run(f.context.get_object<int>("k")), 3);
}

TEST(ContextEdits, SeveralKeysChangeInOneStep) {
  ContextFixture f;
  run(f.context.set("a.meta", Json("old")));
  // Three edits of different sorts in one batch: a new key, an erasure that finds nothing, and an
  // overwrite of "a.meta".
  run(f.context.edit_state(edits({store("a.x", StateValue::json(Json(1))), erase("a"),
                                  store("a.meta", StateValue::json(Json("new")))})));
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
    // With "kept" in place, this adds the capacity less two entries, which leaves room for one
    // more object.
    for (std::size_t i = 1; i < REGISTRY_CAPACITY - 1; ++i) {
      co_await registry->insert_default(SessionValue::of(std::make_shared<int>(0)));
    }
  }(f.context.session_refs()));
  // Two new objects: the first fits, the second does not; neither stays, and the state is unchanged.
  try {
    // Replacing "kept" needs a place for the new object while the old one still holds its own.
    // With "a" that makes two places wanted and one free, so the step fails although its end
    // result would fit.
    run(f.context.edit_state(edits({register_object("a", 2), store("v", StateValue::json(Json(1))),
                                    register_object("kept", 3)})));
    FAIL() << "the step succeeded on a full registry";
  } catch (const WorkflowError& error) {
    EXPECT_STREQ(error.what(), "context error: session ref registry capacity exceeded in set_object");
  }
  EXPECT_EQ(run(f.context.session_refs()->len()), REGISTRY_CAPACITY - 1);
  EXPECT_EQ(run(f.context.get_object<int>("kept")), 1);
  EXPECT_FALSE(entry(f.context, "a").object);
  EXPECT_FALSE(entry(f.context, "v").value);
}

TEST(ContextEdits, TryFormsWorkOnlyWhenTheyNeedNotWait) {
  ContextFixture f;
  auto plain = edits({store("k", StateValue::json(Json(1)))});
  EXPECT_TRUE(f.context.try_edit_state(plain));
  const std::string_view keys[] = {"k", "absent"};
  // Filled in parallel with the keys, so both arrays have the same length.
  StateEntry out[2];
  ASSERT_TRUE(f.context.try_read_state(keys, out));
  EXPECT_EQ(out[0].value, StateValue::json(Json(1)));
  EXPECT_FALSE(out[1].value);

  StateValue replacement = StateValue::json(Json(2));
  const std::string_view erased[] = {"gone"};
  run(f.context.set("gone", Json(0)));
  // The replacement and the erasure of the listed keys happen in one call. The value is passed as
  // a named variable, so that a refusal can leave it with the caller.
  EXPECT_TRUE(f.context.try_replace_value("k", replacement, erased));
  EXPECT_EQ(entry(f.context, "k").value, StateValue::json(Json(2)));
  EXPECT_FALSE(entry(f.context, "gone").value);

  auto with_object = edits({register_object("o", 1)});
  EXPECT_FALSE(f.context.try_edit_state(with_object)) << "registering needs the registry";
  EXPECT_TRUE(with_object[0].object) << "a refused edit is left untouched";
  run(f.context.edit_state(std::move(with_object)));
  auto displacing = edits({store("o", StateValue::json(Json(2)))});
  EXPECT_FALSE(f.context.try_edit_state(displacing)) << "dropping a live object needs the registry";
  // The value is still inside the edit after the refusal, so nothing was moved out before the
  // object was noticed.
  EXPECT_TRUE(displacing[0].value);
  StateValue over_object = StateValue::json(Json(3));
  EXPECT_FALSE(f.context.try_replace_value("o", over_object, {}));
  EXPECT_EQ(over_object, StateValue::json(Json(3))) << "a refused value is left untouched";

}

}  // namespace
}  // namespace ploven::engine
