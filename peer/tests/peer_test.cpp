/*
 * Tests the peer service in layers: the compact encoding alone, then the routes called in process,
 * then a real server and client over loopback, and last connecting and the TLS helpers. The
 * fixture and its server share one registry, so a test can add entries directly and see what a run
 * leaves behind. Failures show up in two places: a refused call has a gRPC status (3 invalid
 * argument, 5 not found, 9 failed precondition, 12 unimplemented), while a run that fails answers
 * OK with the error inside its record.
 */
#include <gtest/gtest.h>

#include "engine/state/session_ref.h"
#include "net/compact.h"
#include "net/grpc_base.h"
#include "peer/client.h"
#include "peer/error.h"
#include "peer/server.h"
#include "peer/test_steps.h"
#include "peer/tls.h"
#include "peer/wire.h"
#include "platform/codec/json.h"
#include "platform/runtime/runtime.h"

namespace ploven::peer {
namespace {

// Blocks the test until the task ends. What the task throws comes out here, which the tests
// expecting PeerError rely on.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

// Taking int lets a list mix byte values with character literals: {1, 2, 'h', 'i'} gives four
// bytes.
std::string raw(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The envelope version stays at its default of 1, and a request without a timeout carries no
// deadline at all, which differs from a timeout of 0.
SubWorkflowRequest invoke(std::vector<std::string> steps, std::string input = "{}",
                          std::optional<std::uint64_t> timeout = std::nullopt) {
  SubWorkflowRequest request;
  request.workflow_name = "wf";
  request.step_ids = std::move(steps);
  request.input_json = std::move(input);
  request.timeout_secs = timeout;
  return request;
}

class PeerServerTest : public ::testing::Test {
 protected:
  void SetUp() override { register_peer_test_steps(); }
  // Declared before the server because members are initialized in declaration order and the server
  // copies this pointer.
  std::shared_ptr<engine::SessionRefRegistry> registry = std::make_shared<engine::SessionRefRegistry>();
  PeerServer server{"node-a", registry};

  // Runs the handler behind the routes with no token and no socket. The caller text stands for the
  // connection and decides whose share a run's entries count against.
  net::ServerReply call(const char* path, std::string payload, std::string caller = "ipv4:127.0.0.1:40000") {
    auto routes = server.routes(std::nullopt);
    return run(routes.handle(net::ServerCall{path, {}, std::move(payload), std::move(caller)}));
  }
  // Demands only an OK status, so callers still have to check the record's error. A function that
  // returns a value cannot use ASSERT, so after a bad status the decoding is still attempted.
  SubWorkflowResponse invoke_ok(const SubWorkflowRequest& request, std::string caller = "ipv4:127.0.0.1:40000") {
    const net::ServerReply reply = call(kInvokeSubWorkflowPath, encode(request), std::move(caller));
    EXPECT_TRUE(reply.status.ok()) << reply.status.message;
    return decode_sub_workflow_response(reply.payload);
  }
};

TEST(PeerWire, EncodesTheDocumentedBytesAndRoundTrips) {
  // Version 1, then the length 2, then the two bytes of the payload.
  EXPECT_EQ(encode(DerefResponse{1, "hi"}), raw({1, 2, 'h', 'i'}));
  EXPECT_EQ(encode(ReleaseResponse{1, true}), raw({1, 1}));
  EXPECT_EQ(encode(ReleaseResponse{1, false}), raw({1, 0}));

  SubWorkflowResponse response;
  response.envelope_version = 2;
  response.state_json = {{"a", "1"}};
  response.result_json = "null";
  response.remote_refs = {{codec::Uuid::new_v4(), {"n", "t", 1700000000000}}};
  response.error = "x";
  // The appended text must be ignored, since decoders stop after the last field.
  EXPECT_EQ(decode_sub_workflow_response(encode(response) + "extra"), response);
  const SubWorkflowRequest request = invoke({"a", "b"}, "{\"k\":1}", 30);
  EXPECT_EQ(decode_sub_workflow_request(encode(request)), request);

  // a response cut anywhere inside its fields does not decode
  const std::string whole = encode(response);
  // Every proper prefix has to fail, the empty one included. The last field is a string that is
  // present and whose length precedes it, so even losing the final byte is noticed.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_THROW(decode_sub_workflow_response(whole.substr(0, cut)), net::CompactError) << cut;
  }
}

TEST(PeerErrorText, CarriesTheVariantPrefix) {
  // The first argument is the version received, the second the highest one supported.
  EXPECT_STREQ(PeerError::envelope_version(3, 1).what(), "envelope version 3 is newer than supported 1");
  EXPECT_STREQ(PeerError::encoding(net::CompactErrorKind::InvalidBool).what(), "compact encoding failed: Found a bool that wasn't 0 or 1");
  EXPECT_STREQ(PeerError::transport("transport error").what(), "conduit transport error: transport error");
  EXPECT_STREQ(PeerError::unknown_step("s").what(), "unknown step id `s`");
}

TEST_F(PeerServerTest, PrologueChecksDecodingAndVersion) {
  // A uuid is sent with its length in front, so this is the byte 16 followed by 16 bytes.
  const std::string key16 = std::string(1, '\x10') + std::string(16, '\x01');
  struct Case {
    const char* name;
    const char* path;
    std::string payload;
    int code;
    std::string message_prefix;
  };
  // Some payloads are written by hand because the encoder cannot produce them. One gives a uuid
  // the length 15; another is version 1, the name "w", no step ids, the input {} and then a
  // presence byte of 2, which is neither 0 nor 1. Version 0 is accepted because only newer
  // versions are refused, and releasing a key that is not held still answers OK.
  const std::vector<Case> cases = {
      {"empty payload", kDerefSessionRefPath, "", 3, "compact decode failed: "},
      {"uuid of 15 bytes", kDerefSessionRefPath, std::string(1, '\x01') + std::string(1, '\x0F') + std::string(16, 'x'), 3,
       "compact decode failed: Deserialization failed: invalid value"},
      {"version 2", kReleaseSessionRefPath, std::string(1, '\x02') + key16, 9,
       "envelope version 2 is newer than supported 1"},
      {"version 0 and trailing bytes", kReleaseSessionRefPath, std::string(1, '\x00') + key16 + "zz", 0, ""},
      {"timeout tag 2", kInvokeSubWorkflowPath, raw({1, 1, 'w', 0, 2, '{', '}', 2}), 3, "compact decode failed: "},
      {"empty input JSON", kInvokeSubWorkflowPath, encode(invoke({"ploven.test.peer.echo"}, "")), 3, "invalid input JSON: "},
      {"second step unknown", kInvokeSubWorkflowPath, encode(invoke({"ploven.test.peer.echo", "nope.step"})), 5,
       "unknown step id `nope.step`"},
      {"1025 step ids, refused before any is looked up", kInvokeSubWorkflowPath,
       encode(invoke(std::vector<std::string>(1025, "nope.step"))), 3, "too many step ids: 1025 (at most 1024)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const net::ServerReply reply = call(c.path, c.payload);
    EXPECT_EQ(reply.status.code, c.code);
    // Compares only the beginning of the message, so an empty prefix accepts any text.
    EXPECT_EQ(reply.status.message.substr(0, c.message_prefix.size()), c.message_prefix) << reply.status.message;
  }
  EXPECT_EQ(PeerServer::stream_sub_workflow_events_status().code, 12);
}

TEST_F(PeerServerTest, RunsSubWorkflowsAndReportsFailuresInTheRecord) {
  // The input null is valid JSON, and the result must be present with the text null, which is not
  // the same as having no result.
  const SubWorkflowResponse echoed = invoke_ok(invoke({"ploven.test.peer.echo"}, "null"));
  EXPECT_EQ(echoed.result_json, std::optional<std::string>("null"));
  EXPECT_FALSE(echoed.error);
  EXPECT_TRUE(echoed.state_json.empty());

  // The step throws, yet the call itself succeeds: the failure travels in the record, and no
  // result comes with it.
  const SubWorkflowResponse failed = invoke_ok(invoke({"ploven.test.peer.fail"}));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->rfind("workflow error: ", 0), 0u) << *failed.error;
  EXPECT_FALSE(failed.result_json);

  // A timeout of 0 is a real deadline, so the five-second sleep is cut short and the record says
  // so.
  const SubWorkflowResponse late = invoke_ok(invoke({"ploven.test.peer.slow"}, "{\"sleep_ms\":5000}", 0));
  EXPECT_EQ(late.error, std::optional<std::string>("workflow timed out after 0s"));
  EXPECT_TRUE(late.remote_refs.empty());

  // A deadline beyond what the clock can represent is no deadline: the run's result comes back.
  for (const std::uint64_t secs : {std::uint64_t{9'223'372'036}, std::uint64_t{9'223'372'037}, std::uint64_t{10'000'000'000},
                                   std::uint64_t{1} << 63, UINT64_MAX}) {
    // The first two values lie on either side of 9,223,372,036.85 seconds, the most that a signed
    // 64-bit count of nanoseconds can hold; the others are far beyond it.
    SCOPED_TRACE(secs);
    const SubWorkflowResponse waited = invoke_ok(invoke({"ploven.test.peer.slow"}, "{\"sleep_ms\":10}", secs));
    // The error is dereferenced only when the expectation fails, which is exactly when it is set.
    EXPECT_FALSE(waited.error) << *waited.error;
    EXPECT_EQ(waited.result_json, std::optional<std::string>("{\"sleep_ms\":10}"));
  }
}

TEST_F(PeerServerTest, ListsDereferencesAndReleasesSessionRefs) {
  // The embedder's own entry and earlier runs' entries stay in the registry but are not this run's.
  run(registry->insert_default(engine::SessionValue::of(std::make_shared<int>(1))));
  // The second run stores an empty text, which must still produce an entry and a listed reference.
  const SubWorkflowResponse first = invoke_ok(invoke({"ploven.test.peer.store"}, "{\"value\":\"one\"}"));
  const SubWorkflowResponse second = invoke_ok(invoke({"ploven.test.peer.store"}, "{\"value\":\"\"}"));
  ASSERT_EQ(first.remote_refs.size(), 1u);
  ASSERT_EQ(second.remote_refs.size(), 1u);
  // One entry from the test itself and one from each run; ending a run does not remove what it
  // stored.
  EXPECT_EQ(run(registry->len()), 3u);
  for (const SubWorkflowResponse* response : {&first, &second}) {
    const auto& [key, ref] = response->remote_refs[0];
    // The step's result is its key as a JSON string, which ties the listed reference to the entry
    // that this run stored.
    EXPECT_EQ(response->result_json, "\"" + key.to_string() + "\"");
    EXPECT_EQ(ref.origin_node_id, "node-a");
    EXPECT_EQ(ref.type_tag, "ploven.test.bytes");
  }
  const codec::Uuid key = first.remote_refs[0].first;

  const std::string request = encode(RefRequest{1, key});
  for (int i = 0; i < 2; ++i) {  // a dereference leaves the entry in place
    const net::ServerReply reply = call(kDerefSessionRefPath, request);
    ASSERT_TRUE(reply.status.ok()) << reply.status.message;
    EXPECT_EQ(decode_deref_response(reply.payload).payload, "one");
  }
  // Releasing reports whether an entry was dropped, so repeating it answers false instead of
  // failing.
  EXPECT_TRUE(decode_release_response(call(kReleaseSessionRefPath, request).payload).released);
  EXPECT_FALSE(decode_release_response(call(kReleaseSessionRefPath, request).payload).released);
  const net::ServerReply gone = call(kDerefSessionRefPath, request);
  EXPECT_EQ(gone.status.code, 5);
  EXPECT_EQ(gone.status.message, "session ref " + key.to_string() + " not found");

  // an entry that only describes a value on another node is not served
  const engine::RegistryKey remote = run(registry->insert_remote({"t", "node-b", 1}, engine::RefLifetime::UntilExplicitDrop));
  // The entry exists, but the caller gets the same code as for an unknown key.
  EXPECT_EQ(call(kDerefSessionRefPath, encode(RefRequest{1, remote.uuid})).status.code, 5);
}

TEST_F(PeerServerTest, EachCallerHoldsAtMostItsShareWhateverItsRequestsAreNamed) {
  const std::string store = R"({"value":"v"})";
  // Varies the workflow name separately from the caller, to show that the name has no bearing on
  // whose share is charged.
  auto stored_by = [&](const char* caller, const char* workflow) {
    SubWorkflowRequest request = invoke({"ploven.test.peer.store"}, store);
    request.workflow_name = workflow;
    return invoke_ok(request, caller);
  };
  const char* a = "ipv4:127.0.0.1:40001";
  // The caller text can carry an identity after the address; the whole text names the owner, as
  // the last refusal below shows.
  const char* b = "ipv4:127.0.0.1:40002 identity client.example";
  // Fill the share of caller a as its runs would.
  auto share_of_a = registry->share_for("caller `ipv4:127.0.0.1:40001`", kOwnerShare);
  // The share is a quarter of 10000, so 2500 entries use it up. The owner's name above has to
  // match the one the server builds, the word caller and then the text in backquotes, or these
  // entries would count for someone else.
  for (std::size_t i = 0; i < kOwnerShare; ++i) {
    run(share_of_a->insert_default(engine::SessionValue::of(std::make_shared<int>(0))));
  }
  // A name not seen before must not open a new share for the same caller.
  for (const char* workflow : {"a", "b", "a name never used"}) {
    const SubWorkflowResponse refused = stored_by(a, workflow);
    ASSERT_TRUE(refused.error) << workflow;
    EXPECT_NE(refused.error->find("session ref registry capacity exceeded: the runs of caller `ipv4:127.0.0.1:40001` "
                                  "hold their share of the shared registry (2500 of its 10000 entries)"),
              std::string::npos)
        << *refused.error;
  }
  // Reuses a workflow name that was just refused for the other caller; it succeeds because this
  // caller's own share is still empty.
  const SubWorkflowResponse other = stored_by(b, "a");
  EXPECT_FALSE(other.error);
  EXPECT_EQ(other.remote_refs.size(), 1u);

  // The embedder fills the rest: the refusal names the shared registry and what the asking runs hold.
  const std::size_t rest = engine::REGISTRY_CAPACITY - run(registry->len());
  // With 2500 entries from the first caller and 1 from the second, 7499 are left to fill.
  // Inserting through the registry itself is not held to the 2500 of a share.
  for (std::size_t i = 0; i < rest; ++i) run(registry->insert_default(engine::SessionValue::of(std::make_shared<int>(0))));
  // This caller holds 1 entry, far below its share, so the refusal can only come from the registry
  // being full.
  const SubWorkflowResponse full = stored_by(b, "b");
  ASSERT_TRUE(full.error);
  EXPECT_NE(full.error->find("(10000 entries) \u2014 the shared registry is full; the runs of caller "
                             "`ipv4:127.0.0.1:40002 identity client.example` hold 1 of its entries"),
            std::string::npos)
      << *full.error;
}

// The server and the client against each other over loopback.
class PeerLoopbackTest : public PeerServerTest {
 protected:
  // Port 0 lets the system choose a free port, which the tests read back from the server. The
  // caller must keep the returned pointer, because dropping it stops the server.
  std::unique_ptr<net::GrpcServer> start(std::optional<std::string> token) {
    auto running = net::GrpcServer::start("127.0.0.1:0", server.routes(std::move(token)), std::nullopt);
    EXPECT_NE(running, nullptr);
    return running;
  }
  // Connects the channel before wrapping it, so an unreachable server shows up here and not in the
  // first call. The bearer is the whole credential, with its "Bearer " prefix.
  std::shared_ptr<PeerClient> connect(int port, std::optional<std::string> bearer = std::nullopt) {
    auto channel = net::GrpcChannel::create("127.0.0.1:" + std::to_string(port), std::nullopt);
    EXPECT_TRUE(run(channel->connect()));
    return std::make_shared<PeerClient>(channel, "client-node", std::move(bearer));
  }
};

TEST_F(PeerLoopbackTest, InvokesDereferencesAndReleases) {
  auto running = start(std::nullopt);
  auto client = connect(running->port());
  // The client only learns the key from the response; the value stays in the server's registry
  // until it is released.
  const SubWorkflowResponse response = run(client->invoke_sub_workflow(invoke({"ploven.test.peer.store"}, "{\"value\":\"v\"}")));
  ASSERT_EQ(response.remote_refs.size(), 1u);
  const engine::RegistryKey key{response.remote_refs[0].first};
  EXPECT_EQ(run(client->deref_session_ref(key)), "v");
  EXPECT_TRUE(run(client->release_session_ref(key)));
  EXPECT_FALSE(run(client->release_session_ref(key)));
  try {
    run(client->deref_session_ref(key));
    FAIL();
  } catch (const PeerError& error) {
    // The server's status reaches the client as a transport error whose text holds both the
    // description of the code and the server's own message.
    EXPECT_EQ(std::string(error.what()),
              "conduit transport error: code: 'Some requested entity was not found', message: \"session ref " +
                  key.to_string() + " not found\"");
  }
}

TEST_F(PeerLoopbackTest, TokenIsRequiredWhenSet) {
  auto running = start("s3cret");
  EXPECT_THROW(run(connect(running->port())->release_session_ref(engine::RegistryKey::generate())), PeerError);
  EXPECT_THROW(run(connect(running->port(), "Bearer wrong")->release_session_ref(engine::RegistryKey::generate())), PeerError);
  // The key is random and not held, so with the right credential the call gets through and answers
  // false, where the two calls above throw.
  EXPECT_FALSE(run(connect(running->port(), "Bearer s3cret")->release_session_ref(engine::RegistryKey::generate())));
}

TEST_F(PeerLoopbackTest, UnknownMethodsAndStreamsAreUnimplemented) {
  auto running = start(std::nullopt);
  auto channel = net::GrpcChannel::create("127.0.0.1:" + std::to_string(running->port()), std::nullopt);
  EXPECT_EQ(run(channel->unary("/ploven.peer.v1.PlovenPeer/Nope", "", {})).status.code, 12);
  // The payload is not a valid record, yet the answer is still unimplemented and not a decoding
  // error.
  const net::UnaryOutcome stream = run(channel->unary(kStreamSubWorkflowEventsPath, "junk", {}));
  EXPECT_EQ(stream.status.code, 12);
  EXPECT_EQ(stream.status.message, "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)");
}

TEST(PeerConnect, ReportsUnparsableAndUnreachableEndpoints) {
  // Gives the error's text, or "connected" if no error came, which then fails the comparison and
  // shows in its output.
  const auto failure = [](std::string endpoint) {
    try {
      run(PeerClient::connect(std::move(endpoint), "n", std::nullopt));
      return std::string("connected");
    } catch (const PeerError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(failure(""), "conduit transport error: empty string");
  EXPECT_EQ(failure("http://a b:1"), "conduit transport error: invalid uri character");
  EXPECT_EQ(failure("http://127.0.0.1:99999"), "conduit transport error: invalid port");
  // Borrows a port from the system and gives it back, which leaves a well-formed endpoint with no
  // listener behind it.
  auto listener = net::GrpcServer::start("127.0.0.1:0", {}, std::nullopt);  // nothing there after it stops
  const int port = listener->port();
  listener.reset();
  EXPECT_EQ(failure("http://127.0.0.1:" + std::to_string(port)), "conduit transport error: transport error");
}

TEST(PeerTls, ReadsFilesInOrderAndNamesTheFirstFailure) {
  try {
    // None of the three files exists, so the one named in the error is the one read first.
    load_client_tls("/nonexistent/cert.pem", "/nonexistent/key.pem", "/nonexistent/ca.pem");
    FAIL();
  } catch (const PeerError& error) {
    EXPECT_STREQ(error.what(),
                 "TLS configuration error: failed to read client cert /nonexistent/cert.pem: No such file or "
                 "directory (os error 2)");
  }
  try {
    // Reading /dev/null succeeds with no bytes, so the certificate and key get past the reading
    // stage, and the directory given as the CA is the first failure. Their contents are therefore
    // not judged before all three files are read.
    load_server_tls("/dev/null", "/dev/null", "/");
    FAIL();
  } catch (const PeerError& error) {
    EXPECT_STREQ(error.what(), "TLS configuration error: failed to read CA cert /: Is a directory (os error 21)");
  }
  EXPECT_TRUE(constant_time_equal("Bearer a", "Bearer a"));
  // The expected text is a prefix of the presented one, so only the lengths tell them apart.
  EXPECT_FALSE(constant_time_equal("Bearer ab", "Bearer a"));
  EXPECT_FALSE(constant_time_equal("", "x"));
}

}  // namespace
}  // namespace ploven::peer
