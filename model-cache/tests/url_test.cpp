// The URL pieces the hub client reads from replies: the scheme a redirect names, and names shown in
// error texts.

#include <gtest/gtest.h>

#include "model-cache/hub/url.h"

namespace ploven::model_cache::hub {
namespace {

TEST(HubUrl, TheSchemeARedirectNames) {
  const struct {
    const char* location;
    std::optional<std::string> scheme;
  } cases[] = {
      {"file:///etc/passwd", "file"}, {"HTTPS://files.test/x", "https"}, {"s3+v2.a-b://bucket", "s3+v2.a-b"},
      {"/blobs/x?sig=a:b", std::nullopt},  // absolute path: a colon later is not a scheme
      {"//files.test/x", std::nullopt},     {"blobs/a:b", std::nullopt},
      {"1abc:x", std::nullopt},             {":x", std::nullopt},
      {"?x=1:2", std::nullopt},             {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_of(c.location), c.scheme) << c.location;
}

TEST(HubUrl, NamesAreShownEscapedAndCut) {
  EXPECT_EQ(shown(std::string("org/mo\0del", 10)), "org/mo\\0del");
  EXPECT_EQ(shown("a\x01\n"), "a\\u{1}\\n");
  EXPECT_EQ(shown("abcdef", 3), "abc...");
  EXPECT_EQ(shown("a\xC3\xA9z", 2), "a...");  // never half a character
  EXPECT_EQ(shown("plain/name.bin"), "plain/name.bin");
}

}  // namespace
}  // namespace ploven::model_cache::hub
