#include "llm/providers/custom/custom.h"
#include "llm/providers/custom/custom_openai.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "llm/tests/support/service_error.h"
#include "llm/types/compute_codec.h"
#include "platform/runtime/runtime.h"

namespace ploven::llm {
namespace {

// A host that records what reached it; `transcribe_only` leaves every other capability to the defaults.
class RecordingHost final : public CustomProviderHost {
 public:
  std::vector<std::string> calls;
  SpeechRequest last_speech;
  UpscaleRequest last_upscale;
  TranscriptionRequest last_transcription;
  ThreeDRequest last_three_d;
  MusicRequest last_music;
  VideoRequest last_video;
  ImageRequest last_image;
  std::shared_ptr<const retry::RetryConfig> retry;

  std::string provider_id() const override { return "rec"; }
  std::string model_id() const override { return "rec-model"; }
  std::shared_ptr<const retry::RetryConfig> retry_config() const override { return retry; }

  rt::Task<ModelResponse> complete(ModelRequest request) override {
    calls.push_back("complete");
    ModelResponse response;
    response.model = "rec-model";
    response.content = request.messages.empty() ? "" : request.messages.front().text();
    co_return response;
  }
  rt::Task<AudioResult> text_to_speech(SpeechRequest request) override {
    return noted<AudioResult>("text_to_speech", std::move(request), last_speech);
  }
  rt::Task<AudioResult> generate_sfx(MusicRequest request) override {
    return noted<AudioResult>("generate_sfx", std::move(request), last_music);
  }
  rt::Task<AudioResult> generate_music(MusicRequest request) override {
    return noted<AudioResult>("generate_music", std::move(request), last_music);
  }
  rt::Task<ImageResult> upscale_image(UpscaleRequest request) override {
    return noted<ImageResult>("upscale_image", std::move(request), last_upscale);
  }
  rt::Task<ImageResult> generate_image(ImageRequest request) override {
    return noted<ImageResult>("generate_image", std::move(request), last_image);
  }
  rt::Task<VideoResult> image_to_video(VideoRequest request) override {
    return noted<VideoResult>("image_to_video", std::move(request), last_video);
  }
  rt::Task<TranscriptionResult> transcribe(TranscriptionRequest request) override {
    return noted<TranscriptionResult>("transcribe", std::move(request), last_transcription);
  }
  rt::Task<ThreeDResult> generate_3d(ThreeDRequest request) override {
    return noted<ThreeDResult>("generate_3d", std::move(request), last_three_d);
  }
  rt::Task<std::vector<VoiceHandle>> list_voices() override {
    calls.push_back("list_voices");
    co_return std::vector<VoiceHandle>{};
  }
  rt::Task<void> delete_voice(VoiceHandle) override {
    calls.push_back("delete_voice");
    co_return;
  }

 private:
  // Records the call and keeps its request in `last`; the result is empty.
  template <class Result, class Request>
  rt::Task<Result> noted(const char* call, Request request, Request& last) {
    calls.push_back(call);
    last = std::move(request);
    co_return Result{};
  }
};

class OnlyTranscribe final : public CustomProviderHost {
 public:
  int calls = 0;
  std::string provider_id() const override { return "t"; }
  std::string model_id() const override { return "t"; }
  rt::Task<TranscriptionResult> transcribe(TranscriptionRequest) override {
    ++calls;
    co_return TranscriptionResult{};
  }
};

// A JSON hook that records the operation and the object it saw, then edits it.
class JsonHook final : public JsonRequestHook {
 public:
  explicit JsonHook(std::function<void(codec::Json&)> edit = {}) : edit_(std::move(edit)) {}
  std::vector<std::string> operations;
  std::vector<std::string> seen;  // the object's compact text
  rt::Task<void> run(std::string operation, codec::Json& request) override {
    operations.push_back(operation);
    seen.push_back(codec::to_json_text(request));
    if (edit_) edit_(request);
    co_return;
  }

 private:
  std::function<void(codec::Json&)> edit_;
};

template <class Request>
class TypedHook final : public RequestHook<Request> {
 public:
  explicit TypedHook(std::function<void(Request&)> edit) : edit_(std::move(edit)) {}
  int runs = 0;
  rt::Task<void> run(Request& request) override {
    ++runs;
    edit_(request);
    co_return;
  }

