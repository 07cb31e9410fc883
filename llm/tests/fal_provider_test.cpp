// The fal provider against the mock server's fal queue and direct-run routes: compute jobs through the
// queue's states, reply URLs and the key, failures, cancellation, the media operations, both language-
// model transports with both streams, and embeddings.

#include <gtest/gtest.h>

#include <functional>

#include "llm/pricing/pricing.h"
#include "llm/providers/fal/fal_provider.h"
#include "platform/testing/remote/mock_provider.h"
#include "llm/tests/support/service_error.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm::providers {
namespace {

using testing::error_of;
using codec::Json;
using codec::parse_json;
using ploven::testing::LoggedRequest;
using ploven::testing::MockListener;
using ploven::testing::MockSession;
using namespace std::chrono_literals;

// Drives FalProvider through real requests to a MockSession, which answers fal's routes and logs
// what it receives. A test scripts the replies it cares about, runs a coroutine to its end with
// wait or drain, then checks both the returned value and the logged requests. Scripted replies for
// a route are used up in order, and the mock's built-in behavior answers the rest. Its request ids
// count up with each submitted job, so a script for a result must name the id its job will get.
std::string text(const Json& value) { return codec::to_json_string(value); }

// Blocks the test thread until the task ends. An exception thrown in the task comes out of this
// call, which the tests that wrap wait in error_of depend on.
template <class T>
T wait(rt::Task<T> task) {
  return rt::block_on(std::move(task));
}

// The key and the base URL are overwritten whatever the caller passes; other options, such as the
// endpoint, are kept. The with_ calls return a new provider and leave the old one as it was, so
// the end of the chain must be the value returned. The 1 ms interval keeps polling tests short,
// and queue and direct-run calls get different path prefixes so the log tells them apart.
std::shared_ptr<FalProvider> provider(const MockSession& mock, FalOptions options = {}) {
  options.api_key = "test-key";
  options.base_url = mock.url("/fal-queue");
  return FalProvider::create(std::move(options))->with_poll_interval(1ms)->with_run_base_url(mock.url("/fal-run"));
}

// The query string is not part of these entries; the webhook test reads it from the log
// separately.
std::vector<std::string> paths(const MockSession& mock) {
  std::vector<std::string> out;
  for (const auto& request : mock.log()) out.push_back(request.method + " " + request.path);
  return out;
}

// A missing header comes back as an empty string, so comparing with a non-empty value also checks
// that the header is there.
std::string header(const LoggedRequest& request, std::string_view name) {
  return std::string(http::find_header(request.headers, name).value_or(""));
}

TEST(FalProvider, RunPassesTheQueueStatesAndReadsTheResult) {
  MockSession mock;
  auto fal = provider(mock);
  // The provider is a parameter and not a capture: a coroutine copies its parameters into its own
  // frame, while captures stay in the lambda object and would dangle if that object went away
  // before the task finished. The other coroutine lambdas here keep to the same form.
  auto task = [](std::shared_ptr<FalProvider> fal) -> rt::Task<ComputeResult> {
    ComputeRequest request{"fal-ai/flux/dev", parse_json(R"({"prompt": "a cat"})"), std::nullopt};
    co_return co_await fal->run(std::move(request));
  };
  ComputeResult result = wait(task(fal));
  EXPECT_EQ(text(result.output), R"({"echo":{"prompt":"a cat"},"model":"fal-ai/flux/dev"})");
  ASSERT_TRUE(result.job);
  EXPECT_EQ(result.job->id, "req-1");
  EXPECT_EQ(result.job->provider, "fal");
  EXPECT_EQ(result.job->model, "fal-ai/flux/dev");
  EXPECT_FALSE(result.cost);
  EXPECT_EQ(result.metadata.as_object().find("status")->as_string(), "COMPLETED");
  // An exact 250 has to come from the mock's reply, as a measured time would vary. The queue time
  // does vary, so only its presence is checked.
  EXPECT_EQ(result.timing.execution_ms, 250u);
  EXPECT_TRUE(result.timing.queue_ms);
  // Polling goes on until the third status read reports completion, and only then is the result
  // fetched, once.
  EXPECT_EQ(paths(mock), (std::vector<std::string>{"POST /fal-queue/fal-ai/flux/dev",
                                                   "GET /fal-queue/fal-ai/flux/dev/requests/req-1/status",
                                                   "GET /fal-queue/fal-ai/flux/dev/requests/req-1/status",
                                                   "GET /fal-queue/fal-ai/flux/dev/requests/req-1/status",
                                                   "GET /fal-queue/fal-ai/flux/dev/requests/req-1"}));
  // The key must go with the polls and the result request as well, not just with the submit.
  for (const auto& request : mock.log()) EXPECT_EQ(header(request, "authorization"), "Key test-key");
  EXPECT_EQ(header(mock.log()[0], "content-type"), "application/json");
  EXPECT_EQ(mock.log()[0].body, R"({"prompt":"a cat"})");
}

TEST(FalProvider, ReplyUrlsOnAnotherOriginNeverGetTheKey) {
  MockSession mock;
  auto fal = provider(mock);
  // The second listener makes this a different origin from the queue's base URL.
  const std::string foreign = mock.url("/elsewhere", MockListener::HttpAlt);
  // The script is JSON whose body is itself JSON inside a string, hence the doubled escapes; the
  // raw literals are cut so that the URL can be put in between.
  mock.script("POST", "/fal-queue/m", {R"({"body": "{\"request_id\": \"r9\", \"status_url\": \")" + foreign +
                                     R"(/status\", \"response_url\": \")" + foreign + R"(/result\"}"})"});
  // Since the offered URLs are not followed, the provider builds its own from the model and the
  // request id: m and r9 give /m/requests/r9/status.
  mock.script("GET", "/fal-queue/m/requests/r9/status", {R"({"body": "{\"status\": \"COMPLETED\"}"})"});
  mock.script("GET", "/fal-queue/m/requests/r9", {R"({"body": "[1, 2]"})"});
  auto task = [](std::shared_ptr<FalProvider> fal) -> rt::Task<ComputeResult> {
    ComputeRequest request{"m", Json(codec::JsonObject{}), std::nullopt};
    co_return co_await fal->run(std::move(request));
  };
  EXPECT_EQ(text(wait(task(fal)).output), "[1,2]");
  EXPECT_EQ(paths(mock), (std::vector<std::string>{"POST /fal-queue/m", "GET /fal-queue/m/requests/r9/status", "GET /fal-queue/m/requests/r9"}));

  // On the queue's own origin the reply's URLs are followed.
  MockSession same;
  auto fal2 = provider(same);
  // This path differs from the one the provider would build itself, so requests arriving here
  // prove that the reply's URLs were used.
  const std::string own = same.url("/fal-queue/other");
  same.script("POST", "/fal-queue/m", {R"({"body": "{\"request_id\": \"r1\", \"status_url\": \")" + own +
                                     R"(/s\", \"response_url\": \")" + own + R"(/r\"}"})"});
  same.script("GET", "/fal-queue/other/s", {R"({"body": "{\"status\": \"COMPLETED\"}"})"});
  same.script("GET", "/fal-queue/other/r", {R"({"body": "\"done\""})"});
  EXPECT_EQ(text(wait(task(fal2)).output), R"("done")");
  EXPECT_EQ(paths(same), (std::vector<std::string>{"POST /fal-queue/m", "GET /fal-queue/other/s", "GET /fal-queue/other/r"}));
}

TEST(FalProvider, JobFailuresAndTheBound) {
  MockSession mock;
  auto fal = provider(mock);
  // The handle is made by hand: reading a status or awaiting completion needs no earlier submit
  // from the same provider.
  JobHandle job{"r1", "fal", "m", codec::UtcTime::now()};
  // The repeat flag lets one script serve both the direct status read and the polling below. A
  // COMPLETED status that carries an error counts as a failed job, with the error text as its
  // message.
  mock.script("GET", "/fal-queue/m/requests/r1/status",
              {R"({"body": "{\"status\": \"COMPLETED\", \"error\": \"OOM\"}", "repeat": true})"});
  auto status = [](std::shared_ptr<FalProvider> fal, JobHandle job) -> rt::Task<JobStatus> { co_return co_await fal->status(job); };
  EXPECT_EQ(wait(status(fal, job)), (JobStatus{JobStatus::Kind::Failed, "OOM"}));
  auto await_job = [](std::shared_ptr<FalProvider> fal, JobHandle job) -> rt::Task<ComputeResult> {
    co_return co_await fal->await_completion(job);
  };
  EXPECT_STREQ(error_of([&] { wait(await_job(fal, job)); }).what(), "compute error: job failed: OOM");
  // Once the job has failed, its result must not be requested at all.
  for (const auto& path : paths(mock)) EXPECT_NE(path, "GET /fal-queue/m/requests/r1");

  MockSession unknown;
  auto fal2 = provider(unknown);
  // A status word the provider does not know, here FAILED, reads as Queued. Polling therefore goes
  // on until the bound stops it, and the raw word shows up in the timeout message.
  unknown.script("GET", "/fal-queue/m/requests/r1/status", {R"({"body": "{\"status\": \"FAILED\"}", "repeat": true})"});
  EXPECT_EQ(wait(status(fal2, job)).kind, JobStatus::Kind::Queued);
  unknown.script("POST", "/fal-queue/m", {R"({"body": "{\"request_id\": \"r1\"}"})"});
  // The second argument of fal_run bounds the number of status polls, here three.
  auto run = [](std::shared_ptr<FalProvider> fal) -> rt::Task<ComputeResult> {
    ComputeRequest request{"m", Json(), std::nullopt};
    co_return co_await fal->fal_run(std::move(request), 3);
  };
  const std::string timeout = error_of([&] { wait(run(fal2)); }).what();
  // The elapsed milliseconds in the middle of the message vary, so the text before and after them
  // is matched separately.
  EXPECT_EQ(timeout.rfind("fal error: poll timeout after 3 iterations (", 0), 0u) << timeout;
  EXPECT_NE(timeout.find("ms), last seen status: FAILED, model: m, request_id: r1"), std::string::npos) << timeout;
  EXPECT_EQ(paths(unknown).size(), 5u);  // one status read, the submit, three polls

  MockSession http;
  auto fal3 = provider(http);
  // Each run below uses up one reply, so the order of the checks must match this list. The last
  // reply is a success without request_id, which fails when the submit answer is parsed.
  http.script("POST", "/fal-queue/m", {R"({"status": 401})", R"({"status": 429, "headers": [["retry-after", "2"]]})",
                                 R"({"status": 503, "headers": [["x-fal-request-id", "q"]], "body": "{\"detail\": \"busy\"}"})",
                                 R"({"body": "{\"id\": 1}"})"});
  EXPECT_STREQ(error_of([&] { wait(run(fal3)); }).what(), "authentication failed: authentication failed");
  // The retry-after header counts seconds and the error reports milliseconds, so 2 becomes 2000.
  EXPECT_EQ(error_of([&] { wait(run(fal3)); }).retry_after_ms(), 2000u);
  auto busy = error_of([&] { wait(run(fal3)); });
  // An ASSERT is needed because the next lines dereference the HTTP details, which belong to this
  // kind of error.
  ASSERT_EQ(busy.kind(), ServiceErrorKind::ProviderHttp);
  EXPECT_EQ(busy.provider_http_error()->request_id, "q");
  EXPECT_EQ(busy.provider_http_error()->endpoint, http.url("/fal-queue/m"));
  EXPECT_EQ(std::string(error_of([&] { wait(run(fal3)); }).what()).rfind("serialization error: missing field `request_id`", 0), 0u);
}

TEST(FalProvider, SubmitWebhookAndCancel) {
  MockSession mock;
  auto fal = provider(mock);
  auto submit = [](std::shared_ptr<FalProvider> fal) -> rt::Task<JobHandle> {
    // The webhook has its own query string. Without encoding, its "&b=2" would be read as a second
    // parameter of the submit URL.
    ComputeRequest request{"fal-ai/x", Json(1), std::string("https://hook/?a=1&b=2")};
    co_return co_await fal->submit(std::move(request));
  };
  JobHandle job = wait(submit(fal));
  EXPECT_EQ(job.id, "req-1");
  EXPECT_EQ(mock.log()[0].query, "fal_webhook=https%3A%2F%2Fhook%2F%3Fa%3D1%26b%3D2");
  auto cancel = [](std::shared_ptr<FalProvider> fal, JobHandle job) -> rt::Task<void> { co_await fal->cancel(job); };
  wait(cancel(fal, job));
  EXPECT_EQ(paths(mock).back(), "PUT /fal-queue/fal-ai/x/requests/req-1/cancel");
  // Status 400 on cancel means there is nothing left to stop, so the call returns normally. Status
  // 401 still throws, here as a ProviderHttp error.
  mock.script("PUT", "/fal-queue/fal-ai/x/requests/req-1/cancel", {R"({"status": 400})", R"({"status": 401})"});
  wait(cancel(fal, job));  // already finished
  EXPECT_EQ(error_of([&] { wait(cancel(fal, job)); }).kind(), ServiceErrorKind::ProviderHttp);
  // An id or model that would reach another path is encoded or refused before anything is sent.
  job.id = "../../admin";
  // The slashes in the id become %2F, so the whole id stays a single path segment and the request
  // remains under this model's requests.
  mock.script("PUT", "/fal-queue/fal-ai/x/requests/..%2F..%2Fadmin/cancel", {R"({"status": 202})"});
  wait(cancel(fal, job));
  // A model id holds slashes of its own, as fal-ai/x does, so encoding them is no option; the ".."
  // segment is refused instead.
  job.model = "fal-ai/../admin";
  EXPECT_EQ(error_of([&] { wait(cancel(fal, job)); }).kind(), ServiceErrorKind::Validation);
  // The submit and four cancels make five: the plain one, the two scripted statuses and the
  // encoded id. The refused model adds none.
  EXPECT_EQ(paths(mock).size(), 5u);
}

TEST(FalProvider, MediaOperationsSendTheirBodiesAndReadTheirOutputs) {
  MockSession mock;
  auto fal = provider(mock);
  // Only the results are scripted; submits and status reads use the mock's own answers. The ids
  // req-1 to req-6 follow the order of the calls in the coroutine below, so moving or adding a
  // call means renumbering the scripts.
  mock.script("GET", "/fal-queue/fal-ai/flux/schnell/requests/req-1",
              {R"({"body": "{\"images\": [{\"url\": \"http://i\", \"width\": 8, \"height\": 4}]}"})"});
  mock.script("GET", "/fal-queue/fal-ai/minimax/video-01/requests/req-2", {R"({"body": "{\"video\": {\"url\": \"http://v\"}}"})"});
  mock.script("GET", "/fal-queue/fal-ai/triposr/requests/req-3", {R"({"body": "{\"glb\": \"http://g\"}"})"});
  mock.script("GET", "/fal-queue/fal-ai/stable-audio/requests/req-4", {R"({"body": "{\"audio_file\": {\"url\": \"http://a\"}}"})"});
  mock.script("GET", "/fal-queue/fal-ai/whisper/requests/req-5",
              {R"({"body": "{\"text\": \"hi\", \"chunks\": [{\"text\": \"hi\", \"timestamp\": [0, 1.5], \"speaker\": \"A\"}]}"})"});
  auto all = [](std::shared_ptr<FalProvider> fal) -> rt::Task<void> {
    // No model is named in these requests, so the paths in the log also fix the default model of
    // each operation.
    ImageRequest image_request{"cat", std::nullopt, 8, 4, std::nullopt, std::nullopt, Json()};
    auto image = co_await fal->generate_image(std::move(image_request));
    EXPECT_EQ(image.images.at(0).media.url, "http://i");
    EXPECT_EQ(image.images.at(0).width, 8u);
    // Passed on without a move because the same request is used again for the image-to-video
    // check. Its image URL must not show up in the text-to-video body.
    VideoRequest video_request{"sea", "http://not-sent", 4.0F, std::nullopt, 1, 2, std::nullopt, Json()};
    auto video = co_await fal->text_to_video(video_request);
    EXPECT_EQ(video.videos.at(0).media.url, "http://v");
    EXPECT_EQ(video.metadata.as_object().find("status")->as_string(), "COMPLETED");
    ThreeDRequest model_request{"", "http://img", std::nullopt, std::nullopt, Json()};
    auto model = co_await fal->generate_3d(std::move(model_request));
    EXPECT_EQ(model.models.at(0).media.media_type.kind, MediaType::Kind::Glb);
    MusicRequest music_request{"boom", 2.5F, std::nullopt, Json()};
    // Sound effects take a MusicRequest and, without a model, go to fal-ai/stable-audio.
    auto sfx = co_await fal->generate_sfx(std::move(music_request));
    EXPECT_EQ(sfx.audio.at(0).media.url, "http://a");
    TranscriptionRequest transcription;
    transcription.audio_url = "http://speech";
    transcription.diarize = true;
    auto transcript = co_await fal->transcribe(transcription);
    EXPECT_EQ(transcript.segments.at(0).speaker, "A");
    EXPECT_EQ(transcript.audio_seconds, 1.5);
    // The error is caught inside the coroutine so the upscale after it still runs. The flag also
    // catches the case where nothing is thrown.
    bool refused = false;
    try {
      video_request.image_url.reset();
      co_await fal->image_to_video(std::move(video_request));
    } catch (const ServiceError& e) {
      refused = e.kind() == ServiceErrorKind::Validation;
    }
    EXPECT_TRUE(refused);
    UpscaleRequest upscale_request{"http://small", 2.0F, std::nullopt, Json()};
    // This job gets req-6, right after the transcription's req-5, because the refused call above
    // never reached the queue.
    auto upscaled = co_await fal->upscale_image_clarity(std::move(upscale_request));
    EXPECT_EQ(upscaled.image_count, 1u);
  };
  // Placed after the lambda but still in time, since nothing runs until wait is called on the next
  // line.
  mock.script("GET", "/fal-queue/fal-ai/clarity-upscaler/requests/req-6", {R"({"body": "{\"image\": {\"url\": \"http://big\"}}"})"});
  wait(all(fal));
  std::vector<std::string> bodies;
  // Status and result reads are filtered out, leaving one POST per submitted job in call order;
  // the refused image-to-video call must leave no entry.
  for (const auto& request : mock.log()) {
    if (request.method == "POST") bodies.push_back(request.path + " " + request.body);
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"(/fal-queue/fal-ai/flux/schnell {"image_size":{"height":4,"width":8},"prompt":"cat"})",
                        R"(/fal-queue/fal-ai/minimax/video-01 {"duration":"4","prompt":"sea"})",
                        R"(/fal-queue/fal-ai/triposr {"image_url":"http://img","prompt":""})",
                        R"(/fal-queue/fal-ai/stable-audio {"duration":2.5,"prompt":"boom"})",
                        R"(/fal-queue/fal-ai/whisper {"audio_url":"http://speech","diarize":true})",
                        R"(/fal-queue/fal-ai/clarity-upscaler {"image_url":"http://small","scale":2.0})",
                    }));
}

TEST(FalProvider, StandsWhereAGenericTranscriberIsExpected) {
  MockSession mock;
  // From here on only the general Transcription interface is used, so the test fails to compile if
  // fal's adapter stops fitting it.
  std::shared_ptr<Transcription> transcriber = fal_transcription_provider(provider(mock));
  mock.script("GET", "/fal-queue/fal-ai/whisper/requests/req-1",
              {R"({"body": "{\"text\": \"hello\", \"inferred_languages\": [\"en\"]}"})"});
  TranscriptionRequest request;
  request.audio_url = "http://speech";
  TranscriptionResult result = wait(transcriber->transcribe(std::move(request)));
  EXPECT_EQ(transcriber->provider_id(), "fal");
  EXPECT_EQ(result.text, "hello");
  EXPECT_EQ(result.language, "en");
  EXPECT_EQ(paths(mock).front(), "POST /fal-queue/fal-ai/whisper");
}

TEST(FalProvider, ChatOverDirectRunAndQueue) {
  MockSession mock;
  auto fal = provider(mock);
  pricing::register_price("fal-test/priced-model", pricing::PricingEntry{1.0, 2.0, std::nullopt, std::nullopt});
  ModelRequest request;
  request.messages = {ChatMessage::text(Role::User, "hello")};
  request.model = "fal-test/priced-model";
  auto complete = [](std::shared_ptr<FalProvider> fal, ModelRequest request) -> rt::Task<ModelResponse> {
    co_return co_await fal->complete(std::move(request));
  };
  // The request is copied into the coroutine, so the same one can be sent again in the later
  // calls.
  ModelResponse direct = wait(complete(fal, request));
  EXPECT_EQ(direct.content, "Hi");
  // The model sent is the one reported and priced: 3 × 1.0 + 2 × 2.0 per million.
  EXPECT_EQ(direct.model, "fal-test/priced-model");
  ASSERT_TRUE(direct.cost);
  EXPECT_DOUBLE_EQ(*direct.cost, 0.000007);
  // A direct run has no queue, so the queue time is unset and execution takes up the whole total.
  EXPECT_FALSE(direct.timing->queue_ms);
  EXPECT_EQ(direct.timing->execution_ms, direct.timing->total_ms);
  EXPECT_EQ(paths(mock).back(), "POST /fal-run/openrouter/router/openai/v1/chat/completions");
  EXPECT_EQ(mock.log().back().body, R"({"messages":[{"content":"hello","role":"user"}],"model":"fal-test/priced-model"})");

  // The first reply is a success status with a body that is not JSON. It is reported as a
  // completion error around the parser's message, whose wording is left out of the comparison.
  mock.script("POST", "/fal-run/openrouter/router/openai/v1/chat/completions",
              {R"({"status": 200, "body": "not json"})", R"({"status": 401, "body": "x"})"});
  auto invalid = error_of([&] { wait(complete(fal, request)); });
  EXPECT_EQ(std::string(invalid.what()).rfind("completion error: invalid response: serialization error: ", 0), 0u)
      << invalid.what();
  EXPECT_STREQ(error_of([&] { wait(complete(fal, request)); }).what(), "authentication failed: authentication failed");

  MockSession queued;
  FalOptions options;
  // Choosing AnyLlm is enough to move completions to the queue; no transport is set here.
  options.endpoint = FalLlmEndpointKind::AnyLlm;
  auto any = provider(queued, options);
  ASSERT_EQ(any->llm_transport().kind, FalLlmTransport::Kind::Queue);
  queued.script("GET", "/fal-queue/fal-ai/any-llm/requests/req-1", {R"({"body": "{\"output\": \"queued hi\"}"})"});
  ModelResponse via_queue = wait(complete(any, request));
  EXPECT_EQ(via_queue.content, "queued hi");
  // The reply has just an output text, so "stop" is filled in by the provider, while the timing is
  // the one the queue reports.
  EXPECT_EQ(via_queue.finish_reason, "stop");
  EXPECT_EQ(via_queue.timing->execution_ms, 250u);
  EXPECT_EQ(paths(queued).front(), "POST /fal-queue/fal-ai/any-llm");
  // This endpoint takes one prompt instead of a message list, so the user message is flattened to
  // "User: hello".
  EXPECT_EQ(queued.log().front().body, R"({"model":"fal-test/priced-model","prompt":"User: hello"})");
}

// Reads until next yields no chunk. An error may come from opening the stream or from a later
// read; either way it leaves through block_on, and the chunks gathered so far are lost. The inline
// lambda has no captures, so its coroutine does not depend on the lambda object.
std::vector<StreamChunk> drain(std::shared_ptr<FalProvider> fal, ModelRequest request) {
  return rt::block_on([](std::shared_ptr<FalProvider> fal, ModelRequest request) -> rt::Task<std::vector<StreamChunk>> {
    auto stream = co_await fal->stream(std::move(request));
    std::vector<StreamChunk> out;
    while (auto chunk = co_await stream->next()) out.push_back(std::move(*chunk));
    co_return out;
  }(std::move(fal), std::move(request)));
}

TEST(FalProvider, StreamsOfBothStrategies) {
  MockSession mock;
  // No model is set, so the body check below also fixes the default one that is sent.
  ModelRequest request;
  request.messages = {ChatMessage::text(Role::User, "hello")};
  auto inline_chunks = drain(provider(mock), request);
  ASSERT_EQ(inline_chunks.size(), 2u);
  EXPECT_EQ(inline_chunks[0].delta, "Hi");
  EXPECT_EQ(inline_chunks[1].finish_reason, "stop");
  EXPECT_EQ(mock.log().back().body,
            R"({"messages":[{"content":"hello","role":"user"}],"model":"anthropic/claude-sonnet-4.5","stream":true})");

  FalOptions options;
  options.endpoint = FalLlmEndpointKind::AnyLlm;
  // Streaming with AnyLlm goes to the direct-run host under a /stream path, even though plain
  // completions of this endpoint use the queue. The finish reason arrives together with the last
  // piece of text.
  auto suffix = drain(provider(mock, options), request);
  ASSERT_EQ(suffix.size(), 2u);
  EXPECT_EQ(suffix[0].delta, "He");
  EXPECT_EQ(suffix[1].delta, "llo");
  EXPECT_EQ(suffix[1].finish_reason, "stop");
  EXPECT_EQ(paths(mock).back(), "POST /fal-run/fal-ai/any-llm/stream");

  // The first reply fails before any chunk is read; the second breaks off after one good event.
  mock.script("POST", "/fal-run/fal-ai/any-llm/stream",
              {R"({"status": 500, "headers": [["x-request-id", "z"]], "body": "hidden"})",
               R"({"chunks": ["data: {\"output\": \"a\"}\n\n", "data: {\"error\": \"bad\"}\n\n"]})"});
  auto failed = error_of([&] { drain(provider(mock, options), request); });
  ASSERT_EQ(failed.kind(), ServiceErrorKind::ProviderHttp);
  // The server's body "hidden" is kept out of the error, while the request id is still taken from
  // the x-request-id header.
  EXPECT_EQ(failed.provider_http_error()->raw_body, "");
  EXPECT_EQ(failed.provider_http_error()->request_id, "z");
  // An error event inside a stream that opened with success becomes an exception, so the "a"
  // received before it is not returned.
  EXPECT_STREQ(error_of([&] { drain(provider(mock, options), request); }).what(), "request failed: fal: bad");
}

TEST(FalProvider, EmbeddingsRunAsQueueJobs) {
  MockSession mock;
  auto fal = provider(mock);
  // Built without a model or size, so the two checks below fix the defaults.
  auto model = std::make_shared<FalEmbeddingModel>(*fal);
  EXPECT_EQ(model->model_id(), "openai/text-embedding-3-small");
  EXPECT_EQ(model->dimensions(), 1536u);
  // Embeddings take the same submit, poll and fetch path as other jobs, so scripting the result
  // alone is enough.
  mock.script("GET", "/fal-queue/openrouter/router/openai/v1/embeddings/requests/req-1",
              {R"({"body": "{\"data\": [{\"embedding\": [0.5, 1]}], \"usage\": {\"prompt_tokens\": 2, \"total_tokens\": 2}}"})"});
  auto embed = [](std::shared_ptr<FalEmbeddingModel> model) -> rt::Task<EmbeddingResponse> {
    std::vector<std::string> texts{"a"};
    co_return co_await model->embed(std::move(texts));
  };
  // The unset first argument keeps the default model id. The 64 does not appear in the request
  // body, and a vector of two values is returned as it came, without being checked against it.
  auto response = wait(embed(model->with(std::nullopt, 64)));
  EXPECT_EQ(response.embeddings, (std::vector<std::vector<float>>{{0.5F, 1.0F}}));
  EXPECT_EQ(response.usage->total_tokens, 2u);
  EXPECT_EQ(mock.log().front().body, R"({"input":["a"],"model":"openai/text-embedding-3-small"})");
}

TEST(FalProvider, ConstructionFromOptions) {
  FalOptions options;
  options.api_key = "k";
  // The options are copied in, so the same struct can be changed and used again for the next
  // provider.
  auto plain = FalProvider::create(options);
  EXPECT_EQ(plain->model_id(), "anthropic/claude-sonnet-4.5");
  EXPECT_EQ(plain->queue()->queue_base_url, "https://queue.fal.run");
  EXPECT_EQ(plain->run_base_url(), "https://fal.run");
  EXPECT_EQ(plain->llm_transport(), FalLlmTransport::sync());
  EXPECT_EQ(plain->poll_interval(), 1s);
  // With no endpoint chosen, the enterprise flag alone switches the endpoint to AnyLlm and the
  // transport to the queue, which takes on the one-second poll interval.
  options.enterprise = true;
  auto promoted = FalProvider::create(options);
  EXPECT_EQ(promoted->llm_settings().endpoint, (FalLlmEndpoint{FalLlmEndpoint::Kind::AnyLlm, false, true}));
  EXPECT_EQ(promoted->llm_transport(), FalLlmTransport::queue(1s));
  // An endpoint named outright wins: the enterprise flag is still set here, yet the provider stays
  // on chat with direct runs.
  options.endpoint = FalLlmEndpointKind::OpenAiChat;
  auto chat = FalProvider::create(options);
  EXPECT_EQ(chat->llm_settings().endpoint, FalLlmEndpoint{FalLlmEndpoint::Kind::OpenAiChat});
  EXPECT_EQ(chat->llm_transport(), FalLlmTransport::sync());
  // The retry setting lands on the returned copy only; the provider it was called on still has
  // none.
  auto copy = chat->with_retry_config(std::make_shared<const engine::RetryConfig>());
  EXPECT_EQ(copy->queue(), chat->queue());  // the client is shared
  EXPECT_FALSE(chat->retry_config());
}

}  // namespace
}  // namespace ploven::llm::providers
