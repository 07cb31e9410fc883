/*
 * Checks how events are named, written as JSON, printed for debugging, cloned and read back. Type
 * names are interned, so equal names share one text and can be compared by address, and a table
 * maps each name to the function that builds an event from JSON. An event may also carry a native
 * payload, whose JSON comes from a hook installed for the whole process and is cached on first
 * use. That hook and the tables outlast a single test, so the tests use names of their own, count
 * differences or start a new process.
 */
#include "engine/events/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <thread>

#include "engine/events/event_registry.h"
#include "engine/events/progress_event.h"
#include "engine/events/usage.h"
#include "platform/testing/forked_child.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using codec::Json;
using codec::parse_json;
using codec::to_json_string;

TEST(Events, BuiltInTypeNamesAndJsonForms) {
  const struct {
    EventPtr event;
    const char* type;
    const char* json;
  } cases[] = {
      {std::make_unique<StartEvent>(parse_json(R"({"q":1})")), "ploven::StartEvent", R"({"data":{"q":1}})"},
      {std::make_unique<StopEvent>(Json(5)), "ploven::StopEvent", R"({"result":5})"},
      {std::make_unique<InputRequestEvent>("r1", "name?"), "ploven::InputRequestEvent",
       R"({"metadata":null,"prompt":"name?","request_id":"r1"})"},
      {std::make_unique<InputResponseEvent>("r1", Json("bob")), "ploven::InputResponseEvent",
       R"({"request_id":"r1","response":"bob"})"},
      {std::make_unique<DynamicEvent>("MyEvent", parse_json("[1,2]")), "MyEvent", "[1,2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event->event_type(), c.type);
    // Compares addresses, not characters: the event must hand out the interned text itself, or
    // comparison by address would fail for it.
    EXPECT_EQ(c.event->event_type().data(), intern_event_type(c.type).data()) << c.type;
    EXPECT_EQ(to_json_string(c.event->to_json()), c.json);
    EXPECT_EQ(to_json_string(c.event->clone_boxed()->to_json()), c.json);
    // None of the events in the table was given a native payload, the DynamicEvent included.
    EXPECT_EQ(c.event->native_payload(), nullptr);
  }
}

TEST(Events, ProgressEventJsonForm) {
  const codec::Uuid zero;
  // With total and percent unset, their keys are missing from the JSON altogether rather than
  // being null.
  ProgressEvent bare(ProgressKind::SubWorkflow, 3, std::nullopt, std::nullopt, "step", zero);
  EXPECT_EQ(to_json_string(bare.to_json()),
            R"({"current":3,"kind":"SubWorkflow","label":"step","run_id":"00000000-0000-0000-0000-000000000000"})");
  // The percentage is a float widened to double, so 0.1f is written as 0.10000000149011612.
  ProgressEvent full(ProgressKind::Stage, 1, 4, 0.1f, "s", zero);
  EXPECT_EQ(to_json_string(full.to_json()),
            R"({"current":1,"kind":"Stage","label":"s","percent":0.10000000149011612,)"
            R"("run_id":"00000000-0000-0000-0000-000000000000","total":4})");
  // JSON has no NaN. The key stays, with null as its value, which keeps "not a number" apart from
  // "not given".
  ProgressEvent nan(ProgressKind::Pipeline, 0, std::nullopt, std::numeric_limits<float>::quiet_NaN(), "", zero);
  const Json nan_json = nan.to_json();
  ASSERT_NE(nan_json.as_object().find("percent"), nullptr);
  EXPECT_TRUE(nan_json.as_object().find("percent")->is_null());
  EXPECT_EQ(bare.event_type(), "ploven::ProgressEvent");
}

TEST(Events, DebugRenderings) {
  // The expected texts take the JSON part from Json's own debug form, so only the event's part is
  // fixed here.
  EXPECT_EQ(StopEvent(Json(1)).debug_string(), "StopEvent { result: " + Json(1).debug() + " }");
  EXPECT_EQ(InputResponseEvent("a\"b", Json()).debug_string(),
            "InputResponseEvent { request_id: \"a\\\"b\", response: " + Json().debug() + " }");
  EXPECT_EQ(DynamicEvent("E", Json()).debug_string(), "DynamicEvent { event_type: \"E\", data: " + Json().debug() + ", .. }");
  // The closing ".." takes no comma after it, unlike the fields above it.
  EXPECT_EQ(DynamicEvent("E", Json()).debug_string(true),
            "DynamicEvent {\n    event_type: \"E\",\n    data: " + Json().debug() + ",\n    ..\n}");
  // 0.5 is exact in both float and double, so no rounding shows in the text.
  ProgressEvent progress(ProgressKind::Workflow, 2, std::nullopt, 0.5f, "x", codec::Uuid());
  EXPECT_EQ(progress.debug_string(), "ProgressEvent { kind: Workflow, current: 2, total: None, percent: Some(" +
                                         Json(0.5).debug() + "), label: \"x\", run_id: 00000000-0000-0000-0000-000000000000 }");
}

TEST(Events, StopEventDeserializer) {
  // An empty result means that the input is refused. An object needs "result" and may hold other
  // keys; an array must have exactly one element, so [5] gives 5 while [] and [1,2] are refused,
  // as is a bare 7.
  const struct {
    const char* json;
    std::optional<const char*> result;
  } cases[] = {
      {R"({"result":5,"other":1})", "5"}, {"[5]", "5"},    {"{}", std::nullopt},
      {"[]", std::nullopt},                {"[1,2]", std::nullopt}, {"7", std::nullopt},
  };
  for (const auto& c : cases) {
    auto event = StopEvent::from_json(parse_json(c.json));
    ASSERT_EQ(event.has_value(), c.result.has_value()) << c.json;
    if (event) {
      EXPECT_EQ(to_json_string(event->result), *c.result) << c.json;
    }
  }
}

TEST(Events, InputRequestDeserializer) {
  // A null metadata is accepted, but leaving the key out is not, as the object without it below
  // shows. The prompt may not be null.
  EXPECT_TRUE(InputRequestEvent::from_json(parse_json(R"({"request_id":"r","prompt":"p","metadata":null,"x":1})")));
  // The array form goes by position: request id, prompt, metadata. All three must be there, so the
  // two-element array below is refused.
  auto from_array = InputRequestEvent::from_json(parse_json(R"(["r","p",{"k":1}])"));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->request_id, "r");
  EXPECT_EQ(to_json_string(from_array->metadata), R"({"k":1})");
  EXPECT_FALSE(InputRequestEvent::from_json(parse_json(R"({"request_id":"r","prompt":"p"})")));
  EXPECT_FALSE(InputRequestEvent::from_json(parse_json(R"({"request_id":"r","prompt":null,"metadata":1})")));
  EXPECT_FALSE(InputRequestEvent::from_json(parse_json(R"(["r","p"])")));
}

// Before any hook is installed, a native payload's JSON is a copy of the event's data, cached for the
// event and all its clones, so a hook installed later changes nothing for them. Returns the number of
// mismatches, each told on stderr.
int native_payload_without_a_hook() {
  // The count becomes the exit code of the process, so zero is the only result that passes.
  int mismatches = 0;
  auto expect = [&mismatches](const Json& json, std::string_view expected, const char* what) {
    if (to_json_string(json) == expected) return;
    std::cerr << what << ": " << to_json_string(json) << " instead of " << expected << '\n';
    ++mismatches;
  };
  auto payload = std::make_shared<int>(42);
  DynamicEvent event("Native", Json("fallback"), payload);
  // Cloned before any JSON was asked for, so the clone can only show the cached value if both
  // share one cache.
  EventPtr clone = event.clone_boxed();
  // This call has to come before the hook is installed, because it fills the cache with the
  // fallback.
  expect(event.to_json(), R"("fallback")", "without a hook");
  testing::install_int_native_serializer();
  expect(clone->to_json(), R"("fallback")", "the clone shares the filled cache");
  // The same payload in a new event gives 42: the cache belongs to the event and its clones, not
  // to the payload.
  expect(DynamicEvent("Native", Json("fallback"), payload).to_json(), "42", "a new event uses the hook");
  return mismatches;
}

