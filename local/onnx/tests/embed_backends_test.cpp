// The two catalogue backends on one random-weight BERT: the interpreter's plan against ONNX Runtime's
// session on the raw states, both backends' vectors against each other and against pooling done here
// from the Runtime's raw output, padding and batch independence, chunking, and the errors.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "local/embed/pooling.h"
#include "local/onnx/embed_model.h"
#include "local/onnx/model.h"
#include "local/ort/embed_model.h"
#include "local/ort/runtime.h"
#include "local/ort/tests/fixtures.h"
#include "platform/core/tests/load_files.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::onnx {
namespace {
namespace fs = std::filesystem;
using ort::testing::ScratchDir;
using embed::testing::StandInEncoder;

const std::vector<std::string> kTexts = {"a short one", "a somewhat longer text with more words in it", "x"};

float max_difference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    EXPECT_EQ(a[i].size(), b[i].size());
    for (std::size_t j = 0; j < std::min(a[i].size(), b[i].size()); ++j) worst = std::max(worst, std::abs(a[i][j] - b[i][j]));
  }
  return worst;
}

void expect_unit_length(const std::vector<std::vector<float>>& vectors, std::size_t width) {
  for (const auto& v : vectors) {
    ASSERT_EQ(v.size(), width);
    double squares = 0;
    for (float x : v) squares += static_cast<double>(x) * x;
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-5);
  }
}

/// input_ids, attention_mask, token_type_ids of `texts`, padded with mask 0 to the longest.
std::vector<onnx::Tensor> encode(const std::vector<std::string>& texts) {
  const embed::PaddedBatch batch =
      embed::pad_encodings(StandInEncoder().encode_batch(texts), std::numeric_limits<std::size_t>::max(), 1);
  const onnx::Shape shape{static_cast<std::int64_t>(batch.n), static_cast<std::int64_t>(batch.length)};
  return {onnx::Tensor::from<std::int64_t>(shape, batch.ids), onnx::Tensor::from<std::int64_t>(shape, batch.mask),
          onnx::Tensor::from<std::int64_t>(shape, batch.types)};
}

ort::Tensor to_ort(const onnx::Tensor& t) {
  return ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, t.shape(), t.values<std::int64_t>());
}

class BertGraphs : public ::testing::TestWithParam<const char*> {};

// The whole encoder through both engines: every state of every position, padded ones included.
TEST_P(BertGraphs, InterpreterStatesEqualRuntimeStates) {
  ScratchDir dir;
  const fs::path file = dir.path() / "model.onnx";
  ort::testing::write_bert(file, GetParam());
  const std::vector<onnx::Tensor> inputs = encode(kTexts);
  const auto plan = onnx::Plan::build(onnx::parse_model_file(file), 4);
  const std::vector<onnx::Tensor> ours = plan->run(inputs);
  ort::Session session(file, 4);
  std::vector<ort::Tensor> ort_inputs;
  for (const onnx::Tensor& t : inputs) ort_inputs.push_back(to_ort(t));
  const std::vector<ort::Tensor> theirs = session.run(ort_inputs);
  ASSERT_EQ(ours.size(), 1U);
  ASSERT_EQ(theirs.size(), 1U);
  ASSERT_EQ(ours[0].shape(), theirs[0].shape);
  const auto a = ours[0].values<float>();
  const auto b = theirs[0].values<float>();
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  EXPECT_LT(worst, 1e-4) << "largest state difference";
}

