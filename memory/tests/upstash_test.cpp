// The Upstash backend: its REST requests as the mock server received them, the reply shapes it accepts
// and refuses, the token's safety rules, and a store shared with the Valkey backend.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/testing/remote/mock_provider.h"
#include "memory/backends/upstash.h"
#include "memory/backends/valkey.h"
#include "memory/error.h"
#include "memory/tests/support/fixtures.h"
#include "platform/codec/json.h"
#include "platform/codec/uuid.h"
#include "platform/runtime/runtime.h"
#include "platform/valkey/tests/redis_server.h"

namespace ploven::memory {
namespace {

using ploven::testing::MockSession;
using testing::entry;

std::shared_ptr<http::HttpClient> http() { return http::StockHttpClient::create(http::HttpClientConfig{}); }

// Turns the outcome into text, so that success and failure can be compared in the same way. Only
// MemoryError is caught: another exception type escapes and fails the test.
template <class Op>
std::string memory_error(Op op) {
  try {
    op();
  } catch (const MemoryError& e) {
    return e.what();
  }
  return "(no error)";
}

class UpstashWire : public ::testing::Test {
 protected:
  // Declared before backend, whose initialiser calls mock.base(); members are initialised in this
  // order.
  MockSession mock;
  // Every reply is scripted: no redis-server is needed.
  UpstashBackend backend{mock.base() + "/upstash//", "tok-secret", "p:", http()};

