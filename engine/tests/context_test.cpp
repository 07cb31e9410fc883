#include "engine/context.h"

#include <gtest/gtest.h>

#include "engine/error.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using codec::Json;
using testing::run;

/// A context on channels of its own; the test keeps the receiving ends.
struct ContextFixture {
  std::pair<EventQueueSender, EventQueueReceiver> queue = rt::mpsc::unbounded<EventEnvelope>();
  std::pair<EventStreamSender, EventStreamReceiver> stream = rt::broadcast::channel<SharedEvent>(EVENT_STREAM_CAPACITY);
  Context context{std::get<0>(queue), std::get<0>(stream)};
};

TEST(Context, StateAndBytesShareOneNamespace) {
  ContextFixture f;
  run(f.context.set("k", Json(1)));
  EXPECT_EQ(run(f.context.get_bytes("k")), std::nullopt);
  run(f.context.set_bytes("k", {7, 8}));
  EXPECT_EQ(run(f.context.get_state_value("k")), StateValue::bytes(BytesWrapper({7, 8})));
  EXPECT_EQ(run(f.context.get_bytes("k")), (std::vector<std::uint8_t>{7, 8}));
  run(f.context.set("k", Json("x")));
  EXPECT_EQ(run(f.context.get_state_value("k")), StateValue::json(Json("x")));
  run(f.context.set_state_value("n", StateValue::native(BytesWrapper({1}))));
  EXPECT_EQ(run(f.context.get_bytes("n")), std::nullopt) << "native bytes are not user bytes";
  EXPECT_EQ(run(f.context.get_state_value("absent")), std::nullopt);
  EXPECT_EQ(run(f.context.state_snapshot()).size(), 2u);
}

TEST(Context, ObjectsLiveInTheRegistry) {
  ContextFixture f;
  EXPECT_TRUE(f.context.owns_registry());
  run(f.context.set_object("conn", std::string("first")));
  run(f.context.set_object("conn", std::string("second")));
  EXPECT_EQ(run(f.context.session_refs()->len()), 1u) << "the first object's entry is gone";
  EXPECT_EQ(run(f.context.get_object<std::string>("conn")), "second");
  EXPECT_EQ(run(f.context.get_object<int>("conn")), std::nullopt);
  EXPECT_TRUE(run(f.context.contains_object("conn")));

  run(f.context.remove_object("never-set"));
  EXPECT_FALSE(run(f.context.contains_object("never-set")));
  run(f.context.remove_object("conn"));
  EXPECT_FALSE(run(f.context.contains_object("conn")));
  EXPECT_EQ(run(f.context.session_refs()->len()), 0u);

  auto shared = std::make_shared<SessionRefRegistry>();
  Context sharing = Context::with_registry(std::get<0>(f.queue), std::get<0>(f.stream), shared);
  EXPECT_FALSE(sharing.owns_registry());
  run(sharing.set_object("x", 5));
  EXPECT_EQ(run(shared->len()), 1u);
}

TEST(Context, SetObjectOnAFullRegistryFailsWithoutCrashing) {
  ContextFixture f;
  run([](std::shared_ptr<SessionRefRegistry> registry) -> rt::Task<void> {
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
  EXPECT_FALSE(run(f.context.contains_object("one-too-many")));
}

TEST(Context, RunIdMustBeAUuidInTheMetadata) {
  ContextFixture f;
  const Json invalid[] = {Json(), Json(5), Json("abc")};
  for (const Json& value : invalid) {
    if (!value.is_null()) run(f.context.set_metadata("run_id", value));
    try {
      run(f.context.run_id());
      ADD_FAILURE() << value.debug();
    } catch (const WorkflowError& error) {
      EXPECT_STREQ(error.what(), "context error: run_id must be set in workflow metadata");
    }
  }
  const codec::Uuid id = codec::Uuid::new_v4();
  run(f.context.set_metadata("run_id", Json("urn:uuid:" + id.to_string())));
  EXPECT_EQ(run(f.context.run_id()), id);
}

TEST(Context, CollectedEventsKeepTheirOrder) {
  ContextFixture f;
  run(f.context.collect_event(testing::dynamic("E", Json(1))));
  run(f.context.collect_event(testing::dynamic("E", Json(2))));
  run(f.context.collect_event(std::make_unique<StopEvent>(Json(3))));
  const auto collected = run(f.context.collected_events_snapshot());
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected.at("E"), (std::vector<Json>{Json(1), Json(2)}));
  EXPECT_EQ(codec::to_json_string(collected.at("ploven::StopEvent")[0]), R"({"result":3})");
}

TEST(Context, EventsAfterTheLoopEndedAreDroppedQuietly) {
  Context orphan = [] {
    ContextFixture f;
    return f.context;
  }();  // the fixture's receivers are gone: nobody reads the queue or the stream
  orphan.send_event(testing::dynamic("E"));
  orphan.write_event_to_stream(std::make_shared<const StopEvent>());
  orphan.signal_stream_end();

  ContextFixture f;
  f.context.send_event(testing::dynamic("E", Json(9)));
  auto envelope = run([](EventQueueReceiver& rx) -> rt::Task<std::optional<EventEnvelope>> {
    co_return co_await rx.recv();
  }(std::get<1>(f.queue)));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->source_step, std::nullopt);
  EXPECT_EQ(envelope->event->to_json(), Json(9));
}

TEST(Context, DecodeStateTexts) {
  const auto decoded = decode_state_texts({{"a", "1"}, {"b", " [true] "}});
  EXPECT_EQ(decoded.at("a"), Json(1));
  EXPECT_EQ(decoded.at("b"), Json(Json::Array{Json(true)}));
  EXPECT_THROW(decode_state_texts({{"a", "1 2"}}), codec::JsonError);
}

TEST(Context, RestoreReplacesTheMaps) {
  ContextFixture f;
  run(f.context.set("old", Json(0)));
  run(f.context.restore_state({{"new", StateValue::json(Json(1))}}));
  EXPECT_EQ(run(f.context.state_snapshot()).count("old"), 0u);
  run(f.context.restore_metadata({{"run_id", Json("x")}}));
  EXPECT_EQ(run(f.context.metadata_snapshot()).at("run_id"), Json("x"));
  std::map<std::string, std::vector<EventPtr>> events;
  events["T"].push_back(testing::dynamic("T", Json(4)));
  run(f.context.restore_collected_events(std::move(events)));
  EXPECT_EQ(run(f.context.collected_events_snapshot()).at("T"), std::vector<Json>{Json(4)});
}

}  // namespace
}  // namespace ploven::engine
