// The provider end to end on tiny random models in local directories, with the stand-in tokenizer.

#include <gtest/gtest.h>

#include <fstream>

#include "llm/types/message.h"
#include "local/tensorkit_llm/model.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"
#include "local/tensorkit_llm/tests/support/stand_in_tokenizer.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::tensorkit_llm {
namespace {

namespace fs = std::filesystem;
namespace pl = ::ploven::llm;

/// A model directory: the fixture's Hugging Face files (or its GGUF file) and a stand-in tokenizer.json.
fs::path model_dir(const std::string& arch, bool gguf, const std::vector<std::pair<std::string, std::uint32_t>>& specials = {}) {
  // The fixture folder is written once per process and shared by every caller with the same arch
  // and dtype, so the files are copied to a fresh scratch folder that a test may rename or delete
  // from without disturbing the others.
  const fs::path source = testing::write_model(arch, "f32");
  const fs::path dir = testing::scratch_dir();
  if (gguf) {
    fs::copy_file(source / "model.gguf", dir / "model.gguf");
  } else {
    // Without the recursive option this copies the files lying directly in hf/, so config.json and
    // model.safetensors land at the top level of the folder, where the provider is pointed.
    fs::copy(source / "hf", dir);
  }
  testing::write_stand_in_tokenizer(dir / "tokenizer.json", specials);
  return dir;
}

TensorkitLlmProviderPtr provider_for(const fs::path& dir, std::optional<std::string> quantization = std::nullopt) {
  pl::TensorkitLlmOptions options;
  options.base.model_id = dir.string();
  options.base.quantization = std::move(quantization);
  options.base.context_length = 64;
  return TensorkitLlmProvider::from_options(options, WeightFormat::Gguf, 2);
}

// A run that does not throw yields "no error", so a missing exception shows up as a readable
// mismatch in the caller's comparison. Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

class ProviderTest : public ::testing::Test {
 protected:
  // The loader is process-wide and installed once, so repeating this before each test costs
  // nothing. It has to precede the first engine load, which reads the tokenizer.json written by
  // model_dir.
  void SetUp() override { testing::use_stand_in_tokenizer(); }
};

TEST_F(ProviderTest, CompletesDeterministicallyOnBothFormats) {
  for (bool gguf : {false, true}) {
    SCOPED_TRACE(gguf ? "GGUF" : "safetensors");
    auto model = std::make_shared<TensorkitLlmModel>(provider_for(model_dir("qwen2", gguf)), "m");
    // Building the provider loads nothing; the first complete() below does it, which is why the
    // flag flips without an explicit load().
    EXPECT_FALSE(rt::block_on(model->is_loaded()));
    pl::ModelRequest request;
    request.messages = {pl::ChatMessage::text(pl::Role::User, "hello")};
    request.max_tokens = 5;
    // With a temperature above zero the tokens are sampled, so equal answers require the sampling
    // to repeat itself from call to call and the first call to leave nothing behind that alters
    // the second.
    request.temperature = 0.9F;
    const pl::ModelResponse first = rt::block_on(model->complete(request));
    EXPECT_TRUE(rt::block_on(model->is_loaded()));
    const pl::ModelResponse second = rt::block_on(model->complete(request));
    EXPECT_EQ(first.content, second.content);
    EXPECT_EQ(first.model, "m");
    EXPECT_EQ(first.finish_reason, "length");  // no stop token: max_tokens ended it
    ASSERT_TRUE(first.usage.has_value());
    EXPECT_EQ(first.usage->completion_tokens, 5U);
    // The GGUF path has a prompt builder of its own, while the safetensors path picks the template
    // by architecture. The expected count must use the same builder as the provider.
    const std::string prompt = gguf ? build_gguf_prompt({{"user", "hello"}}) : build_chat_prompt(ArchTag::Qwen2, {{"user", "hello"}});
    // One token per prompt byte plus the leading id 1: a prompt of 20 bytes counts as 21 tokens.
    EXPECT_EQ(first.usage->prompt_tokens, prompt.size() + 1);
    EXPECT_EQ(first.usage->total_tokens, first.usage->prompt_tokens + 5);

    // Asking for no tokens is a valid request: the content is present but empty, not absent, and
    // usage is still reported.
    request.max_tokens = 0;
    const pl::ModelResponse empty = rt::block_on(model->complete(request));
    EXPECT_EQ(empty.content, std::optional<std::string>(""));
    EXPECT_EQ(empty.usage->completion_tokens, 0U);

    rt::block_on(model->unload());
    EXPECT_FALSE(rt::block_on(model->is_loaded()));
    // Unloading again with nothing loaded must be accepted without an exception.
    rt::block_on(model->unload());
  }
}

TEST_F(ProviderTest, ConcurrentCallsTakeTurnsOnTheEngine) {
  // The engine's key-value cache serves one generation at a time: greedy answers asked for side by
  // side on one provider match the one given alone.
  for (bool gguf : {false, true}) {
    SCOPED_TRACE(gguf ? "GGUF" : "safetensors");
    const fs::path dir = model_dir("llama", gguf);
    const std::vector<ChatTurn> turns = {{"user", "hello there"}};
    GenerationParams params;
    params.max_tokens = 8;
    params.temperature = 0.0;
    // The reference answer comes from a provider of its own, so the one shared below starts
    // unloaded and its four calls also compete for the first load.
    const std::string alone = rt::block_on(provider_for(dir)->infer(turns, params)).content;
    auto provider = provider_for(dir);
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // the end of this full expression. Since block_on finishes within it, the references stay
    // valid throughout.
    const std::vector<std::string> answers = rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
      std::vector<rt::JoinHandle<TensorkitInferenceResult>> calls;
      // All four tasks are spawned before the first one is awaited; awaiting inside this loop
      // would run them one after another and test no overlap.
      for (int i = 0; i < 4; ++i) calls.push_back(rt::Runtime::shared().spawn(provider->infer(turns, params)));
      std::vector<std::string> out;
      for (auto& call : calls) out.push_back((co_await call).content);
      co_return out;
    }());
    for (const std::string& answer : answers) EXPECT_EQ(answer, alone);
  }
}

