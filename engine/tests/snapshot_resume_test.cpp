// Snapshots of running runs under each session-pause policy, and runs resumed from snapshots: the
// context, the queued events and the serialized session objects come back.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>

#include "engine/core/error.h"
#include "engine/snapshot/snapshot_builder.h"
#include "engine/definition/workflow.h"
#include "platform/runtime/time.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using codec::Json;
using codec::parse_json;
using namespace std::chrono_literals;
using namespace testing;

// Metadata keys the tests look up in a snapshot. DROPPED holds an array of registry key texts;
// SERIALIZED holds an object that maps each key text to a record with data and type_tag.
constexpr std::string_view DROPPED = "__ploven_dropped_session_refs";
constexpr std::string_view SERIALIZED = "__ploven_serialized_session_refs";

/// A live object that can write itself into a snapshot (or fails to).
class FakeObject final : public SessionRefSerializable {
 public:
  // A failing object is still built and inserted without trouble; the failure shows only when
  // ploven_serialize is called.
  FakeObject(std::string tag, std::vector<std::uint8_t> payload, bool fails = false)
      : tag_(std::move(tag)), payload_(std::move(payload)), fails_(fails) {}
  std::string ploven_type_tag() const override { return tag_; }
  // Returns a copy and changes nothing, so the same object can be serialized again and payload()
  // stays as it was.
  std::vector<std::uint8_t> ploven_serialize() const override {
    if (fails_) throw SessionRefError::serialization_failed(tag_, nullptr);
    return payload_;
  }
  const std::vector<std::uint8_t>& payload() const { return payload_; }

 private:
  std::string tag_;
  std::vector<std::uint8_t> payload_;
  bool fails_;
};

// Works on a bare context with no running workflow, so the name, the run id and the pending events
// have to be handed in. The fixed id lets a test compare it as text. An error raised by the policy
// passes through run to the caller, which the HardError test catches.
WorkflowSnapshot snapshot_of(const Context& context, std::vector<SerializedEvent> pending = {}) {
  return run(snapshot_with_session_policy(context, "wf", codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                                          std::move(pending)));
}

// The entry is a plain shared int without a serializing interface, so a policy can only drop it or
// refuse the snapshot. With the default lifetime it is still live when the policy looks; with
// UntilSnapshot it is purged first.
RegistryKey insert(const Context& context, RefLifetime lifetime = RefLifetime::UntilContextDrop) {
  return run(context.session_refs()->insert(SessionValue::of(std::make_shared<int>(1)), lifetime));
}

// All objects made here share the tag "fake", so a test tells them apart by key or payload.
RegistryKey insert_serializable(const Context& context, std::vector<std::uint8_t> payload, bool fails = false) {
  return run(context.session_refs()->insert_serializable(std::make_shared<FakeObject>("fake", std::move(payload), fails)));
}

// Counts warnings whatever their text, so zero means that no policy or serializer warned at all.
// `from` is an index into the capture, taken as the number of events before the action under test.
std::size_t warnings_since(std::size_t from) {
  const auto records = trace_capture().events();
  std::size_t warnings = 0;
  for (std::size_t i = from; i < records.size(); ++i) warnings += records[i].level == tracing::Level::Warn ? 1 : 0;
  return warnings;
}

