/*
 * Checks the parts of generation that need no model: the exact prompt text of each template, the
 * cut to the context window, and the sampler's greedy, nucleus and random paths.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "local/llm/generation.h"

namespace ploven::local::llm {
namespace {

// The second user turn shows where the templates part: Llama opens another <s>, Mistral does not.
TEST(PromptTest, EachFamilyWritesItsFormat) {
  const std::vector<ChatTurn> turns = {{"system", "S"}, {"user", "U"}, {"assistant", "A"}, {"user", "V"}};
  EXPECT_EQ(build_chat_prompt(ArchTag::Llama, turns),
            "<s>[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST] A </s><s>[INST] V [/INST] ");
  EXPECT_EQ(build_chat_prompt(ArchTag::Mistral, turns), "<s>[INST] S\n\nU [/INST] A</s> [INST] V [/INST] ");
  EXPECT_EQ(build_chat_prompt(ArchTag::Qwen2, turns),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\nA<|im_end|>\n"
            "<|im_start|>user\nV<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(build_gguf_prompt(turns),
            "<|system|>\nS\n<|end|>\n<|user|>\nU\n<|end|>\n<|assistant|>\nA\n<|end|>\n<|user|>\nV\n<|end|>\n<|assistant|>\n");
}

TEST(PromptTest, SystemTurnsRolesAndEmptyConversations) {
  // Only the last system text before the first user turn counts; a later one is never written.
  EXPECT_EQ(build_chat_prompt(ArchTag::Llama, {{"system", "one"}, {"system", "two"}, {"user", "u"}, {"system", "late"}}),
            "<s>[INST] <<SYS>>\ntwo\n<</SYS>>\n\nu [/INST] ");
  EXPECT_EQ(build_chat_prompt(ArchTag::Mistral, {{"user", "a"}, {"user", "b"}}), "<s>[INST] a [/INST] [INST] b [/INST] ");
  EXPECT_EQ(build_chat_prompt(ArchTag::Qwen2, {{"tool", "t"}}), "<|im_start|>user\nt<|im_end|>\n<|im_start|>assistant\n");
  // With no user turn there is no [INST] at all, just the text and a space.
  EXPECT_EQ(build_chat_prompt(ArchTag::Llama, {{"tool", "t"}}), "t ");
  EXPECT_EQ(build_gguf_prompt({}), "<|assistant|>\n");
}

TEST(ContextTest, KeepsTheEndOfAPromptThatDoesNotFit) {
  std::vector<std::uint32_t> ids(4000);
  std::iota(ids.begin(), ids.end(), 0U);
  const auto kept = fit_to_context(ids, 4096, 512);
  // 4096 - 512 leaves room for 3584 ids, so the first 4000 - 3584 = 416 are cut and id 416 comes
  // first.
  ASSERT_EQ(kept.size(), 3584U);
  EXPECT_EQ(kept.front(), 416U);
  EXPECT_EQ(fit_to_context(ids, 8192, 512).size(), 4000U);
  // max_tokens exceeds the context here, so nothing is kept.
  EXPECT_TRUE(fit_to_context(ids, 100, 512).empty());
}

TEST(SamplerTest, GreedyNucleusAndSeededDraws) {
  // Index 1 is the largest, with 4 and 2 close behind, so random draws spread over several tokens.
  const std::vector<float> logits = {0.1F, 2.0F, 1.9F, -1.0F, 1.95F};
  for (std::optional<double> top_p : {std::optional<double>{}, std::optional<double>{0.01}, std::optional<double>{1.0}}) {
    Sampler greedy(0.0, top_p);
    EXPECT_EQ(greedy.sample(logits), 1U);
  }
  Sampler negative(-1.0, std::nullopt);
  EXPECT_EQ(negative.sample(logits), 1U);
  // A nucleus that the top token alone fills leaves only that token.
  Sampler narrow(1.0, 0.01);
  // Token 1 has a probability of about 0.33, far above 0.01, so it fills the nucleus at once.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(narrow.sample(logits), 1U);
  // The same seed for every sampler: equal inputs, equal draws; and the draws do vary.
  Sampler a(1.5, std::nullopt), b(1.5, std::nullopt);
  std::vector<std::uint32_t> first, second;
  for (int i = 0; i < 64; ++i) {
    first.push_back(a.sample(logits));
    second.push_back(b.sample(logits));
  }
  EXPECT_EQ(first, second);
  // At temperature 1.5 token 1 has a probability of about 0.3, so 64 draws of nothing else are
  // practically impossible.
  EXPECT_GT(std::count_if(first.begin(), first.end(), [](std::uint32_t t) { return t != 1; }), 0);
  // NaN never replaces the starting -infinity in the search for the maximum, so sample throws
  // before it draws.
  const std::vector<float> broken = {NAN, NAN};
  Sampler c(1.0, std::nullopt);
  EXPECT_THROW(c.sample(broken), std::exception);
}

}  // namespace
}  // namespace ploven::local::llm
