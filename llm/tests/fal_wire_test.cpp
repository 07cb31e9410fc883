// The fal language-model wire pieces: endpoints and promotion, Responses input items, reply conversion,
// modality routing and the prompt-string body.
#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <functional>
#include <limits>

#include "llm/providers/fal/fal_body.h"
#include "llm/providers/fal/fal_endpoints.h"
#include "llm/providers/fal/fal_reply.h"
#include "llm/providers/openai/responses_format.h"
#include "llm/tests/support/service_error.h"
#include "llm/tests/support/trace_capture.h"
#include "platform/error/error.h"

namespace ploven::llm::providers {
namespace {

using testing::error_of;
using codec::Json;
using codec::parse_json;
using K = FalLlmEndpoint::Kind;

// Compact JSON text for whole-object comparisons. Object members appear in alphabetical order, so
// expected texts must be written in that order too.
std::string text(const Json& value) { return codec::to_json_string(value); }

// Collects the warning messages in the order they were logged. Reading does not empty the capture,
// so a later call in the same test returns the earlier warnings again; counts are cumulative and
// the newest is at the back.
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const auto& event : llm::testing::trace_capture().events()) {
    if (event.level == tracing::Level::Warn) out.push_back(event.message);
  }
  return out;
}

// An endpoint is a kind and two flags. For the media kinds the first flag picks the
// "fal-ai/any-llm" base over "openrouter/router", then the kind adds its segment and the second
// flag adds "/enterprise". {Audio, true, true} thus gives "fal-ai/any-llm/audio/enterprise".
TEST(FalEndpoints, PathsAndPromotion) {
  const struct {
    FalLlmEndpoint endpoint;
    const char* path;
  } paths[] = {
      {{K::OpenAiChat}, "openrouter/router/openai/v1/chat/completions"},
      {{K::OpenAiResponses}, "openrouter/router/openai/v1/responses"},
      {{K::OpenAiEmbeddings}, "openrouter/router/openai/v1/embeddings"},
      {{K::OpenRouter, false, true}, "openrouter/router/enterprise"},
      {{K::AnyLlm}, "fal-ai/any-llm"},
      {{K::Video, false, true}, "openrouter/router/video/enterprise"},
      {{K::Vision, true, false}, "fal-ai/any-llm/vision"},
      {{K::Audio, true, true}, "fal-ai/any-llm/audio/enterprise"},
  };
  for (const auto& c : paths) EXPECT_EQ(fal_llm_endpoint_path(c.endpoint), c.path);

  // The OpenAI-style chat path has no enterprise form, so promotion changes the kind as well as
  // the flag. It also hands back the transport to use with the new endpoint, here the queue, so a
  // caller must take both values together.
  auto chat = fal_enterprise_promotion({K::OpenAiChat});
  EXPECT_EQ(chat.endpoint, (FalLlmEndpoint{K::AnyLlm, false, true}));
  EXPECT_EQ(fal_llm_endpoint_path(chat.endpoint), "fal-ai/any-llm/enterprise");
  EXPECT_EQ(chat.transport, FalLlmTransport::queue(std::chrono::seconds(1)));
  ASSERT_EQ(warnings().size(), 1u);
  // The warning matters to callers because the new endpoint takes a different body: a prompt
  // string instead of a message list.
  EXPECT_EQ(warnings()[0],
            "fal: OpenAI-compat endpoints have no enterprise variant; promoting to AnyLlm{enterprise:true}, body format "
            "will switch to prompt+system_prompt");

  // Embeddings cannot be expressed as a prompt, so this endpoint comes back unchanged, with the
  // synchronous transport.
  auto embeddings = fal_enterprise_promotion({K::OpenAiEmbeddings});
  EXPECT_EQ(embeddings.endpoint, FalLlmEndpoint{K::OpenAiEmbeddings});
  EXPECT_EQ(embeddings.transport, FalLlmTransport::sync());
  // A kind that has an enterprise path keeps its kind and its first flag; only the second flag is
  // turned on.
  auto video = fal_enterprise_promotion({K::Video, true, false});
  EXPECT_EQ(video.endpoint, (FalLlmEndpoint{K::Video, true, true}));
  // Still one: neither the unchanged embeddings endpoint nor the video endpoint logged anything.
  EXPECT_EQ(warnings().size(), 1u);
}

