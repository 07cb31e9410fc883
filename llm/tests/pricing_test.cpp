// The pricing registry: canonical keys, the built-in prices, registration from several threads.

#include <gtest/gtest.h>

#include <thread>

#include "llm/pricing/pricing.h"

namespace ploven::llm::pricing {
namespace {

// The rows pin the rules together: the part up to the slash is dropped, letters are lowered, and
// one trailing date or version is cut. A date is a dash with eight digits or with a dashed year,
// month and day, so seven digits stay. A version needs a digit after `-v`, which keeps
// `kling-video` whole. In `-20250929-v1:0` just the version goes and the date remains. Bytes that
// are not valid UTF-8 pass through unchanged.
TEST(Pricing, CanonicalKeys) {
  const struct {
    const char* id;
    const char* key;
  } cases[] = {
      {"meta-llama/Llama-3.3-70B-Instruct-Turbo", "llama-3.3-70b-instruct-turbo"},
      {"openai/text-embedding-3-small", "text-embedding-3-small"},
      {"a/", ""},
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5"},
      {"model-1234567", "model-1234567"},
      {"model-12345678", "model"},
      {"files-api-2025-04-14", "files-api"},
      {"x-2025/04-14", "04-14"},
      {"x-2025_04-14", "x-2025_04-14"},
      {"x-2025-0a-14", "x-2025-0a-14"},
      {"-12345678", ""},
      {"-2025-04-14", ""},
      {"bge-small-en-v1.5", "bge-small-en"},
      {"deepseek-v3", "deepseek"},
      {"anthropic.claude-sonnet-4-5-20250929-v1:0", "anthropic.claude-sonnet-4-5-20250929"},
      {"model-v", "model-v"},
      {"kling-video", "kling-video"},
      {"image-to-video", "image-to-video"},
      {"llama-3.3-70b-versatile", "llama-3.3-70b-versatile"},
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"GPT-4o", "gpt-4o"},
      {"\xC3\x89t\xC3\xA9-\xCE\xA3", "\xC3\xA9t\xC3\xA9-\xCF\x83"},
      {"x-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "x-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"bad-\xFF\xFE", "bad-\xFF\xFE"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_model_id(c.id), c.key) << c.id;
}

TEST(Pricing, BuiltInPrices) {
  EXPECT_EQ(builtin_prices().size(), 19u);
  for (const auto& [key, entry] : builtin_prices()) {
    // Lookups work on canonical ids, so a built-in key that normalisation would alter could not be
    // found.
    EXPECT_EQ(normalize_model_id(key), key);
    EXPECT_FALSE(entry.per_image || entry.per_second) << key;
  }
  EXPECT_EQ(lookup_model_price("openai/GPT-4o-2024-08-06"), (PricingEntry{2.5, 10.0, {}, {}}));
  EXPECT_EQ(lookup_model_price("gpt-4o-mini"), (PricingEntry{0.15, 0.6, {}, {}}));
  EXPECT_EQ(lookup_model_price("claude-sonnet-4-20250514"), (PricingEntry{3.0, 15.0, {}, {}}));
  EXPECT_EQ(lookup_model_price("meta-llama/Llama-3.3-70B-Instruct-Turbo"), (PricingEntry{0.88, 0.88, {}, {}}));
  // The date is cut, but the remaining `claude-sonnet-4-5` must not fall back to the price of the
  // shorter `claude-sonnet-4`.
  EXPECT_FALSE(lookup_model_price("claude-sonnet-4-5-20250929"));
  EXPECT_FALSE(lookup_model_price("gpt-4o-audio-preview"));
  EXPECT_DOUBLE_EQ(*completion_cost("gpt-4.1", 1000, 500), 0.006);
  EXPECT_FALSE(completion_cost("no-such-model", 1, 1));
}

TEST(Pricing, RegistrationReplacesAndIsSeenUnderEveryForm) {
  // Keys of this test only, so that no other test sees what it registers.
  register_price("Test-Registry-Model-2025-01-31", PricingEntry{1.0, 2.0, 0.5, {}});
  // The registered id loses its date and capitals, and the lookup below loses its vendor and
  // version, so both meet at `test-registry-model`.
  EXPECT_EQ(lookup_model_price("test-registry-model"), (PricingEntry{1.0, 2.0, 0.5, {}}));
  EXPECT_EQ(lookup_model_price("vendor/TEST-registry-model-v2"), (PricingEntry{1.0, 2.0, 0.5, {}}));

  // Each writer stores one number in all four fields, so a read that mixed two registrations would
  // show both 1.0 and 2.0 and match neither expected entry.
  std::thread a([] { for (int i = 0; i < 1000; ++i) register_price("test-race-model", PricingEntry{1.0, 1.0, 1.0, 1.0}); });
  std::thread b([] { for (int i = 0; i < 1000; ++i) register_price("test-race-model", PricingEntry{2.0, 2.0, 2.0, 2.0}); });
  for (int i = 0; i < 1000; ++i) {
    const auto seen = lookup_model_price("test-race-model");
    // The first lookups may run before either writer has registered anything, so an empty result
    // is allowed here.
    if (seen) {
      EXPECT_TRUE(*seen == (PricingEntry{1.0, 1.0, 1.0, 1.0}) || *seen == (PricingEntry{2.0, 2.0, 2.0, 2.0}));
    }
  }
  a.join();
  b.join();
  const auto last = lookup_model_price("test-race-model");
  // Both writers have finished, so an entry must exist, but which of them wrote last is not
  // determined.
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last == (PricingEntry{1.0, 1.0, 1.0, 1.0}) || *last == (PricingEntry{2.0, 2.0, 2.0, 2.0}));
}

}  // namespace
}  // namespace ploven::llm::pricing
