// The embedding model over a hub repository served in process: vectors against ONNX Runtime's states of
// the same weights pooled here, batch and padding independence, the engine slot's life, and the errors.

#include "local/bert/embed_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "local/bert/tests/support/fixtures.h"
#include "local/embed/pooling.h"
#include "local/ort/runtime.h"
#include "platform/runtime/join.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::bert {
namespace {

namespace fs = std::filesystem;
using Kind = TensorkitEmbedError::Kind;

// Drives the model through its public calls against a hub that records its requests, so the tests
// can check both the vectors and what was fetched. The helpers write a small model, serve it, open
// it and turn a failed load into its message. Numeric tests compare whole sets of vectors by their
// largest difference; the slot tests count requests for config.json. The three texts differ in
// length on purpose, so that a batch of them has to be padded.
const std::vector<std::string> kTexts = {"the quick brown fox", "a much longer sentence about a lazy dog and the fox",
                                         "hello"};

// Called afresh by the server helper and by the ONNX reference; comparing them relies on equal
// arguments giving equal weights.
fs::path model_dir() { return testing::write_bert("--layers 2 --no-gguf"); }

// The arguments change only the tokenizer, so two hubs made here serve the same configuration and
// weights.
testing::Hub serve_model(const std::string& tokenizer_args = "") {
  const fs::path dir = model_dir();
  return testing::serve("org/bert", {{"config.json", dir / "config.json"},
                                     {"tokenizer.json", testing::write_tokenizer(tokenizer_args)},
                                     {"model.safetensors", dir / "model.safetensors"}});
}

TensorkitEmbedModelPtr open(const testing::Hub& hub, llm::TensorkitEmbedOptions options = {}) {
  // Fills in only an absent id. An empty string stays as it is, which lets the option cases below
  // reach the check for it.
  if (!options.model_id) options.model_id = "org/bert";
  return rt::block_on(TensorkitEmbedModel::from_options(options, {2, hub.config}));
}

// The largest absolute difference between matching components. Differing sizes are recorded as
// failures, and the loops stop at the shorter side so that a mismatch cannot read out of range.
float max_difference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    EXPECT_EQ(a[i].size(), b[i].size());
    for (std::size_t j = 0; j < std::min(a[i].size(), b[i].size()); ++j)
      worst = std::max(worst, std::abs(a[i][j] - b[i][j]));
  }
  return worst;
}

/// ONNX Runtime's states for `texts` tokenised by the same tokenizer, pooled with its attention mask
/// and normalised here.
std::vector<std::vector<float>> runtime_vectors(const std::vector<std::string>& texts) {
  // Pads to the longest text with no upper limit, so the reference sees the same tokens as the
  // model under test.
  const embed::PaddedBatch batch =
      embed::pad_encodings(embed::load_tokenizer_json(testing::write_tokenizer())->encode_batch(texts),
                           std::numeric_limits<std::size_t>::max(), 1);
  const std::size_t length = batch.length;
  ort::Session session(model_dir() / "model.onnx", 2);
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(texts.size()), static_cast<std::int64_t>(length)};
  std::vector<ort::Tensor> inputs;
  // The inputs are passed by position, so they are built in the order the session lists its names.
  // A name that is neither the mask nor the token types gets the ids.
  for (const std::string& name : session.input_names()) {
    const auto& source = name == "attention_mask" ? batch.mask : name == "token_type_ids" ? batch.types : batch.ids;
    inputs.push_back(ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, shape, source));
  }
  const auto out = session.run(inputs);
  // The first output holds the token states, 384 floats for each position. Pooling uses the
  // tokenizer's mask, so padding stays out of the mean.
  auto vectors = embed::pool_token_states(out.at(0).values<float>(), texts.size(), length, 384, batch.mask, length,
                                          embed::PoolingKind::Mean);
  for (auto& v : vectors) embed::l2_normalize(v);
  return vectors;
}

