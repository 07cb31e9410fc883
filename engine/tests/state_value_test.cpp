/*
 * Checks the value type kept in workflow state: its three kinds, the JSON form each is written in,
 * and the errors for input that does not fit. Writing wraps a value in an object whose single
 * member names the kind, and reading takes that object apart again, so the tests cover each
 * direction and then the round trip. The last test fixes the stored numbers of the session pause
 * policies and the default snapshot version. The tests share no state.
 */
#include "engine/state/state_value.h"

#include <gtest/gtest.h>

#include "engine/snapshot/snapshot.h"

namespace ploven::engine {
namespace {

using codec::Json;

TEST(StateValue, KindsAndAccessorsAgree) {
  const StateValue values[] = {StateValue::json(Json(1)), StateValue::bytes(BytesWrapper({1, 2})),
                               StateValue::native(BytesWrapper({3}))};
  const char* kinds[] = {"json", "bytes", "native"};
  // The index stands for the kind, so in each round exactly one predicate is true and one accessor
  // is not null.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(values[i].kind_text(), kinds[i]);
    EXPECT_EQ(values[i].is_json(), i == 0);
    EXPECT_EQ(values[i].is_bytes(), i == 1);
    EXPECT_EQ(values[i].is_native(), i == 2);
    EXPECT_EQ(values[i].as_json() != nullptr, i == 0);
    EXPECT_EQ(values[i].as_bytes() != nullptr, i == 1);
    EXPECT_EQ(values[i].as_native() != nullptr, i == 2);
  }
}

TEST(StateValue, SerializedFormInJson) {
  EXPECT_EQ(codec::to_json_string(state_value_to_json(StateValue::bytes(BytesWrapper({1, 255})))),
            R"({"Bytes":[1,255]})");
  EXPECT_EQ(codec::to_json_string(state_value_to_json(StateValue::native(BytesWrapper()))), R"({"Native":[]})");
  // The input has b before a and the output has a first: members are written in name order.
  EXPECT_EQ(codec::to_json_string(state_value_to_json(StateValue::json(codec::parse_json(R"({"b":1,"a":[true]})")))),
            R"({"Json":{"a":[true],"b":1}})");
}

TEST(StateValue, ReadsItsOwnSerializedFormBack) {
  const StateValue values[] = {StateValue::json(codec::parse_json(R"({"x":[1,-2,1.5,null]})")),
                               StateValue::bytes(BytesWrapper({0, 127, 255})), StateValue::native(BytesWrapper())};
  // Covers negative, fractional and null JSON, both ends of the byte range and an empty payload.
  for (const auto& value : values) EXPECT_EQ(state_value_from_json(state_value_to_json(value)), value);
}

TEST(StateValue, ReadsAStringPayloadAsItsUtf8Bytes) {
  EXPECT_EQ(state_value_from_json(codec::parse_json(R"({"Native":"ab"})")), StateValue::native(BytesWrapper({'a', 'b'})));
  // One character but two bytes, since U+00E9 is C3 A9 in UTF-8.
  EXPECT_EQ(state_value_from_json(codec::parse_json(R"({"Bytes":"é"})")), StateValue::bytes(BytesWrapper({0xC3, 0xA9})));
}

TEST(StateValue, RefusesMalformedSerializedForms) {
  struct Case {
    const char* json;
    const char* fault;
  };
  // Variant names are case-sensitive, so `json` is unknown. An empty object, two members and a
  // bare string all fail the single-key rule.
  const Case cases[] = {
      {R"({"Bytes":[256]})", "out of range"},
      {R"({"Bytes":[-1]})", "out of range"},
      {R"({"Bytes":[1.5]})", "expected an integer"},
      {R"({"Bytes":[true]})", "expected an integer"},
      {R"({"Bytes":7})", "expected an array"},
      {R"({"json":1})", "unknown variant `json`, expected one of `Json`, `Bytes`, `Native`"},
      {R"({})", "single key"},
      {R"({"Json":1,"Bytes":[]})", "single key"},
      {R"("Json")", "single key"},
  };
  for (const auto& c : cases) {
    try {
      state_value_from_json(codec::parse_json(c.json));
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const StateValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << c.json << ": " << e.what();
    }
  }
}

TEST(SessionPausePolicy, StoredValuesAndNames) {
  EXPECT_EQ(session_pause_policy_from_value(0), SessionPausePolicy::PickleOrError);
  EXPECT_EQ(session_pause_policy_from_value(3), SessionPausePolicy::HardError);
  // One past the highest stored value gives nullopt, not an exception.
  EXPECT_EQ(session_pause_policy_from_value(4), std::nullopt);
  EXPECT_EQ(session_pause_policy_name(SessionPausePolicy::PickleOrSerialize), "PickleOrSerialize");
  EXPECT_EQ(WorkflowSnapshot{}.version, 1u);
}

}  // namespace
}  // namespace ploven::engine
