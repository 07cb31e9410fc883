/*
 * Checks the JSON form of workflow histories in both directions, first for event kinds alone and
 * then for whole histories. The kind tests go through three small helpers that read a kind, write
 * a kind, or return the text of a refusal. Round trips compare the text written before and after a
 * read. Kind refusals are compared as whole messages, while refusals of whole histories are
 * searched for a fragment, since those messages may also carry a line and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/codec/json.h"
#include "telemetry/history.h"
#include "telemetry/history_content.h"

namespace ploven::telemetry {
namespace {

using codec::Json;

// Reads in two steps, from text to a generic Content and from that to the kind. With the whole
// value in hand, the tag need not come first in the object.
HistoryEventKind kind_from(std::string_view json) {
  codec::JsonReader in(json);
  const Content content = read_content(in);
  return read_history_kind(content, Medium::JsonText);
}

std::string kind_json(const HistoryEventKind& kind) {
  codec::JsonWriter out;
  write_history_kind(out, kind);
  return std::move(out).take();
}

// Turns the outcome into a string so that refused and accepted input fit the same comparison. Only
// HistoryReadError is caught; another exception type leaves the helper and fails the test.
std::string refusal(std::string_view json) {
  try {
    kind_from(json);
  } catch (const HistoryReadError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(HistoryKind, EveryKindRoundTripsThroughItsJsonForm) {
  // Holds the fifteen kinds, with EventReceived twice to cover an absent and a present source
  // step. 4294967295 is the largest 32-bit counter. The list is kept by hand, so a new kind is
  // covered only once it is added here.
  const HistoryEventKind kinds[] = {
      history::WorkflowStarted{Json(Json::Object{{"b", 1}, {"a", Json()}})},
      history::EventReceived{"E", std::nullopt},
      history::EventReceived{"E", "s"},
      history::StepDispatched{"s", "E"},
      history::StepCompleted{"s", 5, "Out"},
      history::StepFailed{"s", "boom", 7},
      history::LlmCallStarted{"openai", "gpt"},
      history::LlmCallCompleted{"openai", "gpt", 1, 2, 4294967295u, 9},
      history::LlmCallFailed{"openai", "gpt", "e", 3},
      history::WorkflowPaused{PauseReason::InputRequired, 2},
      history::WorkflowResumed{},
      history::InputRequested{"r", "why?"},
      history::InputReceived{"r"},
      history::WorkflowCompleted{42},
      history::WorkflowFailed{"e", 1},
      history::WorkflowTimedOut{5000},
  };
  for (const HistoryEventKind& kind : kinds) {
    const std::string text = kind_json(kind);
    EXPECT_EQ(kind_json(kind_from(text)), text);
  }
  // The round trip would also pass if writer and reader agreed on a wrong field name, so these
  // literals pin the exact text: the tag first, an absent source step as null, and a kind without
  // fields as its tag alone.
  EXPECT_EQ(kind_json(history::EventReceived{"E", std::nullopt}), R"({"type":"EventReceived","event_type":"E","source_step":null})");
  EXPECT_EQ(kind_json(history::WorkflowResumed{}), R"({"type":"WorkflowResumed"})");
  EXPECT_EQ(kind_json(history::WorkflowPaused{PauseReason::Manual, 0}),
            R"({"type":"WorkflowPaused","reason":"Manual","pending_count":0})");
}

TEST(HistoryKind, ReadsTheTagAnywhereAndThePositionalForm) {
  // The tag comes last here and `extra` belongs to no field of the kind: the read skips it, array
  // and all, and the output puts the tag first.
  EXPECT_EQ(kind_json(kind_from(R"({"elapsed_ms":5,"extra":[1],"type":"WorkflowTimedOut"})")),
            R"({"type":"WorkflowTimedOut","elapsed_ms":5})");
  // In the positional form the first element is the tag and the rest are the fields in order, so a
  // kind without fields is an array of one.
  EXPECT_EQ(kind_json(kind_from(R"(["WorkflowTimedOut",5000])")), R"({"type":"WorkflowTimedOut","elapsed_ms":5000})");
  EXPECT_EQ(kind_json(kind_from(R"(["WorkflowResumed"])")), R"({"type":"WorkflowResumed"})");
  // A missing `source_step` reads as absent and is written back as null.
  EXPECT_EQ(kind_json(kind_from(R"({"type":"EventReceived","event_type":"E"})")),
            R"({"type":"EventReceived","event_type":"E","source_step":null})");
  // Null is a value of its own for `input`, so it is accepted here, while leaving the key out is
  // refused in the next test.
  EXPECT_EQ(kind_json(kind_from(R"({"type":"WorkflowStarted","input":null})")), R"({"type":"WorkflowStarted","input":null})");
  // A pause reason may also be a map with the reason as its single key and null or an empty object
  // as the value. It is written back as a plain string.
  EXPECT_EQ(kind_json(kind_from(R"({"type":"WorkflowPaused","reason":{"InputRequired":null},"pending_count":1})")),
            R"({"type":"WorkflowPaused","reason":"InputRequired","pending_count":1})");
  EXPECT_EQ(kind_json(kind_from(R"({"type":"WorkflowPaused","reason":{"Manual":{}},"pending_count":1})")),
            R"({"type":"WorkflowPaused","reason":"Manual","pending_count":1})");
}

TEST(HistoryKind, RefusalsNameWhatIsWrong) {
  // Lengths of the positional form are counted without the tag: ["WorkflowTimedOut"] has length 0
  // and ["WorkflowTimedOut",5000,6000] has length 2. Too few elements name the struct variant, too
  // many only the sequence. Numbers are not converted to fit, so 1.0 is refused for an integer
  // field although it is whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"WorkflowResumed","type":"WorkflowResumed"})", "duplicate field `type`"},
      {R"({"elapsed_ms":1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"("WorkflowResumed")", "invalid type: string \"WorkflowResumed\", expected internally tagged enum HistoryEventKind"},
      {R"(null)", "invalid type: unit value, expected internally tagged enum HistoryEventKind"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"stepCompleted"})",
       "unknown variant `stepCompleted`, expected one of `WorkflowStarted`, `EventReceived`, `StepDispatched`, "
       "`StepCompleted`, `StepFailed`, `LlmCallStarted`, `LlmCallCompleted`, `LlmCallFailed`, `WorkflowPaused`, "
       "`WorkflowResumed`, `InputRequested`, `InputReceived`, `WorkflowCompleted`, `WorkflowFailed`, "
       "`WorkflowTimedOut`"},
      {R"({"type":"StepCompleted","step_name":"s","duration_ms":1})", "missing field `output_type`"},
      {R"({"type":"WorkflowStarted"})", "missing field `input`"},
      {R"({"type":"WorkflowStarted","input":1,"input":2})", "duplicate field `input`"},
      {R"({"type":"WorkflowCompleted","duration_ms":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"WorkflowCompleted","duration_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"WorkflowPaused","reason":"Manual","pending_count":-1})", "invalid value: integer `-1`, expected usize"},
      {R"(["LlmCallCompleted","p","m",4294967296,0,0,0])", "invalid value: integer `4294967296`, expected u32"},
      {R"(["WorkflowTimedOut"])", "invalid length 0, expected struct variant HistoryEventKind::WorkflowTimedOut with 1 element"},
      {R"(["WorkflowTimedOut",5000,6000])", "invalid length 2, expected 1 element in sequence"},
      {R"(["WorkflowResumed",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["StepCompleted","s"])", "invalid length 1, expected struct variant HistoryEventKind::StepCompleted with 3 elements"},
      {R"({"type":"WorkflowPaused","reason":"manual","pending_count":1})",
       "unknown variant `manual`, expected `Manual` or `InputRequired`"},
      {R"({"type":"WorkflowPaused","reason":{},"pending_count":1})", "invalid value: map, expected map with a single key"},
      {R"({"type":"WorkflowPaused","reason":5,"pending_count":1})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":"WorkflowPaused","reason":{"Manual":1},"pending_count":1})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"InputReceived","request_id":null})", "invalid type: unit value, expected a string"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(refusal(json), message) << json;
  // One below the 4294967296 refused above, which shows that the upper bound itself is allowed.
  EXPECT_EQ(refusal(R"(["LlmCallCompleted","p","m",4294967295,0,0,0])"), "accepted");
}

TEST(History, PushNumbersEventsByTheirCountAndRoundTripsThroughJson) {
  WorkflowHistory history{codec::Uuid(), "demo", {}};
  history.push(history::WorkflowStarted{Json(Json::Object{{"q", "hi"}})});
  history.push(history::WorkflowCompleted{42});
  ASSERT_EQ(history.events.size(), 2u);
  // The second event carries 1, the number of events that were there before it.
  EXPECT_EQ(history.events[1].sequence, 1u);
  const std::string text = history_to_json(history);
  // None of the strings given here contains a space, so one found in the text would come from the
  // layout. A test value with a space would break this check.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(history_to_json(history_from_json(text)), text);
  EXPECT_EQ(history_to_json(WorkflowHistory{codec::Uuid(), "", {}}),
            R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"","events":[]})");
}

TEST(History, TimestampsKeepEveryNanosecondAndOffsetsBecomeUtc) {
  // The fraction is written with no digits, three, six or nine, whichever is the shortest that
  // loses nothing: 120000000 ns gives .120 and 123456000 ns gives .123456.
  const std::pair<std::uint32_t, std::string_view> fractions[] = {
      {0, "2024-01-02T03:04:05Z"},
      {120000000, "2024-01-02T03:04:05.120Z"},
      {123456000, "2024-01-02T03:04:05.123456Z"},
      {123456789, "2024-01-02T03:04:05.123456789Z"}};
  for (const auto& [nanos, text] : fractions) {
    // 1704164645 seconds after the Unix epoch is 2024-01-02T03:04:05Z, the whole-second part
    // shared by the four texts.
    WorkflowHistory history{codec::Uuid(), "w", {{codec::UtcTime(1704164645, nanos), 7, history::WorkflowResumed{}}}};
    const std::string json = history_to_json(history);
    // Each text ends in Z, so a fraction written with more digits than expected would not match.
    EXPECT_NE(json.find(text), std::string::npos) << json;
    EXPECT_EQ(history_from_json(json).events[0].timestamp, history.events[0].timestamp);
  }
  // The run id has no hyphens here and the event is positional: timestamp, sequence, kind.
  // 05:04:05 at +02:00 becomes 03:04:05Z, and the sequence stays 9 although the event is first, so
  // reading does not renumber.
  const WorkflowHistory shifted = history_from_json(
      R"({"run_id":"00000000000000000000000000000000","workflow_name":"w","events":[["2024-01-02T05:04:05+02:00",9,["WorkflowResumed"]]]})");
  EXPECT_EQ(shifted.events[0].timestamp.to_rfc3339_z(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(shifted.events[0].sequence, 9u);
}

TEST(History, JsonRefusalsCarryTheirPosition) {
  // Some fragments include the position and others stop before it; the one for `duration_ms` fixes
  // the line but leaves the column open.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `run_id` at line 1 column 2"},
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","run_id":"x"})", "duplicate field `run_id`"},
      {R"({"run_id":"xyz","workflow_name":"w","events":[]})", "UUID parsing failed: "},
      {R"(["00000000-0000-0000-0000-000000000000","w"])", "invalid length 2, expected struct WorkflowHistory with 3 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct WorkflowHistory"},
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[{"timestamp":"nope","sequence":1,"kind":["WorkflowResumed"]}]})",
       "input contains invalid characters"},
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[{"timestamp":"2024-01-02T03:04:05Z","sequence":1,"kind":{"type":"WorkflowCompleted"}}]})",
       "missing field `duration_ms` at line 1 column "},
      {R"({"run_id":"00000000-0000-0000-0000-000000000000","workflow_name":"w","events":[]} x)", "trailing characters"},
  };
  for (const auto& [json, message] : cases) {
    try {
      history_from_json(json);
      // Reached only when the read did not throw. It records a failure without ending the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted " << json;
    } catch (const codec::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace ploven::telemetry