TEST(TensorkitEmbedModelTest, VectorsMatchOnnxRuntimeAndDoNotDependOnTheBatch) {
  const testing::Hub hub = serve_model();
  const auto model = open(hub);
  EXPECT_EQ(model->model_id(), "org/bert");
  EXPECT_EQ(model->dimensions(), 384U);
  const auto vectors = rt::block_on(model->embed(kTexts));
  ASSERT_EQ(vectors.size(), kTexts.size());
  for (const auto& v : vectors) {
    ASSERT_EQ(v.size(), 384U);
    double squares = 0;
    for (float x : v) squares += double(x) * x;
    // Normalised vectors have length 1; the squares are summed in double to keep rounding out of
    // the check.
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-5);
  }
  // Two runtimes computing the same weights may round differently, so this bound is ten times
  // wider than the one below, where the same engine is compared with itself.
  EXPECT_LT(max_difference(vectors, runtime_vectors(kTexts)), 1e-4);
  // Each text alone gives the vector it has among the others.
  std::vector<std::vector<float>> alone;
  // Alone, a text needs no padding from its neighbours; in the batch, "hello" is padded to the
  // longest text. Equal vectors show that the padding reaches neither the attention nor the mean.
  for (const std::string& text : kTexts) alone.push_back(rt::block_on(model->embed({text})).at(0));
  EXPECT_LT(max_difference(vectors, alone), 1e-5);
}

TEST(TensorkitEmbedModelTest, PaddingTheTokenizerConfiguresDoesNotCountInTheMean) {
  const testing::Hub plain = serve_model();
  // This tokenizer adds padding itself, with mask 0, where the plain one leaves it to the batch.
  const testing::Hub padded = serve_model("--pad 24");
  const auto a = rt::block_on(open(plain)->embed(kTexts));
  const auto b = rt::block_on(open(padded)->embed(kTexts));
  EXPECT_LT(max_difference(a, b), 1e-5);
}

// Counts recorded requests whose URL ends in the configuration's name, as a measure of how many
// loads went to the hub.
std::size_t config_fetches(const testing::Hub& hub) {
  std::size_t count = 0;
  for (const auto& request : hub.transport->requests()) count += request.url.ends_with("/config.json") ? 1 : 0;
  return count;
}

TEST(TensorkitEmbedModelTest, UnloadEmptiesTheSlotAndTheNextCallLoadsOnce) {
  const testing::Hub hub = serve_model();
  const auto model = open(hub);
  EXPECT_TRUE(rt::block_on(model->is_loaded()));
  rt::block_on(model->unload());
  // Unloading an already empty slot must succeed and change nothing.
  rt::block_on(model->unload());
  EXPECT_FALSE(rt::block_on(model->is_loaded()));
  EXPECT_TRUE(rt::block_on(model->embed({})).empty());
  EXPECT_FALSE(rt::block_on(model->is_loaded())) << "an empty call loads nothing";

  // The requests of one load are measured here rather than assumed, and serve as the yardstick for
  // the concurrent case below. The count also shows that a load after an unload goes to the hub
  // again.
  const std::size_t before = config_fetches(hub);
  EXPECT_EQ(rt::block_on(model->embed({"hello"})).size(), 1U);
  EXPECT_TRUE(rt::block_on(model->is_loaded()));
  const std::size_t one_load = config_fetches(hub) - before;
  EXPECT_GE(one_load, 1U);

  rt::block_on(model->unload());
  const std::size_t start = config_fetches(hub);
  // The closure is a temporary, but it lives until the end of this full expression, and block_on
  // finishes within it, so the captured references stay valid while the coroutine runs.
  rt::block_on([&]() -> rt::Task<void> {
    // Both loads are spawned before either is awaited, so the second can meet the first in
    // progress. If each did its own work, the count would rise by twice one_load.
    auto first = rt::spawn(model->load());
    auto second = rt::spawn(model->load());
    co_await first;
    co_await second;
  }());
  EXPECT_EQ(config_fetches(hub) - start, one_load) << "two loads at once fetch once";
  EXPECT_EQ(model->dimensions(), 384U);
}

