// The BERT encoder against two references for the same random weights: llama.cpp's mean-pooled BERT
// embeddings of the GGUF file (the tanh GELU that llama.cpp computes), and ONNX Runtime's last hidden
// states of the ONNX graph (erf GELU), padded positions included; and the configuration reader.

#include "local/bert/encoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "local/bert/tests/support/fixtures.h"
#include "local/ort/runtime.h"
#include "platform/codec/json.h"

namespace ploven::local::bert {
namespace {

namespace tk = tensorkit;

// The lengths are 6, 13 and 2, so a batch of all three is 13 positions wide and two of its rows
// carry padding. Every id stays below 1000, the first id the encoder refuses.
const std::vector<std::vector<std::uint32_t>> kSequences = {
    {2, 17, 250, 999, 64, 3}, {2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 800, 3}, {2, 3}};

struct Batch {
  std::vector<std::uint32_t> ids, types;
  std::vector<float> mask;
  std::size_t n = 0, length = 0;
};

// Lays the sequences out row by row, with token j of sequence i at i * length + j and length taken
// from the longest one. kSequences gives 3 rows of 13, which is 39 entries, and 21 of them have
// mask 1.
Batch pad(const std::vector<std::vector<std::uint32_t>>& sequences) {
  Batch b;
  b.n = sequences.size();
  for (const auto& s : sequences) b.length = std::max(b.length, s.size());
  // Padding keeps id 0 and mask 0. Id 0 is a valid token, so only the mask tells padding from
  // text.
  b.ids.assign(b.n * b.length, 0);
  b.types.assign(b.n * b.length, 0);
  b.mask.assign(b.n * b.length, 0.0F);
  for (std::size_t i = 0; i < b.n; ++i) {
    for (std::size_t j = 0; j < sequences[i].size(); ++j) {
      b.ids[i * b.length + j] = sequences[i][j];
      b.mask[i * b.length + j] = 1.0F;
    }
  }
  return b;
}

// Each call loads the weights again and makes a backend of its own, so two encoders opened on one
// folder share no graphs. KeptGraphsGiveTheStatesOfFreshOnes depends on that.
std::unique_ptr<BertEncoder> open_encoder(const std::filesystem::path& dir, unsigned threads = 2) {
  const BertConfig config = parse_bert_config(testing::read_file(dir / "config.json"));
  const auto files = weights::SafetensorsSet::open({dir / "model.safetensors"});
  return BertEncoder::from_safetensors(config, files, std::make_shared<tk::Backend>(threads));
}

// Scales to length 1, so {3, 4} has squares 25 and becomes {0.6, 0.8}. The vector needs a nonzero
// element, because its norm is the divisor.
std::vector<float> unit(std::vector<float> v) {
  double squares = 0;
  for (float x : v) squares += double(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(squares));
  return v;
}

TEST(BertEncoderTest, MeanPooledStatesMatchLlamaCpp) {
  // The activation must be named here: without --act the script writes "gelu", which is not the
  // variant llama.cpp computes.
  const auto dir = testing::write_bert("--layers 2 --act gelu_new --no-onnx");
  auto encoder = open_encoder(dir);
  const Batch b = pad(kSequences);
  const std::vector<float> states = encoder->forward(b.ids, b.types, b.mask, b.n, b.length);
  const auto oracle = testing::llama_cpp_embeddings(dir / "model.gguf", kSequences);
  const std::size_t width = 384;
  ASSERT_EQ(states.size(), b.n * b.length * width);
  for (std::size_t i = 0; i < b.n; ++i) {
    SCOPED_TRACE("sequence " + std::to_string(i));
    std::vector<float> mean(width, 0.0F);
    // The mean stops at the sequence's own length, which keeps padded positions out of it, while
    // the row stride is still the padded length. Sequence 1 therefore starts at float 1 * 13 * 384
    // = 4992.
    for (std::size_t t = 0; t < kSequences[i].size(); ++t) {
      for (std::size_t d = 0; d < width; ++d) mean[d] += states[(i * b.length + t) * width + d] / kSequences[i].size();
    }
    // The oracle's embeddings are not normalised. Scaling both sides to length 1 compares
    // directions and makes the limit independent of the vectors' size.
    const auto ours = unit(mean), theirs = unit(oracle[i]);
    float worst = 0;
    for (std::size_t d = 0; d < width; ++d) worst = std::max(worst, std::abs(ours[d] - theirs[d]));
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(BertEncoderTest, StatesMatchOnnxRuntimeAtEveryPosition) {
  const auto dir = testing::write_bert("--layers 2 --no-gguf");
  auto encoder = open_encoder(dir, 4);
  const Batch b = pad(kSequences);
  const std::vector<float> ours = encoder->forward(b.ids, b.types, b.mask, b.n, b.length);

  ort::Session session(dir / "model.onnx", 4);
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(b.n), static_cast<std::int64_t>(b.length)};
  // The graph is fed 64-bit integers for all its inputs, while the encoder takes 32-bit ids and a
  // float mask, so the same batch is converted here.
  std::vector<std::int64_t> ids(b.ids.begin(), b.ids.end()), types(b.types.begin(), b.types.end()), mask;
  for (float m : b.mask) mask.push_back(static_cast<std::int64_t>(m));
  std::vector<ort::Tensor> inputs;
  for (const std::string& name : session.input_names()) {
    // Inputs are passed by position, so they are built in the order the session lists its names. A
    // name that is neither the mask nor the token types receives the ids.
    const auto& source = name == "attention_mask" ? mask : name == "token_type_ids" ? types : ids;
    inputs.push_back(ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, shape, source));
  }
  const auto outputs = session.run(inputs);
  const auto theirs = outputs.at(0).values<float>();
  // The loop below indexes both arrays up to ours.size(), so a size mismatch has to end the test
  // here.
  ASSERT_EQ(theirs.size(), ours.size());
  float worst = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
  EXPECT_LT(worst, 1e-4) << "largest state difference";
}

// One encoder keeps the graphs of the shapes it has run; an encoder of its own for each pass builds them
// afresh. Alternating shapes, more of them than are kept, and new contents for a kept shape must give
// the same states either way.
TEST(BertEncoderTest, KeptGraphsGiveTheStatesOfFreshOnes) {
  const auto dir = testing::write_bert("--layers 2 --no-gguf --no-onnx");
  auto kept = open_encoder(dir);
  // As rows by positions the passes are 1x6, 3x13, 1x6, 2x2, 5x3, 1x7, 3x13 and 1x6, which makes
  // five distinct shapes. The third pass puts new tokens into the shape of the first, and the last
  // two return to early shapes after others have run.
  const std::vector<std::vector<std::vector<std::uint32_t>>> passes = {
      {kSequences[0]},
      kSequences,
      {{2, 40, 41, 42, 43, 3}},
      {{2, 3}, {2, 9}},
      {{2, 7, 3}, {2, 8, 3}, {2, 9, 3}, {2, 10, 3}, {2, 11, 3}},
      {{2, 1, 2, 3, 4, 5, 3}},
      {kSequences[2], kSequences[0], kSequences[1]},
      {kSequences[0]},
  };
  for (std::size_t p = 0; p < passes.size(); ++p) {
    SCOPED_TRACE("pass " + std::to_string(p));
    const Batch b = pad(passes[p]);
    const std::vector<float> ours = kept->forward(b.ids, b.types, b.mask, b.n, b.length);
    const std::vector<float> fresh = open_encoder(dir)->forward(b.ids, b.types, b.mask, b.n, b.length);
    ASSERT_EQ(ours.size(), fresh.size());
    float worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - fresh[i]));
    // Both sides run the same engine on the same weights, so the limit is ten times tighter than
    // against the other runtimes.
    EXPECT_LT(worst, 1e-5) << "largest state difference";
  }
}