TEST_F(ProviderTest, StopsAtTheStopTokenAndStreamsPieces) {
  // Greedy decoding finds the first token; a stop token equal to it gives an empty answer ending in "stop".
  const fs::path dir = model_dir("llama", false);
  pl::ModelRequest request;
  request.messages = {pl::ChatMessage::text(pl::Role::System, "be brief"), pl::ChatMessage::text(pl::Role::User, "hi")};
  request.max_tokens = 6;
  request.temperature = 0.0F;
  auto probe = std::make_shared<TensorkitLlmModel>(provider_for(dir), "m");
  // Calling infer() directly, with the request converted by the same helpers used again further
  // down, gives the reference text and token count for the streamed run.
  const auto greedy = rt::block_on(probe->provider()->infer(to_chat_turns(request.messages), generation_params(request)));
  // Six tokens means that no stop token came up early, which the "length" ending expected of the
  // stream depends on.
  ASSERT_EQ(greedy.completion_tokens, 6U);

  // The stream carries every generated token's own piece (byte tokens only), then the closing chunk.
  auto chunks = rt::block_on([&]() -> rt::Task<std::vector<pl::StreamChunk>> {
    auto stream = co_await probe->stream(request);
    std::vector<pl::StreamChunk> out;
    while (auto chunk = co_await stream->next()) out.push_back(std::move(*chunk));
    co_return out;
  }());
  // An empty list has to end the test here, because back() below needs an element.
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().finish_reason, std::optional<std::string>("length"));
  EXPECT_FALSE(chunks.back().delta.has_value());
  std::string streamed;
  // The bound leaves out the closing chunk, which carries the finish reason and no delta. Each
  // earlier chunk must bring non-empty text.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    ASSERT_TRUE(chunks[i].delta.has_value());
    EXPECT_FALSE(chunks[i].delta->empty());
    streamed += *chunks[i].delta;
  }
  EXPECT_EQ(streamed, greedy.content);

  // The first entry of the llama configuration's eos list is the stop token; sampled first, it is
  // never part of the text.
  auto turns = to_chat_turns(request.messages);
  auto params = generation_params(request);
  {
    // The guard gives direct access to the loaded engine, so its model and configuration can be
    // used and changed in place. The inner braces release it at the end of the block.
    auto guard = rt::block_on(probe->provider()->ensure_engine());
    Engine& engine = *guard;
    // These ids must equal the ones generate() derives from the same turns, leading id 1 included;
    // otherwise the token predicted here would not be the first one it picks.
    const std::vector<std::uint32_t> ids = engine.tokenizer->encode(build_chat_prompt(ArchTag::Llama, turns), true);
    // Earlier generations left entries in the key-value cache, and the forward pass below starts
    // again at position 0.
    engine.model->reset_cache();
    const auto logits = engine.model->forward(ids, 0);
    // The index of the largest logit is the token id greedy decoding picks: if the maximum sits at
    // index 17, the token is 17.
    const auto token = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // The list is replaced after loading, so this works only because generate() consults the
    // engine's configuration when it runs. The limit of six tokens is still in force, so "stop"
    // can come only from the token match.
    engine.llama_config->eos_token_id = EosTokens(std::vector<std::uint32_t>{token, 5});
    const GenerationOutput out = generate(engine, turns, params);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.completion_tokens, 0U);
    EXPECT_EQ(out.finish_reason, "stop");
  }
}

