/*
 * Checks the two adapters that put audio backends behind the llm request types: AudioSttBackend
 * for transcription and AudioTtsBackend for speech. Fakes stand at the far end and record what
 * reaches them, so each refusal can be checked twice, by the caller's error and by the backend
 * having seen nothing. Failures come out as ServiceError with a kind and a prefixed text. One test
 * puts WhisperCppProvider in front of the speech-to-text adapter to show that the same texts pass
 * through it unchanged.
 */
#include <gtest/gtest.h>

#include "audio/bridge/bridges.h"
#include "llm/providers/local/speech_recognition.h"
#include "platform/runtime/runtime.h"

namespace ploven::audio {
namespace {

// Records each call before it can fail. The tests keep their own shared_ptr to it, so they can
// change transcript or fail between calls and read the records afterwards.
class FakeStt final : public SttBackend {
 public:
  std::string_view id() const override { return "fake"; }
  rt::Task<Transcript> transcribe(std::filesystem::path path, std::optional<std::string> language) override {
    paths.push_back(path.string());
    languages.push_back(language);
    if (fail) throw AudioError::stt_io(std::make_error_code(std::errc::no_such_file_or_directory), "No such file");
    // The member is copied out, not moved, so the same transcript serves later calls.
    co_return transcript;
  }
  rt::Task<void> load() override {
    if (fail) throw AudioError::backend("broken");
    // This co_return is what makes load() a coroutine. Without it the throw above would leave
    // load() directly instead of travelling through the returned task.
    co_return;
  }
  Transcript transcript;
  std::vector<std::string> paths;
  std::vector<std::optional<std::string>> languages;
  bool fail = false;
};

// Runs the task and returns the ServiceError text after checking its kind. An exception of another
// type is not caught and fails the test, and a task that succeeds yields "no failure", which
// matches none of the expected texts.
std::string failure(rt::Task<llm::TranscriptionResult> task, ServiceErrorKind kind) {
  try {
    (void)rt::block_on(std::move(task));
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  return "no failure";
}

TEST(AudioSttBackend, ChoosesALocalPathOrRefuses) {
  auto stt = std::make_shared<FakeStt>();
  AudioSttBackend bridge(stt);
  using K = ServiceErrorKind;
  llm::TranscriptionRequest diarized = llm::TranscriptionRequest::from_file("a.wav");
  // The request also names a usable file, so the refusal shows that diarization is rejected even
  // when the source is fine.
  diarized.diarize = true;
  EXPECT_EQ(failure(bridge.transcribe(diarized), K::Unsupported),
            "unsupported: speaker diarization is not yet supported by ploven-audio-stt backends");
  // A request without a source counts as a Provider error, while the unsupported forms of source
  // around it are Unsupported.
  EXPECT_EQ(failure(bridge.transcribe({}), K::Provider),
            "ploven-audio-stt error: transcription request has neither `audio_source` nor `audio_url`");
  llm::TranscriptionRequest remote;
  remote.audio_url = "https://host/a.wav";
  EXPECT_EQ(failure(bridge.transcribe(remote), K::Unsupported).rfind("unsupported: ploven-audio-stt does not support remote URLs", 0), 0u);
  llm::TranscriptionRequest url_source;
  url_source.audio_source = llm::ImageSource::url("http://x");
  EXPECT_EQ(failure(bridge.transcribe(url_source), K::Unsupported).rfind("unsupported: ploven-audio-stt does not support URL audio sources", 0), 0u);
  llm::TranscriptionRequest b64;
  b64.audio_source = llm::ImageSource::base64("AAAA");
  EXPECT_EQ(failure(bridge.transcribe(b64), K::Unsupported).rfind("unsupported: ploven-audio-stt does not support base64", 0), 0u);
  // None of the five refused requests reached the backend.
  EXPECT_TRUE(stt->paths.empty());

  llm::TranscriptionRequest capital;
  capital.audio_url = "HTTPS://host/a.wav";  // not a URL prefix the check knows: a path
  (void)rt::block_on(bridge.transcribe(capital));
  llm::TranscriptionRequest relative;
  relative.audio_url = "clips/a.wav";
  relative.language = "de";
  (void)rt::block_on(bridge.transcribe(relative));
  // The upper-case scheme was handed on as a path, because the URL check is case-sensitive, and
  // the relative path was not made absolute.
  EXPECT_EQ(stt->paths, (std::vector<std::string>{"HTTPS://host/a.wav", "clips/a.wav"}));
  EXPECT_EQ(stt->languages.back(), "de");
}

TEST(AudioSttBackend, ConvertsTheTranscript) {
  auto stt = std::make_shared<FakeStt>();
  // Segment times are in milliseconds, and the segments are deliberately out of time order to
  // exercise the length calculation.
  stt->transcript = {"a b", {{" a", 1500, 3000}, {" b", 250, 900}}, "en"};
  AudioSttBackend bridge(stt);
  const llm::TranscriptionResult result = rt::block_on(bridge.transcribe(llm::TranscriptionRequest::from_file("x.wav")));
  EXPECT_EQ(result.text, "a b");
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_EQ(result.segments[0].start, 1.5);
  EXPECT_EQ(result.segments[1].end, 0.9);
  // The length runs from the earliest start to the latest end, whatever the order: 3000 - 250 =
  // 2750 ms, so 2.75 s. Taking the first start and the last end would give a negative value.
  EXPECT_EQ(result.audio_seconds, 2.75);
  EXPECT_EQ(result.language, "en");
  // Only the presence of the total is checked, since the elapsed time varies from run to run.
  EXPECT_TRUE(result.timing.total_ms);
  EXPECT_FALSE(result.timing.queue_ms);
  stt->transcript = {};
  // With no segments there is no span to measure, and the length is 0.
  EXPECT_EQ(rt::block_on(bridge.transcribe(llm::TranscriptionRequest::from_file("x.wav"))).audio_seconds, 0.0);
  stt->fail = true;
  EXPECT_EQ(failure(bridge.transcribe(llm::TranscriptionRequest::from_file("x.wav")), ServiceErrorKind::Provider),
            "ploven-audio-stt error: io: No such file");
  // The helper above accepts only transcription tasks, so the void load task needs its own try
  // block.
  try {
    rt::block_on(bridge.load());
    FAIL();
  } catch (const ServiceError& e) {
    // Each layer adds its prefix: "broken" becomes "backend error: broken", then the model load
    // text, then the adapter's name.
    EXPECT_STREQ(e.what(), "ploven-audio-stt error: model load failed: backend error: broken");
  }
}

// The compatibility provider over the adapter: every refusal the caller sees is the adapter's own.
TEST(AudioSttBackend, ItsTextsReachTheCallersOfTheCompatibilityProvider) {
  auto stt = std::make_shared<FakeStt>();
  // The provider owns the adapter, and the adapter shares stt with the test, so the fake can still
  // be inspected here.
  llm::WhisperCppProvider provider(std::make_shared<AudioSttBackend>(stt));
  using K = ServiceErrorKind;
  auto with_source = [](llm::ImageSource source) {
    llm::TranscriptionRequest request;
    request.audio_source = std::move(source);
    return request;
  };
  llm::TranscriptionRequest diarized = llm::TranscriptionRequest::from_file("a.wav");
  diarized.diarize = true;
  llm::TranscriptionRequest remote;
  remote.audio_url = "http://host/a.wav";
  // A handle and a provider-held file name audio without carrying its bytes. Both are refused, and
  // the text repeats their ids so the caller can find them.
  llm::ImageSource content{llm::source::Handle{{"c-1", llm::ContentKind::Audio, "audio/wav", 3, std::nullopt}}};
  llm::ImageSource held{llm::source::ProviderFile{llm::ProviderId::OpenAi, "file-9"}};
  struct Case {
    llm::TranscriptionRequest request;
    K kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {diarized, K::Unsupported, "unsupported: speaker diarization is not yet supported by ploven-audio-stt backends"},
      {{}, K::Provider, "ploven-audio-stt error: transcription request has neither `audio_source` nor `audio_url`"},
      {remote, K::Unsupported,
       "unsupported: ploven-audio-stt does not support remote URLs -- download the audio first and pass a local "
       "path via `TranscriptionRequest::from_file`"},
      {with_source(llm::ImageSource::url("https://host/a.wav")), K::Unsupported,
       "unsupported: ploven-audio-stt does not support URL audio sources -- provide a local file via "
       "`TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`"},
      {with_source(llm::ImageSource::base64("AAAA")), K::Unsupported,
       "unsupported: ploven-audio-stt does not support base64 audio sources -- write the audio to a temporary file "
       "and use `MediaSource::File`"},
      {with_source(held), K::Unsupported,
       "unsupported: ploven-audio-stt: ProviderFile audio sources require a content store to materialize bytes; "
       "fetch and supply as File first (provider=openai, id=file-9)"},
      {with_source(content), K::Unsupported,
       "unsupported: ploven-audio-stt: ContentHandle audio sources require a wired ContentStore to materialize "
       "bytes (handle.id=c-1, handle.kind=audio)"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(provider.transcribe(c.request), c.kind), c.text);
  EXPECT_TRUE(stt->paths.empty());

  llm::TranscriptionRequest capital;
  capital.audio_url = "HTTPS://host/a.wav";
  (void)rt::block_on(provider.transcribe(capital));
  (void)rt::block_on(provider.transcribe(with_source(llm::ImageSource::file(""))));
  // An empty file path is passed on as it is; the adapter leaves it to the backend to judge.
  EXPECT_EQ(stt->paths, (std::vector<std::string>{"HTTPS://host/a.wav", ""}));
}

class FakeTts final : public TtsBackend {
 public:
  std::string_view id() const override { return "fake-tts"; }
  rt::Task<AudioOutput> synthesize(std::string text, TtsOptions options) override {
    texts.push_back(text);
    seen = options;
    co_return output;
  }
  // The starting output has no duration, which the first half of the test relies on.
  AudioOutput output{{1, 2, 3, 4}, std::nullopt, 24000, 1, AudioFormat::Opus};
  std::vector<std::string> texts;
  TtsOptions seen;
};

TEST(AudioTtsBackend, SynthesisesIntoOneBase64Clip) {
  auto tts = std::make_shared<FakeTts>();
  AudioTtsBackend bridge(tts);
  llm::SpeechRequest request;
  request.text = "hello";
  request.voice = "v";
  request.voice_url = "https://ignored";
  request.model = "vibe_voice";
  request.speed = 1.25f;
  const llm::AudioResult result = rt::block_on(bridge.text_to_speech(request));
  ASSERT_EQ(result.audio.size(), 1u);
  // Bytes 1, 2, 3 encode to AQID, and the leftover 4 gives BA with two padding signs. The file
  // size below counts the 4 raw bytes, not the 8 encoded characters.
  EXPECT_EQ(result.audio[0].media.base64, "AQIDBA==");
  EXPECT_EQ(result.audio[0].media.file_size, 4u);
  EXPECT_EQ(result.audio[0].media.media_type.kind, llm::MediaType::Kind::Ogg);
  EXPECT_FALSE(result.audio[0].duration_seconds);
  // An unknown duration stays empty on the clip but counts as 0 in the total.
  EXPECT_EQ(result.audio_seconds, 0.0);
  EXPECT_EQ(tts->seen.model, TtsModelKind::VibeVoice);
  EXPECT_EQ(tts->seen.voice, "v");
  EXPECT_EQ(tts->seen.speed, 1.25f);
  tts->output.format = AudioFormat::Pcm;
  tts->output.duration_seconds = 0.5f;
  const llm::AudioResult pcm = rt::block_on(bridge.text_to_speech(request));
  // Opus output was labelled Ogg above, and Pcm output is labelled Wav.
  EXPECT_EQ(pcm.audio[0].media.media_type.kind, llm::MediaType::Kind::Wav);
  EXPECT_EQ(pcm.audio_seconds, 0.5);

  request.text.clear();
  try {
    (void)rt::block_on(bridge.text_to_speech(request));
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "ploven-audio-tts error: text_to_speech request has empty `text`");
  }
  // Only the two successful calls were recorded, so the empty text was refused before synthesis.
  EXPECT_EQ(tts->texts.size(), 2u);
}

}  // namespace
}  // namespace ploven::audio