ContentPart image_part(ImageSource source, std::optional<std::string> type = std::nullopt) {
  return {ImageContent{std::move(source), std::move(type)}};
}
// The provider is part of the source because a file id means something only to the service that
// issued it; the conversions below keep or drop the part by that value.
ImageSource provider_file(ProviderId provider, std::string id) { return {source::ProviderFile{provider, std::move(id)}}; }
// A handle names stored content and carries no URL or data, so a conversion without a store has
// nothing to send for it.
ImageSource handle_source() { return {source::Handle{ContentHandle{"h1", ContentKind::Audio, {}, {}, {}}}}; }

// The table fixes the defaults as well as the shapes. An image without a media type becomes
// image/png, audio without one gets the format "mp3", and an absent file name leaves out
// "filename". Ids of OpenAi and Responses files become "file_id", but audio held as a provider
// file is dropped even for OpenAi.
TEST(ResponsesFormat, ItemsOfEachPart) {
  const struct {
    ContentPart part;
    const char* item;  // nullptr: dropped
  } cases[] = {
      {ContentPart::text("hi"), R"({"text":"hi","type":"output_text"})"},
      {image_part(ImageSource::url("http://x/i.png")), R"({"image_url":"http://x/i.png","type":"input_image"})"},
      {image_part(ImageSource::base64("QUJD")), R"({"image_url":"data:image/png;base64,QUJD","type":"input_image"})"},
      {image_part(ImageSource::base64("QUJD"), "image/gif"),
       R"({"image_url":"data:image/gif;base64,QUJD","type":"input_image"})"},
      {image_part(provider_file(ProviderId::OpenAi, "f1")), R"({"file_id":"f1","type":"input_image"})"},
      {image_part(provider_file(ProviderId::Anthropic, "f2")), nullptr},
      {{FileContent{ImageSource::url("http://x/d.pdf"), "application/pdf", "d.pdf"}},
       R"({"file_url":"http://x/d.pdf","filename":"d.pdf","type":"input_file"})"},
      {{FileContent{ImageSource::url("http://x/d.pdf"), "application/pdf", std::nullopt}},
       R"({"file_url":"http://x/d.pdf","type":"input_file"})"},
      {{FileContent{ImageSource::base64("QQ=="), "application/pdf", std::nullopt}},
       R"({"file_url":"data:application/pdf;base64,QQ==","type":"input_file"})"},
      {{FileContent{provider_file(ProviderId::Responses, "f3"), "application/pdf", "n"}},
       R"({"file_id":"f3","filename":"n","type":"input_file"})"},
      {{AudioContent{ImageSource::base64("AAA"), "audio/wav", std::nullopt}},
       R"({"input_audio":{"data":"AAA","format":"wav"},"type":"input_audio"})"},
      {{AudioContent{ImageSource::base64("AAA"), std::nullopt, std::nullopt}},
       R"({"input_audio":{"data":"AAA","format":"mp3"},"type":"input_audio"})"},
      {{AudioContent{provider_file(ProviderId::OpenAi, "a1"), std::nullopt, std::nullopt}}, nullptr},
      {{AudioContent{ImageSource::url("http://x/a.mp3"), std::nullopt, std::nullopt}}, nullptr},
      {{VideoContent{ImageSource::url("http://x/v.mp4"), std::nullopt, std::nullopt}}, nullptr},
  };
  for (const auto& c : cases) {
    // The second argument becomes the "type" of a text part; the other parts have types of their
    // own and ignore it.
    auto item = openai_responses_content(c.part, "output_text");
    if (c.item == nullptr) {
      // The message after << is evaluated only when the expectation fails, which is when the item
      // is set, so the dereference is valid.
      EXPECT_FALSE(item) << text(*item);
    } else {
      // Ends the test on an empty item, since the next line dereferences it.
      ASSERT_TRUE(item) << c.item;
      EXPECT_EQ(text(*item), c.item);
    }
  }
}

TEST(ResponsesFormat, DroppedContentIsReported) {
  // This call takes an image source directly; the ones below go through the conversion of whole
  // parts. The order of the seven calls fixes the event indices checked further down.
  EXPECT_FALSE(responses_content_part(ImageSource::file("/tmp/x.png"), std::nullopt));
  EXPECT_FALSE(openai_responses_content({FileContent{ImageSource::file("/tmp/x"), "text/plain", {}}}, "input_text"));
  EXPECT_FALSE(openai_responses_content({AudioContent{ImageSource::file("/x"), {}, {}}}, "input_text"));
  EXPECT_FALSE(openai_responses_content({AudioContent{ImageSource::url("http://a"), {}, {}}}, "input_text"));
  EXPECT_FALSE(openai_responses_content({VideoContent{ImageSource::url("http://v"), {}, {}}}, "input_text"));
  EXPECT_FALSE(openai_responses_content({AudioContent{handle_source(), {}, {}}}, "input_text"));
  EXPECT_FALSE(openai_responses_content(image_part(provider_file(ProviderId::Anthropic, "f")), "input_text"));
  const auto events = llm::testing::trace_capture().events();
  // Seven dropped parts must give exactly seven events. The check is an ASSERT because the lines
  // below index into the list.
  ASSERT_EQ(events.size(), 7u);
  // The start shared by the local-file warnings; what follows it names the kind of content that
  // was lost.
  const std::string local = "fal Responses API: local file source is not supported — use a URL or base64 source instead; ";
  EXPECT_EQ(events[0].message, local + "image content dropped.");
  EXPECT_EQ(events[0].target, kResponsesFormatTarget);
  EXPECT_EQ(events[1].message, local + "file content dropped.");
  EXPECT_EQ(events[2].message, local + "audio content dropped.");
  EXPECT_EQ(events[3].message,
            "fal Responses API: audio URL inputs are not supported; pass base64 data via AudioContent::from_base64 "
            "instead. Audio content dropped.");
  EXPECT_EQ(events[4].message, "fal Responses API: video chat input is not supported; video content dropped.");
  EXPECT_EQ(events[5].message, "ContentHandle requires a wired ContentStore to resolve; audio content dropped.");
  // For a file of another provider, the first field of the event tells which provider the request
  // was being built for.
  EXPECT_EQ(events[6].fields[0].value, tracing::FieldValue(std::string("Responses")));
}

// The first argument is the model name to fall back on: the result carries "provider/model" unless
// the reply names its own model.
ModelResponse reply(FalReplyFormat format, const char* json) {
  return fal_llm_reply_to_response("provider/model", format, parse_json(json));
}

// Only the first choice counts. Its "reasoning_content" wins over "reasoning", and the usage is
// read under the "input_tokens" and "output_tokens" names as well.
TEST(FalReply, ChatReplies) {
  auto full = reply(FalReplyFormat::OpenAiChat, R"({
    "id": "x", "model": "reply/model",
    "choices": [{"message": {"content": "hi", "reasoning_content": "rc", "reasoning": "r",
                             "tool_calls": [{"id": "c1", "function": {"name": "f", "arguments": "{\"a\":1}"}},
                                            {"id": "c2", "function": {"name": "g", "arguments": "not json"}}]},
                 "finish_reason": "tool_calls"},
                {"message": {"content": "second"}}],
    "usage": {"input_tokens": 10, "output_tokens": 5, "completion_tokens_details": {"reasoning_tokens": 2}}})");
  EXPECT_EQ(full.content, "hi");
  EXPECT_EQ(full.model, "reply/model");
  ASSERT_TRUE(full.reasoning);
  EXPECT_EQ(full.reasoning->text, "rc");
  ASSERT_EQ(full.tool_calls.size(), 2u);
  EXPECT_EQ(text(full.tool_calls[0].arguments), R"({"a":1})");
  // Tool arguments arrive as JSON inside a string. Text that does not parse becomes null and keeps
  // its call, so one bad argument string does not cost the whole reply.
  EXPECT_TRUE(full.tool_calls[1].arguments.is_null());
  EXPECT_EQ(full.finish_reason, "tool_calls");
  ASSERT_TRUE(full.usage);
  EXPECT_EQ(full.usage->prompt_tokens, 10u);
  EXPECT_EQ(full.usage->completion_tokens, 5u);
  // The reply gives no total, so it is the sum 10 + 5.
  EXPECT_EQ(full.usage->total_tokens, 15u);
  EXPECT_EQ(full.usage->reasoning_tokens, 2u);

  auto plain = reply(FalReplyFormat::OpenAiChat, R"({"choices": [{"message": {"content": null, "reasoning": "r"}}]})");
  EXPECT_EQ(plain.model, "provider/model");
  EXPECT_FALSE(plain.content);
  EXPECT_FALSE(plain.usage);
  EXPECT_EQ(plain.reasoning->text, "r");
  EXPECT_TRUE(plain.metadata.is_null());

  // An empty list has its own message; a reply that lacks "choices" altogether fails earlier,
  // while being parsed.
  EXPECT_STREQ(error_of([] { reply(FalReplyFormat::OpenAiChat, R"({"choices": []})"); }).what(),
               "serialization error: fal openai chat: no choices");

  // A count and its second name are one member; null counts are absent, a null usage is none; null is
  // no tool-call list and no reasoning count.
  const auto with_usage = [](const std::string& usage) {
    // Splices the usage text unquoted into a minimal reply, so a case can also pass null or a
    // malformed object.
    return R"({"choices": [{"message": {"content": "c"}}], "usage": )" + usage + "}";
  };
  // The two names fill one field, and the error uses the main name even though "input_tokens" is
  // the key that came second.
  EXPECT_STREQ(error_of([&] { reply(FalReplyFormat::OpenAiChat, with_usage(R"({"prompt_tokens": 1, "input_tokens": 2})").c_str()); }).what(),
               "serialization error: fal openai chat parse: duplicate field `prompt_tokens`");
  EXPECT_STREQ(
      error_of([&] { reply(FalReplyFormat::OpenAiChat, with_usage(R"({"output_tokens": 1, "completion_tokens": 2})").c_str()); })
          .what(),
      "serialization error: fal openai chat parse: duplicate field `completion_tokens`");
  auto nulls = reply(FalReplyFormat::OpenAiChat,
                     with_usage(R"({"prompt_tokens": null, "output_tokens": 3, "completion_tokens_details": null})").c_str());
  ASSERT_TRUE(nulls.usage);
  // The null prompt count becomes 0 in the result, so the total is 0 + 3 = 3.
  EXPECT_EQ((std::array{nulls.usage->prompt_tokens, nulls.usage->completion_tokens, nulls.usage->total_tokens}),
            (std::array{0u, 3u, 3u}));
  EXPECT_FALSE(reply(FalReplyFormat::OpenAiChat, with_usage("null").c_str()).usage);
  const std::vector<std::string> null_refused = {R"({"choices": [{"message": {"tool_calls": null}}]})",
                                                 with_usage(R"({"completion_tokens_details": {"reasoning_tokens": null}})")};
  for (const std::string& bad : null_refused) {
    // The prefix test leaves out what the parser expected and where, which differ between the two
    // inputs.
    EXPECT_EQ(std::string(error_of([&] { reply(FalReplyFormat::OpenAiChat, bad.c_str()); }).what())
                  .rfind("serialization error: fal openai chat parse: invalid type: unit value", 0),
              0u)
        << bad;
  }
  // An embeddings reply read as a chat reply.
  auto missing = error_of([] {
    // The embeddings kind shares the chat reader here, which is why the error speaks of a missing
    // "choices".
    fal_reply_to_response("m", FalLlmEndpoint{K::OpenAiEmbeddings}, parse_json(R"({"data": [], "object": "list"})"));
  });
  EXPECT_EQ(missing.kind(), ServiceErrorKind::Serialization);
  EXPECT_STREQ(missing.what(), "serialization error: fal openai chat parse: missing field `choices`");
  EXPECT_EQ(std::string(error_of([] { reply(FalReplyFormat::OpenAiChat, R"("text")"); }).what())
                .rfind("serialization error: fal openai chat parse: invalid type: string", 0),
            0u);
}

TEST(FalReply, ResponsesReplies) {
  auto both = reply(FalReplyFormat::OpenAiResponses, R"({"output": [
      {"type": "reasoning", "content": [{"type": "reasoning_text", "text": "think"}, {"text": "more"}]},
      {"type": "message", "content": [{"type": "output_text", "text": "one"}, {"type": "refusal", "text": "no"}]},
      {"type": "function_call", "name": "f", "arguments": "{}"},
      "junk", {"type": 5},
      {"type": "message", "content": [{"type": "output_text", "text": "two"}]}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 9}})");
  // Output texts of both messages are joined with a newline. The refusal part adds nothing, and
  // the string and the item with a numeric type are skipped without failing the reply.
  EXPECT_EQ(both.content, "one\ntwo");
  // The second reasoning part has no "type" and still counts.
  EXPECT_EQ(both.reasoning->text, "think\nmore");
  // The function_call item is not turned into a tool call.
  EXPECT_TRUE(both.tool_calls.empty());
  EXPECT_FALSE(both.finish_reason);
  // A total given by the reply is kept as it is, although 3 + 4 would be 7.
  EXPECT_EQ(both.usage->total_tokens, 9u);
  EXPECT_EQ(both.model, "provider/model");

  auto empty = reply(FalReplyFormat::OpenAiResponses, R"({"output": [{"type": "message", "content": []}]})");
  // With no text parts the content stays unset; it does not become an empty string. A reply
  // without "output" reads the same way.
  EXPECT_FALSE(empty.content);
  EXPECT_FALSE(empty.reasoning);
  EXPECT_FALSE(reply(FalReplyFormat::OpenAiResponses, "{}").content);
  EXPECT_EQ(std::string(error_of([] { reply(FalReplyFormat::OpenAiResponses, R"({"output": 3})"); }).what())
                .rfind("serialization error: fal openai responses parse: ", 0),
            0u);
}

