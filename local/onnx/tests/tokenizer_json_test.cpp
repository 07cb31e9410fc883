// Both catalogue backends with their real tokenizer: a WordPiece tokenizer.json written by
// tests/support/tokenizer_fixtures.py and a random-weight BERT. The vectors equal those of the
// tokenizer's own ids fed to ONNX Runtime by hand, one text at a time; the file's padding leaves every
// vector independent of its batch; long texts are cut as each backend says; broken files fail the load.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "local/embed/text_encoder.h"
#include "local/onnx/embed_model.h"
#include "local/ort/embed_model.h"
#include "local/ort/runtime.h"
#include "local/ort/tests/fixtures.h"
#include "local/tokenizer/tokenizer.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::onnx {
namespace {
namespace fs = std::filesystem;
using local::tokenizer::Tokenizer;
using ort::testing::ScratchDir;

constexpr std::string_view kRepo = "Qdrant/all-MiniLM-L6-v2-onnx";  // AllMiniLML6V2: mean pooling
constexpr std::uint32_t kSep = 3;

const std::vector<std::string> kTexts = {"Hello, World!", "The embedding model's vectors are rather long tests",
                                         "xyzzy", "Caf\xc3\xa9 na\xc3\xafve RED dogs."};

struct Backends {
  std::shared_ptr<onnx::OnnxInterpEmbedModel> interp;
  std::shared_ptr<ort::OnnxEmbedModel> runtime;
};

/// A cache with the BERT of kRepo and the fixture's tokenizer.json (written with `tokenizer_args`).
fs::path make_cache(const ScratchDir& dir, const std::string& tokenizer_args = "") {
  const fs::path root = dir.path() / std::string(kRepo);
  ort::testing::write_bert(root / "model.onnx", "--layers 2 --heads 6 --intermediate 384");
  ort::testing::write_wordpiece_tokenizer(root / "tokenizer.json", tokenizer_args);
  return dir.path();
}

/// Both backends as their constructors load them: the default tokenizer loaders.
Backends load(const fs::path& cache, std::optional<std::uint64_t> batch = std::nullopt) {
  llm::EmbedOptions options;
  options.model_name = "AllMiniLML6V2";
  options.cache_dir = cache;
  options.max_batch_size = batch;
  options.show_download_progress = false;
  onnx::OnnxInterpSettings interp_settings;
  interp_settings.threads = 2;
  ort::OnnxEmbedSettings runtime_settings;
  runtime_settings.threads = 2;
  return {onnx::OnnxInterpEmbedModel::from_options(options, interp_settings),
          ort::OnnxEmbedModel::from_options(options, runtime_settings)};
}

/// The unit-length mean of the Runtime's states for `ids`, run alone (no padding at all).
std::vector<float> by_hand(ort::Session& session, const std::vector<std::uint32_t>& ids) {
  const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(ids.size())};
  const std::vector<std::int64_t> wide(ids.begin(), ids.end()), ones(ids.size(), 1), zeros(ids.size(), 0);
  const std::vector<ort::Tensor> inputs{ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, shape, wide),
                                        ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, shape, ones),
                                        ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, shape, zeros)};
  const ort::Tensor states = session.run(inputs)[0];
  const auto values = states.values<float>();
  const auto width = static_cast<std::size_t>(states.shape[2]);
  std::vector<double> mean(width, 0.0);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    for (std::size_t h = 0; h < width; ++h) mean[h] += values[t * width + h];
  }
  double norm = 0;
  for (double v : mean) norm += v * v;
  norm = std::sqrt(norm);
  std::vector<float> out;
  for (double v : mean) out.push_back(static_cast<float>(v / norm));
  return out;
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

void expect_close(const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& want, float bound,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_LT(max_difference(got[i], want[i]), bound) << what << " text " << i;
}

TEST(TokenizerJson, VectorsEqualTheTokenizersIdsFedByHand) {
  ScratchDir dir;
  const fs::path cache = make_cache(dir);
  const Tokenizer tokenizer = Tokenizer::from_file(cache / std::string(kRepo) / "tokenizer.json");
  ort::Session session(cache / std::string(kRepo) / "model.onnx", 2);
  std::vector<std::vector<float>> expected;
  for (const std::string& text : kTexts) {
    const std::vector<std::uint32_t> ids = tokenizer.encode(text).ids;
    ASSERT_EQ(ids.front(), 2U) << "[CLS] first";
    ASSERT_EQ(ids.back(), kSep) << "[SEP] last";
    expected.push_back(by_hand(session, ids));
  }
  // The texts differ in length, so the batch is padded inside the backends.
  const Backends both = load(cache);
  expect_close(rt::block_on(both.runtime->embed(kTexts)), expected, 1e-5, "runtime");
  expect_close(rt::block_on(both.interp->embed(kTexts)).embeddings, expected, 1e-4, "interpreter");
}

