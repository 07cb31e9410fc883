/*
 * Pins the control plane's frame bytes, decoding failures, error texts and worker-side arithmetic,
 * then drives the key client without a network. The wire tests compare encoders with literal hex
 * and feed hand-built frames to the decoder. In the key client tests the test holds the receiving
 * end of the outbox: it reads each request frame, takes the request id out of it and hands a
 * response straight back to the client. Since `pre_warm` waits for those answers, it runs as a
 * spawned task while the test thread replies.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "controlplane/client.h"
#include "controlplane/wire.h"
#include "controlplane/worker.h"
#include "net/tests/support/bytes.h"
#include "platform/runtime/runtime.h"

namespace ploven::controlplane {
namespace {

using namespace std::chrono_literals;

using net::testing::hex;
using net::testing::raw;

const codec::Uuid kRun = codec::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
// The leading 10 is hex for the length 16, followed by the sixteen bytes of `kRun`. The two
// constants must change together.
constexpr char kRunHex[] = "10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";

template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

// Wraps the wait for a spawned task in a Task, the form that `run` accepts.
rt::Task<void> join(rt::JoinHandle<void> handle) { co_await handle; }

TEST(ControlPlaneWire, WorkerFramesHaveTheDocumentedBytes) {
  Hello plain;
  plain.node_id = "n";
  EXPECT_EQ(hex(encode_hello(plain)), "00 03 01 6E 00 00 00 01 01 03 00 00 00 00");
  EXPECT_EQ(hex(encode_offer_decision(kRun, std::nullopt)), std::string("04 03 ") + kRunHex + " 00");
  // After the run id, 01 marks the reason as present, 03 is its code, and 02 6E 6F is the two-byte
  // text "no". The accepted offer above ends in a single 00 instead.
  EXPECT_EQ(hex(encode_offer_decision(kRun, DeclineReason{3, "no"})), std::string("04 03 ") + kRunHex + " 01 03 02 6E 6F");
  EXPECT_EQ(hex(encode_assignment_result(kRun, "", 1, std::string("x"))), std::string("02 03 ") + kRunHex + " 00 01 01 01 78");
  AdmissionSnapshot snapshot;
  snapshot.capacity_score = 1.0f;
  // The bytes 00 00 80 3F are 1.0f as a little-endian IEEE float, which shows that the score is
  // sent at fixed width.
  EXPECT_EQ(hex(encode_heartbeat(2, snapshot)), "01 03 02 00 00 00 00 00 00 01 00 00 80 3F 00 00 00");
  EXPECT_EQ(hex(encode_drain_worker("ab", true)), "03 02 61 62 01");
  EXPECT_EQ(hex(encode_subscribe_all({"a"})), "03 01 01 61");
  EXPECT_EQ(hex(encode_list_workers()), "03");
}

TEST(ControlPlaneWire, ServerFramesDecodeOrFailCleanly) {
  const ServerToWorker reject = decode_server_frame(raw({5, 2, 'n', 'o'}));
  EXPECT_EQ(std::get<Reject>(reject).reason, "no");
  EXPECT_EQ(debug_text(reject), "Reject { reason: \"no\" }");
  std::string cancel = raw({3, 3}) + raw({16});
  cancel += std::string(reinterpret_cast<const char*>(kRun.bytes().data()), 16);
  EXPECT_EQ(debug_text(decode_server_frame(cancel)),
            "Cancel(CancelInstruction { envelope_version: 3, run_id: 00112233-4455-6677-8899-aabbccddeeff })");
  // An unknown frame number must throw rather than yield some default frame.
  EXPECT_THROW(decode_server_frame(raw({8})), net::CompactError);
  EXPECT_THROW(decode_server_frame(raw({4, 3, 2})), net::CompactError);  // a bool byte of 2
  // All fifteen announced bytes are there, so this fails because a run id must be sixteen bytes
  // long, not because the frame is cut short.
  EXPECT_THROW(decode_server_frame(raw({3, 3, 15}) + std::string(15, 'x')), net::CompactError);

  // A key never reaches a debug text; an absent one is None.
  std::string key = raw({7, 3, 16}) + std::string(16, '\0') + raw({1, 6}) + "sk-top" + raw({0, 0});
  const std::string text = debug_text(decode_server_frame(key));
  EXPECT_NE(text.find("key: Some(\"<REDACTED>\")"), std::string::npos) << text;
  // Checked apart from the marker above: a text could hold the redaction mark and still leak the
  // key elsewhere.
  EXPECT_EQ(text.find("sk-top"), std::string::npos);
  EXPECT_NE(debug_text(decode_server_frame(raw({7, 3, 16}) + std::string(16, '\0') + raw({0, 0, 0}))).find("key: None"),
            std::string::npos);
}

TEST(ControlPlaneWire, HelloCarriesTheConfiguredVersionsLabelsTaintsRecordsAndPlace) {
  Hello hello;
  hello.node_id = "n";
  hello.admission.kind = AdmissionMode::Kind::Reactive;
  // 300 does not fit in seven bits, so it shows the variable-length form: the low seven bits, 2C,
  // with the continuation bit give AC, and the rest is 02.
  hello.supported_envelope_versions = {3, 300};
  // Given in reverse order on purpose; the expected bytes list a before b, so the frame does not
  // depend on the order of entry.
  hello.labels = {{"b", "2"}, {"a", "1"}};
  hello.taints = {Toleration{"gpu", std::string("x"), 1}, Toleration{"t", std::nullopt, 0}};
  HelloRecord record;
  record.name = "r";
  record.capability = {"llm", 2};
  record.text_a = "a";
  record.resource_hint.vram_mb = 8;
  record.selector.forbidden = {"f"};
  record.number = 5;
  record.text_c = "c";
  record.options[1] = "o";
  hello.hello_records = {record};
  hello.place = "eu";
  EXPECT_EQ(hex(encode_hello(hello)),
            "00 03 01 6E 00 00 02"  // header, no capabilities or tags, Reactive
            " 02 03 AC 02"          // supported versions 3 and 300
            " 02 01 61 01 31 01 62 01 32"  // labels in key order
            " 02 03 67 70 75 01 01 78 01 01 74 00 00"  // taints: gpu=x PreferNoSchedule, t NoSchedule
            " 01 01 72 03 6C 6C 6D 02 01 61 00 01 08 00 00 00 01 01 66 00 05 01 63 00 01 01 6F 00 00"  // one record
            " 01 02 65 75");  // place
}

TEST(ControlPlaneErrors, EveryVariantHasItsDisplayText) {
  using modelclient::ClientError;
  using modelclient::ClientErrorKind;
  // Kind and text are listed side by side because both are checked for each error. The second tag
  // list holds a quote, a backslash and a newline, which must come out escaped inside the quoted
  // tag.
  const struct {
    ClientError error;
    ClientErrorKind kind;
    const char* text;
  } cases[] = {
      {ClientError::json_encoding("expected value at line 1 column 1"), ClientErrorKind::JsonEncoding,
       "json encoding failed: expected value at line 1 column 1"},
      {ClientError::envelope_version_too_new(4, 3), ClientErrorKind::EnvelopeVersionTooNew,
       "envelope version 4 is newer than supported 3"},
      {ClientError::no_matching_worker("gpu", {}), ClientErrorKind::NoMatchingWorker,
       "no worker matches capability `gpu` (required tags: [])"},
      {ClientError::no_matching_worker("llm", {"zone=b", "say \"hi\"\\\n"}), ClientErrorKind::NoMatchingWorker,
       "no worker matches capability `llm` (required tags: [\"zone=b\", \"say \\\"hi\\\"\\\\\\n\"])"},
      {ClientError::vram_estimate_missing(), ClientErrorKind::VramEstimateMissing,
       "VramBudget worker requires a `resource_hint.vram_mb` estimate on every assignment"},
      {ClientError::unknown_run(kRun), ClientErrorKind::UnknownRun,
       "unknown run id `00112233-4455-6677-8899-aabbccddeeff`"},
      {ClientError::unknown_worker("node-7"), ClientErrorKind::UnknownWorker, "unknown worker `node-7`"},
      {ClientError::workflow(RunControlError("x")), ClientErrorKind::Workflow, "workflow error: x"},
      {ClientError::model_rpc(7, "boom"), ClientErrorKind::ModelRpc, "model rpc error (code 7): boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_STREQ(c.error.what(), c.text);
  }
  // Guards against an edit made to both the message and the table above: a change of length still
  // fails here.
  EXPECT_EQ(std::string_view(ClientError::vram_estimate_missing().what()).size(), 81u);
}

TEST(ControlPlaneWorker, DeviceMemoryIsReportedOnlyWhenEveryDeviceHasAFigure) {
  DeviceMemorySource source;
  EXPECT_EQ(source.free_mb(), std::nullopt);  // nothing published yet
  // No devices means no figure rather than 0, and one unknown device makes the total unknown,
  // since a partial sum would mislead. The last case must stop at the maximum: wrapping around
  // would give 4.
  const struct {
    std::vector<std::optional<std::uint64_t>> devices;
    std::optional<std::uint64_t> free_mb;
  } cases[] = {
      {{}, std::nullopt},
      {{100}, 100},
      {{100, 24}, 124},
      {{100, std::nullopt}, std::nullopt},
      {{UINT64_MAX, 5}, UINT64_MAX},
  };
  for (const auto& c : cases) {
    // The same source is used throughout, so each publish must replace the last one: after {100},
    // the pair {100, 24} gives 124, not 224.
    source.publish(c.devices);
    EXPECT_EQ(source.free_mb(), c.free_mb) << c.devices.size();
  }
}

TEST(ControlPlaneWire, CapacityScoreAndBackoff) {
  AdmissionMode fixed;
  fixed.max_in_flight = 4;
  // One of four slots taken leaves 1 - 1/4 = 0.75. Six of four would give -0.5 and is held at 0,
  // and a limit of 0 must give 0 rather than divide by zero.
  EXPECT_EQ(fixed.capacity_score(1), 0.75f);
  EXPECT_EQ(fixed.capacity_score(6), 0.0f);
  fixed.max_in_flight = 0;
  EXPECT_EQ(fixed.capacity_score(0), 0.0f);
  AdmissionMode budget;
  budget.kind = AdmissionMode::Kind::VramBudget;
  // With this kind the number in flight does not lower the score.
  EXPECT_EQ(budget.capacity_score(100), 1.0f);

  const ReconnectBackoff defaults;
  // The delay is 500 ms doubled n times: n = 5 gives 16000 ms, while n = 6 would give 32000 ms and
  // is cut to the 30000 ms maximum.
  const std::chrono::milliseconds expected[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms};
  for (std::uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(backoff_delay(defaults, n), expected[n]) << n;
  // A huge attempt count must still end at the cap, without overflow on the way.
  EXPECT_EQ(backoff_delay(defaults, 4'000'000'000u), 30000ms);
  ReconnectBackoff shrinking;
  shrinking.multiplier = 0.5f;
  EXPECT_EQ(backoff_delay(shrinking, 1), 250ms);
  ReconnectBackoff huge;
  huge.max = std::chrono::nanoseconds::max();
  huge.multiplier = 1e30f;
  // 500 ms times 1e30 cubed is far beyond what nanoseconds can hold. The result must be the
  // maximum, as converting such a floating-point value to an integer is undefined.
  EXPECT_EQ(backoff_delay(huge, 3), std::chrono::nanoseconds::max());
}

TEST(ControlPlaneClient, BearerValues) {
  EXPECT_EQ(bearer_value(std::string(""), false), "Bearer ");
  EXPECT_EQ(bearer_value(std::string("a\tb"), false), "Bearer a\tb");
  EXPECT_EQ(bearer_value(std::nullopt, false), std::nullopt);
  // Covers 31 and 127, the edges of the refused ranges. Adding the character to a std::string
  // keeps the zero byte inside the value, where a C string would end before it.
  for (const char bad : {'\n', '\0', '\x7f', '\x1f'}) {
    EXPECT_THROW(bearer_value(std::string("a") + bad, false), modelclient::ClientError);
  }
  EXPECT_EQ(rpc_failed_text({5, "no such run"}), "control-plane RPC failed (code=NotFound): no such run");
}

// The key client over an outbox that nobody sends: the test plays the session.
TEST(ControlPlaneKeyClient, PreWarmsCachesAndAnswersWhileTheWorkerLives) {
  auto keys = std::make_shared<KeyClient>(std::map<std::string, std::string>{{"static", "s-key"}});
  // No outbox is bound yet, so there is nowhere to send a request and the call must throw.
  EXPECT_THROW(run(keys->pre_warm({"openai"}, 100ms)), modelclient::ClientError);

  auto [outbox, frames] = Outbox::channel(64);
  keys->bind(outbox);
  rt::Runtime& runtime = rt::Runtime::shared();
  auto warming = runtime.spawn(keys->pre_warm({"openai", "anthropic"}, 5s));
  // Answer the first request with a key, the second without one.
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> frame = run(frames.recv());
    ASSERT_TRUE(frame);
    net::CompactReader in(*frame);
    // Frame number 5 is the key request. The next number is skipped, then come the request id and
    // the provider name.
    ASSERT_EQ(in.u32(), 5u);
    in.u32();
    KeyResponse response;
    // The id must be echoed, as it ties the response to the waiting request.
    response.request_id = in.uuid();
    if (in.string() == "openai") response.key = "sk-1";
    keys->on_key_response(response);
  }
  run(join(std::move(warming)));
  EXPECT_EQ(keys->resolve("openai", std::nullopt), "sk-1");
  // Provider names are matched with their case.
  EXPECT_EQ(keys->resolve("OpenAI", std::nullopt), std::nullopt);
  // A response without a key ends the wait but leaves nothing to resolve.
  EXPECT_EQ(keys->resolve("anthropic", std::nullopt), std::nullopt);
  EXPECT_EQ(keys->resolve("static", std::nullopt), "s-key");

  // A fresh key costs no request; an unanswered one costs the wait and stays uncached.
  run(keys->pre_warm({"openai", "mistral"}, 20ms));
  // The call above returned normally although mistral got no answer: running out of time is not an
  // error. The single frame shows that openai came from the cache.
  std::optional<std::string> only = frames.try_recv();
  ASSERT_TRUE(only);
  EXPECT_NE(only->find("mistral"), std::string::npos);
  EXPECT_FALSE(frames.try_recv());

  // A late or unknown response is dropped.
  KeyResponse late;
  // A new random id matches no request, so the key must not be stored.
  late.request_id = codec::Uuid::new_v4();
  late.key = "sk-late";
  keys->on_key_response(late);
  EXPECT_EQ(keys->resolve("mistral", std::nullopt), std::nullopt);

  keys->retire();
  EXPECT_EQ(keys->resolve("openai", std::nullopt), std::nullopt);
  // Retiring also withdraws the keys given at construction, not just the cached ones.
  EXPECT_EQ(keys->resolve("static", std::nullopt), std::nullopt);
}

TEST(ControlPlaneKeyClient, ZeroTtlIsStaleAtOnceAndAClosedOutboxFails) {
  auto keys = std::make_shared<KeyClient>(std::map<std::string, std::string>{});
  auto [outbox, frames] = Outbox::channel(64);
  keys->bind(outbox);
  // Spawned because it waits for the response that this thread sends below.
  auto warming = rt::Runtime::shared().spawn(keys->pre_warm({"p"}, 5s));
  std::optional<std::string> frame = run(frames.recv());
  ASSERT_TRUE(frame);
  net::CompactReader in(*frame);
  in.u32();
  in.u32();
  KeyResponse response;
  response.request_id = in.uuid();
  response.key = "k";
  // The key is accepted and the waiting call finishes, but a lifetime of zero has already run out
  // when `resolve` looks.
  response.ttl_secs = 0;
  keys->on_key_response(response);
  run(join(std::move(warming)));
  EXPECT_EQ(keys->resolve("p", std::nullopt), std::nullopt);

  // From here a request cannot be queued, so `pre_warm` must report the closed outbox as a
  // transport error.
  outbox.close();
  try {
    run(keys->pre_warm({"p"}, 5s));
    FAIL() << "pre_warm succeeded on a closed outbox";
  } catch (const modelclient::ClientError& error) {
    EXPECT_STREQ(error.what(), "rpcstack transport error: worker outbound closed before KeyRequest");
  }
}

}  // namespace
}  // namespace ploven::controlplane