TEST(FalReply, PromptStringReplies) {
  auto partial = reply(FalReplyFormat::PromptString, R"({"output": "text", "partial": true})");
  EXPECT_EQ(partial.content, "text");
  // The finish reason is "stop" for any whole reply in this format, even one marked partial or one
  // without output.
  EXPECT_EQ(partial.finish_reason, "stop");
  EXPECT_FALSE(partial.usage);
  auto none = reply(FalReplyFormat::PromptString, "{}");
  EXPECT_FALSE(none.content);
  EXPECT_EQ(none.finish_reason, "stop");
  // An error text wins over the output beside it, and its kind is Request because the service
  // refused the job; the reply itself parsed.
  auto failed = error_of([] { reply(FalReplyFormat::PromptString, R"({"output": "x", "error": "boom"})"); });
  EXPECT_EQ(failed.kind(), ServiceErrorKind::Request);
  EXPECT_STREQ(failed.what(), "request failed: fal: boom");
  EXPECT_EQ(std::string(error_of([] { reply(FalReplyFormat::PromptString, "[1]"); }).what())
                .rfind("serialization error: fal prompt-string parse: ", 0),
            0u);
  EXPECT_EQ(fal_reply_format({K::Video, true, false}), FalReplyFormat::PromptString);
}

// Builds a message whose content is a list of parts; ChatMessage::text covers the plain-text form.
ChatMessage parts_message(Role role, std::vector<ContentPart> parts) {
  ChatMessage message;
  message.role = role;
  message.content.value = std::move(parts);
  return message;
}