TEST(Snapshot, CopiesTheContextAndLeavesItUnchanged) {
  ContextFixture f;
  run(f.context.set("j", Json(1)));
  run(f.context.set_bytes("b", {1, 2}));
  // Stored as native although the content is bytes: a snapshot that mixed up the two kinds would
  // fail the comparison of the state below.
  run(f.context.set_state_value("n", StateValue::native(BytesWrapper({9}))));
  run(f.context.set_metadata("m", Json("x")));
  run(f.context.collect_event(std::make_unique<StopEvent>(Json(5))));
  // A foreign event's JSON comes through the native-serializer hook (the same hook as the events tests').
  install_int_native_serializer();
  // The event has an empty JSON value and a shared int 7. The snapshot is expected to hold 7,
  // which can only come from the native payload through the hook.
  run(f.context.collect_event(std::make_unique<DynamicEvent>("Native", Json(), std::make_shared<int>(7))));
  run(f.context.set_session_pause_policy(SessionPausePolicy::WarnDrop));
  // This live entry makes WarnDrop write its key list, so the last check has something to catch if
  // the policy wrote into the context's own metadata.
  insert(f.context);
  // Read after the whole setup and just before the snapshot, so any difference at the end comes
  // from taking the snapshot.
  const auto metadata_before = run(f.context.metadata_snapshot());

  const WorkflowSnapshot snapshot = snapshot_of(f.context, {{"Queued", Json(3), "s"}});
  EXPECT_EQ(snapshot.version, 1u);
  EXPECT_EQ(snapshot.workflow_name, "wf");
  EXPECT_EQ(snapshot.run_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(snapshot.context_state, run(f.context.state_snapshot())) << "every value keeps its kind";
  EXPECT_EQ(snapshot.collected_events.at("ploven::StopEvent"), std::vector<Json>{parse_json(R"({"result":5})")});
  EXPECT_EQ(snapshot.collected_events.at("Native"), std::vector<Json>{Json(7)});
  EXPECT_EQ(snapshot.pending_events, (std::vector<SerializedEvent>{{"Queued", Json(3), "s"}}));
  EXPECT_EQ(snapshot.metadata.at("m"), Json("x"));
  EXPECT_TRUE(snapshot.metadata.contains(std::string(DROPPED)));
  EXPECT_EQ(run(f.context.metadata_snapshot()), metadata_before) << "the policy keys exist in the snapshot only";
}

// Each entry here is UntilSnapshot, and the purge comes before the policy looks at the registry.
// It then finds nothing, so even HardError succeeds and neither policy key is written.
TEST(Snapshot, WithoutLiveEntriesNoPolicyPlaysAPart) {
  for (SessionPausePolicy policy : {SessionPausePolicy::PickleOrError, SessionPausePolicy::PickleOrSerialize,
                                    SessionPausePolicy::WarnDrop, SessionPausePolicy::HardError}) {
    // The rounds add to one capture, so each notes where its own records begin. Counting from the
    // start, the second round would find four purge records instead of two.
    const std::size_t from = trace_capture().events().size();
    ContextFixture f;
    run(f.context.set_session_pause_policy(policy));
    const RegistryKey a = insert(f.context, RefLifetime::UntilSnapshot);
    const RegistryKey b = insert(f.context, RefLifetime::UntilSnapshot);
    const WorkflowSnapshot snapshot = snapshot_of(f.context);
    EXPECT_FALSE(snapshot.metadata.contains(std::string(DROPPED)));
    EXPECT_FALSE(snapshot.metadata.contains(std::string(SERIALIZED)));
    EXPECT_TRUE(run(f.context.session_refs()->is_empty())) << "UntilSnapshot entries are purged";

    const auto purged = records_since(from, "purged UntilSnapshot session ref before snapshot walk");
    ASSERT_EQ(purged.size(), 2u);
    // Compared as a set, so the test does not depend on the order in which entries are purged.
    std::set<std::string> keys;
    for (const auto& record : purged) keys.insert(std::get<std::string>(*field(record.fields, "key")));
    EXPECT_EQ(keys, (std::set<std::string>{a.to_string(), b.to_string()}));
    EXPECT_EQ(warnings_since(from), 0u);
  }
}

TEST(Snapshot, HardErrorRefusesLiveEntriesAfterThePurge) {
  ContextFixture f;
  run(f.context.set_session_pause_policy(SessionPausePolicy::HardError));
  const RegistryKey live = insert(f.context);
  // This entry must not appear in the error: the purge removes it before HardError counts what is
  // live. It stays removed even though no snapshot is produced, which leaves one entry in the
  // registry.
  insert(f.context, RefLifetime::UntilSnapshot);
  try {
    snapshot_of(f.context);
    FAIL() << "HardError took a snapshot with a live entry";
  } catch (const WorkflowError& error) {
    // The kind is asserted first because the next line uses the result of get_if without a null
    // check.
    ASSERT_EQ(error.kind(), WorkflowErrorKind::SessionRefsNotSerializable);
    EXPECT_EQ(error.get_if<workflow_error::SessionRefsNotSerializable>()->keys, std::vector<std::string>{live.to_string()});
  }
  EXPECT_EQ(run(f.context.session_refs()->len()), 1u) << "the purge stays; the live entry stays";
}

TEST(Snapshot, DroppingPoliciesListTheLiveKeysWithOneWarning) {
  // Each policy has its own warning text, compared in full, so a warning also tells which policy
  // was at work.
  const std::pair<SessionPausePolicy, std::string_view> cases[] = {
      {SessionPausePolicy::WarnDrop, "dropping live session refs from snapshot (WarnDrop policy)"},
      {SessionPausePolicy::PickleOrError,
       "dropping live session refs from snapshot (PickleOrError policy, no pickler registered)"},
      {SessionPausePolicy::PickleOrSerialize,
       "dropping live session refs from snapshot (PickleOrSerialize policy, entries did not implement "
       "SessionRefSerializable)"},
  };
  for (const auto& [policy, warning] : cases) {
    const std::size_t from = trace_capture().events().size();
    ContextFixture f;
    run(f.context.set_session_pause_policy(policy));
    insert(f.context);
    insert(f.context);
    // The expected order is taken from the registry itself, since the metadata array and the keys
    // field below are both compared in order.
    const auto keys = run(f.context.session_refs()->keys());
    const std::vector<std::string> texts{keys[0].to_string(), keys[1].to_string()};

    const WorkflowSnapshot snapshot = snapshot_of(f.context);
    EXPECT_EQ(snapshot.metadata.at(std::string(DROPPED)), Json(Json::Array{Json(texts[0]), Json(texts[1])}));
    EXPECT_FALSE(snapshot.metadata.contains(std::string(SERIALIZED)));
    EXPECT_EQ(run(f.context.session_refs()->len()), 2u) << "dropped from the snapshot only";
    const auto warnings = records_since(from, warning);
    ASSERT_EQ(warnings.size(), 1u) << warning;
    EXPECT_EQ(warnings[0].level, tracing::Level::Warn);
    // The stored type counts as well as the number: the field must be an unsigned 64-bit 2, and a
    // text "2" would not be equal.
    EXPECT_EQ(*field(warnings[0].fields, "count"), tracing::FieldValue(std::uint64_t{2}));
    // The keys form one text field that looks like a list, each key in double quotes with a comma
    // and a space between them.
    EXPECT_EQ(*field(warnings[0].fields, "keys"),
              tracing::FieldValue("[\"" + texts[0] + "\", \"" + texts[1] + "\"]"));
  }
}

// The three entries take the three ways through this policy: one serializes, one throws while
// serializing and one has no serializer. A single failure costs only that entry; the snapshot is
// still taken.
TEST(Snapshot, PickleOrSerializeCarriesWhatSerializesAndDropsTheRest) {
  const std::size_t from = trace_capture().events().size();
  ContextFixture f;
  run(f.context.set_session_pause_policy(SessionPausePolicy::PickleOrSerialize));
  const RegistryKey carried = insert_serializable(f.context, {0x00, 0x7F, 0xFF});
  const RegistryKey failing = insert_serializable(f.context, {1}, true);
  const RegistryKey plain_object = insert(f.context);

  const WorkflowSnapshot snapshot = snapshot_of(f.context);
  Json::Object records;
  // Bytes are written as unsigned numbers: 0x7F becomes 127 and 0xFF becomes 255, not -1. The
  // three values cover both ends of the range and the sign boundary.
  records.insert_or_assign(carried.to_string(), parse_json(R"({"data":[0,127,255],"type_tag":"fake"})"));
  EXPECT_EQ(snapshot.metadata.at(std::string(SERIALIZED)), Json(std::move(records)));
  std::set<std::string> dropped;
  // The entry that threw and the one without a serializer end up in the same list; only the trace
  // records tell them apart.
  for (const Json& key : snapshot.metadata.at(std::string(DROPPED)).as_array()) dropped.insert(key.as_string());
  EXPECT_EQ(dropped, (std::set<std::string>{failing.to_string(), plain_object.to_string()}));

  const auto failures = records_since(from, "session ref serialization failed; dropping entry from snapshot");
  // Just one record, because the plain int never reaches a serializer that could fail.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(*field(failures[0].fields, "key"), tracing::FieldValue(failing.to_string()));
  EXPECT_EQ(*field(failures[0].fields, "type_tag"), tracing::FieldValue(std::string("fake")));

  // When everything serializes, nothing is listed as dropped and nothing is warned about.
  const std::size_t later = trace_capture().events().size();
  ContextFixture all;
  run(all.context.set_session_pause_policy(SessionPausePolicy::PickleOrSerialize));
  insert_serializable(all.context, {1});
  insert_serializable(all.context, {2});
  const WorkflowSnapshot complete = snapshot_of(all.context);
  EXPECT_EQ(complete.metadata.at(std::string(SERIALIZED)).as_object().size(), 2u);
  EXPECT_FALSE(complete.metadata.contains(std::string(DROPPED)));
  EXPECT_EQ(warnings_since(later), 0u);
}

// ---- resume ----

StepRegistration plain_step(std::string name, std::vector<std::string_view> accepts,
                            std::function<rt::Task<StepOutput>(EventPtr, Context)> body) {
  // Resuming takes StepRegistration values, while Workflow::create takes the StepKind values that
  // plain and forward return, so the resume tests wrap their bodies here.
  return StepRegistration::make(std::move(name), accepts, {}, make_step_handler(std::move(body)));
}

/// Resumes `snapshot` with `steps` and waits for the result; rethrows the resume's or the run's error.
WorkflowResult resume_to_end(WorkflowSnapshot snapshot, std::vector<StepRegistration> steps,
                             SessionRefDeserializers deserializers = {}) {
  // Everything is passed as a parameter and not captured: parameters move into the coroutine
  // frame, so the task owns the snapshot, the steps and the deserializers for as long as it runs.
  return run([](WorkflowSnapshot s, std::vector<StepRegistration> st, SessionRefDeserializers d) -> rt::Task<WorkflowResult> {
    WorkflowHandler handler = co_await Workflow::resume_from_snapshot(std::move(s), std::move(st), 20s, std::move(d));
    // result() is called on an rvalue, so the handler is given up here. Whatever else a test needs
    // from it, such as the stream, must be taken earlier.
    co_return co_await std::move(handler).result();
  }(std::move(snapshot), std::move(steps), std::move(deserializers)));
}

TEST(Resume, APausedRunGoesOnWithItsStateAndItsQueuedEvents) {
  std::atomic<bool> release{false};
  // The step holds the run until release turns true, so the pause can be set while it is still
  // working. Its three events then reach a paused run and stay queued instead of being routed.
  auto gate = plain("gate", {"ploven::StartEvent"}, [&release](EventPtr, Context ctx) -> rt::Task<StepOutput> {
    // Written before the wait, so the value is in the context well before the snapshot; finding it
    // after the resume shows that state comes back.
    co_await ctx.set("seen", Json("before"));
    while (!release) co_await rt::sleep(1ms);
    std::vector<EventPtr> events;
    // The numbers 0, 1 and 2 make the order of the queued events visible in the final result.
    for (std::uint64_t i = 0; i < 3; ++i) events.push_back(dynamic("Queued", Json(i)));
    co_return StepOutput::multiple(std::move(events));
  });
  const Workflow workflow = Workflow::create("pausing", {gate});
  // Capturing by reference works because the lambda object and the locals it refers to all live
  // until run returns.
  const WorkflowSnapshot snapshot = run([&]() -> rt::Task<WorkflowSnapshot> {
    WorkflowHandler handler = co_await workflow.start(Json("input"));
    // The stream has to be taken before the pause helper, which follows the gate's progress on it.
    EventStreamReceiver stream = *handler.take_stream();
    co_await pause_while_the_gate_runs(handler, stream, release);
    // The helper has already taken one snapshot while the gate was blocked. This one comes after
    // the gate completed, so it holds the three events.
    WorkflowSnapshot taken = co_await handler.snapshot();
    handler.abort();
    co_return taken;
  }());
  // An assertion that stops the test, since the step below gives its StopEvent only on the third
  // queued event and would otherwise wait for events that never come.
  ASSERT_EQ(snapshot.pending_events.size(), 3u);

  // The resumed run routes the queued events first, in order, to steps that see the restored context.
  auto seen = std::make_shared<std::atomic<int>>(0);
  const WorkflowResult result = resume_to_end(
      snapshot, {plain_step("record", {"Queued"}, [seen](EventPtr, Context ctx) -> rt::Task<StepOutput> {
        // The first two calls return nothing. On the third, the counter reaches 3, all three
        // events have been collected, and the step reports what it sees.
        if (++*seen < 3) co_return StepOutput::none();
        const auto collected = co_await ctx.collected_events_snapshot();
        const auto metadata = co_await ctx.metadata_snapshot();
        Json::Object out;
        out.insert_or_assign("queued", Json(Json::Array(collected.at("Queued"))));
        out.insert_or_assign("seen", *(co_await ctx.get_state_value("seen"))->as_json());
        // The StartEvent was collected in the first run, so a count of 1 shows both that collected
        // events are restored and that the resume adds no second start.
        out.insert_or_assign("start_collected", Json(collected.at("ploven::StartEvent").size()));
        // Read from the context metadata, so the check covers what a step sees and not just what
        // the handler reports.
        out.insert_or_assign("run_id", metadata.at("run_id"));
        co_return StepOutput::single(std::make_unique<StopEvent>(Json(std::move(out))));
      })});
  const Json out = stop_result(result);
  EXPECT_EQ(out.as_object().find("queued")->as_array(), (Json::Array{Json(0), Json(1), Json(2)}));
  EXPECT_EQ(*out.as_object().find("seen"), Json("before"));
  EXPECT_EQ(*out.as_object().find("start_collected"), Json(1));
  EXPECT_EQ(*out.as_object().find("run_id"), Json(snapshot.run_id.to_string()));
}

TEST(Resume, QueuesThePendingEventsFirstInOrder) {
  // Built by hand without an earlier run: a name, a run id and pending events are enough for a
  // resume. The state, the collected events and the metadata stay empty.
  WorkflowSnapshot snapshot;
  snapshot.workflow_name = "pending";
  snapshot.run_id = codec::Uuid::new_v4();
  // The second event has no source step; the trace is expected to show that as an empty
  // source_step and not leave the field out.
  snapshot.pending_events = {{"Go", Json(1), "first"}, {"Go", Json(2), std::nullopt}};
  const std::size_t from = trace_capture().events().size();
  // The step's lambda holds its own share of the counter, so the counter lives as long as the step
  // does.
  auto seen = std::make_shared<std::atomic<int>>(0);
  const WorkflowResult result = resume_to_end(
      snapshot, {plain_step("check", {"Go"}, [seen](EventPtr, Context) -> rt::Task<StepOutput> {
        if (++*seen < 2) co_return StepOutput::none();
        co_return StepOutput::single(std::make_unique<StopEvent>(Json("done")));
      })});
  EXPECT_EQ(stop_result(result), Json("done"));

  // The order is read from the event loop's trace records, because the step only counts its calls
  // and does not look at the events.
  std::vector<std::pair<std::string, std::string>> routed;
  for (const auto& record : records_since(from, "event loop received event")) {
    routed.emplace_back(std::get<std::string>(*field(record.fields, "event_type")),
                        std::get<std::string>(*field(record.fields, "source_step")));
  }
  // Later events of the same run may be recorded too, so there is no upper bound; the two lines
  // below need at least two records.
  ASSERT_GE(routed.size(), 2u);
  EXPECT_EQ(routed[0], (std::pair<std::string, std::string>{"Go", "first"})) << "queued before the loop started";
  EXPECT_EQ(routed[1], (std::pair<std::string, std::string>{"Go", ""}));
}

TEST(Resume, TheResumedRunKeepsTheDefaultsOfAResume) {
  // No lifecycle events, the PickleOrError policy, and here no steps at all: the first event ends it.
  WorkflowSnapshot snapshot;
  snapshot.workflow_name = "bare";
  snapshot.run_id = codec::Uuid::new_v4();
  // An entry in the same double-underscore form as the policy keys. It has to come through the
  // resume and through the next snapshot unchanged.
  snapshot.metadata["__input_request"] = Json("kept");
  const std::size_t from = trace_capture().events().size();
  // Gathers what the coroutine saw, so the expectations run after the run has ended. error starts
  // as channel_closed, so a run that ended without an error would fail the NoHandler check.
  struct Seen {
    WorkflowError error = WorkflowError::channel_closed();
    StreamLog stream;
    std::optional<WorkflowSnapshot> snapshot;
  };
  const Seen seen = run([&]() -> rt::Task<Seen> {
    Seen out;
    // The empty step list is accepted here; the run fails only once an event arrives that no step
    // takes.
    WorkflowHandler handler = co_await Workflow::resume_from_snapshot(snapshot, {}, 20s);
    EventStreamReceiver receiver = *handler.take_stream();
    // No lifetime is given, yet the entry is still live at the snapshot, as the DROPPED key below
    // shows. The default policy therefore has something to drop.
    co_await handler.session_refs()->insert_default(SessionValue::of(std::make_shared<int>(1)));
    out.snapshot = co_await handler.snapshot();
    // The first event of the run. The snapshot is taken before it, because the run ends with it.
    handler.respond_to_input(InputResponseEvent("r", Json()));
    try {
      co_await std::move(handler).result();
    } catch (const WorkflowError& e) {
      out.error = e;
    }
    // Read only after the run has failed: the stream must still deliver its end marker, which sets
    // saw_end.
    out.stream = co_await read_stream(std::move(receiver));
    co_return out;
  }());
  EXPECT_EQ(seen.error.kind(), WorkflowErrorKind::NoHandler) << seen.error.what();
  EXPECT_TRUE(seen.stream.lifecycle("event_routed").empty());
  EXPECT_TRUE(seen.stream.saw_end);
  EXPECT_EQ(seen.snapshot->metadata.at("__input_request"), Json("kept"));
  EXPECT_EQ(seen.snapshot->run_id, snapshot.run_id);
  EXPECT_TRUE(seen.snapshot->metadata.contains(std::string(DROPPED)));
  // The policy is never set in this test, so the warning text is what shows that PickleOrError is
  // in force.
  EXPECT_EQ(records_since(from, "dropping live session refs from snapshot (PickleOrError policy, no pickler registered)")
                .size(),
            1u);
}

// ---- resume: serialized session objects ----

std::vector<std::uint8_t> last_bytes;  // what the fake deserializer was last given

// Keeps the decoded bytes in last_bytes and also puts them in the new object, so a test can check
// what the resume decoded or what the registry holds.
SerializableRef rebuild_fake(const std::vector<std::uint8_t>& bytes) {
  last_bytes = bytes;
  return std::make_shared<FakeObject>("fake", bytes);
}

SerializableRef refuse_fake(const std::vector<std::uint8_t>&) {
  // The null cause is what gives the message its "unknown error" ending. The tag named here is
  // "fake" even when the record's tag was "refused", so the report shows both.
  throw SessionRefError::serialization_failed("fake", nullptr);
}

/// A snapshot whose metadata carries `records` as its serialized session refs.
WorkflowSnapshot with_serialized(Json records) {
  WorkflowSnapshot snapshot;
  snapshot.workflow_name = "refs";
  snapshot.run_id = codec::Uuid::new_v4();
  // Stored without a check, so a test can also pass a value of the wrong shape, such as an array.
  snapshot.metadata[std::string(SERIALIZED)] = std::move(records);
  return snapshot;
}

/// Resumes `snapshot`, takes the run's registry and ends the run; or the resume's error.
std::variant<std::shared_ptr<SessionRefRegistry>, WorkflowError> resume_refs(WorkflowSnapshot snapshot,
                                                                             SessionRefDeserializers deserializers) {
  return run([](WorkflowSnapshot s, SessionRefDeserializers d)
                 -> rt::Task<std::variant<std::shared_ptr<SessionRefRegistry>, WorkflowError>> {
    try {
      WorkflowHandler handler = co_await Workflow::resume_from_snapshot(std::move(s), {}, 20s, std::move(d));
      // Taken before the abort, so the shared pointer keeps the registry usable after the handler
      // and the run are gone.
      std::shared_ptr<SessionRefRegistry> registry = handler.session_refs();
      handler.abort();
      co_return registry;
    } catch (const WorkflowError& error) {
      // Only a WorkflowError becomes a value; any other exception leaves through run and fails the
      // test.
      co_return error;
    }
  }(std::move(snapshot), std::move(deserializers)));
}

// The texts sort as KEY_A, then KEY_B, then the key_c of the report test, which relies on that
// order.
const std::string KEY_A = "00000000-0000-4000-8000-00000000000a";
const std::string KEY_B = "00000000-0000-4000-8000-00000000000b";

// Both parts are Json, so a test can give data that is not an array or a tag that is not a string.
Json record(Json data, Json tag = Json("fake")) {
  Json::Object r;
  r.insert_or_assign("data", std::move(data));
  r.insert_or_assign("type_tag", std::move(tag));
  return Json(std::move(r));
}

TEST(ResumeSessionRefs, RestoresEachRecordUnderItsKey) {
  Json::Object records;
  records.insert_or_assign(KEY_A, record(parse_json("[0,127,255]")));
  auto outcome = resume_refs(with_serialized(Json(records)), {{"fake", rebuild_fake}});
  auto registry = std::get<std::shared_ptr<SessionRefRegistry>>(outcome);
  const RegistryKey key{codec::Uuid::parse(KEY_A)};
  // Looked up under the key parsed from the record's name; an object restored under a fresh key
  // would not be found.
  const SerializableRef restored = run(registry->get_serializable(key));
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->ploven_serialize(), (std::vector<std::uint8_t>{0, 127, 255}));
  // The record carries no lifetime, so a restored entry gets this one and is not purged by the
  // next snapshot.
  EXPECT_EQ(run(registry->lifetime_of(key)), RefLifetime::UntilContextDrop);

  // A string's UTF-8 bytes are taken as they are.
  Json::Object text;
  text.insert_or_assign(KEY_A, record(Json("abc")));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SessionRefRegistry>>(
      resume_refs(with_serialized(Json(text)), {{"fake", rebuild_fake}})));
  // These are the codes of a, b and c. Had the text been taken for base64, other bytes would have
  // come out.
  EXPECT_EQ(last_bytes, (std::vector<std::uint8_t>{0x61, 0x62, 0x63}));

  // Without deserializers the records are not looked at, and the key stays in the metadata.
  Json::Object broken;
  // Neither the name nor the value is valid. With a deserializer given, such a name is an error,
  // as the next test shows.
  broken.insert_or_assign("not a key", Json(1));
  auto ignored = resume_refs(with_serialized(Json(broken)), {});
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<SessionRefRegistry>>(ignored));
  EXPECT_TRUE(run(std::get<0>(ignored)->is_empty()));
}

TEST(ResumeSessionRefs, EveryRecordThatCannotBeRestoredIsReported) {
  struct Case {
    Json value;
    // Compared as a prefix: for decoding failures it ends after the colon, so the decoder's own
    // wording is left open.
    std::string message;
  };
  // The cases go from the outside in: the metadata value, the key, the record, its two members,
  // the bytes, the tag lookup and the deserializer. 256 and -1 lie just outside the byte range of
  // 0 to 255.
  const Case cases[] = {
      {Json(Json::Array{}), "__ploven_serialized_session_refs metadata is not a JSON object"},
      {parse_json(R"({"nope":{"data":[1],"type_tag":"fake"}})"), "invalid RegistryKey 'nope'"},
      {parse_json(R"({")" + KEY_A + R"(":[1]})"), "record for key " + KEY_A + " is not an object"},
      {parse_json(R"({")" + KEY_A + R"(":{"data":[1],"type_tag":3}})"), "record for key " + KEY_A + " missing type_tag"},
      {parse_json(R"({")" + KEY_A + R"(":{"type_tag":"fake"}})"), "record for key " + KEY_A + " missing data"},
      {parse_json(R"({")" + KEY_A + R"(":{"data":256,"type_tag":"fake"}})"), "failed to decode data bytes for " + KEY_A + ": "},
      {parse_json(R"({")" + KEY_A + R"(":{"data":[256],"type_tag":"fake"}})"), "failed to decode data bytes for " + KEY_A + ": "},
      {parse_json(R"({")" + KEY_A + R"(":{"data":[-1],"type_tag":"fake"}})"), "failed to decode data bytes for " + KEY_A + ": "},
      {parse_json(R"({")" + KEY_A + R"(":{"data":[1],"type_tag":"other"}})"),
       "no registered deserializer for type_tag 'other' (key " + KEY_A + ")"},
      {parse_json(R"({")" + KEY_A + R"(":{"data":[1],"type_tag":"refused"}})"),
       "deserializer for type_tag 'refused' failed on key " + KEY_A +
           ": session ref serialization failed for type_tag fake: unknown error"},
  };
  for (const Case& c : cases) {
    // Both deserializers are present each time, so "other" fails at the lookup while "refused" is
    // found and then throws.
    auto outcome = resume_refs(with_serialized(c.value), {{"fake", rebuild_fake}, {"refused", refuse_fake}});
    ASSERT_TRUE(std::holds_alternative<WorkflowError>(outcome)) << c.message;
    const WorkflowError& error = std::get<WorkflowError>(outcome);
    ASSERT_EQ(error.kind(), WorkflowErrorKind::SessionRefsNotSerializable);
    // On a resume this list holds messages; when HardError refuses a snapshot, the same error kind
    // lists bare key texts.
    const auto& keys = error.get_if<workflow_error::SessionRefsNotSerializable>()->keys;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].substr(0, c.message.size()), c.message);
  }

  // Two bad records around a good one: both messages, in member-name order.
  const std::string key_c = "00000000-0000-4000-8000-00000000000c";
  Json::Object records;
  // Inserted as C, A, B but reported as A, then C, so the order follows the member names. C fails
  // because the number 1 is neither an array nor a string, A because its tag is a number. The
  // valid B adds no message.
  records.insert_or_assign(key_c, record(Json(1)));
  records.insert_or_assign(KEY_A, record(Json(Json::Array{Json(1)}), Json(1)));
  records.insert_or_assign(KEY_B, record(Json(Json::Array{Json(1)})));
  const WorkflowError error = std::get<WorkflowError>(resume_refs(with_serialized(Json(records)), {{"fake", rebuild_fake}}));
  const auto& keys = error.get_if<workflow_error::SessionRefsNotSerializable>()->keys;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "record for key " + KEY_A + " missing type_tag");
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means that
  // the text starts with this prefix.
  EXPECT_EQ(keys[1].rfind("failed to decode data bytes for " + key_c, 0), 0u);
}

TEST(ResumeSessionRefs, TheRegistryCapacityBoundsWhatIsRestored) {
  Json::Object records;
  std::string last;  // the last in member-name order
  // The bound is inclusive, which makes one record more than the registry can hold.
  for (std::size_t i = 0; i <= REGISTRY_CAPACITY; ++i) {
    std::string key = RegistryKey::generate().to_string();
    // Has to come before the next lines move key away. Records are restored in member-name order,
    // so the greatest key is the one that finds the registry full.
    last = std::max(last, key);
    records.insert_or_assign(std::move(key), record(Json(Json::Array{Json(1)})));
  }
  const WorkflowError error = std::get<WorkflowError>(resume_refs(with_serialized(Json(records)), {{"fake", rebuild_fake}}));
  // Exactly one message: the records before it fit, and only the last one is refused.
  EXPECT_EQ(error.get_if<workflow_error::SessionRefsNotSerializable>()->keys,
            std::vector<std::string>{"registry insert failed for " + last + ": " +
                                     SessionRefError::capacity_exceeded(REGISTRY_CAPACITY).what()});
}

}  // namespace
}  // namespace ploven::engine