TEST_F(ProviderTest, LoadErrorsAndChoices) {
  // Errors taken through the model carry the extra "tensorkit-llm error: " prefix, whereas those
  // taken from the provider directly, further down, do not. Construction and load() share one
  // error_of, so either may be the source.
  const auto run = [](pl::TensorkitLlmOptions options) {
    return error_of([&] {
      auto model = std::make_shared<TensorkitLlmModel>(TensorkitLlmProvider::from_options(options), "m");
      rt::block_on(model->load());
    });
  };
  // An absent model_id passes construction and fails only at load, unlike an empty string, which
  // from_options rejects at once.
  pl::TensorkitLlmOptions none;
  EXPECT_EQ(run(none), "tensorkit-llm error: tensorkit LLM invalid options: model_id is required for engine init");
  pl::TensorkitLlmOptions empty_dir;
  empty_dir.base.model_id = testing::scratch_dir().string();
  EXPECT_EQ(run(empty_dir), "tensorkit-llm error: tensorkit LLM invalid options: repo '" + *empty_dir.base.model_id +
                                "' contains neither GGUF nor safetensors weights");
  pl::TensorkitLlmOptions bad;
  bad.base.model_id = "";
  EXPECT_EQ(error_of([&] { TensorkitLlmProvider::from_options(bad); }),
            "tensorkit LLM invalid options: model_id must not be empty when specified");
  // With both fields empty the message names model_id, which pins the order of the two checks. The
  // device message appears only once model_id is filled in below.
  bad.base.device = "";
  EXPECT_EQ(error_of([&] { TensorkitLlmProvider::from_options(bad); }),
            "tensorkit LLM invalid options: model_id must not be empty when specified");
  bad.base.model_id = "x";
  EXPECT_EQ(error_of([&] { TensorkitLlmProvider::from_options(bad); }),
            "tensorkit LLM invalid options: device must not be empty when specified");

  // Names are matched by exact case, and an index is accepted for cuda but not for metal: "cuda:1"
  // gets as far as opening the device, "metal:0" is refused as unsupported. The last three rows
  // expect opening to fail, so they hold only where those devices cannot be opened.
  const std::pair<std::string, std::string> devices[] = {
      {"CPU", "tensorkit LLM invalid options: unsupported device: CPU"},
      {"gpu", "tensorkit LLM invalid options: unsupported device: gpu"},
      {"metal:0", "tensorkit LLM invalid options: unsupported device: metal:0"},
      {"cuda", "tensorkit LLM model load failed: CUDA device error: "},
      {"cuda:1", "tensorkit LLM model load failed: CUDA device error: "},
      {"metal", "tensorkit LLM model load failed: Metal device error: "},
  };
  for (const auto& [device, text] : devices) {
    // rfind with start position 0 is a prefix test; the text after "device error: " comes from the
    // environment and is not compared.
    EXPECT_EQ(error_of([&] { parse_device(device); }).rfind(text, 0), 0U) << device;
  }
  // No assertion is needed for the accepted values, since an exception from either call would fail
  // the test.
  parse_device(std::nullopt);
  parse_device("cpu");
  // Float type names are recognised in upper and lower case, and a quantization name such as
  // q4_k_m falls back to F32.
  EXPECT_EQ(choose_dtype("BF16"), tensorkit::DType::BF16);
  EXPECT_EQ(choose_dtype("f16"), tensorkit::DType::F16);
  EXPECT_EQ(choose_dtype("q4_k_m"), tensorkit::DType::F32);

  // A registered adapter refuses the GGUF path before anything is fetched.
  const fs::path gguf = model_dir("qwen2", true);
  auto provider = provider_for(gguf);
  // Registration succeeds although the adapter path does not exist, and the error below is about
  // GGUF with LoRA, not the path, so the refusal comes before the adapter is read.
  rt::block_on(provider->register_adapter({"a", "/nowhere", 1.0F}));
  EXPECT_EQ(error_of([&] { (void)rt::block_on(provider->ensure_engine()); }),
            "tensorkit LLM unsupported: tensorkit GGUF + LoRA requires dequantize-merge-requantize; use safetensors "
            "format or the omniengine backend");
  // A GGUF directory without a candidate name.
  fs::rename(gguf / "model.gguf", gguf / "tiny-Q4_K_M.gguf");
  // A new provider is needed because the one above still has its adapter registered and would
  // repeat that refusal. Candidates are compared as whole names, so tiny-Q4_K_M.gguf does not
  // match even though it contains the quantization.
  EXPECT_EQ(error_of([&] { (void)rt::block_on(provider_for(gguf)->ensure_engine()); }),
            "tensorkit LLM model load failed: no GGUF file found in repo '" + gguf.string() +
                "'; tried: unsloth.Q4_K_M.gguf, model-q4_k_m.gguf, Q4_K_M.gguf, model.gguf");
  // Without the tokenizer file.
  const fs::path hf = model_dir("mistral", false);
  fs::remove(hf / "tokenizer.json");
  EXPECT_EQ(error_of([&] { (void)rt::block_on(provider_for(hf)->ensure_engine()); }).rfind(
                "tensorkit LLM model load failed: tokenizer.json download failed: ", 0),
            0U);
}

