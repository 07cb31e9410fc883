// The speech body and result, and the OpenAI-compatible key headers and presets.

#include <gtest/gtest.h>

#include "llm/providers/openai/openai_audio.h"
#include "llm/providers/openai/openai_compat.h"

namespace ploven::llm::providers {
namespace {

using codec::Json;
using codec::JsonObject;

TEST(OpenAiSpeech, Body) {
  SpeechRequest request;
  request.text = "hello";
  request.language = "de";  // never sent
  EXPECT_EQ(codec::to_json_string(openai_speech_body(request)),
            R"({"input":"hello","model":"tts-1","response_format":"mp3","voice":"alloy"})");
  request.model = "tts-2";
  request.voice = "nova";
  request.voice_url = "https://v";
  request.speed = 1.1f;
  request.parameters = JsonObject{{"response_format", "wav"}, {"extra", Json::Array{1}}};
  EXPECT_EQ(codec::to_json_string(openai_speech_body(request)),
            R"({"extra":[1],"input":"hello","model":"tts-2","response_format":"mp3",)"
            R"("speed":1.100000023841858,"voice":"nova","voice_url":"https://v"})");
  Json not_object = Json::Array{};
  merge_missing_members(not_object, JsonObject{{"a", 1}});
  EXPECT_EQ(not_object, Json(Json::Array{}));
}

TEST(OpenAiSpeech, Result) {
  const AudioResult mp3 = openai_speech_result(std::nullopt, "abc", 42);
  ASSERT_EQ(mp3.audio.size(), 1u);
  EXPECT_EQ(mp3.audio[0].media.base64, "YWJj");
  EXPECT_EQ(mp3.audio[0].media.file_size, 3u);
  EXPECT_EQ(mp3.audio[0].media.media_type, MediaType::from_mime("audio/mpeg"));
  EXPECT_EQ(mp3.audio[0].media.metadata, Json(JsonObject{}));
  EXPECT_FALSE(mp3.audio[0].media.url || mp3.audio[0].media.raw_content);
  EXPECT_EQ(mp3.timing, (RequestTiming{std::nullopt, std::nullopt, 42}));
  EXPECT_FALSE(mp3.cost);
  EXPECT_EQ(mp3.metadata, Json(JsonObject{}));
  EXPECT_EQ(openai_speech_result("Audio/WAV", "", 0).audio[0].media.media_type.kind, MediaType::Kind::Wav);
  EXPECT_EQ(openai_speech_result("", "x", 0).audio[0].media.media_type, MediaType::other(""));
}

TEST(OpenAiCompat, KeyHeaders) {
  EXPECT_EQ(key_header(AuthMethod{}, "k1"), std::make_pair(std::string("Authorization"), std::string("Bearer k1")));
  EXPECT_EQ(key_header(AuthMethod{}, ""), std::make_pair(std::string("Authorization"), std::string("Bearer ")));
  EXPECT_EQ(key_header(AuthMethod{AuthMethod::Kind::ApiKeyHeader, "X-Api-Token"}, "k1"),
            std::make_pair(std::string("X-Api-Token"), std::string("k1")));
  EXPECT_EQ(key_header(AuthMethod{AuthMethod::Kind::AzureApiKey, {}}, "k1"),
            std::make_pair(std::string("api-key"), std::string("k1")));
  EXPECT_EQ(key_header(AuthMethod{AuthMethod::Kind::KeyPrefix, {}}, "k1"),
            std::make_pair(std::string("Authorization"), std::string("Key k1")));
}

TEST(OpenAiCompat, Presets) {
  for (const char* name : {"xai", "groq", "cohere", "bedrock", "mistral", "deepseek", "together", "fireworks",
                           "openrouter", "perplexity"}) {
    ASSERT_NE(hosted_preset(name), nullptr) << name;
    EXPECT_EQ(hosted_preset(name)->provider_name, name);
  }
  EXPECT_EQ(hosted_preset("Groq"), nullptr);
  EXPECT_TRUE(hosted_preset("groq")->base_url.ends_with("/openai/v1"));
  EXPECT_EQ(hosted_preset("groq")->default_model, "llama-3.3-70b-versatile");
  EXPECT_EQ(hosted_preset("deepseek")->base_url, "https://api.deepseek.com");
  EXPECT_EQ(bedrock_base_url("us-west-2"), "https://bedrock-mantle.us-west-2.api.aws/v1");
  EXPECT_EQ(bedrock_base_url("evil.example/x?"), "https://bedrock-mantle.evil.example%2Fx%3F.api.aws/v1");

  ASSERT_NE(embedding_preset("cohere"), nullptr);
  EXPECT_EQ(embedding_preset("cohere")->dimensions, 1024u);
  EXPECT_TRUE(embedding_preset("cohere")->base_url.ends_with("/compatibility/v1"));
  EXPECT_EQ(embedding_preset("together")->default_model, "togethercomputer/m2-bert-80M-8k-retrieval");
  EXPECT_EQ(embedding_preset("fireworks")->dimensions, 768u);
  EXPECT_EQ(embedding_preset("Together"), nullptr);
  EXPECT_EQ(percent_encode("a b/é~"), "a%20b%2F%C3%A9~");
}

}  // namespace
}  // namespace ploven::llm::providers