  // Must be called before the operation that is to receive the reply. The body is embedded as a
  // JSON string inside the script's own JSON, so a body that is not valid JSON itself, such as one
  // with trailing characters, still reaches the backend unchanged.
  void reply(std::string_view path, std::string json_body, int status = 200) {
    mock.script("POST", path,
                {R"({"status": )" + std::to_string(status) + R"(, "body": )" + codec::to_json_string(codec::Json(json_body)) + "}"});
  }
  // The log keeps growing through a test, so back() is the latest request and the sizes checked
  // below are running totals.
  std::vector<codec::Json> bodies() {
    std::vector<codec::Json> out;
    for (const auto& request : mock.log()) out.push_back(codec::parse_json(request.body));
    return out;
  }
};

TEST_F(UpstashWire, RequestsCommandsAndHeaders) {
  reply("/upstash/pipeline", R"([{"result":"OK"},{"result":1}])");
  rt::block_on(backend.put(entry("a")));
  // One result per command: SET, the SADD to the id set, and one SADD for each of the three bands
  // make five. A pipeline reply with fewer results than commands is refused.
  reply("/upstash/pipeline", R"([{"result":"OK"},{"result":1},{"result":1},{"result":1},{"result":1}])");
  rt::block_on(backend.put(entry("b", {"x", "y", "z"})));
  const auto log = mock.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/upstash/pipeline");  // trailing slashes dropped
  EXPECT_EQ(http::find_header(log[0].headers, "authorization"), "Bearer tok-secret");
  EXPECT_EQ(http::find_header(log[0].headers, "content-type"), "application/json");
  const auto sent = bodies();
  EXPECT_EQ(sent[0].as_array().size(), 2u);
  EXPECT_EQ(sent[1].as_array().size(), 5u);
  // Index 1 is the id set and the bands follow from index 2, so index 4 is the third band, z.
  EXPECT_EQ(codec::to_json_string(sent[1].as_array()[4]), R"(["SADD","p:bands:z","b"])");
  EXPECT_EQ(codec::to_json_string(sent[1].as_array()[1]), R"(["SADD","p:ids","b"])");

  // get and delete of a missing id: one GET each, nothing else.
  reply("/upstash", R"({"result":null})");
  // Two identical replies, one for get and one for remove. remove starts by reading the entry, and
  // a null there ends it with false, before a pipeline is sent.
  reply("/upstash", R"({"result":null})");
  EXPECT_FALSE(rt::block_on(backend.get("none")));
  EXPECT_FALSE(rt::block_on(backend.remove("none")));
  EXPECT_EQ(codec::to_json_string(bodies().back()), R"(["GET","p:entry:none"])");
  EXPECT_EQ(mock.log().size(), 4u);

  // No bands: no request. A zero limit: the SUNION only. A limit cuts the ids before MGET.
  EXPECT_TRUE(rt::block_on(backend.search_by_bands({}, 5)).empty());
  reply("/upstash", R"({"result":["a","b","c","d","e"]})");
  // The reply has five ids, yet the count goes from 4 to 5 only: with a limit of 0 no MGET
  // follows.
  EXPECT_TRUE(rt::block_on(backend.search_by_bands({"x"}, 0)).empty());
  EXPECT_EQ(mock.log().size(), 5u);
  reply("/upstash", R"({"result":["a","b","c","d","e"]})");
  // The stored entry is JSON text carried as a string, so it is quoted a second time for the
  // reply. The null stands for id a, whose entry is gone.
  reply("/upstash", "{\"result\":[null," + codec::to_json_string(codec::Json(to_json(entry("b")))) + "]}");
  const auto found = rt::block_on(backend.search_by_bands({"x", "y"}, 2));
  // The limit of 2 is spent on ids a and b before their entries are read. As a has none, one entry
  // comes back, and ids c to e are not tried in its place.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "b");
  EXPECT_EQ(codec::to_json_string(bodies().back()), R"(["MGET","p:entry:a","p:entry:b"])");
}

// Each row scripts one reply, runs one operation and compares the text of the error. The
// operations drop their results, since only success or failure matters here.
TEST_F(UpstashWire, ReplyShapesAndFailures) {
  struct Case {
    std::string path, body;
    int status;
    std::function<void(UpstashBackend&)> op;
    std::string error;
  };
  const auto len = [](UpstashBackend& b) { rt::block_on(b.len()); };
  const auto list = [](UpstashBackend& b) { rt::block_on(b.list()); };
  const auto put = [](UpstashBackend& b) { rt::block_on(b.put(entry("a"))); };
  const auto remove = [](UpstashBackend& b) { rt::block_on(b.remove("a")); };
  const auto search = [](UpstashBackend& b) { rt::block_on(b.search_by_bands({"x"}, 5)); };
  const std::string kNeither = "backend error: Upstash: the reply names neither a result nor an error";
  // The rows run in order against the same backend and mock, so each operation must use up exactly
  // the one reply scripted for it. The last row has to stay last, because the check after the loop
  // looks at the final request.
  const std::vector<Case> cases = {
      {"/upstash", R"({"result":["a",null]})", 200, list, "backend error: Upstash: unexpected null in string array"},
      {"/upstash", R"({"result":["a",5]})", 200, list, "backend error: Upstash: expected string in array, got 5"},
      {"/upstash", R"({"result":{"a":1}})", 200, list, R"(backend error: Upstash: expected array, got {"a":1})"},
      {"/upstash", R"({"result":-1})", 200, len, "backend error: Upstash: number -1 is not a valid u64"},
      {"/upstash", R"({"result":"3"})", 200, len, R"(backend error: Upstash: expected number, got "3")"},
      {"/upstash", R"({"result":null})", 200, len, "backend error: Upstash: expected number, got null"},
      {"/upstash", R"({"result":7})", 200, len, "(no error)"},
      {"/upstash", R"({"result":3,"error":"WRONGTYPE x"})", 200, len, "backend error: Upstash command error: WRONGTYPE x"},
      {"/upstash", R"({"result":3} x)", 200, len, "serialization error: trailing characters at line 1 column 14"},
      {"/upstash", R"({"error":"nope"})", 401, len, R"(backend error: Upstash 401 error: {"error":"nope"})"},
      {"/upstash/pipeline", R"([{"result":"OK"},{"error":"ERR full"}])", 200, put,
       "backend error: Upstash pipeline error: ERR full"},
      // A reply that names neither a result nor an error is malformed, for a search as for a write.
      {"/upstash", R"({})", 200, search, kNeither},
      {"/upstash", R"({"results":["a"]})", 200, search, kNeither},
      {"/upstash", R"([["a"]])", 200, search, kNeither},
      {"/upstash", R"(null)", 200, len, kNeither},
      {"/upstash", R"({})", 200, remove, kNeither},
      {"/upstash/pipeline", R"([{"result":"OK"},{}])", 200, put, kNeither},
      {"/upstash/pipeline", R"([{"result":"OK"}])", 200, put, "backend error: Upstash: the pipeline answered 1 of 2 commands"},
      {"/upstash/pipeline", R"({"result":"OK"})", 200, put, "backend error: Upstash: the pipeline reply is not an array"},
      {"/upstash", R"({"result":"not an entry"})", 200, remove, ""},
  };
  for (const Case& c : cases) {
    reply(c.path, c.body, c.status);
    const std::string got = memory_error([&] { c.op(backend); });
    // A row without an exact text is checked by prefix only. Success has a text of its own, "(no
    // error)", so it cannot pass for such a row.
    if (c.error.empty()) {
      EXPECT_TRUE(got.starts_with("serialization error: ")) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.body;
    }
  }
  // The unreadable stored value sent no pipeline.
  EXPECT_EQ(mock.log().back().path, "/upstash");

  // A transport failure names the client's error.
  UpstashBackend unreachable("http://127.0.0.1:9/x", "tok", "p:", http());
  // Only the prefix is compared, since the rest is the HTTP client's own wording.
  EXPECT_TRUE(memory_error([&] { rt::block_on(unreachable.len()); }).starts_with("backend error: Upstash HTTP error: "));
}

// The URL is judged in the constructor, so a refused one fails before a request could carry the
// token.
TEST(UpstashBackend, TokenTravelsOnlyOverHttpsOrToLoopback) {
  for (const char* url : {"https://eu1-x.upstash.io", "http://127.0.0.1:8080", "http://localhost/", "http://[::1]:80"}) {
    EXPECT_NO_THROW(UpstashBackend(url, "tok", "p:", http())) << url;
  }
  // Loopback has to be decided on the whole host: one of these merely begins with the loopback
  // address, and a prefix comparison would accept it. Others lack a scheme, use a foreign one or
  // carry user information.
  for (const char* url : {"http://eu1-x.upstash.io", "http://10.0.0.1", "http://127.0.0.1.evil.example", "ftp://x",
                          "eu1-x.upstash.io", "http://user@example.com@"}) {
    try {
      UpstashBackend backend(url, "tok-secret", "p:", http());
      ADD_FAILURE() << "accepted " << url;
    } catch (const std::invalid_argument& e) {
      // Exception texts tend to end up in logs, so the message must not repeat the token.
      EXPECT_EQ(std::string(e.what()).find("tok-secret"), std::string::npos);
    }
  }
}

// Each backend reads and removes what the other wrote, so key names and the entry format have to
// stay the same in both. A change to the layout in one of them breaks this test.
TEST(UpstashBackend, SharesItsStoreWithTheValkeyBackend) {
  const std::optional<std::string> url = valkey::testing::test_redis_url();
  if (!url) GTEST_SKIP() << valkey::testing::kNoRedisServer;
  MockSession mock;
  // A fresh prefix for each run keeps the counts below exact on a server that holds other data.
  const std::string prefix = "ploven-test:" + codec::Uuid::new_v4().to_string() + ":";
  UpstashBackend upstash(mock.base() + "/upstash", "upstash-test-token", prefix, http());
  ValkeyBackend valkey(*url);
  valkey.set_prefix(prefix);
  rt::block_on(upstash.put(entry("u", {"b1"})));
  rt::block_on(valkey.put(entry("v", {"b1"})));
  EXPECT_EQ(rt::block_on(valkey.get("u")), entry("u", {"b1"}));
  // Both ids sit in the one set for band b1, although different backends added them.
  EXPECT_EQ(rt::block_on(upstash.search_by_bands({"b1"}, 10)).size(), 2u);
  EXPECT_TRUE(rt::block_on(upstash.remove("v")));
  EXPECT_EQ(rt::block_on(valkey.len()), 1u);
  // Takes out the remaining entry, so that the run does not leave it on the server.
  rt::block_on(valkey.remove("u"));

  // A wrong token is the service's 401.
  UpstashBackend wrong(mock.base() + "/upstash", "other", prefix, http());
  EXPECT_EQ(memory_error([&] { rt::block_on(wrong.len()); }), R"(backend error: Upstash 401 error: {"error": "Unauthorized"})");
}

}  // namespace
}  // namespace ploven::memory
