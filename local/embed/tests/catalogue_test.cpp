/*
 * Pins down the table of embedding models and the pooling arithmetic applied to token states. The
 * catalogue cases read the whole table through `embedding_model_catalogue` and single rows through
 * `find_embedding_model`, which yields an optional that each case checks before it dereferences
 * it. The pooling case runs small hand-computed arrays through `pool_token_states` and
 * `l2_normalize`, so its results can be checked on paper. The cases share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "local/embed/catalogue.h"
#include "local/embed/pooling.h"

namespace ploven::local::embed {
namespace {

TEST(EmbeddingCatalogue, NamesLetterForLetterInOrder) {
  const std::vector<std::string_view> expected = {
      "AllMiniLML6V2", "AllMiniLML6V2Q", "AllMiniLML12V2", "AllMiniLML12V2Q", "AllMpnetBaseV2", "BGEBaseENV15",
      "BGEBaseENV15Q", "BGELargeENV15", "BGELargeENV15Q", "BGESmallENV15", "BGESmallENV15Q", "NomicEmbedTextV1",
      "NomicEmbedTextV15", "NomicEmbedTextV15Q", "ParaphraseMLMiniLML12V2", "ParaphraseMLMiniLML12V2Q",
      "ParaphraseMLMpnetBaseV2", "BGESmallZHV15", "BGELargeZHV15", "BGEM3", "ModernBertEmbedLarge",
      "MultilingualE5Small", "MultilingualE5Base", "MultilingualE5Large", "MxbaiEmbedLargeV1", "MxbaiEmbedLargeV1Q",
      "GTEBaseENV15", "GTEBaseENV15Q", "GTELargeENV15", "GTELargeENV15Q", "ClipVitB32", "JinaEmbeddingsV2BaseCode",
      "JinaEmbeddingsV2BaseEN", "EmbeddingGemma300M", "SnowflakeArcticEmbedXS", "SnowflakeArcticEmbedXSQ",
      "SnowflakeArcticEmbedS", "SnowflakeArcticEmbedSQ", "SnowflakeArcticEmbedM", "SnowflakeArcticEmbedMQ",
      "SnowflakeArcticEmbedMLong", "SnowflakeArcticEmbedMLongQ", "SnowflakeArcticEmbedL", "SnowflakeArcticEmbedLQ"};
  const auto rows = embedding_model_catalogue();
  // Fatal on purpose: the loop runs to `rows.size()` and indexes `expected` with it, so a longer
  // catalogue would read past the end of the list.
  ASSERT_EQ(rows.size(), expected.size());
  std::set<std::string_view> repositories;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, expected[i]) << "row " << i + 1;
    repositories.insert(rows[i].repository);
  }
  // Fewer repositories than the 44 names, because some rows share one; a new row changes this
  // count only if it brings a new repository.
  EXPECT_EQ(repositories.size(), 34U);
}

TEST(EmbeddingCatalogue, LookupFoldsAsciiCaseOnly) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> row;
  };
  // Only letter case may differ: "bgesmallenv15" finds its row, while an outer blank, an added
  // hyphen or a shortened name such as "BGESmallENV1" finds none.
  const Case cases[] = {
      {"BGESmallENV15", "BGESmallENV15"}, {"bgesmallenv15", "BGESmallENV15"}, {"BGESMALLENV15", "BGESmallENV15"},
      {"AllMiniLML6V2Q", "AllMiniLML6V2Q"}, {"BGESmallENV15 ", std::nullopt}, {" BGESmallENV15", std::nullopt},
      {"BGE-SmallENV15", std::nullopt},    {"", std::nullopt},               {"BGESmallENV1", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_embedding_model(c.name);
    ASSERT_EQ(found.has_value(), c.row.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->name, *c.row);
    }
  }
  const auto fallback = find_embedding_model(kDefaultEmbeddingModel);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->dimensions, 384U);
  EXPECT_EQ(fallback->pooling, PoolingKind::Cls);
  EXPECT_EQ(fallback->repository, "Orvanti/bge-small-en-v1.5");
}

TEST(EmbeddingCatalogue, ExtraFilesLieBesideTheModelFile) {
  const auto m3 = find_embedding_model("BGEM3");
  ASSERT_TRUE(m3);
  ASSERT_EQ(m3->extra_files.size(), 2U);
  EXPECT_EQ(m3->extra_files[0], "onnx/model.onnx_data");
  EXPECT_EQ(m3->extra_files[1], "onnx/Constant_7_attr__value");
  const auto e5 = find_embedding_model("MultilingualE5Large");
  ASSERT_TRUE(e5);
  EXPECT_EQ(e5->model_file, "model.onnx");
  ASSERT_EQ(e5->extra_files.size(), 1U);
  EXPECT_EQ(e5->extra_files[0], "model.onnx_data");
  std::size_t with_extra = 0;
  // Counts rows, not files: BGEM3 lists two extra files but adds 1.
  for (const auto& row : embedding_model_catalogue()) with_extra += row.extra_files.empty() ? 0 : 1;
  EXPECT_EQ(with_extra, 3U);
}

TEST(Pooling, MaskedMeanSkipsMaskedPositionsAndZeroStaysZero) {
  // two texts, three positions, width 2; the second text has only masked positions
  const std::vector<float> states = {1, 2, 3, 4, 100, 100, 5, 5, 6, 6, 7, 7};
  // One row of three per text. Text one keeps (1, 2) and (3, 4), so its mean is (2, 3); the masked
  // (100, 100) would show at once if it were counted.
  const std::vector<std::int64_t> mask = {1, 1, 0, 0, 0, 0};
  auto mean = pool_token_states(states, 2, 3, 2, mask, 3, PoolingKind::Mean);
  EXPECT_EQ(mean[0], (std::vector<float>{2, 3}));
  EXPECT_EQ(mean[1], (std::vector<float>{0, 0}));
  // A zero vector has no length to divide by; it must come back as zeros, not NaN.
  l2_normalize(mean[1]);
  EXPECT_EQ(mean[1], (std::vector<float>{0, 0}));
  // Cls takes the first position whatever the mask says, so the fully masked second text still
  // yields (5, 5).
  const auto cls = pool_token_states(states, 2, 3, 2, mask, 3, PoolingKind::Cls);
  EXPECT_EQ(cls[1], (std::vector<float>{5, 5}));
}

}  // namespace
}  // namespace ploven::local::embed
