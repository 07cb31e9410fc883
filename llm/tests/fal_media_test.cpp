// fal's media operations as pure pieces: the bodies built from requests and the output readers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "llm/providers/fal/fal_embeddings.h"
#include "llm/providers/fal/fal_media.h"
#include "platform/error/error.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::parse_json;

// Checks the builders of fal request bodies and the readers of fal output without any network: a
// request struct or JSON literal goes in, and what comes out is compared at once. Bodies are
// compared as serialized text, so an expectation fixes the sorted key order and the number format
// along with the values. Full result readers get their input through job, whose fixed timing and
// metadata show whether a reader passes these on or drops them. Expected failures go through
// error_text, which turns a ServiceError into its message.
std::string text(const Json& value) { return codec::to_json_string(value); }
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Only ServiceError is caught, so an exception of another type escapes and fails the test by
// itself. If run returns normally, the failure is recorded here and the empty string then fails
// the caller's comparison too.
std::string error_text(const std::function<void()>& run) {
  try {
    run();
  } catch (const ServiceError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// The three timing values differ, so a reader that swapped them would be noticed.
ComputeResult job(const char* output) {
  ComputeResult result;
  result.output = parse_json(output);
  result.timing = RequestTiming{1, 2, 3};
  result.metadata = parse_json(R"({"status": "COMPLETED"})");
  return result;
}

TEST(FalMediaBodies, ImageUpscaleAndBackground) {
  // Only the width is set at first, and one side alone gives no image_size; it appears once the
  // height is there as well.
  ImageRequest image{"cat", "dog", 512, std::nullopt, 2, std::nullopt, Json()};
  EXPECT_EQ(text(fal_image_body(image)), R"({"negative_prompt":"dog","num_images":2,"prompt":"cat"})");
  image.height = 256;
  EXPECT_EQ(text(fal_image_body(image)),
            R"({"image_size":{"height":256,"width":512},"negative_prompt":"dog","num_images":2,"prompt":"cat"})");
  // Parameters are merged last and win over the typed fields: the string replaces the whole
  // image_size object, while num_images, which they don't name, stays.
  image.parameters = parse_json(R"({"image_size": "square_hd", "prompt": "override"})");
  EXPECT_EQ(text(fal_image_body(image)),
            R"({"image_size":"square_hd","negative_prompt":"dog","num_images":2,"prompt":"override"})");
  // JSON has no NaN, so a NaN scale is written as null instead of being left out.
  EXPECT_EQ(text(fal_upscale_body({"http://i", kNaN, std::nullopt, Json()})), R"({"image_url":"http://i","scale":null})");
  // Parameters that are not an object, here an array, add nothing to the body.
  EXPECT_EQ(text(fal_upscale_body({"http://i", 2.0F, std::nullopt, parse_json("[1]")})),
            R"({"image_url":"http://i","scale":2.0})");
  EXPECT_EQ(text(fal_background_removal_body({"http://i", std::nullopt, Json()})), R"({"image_url":"http://i"})");
}

TEST(FalMediaBodies, VideoThreeDAndAudio) {
  // Durations go out as text in whole seconds, cut rather than rounded (5.9 gives "5"). Negative
  // values and NaN become "0", and values too large stop at the 32-bit unsigned maximum. The
  // limits matter because converting an out-of-range float to an integer is undefined in C++.
  const struct {
    float seconds;
    const char* text;
  } durations[] = {{5.9F, "5"}, {10.0F, "10"}, {-3.0F, "0"}, {kNaN, "0"}, {1e12F, "4294967295"},
                   {std::numeric_limits<float>::infinity(), "4294967295"}, {0.2F, "0"}};
  for (const auto& d : durations) EXPECT_EQ(fal_duration_text(d.seconds), d.text) << d.seconds;

  VideoRequest video{"waves", "http://img", 5.9F, "blur", 640, 480, std::nullopt, Json()};
  // The image URL and the 640 by 480 size are set on the request but stay out of the text-to-video
  // body; the image-to-video body adds the URL, still without the size.
  EXPECT_EQ(text(fal_text_to_video_body(video)), R"({"duration":"5","negative_prompt":"blur","prompt":"waves"})");
  EXPECT_EQ(text(fal_image_to_video_body(video)),
            R"({"duration":"5","image_url":"http://img","negative_prompt":"blur","prompt":"waves"})");
  // The override keeps its JSON type, so the number 8 replaces the text "5" without conversion.
  video.parameters = parse_json(R"({"duration": 8})");
  EXPECT_EQ(text(fal_text_to_video_body(video)), R"({"duration":8,"negative_prompt":"blur","prompt":"waves"})");
  video.image_url.reset();
  EXPECT_EQ(error_text([&] { fal_image_to_video_body(video); }), "invalid input: image_url is required for image-to-video");

  // An empty prompt is still sent as an empty string, whereas an unset optional leaves no key.
  EXPECT_EQ(text(fal_3d_body({"", "http://i", "glb", std::nullopt, Json()})),
            R"({"image_url":"http://i","output_format":"glb","prompt":""})");
  EXPECT_EQ(text(fal_speech_body({"hello", std::nullopt, "http://voice", std::nullopt, kNaN, std::nullopt, Json()})),
            R"({"speed":null,"text":"hello","voice_url":"http://voice"})");
  // Music duration stays a JSON number with its fraction, unlike the whole-second text used for
  // video.
  MusicRequest music{"drums", 12.5F, std::nullopt, Json()};
  EXPECT_EQ(text(fal_music_body(music)), R"({"duration":12.5,"prompt":"drums"})");
  TranscriptionRequest transcription;
  transcription.audio_url = "http://a";
  EXPECT_EQ(text(fal_transcription_body(transcription)), R"({"audio_url":"http://a"})");
  transcription.diarize = true;
  transcription.language = "de";
  EXPECT_EQ(text(fal_transcription_body(transcription)), R"({"audio_url":"http://a","diarize":true,"language":"de"})");
}

TEST(FalMediaReaders, Images) {
  // An entry without any fields still counts as an image, so image_count is 3 and the last URL is
  // unset. A missing content type falls back to Jpeg.
  auto images = fal_image_result(job(
      R"({"images": [{"url": "http://1", "width": 1024, "height": 768, "content_type": "image/png"}, {"url": "http://2"}, {}]})"));
  ASSERT_EQ(images.images.size(), 3u);
  EXPECT_EQ(images.image_count, 3u);
  EXPECT_EQ(images.images[0].media.media_type.kind, MediaType::Kind::Png);
  EXPECT_EQ(images.images[0].width, 1024u);
  EXPECT_EQ(images.images[1].media.media_type.kind, MediaType::Kind::Jpeg);
  EXPECT_FALSE(images.images[2].media.url);
  // The job's metadata is dropped here while its timing is kept.
  EXPECT_TRUE(images.metadata.is_null());
  EXPECT_EQ(images.timing, (RequestTiming{1, 2, 3}));
  EXPECT_EQ(fal_image_result(job("{}")).image_count, 0u);
  // Arrays are read by position as well: the outermost stands for the output, the next for the
  // image list and the innermost for one image, with its URL first.
  EXPECT_EQ(fal_image_result(job(R"([[["http://p", 1, 2, null]]])")).images[0].media.url, "http://p");

  // A missing images key means zero images, but an explicit null is an error, and so is a
  // fractional or negative width. Only the start of the message is compared, since the rest
  // depends on the input.
  for (const char* bad : {R"({"images": null})", R"({"images": [{"width": 1024.5}]})", R"({"images": [{"width": -1}]})", "3"}) {
    EXPECT_EQ(error_text([&] { fal_image_result(job(bad)); }).rfind("serialization error: failed to parse image output: ", 0), 0u)
        << bad;
  }

  // An upscaled image without a content type falls back to Png, not to the Jpeg used for generated
  // images.
  auto upscaled = fal_upscale_result(job(R"({"image": {"url": "http://u"}})"));
  EXPECT_EQ(upscaled.images[0].media.media_type.kind, MediaType::Kind::Png);
  EXPECT_EQ(upscaled.image_count, 1u);
  EXPECT_TRUE(upscaled.metadata.is_null());
  EXPECT_EQ(error_text([] { fal_upscale_result(job("{}")); }),
            "serialization error: failed to parse upscale output: missing field `image`");

  // Here a missing URL reads as an empty string instead of unset, and the job's metadata is passed
  // on, unlike in the two image results above.
  auto cut = fal_background_removal_result(job(R"({"image": {}})"));
  EXPECT_EQ(cut.images[0].media.url, "");
  EXPECT_EQ(text(cut.images[0].media.metadata), "{}");
  EXPECT_EQ(cut.images[0].media.media_type.kind, MediaType::Kind::Png);
  EXPECT_EQ(text(cut.metadata), R"({"status":"COMPLETED"})");
  EXPECT_EQ(error_text([] { fal_background_removal_result(job(R"({"image": null})")); }).rfind("serialization error: fal bg removal: ", 0),
            0u);
}

TEST(FalMediaReaders, Videos) {
  auto video = fal_video_result(job(R"({"video": {"url": "http://v"}})"));
  EXPECT_EQ(video.videos[0].media.url, "http://v");
  EXPECT_EQ(video.videos[0].media.media_type.kind, MediaType::Kind::Mp4);
  EXPECT_FALSE(video.videos[0].media.file_size);
  // The raw video value is kept as the media's metadata, so what the reader does not map is still
  // available.
  EXPECT_EQ(text(video.videos[0].media.metadata), R"({"url":"http://v"})");
  EXPECT_EQ(video.video_seconds, 0.0);
  EXPECT_EQ(text(video.metadata), R"({"status":"COMPLETED"})");

  // A bare string is not taken as a URL; it survives only in the metadata.
  auto as_text = read_fal_video(parse_json(R"({"video": "http://t"})"));
  EXPECT_FALSE(as_text.media.url);
  EXPECT_EQ(text(as_text.media.metadata), R"("http://t")");
  // A negative or fractional size is dropped without an error, and a content type that is not a
  // string falls back to Mp4 in the same way.
  EXPECT_FALSE(read_fal_video(parse_json(R"({"video": {"file_size": -4}})")).media.file_size);
  EXPECT_FALSE(read_fal_video(parse_json(R"({"video": {"file_size": 4.5}})")).media.file_size);
  EXPECT_EQ(read_fal_video(parse_json(R"({"video": {"file_size": 4}})")).media.file_size, 4u);
  EXPECT_EQ(read_fal_video(parse_json(R"({"video": {"content_type": 5}})")).media.media_type.kind, MediaType::Kind::Mp4);
  EXPECT_EQ(read_fal_video(parse_json(R"({"video": {"content_type": "video/webm"}})")).media.media_type.kind,
            MediaType::Kind::WebM);
  EXPECT_EQ(error_text([] { read_fal_video(parse_json("[]")); }), "serialization error: missing 'video' field in response");
}

TEST(FalMediaReaders, ThreeDModelsTakeTheFirstUsableKey) {
  // Keys are tried in a fixed order, and a value counts only if it is a string or an object with a
  // URL. In the second row model_mesh has just a size, so gltf wins and the 10 is not carried
  // over. The third row passes over null, a number and an array. The media kind follows the key
  // that was used.
  const struct {
    const char* output;
    const char* url;
    MediaType::Kind kind;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {R"({"model_mesh": {"url": "http://mesh", "file_size": 10}, "obj": "http://obj"})", "http://mesh", MediaType::Kind::Glb, 10},
      {R"({"model_mesh": {"file_size": 10}, "gltf": "http://gltf"})", "http://gltf", MediaType::Kind::Gltf, std::nullopt},
      {R"({"model_glb": null, "glb": 3, "model_gltf": [], "usdz": "http://u"})", "http://u", MediaType::Kind::Usdz, std::nullopt},
      {R"({"obj": {"url": "http://o", "file_size": -1}})", "http://o", MediaType::Kind::Obj, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = fal_3d_result(job(c.output));
    // Must be an ASSERT, because the lines below index the first model.
    ASSERT_EQ(result.models.size(), 1u);
    EXPECT_EQ(result.models[0].media.url, c.url) << c.output;
    EXPECT_EQ(result.models[0].media.media_type.kind, c.kind) << c.output;
    EXPECT_EQ(result.models[0].media.file_size, c.size) << c.output;
  }
  for (const char* bad : {"{}", R"({"other": "x"})", R"("x")"}) {
    EXPECT_EQ(error_text([&] { fal_3d_result(job(bad)); }),
              "serialization error: fal 3D output: missing model_mesh/model_glb/glb/model_gltf/gltf/usdz/obj field");
  }
}

TEST(FalMediaReaders, AudioForms) {
  auto url = read_fal_audio(parse_json(R"({"audio_url": "http://a.wav"})"));
  EXPECT_EQ(url.media.url, "http://a.wav");
  EXPECT_EQ(url.media.media_type.kind, MediaType::Kind::Wav);
  EXPECT_TRUE(url.media.metadata.is_null());

  // A null audio_url counts as absent, so the reader moves on to audio.
  auto object = read_fal_audio(parse_json(R"({"audio_url": null, "audio": {"url": "http://a.mp3", "content_type": "audio/mpeg"}})"));
  EXPECT_EQ(object.media.url, "http://a.mp3");
  EXPECT_EQ(object.media.media_type.kind, MediaType::Kind::Mp3);
  EXPECT_EQ(text(object.media.metadata), R"({"content_type":"audio/mpeg","url":"http://a.mp3"})");

  // A string under audio is not read as a URL: the URL stays unset and the text is kept in the
  // metadata.
  auto inline_text = read_fal_audio(parse_json(R"({"audio": "UklGRg=="})"));
  EXPECT_FALSE(inline_text.media.url);
  EXPECT_EQ(inline_text.media.media_type.kind, MediaType::Kind::Wav);
  EXPECT_EQ(text(inline_text.media.metadata), R"("UklGRg==")");

  EXPECT_EQ(read_fal_audio(parse_json(R"({"audio_file": {"url": "http://f", "file_size": 9}})")).media.file_size, 9u);
  // A number under audio_file is treated like a missing key and gives the same message.
  for (const char* bad : {"{}", R"({"audio_file": 3})", "[]"}) {
    EXPECT_EQ(error_text([&] { read_fal_audio(parse_json(bad)); }),
              "serialization error: missing 'audio_url', 'audio', or 'audio_file' field in response");
  }
  auto result = fal_audio_result(job(R"({"audio_url": "http://a"})"));
  EXPECT_EQ(result.audio_seconds, 0.0);
  EXPECT_EQ(text(result.metadata), R"({"status":"COMPLETED"})");
}

TEST(FalMediaReaders, TranscriptionChunksWithSpeakers) {
  // A chunk becomes a segment only when its timestamp starts with two numbers, so two of the six
  // remain. The last one shows that extra entries are ignored, that a start of 2.0 after an end of
  // 1.0 is accepted, and that a speaker that is not a string is left unset.
  auto result = fal_transcription_result(job(R"({
    "text": "hello there", "inferred_languages": ["en", "de"],
    "chunks": [{"text": "hello", "timestamp": [0, 2.5], "speaker": "SPEAKER_0"},
               {"text": "bad", "timestamp": [1.0, null]},
               {"text": "short", "timestamp": [1.0]},
               {},
               "junk",
               {"text": "there", "timestamp": [2.0, 1.0, 9], "speaker": 4}]})"));
  EXPECT_EQ(result.text, "hello there");
  EXPECT_EQ(result.language, "en");
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_EQ(result.segments[0], (TranscriptionSegment{"hello", 0.0, 2.5, "SPEAKER_0"}));
  EXPECT_EQ(result.segments[1], (TranscriptionSegment{"there", 2.0, 1.0, std::nullopt}));
  // The length comes from the first segment's end; the last segment ends at 1.0, so taking the
  // final end would fail here.
  EXPECT_EQ(result.audio_seconds, 2.5);
  EXPECT_EQ(result.metadata.as_object().find("text")->as_string(), "hello there");

  // Only the first inferred language is looked at: a null there leaves the language unset even
  // though "en" follows.
  auto no_language = fal_transcription_result(job(R"({"inferred_languages": [null, "en"], "text": 5})"));
  EXPECT_FALSE(no_language.language);
  EXPECT_EQ(no_language.text, "");
  // Output that is not an object does not throw; it gives an empty transcript and stays whole in
  // the metadata.
  auto plain = fal_transcription_result(job(R"("just text")"));
  EXPECT_EQ(plain.text, "");
  EXPECT_TRUE(plain.segments.empty());
  EXPECT_EQ(text(plain.metadata), R"("just text")");
}

TEST(FalEmbeddings, BodyAndReply) {
  EXPECT_EQ(text(fal_embeddings_body("openai/text-embedding-3-small", {})),
            R"({"input":[],"model":"openai/text-embedding-3-small"})");
  EXPECT_EQ(text(fal_embeddings_body("m", {"a", "b"})), R"({"input":["a","b"],"model":"m"})");
  // Vectors keep the order of the reply, so the entry with index 1 comes first. The "x" is skipped
  // inside its vector, while an entry without an embedding and the bare 7 each become an empty
  // vector, which keeps the count equal to the length of data.
  auto reply = fal_embeddings_response("m", parse_json(R"({"data": [
      {"index": 1, "embedding": [1, -2, 0.5, "x"]}, {"index": 0}, 7],
      "usage": {"prompt_tokens": 4, "total_tokens": 4}})"));
  ASSERT_EQ(reply.embeddings.size(), 3u);
  EXPECT_EQ(reply.embeddings[0], (std::vector<float>{1.0F, -2.0F, 0.5F}));
  EXPECT_TRUE(reply.embeddings[1].empty());
  EXPECT_EQ(reply.model, "m");
  ASSERT_TRUE(reply.usage);
  EXPECT_EQ(reply.usage->total_tokens, 4u);
  // Usage without total_tokens is left unset as a whole, not filled in partly.
  EXPECT_FALSE(fal_embeddings_response("m", parse_json(R"({"data": [], "usage": {"prompt_tokens": 4}})")).usage);
  for (const char* bad : {R"({"data": {}})", "[]", "{}"}) {
    EXPECT_EQ(error_text([&] { fal_embeddings_response("m", parse_json(bad)); }),
              "serialization error: fal embeddings: missing 'data' field");
  }
}

}  // namespace
}  // namespace ploven::llm::providers
