/*
 * Compares the upload bodies and names built for provider file APIs with exact bytes. One group of
 * tests pins the multipart layout, another the refusal of line breaks that would split a header,
 * and the rest cover file ids as URL path segments, boundaries and display names.
 */
#include "llm/content/stores/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "llm/tests/support/content_streams.h"
#include "platform/error/error.h"

namespace ploven::llm::content::wire {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
// The span borrows the characters, so the viewed text must outlive it; the callers pass literals.
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using testing::error_text;

TEST(ContentWire, MultipartBodiesByteForByte) {
  // The file name a"b\c sits in a quoted string, so its quote and backslash each gain a backslash.
  // The purpose field comes before the file.
  EXPECT_EQ(text(openai_multipart_body("B", span_of("xy"), "a\"b\\c", "image/png", "user_data")),
            "--B\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nuser_data\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c\"\r\n"
            "Content-Type: image/png\r\n\r\nxy\r\n--B--\r\n");
  // With no payload, the blank line after the headers is followed directly by the line break that
  // belongs to the closing boundary.
  EXPECT_EQ(text(anthropic_multipart_body("B", "file", "upload.bin", "application/octet-stream", {})),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n\r\n--B--\r\n");
  // Here the display name travels inside JSON, so a line break in it is escaped and not refused as
  // it is in a header.
  EXPECT_EQ(text(gemini_multipart_body("B", "say \"hi\"\r\n", "image/png", span_of("z"))),
            "--B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
            "{\"file\":{\"display_name\":\"say \\\"hi\\\"\\r\\n\"}}\r\n"
            "--B\r\nContent-Type: image/png\r\n\r\nz\r\n--B--\r\n");
}

TEST(ContentWire, ANameCannotAddAHeaderOrAField) {
  // A CR or an LF alone is enough to be refused, not just the pair.
  for (const std::string_view name : {"a\r\nContent-Type: text/html", "a\nb", "a\rb"}) {
    EXPECT_EQ(error_text([&] { openai_multipart_body("B", {}, name, "x/y", "user_data"); }),
              "invalid input: multipart file name must not contain CR or LF");
    EXPECT_EQ(error_text([&] { anthropic_multipart_body("B", "file", name, "x/y", {}); }),
              "invalid input: multipart file name must not contain CR or LF");
  }
  EXPECT_EQ(error_text([&] { openai_multipart_body("B", {}, "a", "image/png\r\nX: y", "p"); }),
            "invalid input: multipart content type must not contain CR or LF");
  EXPECT_EQ(error_text([&] { gemini_multipart_body("B", "a", "image/png\nX: y", {}); }),
            "invalid input: multipart content type must not contain CR or LF");
}

TEST(ContentWire, FileIdsStayInOnePathSegment) {
  EXPECT_EQ(path_segment("file-abc_1.2~"), "file-abc_1.2~");
  // Dots are kept and slashes become %2F, so the ".." parts no longer stand as segments of their
  // own.
  EXPECT_EQ(path_segment("../../v1/keys?x=1#f"), "..%2F..%2Fv1%2Fkeys%3Fx%3D1%23f");
  EXPECT_EQ(path_segment("a b%"), "a%20b%25");
  // Percent-encoding leaves dots as they are, so an id of "." or ".." would still act as a path
  // step, and an empty id would leave no segment. These are refused outright.
  for (const std::string_view id : {"", ".", ".."}) {
    EXPECT_EQ(error_text([&] { path_segment(id); }).rfind("invalid input: file id", 0), 0u) << id;
  }
}

TEST(ContentWire, BoundariesBasesAndNames) {
  const std::string a = openai_multipart_boundary();
  EXPECT_EQ(a.size(), 50u);
  EXPECT_NE(a, openai_multipart_boundary());
  EXPECT_EQ(anthropic_multipart_boundary().size(), 52u);
  EXPECT_TRUE(gemini_multipart_boundary().starts_with("----ploven-gemini-"));
  EXPECT_EQ(uuid_hex()[12], '4');
  EXPECT_EQ(trim_trailing_slashes("https://x/v1///"), "https://x/v1");
  EXPECT_EQ(display_name_or_file_name("given", "/data/photo.png"), "given");
  EXPECT_EQ(display_name_or_file_name(std::nullopt, "/data/photo.png"), "photo.png");
  // ".." names a directory step and not a file, so there is no name to derive.
  EXPECT_EQ(display_name_or_file_name(std::nullopt, "/data/.."), std::nullopt);
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD, which is EF BF BD in UTF-8; the
  // rest of the name is kept.
  EXPECT_EQ(display_name_or_file_name(std::nullopt, "/data/\xff.png"), "\xef\xbf\xbd.png");
}

}  // namespace
}  // namespace ploven::llm::content::wire