// The message of a failed open, or "(loaded)" when it succeeds. Only the model's own error type is
// caught, so an exception of another type escapes and fails the test.
std::string failure(const testing::Hub& hub, llm::TensorkitEmbedOptions options) {
  try {
    (void)open(hub, std::move(options));
  } catch (const TensorkitEmbedError& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(TensorkitEmbedModelTest, OptionsAndDevicesAreCheckedInOrder) {
  const testing::Hub hub = serve_model();
  // An absent id becomes the served repository, so such a case fails on its device or revision
  // alone; an empty id is kept.
  auto with = [](std::optional<std::string> id, std::optional<std::string> device,
                 std::optional<std::string> revision) {
    llm::TensorkitEmbedOptions o;
    o.model_id = id ? id : std::optional<std::string>("org/bert");
    if (id && id->empty()) o.model_id = "";
    o.device = device;
    o.revision = revision;
    return o;
  };
  // The first three cases fix the order of the checks: with id and device both empty the device is
  // reported, with id and revision both empty the id is, and the revision comes last. The rest
  // concern the device. "CPU" shows that case matters. "cuda:+1" parses as 1 and fails only for
  // want of CUDA, while the twenty nines exceed even the largest 64-bit value,
  // 18446744073709551615, and fail in parsing.
  const std::pair<llm::TensorkitEmbedOptions, std::string> cases[] = {
      {with("", "", std::nullopt), "tensorkit embed invalid options: device must not be empty when specified"},
      {with("", std::nullopt, ""), "tensorkit embed invalid options: model_id must not be empty when specified"},
      {with("org/bert", std::nullopt, ""),
       "tensorkit embed invalid options: revision must not be empty when specified"},
      {with("org/bert", "CPU", std::nullopt), "tensorkit embed invalid options: unrecognised device specifier: CPU"},
      {with("org/bert", "cuda1", std::nullopt),
       "tensorkit embed invalid options: unrecognised device specifier: cuda1"},
      {with("org/bert", "cuda:", std::nullopt),
       "tensorkit embed invalid options: invalid CUDA device ordinal: cannot parse integer from empty string"},
      {with("org/bert", "cuda:-1", std::nullopt),
       "tensorkit embed invalid options: invalid CUDA device ordinal: invalid digit found in string"},
      {with("org/bert", "cuda:99999999999999999999", std::nullopt),
       "tensorkit embed invalid options: invalid CUDA device ordinal: number too large to fit in target type"},
      {with("org/bert", "cuda:+1", std::nullopt),
       "tensorkit embed invalid options: failed to initialise CUDA device 1: this build has no CUDA support"},
      {with("org/bert", "cuda", std::nullopt),
       "tensorkit embed invalid options: failed to initialise CUDA device 0: this build has no CUDA support"},
      {with("org/bert", "metal", std::nullopt),
       "tensorkit embed invalid options: failed to initialise Metal device: this build has no Metal support"},
  };
  for (const auto& [options, message] : cases) EXPECT_EQ(failure(hub, options), message);
  llm::TensorkitEmbedOptions empty_cache;
  empty_cache.cache_dir = "";
  // An empty cache directory is treated as unset, unlike an empty id, device or revision, so the
  // load succeeds.
  EXPECT_EQ(failure(hub, empty_cache), "(loaded)");
  // Built directly, because in a build with the engine no load raises this error.
  EXPECT_EQ(std::string(TensorkitEmbedError::engine_unavailable().what()),
            "tensorkit embed engine not available: compile with the `engine` feature");
}

TEST(TensorkitEmbedModelTest, LoadFailuresNameTheFileAndTheStep) {
  const fs::path dir = model_dir();
  const fs::path tokenizer = testing::write_tokenizer();
  {
    // A hub client that cannot be built: nothing is asked of the hub.
    testing::Hub hub = serve_model();
    // A scheme the client refuses, so the failure comes from the setup and its message names no
    // file.
    hub.config.endpoint = "ftp://hub.invalid";
    EXPECT_EQ(failure(hub, {}),
              "tensorkit embed model load failed: failed to create HF API client: the hub endpoint is not an http(s) URL");
    EXPECT_TRUE(hub.transport->requests().empty());
  }
  {
    // Only sharded weights: the third fetch fails, after the other two.
    const testing::Hub hub =
        testing::serve("org/bert", {{"config.json", dir / "config.json"},
                                    {"tokenizer.json", tokenizer},
                                    {"model-00001-of-00001.safetensors", dir / "model.safetensors"}});
    EXPECT_TRUE(
        failure(hub, {}).starts_with("tensorkit embed model load failed: failed to download model.safetensors: "));
    // The configuration was requested once before the weights failed, so the files are fetched in
    // order and the failure starts no second attempt at it.
    EXPECT_EQ(config_fetches(hub), 1U);
  }
  {
    const fs::path broken = testing::scratch_dir() / "config.json";
    std::string text = testing::read_file(dir / "config.json");
    // Renaming the key keeps the JSON valid, and unknown keys are ignored, so the missing field is
    // the one thing left to fail. Should the fixture lose this key, replace throws
    // std::out_of_range instead of letting the case pass unnoticed.
    const std::size_t at = text.find("\"pad_token_id\"");
    text.replace(at, std::string("\"pad_token_id\"").size(), "\"unused_key\"");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // hub serves it.
    std::ofstream(broken) << text;
    const testing::Hub hub = testing::serve(
        "org/bert",
        {{"config.json", broken}, {"tokenizer.json", tokenizer}, {"model.safetensors", dir / "model.safetensors"}});
    const std::string message = failure(hub, {});
    EXPECT_TRUE(
        message.starts_with("tensorkit embed model load failed: failed to parse config.json: missing field "
                            "`pad_token_id`"))
        << message;
  }
  {
    // Weights 64 wide served beside a configuration that says 384: each file is valid by itself,
    // and only building the encoder can notice. The message gives shapes with the width first and
    // the vocabulary of 1000 second.
    const fs::path other =
        testing::write_bert("--layers 2 --hidden 64 --heads 4 --intermediate 128 --no-gguf --no-onnx");
    const testing::Hub hub = testing::serve("org/bert", {{"config.json", dir / "config.json"},
                                                         {"tokenizer.json", tokenizer},
                                                         {"model.safetensors", other / "model.safetensors"}});
    EXPECT_EQ(failure(hub, {}),
              "tensorkit embed model load failed: failed to build BERT model: shape mismatch for "
              "embeddings.word_embeddings.weight, got [64, 1000], expected [384, 1000]");
  }
}

TEST(TensorkitEmbedModelTest, AFailedForwardPassReachesTheAdapterAndLeavesTheModelLoaded) {
  const testing::Hub hub = serve_model();
  const auto model = open(hub);
  const auto adapter = embedding_model(model);
  EXPECT_EQ(adapter->model_id(), "org/bert");
  EXPECT_EQ(adapter->dimensions(), 384U);
  std::string long_text;
  // Six hundred words give more than the 512 positions the model has. The exact length depends on
  // the tokenizer, so only the text on either side of the number is checked.
  for (int i = 0; i < 600; ++i) long_text += "fox ";
  try {
    (void)rt::block_on(adapter->embed({"hello", long_text}));
    ADD_FAILURE() << "embedded a text longer than the position table";
  } catch (const ServiceError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with(
        "tensorkit-embed error: tensorkit embed operation failed: model forward pass failed: sequence length "))
        << message;
    EXPECT_TRUE(message.ends_with(" exceeds max_position_embeddings 512")) << message;
  }
  // A failed pass must not empty the slot, and the next call must still get its vector, which also
  // shows that the engine's lock was released when the exception passed through.
  EXPECT_TRUE(rt::block_on(model->is_loaded()));
  const llm::EmbeddingResponse response = rt::block_on(adapter->embed({"hello"}));
  EXPECT_EQ(response.model, "org/bert");
  EXPECT_EQ(response.embeddings.size(), 1U);
  EXPECT_TRUE(rt::block_on(adapter->embed({})).embeddings.empty());
}

}  // namespace
}  // namespace ploven::local::bert
