// A load from a hub repository: the repository listing, then the files, through the hub client over
// the model cache's in-process hub.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "local/tensorkit_llm/model.h"
#include "local/tensorkit_llm/tests/support/fixtures.h"
#include "local/tensorkit_llm/tests/support/stand_in_tokenizer.h"
#include "model-cache/tests/support/fake_hub.h"
#include "platform/codec/json.h"
#include "platform/runtime/runtime.h"

namespace ploven::local::tensorkit_llm {
namespace {

namespace fs = std::filesystem;
namespace hub = ::ploven::model_cache::hub;

/// Body pieces of a whole text.
class TextBody final : public hub::BodyReader {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  rt::Task<std::optional<std::string>> next() override {
    if (done_ || text_.empty()) co_return std::nullopt;
    done_ = true;
    co_return text_;
  }

 private:
  std::string text_;
  bool done_ = false;
};

/// The fake hub's files, and the repository listing that the fake hub does not answer.
class ListingHub final : public hub::Transport {
 public:
  // Whole weight files in a few pieces: a body of thousands of pieces that are all ready at once nests each
  // resumption in the last under AddressSanitizer, which keeps no tail calls, and overflows the stack.
  ListingHub() { files.piece_size = std::size_t{1} << 20; }

  model_cache::testing::FakeHub files;
  std::map<std::string, std::vector<std::string>> listings;
  int listing_requests = 0;

  rt::Task<hub::FetchResponse> fetch(hub::FetchRequest request) override {
    const std::string prefix = std::string(model_cache::testing::FakeHub::kEndpoint) + "/api/models/";
    if (!request.url.starts_with(prefix)) co_return co_await files.fetch(std::move(request));
    ++listing_requests;
    const std::string rest = request.url.substr(prefix.size());
    const std::string repo = rest.substr(0, rest.find("/revision/"));
    hub::FetchResponse response;
    const auto it = listings.find(repo);
    response.status = it == listings.end() ? 404 : 200;
    codec::Json::Array siblings;
    if (it != listings.end()) {
      for (const std::string& name : it->second) siblings.emplace_back(codec::JsonObject{{"rfilename", name}});
    }
    response.body = std::make_unique<TextBody>(codec::to_json_string(codec::JsonObject{{"siblings", std::move(siblings)}}));
    co_return response;
  }
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HubTest, LoadsASafetensorsRepositoryThroughItsListing) {
  testing::use_stand_in_tokenizer();
  const fs::path model = testing::write_model("mistral", "f32");
  const fs::path tokenizer = testing::scratch_dir() / "tokenizer.json";
  testing::write_stand_in_tokenizer(tokenizer, {{"</s>", 2}});
  auto transport = std::make_shared<ListingHub>();
  transport->files.add_file("org/tiny", "config.json", read(model / "hf" / "config.json"));
  transport->files.add_file("org/tiny", "model.safetensors", read(model / "hf" / "model.safetensors"));
  transport->files.add_file("org/tiny", "tokenizer.json", read(tokenizer));
  transport->listings["org/tiny"] = {"README.md", "config.json", "model.safetensors", "tokenizer.json"};

  hub::HubConfig config;
  config.endpoint = model_cache::testing::FakeHub::kEndpoint;
  config.cache_dir = testing::scratch_dir();
  config.transport = transport;
  llm::TensorkitLlmOptions options;
  options.base.model_id = "org/tiny";
  options.base.context_length = 32;
  auto provider = TensorkitLlmProvider::from_options(options, WeightFormat::Gguf, 2, RepositoryAccess{config});
  // Two completions at once on an unloaded provider: one load (the format choice and the safetensors
  // fetch each list the repository once), and the second completion finds the engine in place.
  const auto results = rt::block_on([&]() -> rt::Task<std::vector<TensorkitInferenceResult>> {
    auto first = rt::spawn(provider->infer({{"user", "hi"}}, GenerationParams{3, 0.0, std::nullopt}));
    auto second = rt::spawn(provider->infer({{"user", "hi"}}, GenerationParams{3, 0.0, std::nullopt}));
    std::vector<TensorkitInferenceResult> out;
    out.push_back(co_await first);
    out.push_back(co_await second);
    co_return out;
  }());
  EXPECT_LE(results[0].completion_tokens, 3U);
  EXPECT_EQ(results[0].content, results[1].content);
  EXPECT_EQ(transport->listing_requests, 2);
  EXPECT_TRUE(rt::block_on(provider->is_loaded()));

  options.base.model_id = "org/missing";
  auto missing = TensorkitLlmProvider::from_options(options, WeightFormat::Gguf, 2, RepositoryAccess{config});
  try {
    (void)rt::block_on(missing->ensure_engine());
    ADD_FAILURE() << "loaded";
  } catch (const TensorkitLlmError& e) {
    EXPECT_EQ(std::string(e.what()), "tensorkit LLM model load failed: HF repo info failed: status 404 for org/missing");
  }
}

}  // namespace
}  // namespace ploven::local::tensorkit_llm