TEST(BertEncoderTest, RefusesInputsOutsideItsTables) {
  auto encoder = open_encoder(testing::write_bert("--layers 2 --no-gguf"));
  struct Case {
    std::vector<std::vector<std::uint32_t>> sequences;
    std::uint32_t type;
    const char* message;
  };
  // Each case breaks one limit by the smallest step: id 1000 where 999 is accepted elsewhere, and
  // 513 positions where 512 is the maximum.
  const Case cases[] = {
      {{{2, 1000, 3}}, 0, "token id 1000 is outside the vocabulary"},
      {{{2, 3}}, 2, "token type id 2 is outside the type vocabulary"},
      {{std::vector<std::uint32_t>(513, 5)}, 0, "sequence length 513 exceeds max_position_embeddings 512"},
  };
  for (const Case& c : cases) {
    Batch b = pad(c.sequences);
    // pad leaves every type at 0, so the case's type is written over the whole batch, and for the
    // first and third case that changes nothing.
    std::fill(b.types.begin(), b.types.end(), c.type);
    try {
      (void)encoder->forward(b.ids, b.types, b.mask, b.n, b.length);
      // This records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const tk::TensorError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(BertConfigTest, ReadsTheRequiredKeysAndRefusesMissingAndRepeatedOnes) {
  const std::string base = testing::read_file(testing::write_bert("--layers 2 --no-gguf") / "config.json");
  const BertConfig config = parse_bert_config(base);
  EXPECT_EQ(config.hidden_size, 384U);
  EXPECT_EQ(config.num_hidden_layers, 2U);
  EXPECT_EQ(config.hidden_act, "gelu");
  EXPECT_EQ(config.model_type, std::optional<std::string>("bert"));

  // Only one key is removed from a configuration that parsed above, so the error can come from
  // nothing but its absence.
  codec::Json document = codec::parse_json(base);
  document.as_object().erase("pad_token_id");
  const std::string without_pad = codec::to_json_string(document);
  try {
    (void)parse_bert_config(without_pad);
    ADD_FAILURE() << "parsed without pad_token_id";
  } catch (const codec::JsonError& e) {
    EXPECT_NE(std::string(e.what()).find("missing field `pad_token_id`"), std::string::npos) << e.what();
  }
  // This text also lacks the other required keys, so the test holds only if the repeated key is
  // reported ahead of the missing ones.
  try {
    (void)parse_bert_config(R"({"vocab_size": 1, "vocab_size": 2})");
    ADD_FAILURE() << "parsed a repeated key";
  } catch (const codec::JsonError& e) {
    EXPECT_NE(std::string(e.what()).find("duplicate field `vocab_size`"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace ploven::local::bert
