#include "platform/codec/cut_to_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/text.h"

namespace ploven::codec {
namespace {

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// The longest texts are cut to one length, just far enough, each cut marked with the bytes it took; the
// others stay whole, and an item that cutting cannot make fit is left as it was. However many and however
// long the texts, the item is measured only a few times.
TEST(CutToFit, TheLongestTextsAreCutToOneLengthJustFarEnough) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::size_t fixed;   // the item's bytes besides its texts
    std::size_t weight;  // the item's bytes for each byte of text (escaping)
    std::size_t limit;
    bool fits;
    int measures;  // the most calls of measure()
  };
  const std::string accents = repeated("\u00e9", 600);
  // Hundreds of texts of about 10 KB beside as many short ids: the ids must stay whole.
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(std::string(8000 + 17 * i, static_cast<char>('a' + i % 26)));
    many.push_back("id-" + std::to_string(100000 + i));
  }
  const std::vector<std::string> multi_mb = {std::string(6 << 20, 'p'), std::string(1 << 20, 'o'), "trace-id"};
  const Case cases[] = {
      {"already fits", {std::string(100, 'a'), "id"}, 10, 1, 200, true, 1},
      {"the longest alone", {std::string(1000, 'a'), std::string(100, 'b'), "id"}, 50, 1, 900, true, 2},
      {"two long ones to one length", {std::string(1000, 'a'), std::string(10, 'b'), std::string(700, 'c')}, 0, 1, 800, true, 2},
      {"on a character boundary", {accents, "x"}, 0, 1, 701, true, 2},
      {"escaped six to one", {std::string(10000, 'a'), std::string(50, 'b')}, 0, 6, 6000, true, 5},
      {"hundreds of mid-sized texts beside ids", many, 4096, 1, 1 << 20, true, 2},
      {"hundreds of escaped texts beside ids", many, 4096, 3, 3 << 20, true, 4},
      {"a multi-megabyte text", multi_mb, 512, 1, 4 << 20, true, 2},
      {"a multi-megabyte escaped text", multi_mb, 512, 2, 4 << 20, true, 3},
      {"cannot fit", {std::string(1000, 'a')}, 600, 1, 500, false, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts = c.texts;
    std::vector<std::string*> pointers;
    for (std::string& text : texts) pointers.push_back(&text);
    int measured = 0;
    const auto measure = [&] {
      ++measured;
      std::size_t size = c.fixed;
      for (const std::string& text : texts) size += c.weight * text.size();
      return size;
    };
    const std::size_t given_size = measure();
    measured = 0;
    ASSERT_EQ(cut_longest_texts(pointers, c.limit, measure), c.fits) << c.what;
    EXPECT_LE(measured, c.measures) << c.what;
    EXPECT_LE(measured, kMaxCutRounds + 2) << c.what;
    if (!c.fits) {
      EXPECT_EQ(texts, c.texts) << c.what;
      continue;
    }
    const bool was_over = given_size > c.limit;
    std::optional<std::size_t> kept_of_cut;
    std::size_t cut_count = 0;
    std::size_t longest_whole = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string& whole = c.texts[i];
      if (texts[i] == whole) {
        longest_whole = std::max(longest_whole, whole.size());
        continue;
      }
      ++cut_count;
      const std::size_t mark = texts[i].rfind(" ... [truncated ");
      ASSERT_NE(mark, std::string::npos) << c.what << ": " << i;
      EXPECT_EQ(texts[i].substr(0, mark), whole.substr(0, mark)) << c.what;
      EXPECT_EQ(texts[i].substr(mark), cut_mark(whole.size() - mark)) << c.what;
      EXPECT_TRUE(is_valid_utf8(texts[i])) << c.what;
      if (kept_of_cut) {
        EXPECT_LE(std::max(*kept_of_cut, mark) - std::min(*kept_of_cut, mark), 3u) << c.what;
      }
      kept_of_cut = mark;
      EXPECT_GE(whole.size(), longest_whole) << c.what << ": a shorter text was cut before a longer one";
    }
    EXPECT_EQ(kept_of_cut.has_value(), was_over) << c.what;
    // The last measure is of the item as it is left: callers keep the encoding it made.
    const std::size_t size = c.fixed + [&] {
      std::size_t bytes = 0;
      for (const std::string& text : texts) bytes += c.weight * text.size();
      return bytes;
    }();
    EXPECT_LE(size, c.limit) << c.what;
    // Just far enough: within a thousandth of the limit, or a few bytes more of each cut text.
    if (was_over) {
      EXPECT_LE(c.limit - size, std::max(c.limit / 1024, 64 * c.weight * cut_count)) << c.what << ": cut further than needed";
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (c.texts[i].starts_with("id-")) {
        EXPECT_EQ(texts[i], c.texts[i]) << c.what << ": an id was cut";
      }
    }
  }
}

// A real JSON item whose texts escape unevenly (quotes and control characters towards their ends, where
// the cuts fall): the measured worth of a byte cut off guides the rounds, and the ids and short fields
// stay whole.
TEST(CutToFit, AJsonItemWithUnevenEscapingFitsInAFewRounds) {
  Json event = JsonObject{};
  JsonObject& fields = event.as_object();
  fields.insert_or_assign("id", "0d9f6c1e-5a43-4f8e-9b7d-2c1f0a6e8b35");
  fields.insert_or_assign("type", "generation-create");
  Json::Array inputs;
  for (int i = 0; i < 200; ++i) {
    inputs.emplace_back(std::string(6000 + 50 * i, 'x') + repeated("\"\n\x01\u00e9", 1000));
  }
  fields.insert_or_assign("input", std::move(inputs));
  std::vector<std::string*> texts;
  for (Json& input : fields.find("input")->as_array()) texts.push_back(&input.as_string());
  const Json given = event;
  int measured = 0;
  std::string written;
  const auto measure = [&] {
    ++measured;
    written = to_json_string(event);
    return written.size();
  };
  const std::size_t given_size = measure();
  const std::size_t limit = given_size / 3;
  measured = 0;
  // Given the size the caller measured, the whole item is not encoded again.
  ASSERT_TRUE(cut_longest_texts(texts, limit, measure, given_size));
  EXPECT_LE(measured, kMaxCutRounds + 1);
  EXPECT_EQ(written, to_json_string(event)) << "the last measure is of the item as left";
  EXPECT_LE(written.size(), limit);
  EXPECT_GE(written.size(), limit - limit / 100) << "cut further than needed";
  EXPECT_EQ(*event.as_object().find("id"), *given.as_object().find("id"));
  EXPECT_EQ(*event.as_object().find("type"), *given.as_object().find("type"));
  for (const std::string* text : texts) EXPECT_TRUE(is_valid_utf8(*text));
}

// In bytes that are no UTF-8, a run of continuation bytes is cut through after three steps back, as every
// cut of a text does, not stepped back over to its start.
TEST(CutToFit, ARunOfContinuationBytesIsCutThroughAfterThreeSteps) {
  const std::string whole = std::string(100, 'a') + std::string(2000, '\x80');
  std::string text = whole;
  std::string* pointers[] = {&text};
  const auto measure = [&] { return text.size(); };
  ASSERT_TRUE(cut_longest_texts(pointers, 1000, measure));
  const std::size_t mark = text.rfind(" ... [truncated ");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_GT(mark, 900u) << "stepped back to the start of the run";
  EXPECT_EQ(text.substr(mark), cut_mark(whole.size() - mark));
  EXPECT_LE(text.size(), 1000u);
}

}  // namespace
}  // namespace ploven::codec
