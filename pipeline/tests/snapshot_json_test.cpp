// The pipeline snapshot's JSON text: member order, optional members, float and time layouts, the
// embedded workflow snapshot, the pretty layout, and what the reader accepts and refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pipeline/error.h"
#include "pipeline/snapshot_json.h"

namespace ploven::pipeline {
namespace {

using codec::Json;

const codec::Uuid kRunId = codec::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");

// The common starting point of these tests, which then change the part they are about. The seconds
// value is 2024-05-06 07:08:09 UTC, and the single completed stage has neither usage nor cost.
PipelineSnapshot sample() {
  PipelineSnapshot snapshot;
  snapshot.pipeline_name = "etl";
  snapshot.run_id = kRunId;
  snapshot.timestamp = codec::UtcTime(1714979289, 250000000);
  snapshot.current_stage_index = 1;
  snapshot.completed_stages.push_back(StageResult{"ingest", Json(3), false, 12, std::nullopt, std::nullopt});
  snapshot.input = Json(Json::Object{{"topic", Json("x")}});
  return snapshot;
}

// Calls the writer directly with an empty string; other tests use this text as the reference for
// comparing layouts and round trips.
std::string compact(const PipelineSnapshot& snapshot) {
  std::string out;
  write_snapshot_json(snapshot, out);
  return out;
}

// Checks the error kind on behalf of each refusal case. If the text is accepted after all, the
// failure is recorded and an empty string returned, so the caller's prefix check fails too.
std::string restore_error(std::string_view text) {
  try {
    pipeline_snapshot_restore(text);
  } catch (const PipelineError& error) {
    EXPECT_EQ(error.kind(), PipelineErrorKind::Serialization);
    return error.what();
  }
  ADD_FAILURE() << "read: " << text;
  return {};
}

TEST(SnapshotJson, CompactTextInFieldOrder) {
  // Comparing the whole text pins down the member order. Absent usage and cost are left out
  // entirely, while empty lists, an empty shared state and a zero iteration are still written.
  EXPECT_EQ(compact(sample()),
            R"({"pipeline_name":"etl","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("timestamp":"2024-05-06T07:08:09.250Z","current_stage_index":1,)"
            R"("completed_stages":[{"name":"ingest","output":3,"skipped":false,"duration_ms":12}],)"
            R"("active_snapshots":[],"shared_state":{},"input":{"topic":"x"},"current_iteration":0})");
}

TEST(SnapshotJson, UsageAndCostMembers) {
  PipelineSnapshot snapshot = sample();
  StageResult& stage = snapshot.completed_stages[0];
  // Two counters are set, yet the expected text has all seven: once usage is present, its zero
  // members are written too.
  stage.usage = engine::TokenUsage{.prompt_tokens = 10, .total_tokens = 10};
  stage.cost_usd = 0.5;
  EXPECT_NE(compact(snapshot).find(R"("duration_ms":12,"usage":{"prompt_tokens":10,"completion_tokens":0,)"
                                   R"("total_tokens":10,"reasoning_tokens":0,"cached_input_tokens":0,)"
                                   R"("audio_input_tokens":0,"audio_output_tokens":0},"cost_usd":0.5})"),
            std::string::npos);

  // Whole numbers keep a ".0", so they still read as floats. 0.00001 stays in plain decimals while
  // the smaller 0.0000015 switches to an exponent. NaN and infinity have no JSON number form and
  // become null.
  const struct {
    double cost;
    const char* text;
  } costs[] = {{2.0, "2.0"},
               {0.0000015, "1.5e-6"},
               {0.00001, "0.00001"},
               {1e16, "1e+16"},
               {std::numeric_limits<double>::quiet_NaN(), "null"},
               {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : costs) {
    stage.cost_usd = c.cost;
    // The closing brace is part of the search, so "2.0" cannot match the beginning of a longer
    // number. `stage` refers into `snapshot`, which is why each new cost appears in the text.
    EXPECT_NE(compact(snapshot).find(std::string(R"("cost_usd":)") + c.text + "}"), std::string::npos) << c.text;
  }
  // A non-finite cost reads back as none.
  EXPECT_FALSE(pipeline_snapshot_restore(compact(snapshot)).completed_stages[0].cost_usd.has_value());
}

TEST(SnapshotJson, FloatsInsideValuesUseTheSignedExponent) {
  PipelineSnapshot snapshot = sample();
  // One float is the whole input and the other sits in the shared state, so both places are
  // checked. The plus sign in `1e+16` is part of the expected format.
  snapshot.input = Json(1e16);
  snapshot.shared_state["tiny"] = Json(1.5e-7);
  const std::string text = compact(snapshot);
  EXPECT_NE(text.find(R"("input":1e+16)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("tiny":1.5e-7)"), std::string::npos) << text;
}

TEST(SnapshotJson, TimestampFractions) {
  // The fraction grows in groups of digits: none for 0, three for 120000000 ns, and nine for
  // 120500 ns. The last is 120.5 microseconds, so six digits would lose the final 500 ns.
  const struct {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {{0, "07:08:09Z"}, {120000000, "07:08:09.120Z"}, {120500, "07:08:09.000120500Z"}};
  for (const auto& c : cases) {
    PipelineSnapshot snapshot = sample();
    snapshot.timestamp = codec::UtcTime(1714979289, c.nanos);
    EXPECT_NE(compact(snapshot).find(c.text), std::string::npos) << c.text;
  }
}

TEST(SnapshotJson, ActiveWorkflowSnapshotsAreEmbeddedObjects) {
  PipelineSnapshot snapshot = sample();
  engine::WorkflowSnapshot workflow;
  workflow.workflow_name = "inner";
  workflow.run_id = kRunId;
  workflow.timestamp = codec::UtcTime(1714979289, 0);
  // Bytes are written as an array of numbers under a "Bytes" tag, which tells them apart from a
  // plain JSON array in the context state.
  workflow.context_state.emplace("blob", engine::StateValue::bytes(engine::BytesWrapper({1, 2})));
  workflow.pending_events.push_back(engine::SerializedEvent{"Tick", Json(1e16), std::nullopt});
  // One entry without a branch and one with: a missing branch is written as an explicit null,
  // unlike a stage's usage and cost, which are left out.
  snapshot.active_snapshots.push_back(ActiveWorkflowSnapshot{"s", std::nullopt, workflow});
  snapshot.active_snapshots.push_back(ActiveWorkflowSnapshot{"p", "left", workflow});
  const std::string text = compact(snapshot);
  EXPECT_NE(text.find(R"({"stage_name":"s","branch_name":null,"workflow_snapshot":{"version":1,"workflow_name":"inner",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("context_state":{"blob":{"Bytes":[1,2]}})"), std::string::npos) << text;
  // The float sits inside the embedded workflow snapshot, which has to follow the same number
  // format as the pipeline's own values.
  EXPECT_NE(text.find(R"("data":1e+16,"source_step":null)"), std::string::npos) << text;

  const PipelineSnapshot back = pipeline_snapshot_restore(text);
  ASSERT_EQ(back.active_snapshots.size(), 2u);
  EXPECT_FALSE(back.active_snapshots[0].branch_name.has_value());
  EXPECT_EQ(back.active_snapshots[1].branch_name, "left");
  EXPECT_EQ(back.active_snapshots[1].workflow_snapshot.workflow_name, "inner");
  // Compares whole events, so the 1e16 payload and the missing source step have to survive the
  // round trip as well.
  EXPECT_EQ(back.active_snapshots[1].workflow_snapshot.pending_events, workflow.pending_events);
}

TEST(SnapshotJson, PrettyLayoutDiffersOnlyInWhitespace) {
  PipelineSnapshot snapshot = sample();
  // The space inside "a b" belongs to the data. It shows that whitespace within strings survives
  // when the layout is squeezed out below.
  snapshot.shared_state["k"] = Json(Json::Array{Json(1), Json("a b")});
  const std::string pretty = pipeline_snapshot_serialize(snapshot, SnapshotLayout::Pretty);
  // `rfind` with position 0 can match at the very start alone, so this is a prefix test that does
  // not search the rest of the text.
  EXPECT_EQ(pretty.rfind("{\n  \"pipeline_name\": \"etl\",\n  \"run_id\": ", 0), 0u) << pretty;
  EXPECT_NE(pretty.find("\"active_snapshots\": [],\n"), std::string::npos) << pretty;
  // Indentation is two spaces per level. The name lies inside the outer object, the list and the
  // stage object, hence six spaces.
  EXPECT_NE(pretty.find("\n      \"name\": \"ingest\",\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.back(), '\n');
  std::string squeezed;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    // Each quote that does not follow a backslash flips the state. Spaces and newlines are dropped
    // while outside a string; the quotes themselves are kept in both states.
    if (c == '"' && (i == 0 || pretty[i - 1] != '\\')) in_string = !in_string;
    if (in_string || (c != ' ' && c != '\n')) squeezed += c;
  }
  EXPECT_EQ(squeezed, compact(snapshot));
  // The pretty text has to be readable too; writing what was read in the compact layout gives the
  // same text as the original snapshot.
  EXPECT_EQ(compact(pipeline_snapshot_restore(pretty)), compact(snapshot));
}

TEST(SnapshotJson, ReadsBackWhatItWrites) {
  PipelineSnapshot snapshot = sample();
  // Combines edge values in one entry: a skipped stage with a null output that still has a cost,
  // and a token count at the 32-bit maximum.
  snapshot.completed_stages.push_back(
      StageResult{"skip", Json(), true, 0, engine::TokenUsage{.prompt_tokens = 4294967295u}, 3.0});
  snapshot.shared_state["b"] = Json("two");
  snapshot.shared_state["a"] = Json(Json::Object{{"n", Json(-1)}});
  snapshot.current_iteration = 2;
  // Values other than the defaults, such as iteration 2, matter here: a member lost in writing or
  // reading would come back as its default and fail its comparison.
  const PipelineSnapshot back = pipeline_snapshot_restore(compact(snapshot));
  EXPECT_EQ(back.pipeline_name, snapshot.pipeline_name);
  EXPECT_EQ(back.run_id, snapshot.run_id);
  EXPECT_EQ(back.timestamp, snapshot.timestamp);
  EXPECT_EQ(back.current_stage_index, 1u);
  EXPECT_EQ(back.completed_stages, snapshot.completed_stages);
  EXPECT_EQ(back.shared_state, snapshot.shared_state);
  EXPECT_EQ(back.input, snapshot.input);
  EXPECT_EQ(back.current_iteration, 2u);
}

TEST(SnapshotJson, ReaderLeniency) {
  // Other UUID forms, an offset, integers for the cost, unknown members, and the positional form with
  // its defaulted tail left off.
  const PipelineSnapshot read = pipeline_snapshot_restore(
      R"( {"pipeline_name":"p","run_id":"{00112233-4455-6677-8899-AABBCCDDEEFF}","timestamp":"2024-05-06T09:08:09+02:00",)"
      R"("current_stage_index":0,"completed_stages":[["s",null,false,5,null,3]],"active_snapshots":[],)"
      R"("shared_state":{"k":1,"k":2},"input":null,"extra":[1,{"x":2}]} )");
  // Braces and upper-case digits give the same id as the plain hyphenated form.
  EXPECT_EQ(read.run_id, kRunId);
  // 09:08:09 at an offset of +02:00 is 07:08:09 UTC, the time used in the samples.
  EXPECT_EQ(read.timestamp, codec::UtcTime(1714979289, 0));
  // The stage was given as an array, in the order name, output, skipped, duration, usage, cost.
  // Its null usage counts as none and the integer 3 becomes 3.0.
  EXPECT_EQ(read.completed_stages[0].cost_usd, 3.0);
  // A repeated key inside the shared state is accepted and the later value wins, while a repeated
  // member of the snapshot itself is refused.
  EXPECT_EQ(read.shared_state.at("k"), Json(2));
  // An explicit null is a valid input value; leaving the member out is an error.
  EXPECT_TRUE(read.input.is_null());
  EXPECT_EQ(read.current_iteration, 0u);

  // Eight elements are given in member order and the ninth, the iteration, is left off. The stage
  // inside likewise stops after its duration, without usage and cost.
  const PipelineSnapshot positional = pipeline_snapshot_restore(
      R"(["p","00112233445566778899aabbccddeeff","2024-05-06T07:08:09Z",2,[["s",1,false,0]],[],{},7])");
  EXPECT_EQ(positional.current_stage_index, 2u);
  EXPECT_EQ(positional.input, Json(7));
  EXPECT_FALSE(positional.completed_stages[0].usage.has_value());
}

TEST(SnapshotJson, ReaderRefusals) {
  // Holds the first three members in valid form, so the cases built on it fail because of what
  // follows.
  const std::string head =
      R"({"pipeline_name":"p","run_id":"00112233-4455-6677-8899-aabbccddeeff","timestamp":"2024-05-06T07:08:09Z",)";
  // The kind of message depends on the value: -1 is an integer out of range, "invalid value", but
  // 1.5 is no integer at all, "invalid type". 4294967296 is one more than a 32-bit iteration count
  // can hold. The active snapshot with two elements is refused because its third has no default,
  // unlike the tail of a stage.
  const struct {
    std::string text;
    std::string starts_with;
  } cases[] = {
      {"", "serialization error: EOF while parsing a value"},
      {"{}", "serialization error: missing field `pipeline_name`"},
      {R"({"pipeline_name":"p","timestamp":"x"})", "serialization error: "},
      {R"({"pipeline_name":"p"})", "serialization error: missing field `run_id`"},
      {head + R"("current_stage_index":0,"completed_stages":[],"active_snapshots":[],"shared_state":{}})",
       "serialization error: missing field `input`"},
      {head + R"("current_stage_index":-1,"completed_stages":[],"active_snapshots":[],"shared_state":{},"input":1})",
       "serialization error: invalid value"},
      {head + R"("current_stage_index":1.5,"completed_stages":[],"active_snapshots":[],"shared_state":{},"input":1})",
       "serialization error: invalid type"},
      {head + R"("current_stage_index":0,"completed_stages":[],"active_snapshots":[],"shared_state":{},"input":1,)"
              R"("current_iteration":4294967296})",
       "serialization error: invalid value"},
      {head + R"("current_stage_index":0,"current_stage_index":0})", "serialization error: duplicate field `current_stage_index`"},
      {head + R"("current_stage_index":0,"completed_stages":[],"active_snapshots":[["s",null]],"shared_state":{},"input":1})",
       "serialization error: invalid length 2, expected struct ActiveWorkflowSnapshot with 3 elements"},
      {head + R"("current_stage_index":0,"completed_stages":[7],"active_snapshots":[],"shared_state":{},"input":1})",
       "serialization error: invalid type: integer `7`, expected struct StageResult"},
      {R"({"pipeline_name":"p","run_id":"nope"})", "serialization error: UUID parsing failed: "},
      {head + R"("current_stage_index":0,"completed_stages":[],"active_snapshots":[],"shared_state":{},"input":1} x)",
       "serialization error: trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string message = restore_error(c.text);
    // Just the beginning is compared, since each message goes on to give the position in the text,
    // which the next check looks for.
    EXPECT_EQ(message.rfind(c.starts_with, 0), 0u) << c.text << "\n  gave: " << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

TEST(SnapshotJson, SharedStateMapOfAnyStore) {
  // An object becomes a map of its members. Any other kind of store, here an array and null, gives
  // an empty map instead of an error.
  EXPECT_EQ(shared_state_map(Json(Json::Object{{"a", Json(1)}})), (std::map<std::string, Json>{{"a", Json(1)}}));
  EXPECT_TRUE(shared_state_map(Json(Json::Array{Json(1)})).empty());
  EXPECT_TRUE(shared_state_map(Json()).empty());
}

}  // namespace
}  // namespace ploven::pipeline
