// Pricing documents, per-model URLs, and the registry's snapshot reads under concurrent registration.
// The fetch itself is tested end to end from Python against the mock server.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "llm/pricing/fetcher.h"
#include "llm/tests/support/trace_capture.h"
#include "platform/error/error.h"

namespace ploven::llm::pricing {
namespace {

// Returns the error text of a failed read, or an empty string when the read succeeds. A document
// that wrongly parses therefore fails the prefix check in the failure table instead of passing
// unnoticed.
std::string failure_of(std::string_view text, bool file) {
  try {
    if (file) {
      read_pricing_file(text);
    } else {
      read_pricing_entry(text);
    }
  } catch (const ServiceError& error) {
    return error.what();
  }
  return "";
}

TEST(PricingDocuments, ReadEntriesAndCatalogues) {
  // The unknown key `x` is ignored whatever its value, and the integer 2 is read as 2.0.
  const PricingEntry object = read_pricing_entry(R"({"input_per_million": 2, "output_per_million": 10.5, "x": [1]})");
  EXPECT_EQ(object, (PricingEntry{2.0, 10.5, std::nullopt, std::nullopt}));
  // The array form is positional: input, output, per image, per second. An absent price must be
  // written as null, and whitespace after the document is accepted.
  EXPECT_EQ(read_pricing_entry("[1, 2, null, 0.5] \n"), (PricingEntry{1.0, 2.0, std::nullopt, 0.5}));
  const PricingFile file =
      read_pricing_file(R"({"v": 1, "models": {"a": {"input_per_million": 1, "output_per_million": 2},
                            "a": {"input_per_million": 3, "output_per_million": 4, "per_image": 0.1}}})");
  ASSERT_EQ(file.models.size(), 1u);
  // A model listed twice keeps its last entry, so 3 and 4 replace 1 and 2. A field repeated inside
  // one entry is refused instead, as the failure table checks.
  EXPECT_EQ(file.models.at("a"), (PricingEntry{3.0, 4.0, 0.1, std::nullopt}));
  // A catalogue may also be an array, whose single element is the models map.
  EXPECT_EQ(read_pricing_file(R"([{"m": {"input_per_million": 1, "output_per_million": 2}}])").models.size(), 1u);

  const struct {
    const char* text;
    bool file;
    const char* contains;
  } failures[] = {
      {R"({"input_per_million": 1})", false, "missing field `output_per_million`"},
      {R"({"input_per_million": 1, "input_per_million": 2, "output_per_million": 3})", false,
       "duplicate field `input_per_million`"},
      {"[1, 2]", false, "struct PricingEntry with 4 elements"},
      {R"({"input_per_million": "1", "output_per_million": 2})", false, "invalid type"},
      {R"({"models": {}} x)", true, "trailing characters at line 1 column"},
      {R"({"other": {}})", true, "missing field `models`"},
      {R"({"models": {}, "models": {}})", true, "duplicate field `models`"},
  };
  for (const auto& c : failures) {
    const std::string text = failure_of(c.text, c.file);
    EXPECT_TRUE(text.starts_with("serialization error: ")) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.text << " -> " << text;
  }
}

TEST(PricingDocuments, ModelIdsArePercentEncodedIntoUrls) {
  EXPECT_EQ(model_pricing_url("https://h/api/pricing/model/", "gpt-4o"), "https://h/api/pricing/model/gpt-4o");
  // The id is appended directly to the base, with no slash added, so a base that needs one must
  // already end in it.
  EXPECT_EQ(model_pricing_url("https://h/p", "x"), "https://h/px");
  EXPECT_EQ(model_pricing_url("https://h/p/", "../admin?x=1#f"), "https://h/p/..%2Fadmin%3Fx%3D1%23f");
  // An id that is just `..` gets its dots encoded too. In `../admin` they stay, because the
  // encoded slash already keeps the id within one path segment.
  EXPECT_EQ(model_pricing_url("https://h/p/", ".."), "https://h/p/%2E%2E");
  EXPECT_EQ(model_pricing_url("https://h/p/", "openai/gpt 4"), "https://h/p/openai%2Fgpt%204");
}

TEST(PricingDocuments, FetchedPricesThatAreNegativeOrNotFiniteAreSkippedWithAWarning) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    PricingEntry entry;
    bool kept;
  } cases[] = {
      {{0.0, 0.0, std::nullopt, std::nullopt}, true},
      {{2.5, 10.0, 0.04, 0.1}, true},
      {{-1.0, 2.0, std::nullopt, std::nullopt}, false},
      {{1.0, kInf, std::nullopt, std::nullopt}, false},
      {{kNan, 1.0, std::nullopt, std::nullopt}, false},
      {{1.0, 2.0, -0.5, std::nullopt}, false},
      {{1.0, 2.0, std::nullopt, -kInf}, false},
  };
  // Each refused entry should log one warning, so the expected event count comes from the table:
  // five of its seven rows.
  int skipped = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(keep_fetched_price("https://h/p.json", "m", c.entry), c.kept) << c.entry.input_per_million;
    skipped += c.kept ? 0 : 1;
  }
  const auto events = llm::testing::trace_capture().events();
  // Must stop the test on a mismatch, since the next lines index the first event.
  ASSERT_EQ(events.size(), static_cast<std::size_t>(skipped));
  EXPECT_EQ(events[0].level, tracing::Level::Warn);
  EXPECT_EQ(events[0].fields, (std::vector<tracing::Field>{{"url", "https://h/p.json"}, {"model", "m"}}));
}

TEST(PricingRegistry, BatchesAreSeenWholeAndLookupsStayConsistentDuringRegistration) {
  register_prices({{"batch-test-a", {1.0, 1.0, {}, {}}}, {"Batch-Test-B-2024-01-01", {1.0, 1.0, {}, {}}}});
  EXPECT_TRUE(lookup_model_price("batch-test-a"));
  // Registered with capitals and a date suffix, found under the canonical key.
  EXPECT_TRUE(lookup_model_price("batch-test-b"));

  // A writer moves both prices of a pair together; readers must never see the two disagree.
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto a = lookup_model_price("pair-test-a");
        const auto b = lookup_model_price("pair-test-b");
        const auto a_again = lookup_model_price("pair-test-a");
        // Prices of the pair only rise, so two equal reads of `a` mean that no registration landed
        // between them. With `a` read as 5, then `b`, then `a` as 5 again, a `b` of 4 would come
        // from a half-applied batch. Lookups made before the first registration return nothing and
        // are not counted.
        if (a && a_again && b && a->input_per_million == a_again->input_per_million &&
            b->input_per_million < a->input_per_million) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) {
    // Converted first because an int variable inside the braced entry would be a narrowing
    // conversion, which does not compile.
    const double price = i;
    register_prices({{"pair-test-b", {price, 0.0, {}, {}}}, {"pair-test-a", {price, 0.0, {}, {}}}});
  }
  stop = true;
  // Joining before the count is read makes it final, and the threads must be joined before the
  // vector is destroyed.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(lookup_model_price("pair-test-a")->input_per_million, 2000.0);
}

}  // namespace
}  // namespace ploven::llm::pricing