 private:
  std::function<void(Request&)> edit_;
};

template <class Request>
RoleProviderDefaults<Request> bag(std::shared_ptr<JsonHook> json, std::shared_ptr<RequestHook<Request>> typed = nullptr) {
  RoleProviderDefaults<Request> out;
  out.base.before_request = std::move(json);
  out.before = std::move(typed);
  return out;
}

template <class T>
std::string failure(rt::Task<T> task) {
  return testing::error_text([&] { (void)rt::block_on(std::move(task)); });
}

TEST(CustomProvider, MissingCapabilitiesAreUnsupportedAndTheHostSeesNothing) {
  auto host = std::make_shared<OnlyTranscribe>();
  const CustomProvider provider = CustomProvider::from_host(host);
  ImageRequest image;
  image.prompt = "p";
  EXPECT_EQ(failure(provider.generate_image(image)), "unsupported: CustomProvider::generate_image not implemented");
  EXPECT_EQ(failure(provider.list_voices()), "unsupported: CustomProvider::list_voices not implemented");
  EXPECT_EQ(failure(provider.delete_voice({})), "unsupported: CustomProvider::delete_voice not implemented");
  EXPECT_EQ(failure(provider.generate_sfx({})), "unsupported: CustomProvider::generate_sfx not implemented");
  EXPECT_EQ(failure(host->complete({})), "unsupported: CustomProvider::complete not implemented");
  EXPECT_EQ(host->calls, 0);
  (void)rt::block_on(provider.transcribe({}));
  EXPECT_EQ(host->calls, 1);
  EXPECT_EQ(provider.model_id(), "t");
  EXPECT_FALSE(provider.openai_config().has_value());
}

TEST(CustomProvider, RoleHooksRunBeforeTheHostOverTheJsonForm) {
  auto host = std::make_shared<RecordingHost>();
  auto json = std::make_shared<JsonHook>([](codec::Json& r) {
    auto& o = r.as_object();
    o.insert_or_assign("voice", codec::Json("set-by-hook"));
    o.insert_or_assign("trace_id", codec::Json("dropped"));
  });
  auto typed = std::make_shared<TypedHook<SpeechRequest>>([](SpeechRequest& r) { r.language = "fr"; });
  CustomRoleDefaults roles;
  roles.speech = bag<SpeechRequest>(json, typed);
  const CustomProvider provider = CustomProvider::from_host(host).with_role_defaults(roles);
  SpeechRequest speech;
  speech.text = "hi";
  speech.voice = "v";
  (void)rt::block_on(provider.text_to_speech(speech));
  EXPECT_EQ(json->operations, std::vector<std::string>{"text_to_speech"});
  EXPECT_EQ(json->seen.front(), R"({"parameters":null,"text":"hi","voice":"v"})");
  EXPECT_EQ(host->last_speech.voice, "set-by-hook");
  EXPECT_EQ(host->last_speech.language, "fr");
  EXPECT_TRUE(host->last_speech.parameters.is_null());

  // A non-finite speed reaches the host unchanged without the JSON hook, as no speed with it.
  speech.speed = std::numeric_limits<float>::infinity();
  (void)rt::block_on(provider.text_to_speech(speech));
  EXPECT_EQ(json->seen.back(), R"({"parameters":null,"speed":null,"text":"hi","voice":"v"})");
  EXPECT_FALSE(host->last_speech.speed.has_value());
  CustomRoleDefaults typed_only;
  typed_only.speech = bag<SpeechRequest>(nullptr, typed);
  (void)rt::block_on(CustomProvider::from_host(host).with_role_defaults(typed_only).text_to_speech(speech));
  EXPECT_TRUE(host->last_speech.speed.has_value());
}

TEST(CustomProvider, ReadBackFailuresStopBeforeTheHost) {
  auto host = std::make_shared<RecordingHost>();
  auto typed = std::make_shared<TypedHook<UpscaleRequest>>([](UpscaleRequest&) {});
  CustomRoleDefaults roles;
  roles.upscaling = bag<UpscaleRequest>(
      std::make_shared<JsonHook>([](codec::Json& r) { r.as_object().erase("image_url"); }), typed);
  const CustomProvider provider = CustomProvider::from_host(host).with_role_defaults(roles);
  UpscaleRequest upscale;
  upscale.image_url = "u";
  upscale.scale = 2;
  EXPECT_EQ(failure(provider.upscale_image(upscale)), "serialization error: missing field `image_url`");
  EXPECT_EQ(typed->runs, 0);
  EXPECT_TRUE(host->calls.empty());

  // A non-finite scale: unchanged without the JSON hook, a read-back failure with it.
  CustomRoleDefaults unchanged;
  unchanged.upscaling = bag<UpscaleRequest>(std::make_shared<JsonHook>());
  upscale.scale = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(failure(CustomProvider::from_host(host).with_role_defaults(unchanged).upscale_image(upscale)),
            "serialization error: invalid type: unit value, expected f32");
  (void)rt::block_on(CustomProvider::from_host(host).upscale_image(upscale));
  EXPECT_TRUE(std::isnan(host->last_upscale.scale));

  CustomRoleDefaults wrong;
  wrong.image_generation = bag<ImageRequest>(std::make_shared<JsonHook>([](codec::Json& r) {
    r.as_object().insert_or_assign("width", codec::Json(-1));
  }));
  ImageRequest image;
  image.prompt = "p";
  EXPECT_EQ(failure(CustomProvider::from_host(host).with_role_defaults(wrong).generate_image(image)),
            "serialization error: invalid value: integer `-1`, expected u32");
}

class FailingHook final : public JsonRequestHook {
 public:
  rt::Task<void> run(std::string, codec::Json&) override {
    throw ServiceError::validation("hook says no");
    co_return;
  }
};

TEST(CustomProvider, HookFailuresAreTheOperationsError) {
  auto host = std::make_shared<RecordingHost>();
  auto typed = std::make_shared<TypedHook<ImageRequest>>([](ImageRequest&) {});
  CustomRoleDefaults roles;
  roles.image_generation = RoleProviderDefaults<ImageRequest>{};
  roles.image_generation->base.before_request = std::make_shared<FailingHook>();
  roles.image_generation->before = typed;
  ImageRequest image;
  image.prompt = "p";
  const std::string message = failure(CustomProvider::from_host(host).with_role_defaults(roles).generate_image(image));
  EXPECT_NE(message.find("hook says no"), std::string::npos);
  EXPECT_EQ(typed->runs, 0);
  EXPECT_TRUE(host->calls.empty());
}

TEST(CustomProvider, RolesNameTheirOwnOperationAndVoicesRunNoHooks) {
  auto host = std::make_shared<RecordingHost>();
  auto music = std::make_shared<JsonHook>();
  auto video = std::make_shared<JsonHook>();
  auto voices = std::make_shared<JsonHook>();
  CustomRoleDefaults roles;
  roles.music = bag<MusicRequest>(music);
  roles.video = bag<VideoRequest>(video);
  roles.voice_cloning = bag<VoiceCloneRequest>(voices);
  const CustomProvider provider = CustomProvider::from_host(host).with_role_defaults(roles);
  MusicRequest sfx;
  sfx.prompt = "boom";
  (void)rt::block_on(provider.generate_sfx(sfx));
  VideoRequest clip;
  clip.prompt = "p";
  clip.image_url = "i";
  (void)rt::block_on(provider.image_to_video(clip));
  (void)rt::block_on(provider.list_voices());
  rt::block_on(provider.delete_voice({}));
  EXPECT_EQ(music->operations, std::vector<std::string>{"generate_music"});
  EXPECT_EQ(video->operations, std::vector<std::string>{"text_to_video"});
  EXPECT_TRUE(voices->operations.empty());
  EXPECT_EQ(host->calls, (std::vector<std::string>{"generate_sfx", "image_to_video", "list_voices", "delete_voice"}));
}

TEST(CustomProvider, TranscriptionAndThreeDForms) {
  auto host = std::make_shared<RecordingHost>();
  auto json = std::make_shared<JsonHook>([](codec::Json& r) {
    auto& o = r.as_object();
    if (o.contains("language")) o.insert_or_assign("language", codec::Json());
    o.erase("diarize");
    o.insert_or_assign("parameters", codec::Json(codec::JsonObject{{"k", codec::Json(1)}}));
    o.insert_or_assign("extra", codec::Json(1));
  });
  auto prompt = std::make_shared<JsonHook>([](codec::Json& r) { r.as_object().erase("prompt"); });
  CustomRoleDefaults roles;
  roles.transcription = bag<TranscriptionRequest>(json);
  roles.three_d = bag<ThreeDRequest>(prompt);
  const CustomProvider provider = CustomProvider::from_host(host).with_role_defaults(roles);
  TranscriptionRequest by_url;
  by_url.audio_url = "u";
  by_url.diarize = true;
  (void)rt::block_on(provider.transcribe(by_url));
  EXPECT_EQ(json->seen.back(), R"({"audio_url":"u","diarize":true,"parameters":null})");
  EXPECT_FALSE(host->last_transcription.diarize);
  EXPECT_EQ(codec::to_json_text(host->last_transcription.parameters), R"({"k":1})");
  TranscriptionRequest by_source = TranscriptionRequest::from_file("a.wav");
  by_source.language = "en";
  (void)rt::block_on(provider.transcribe(by_source));
  EXPECT_EQ(json->seen.back(),
            R"({"audio_source":{"path":"a.wav","type":"file"},"audio_url":"","diarize":false,"language":"en","parameters":{}})");
  EXPECT_FALSE(host->last_transcription.language.has_value());
  EXPECT_EQ(host->last_transcription.audio_source, ImageSource::file("a.wav"));

  ThreeDRequest three_d;
  three_d.prompt = "a chair";
  (void)rt::block_on(provider.generate_3d(three_d));
  EXPECT_EQ(host->last_three_d.prompt, "");
}

TEST(CustomProvider, AFilledSlotWithoutHooksAndAnUnchangingHookLeaveTheRequestAlone) {
  auto host = std::make_shared<RecordingHost>();
  CustomRoleDefaults empty;
  empty.image_generation = RoleProviderDefaults<ImageRequest>{};
  CustomRoleDefaults unchanged;
  unchanged.image_generation = bag<ImageRequest>(std::make_shared<JsonHook>());
  ImageRequest image;
  image.prompt = "p";
  image.num_images = 2;
  for (const CustomRoleDefaults& roles : {empty, unchanged}) {
    (void)rt::block_on(CustomProvider::from_host(host).with_role_defaults(roles).generate_image(image));
    EXPECT_EQ(host->last_image, image);
  }
}

TEST(CustomProvider, RetryOverrideAndCompletion) {
  auto host = std::make_shared<RecordingHost>();
  retry::RetryConfig own;
  own.max_retries = 7;
  host->retry = std::make_shared<const retry::RetryConfig>(own);
  const CustomProvider provider = CustomProvider::from_host(host);
  EXPECT_EQ(provider.retry_config()->max_retries, 7u);
  retry::RetryConfig override_config;
  override_config.max_retries = 1;
  const CustomProvider copy = provider.with_retry_config(override_config);
  EXPECT_EQ(copy.retry_config()->max_retries, 1u);
  EXPECT_EQ(provider.retry_config()->max_retries, 7u);
  EXPECT_EQ(copy.host(), provider.host());

  ModelRequest request;
  request.messages.push_back(ChatMessage::text(Role::User, "hello"));
  CustomProvider chat = provider;
  EXPECT_EQ(rt::block_on(chat.complete(request)).content, "hello");
  EXPECT_EQ(chat.model_id(), "rec-model");
}

TEST(CustomProvider, OpenAiProtocolServesChatOnly) {
  OpenAiCompatConfig config;
  config.provider_name = "srv";
  config.base_url = "http://127.0.0.1:1/v1";
  config.default_model = "m1";
  const CustomProvider provider = openai_protocol_provider("x", config);
  EXPECT_EQ(provider.provider_id(), "x");
  EXPECT_EQ(provider.model_id(), "m1");
  EXPECT_EQ(provider.openai_config(), config);
  EXPECT_NE(provider.http_client(), nullptr);
  SpeechRequest speech;
  speech.text = "t";
  EXPECT_EQ(failure(provider.text_to_speech(speech)), "unsupported: CustomProvider::text_to_speech not implemented");
  EXPECT_EQ(failure(provider.list_voices()), "unsupported: CustomProvider::list_voices not implemented");
}

}  // namespace
}  // namespace ploven::llm