TEST(FalBody, ModalityRouting) {
  std::vector<ChatMessage> messages = {
      parts_message(Role::User, {image_part(ImageSource::url("http://i"))}),
      parts_message(Role::User, {{VideoContent{ImageSource::url("http://v"), {}, {}}}}),
  };
  FalLlmSettings settings{"m", {K::AnyLlm}, true};
  const auto routed = resolve_llm_endpoint(settings, messages);
  // With an image in one message and a video in the next, the request goes to the video endpoint.
  // The first flag is set because the starting point was AnyLlm, so the path stays under
  // "fal-ai/any-llm".
  EXPECT_EQ(routed, (FalLlmEndpoint{K::Video, true, false}));
  EXPECT_EQ(fal_llm_endpoint_path(routed), "fal-ai/any-llm/video");
  ModelRequest request;
  request.messages = messages;
  // The body carries media of the requested modality alone: the image is left out, and the prompt
  // is an empty string because the messages hold no text.
  EXPECT_EQ(text(fal_prompt_flatten("m", request, PromptModality::Video)),
            R"({"model":"m","prompt":"","video_url":"http://v"})");

  settings.endpoint = {K::OpenRouter, false, true};
  // Starting from OpenRouter leaves the first flag off, and the enterprise flag carries over to
  // the media endpoint.
  EXPECT_EQ(resolve_llm_endpoint(settings, {messages[0]}), (FalLlmEndpoint{K::Vision, false, true}));
  EXPECT_EQ(resolve_llm_endpoint(settings, {parts_message(Role::User, {{AudioContent{ImageSource::url("a"), {}, {}}}})}),
            (FalLlmEndpoint{K::Audio, false, true}));
  settings.endpoint = {K::OpenAiChat};
  // A chat endpoint takes media inside its messages, so it is not rerouted.
  EXPECT_EQ(resolve_llm_endpoint(settings, messages), FalLlmEndpoint{K::OpenAiChat});
  settings = {"m", {K::AnyLlm}, false};
  // With the third setting off, the endpoint stays as configured whatever the messages contain.
  EXPECT_EQ(resolve_llm_endpoint(settings, messages), FalLlmEndpoint{K::AnyLlm});
  EXPECT_EQ(text(fal_prompt_flatten("m", request, PromptModality::Text)), R"({"model":"m","prompt":""})");
}

TEST(FalBody, PromptStringBody) {
  ModelRequest request;
  request.messages = {
      ChatMessage::text(Role::System, "S"),
      parts_message(Role::User, {ContentPart::text("a"), image_part(ImageSource::url("http://i1")), ContentPart::text("b")}),
      ChatMessage::text(Role::Assistant, "A"),
      ChatMessage::text(Role::Tool, "T"),
      parts_message(Role::User, {image_part(provider_file(ProviderId::Fal, "fal-file")),
                                 image_part(ImageSource::base64("QQ==")),
                                 image_part(provider_file(ProviderId::OpenAi, "oa"))}),
  };
  request.model = "req/model";
  // JSON has no NaN, so the body below carries null for the temperature.
  request.temperature = std::numeric_limits<float>::quiet_NaN();
  request.max_tokens = 7;
  request.top_p = 0.5F;
  const Json body = fal_prompt_flatten("req/model", request, PromptModality::Image);
  // System text goes to its own member. The other turns get a role label and are joined by blank
  // lines, while texts within one turn are joined by a single newline. The last user message holds
  // only images, so it adds no turn to the prompt.
  EXPECT_EQ(text(body),
            R"({"image_urls":["http://i1","fal-file"],"max_tokens":7,"model":"req/model",)"
            R"("prompt":"User: a\nb\n\nAssistant: A\n\nTool result: T","system_prompt":"S","temperature":null,"top_p":0.5})");
  // The one warning is for the OpenAi file. The fal file's id is sent in the place of a URL, and
  // the base64 image is left out without a warning.
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "ProviderFile from a different provider requires a wired ContentStore to rehost; image content dropped.");

  ModelRequest audio;
  audio.messages = {parts_message(Role::User, {{AudioContent{handle_source(), {}, {}}},
                                               {AudioContent{ImageSource::url("http://a1"), {}, {}}},
                                               {AudioContent{ImageSource::url("http://a2"), {}, {}}}})};
  EXPECT_EQ(text(fal_prompt_flatten("m", audio, PromptModality::Audio)),
            R"({"audio_url":"http://a1","model":"m","prompt":""})");
  // back() is used because the image warning from the first half may still be in the capture.
  EXPECT_EQ(warnings().back(), "ContentHandle requires a wired ContentStore to resolve; audio content dropped.");
}

}  // namespace
}  // namespace ploven::llm::providers