TEST(EventsDeathTest, WithoutAHookANativePayloadShowsItsDataAndClonesShareIt) {
  // A fresh process of its own: whatever the order of the tests, no hook is installed there yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child at once, without running exit handlers or the destructors of static
  // objects.
  EXPECT_EXIT(std::_Exit(native_payload_without_a_hook()), ::testing::ExitedWithCode(0), "");
}

TEST(Events, ANativePayloadsJsonComesFromTheFirstHookOnceAndIsShared) {
  testing::install_int_native_serializer();
  // A later hook is ignored: the first registration wins.
  register_native_serializer([](const NativePayload&) -> std::optional<Json> { return Json("second"); });
  // The counter runs on for the whole process, so only the difference from here on is compared.
  const std::size_t runs_before = testing::int_native_serializer_runs();
  auto payload = std::make_shared<int>(42);
  DynamicEvent event("Native", Json("fallback"), payload);
  EXPECT_EQ(event.native_payload(), payload);
  EventPtr clone = event.clone_boxed();
  EXPECT_EQ(to_json_string(event.to_json()), "42");
  EXPECT_EQ(to_json_string(clone->to_json()), "42");
  EXPECT_EQ(to_json_string(event.to_json()), "42");
  EXPECT_EQ(testing::int_native_serializer_runs() - runs_before, 1u) << "computed once, shared by the clone";
  // An event without a payload must leave the counter where it was, which the next line confirms.
  EXPECT_EQ(to_json_string(DynamicEvent("Plain", Json(1)).to_json()), "1") << "no payload: data, hook not called";
  EXPECT_EQ(testing::int_native_serializer_runs() - runs_before, 1u);
}

EventPtr deserialize_stop_event_for_test(Json data) { return std::make_unique<StopEvent>(std::move(data)); }

TEST(EventRegistry, InterningReturnsOneTextPerName) {
  // The temporary string is gone after this line, so the view can only be valid if it points to
  // the interned copy.
  const std::string_view first = intern_event_type(std::string("MyEvent"));
  const std::string_view second = intern_event_type(std::string("MyEvent"));
  EXPECT_EQ(first.data(), second.data());
  // Names are told apart by case.
  EXPECT_NE(intern_event_type("myevent").data(), first.data());
  EXPECT_EQ(DynamicEvent("MyEvent", Json()).event_type().data(), first.data());
}

TEST(EventRegistry, AChildForkedWhileAnotherThreadInternsAndRegistersFindsTheTablesWhole) {
  if (const char* why = test_support::forked_children_cannot_start_threads()) GTEST_SKIP() << why;
  // One thread interns new names and registers deserializers without pause, so that nearly every fork
  // meets it inside a table; each child interns and registers names of its own, and finds what the
  // parent had. Without the tables held across the fork, a child waited for ever on the lock of a shard.
  std::atomic<bool> stop{false};
  // Published with release after each registration and read with acquire below. Once 100 is seen,
  // "test::Forked0" is certain to be registered before the first fork.
  std::atomic<int> made{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      const std::string_view name = intern_event_type("test::Forked" + std::to_string(i));
      register_event_deserializer_entry(name, deserialize_stop_event_for_test);
      made.store(i + 1, std::memory_order_release);
    }
  });
  while (made.load(std::memory_order_acquire) < 100) std::this_thread::yield();
  int sound = 0;
  // Each good child adds one, so the sum equals the index as long as none has failed. If the child
  // at index 3 fails, the sum stays 3 while the index moves to 4, and the loop ends.
  for (int fork = 0; fork < 200 && sound == fork; ++fork) {  // up to the first child that does not end
    sound += test_support::in_forked_child([] {
               // The child works on its own copy of the memory, so this name is new to each child
               // and does not reach the parent.
               const std::string_view name = intern_event_type("test::InTheChild");
               register_event_deserializer_entry(name, deserialize_stop_event_for_test);
               // The return codes tell the failures apart: 1 for an inherited entry that is
               // missing, 2 for the child's own entry, 3 for a known name interned at a second
               // address.
               if (try_deserialize_with_registry("test::Forked0", Json()) == nullptr) return 1;
               if (try_deserialize_with_registry(name, Json()) == nullptr) return 2;
               return intern_event_type("ploven::StopEvent").data() == StopEvent(Json()).event_type().data() ? 0 : 3;
             }, 30) == "status 0";
  }
  stop.store(true);
  // The writer uses stop and made by reference, and destroying a thread that was not joined would
  // end the program, so it is joined before the result is checked.
  writer.join();
  EXPECT_EQ(sound, 200);
}