// Padding configured by the file (to the longest of the batch, to a fixed length) is real padding: [PAD]
// ids with attention mask 0. Every vector stays the one its text has alone, in every chunking.
TEST(TokenizerJson, PaddingOfTheFileLeavesEachVectorIndependentOfItsBatch) {
  ScratchDir plain_dir;
  const Backends plain = load(make_cache(plain_dir));
  std::vector<std::vector<float>> alone;
  for (const std::string& text : kTexts) alone.push_back(rt::block_on(plain.runtime->embed({text}))[0]);

  for (const std::string padding : {"--pad longest", "--pad 40"}) {
    ScratchDir dir;
    const fs::path cache = make_cache(dir, padding);
    const auto encodings =
        embed::load_tokenizer_json(cache / std::string(kRepo) / "tokenizer.json")->encode_batch(kTexts);
    ASSERT_EQ(encodings.size(), kTexts.size());
    for (const auto& e : encodings) {
      ASSERT_EQ(e.ids.size(), encodings[1].ids.size()) << padding;
      EXPECT_EQ(e.ids.size(), e.attention_mask.size());
    }
    EXPECT_EQ(encodings[2].attention_mask.back(), 0U) << padding << ": the short text is padded";
    EXPECT_EQ(encodings[2].ids.back(), 0U) << padding;

    for (std::optional<std::uint64_t> batch : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(3)}) {
      const Backends padded = load(cache, batch);
      const std::string what = padding + (batch ? " in chunks of 3" : "");
      expect_close(rt::block_on(padded.runtime->embed(kTexts)), alone, 1e-5, what + ", runtime");
      expect_close(rt::block_on(padded.interp->embed(kTexts)).embeddings, alone, 1e-4, what + ", interpreter");
    }
  }
}

// Past 512 tokens the Runtime backend truncates in the tokenizer (the closing [SEP] stays); the
// interpreter takes the file as it is and cuts the first 512 positions.
TEST(TokenizerJson, LongTextsAreCutToFiveHundredTwelveTokens) {
  ScratchDir dir;
  const fs::path cache = make_cache(dir);
  std::string text;
  for (int i = 0; i < 300; ++i) text += "small dog ";
  const Tokenizer tokenizer = Tokenizer::from_file(cache / std::string(kRepo) / "tokenizer.json");
  const std::vector<std::uint32_t> ids = tokenizer.encode(text).ids;
  ASSERT_EQ(ids.size(), 602U);
  const std::vector<std::uint32_t> first(ids.begin(), ids.begin() + 512);
  std::vector<std::uint32_t> truncated(ids.begin(), ids.begin() + 511);
  truncated.push_back(kSep);

  ort::Session session(cache / std::string(kRepo) / "model.onnx", 2);
  const Backends both = load(cache);
  const std::vector<std::string> texts{text, "short"};
  const std::vector<float> with_separator = by_hand(session, truncated);
  const std::vector<float> without = by_hand(session, first);
  ASSERT_GT(max_difference(with_separator, without), 2e-4) << "the two cuts must be told apart";
  EXPECT_LT(max_difference(rt::block_on(both.runtime->embed(texts))[0], with_separator), 1e-5);
  EXPECT_LT(max_difference(rt::block_on(both.interp->embed(texts)).embeddings[0], without), 1e-4);
}

// The bounded loader keeps a shorter truncation of the file and replaces a longer one or none.
TEST(TokenizerJson, TheBoundKeepsTheSeparatorAndAShorterTruncationOfTheFile) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "red cat ";
  struct Case {
    const char* args;
    std::size_t plain;    // the file as it is
    std::size_t bounded;  // within 512
  };
  for (const Case c : {Case{"", 602, 512}, Case{"--truncate 8", 8, 8}, Case{"--truncate 1000", 602, 512},
                       Case{"--truncate 8 --pad 20", 20, 20}}) {
    ScratchDir dir;
    const fs::path file = dir.path() / "tokenizer.json";
    ort::testing::write_wordpiece_tokenizer(file, c.args);
    const auto plain = embed::load_tokenizer_json(file)->encode_batch({{text}});
    const auto bounded = embed::load_tokenizer_json_within(file, 512)->encode_batch({{text}});
    EXPECT_EQ(plain.at(0).ids.size(), c.plain) << c.args;
    ASSERT_EQ(bounded.at(0).ids.size(), c.bounded) << c.args;
    const auto& mask = bounded[0].attention_mask;
    const std::size_t tokens = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1U));
    EXPECT_EQ(bounded[0].ids[tokens - 1], kSep) << c.args;
  }
}

TEST(TokenizerJson, MissingOrBrokenFilesFailTheLoadWithTheLibrarysText) {
  ScratchDir dir;
  const fs::path missing = dir.path() / "absent" / "tokenizer.json";
  for (const auto& loader : {embed::TextEncoderLoader(embed::load_tokenizer_json),
                             embed::TextEncoderLoader(ort::load_onnx_embed_tokenizer)}) {
    try {
      loader(missing);
      ADD_FAILURE() << "a missing file loaded";
    } catch (const local::tokenizer::TokenizerError& error) {
      EXPECT_EQ(std::string(error.what()),
                "failed to read tokenizer file " + missing.string() + ": No such file or directory");
    }
  }

  const fs::path cache = make_cache(dir);
  const fs::path file = cache / std::string(kRepo) / "tokenizer.json";
  for (const char* content : {"{\"model\": ", "[]", "{}", "{\"model\": {\"type\": \"WordPiece\", \"vocab\": 7}}", ""}) {
    std::ofstream(file, std::ios::trunc) << content;
    try {
      load(cache);
      ADD_FAILURE() << content;
    } catch (const onnx::OnnxInterpError& error) {
      EXPECT_EQ(std::string(error.what())
                    .rfind("onnxinterp model init failed: tokenizer load failed: invalid tokenizer.json: ", 0),
                0U)
          << error.what();
    }
    llm::EmbedOptions options;
    options.model_name = "AllMiniLML6V2";
    options.cache_dir = cache;
    options.show_download_progress = false;
    try {
      ort::OnnxEmbedModel::from_options(options);
      ADD_FAILURE() << content;
    } catch (const ort::OnnxEmbedError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("onnxembed init failed: invalid tokenizer.json: ", 0), 0U)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace ploven::local::onnx