TEST(RepositoryTest, ClassifiesListingsAndNamesCandidates) {
  // The GGUF extension matches in any case and inside subfolders, but needs a name before it.
  // Shard names need digits on both sides of "-of-", though the index is not checked against the
  // total, so model-9-of-1 is kept. Adapter weights are left out, and both results come back
  // sorted.
  const auto listing = classify_repo_files({"model-00002-of-00002.safetensors", "model.safetensors.index.json",
                                            "model-00001-of-00002.safetensors", "adapter_model.safetensors",
                                            "sub/adapter_model.safetensors", "pytorch_model.bin", "consolidated.safetensors",
                                            "x/Model.Q4.GGUF", "a.gguf", ".gguf", "model--of-1.safetensors",
                                            "model-1-of-.safetensors", "model-9-of-1.safetensors"});
  EXPECT_EQ(listing.gguf, (std::vector<std::string>{"a.gguf", "x/Model.Q4.GGUF"}));
  EXPECT_EQ(listing.safetensors, (std::vector<std::string>{"model-00001-of-00002.safetensors",
                                                           "model-00002-of-00002.safetensors", "model-9-of-1.safetensors"}));
  // Order matters because it is the order of preference; only the second name takes the
  // quantization in lower case.
  EXPECT_EQ(gguf_candidates("Q8_0"), (std::vector<std::string>{"unsloth.Q8_0.gguf", "model-q8_0.gguf", "Q8_0.gguf", "model.gguf"}));
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm

namespace ploven::local::tensorkit_llm {
namespace {

// Each row feeds a prepared sequence of items through a real channel and collects what
// chunk_stream makes of it, with no model involved.
TEST(ChunkStreamTest, EndsWithTheFinishReasonTheErrorOrAnErrorForALostGeneration) {
  struct Case {
    std::vector<PieceItem> items;
    std::vector<std::string> deltas;
    std::optional<std::string> finish;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{std::string("a"), std::string("b"), StreamFinished{"stop"}}, {"a", "b"}, "stop", std::nullopt},
      {{std::string("a"), StreamFinished{"length"}}, {"a"}, "length", std::nullopt},
      {{std::string("a"), std::string("b"), TensorkitLlmError::inference("forward pass failed: x")}, {"a", "b"}, std::nullopt,
       "completion error: stream error: tensorkit LLM inference failed: forward pass failed: x"},
      {{std::string("a")}, {"a"}, std::nullopt,
       "completion error: stream error: tensorkit LLM inference failed: the generation task ended before finishing"},
  };
  for (const Case& c : cases) {
    auto [sender, receiver] = piece_channel();
    // Nothing reads until every item is sent, so the channel must have room for the longest row,
    // three items.
    for (const PieceItem& item : c.items) ASSERT_TRUE(sender.send_blocking(item));
    { auto gone = std::move(sender); }
    // The block above moved the sender into a local that is already destroyed, so the channel is
    // closed before reading starts. In the last row, which has no finish item, that closing is the
    // only sign that the generation was lost.
    auto stream = chunk_stream(std::move(receiver));
    std::vector<std::string> deltas;
    std::optional<std::string> finish, error;
    try {
      while (auto chunk = rt::block_on(stream->next())) {
        if (chunk->delta) deltas.push_back(*chunk->delta);
        if (chunk->finish_reason) finish = chunk->finish_reason;
      }
    } catch (const std::exception& e) {
      error = e.what();
      EXPECT_FALSE(rt::block_on(stream->next()).has_value());  // nothing after the error
    }
    // Deltas received before an error still count: the third row yields "a" and "b" and then
    // throws.
    EXPECT_EQ(deltas, c.deltas);
    EXPECT_EQ(finish, c.finish);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm

namespace ploven::local::tensorkit_llm {
namespace {

TEST(TensorkitLlmErrorTest, DisplaysItsKindAndText) {
  const std::pair<TensorkitLlmError, std::string> cases[] = {
      {TensorkitLlmError::invalid_options("model_id is required for engine init"),
       "tensorkit LLM invalid options: model_id is required for engine init"},
      {TensorkitLlmError::model_load("x"), "tensorkit LLM model load failed: x"},
      {TensorkitLlmError::inference("x"), "tensorkit LLM inference failed: x"},
      {TensorkitLlmError::unsupported("x"), "tensorkit LLM unsupported: x"},
      {TensorkitLlmError::engine_unavailable(), "tensorkit LLM engine not available: compile with the `engine` feature"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
  // Wrapping the expected text in std::string makes this a comparison of contents; two plain char
  // pointers would be compared by address.
  EXPECT_EQ(to_model_error(TensorkitLlmError::model_load("x")).what(),
            std::string("tensorkit-llm error: tensorkit LLM model load failed: x"));
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm
