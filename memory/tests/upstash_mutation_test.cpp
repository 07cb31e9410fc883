// The Upstash backend fed with mutations of the REST replies it reads (command results, pipeline replies
// and the stored entries inside them): every operation gives a value or a MemoryError. A canned
// transport answers each command at once, so thousands of replies take well under a second.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/http/http.h"
#include "platform/testing/remote/mutation.h"
#include "memory/backends/key_value.h"
#include "memory/backends/upstash.h"
#include "memory/error.h"
#include "memory/tests/support/fixtures.h"
#include "platform/codec/json.h"
#include "platform/runtime/runtime.h"

namespace ploven::memory {
namespace {

using ploven::testing::expect_clean;
using ploven::testing::Mutator;

constexpr std::size_t kMutations = 2000;

// Answers each POST from a table by the command's name ("pipeline" for the pipeline URL).
class CannedClient final : public http::HttpClient {
 public:
  std::map<std::string, std::string> replies;

  std::string debug() const override { return "CannedClient"; }
  rt::Task<http::HttpResponse> send(http::HttpRequest request) override {
    std::string name = "pipeline";
    if (!request.url.ends_with("/pipeline")) name = codec::parse_json(*request.body).as_array().front().as_string();
    co_return http::HttpResponse{200, {}, replies.at(name)};
  }
  rt::Task<http::HttpStreamingResponse> send_streaming(http::HttpRequest) override {
    throw ServiceError::request("not used");
    co_return http::HttpStreamingResponse{};
  }
};

std::string result_of(const codec::Json& value) { return codec::to_json_string(codec::Json(codec::JsonObject{{"result", value}})); }

// `text` as a JSON string with its bytes as they are (invalid UTF-8 stays invalid, as a broken server
// would send it).
std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

struct Fixture {
  std::shared_ptr<CannedClient> client = std::make_shared<CannedClient>();
  UpstashBackend backend{"http://127.0.0.1:1/db", "token", "p:", client};
  std::string stored = key_value::write_entry(testing::entry("a", {"b1", "b2"}, codec::parse_json(R"({"k": [1, "v"]})")));

  Fixture() {
    client->replies = {
        {"GET", result_of(stored)},
        {"SMEMBERS", result_of(codec::Json::Array{"a", "b"})},
        {"SUNION", result_of(codec::Json::Array{"a", "b"})},
        {"MGET", result_of(codec::Json::Array{stored, nullptr, stored})},
        {"SCARD", result_of(3)},
        // Four commands for each write below: put and remove of an entry with two bands.
        {"pipeline", R"([{"result":"OK"},{"result":1},{"result":1},{"result":0}])"},
    };
  }

  // Every operation, each failing cleanly or not at all.
  void run_all() {
    const auto op = [&](auto task) {
      try {
        rt::block_on(std::move(task));
      } catch (const MemoryError&) {
      }
    };
    op(backend.get("a"));
    op(backend.list());
    op(backend.len());
    op(backend.search_by_bands({"b1", "b2"}, 10));
    op(backend.put(testing::entry("a", {"b1", "b2"})));
    op(backend.remove("a"));
  }
};

TEST(UpstashMutation, CommandReplies) {
  Fixture f;
  const std::map<std::string, std::string> valid = f.client->replies;
  std::uint64_t seed = 100;
  for (const auto& [command, reply] : valid) {
    Mutator mutator(seed++);
    int failures = 0;
    for (const std::string& input : mutator.json_mutations(reply, kMutations)) {
      f.client->replies = valid;
      f.client->replies[command] = input;
      if (!expect_clean<>([&](std::string_view) { f.run_all(); }, input, command) && ++failures == 5) break;
    }
  }
}

TEST(UpstashMutation, ASearchReadsAnEmptyResultOnlyFromAReplyThatNamesOne) {
  Fixture f;
  Mutator mutator(120);
  for (const std::string& input : mutator.json_mutations(f.client->replies["SUNION"], kMutations)) {
    f.client->replies["SUNION"] = input;
    try {
      rt::block_on(f.backend.search_by_bands({"b1"}, 10));
    } catch (const MemoryError&) {
      continue;
    }
    const codec::Json reply = codec::parse_json(input);
    EXPECT_TRUE(reply.is_object() && (reply.as_object().contains("result") || reply.as_object().contains("error"))) << input;
  }
}

TEST(UpstashMutation, StoredEntries) {
  Fixture f;
  const std::map<std::string, std::string> valid = f.client->replies;
  Mutator mutator(110);
  int failures = 0;
  for (const std::string& input : mutator.json_mutations(f.stored, kMutations)) {
    f.client->replies = valid;
    f.client->replies["GET"] = R"({"result":)" + json_quoted(input) + "}";
    f.client->replies["MGET"] = R"({"result":[)" + json_quoted(input) + "," + json_quoted(f.stored) + "]}";
    if (!expect_clean<>([&](std::string_view) { f.run_all(); }, input, "entry") && ++failures == 5) break;
  }
}

}  // namespace
}  // namespace ploven::memory
