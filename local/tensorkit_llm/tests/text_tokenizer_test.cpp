// The language models read tokenizer.json files through the tokenizer library.

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "local/tensorkit_llm/text_tokenizer.h"
#include "platform/testing/temp_dir.h"

namespace ploven::local::tensorkit_llm {
namespace {

// Writes small tokenizer.json files to a temporary directory and loads them through
// load_tokenizer. With no loader installed, the library does the reading. The word-level
// vocabulary has four entries, so the expected ids can be read straight from it.
constexpr const char* kWordLevel = R"({
  "version": "1.0", "truncation": null, "padding": null,
  "added_tokens": [{"id": 0, "content": "<s>", "single_word": false, "lstrip": false, "rstrip": false,
                    "normalized": false, "special": true}],
  "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,
  "model": {"type": "WordLevel", "vocab": {"<s>": 0, "hello": 1, "world": 2, "[UNK]": 3}, "unk_token": "[UNK]"}
})";

TEST(TextTokenizer, ReadsTokenizerJsonThroughTheLibrary) {
  test_support::TempDir dir;
  const auto path = dir.path() / "tokenizer.json";
  std::ofstream(path) << kWordLevel;

  const TokenizerPtr tokenizer = load_tokenizer(path);
  EXPECT_EQ(tokenizer->encode("hello world", true), (std::vector<std::uint32_t>{1, 2}));
  // "there" is not in the vocabulary and becomes [UNK], id 3.
  EXPECT_EQ(tokenizer->encode("hello there", false), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(tokenizer->token_to_id("<s>"), 0u);
  EXPECT_EQ(tokenizer->token_to_id("absent"), std::nullopt);
  const std::vector<std::uint32_t> ids{0, 1, 2};
  // Id 0 is the special token and is skipped; with no decoder in the file, the remaining words are
  // joined by a space.
  EXPECT_EQ(tokenizer->decode(ids, true), "hello world");
}

TEST(TextTokenizer, ABrokenFileFailsWithTheLibrarysText) {
  test_support::TempDir dir;
  const auto path = dir.path() / "tokenizer.json";
  std::ofstream(path) << R"({"model": {"type": "Nonsense"}})";
  try {
    load_tokenizer(path);
    FAIL() << "a broken tokenizer.json loaded";
  } catch (const std::exception& error) {
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the library's message open.
    EXPECT_EQ(std::string(error.what()).rfind("invalid tokenizer.json: ", 0), 0u) << error.what();
  }
  EXPECT_THROW(load_tokenizer(dir.path() / "missing.json"), std::exception);
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm
