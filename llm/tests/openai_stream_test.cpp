// The server-sent-event reader and the OpenAI stream chunks, fed in every split of the body.

#include <gtest/gtest.h>

#include "llm/providers/openai/openai_format.h"
#include "llm/providers/hosted/sse.h"
#include "llm/tests/support/trace_capture.h"
#include "llm/types/response_codec.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::JsonObject;

// One item of a stream: the chunk's compact JSON form, or "error: " and the error text.
std::string item_text(const StreamChunk& chunk) { return codec::to_json_text(chunk); }

// Feeds `body` in pieces cut at `cuts` and collects every item, then the end-of-body item.
std::vector<std::string> read_stream(std::string_view body, const std::vector<std::size_t>& cuts) {
  // One reader is used for the whole body, because half lines, half characters and open tool calls
  // must carry over from one piece to the next.
  OaiStreamReader reader;
  std::vector<std::string> items;
  const auto drain = [&] {
    // An error is recorded as an item and the loop asks again. This ends only because the reader
    // moves past a bad line before it throws; if it stayed there, the loop would run forever.
    for (;;) {
      try {
        auto chunk = reader.next();
        if (!chunk) return;
        items.push_back(item_text(*chunk));
      } catch (const ServiceError& e) {
        items.push_back(std::string("error: ") + e.what());
      }
    }
  };
  std::size_t from = 0;
  // The cuts must be in rising order and lie within the body, since each piece runs from the
  // previous cut to this one.
  for (std::size_t cut : cuts) {
    reader.feed(body.substr(from, cut - from));
    drain();
    from = cut;
  }
  reader.feed(body.substr(from));
  drain();
  // At the end of the body the reader may still hold tool calls that no finish reason or [DONE]
  // has released; they come out here as one last chunk.
  if (auto last = reader.finish()) items.push_back(item_text(*last));
  return items;
}

// The items of `body` read whole, checked to be the same for every single cut and for byte-by-byte feeding.
std::vector<std::string> read_every_way(std::string_view body) {
  const auto whole = read_stream(body, {});
  // The body is read again for each cut, so the work grows with the square of its length. Keep the
  // bodies given to this function short.
  for (std::size_t cut = 1; cut < body.size(); ++cut) EXPECT_EQ(read_stream(body, {cut}), whole) << "cut at " << cut;
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  EXPECT_EQ(read_stream(body, every), whole);
  return whole;
}

TEST(SseReader, LinesEventsAndIds) {
  SseReader reader;
  const auto events = reader.feed_events(
      ": comment\r\nevent: message_start\r\nid: 7\r\ndata: {\"a\":1}  \r\ndata:{\"skipped\":1}\r\nretry: 10\n"
      "data: second\n\ndata: third\rstill third\n  data: [DONE]\ndata: partial");
  // Each data line gives an event of its own, without waiting for a blank line. The event name
  // lasts until the blank line, while the id lives on after it. "data:" without a space is
  // skipped, spaces around a line are trimmed, and a lone carriage return does not end a line.
  EXPECT_EQ(events, (std::vector<SseEvent>{{"message_start", "{\"a\":1}", "7"},
                                           {"message_start", "second", "7"},
                                           {"", "third\rstill third", "7"},
                                           {"", "[DONE]", "7"}}));
  // The last line has no line break yet, so its 13 bytes stay in the buffer and give no event.
  EXPECT_EQ(reader.pending_bytes(), std::string_view("data: partial").size());
}

TEST(SseReader, CharactersSplitAcrossChunksAreKeptWhole) {
  // The characters take two, four and three bytes, so the cuts below fall at each possible place
  // inside them.
  const std::string body = "data: caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\n";
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    SseReader reader;
    reader.feed(body.substr(0, cut));
    // The line break is the last byte of the body, so no cut leaves a complete line in the first
    // piece.
    EXPECT_FALSE(reader.next());
    reader.feed(body.substr(cut));
    const auto event = reader.next();
    ASSERT_TRUE(event) << cut;
    EXPECT_EQ(event->data, "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC") << cut;
  }
  // Truly invalid bytes become U+FFFD, also when a held-back start is not continued.
  SseReader reader;
  // The literal is split before the b because b is a hex digit and would otherwise be read as part
  // of \xFF. The last two bytes begin a three-byte character and are held back; the x that follows
  // does not continue them, so together they become a single U+FFFD.
  reader.feed("data: a\xFF" "b\xE2\x82");
  reader.feed("x\n");
  EXPECT_EQ(reader.next()->data, "a\xEF\xBF\xBD" "b\xEF\xBF\xBDx");
}

TEST(SseReader, LongLinesAreRefusedOnceAndReadingGoesOn) {
  // The limit is 16 bytes and the first piece has 22 with no line break, so the line is refused
  // before its end is seen.
  SseReader reader(16);
  reader.feed("data: 0123456789abcdef");
  EXPECT_THROW(reader.next(), SseLineTooLong);
  // The rest of the refused line is dropped up to its line break without a second error. Then
  // "data: ok" is read as usual.
  reader.feed("more of the same line\ndata: ok\n");
  EXPECT_EQ(reader.next()->data, "ok");
  EXPECT_FALSE(reader.next());
}

TEST(SseReader, ManyEventsInOneBufferCostLinearTime) {
  std::string body;
  // About 1.6 MB in one buffer. No time is measured, but a reader that moved the remaining bytes
  // after each event would do quadratic work and make this test very slow.
  for (int i = 0; i < 200000; ++i) body += "data: x\n";
  SseReader reader;
  reader.feed(body);
  std::size_t count = 0;
  while (reader.next()) ++count;
  EXPECT_EQ(count, 200000u);
  EXPECT_EQ(reader.pending_bytes(), 0u);
}

TEST(OaiStream, TextDeltasFinishAndDone) {
  const auto items = read_every_way(
      "data: {\"id\":\"1\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9\"}},{\"delta\":{\"content\":\"ignored\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":null,\"reasoning_content\":\"r\",\"citations\":[\"https://c\"]}}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1}}\n\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\r\n\r\n"
      "data:  [DONE]  \n\n");
  // Six data lines give four items. The line with empty choices gives none, and neither does
  // [DONE] after a finish reason. An empty content is kept as an empty delta, while a null one
  // leaves the delta out. The second choice is ignored.
  EXPECT_EQ(items, (std::vector<std::string>{
                       R"({"delta":"","tool_calls":[],"citations":[],"artifacts":[]})",
                       R"({"delta":"hé","tool_calls":[],"citations":[],"artifacts":[]})",
                       R"({"tool_calls":[],"reasoning_delta":"r","citations":[{"url":"https://c","metadata":"https://c"}],"artifacts":[]})",
                       R"({"tool_calls":[],"finish_reason":"length","citations":[],"artifacts":[]})",
                   }));
  // Without an earlier finish reason, [DONE] ends the answer with "stop".
  EXPECT_EQ(read_stream("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: [DONE]\n", {}).back(),
            R"({"tool_calls":[],"finish_reason":"stop","citations":[],"artifacts":[]})");
}

// Fragments are sorted by index, so call 0 can go on after call 1 has started: {"q": and "café"}
// are joined although [1] arrives between them.
TEST(OaiStream, ToolCallFragmentsAreJoinedAndHandedOutWhole) {
  const auto items = read_every_way(
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"get\",\"arguments\":\"\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"c2\",\"function\":{\"name\":\"put\",\"arguments\":\"[1]\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"caf\xC3\xA9\\\"}\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"function\":{\"arguments\":\"{}\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n"
      "data: [DONE]\n");
  // Five fragments and the finish give an item each; the fragments' items are empty, so a caller
  // never sees a half-built call.
  ASSERT_EQ(items.size(), 6u);
  const std::string empty = R"({"tool_calls":[],"citations":[],"artifacts":[]})";
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(items[i], empty) << i;
  // Index 2 had arguments but neither an id nor a name, and it is left out.
  EXPECT_EQ(items[5],
            R"({"tool_calls":[{"id":"c1","name":"get","arguments":{"q":"café"}},{"id":"c2","name":"put","arguments":[1]}],)"
            R"("finish_reason":"tool_calls","citations":[],"artifacts":[]})");
}

TEST(OaiStream, ToolCallsEndAtDoneOrAtTheEndOfTheBody) {
  // These fragments have no index and no id, and both are added to the same call. A name is enough
  // for it to be handed out, with an empty id.
  const std::string call =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\":1}\"}}]}}]}\n";
  EXPECT_EQ(read_stream(call + "data: [DONE]\n", {}).back(),
            R"({"tool_calls":[{"id":"","name":"f","arguments":{"a":1}}],"finish_reason":"stop","citations":[],"artifacts":[]})");
  // The [DONE line is cut off and never becomes an event, so the call comes from finish() and,
  // unlike above, has no finish reason.
  EXPECT_EQ(read_stream(call + "data: {\"choices\":[{\"delta\":{}}]}\ndata: [DONE", {}).back(),
            R"({"tool_calls":[{"id":"","name":"f","arguments":{"a":1}}],"citations":[],"artifacts":[]})");
  // Calls that all say index 0 are told apart by their ids; a cut-off call has null arguments.
  const auto same_index = read_stream(
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}},"
      "{\"index\":0,\"id\":\"b\",\"function\":{\"name\":\"g\",\"arguments\":\"{\\\"x\"}}]},\"finish_reason\":\"tool_calls\"}]}\n",
      {});
  EXPECT_EQ(same_index.back(),
            R"({"tool_calls":[{"id":"a","name":"f","arguments":{}},{"id":"b","name":"g","arguments":null}],)"
            R"("finish_reason":"tool_calls","citations":[],"artifacts":[]})");
}

TEST(OaiStream, UnreadableLinesAreErrorsAndReadingGoesOn) {
  // Each line is parsed by itself: an object broken over two data lines gives two errors, not one
  // joined chunk. Null is refused for choices, delta and tool_calls, but accepted for index, id,
  // function and finish_reason.
  const auto items = read_stream(
      "data: {\"choices\":[{\"delta\":\ndata: {\"x\":1}}]}\n"
      "data: {\"error\":{\"message\":\"overloaded\"}}\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":null}}]}\n"
      "data: {\"choices\":null}\n"
      "data: {\"choices\":[{\"delta\":null}]}\n"
      "data: {\"choices\":[]} x\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\",\"tool_calls\":[{\"index\":null,\"id\":null,\"function\":null}]},\"finish_reason\":null}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"cut",
      {});
  const std::string prefix = "error: completion error: stream error: failed to parse SSE chunk: ";
  // Seven errors and one good chunk. The last line has no line break, so it gives neither an item
  // nor an error.
  EXPECT_EQ(items, (std::vector<std::string>{
                       prefix + "EOF while parsing a value at line 1 column 21",
                       prefix + "missing field `choices` at line 1 column 7",
                       prefix + "missing field `choices` at line 1 column 34",
                       prefix + "invalid type: unit value, expected a sequence at line 1 column 39",
                       prefix + "invalid type: unit value, expected a sequence at line 1 column 15",
                       prefix + "invalid type: unit value, expected struct OaiStreamDelta at line 1 column 25",
                       prefix + "trailing characters at line 1 column 16",
                       R"({"delta":"ok","tool_calls":[],"citations":[],"artifacts":[]})",
                   }));
  std::size_t warned = 0;
  for (const auto& e : testing::trace_capture().events()) {
    // Each of the seven error items above must also leave one warning, picked out of the captured
    // events by target and message.
    if (e.target == kSseTarget && e.message == "failed to parse OpenAI SSE chunk") ++warned;
  }
  EXPECT_EQ(warned, 7u);
}

}  // namespace
}  // namespace ploven::llm::providers