// Ignores its input and returns a fixed text, so the result tells which of the two functions ran.
EventPtr deserialize_first(Json) { return std::make_unique<StopEvent>(Json("first")); }
EventPtr deserialize_second(Json) { return std::make_unique<StopEvent>(Json("second")); }
EventPtr deserialize_reject(Json) { return nullptr; }
// Registers another entry while it is itself being called by the registry. A lookup that kept a
// plain lock during the call would block here.
EventPtr deserialize_reentrant(Json data) {
  register_event_deserializer_entry("test::Reentered", deserialize_first);
  return std::make_unique<StopEvent>(std::move(data));
}

TEST(EventRegistry, DeserializerRegistry) {
  const Json data = parse_json(R"({"x":1})");
  EXPECT_EQ(try_deserialize_with_registry("test::Unregistered", data), nullptr);

  register_event_deserializer_entry("test::Twice", deserialize_first);
  // The later registration replaces the earlier one, the opposite of the native hook, where the
  // first one stays.
  register_event_deserializer_entry("test::Twice", deserialize_second);
  EventPtr event = try_deserialize_with_registry("test::Twice", data);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(to_json_string(event->to_json()), R"({"result":"second"})");

  register_event_deserializer_entry("test::Rejects", deserialize_reject);
  // A deserializer that refuses its input looks the same to the caller as a name without one: both
  // give null.
  EXPECT_EQ(try_deserialize_with_registry("test::Rejects", data), nullptr);

  register_event_deserializer_entry("test::Reentrant", deserialize_reentrant);
  EXPECT_NE(try_deserialize_with_registry("test::Reentrant", data), nullptr);
  // Depends on the call just before it, which is what registers this name.
  EXPECT_NE(try_deserialize_with_registry("test::Reentered", data), nullptr);

  // Makes sure that the built-in entry exists, whichever tests ran earlier.
  ensure_stop_event_deserializer();
  EventPtr stop = try_deserialize_with_registry("ploven::StopEvent", parse_json(R"({"result":1})"));
  ASSERT_NE(stop, nullptr);
  ASSERT_NE(event_cast<StopEvent>(*stop), nullptr);
  EXPECT_EQ(event_cast<StopEvent>(*stop)->result, Json(1));
  // The cast checks the actual type of the event and gives null for any other.
  EXPECT_EQ(event_cast<DynamicEvent>(*stop), nullptr);
}

TEST(TokenUsage, AddsCounterByCounterSaturating) {
  // The last counter is chosen to overflow: 4294967290 + 10 is 5 more than 32 bits can hold, so
  // the sum stops at 4294967295 instead of wrapping round to 4. The other counters add up
  // normally.
  TokenUsage a{1, 2, 3, 4, 5, 6, 4294967290u};
  TokenUsage b{1, 1, 1, 1, 1, 1, 10};
  const TokenUsage sum = a + b;
  EXPECT_EQ(sum, (TokenUsage{2, 3, 4, 5, 6, 7, 4294967295u}));
  UsageEvent event(b, 0.25);
  EXPECT_EQ(event.event_type(), "ploven::UsageEvent");
  // Only the last counter of b is 10, so its place in the JSON shows that the fields are not mixed
  // up.
  EXPECT_EQ(to_json_string(event.to_json()),
            R"({"audio_input_tokens":1,"audio_output_tokens":10,"cached_input_tokens":1,"completion_tokens":1,)"
            R"("cost_usd":0.25,"prompt_tokens":1,"reasoning_tokens":1,"total_tokens":1})");
}

}  // namespace
}  // namespace ploven::engine
