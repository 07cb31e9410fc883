/*
 * Checks that image sources, media types and content handles are read from JSON and written back
 * in one fixed form. The JSON cases go through the round-trip helpers, which yield either the text
 * written after a successful read or the message of the refusal, so one string comparison covers
 * both outcomes. Input may be an object with its keys in any order or, for sources and handles, a
 * positional array; output is an object with a fixed key order. The remaining tests use the types
 * directly, for MIME lookup, debug text and a path that can be held but not written.
 */
#include "llm/types/media_source.h"

#include <gtest/gtest.h>

#include "llm/tests/support/round_trip.h"
#include "llm/types/media_source_codec.h"
#include "platform/codec/record_write.h"

namespace ploven::llm {
namespace {

using testing::expect_round_trips;
using testing::round_trip;
using testing::RoundTripCase;

// Unknown keys such as `mime_type` on a url are dropped and a null optional is left out of the
// output, but a `byte_size` of 0 is a value and stays. In array form the tag comes first and is
// not counted: ["url","a","b"] is refused with length 2. A handle array may stop before its last
// field, so four elements pass, while one is too few and six are too many.
TEST(ImageSource, ReadsAndWritesEveryVariant) {
  const RoundTripCase cases[] = {
      {R"({"url":"http://x","type":"url"})", R"({"type":"url","url":"http://x"})"},
      {R"({"type":"url","url":"u","mime_type":"image/png"})", R"({"type":"url","url":"u"})"},
      {R"({"type":"base64","data":"AAAA"})", R"({"type":"base64","data":"AAAA"})"},
      {R"({"type":"file","path":"a/b.png"})", R"({"type":"file","path":"a/b.png"})"},
      {R"({"type":"provider_file","id":"f1","provider":"anthropic"})", R"({"type":"provider_file","provider":"anthropic","id":"f1"})"},
      {R"({"type":"provider_file","id":"f1","provider":{"gemini":null}})", R"({"type":"provider_file","provider":"gemini","id":"f1"})"},
      {R"({"type":"handle","handle":{"kind":"image","id":"h"}})", R"({"type":"handle","handle":{"id":"h","kind":"image"}})"},
      {R"({"type":"handle","handle":{"id":"h","kind":"document","mime_type":null,"byte_size":0,"display_name":"d"}})",
       R"({"type":"handle","handle":{"id":"h","kind":"document","byte_size":0,"display_name":"d"}})"},
      {R"({"type":"handle","handle":["h","cad",null,18446744073709551615]})",
       R"({"type":"handle","handle":{"id":"h","kind":"cad","byte_size":18446744073709551615}})"},
      {R"(["url","http://y"])", R"({"type":"url","url":"http://y"})"},
      {R"(["provider_file","openai","f"])", R"({"type":"provider_file","provider":"openai","id":"f"})"},
      // Refusals.
      {R"({"type":"url"})", "missing field `url`"},
      {R"({"url":"u"})", "missing field `type`"},
      {R"({"type":"URL","url":"u"})", "unknown variant `URL`, expected one of `url`, `base64`, `file`, `provider_file`, `handle`"},
      {R"({"type":"url","type":"url","url":"u"})", "duplicate field `type`"},
      {R"({"type":"url","url":"u","url":"v"})", "duplicate field `url`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("image/png")", "invalid type: string \"image/png\", expected internally tagged enum ImageSource"},
      {"[]", "missing field `type`"},
      {R"({"type":"provider_file"})", "missing field `provider`"},
      {R"({"type":"provider_file","provider":"OpenAI","id":"x"})",
       "unknown variant `OpenAI`, expected one of `openai`, `openai_compat`, `azure`, `anthropic`, `gemini`, `responses`, `fal`"},
      {R"({"type":"provider_file","provider":"openai-compat","id":"x"})",
       "unknown variant `openai-compat`, expected one of `openai`, `openai_compat`, `azure`, `anthropic`, `gemini`, `responses`, `fal`"},
      {R"(["provider_file","openai"])", "invalid length 1, expected struct variant ImageSource::ProviderFile with 2 elements"},
      {R"(["url","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"file","path":3})", "invalid type: integer `3`, expected path string"},
      {R"({"type":"handle","handle":"h"})", "invalid type: string \"h\", expected struct ContentHandle"},
      {R"({"type":"handle","handle":{"kind":"image"}})", "missing field `id`"},
      {R"({"type":"handle","handle":{"id":"h"}})", "missing field `kind`"},
      {R"({"type":"handle","handle":{"id":"h","kind":"3d_model"}})",
       "unknown variant `3d_model`, expected one of `image`, `audio`, `video`, `document`, `three_d_model`, `cad`, `archive`, `font`, `code`, `data`, `other`"},
      {R"({"type":"handle","handle":{"id":"h","kind":"image","byte_size":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"handle","handle":{"id":"h","kind":"image","byte_size":1.0}})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"handle","handle":{"id":"h","kind":{"image":1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"handle","handle":{"id":"h","kind":{"image":null,"audio":null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"handle","handle":{"id":"h","kind":5}})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":"handle","handle":["h"]})", "invalid length 1, expected struct ContentHandle with 5 elements"},
      {R"({"type":"handle","handle":["h","image",null,null,null,1]})", "invalid length 6, expected 5 elements in sequence"},
      // A null is described as "null" by every reader of these records.
      {"null", "invalid type: null, expected internally tagged enum ImageSource"},
      {R"({"type":"url","url":null})", "invalid type: null, expected a string"},
      {R"({"type":"handle","handle":null})", "invalid type: null, expected struct ContentHandle"},
      {R"({"type":"handle","handle":{"id":null,"kind":"image"}})", "invalid type: null, expected a string"},
      {R"({"type":"provider_file","provider":null,"id":"x"})", "invalid type: null, expected string or map"},
  };
  expect_round_trips<ImageSource>(cases);
}

// The byte 0xff occurs in no valid UTF-8 text. Building such a source succeeds; the refusal comes
// only when it is written.
TEST(ImageSource, FilePathMustBeUtf8ToBeWritten) {
  const ImageSource source = ImageSource::file(std::string("a\xff.png"));
  try {
    codec::to_json_text(source);
    // FAIL returns from the test instead of throwing, so the catch below can't hide a write that
    // went through.
    FAIL() << "written";
  } catch (const codec::JsonError& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
  // Writing to a JSON value is a separate route from writing text and has to refuse the same path.
  EXPECT_THROW(codec::to_json_value(source), codec::JsonError);
}

// Lookup ignores letter case but takes the rest of the text literally, so a leading space or a `;
// q=1` parameter ends up in `other`. Aliases share a kind: image/jpg gives Jpeg. An unknown type
// keeps its text in lower case, as Application/ZIP shows.
TEST(MediaType, FromMimeAndBack) {
  const struct {
    const char* mime;
    MediaType expected;
  } cases[] = {
      {"IMAGE/PNG", {MediaType::Kind::Png, ""}},
      {"Application/PDF", {MediaType::Kind::Pdf, ""}},
      {"image/jpg", {MediaType::Kind::Jpeg, ""}},
      {"audio/mp4", {MediaType::Kind::M4a, ""}},
      {"audio/mp3", {MediaType::Kind::Mp3, ""}},
      {"image/png; q=1", MediaType::other("image/png; q=1")},
      {" image/png", MediaType::other(" image/png")},
      {"Application/ZIP", MediaType::other("application/zip")},
      {"application/octet-stream", MediaType::other("application/octet-stream")},
      {"", MediaType::other("")},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaType::from_mime(c.mime), c.expected) << c.mime;
  EXPECT_EQ(MediaType::from_mime("").mime_type(), "");
  // Walks the kinds by number, 0 to 28. The bound is written by hand, so a kind numbered 29 or
  // higher is not visited unless it is raised.
  for (int i = 0; i < 29; ++i) {
    const MediaType type{static_cast<MediaType::Kind>(i), ""};
    // Fbx is written as application/octet-stream, which reads back as `other`, so it is the one
    // kind here that can't survive the trip.
    if (type.kind == MediaType::Kind::Fbx) continue;
    EXPECT_EQ(MediaType::from_mime(type.mime_type()), type) << type.mime_type();
  }
  EXPECT_EQ((MediaType{MediaType::Kind::Fbx, ""}).mime_type(), "application/octet-stream");
}

// The tagged form uses its own names, `web_p` rather than `webp`, and not MIME strings. Only
// `other` carries a `mime`, which is then required but may be empty.
TEST(MediaType, TaggedForm) {
  EXPECT_EQ(round_trip<MediaType>(R"({"type":"web_p"})"), R"({"type":"web_p"})");
  EXPECT_EQ(round_trip<MediaType>(R"({"mime":"application/zip","type":"other"})"),
            R"({"type":"other","mime":"application/zip"})");
  // A `mime` beside a kind that has no use for it is ignored, not refused.
  EXPECT_EQ(round_trip<MediaType>(R"({"type":"png","mime":"x"})"), R"({"type":"png"})");
  EXPECT_EQ(round_trip<MediaType>(R"({"type":"other","mime":""})"), R"({"type":"other","mime":""})");
  EXPECT_EQ(round_trip<MediaType>(R"({"type":"other"})"), "missing field `mime`");
  EXPECT_EQ(round_trip<MediaType>(R"({"type":"other","mime":"a","mime":"b"})"), "duplicate field `mime`");
  EXPECT_EQ(round_trip<MediaType>(R"("png")"), "invalid type: string \"png\", expected internally tagged enum MediaType");
  EXPECT_EQ(round_trip<MediaType>("null"), "invalid type: null, expected internally tagged enum MediaType");
  EXPECT_EQ(round_trip<MediaType>(R"({"type":"other","mime":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(round_trip<MediaType>(R"({"mime":"x"})"), "missing field `type`");
  // The full message goes on to list the other variants. The first 48 characters end just after
  // the backtick that opens the second name, so the check holds whatever that list contains.
  EXPECT_EQ(round_trip<MediaType>(R"({"type":"webp"})").substr(0, 48), "unknown variant `webp`, expected one of `png`, `");
}

// Quotes inside strings are escaped, an unset optional prints as None and a set one is wrapped in
// Some. The kind prints under its C++ name, not its JSON name `three_d_model`.
TEST(ContentHandle, DebugText) {
  const ContentHandle handle{"h\"1", ContentKind::ThreeDModel, std::nullopt, 3, "a.glb"};
  EXPECT_EQ(handle.debug(),
            R"(ContentHandle { id: "h\"1", kind: ThreeDModel, mime_type: None, byte_size: Some(3), display_name: Some("a.glb") })");
}

}  // namespace
}  // namespace ploven::llm
