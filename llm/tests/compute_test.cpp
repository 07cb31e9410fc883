/*
 * Pins down the JSON forms of the compute requests, results and job handles, then the behaviour of
 * two kinds of provider. The form tests compare exact text, which is either the value written back
 * or the reader's refusal. The provider tests put scripted fakes behind the real calls and look at
 * what the fakes recorded: run has to pass the handle from submit on to the wait, and the speech
 * provider has to refuse job calls while handing transcriptions to its recognizer.
 */
#include "llm/types/compute.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "llm/providers/local/speech_recognition.h"
#include "llm/tests/support/round_trip.h"
#include "llm/types/compute_codec.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm {
namespace {

using testing::round_trip;

TEST(ComputeRequests, WrittenAndReadBackByTheirForms) {
  // Written in declared order; absent optionals left out, parameters always there.
  EXPECT_EQ(round_trip<ImageRequest>(R"({"prompt":"a cat"})"), R"({"prompt":"a cat","parameters":null})");
  // A null optional reads the same as an absent one, so num_images vanishes on writing, and the
  // unknown trace_id is dropped without an error.
  EXPECT_EQ(round_trip<ImageRequest>(R"({"prompt":"p","width":512,"num_images":null,"trace_id":"x"})"),
            R"({"prompt":"p","width":512,"parameters":null})");
  // This type accepts a missing prompt and fills it in.
  EXPECT_EQ(round_trip<ThreeDRequest>("{}"), R"({"prompt":"","parameters":null})");
  // An integer is accepted for a float field and comes back with a fraction, 2 as 2.0.
  EXPECT_EQ(round_trip<UpscaleRequest>(R"({"image_url":"u","scale":2})"),
            R"({"image_url":"u","scale":2.0,"parameters":null})");
  // The digits must come back as given. A single-precision 1.1 widened to double before printing
  // would show up as roughly 1.10000002.
  EXPECT_EQ(round_trip<SpeechRequest>(R"({"text":"t","speed":1.1,"parameters":{"k":1}})"),
            R"({"text":"t","speed":1.1,"parameters":{"k":1}})");
  // diarize is not an optional: when absent it becomes false and is written out, unlike
  // audio_source, which stays away.
  EXPECT_EQ(round_trip<TranscriptionRequest>(R"({"audio_url":"u"})"),
            R"({"audio_url":"u","diarize":false,"parameters":null})");
  EXPECT_EQ(round_trip<TranscriptionRequest>(R"({"audio_url":"","audio_source":{"type":"file","path":"a.wav"}})"),
            R"({"audio_url":"","audio_source":{"type":"file","path":"a.wav"},"diarize":false,"parameters":null})");
  EXPECT_EQ(round_trip<VoiceCloneRequest>(R"({"name":"n","reference_urls":["a","b"],"language":"en"})"),
            R"({"name":"n","reference_urls":["a","b"],"language":"en","parameters":null})");
  EXPECT_EQ(round_trip<MusicRequest>(R"({"prompt":"p","duration_seconds":3})"),
            R"({"prompt":"p","duration_seconds":3.0,"parameters":null})");
  EXPECT_EQ(round_trip<VideoRequest>(R"({"prompt":"p","image_url":"i","height":4})"),
            R"({"prompt":"p","image_url":"i","height":4,"parameters":null})");
  EXPECT_EQ(round_trip<BackgroundRemovalRequest>(R"({"image_url":"i","model":"m"})"),
            R"({"image_url":"i","model":"m","parameters":null})");

  // Refusals: the reader's own words.
  EXPECT_EQ(round_trip<UpscaleRequest>(R"({"image_url":"u"})"), "missing field `scale`");
  // For a required field null and absence are different errors: null reaches the number reader and
  // fails on its type.
  EXPECT_EQ(round_trip<UpscaleRequest>(R"({"image_url":"u","scale":null})"),
            "invalid type: unit value, expected f32");
  EXPECT_EQ(round_trip<ImageRequest>(R"({"prompt":"p","width":-1})"), "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one above the largest u32, and has to be refused rather than wrapped to 0.
  EXPECT_EQ(round_trip<ImageRequest>(R"({"prompt":"p","width":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  // The conversion works in one direction: whole numbers may fill float fields, but a float is
  // refused for an integer field even when its fraction is zero.
  EXPECT_EQ(round_trip<ImageRequest>(R"({"prompt":"p","width":512.0})"),
            "invalid type: floating point `512.0`, expected u32");
  EXPECT_EQ(round_trip<ImageRequest>(R"({"prompt":["p"]})"), "invalid type: sequence, expected a string");
  // A repeated key is an error; neither the first nor the last value wins.
  EXPECT_EQ(round_trip<ImageRequest>(R"({"prompt":"p","prompt":"q"})"), "duplicate field `prompt`");
  EXPECT_EQ(round_trip<TranscriptionRequest>(R"({"audio_url":"u","diarize":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(round_trip<TranscriptionRequest>(R"({"diarize":true})"), "missing field `audio_url`");
  EXPECT_EQ(round_trip<VoiceCloneRequest>(R"({"name":"n","reference_urls":[1]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(round_trip<VoiceCloneRequest>(R"({"reference_urls":[]})"), "missing field `name`");
}

// JSON has no infinity or NaN, so both turn into null. What that does on reading depends on the
// field: an optional one loses its value silently, a required one makes the request unreadable.
TEST(ComputeRequests, NonFiniteFloatsWriteAsNull) {
  SpeechRequest speech;
  speech.text = "t";
  speech.speed = std::numeric_limits<float>::infinity();
  const codec::Json json = request_json(speech);
  // The request passes through a JSON value here, so its keys are in sorted rather than declared
  // order.
  EXPECT_EQ(codec::to_json_text(json), R"({"parameters":null,"speed":null,"text":"t"})");
  EXPECT_FALSE(request_from_json<SpeechRequest>(json).speed.has_value());

  UpscaleRequest upscale;
  upscale.image_url = "u";
  upscale.scale = std::numeric_limits<float>::quiet_NaN();
  // scale is required, so the null written for NaN cannot be read back, and the failure shows up
  // at the reader and not at the writer.
  try {
    (void)request_from_json<UpscaleRequest>(request_json(upscale));
    FAIL() << "a null scale was read";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceErrorKind::Serialization);
    // The reader's message is the same as for a literal null scale, with the error kind's prefix
    // in front.
    EXPECT_STREQ(e.what(), "serialization error: invalid type: unit value, expected f32");
  }
}

TEST(ComputeRequests, TranscriptionFromFile) {
  // The path names no real file: building the request stores the path without opening it.
  const TranscriptionRequest request = TranscriptionRequest::from_file("no/such.wav");
  EXPECT_EQ(request.audio_url, "");
  EXPECT_EQ(request.audio_source, ImageSource::file("no/such.wav"));
  // parameters starts as an empty object in a request built this way, whereas one read from JSON
  // without the key gets null.
  EXPECT_EQ(codec::to_json_text(request),
            R"({"audio_url":"","audio_source":{"type":"file","path":"no/such.wav"},"diarize":false,"parameters":{}})");
}

// Results are stricter than requests about their free-form part: metadata has to be present,
// though null will do, while a request may omit parameters.
TEST(ComputeResults, RequiredFieldsDefaultsAndPositionalForm) {
  EXPECT_EQ(round_trip<ImageResult>(R"({"images":[],"timing":{},"metadata":{}})"),
            R"({"images":[],"timing":{},"image_count":0,"metadata":{}})");
  EXPECT_EQ(round_trip<ImageResult>(R"({"timing":{}})"), "missing field `images`");
  EXPECT_EQ(round_trip<ImageResult>(R"({"images":[],"timing":{}})"), "missing field `metadata`");
  EXPECT_EQ(round_trip<ImageResult>(R"({"images":[],"timing":null,"metadata":{}})"),
            "invalid type: unit value, expected struct RequestTiming");
  // The default of 0 covers an absent image_count and not a null one.
  EXPECT_EQ(round_trip<ImageResult>(R"({"images":[],"timing":{},"metadata":{},"image_count":null})"),
            "invalid type: unit value, expected u32");
  // By position the order is images, timing, two optional values, image_count, metadata.
  EXPECT_EQ(round_trip<ImageResult>(R"([[],{},null,null,0,{}])"), R"({"images":[],"timing":{},"image_count":0,"metadata":{}})");
  // The 5 is not the number of elements given, which is 3. The missing optional and image_count
  // are filled in, and reading stops at metadata, index 5, which has no default.
  EXPECT_EQ(round_trip<ImageResult>(R"([[],{},null])"),
            "invalid length 5, expected struct ImageResult with 6 elements");
  // Too many elements are refused as well, and here the message gives the array's real length, 7.
  try {
    (void)codec::read_json_value<ImageResult>(codec::parse_json(R"([[],{},null,null,0,{},1])"));
    // A non-fatal failure, so the checks below still run.
    ADD_FAILURE() << "a seven-element result was read";
  } catch (const codec::JsonError& e) {
    EXPECT_EQ(e.message(), "invalid length 7, expected fewer elements in array");
  }
  // audio_seconds is filled in with 0.0 and written ahead of metadata, its declared place,
  // although the input lacks it.
  EXPECT_EQ(round_trip<AudioResult>(R"({"audio":[{"media":{"media_type":{"type":"mp3"},"metadata":null},"channels":2}],"timing":{"total_ms":5},"cost":0.5,"metadata":null})"),
            R"({"audio":[{"media":{"media_type":{"type":"mp3"},"metadata":null},"channels":2}],"timing":{"total_ms":5},"cost":0.5,"audio_seconds":0.0,"metadata":null})");
  EXPECT_EQ(round_trip<TranscriptionSegment>(R"({"text":"t","start":0,"end":1.5})"),
            R"({"text":"t","start":0.0,"end":1.5})");
  EXPECT_EQ(round_trip<TranscriptionSegment>(R"({"text":"t","start":0})"), "missing field `end`");
  EXPECT_EQ(round_trip<TranscriptionResult>(R"({"text":"t","timing":{},"metadata":null})"), "missing field `segments`");
  EXPECT_EQ(round_trip<TranscriptionResult>(R"({"text":"t","segments":[],"timing":{},"metadata":null})"),
            R"({"text":"t","segments":[],"timing":{},"audio_seconds":0.0,"metadata":null})");
  EXPECT_EQ(round_trip<VoiceHandle>(R"({"id":"v","name":"n","provider":"p"})"), "missing field `metadata`");
  EXPECT_EQ(round_trip<VoiceHandle>(R"({"id":"v","name":"n","provider":"p","metadata":null})"),
            R"({"id":"v","name":"n","provider":"p","metadata":null})");
  EXPECT_EQ(round_trip<ThreeDResult>(R"({"models":[{"media":{"media_type":{"type":"glb"},"metadata":{}},"has_textures":true,"has_animations":false}],"timing":{},"metadata":{}})"),
            R"({"models":[{"media":{"media_type":{"type":"glb"},"metadata":{}},"has_textures":true,"has_animations":false}],"timing":{},"metadata":{}})");
}

TEST(ComputeJobs, HandleAndResultForms) {
  // The time is rewritten in one form: the +00:00 offset becomes Z and the fraction .25 is padded
  // to three digits, .250.
  EXPECT_EQ(round_trip<JobHandle>(R"({"id":"j","provider":"fal","model":"m","submitted_at":"2024-05-01T12:30:05.25+00:00"})"),
            R"({"id":"j","provider":"fal","model":"m","submitted_at":"2024-05-01T12:30:05.250Z"})");
  EXPECT_EQ(round_trip<ComputeResult>(R"({"output":{"a":1},"timing":{},"metadata":null})"),
            R"({"output":{"a":1},"timing":{},"metadata":null})");
  EXPECT_EQ(round_trip<ComputeRequest>(R"({"model":"m","input":[1]})"), R"({"model":"m","input":[1]})");
  EXPECT_EQ(JobStatus::failed("x").kind_name(), "failed");
  // The failure text takes part in equality, so two failed states with different reasons are not
  // equal.
  EXPECT_NE(JobStatus::failed("x"), JobStatus::failed("y"));
}

// A provider whose submit fails or hands out a fixed handle, counting the waits.
class ScriptedJobs final : public ComputeProvider {
 public:
  bool fail_submit = false;
  int waits = 0;
  std::string provider_id() const override { return "scripted"; }
  rt::Task<JobHandle> submit(ComputeRequest request) override {
    if (fail_submit) throw ServiceError::provider("scripted", "submit refused");
    // The model is taken from the request so that a test can follow one value through the handle
    // into the result.
    co_return JobHandle{"j1", "scripted", request.model, codec::UtcTime(0, 0)};
  }
  // The status never reaches an end, so a run that polled it for completion would not finish.
  rt::Task<JobStatus> status(JobHandle) override { co_return JobStatus::running(); }
  rt::Task<ComputeResult> await_completion(JobHandle job) override {
    ++waits;
    ComputeResult result;
    // The handle is handed back inside the result, which shows which job was waited for.
    result.job = std::move(job);
    result.output = codec::Json(1);
    co_return result;
  }
  rt::Task<void> cancel(JobHandle) override { co_return; }
};

// run comes from the provider interface, not from the fake, so this checks its order of calls:
// submit first, then one wait on the handle that submit returned.
TEST(ComputeProvider, RunSubmitsThenWaitsAndStopsAtAFailedSubmit) {
  ScriptedJobs jobs;
  ComputeRequest request;
  request.model = "m";
  const ComputeResult result = rt::block_on(jobs.run(request));
  EXPECT_EQ(result.job->model, "m");
  EXPECT_EQ(jobs.waits, 1);
  jobs.fail_submit = true;
  EXPECT_THROW(rt::block_on(jobs.run(request)), ServiceError);
  // Still 1 from the first run: the failed submit left nothing to wait for.
  EXPECT_EQ(jobs.waits, 1);
}

class FakeRecognizer final : public SpeechRecognizer {
 public:
  std::vector<TranscriptionRequest> requests;
  rt::Task<TranscriptionResult> transcribe(TranscriptionRequest request) override {
    // Recorded before the refusal below, so that refused requests are counted too.
    requests.push_back(request);
    if (request.diarize) throw ServiceError::unsupported("recognizer: no diarization");
    TranscriptionResult result;
    result.text = request.audio_url;
    co_return result;
  }
  rt::Task<void> load() override { co_return; }
  rt::Task<void> unload() override { co_return; }
  rt::Task<bool> is_loaded() override { co_return false; }
};

// Runs the task and returns the message of its ServiceError, checking the kind on the way. A task
// that ends normally gives "no failure", which matches none of the expected messages; exceptions
// of other types pass through to the test.
std::string failure(rt::Task<void> task) {
  try {
    rt::block_on(std::move(task));
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ServiceErrorKind::Unsupported);
    return e.what();
  }
  return "no failure";
}

TEST(WhisperCppProvider, RefusesTheJobApiAndLeavesTranscriptionToTheRecognizer) {
  // The test keeps its own share of the recognizer so it can read the recorded requests after the
  // calls.
  auto recognizer = std::make_shared<FakeRecognizer>();
  WhisperCppProvider provider(recognizer);
  EXPECT_EQ(provider.provider_id(), "ploven-audio-stt");
  const JobHandle job{"j", "p", "m", {}};
  // failure takes a Task<void>, so this wraps tasks with a result and discards it. The task is a
  // by-value parameter and therefore lives in the coroutine's own frame. cancel already returns
  // the right type and needs no wrapping.
  const auto as_void = [](auto task) -> rt::Task<void> { (void)co_await std::move(task); };
  // rfind with position 0 can match at the start alone, so this is a prefix check and the rest of
  // the message is left open.
  EXPECT_EQ(failure(as_void(provider.submit({}))).rfind("unsupported: ploven-audio-stt runs synchronously", 0), 0u);
  EXPECT_EQ(failure(as_void(provider.run({}))).rfind("unsupported: ploven-audio-stt runs synchronously", 0), 0u);
  EXPECT_EQ(failure(as_void(provider.status(job))),
            "unsupported: ploven-audio-stt does not expose a job queue -- transcription is synchronous");
  EXPECT_EQ(failure(as_void(provider.await_completion(job))),
            "unsupported: ploven-audio-stt does not expose a job queue -- transcription is synchronous");
  EXPECT_EQ(failure(provider.cancel(job)),
            "unsupported: ploven-audio-stt transcription is synchronous and cannot be cancelled");

  // Every request reaches the recognizer as it was given, whatever it names; its result and its
  // refusals come back unchanged.
  TranscriptionRequest remote;
  remote.audio_url = "https://x/a.wav";
  EXPECT_EQ(rt::block_on(provider.transcribe(remote)).text, "https://x/a.wav");
  EXPECT_EQ(rt::block_on(provider.transcribe(TranscriptionRequest{})).text, "");
  TranscriptionRequest url_source;
  url_source.audio_source = ImageSource::url("http://x");
  (void)rt::block_on(provider.transcribe(url_source));
  TranscriptionRequest diarized = TranscriptionRequest::from_file("a.wav");
  diarized.diarize = true;
  EXPECT_EQ(failure(as_void(provider.transcribe(diarized))), "unsupported: recognizer: no diarization");
  // Four calls were made: remote, default, url_source and diarized. This stops the test on a wrong
  // count because the next lines index up to 3.
  ASSERT_EQ(recognizer->requests.size(), 4u);
  EXPECT_EQ(recognizer->requests[2].audio_source, url_source.audio_source);
  EXPECT_TRUE(recognizer->requests[3].diarize);
}

}  // namespace
}  // namespace ploven::llm
