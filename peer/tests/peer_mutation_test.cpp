// What a broken or hostile peer may send: mutated response records, compact and JSON, must decode to a
// value or fail with the reader's own error.

#include <gtest/gtest.h>

#include "platform/testing/remote/mutation.h"
#include "net/compact.h"
#include "peer/http_client.h"
#include "peer/wire.h"
#include "platform/codec/json.h"

namespace ploven::peer {
namespace {

// Both maps and both optionals are filled, so mutations can reach every branch of the response
// decoder.
TEST(PeerMutation, CompactResponsesDecodeOrFailCleanly) {
  SubWorkflowResponse response;
  response.state_json = {{"k", "{\"a\":1}"}};
  response.result_json = "[1,2]";
  response.remote_refs = {{codec::Uuid::new_v4(), {"node", "tag", 1700000000000}}};
  response.error = "boom";
  ploven::testing::Mutator mutator(11);
  for (const std::string& input : mutator.text_mutations(encode(response), 3000)) {
    ploven::testing::expect_clean<net::CompactError>([](std::string_view in) { decode_sub_workflow_response(in); }, input);
  }
  for (const std::string& input : mutator.text_mutations(encode(DerefResponse{1, "payload"}), 500)) {
    ploven::testing::expect_clean<net::CompactError>([](std::string_view in) { decode_deref_response(in); }, input);
    // The same bytes also go to the release decoder. Even unmutated they are invalid there: after
    // version 1 comes the payload's length, 7, where a boolean must be 0 or 1.
    ploven::testing::expect_clean<net::CompactError>([](std::string_view in) { decode_release_response(in); }, input);
  }
}

TEST(PeerMutation, JsonResponsesDecodeOrFailCleanly) {
  // The value of "k" is the text {} written as an array of byte values, 123 and 125.
  const std::string sub_workflow =
      R"({"envelope_version":1,"state_json":{"k":[123,125]},"result_json":"[1]","remote_refs":{)"
      R"("0123456789abcdef0123456789abcdef":{"origin_node_id":"o","type_tag":"t","created_at_epoch_ms":3}},"error":null})";
  ploven::testing::Mutator mutator(12);
  for (const std::string& input : mutator.json_mutations(sub_workflow, 3000)) {
    ploven::testing::expect_clean<codec::JsonError>([](std::string_view in) { sub_workflow_response_from_json(in); }, input);
  }
  for (const std::string& input : mutator.json_mutations(R"({"envelope_version":1,"payload":[104,105]})", 500)) {
    ploven::testing::expect_clean<codec::JsonError>([](std::string_view in) { deref_response_from_json(in); }, input);
  }
  for (const std::string& input : mutator.json_mutations(R"({"error":"no such ref"})", 300)) {
    ploven::testing::expect_clean<codec::JsonError>([](std::string_view in) { error_body_from_json(in); }, input);
  }
}

TEST(PeerHttpJson, ReadsBothFormsAndRefusesBrokenRecords) {
  // A record may also be an array, its fields taken by position. The reader passes version 7
  // through without judging it.
  EXPECT_EQ(release_response_from_json(R"([7,true])").envelope_version, 7u);
  // Fields may come in any order, the unknown "x" is skipped, and a payload given as text yields
  // its UTF-8 bytes.
  EXPECT_EQ(deref_response_from_json(R"({"payload":"hé","envelope_version":1,"x":{}})").payload, "h\xC3\xA9");
  // Leaving out error reads as no error, whereas result_json has to be there, if only as null.
  const SubWorkflowResponse response = sub_workflow_response_from_json(
      R"({"envelope_version":1,"state_json":{},"result_json":null,"remote_refs":{}})");
  EXPECT_FALSE(response.result_json);
  EXPECT_FALSE(response.error);
  // Turns the outcome into text: the error's message, or "decoded" on success, which the cases
  // expecting a refusal compare against.
  const auto message = [](auto read, std::string_view text) {
    try {
      read(text);
      return std::string("decoded");
    } catch (const codec::JsonError& error) {
      return std::string(error.what());
    }
  };
  // Comparing rfind at position 0 with 0 is a prefix test, so the message may go on after the
  // quoted part.
  EXPECT_EQ(message(sub_workflow_response_from_json, R"({"envelope_version":1,"state_json":{},"remote_refs":{}})")
                .rfind("missing field `result_json`", 0), 0u);
  EXPECT_EQ(message(release_response_from_json, R"({"released":true,"released":true,"envelope_version":1})")
                .rfind("duplicate field `released`", 0), 0u);
  // A state value must be an array of bytes; the text form that a dereference payload accepts is
  // refused here.
  EXPECT_NE(message(sub_workflow_response_from_json,
                    R"({"envelope_version":1,"state_json":{"k":"text"},"result_json":null,"remote_refs":{}})"),
            "decoded");
  // 256 is one more than a byte can hold.
  EXPECT_NE(message(deref_response_from_json, R"({"envelope_version":1,"payload":[256]})"), "decoded");
  // The array form needs both fields, so a lone version is refused.
  EXPECT_NE(message(release_response_from_json, R"([1])"), "decoded");
  // The input JSON is sent as byte values, so {} becomes [123,125], while the quote in the
  // workflow name is escaped as ordinary JSON text.
  EXPECT_EQ(sub_workflow_request_json(SubWorkflowRequest{1, "e\"tl", {"a"}, "{}", 5}),
            R"({"envelope_version":1,"workflow_name":"e\"tl","step_ids":["a"],"input_json":[123,125],"timeout_secs":5})");
}

}  // namespace
}  // namespace ploven::peer