// The Runtime takes spinning per session: the session follows the pool policy at its runs, reopening
// with the other spinning once the decision has held, from the file it opened and no other.
TEST(RuntimeSession, SpinningFollowsTheLoadOfTheProcesssCpusAtItsRuns) {
  ScratchDir dir;
  const fs::path file = dir.path() / "model.onnx";
  ort::testing::write_bert(file, "");
  pool::testing::MaskLoad mask;
  mask.quiet();
  ort::Session session(file, 2);
  EXPECT_TRUE(session.spinning());
  std::vector<ort::Tensor> inputs;
  for (const onnx::Tensor& t : encode(kTexts)) inputs.push_back(to_ort(t));
  const std::vector<ort::Tensor> quiet = session.run(inputs);

  // Runs until the session spins as `spin` wants, for at most a few settling times.
  const auto runs_until = [&](bool spin, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<ort::Tensor> last;
    while (session.spinning() != spin && std::chrono::steady_clock::now() < deadline) {
      mask.advance(spin ? 0 : 100);
      last = session.run(inputs);
    }
    return last;
  };
  mask.busy();
  const auto busy_started = std::chrono::steady_clock::now();
  EXPECT_TRUE(session.spinning()) << "not before the decision has held";
  const std::vector<ort::Tensor> busy = runs_until(false, 10 * ort::Session::kRespinAfter);
  EXPECT_FALSE(session.spinning());
  EXPECT_GE(std::chrono::steady_clock::now() - busy_started, ort::Session::kRespinAfter);
  ASSERT_EQ(busy.size(), quiet.size());
  EXPECT_EQ(busy[0].data, quiet[0].data) << "the reopened session runs the same model";

  // Quiet again, but the file was replaced meanwhile: the session stays as it is.
  ort::testing::write_bert(dir.path() / "other.onnx", "--seed 7");
  fs::rename(dir.path() / "other.onnx", file);
  mask.quiet();
  (void)runs_until(true, 2 * ort::Session::kRespinAfter);
  EXPECT_FALSE(session.spinning());
  EXPECT_EQ(session.run(inputs)[0].data, quiet[0].data);
}

// A run that says it is small keeps the session spinning where its threads do not fit the CPUs the
// process may use but one of them is free (here: a quota of two CPUs for four threads), since waking the
// Runtime's threads through the kernel between its pieces would cost it more; a run of no stated size
// there sleeps, as before.
TEST(RuntimeSession, ASmallRunSpinsWhereACpuIsFree) {
  if (pool::usable_cpus() < 4) GTEST_SKIP() << "needs four CPUs";
  ScratchDir dir;
  const fs::path file = dir.path() / "model.onnx";
  ort::testing::write_bert(file, "");
  pool::testing::MaskLoad mask;
  mask.set_quota(2);
  (void)mask.until([](const pool::MachineLoad& load) { return load.quota == 2 && load.others < 0.5; }, 0);
  ort::Session session(file, 4);
  std::vector<ort::Tensor> inputs;
  for (const onnx::Tensor& t : encode(kTexts)) inputs.push_back(to_ort(t));
  // Runs of `rows` until the session spins as `spin` wants, for at most a few settling times.
  const auto runs_until = [&](std::uint64_t rows, bool spin) {
    const auto deadline = std::chrono::steady_clock::now() + 10 * ort::Session::kRespinAfter;
    while (session.spinning() != spin && std::chrono::steady_clock::now() < deadline) {
      mask.advance(0);
      (void)session.run_in_place(inputs, rows);
    }
  };
  EXPECT_FALSE(session.spinning()) << "opened with no run's size";
  runs_until(128, true);
  EXPECT_TRUE(session.spinning()) << "a small run spins";
  runs_until(0, false);
  EXPECT_FALSE(session.spinning()) << "a run of no stated size sleeps";
}

// The outputs read where the Runtime left them hold the bytes a copying run gives, and each result
// keeps its own buffers: a later run, or the move of a result, leaves them as they were.
TEST(RuntimeSession, OutputsReadInPlaceMatchCopiesAndOutliveLaterRuns) {
  ScratchDir dir;
  const fs::path file = dir.path() / "model.onnx";
  ort::testing::write_bert(file, "");
  ort::Session session(file, 2);
  std::vector<ort::Tensor> first_inputs, second_inputs;
  for (const onnx::Tensor& t : encode(kTexts)) first_inputs.push_back(to_ort(t));
  for (const onnx::Tensor& t : encode({"another text entirely"})) second_inputs.push_back(to_ort(t));
  const std::vector<ort::Tensor> copied = session.run(first_inputs);

  ort::RunOutputs first = session.run_in_place(first_inputs);
  const ort::RunOutputs second = session.run_in_place(second_inputs);
  const ort::RunOutputs moved = std::move(first);
  ASSERT_EQ(moved.size(), copied.size());
  ASSERT_EQ(second.size(), copied.size());
  for (std::size_t i = 0; i < copied.size(); ++i) {
    EXPECT_EQ(moved[i].type, copied[i].type);
    EXPECT_EQ(moved[i].shape, copied[i].shape);
    ASSERT_EQ(moved[i].data.size(), copied[i].data.size());
    EXPECT_EQ(std::memcmp(moved[i].data.data(), copied[i].data.data(), copied[i].data.size()), 0) << i;
  }
  EXPECT_EQ(second[0].shape[0], 1);
  EXPECT_NE(second[0].data.data(), moved[0].data.data());
}

INSTANTIATE_TEST_SUITE_P(FloatQuantizedAndExternal, BertGraphs, ::testing::Values("", "--quantized", "--external"));

struct Backends {
  std::shared_ptr<onnx::OnnxInterpEmbedModel> interp;
  std::shared_ptr<ort::OnnxEmbedModel> runtime;
};

Backends load_both(const fs::path& cache, const std::string& name, std::optional<std::uint64_t> batch = std::nullopt,
                   std::size_t pad_to = 0) {
  llm::EmbedOptions options;
  options.model_name = name;
  options.cache_dir = cache;
  options.max_batch_size = batch;
  options.show_download_progress = false;
  return {onnx::OnnxInterpEmbedModel::from_options(options, {4, ort::testing::stand_in_loader(pad_to)}),
          ort::OnnxEmbedModel::from_options(options, {4, ort::testing::stand_in_loader(pad_to)})};
}

TEST(EmbeddingBackends, MeanPooledVectorsAgreeAndDoNotDependOnTheBatch) {
  ScratchDir dir;
  ort::testing::place_model(dir.path(), "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx");
  const Backends both = load_both(dir.path(), "allminilml6v2");
  EXPECT_EQ(both.runtime->model_id(), "Qdrant/all-MiniLM-L6-v2-onnx");
  EXPECT_EQ(both.interp->model_id(), "Qdrant/all-MiniLM-L6-v2-onnx");
  EXPECT_EQ(both.interp->input_count(), 3U);

  const auto interp = rt::block_on(both.interp->embed(kTexts));
  const auto runtime = rt::block_on(both.runtime->embed(kTexts));
  EXPECT_EQ(interp.model, "Qdrant/all-MiniLM-L6-v2-onnx");
  expect_unit_length(interp.embeddings, 384);
  expect_unit_length(runtime, 384);
  EXPECT_LT(max_difference(interp.embeddings, runtime), 1e-4);

  // Each text alone gives the vector it has inside the batch.
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    const std::vector<std::string> alone{kTexts[i]};
    EXPECT_LT(max_difference({runtime[i]}, rt::block_on(both.runtime->embed(alone))), 1e-5) << i;
    EXPECT_LT(max_difference({interp.embeddings[i]}, rt::block_on(both.interp->embed(alone)).embeddings), 1e-5) << i;
  }

  // The mean, computed here from the Runtime's raw states, over each text's own tokens only.
  ort::Session session(dir.path() / "Qdrant/all-MiniLM-L6-v2-onnx/model.onnx", 2);
  const std::vector<onnx::Tensor> inputs = encode(kTexts);
  std::vector<ort::Tensor> raw_inputs;
  for (const onnx::Tensor& t : inputs) raw_inputs.push_back(to_ort(t));
  const ort::Tensor states = session.run(raw_inputs)[0];
  const auto s = states.values<float>();
  const auto mask = inputs[1].values<std::int64_t>();
  const std::size_t length = static_cast<std::size_t>(states.shape[1]);
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    std::vector<double> mean(384, 0.0);
    double count = 0;
    for (std::size_t t = 0; t < length; ++t) {
      if (mask[i * length + t] == 0) continue;
      count += 1;
      for (std::size_t h = 0; h < 384; ++h) mean[h] += s[(i * length + t) * 384 + h];
    }
    double norm = 0;
    for (double& v : mean) norm += (v / count) * (v / count);
    norm = std::sqrt(norm);
    for (std::size_t h = 0; h < 384; ++h) EXPECT_NEAR(runtime[i][h], mean[h] / count / norm, 1e-5);
  }
}

// A graph may declare its inputs in any order: each gets the values its name calls for.
TEST(EmbeddingBackends, EachInputIsFedByItsName) {
  ScratchDir plain, reordered;
  ort::testing::place_model(plain.path(), "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx");
  ort::testing::place_model(reordered.path(), "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx",
                       "--inputs token_type_ids,input_ids,attention_mask");
  const auto reference = rt::block_on(load_both(plain.path(), "AllMiniLML6V2").runtime->embed(kTexts));
  const Backends both = load_both(reordered.path(), "AllMiniLML6V2");
  EXPECT_LT(max_difference(reference, rt::block_on(both.interp->embed(kTexts)).embeddings), 1e-4);
  EXPECT_LT(max_difference(reference, rt::block_on(both.runtime->embed(kTexts))), 1e-5);
}

// The interpreter feeds token ids, mask and type ids, no more: a graph that asks for a fourth input fails on
// the count, not on values made up for it.
TEST(EmbeddingBackends, TheInterpreterRefusesAGraphOfAnotherInputCount) {
  ScratchDir dir;
  ort::testing::place_model(dir.path(), "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx",
                       "--inputs input_ids,attention_mask,token_type_ids,position_ids");
  const Backends both = load_both(dir.path(), "AllMiniLML6V2");
  try {
    rt::block_on(both.interp->embed(kTexts));
    ADD_FAILURE() << "a graph of four inputs ran";
  } catch (const onnx::OnnxInterpError& error) {
    EXPECT_STREQ(error.what(), "onnxinterp embed failed: onnxinterp run failed: Wrong number of inputs for model. Expected 4 got 3");
  }
}

// A tokenizer.json that pads every encoding must not change any vector: padding never counts in the mean.
TEST(EmbeddingBackends, PaddingFromTheTokenizerDoesNotCountInTheMean) {
  ScratchDir dir;
  ort::testing::place_model(dir.path(), "Qdrant/all-MiniLM-L6-v2-onnx", "model.onnx");
  const Backends plain = load_both(dir.path(), "AllMiniLML6V2");
  const Backends padded = load_both(dir.path(), "AllMiniLML6V2", std::nullopt, 24);
  const auto reference = rt::block_on(plain.runtime->embed(kTexts));
  EXPECT_LT(max_difference(reference, rt::block_on(padded.runtime->embed(kTexts))), 1e-5);
  EXPECT_LT(max_difference(reference, rt::block_on(padded.interp->embed(kTexts)).embeddings), 1e-4);
}

TEST(EmbeddingBackends, ClsPoolingTakesTheFirstStateAndChunksKeepTheOrder) {
  ScratchDir dir;
  ort::testing::place_model(dir.path(), "Orvanti/bge-small-en-v1.5", "onnx/model.onnx");
  const std::vector<std::string> five = {"one", "two words", "three words here", "four", "five five five five"};
  const Backends whole = load_both(dir.path(), "BGESmallENV15");
  const auto reference = rt::block_on(whole.interp->embed(five)).embeddings;
  expect_unit_length(reference, 384);
  EXPECT_LT(max_difference(reference, rt::block_on(whole.runtime->embed(five))), 1e-4);
  for (std::uint64_t batch : {0U, 2U}) {
    const Backends chunked = load_both(dir.path(), "BGESmallENV15", batch == 0 ? 1 : batch);
    llm::EmbedOptions options;
    options.cache_dir = dir.path();
    options.max_batch_size = batch;
    auto interp = onnx::OnnxInterpEmbedModel::from_options(options, {2, ort::testing::stand_in_loader()});
    EXPECT_EQ(interp->max_batch_size(), batch);
    EXPECT_LT(max_difference(reference, rt::block_on(interp->embed(five)).embeddings), 1e-5) << batch;
    EXPECT_LT(max_difference(reference, rt::block_on(chunked.runtime->embed(five))), 1e-4) << batch;
  }
}

TEST(EmbeddingBackends, DynamicallyQuantizedRowsRunAllTextsInOneBatch) {
  ScratchDir dir;
  ort::testing::place_model(dir.path(), "Orvanti/all-MiniLM-L6-v2", "onnx/model_quantized.onnx", "--quantized");
  const Backends whole = load_both(dir.path(), "AllMiniLML6V2Q");
  EXPECT_LT(max_difference(rt::block_on(whole.interp->embed(kTexts)).embeddings, rt::block_on(whole.runtime->embed(kTexts))),
            1e-4);
  const Backends limited = load_both(dir.path(), "AllMiniLML6V2Q", 2);
  try {
    rt::block_on(limited.runtime->embed(kTexts));
    ADD_FAILURE() << "a batch limit below the text count was accepted";
  } catch (const ort::OnnxEmbedError& error) {
    EXPECT_EQ(error.kind(), ort::OnnxEmbedError::Kind::Embed);
    EXPECT_NE(std::string(error.what()).find("Dynamic quantization cannot be used with batching."), std::string::npos);
  }
}

TEST(EmbeddingBackends, AdapterAnswersThroughTheModelLayer) {
  ScratchDir dir;
  ort::testing::place_model(dir.path(), "Orvanti/bge-small-en-v1.5", "onnx/model.onnx");
  const Backends both = load_both(dir.path(), "BGESmallENV15");
  const llm::EmbeddingModelPtr model = ort::embedding_model(both.runtime);
  EXPECT_EQ(model->model_id(), "Orvanti/bge-small-en-v1.5");
  EXPECT_EQ(model->dimensions(), 384U);
  const llm::EmbeddingResponse empty = rt::block_on(model->embed({}));
  EXPECT_TRUE(empty.embeddings.empty());
  EXPECT_EQ(empty.model, "Orvanti/bge-small-en-v1.5");
  EXPECT_EQ(rt::block_on(model->embed({"a", "b", "c"})).embeddings.size(), 3U);
  try {
    rt::block_on(model->embed({"fine", "<fail>"}));
    ADD_FAILURE() << "a failing tokenizer was not reported";
  } catch (const ServiceError& error) {
    EXPECT_EQ(std::string(error.what()), "embed error: onnxembed embed failed: stand-in refuses this text");
  }
  // The model stays usable after a failure.
  EXPECT_EQ(rt::block_on(model->embed({"again"})).embeddings.size(), 1U);
}

TEST(EmbeddingBackends, LoadingFailuresSayWhatFailed) {
  ScratchDir dir;
  llm::EmbedOptions options;
  options.cache_dir = dir.path();
  options.show_download_progress = false;

  struct Case {
    std::optional<std::string> name;
    const char* interp;
    const char* runtime;
  };
  const Case unknown[] = {
      {" BGESmallENV15", "unknown onnxinterp embed model:  BGESmallENV15",
       "unknown onnxembed model: \" BGESmallENV15\": Unknown embedding model:  BGESmallENV15"},
      {"", "unknown onnxinterp embed model: ", "unknown onnxembed model: \"\": Unknown embedding model: "},
      {"All-MiniLML6V2", "unknown onnxinterp embed model: All-MiniLML6V2",
       "unknown onnxembed model: \"All-MiniLML6V2\": Unknown embedding model: All-MiniLML6V2"},
  };
  for (const Case& c : unknown) {
    options.model_name = c.name;
    try {
      onnx::OnnxInterpEmbedModel::from_options(options, {1, ort::testing::stand_in_loader()});
      ADD_FAILURE() << *c.name;
    } catch (const onnx::OnnxInterpError& error) {
      EXPECT_EQ(std::string(error.what()), c.interp);
    }
    try {
      ort::OnnxEmbedModel::from_options(options, {1, ort::testing::stand_in_loader()});
      ADD_FAILURE() << *c.name;
    } catch (const ort::OnnxEmbedError& error) {
      EXPECT_EQ(std::string(error.what()), c.runtime);
    }
  }

  // A tokenizer that does not load is reported before the ONNX file is read (here it is not a model).
  options.model_name = std::nullopt;
  const fs::path root = dir.path() / "Orvanti/bge-small-en-v1.5";
  fs::create_directories(root / "onnx");
  std::ofstream(root / "onnx/model.onnx") << "not a model";
  std::ofstream(root / "tokenizer.json") << "{}";
  auto refusing = [](const fs::path&) -> embed::TextEncoderPtr { throw std::runtime_error("bad document"); };
  try {
    onnx::OnnxInterpEmbedModel::from_options(options, {1, refusing});
    ADD_FAILURE();
  } catch (const onnx::OnnxInterpError& error) {
    EXPECT_EQ(std::string(error.what()), "onnxinterp model init failed: tokenizer load failed: bad document");
  }
  try {
    onnx::OnnxInterpEmbedModel::from_options(options, {1, ort::testing::stand_in_loader()});
    ADD_FAILURE();
  } catch (const onnx::OnnxInterpError& error) {
    EXPECT_EQ(std::string(error.what()), "onnxinterp model init failed: onnx parse failed: not a valid ONNX model file");
  }
  try {
    ort::OnnxEmbedModel::from_options(options, {1, ort::testing::stand_in_loader()});
    ADD_FAILURE();
  } catch (const ort::OnnxEmbedError& error) {
    EXPECT_EQ(error.kind(), ort::OnnxEmbedError::Kind::Init);
  }
  options.max_batch_size = 0;
  try {
    ort::OnnxEmbedModel::from_options(options, {1, ort::testing::stand_in_loader()});
    ADD_FAILURE();
  } catch (const ort::OnnxEmbedError& error) {
    EXPECT_EQ(std::string(error.what()), "onnxembed init failed: max_batch_size must be at least 1");
  }
}

}  // namespace
}  // namespace ploven::local::onnx
