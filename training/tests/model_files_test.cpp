// A base or reference model's files: from a local directory without any hub request, or from the hub at
// the configured revision, with the loaders' failure texts.

#include <gtest/gtest.h>

#include <memory>

#include "platform/codec/json.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/temp_dir.h"
#include "training/error.h"
#include "training/model_files.h"
#include "training/tests/support/hub_stub.h"

namespace ploven::training {
namespace {

namespace hub = model_cache::hub;
using testing::HubStub;

// Leaves out num_key_value_heads on purpose of the default: the parsed spec is expected to take
// the value of num_attention_heads, which is 4.
const std::string kConfig = R"({"model_type":"llama","vocab_size":64,"hidden_size":32,"intermediate_size":48,
  "num_hidden_layers":2,"num_attention_heads":4,"max_position_embeddings":128,"rms_norm_eps":1e-5})";

// A stub hub with an empty cache folder of its own, so nothing fetched in one test is already
// cached in another. The stub is shared with the access object, which lets a test change its files
// between fetches and read the recorded URLs afterwards.
struct Hub {
  std::shared_ptr<HubStub> stub = std::make_shared<HubStub>();
  test_support::TempDir cache{"ploven-train-hub"};

  // Builds a new configuration on each call, but with the same stub and cache folder, so
  // successive loads in a test see each other's cached files.
  HubAccess access() const {
    hub::HubConfig config;
    config.endpoint = HubStub::kEndpoint;
    config.cache_dir = cache.path();
    config.transport = stub;
    return HubAccess{config};
  }
};

// Runs the load to its end and returns the failure text, checking the error kind on the way. The
// default access is enough for local directories, which need no hub.
std::string load_error(ModelSource source, ModelRole role, HubAccess access = {}) {
  try {
    rt::block_on(fetch_model_files(std::move(source), role, std::move(access)));
  } catch (const TrainError& e) {
    EXPECT_EQ(e.kind(), TrainError::Kind::ModelLoad);
    return e.what();
  }
  // A load that succeeds gives a text no case expects, so it fails the comparison and shows up
  // plainly in the output.
  return "(no error)";
}

TEST(LocalModelDirectory, ReadsItsFilesWithoutTheHub) {
  test_support::TempDir dir("ploven-train-local");
  dir.write("config.json", kConfig);
  dir.write("tokenizer.json", "{}");
  // The shards are written in reverse order, so the expected order can come only from sorting by
  // name. The adapter file and the one in the subfolder also end in .safetensors and must not be
  // taken for shards.
  dir.write("model-00002-of-00002.safetensors", "");
  dir.write("model-00001-of-00002.safetensors", "");
  dir.write("adapter_model.safetensors", "");
  dir.write("sub/model.safetensors", "");
  Hub unused;
  const ModelFiles files = rt::block_on(fetch_model_files({dir.path().string(), std::nullopt}, ModelRole::Base, unused.access()));
  // The stub records a URL before it looks at it, so an empty list proves that no request was
  // made, not merely that none succeeded.
  EXPECT_TRUE(unused.stub->urls().empty());
  EXPECT_EQ(files.config_text, kConfig);
  EXPECT_EQ(files.tokenizer_json, dir.path() / "tokenizer.json");
  ASSERT_EQ(files.shards.size(), 2u);
  EXPECT_EQ(files.shards[0], dir.path() / "model-00001-of-00002.safetensors");
  EXPECT_EQ(files.shards[1], dir.path() / "model-00002-of-00002.safetensors");
  EXPECT_EQ(files.spec.kind, ArchTag::Llama);
  EXPECT_EQ(files.spec.num_key_value_heads, 4u);
}

// Each step repairs the previous cause and brings in the next, so the order matters: no config,
// then no shards, then a config without a model type, then one that is not JSON. The role changes
// the wording, with "reference" added for a reference model.
TEST(LocalModelDirectory, FailuresNameWhatIsMissing) {
  test_support::TempDir dir("ploven-train-local");
  dir.write("tokenizer.json", "{}");
  const std::string path = dir.path().string();
  EXPECT_EQ(load_error({path, std::nullopt}, ModelRole::Base),
            "model load failed: read config.json at " + path + "/config.json: No such file or directory");
  EXPECT_EQ(load_error({path, std::nullopt}, ModelRole::Reference),
            "model load failed: read reference config.json at " + path + "/config.json: No such file or directory");
  dir.write("config.json", kConfig);
  EXPECT_EQ(load_error({path, std::nullopt}, ModelRole::Base),
            "model load failed: no safetensors shards found in base model repo");
  // With a shard in place the only thing left to fail is the config, which now lacks model_type
  // and is reported with an empty name.
  dir.write("model.safetensors", "");
  dir.write("config.json", R"({"hidden_size": 1})");
  EXPECT_EQ(load_error({path, std::nullopt}, ModelRole::Base),
            "model load failed: unsupported model_type '' (wired: qwen2, llama, mistral)");
  dir.write("config.json", "[");
  EXPECT_EQ(load_error({path, std::nullopt}, ModelRole::Reference).rfind(
                "model load failed: reference config.json arch probe failed: ", 0),
            0u);
}

// Both revisions hold the same file names with different contents, so reading from the wrong one
// shows up in the text of a shard or of the tokenizer.
TEST(HubModel, FetchesConfigTokenizerAndShardsAtTheConfiguredRevision) {
  Hub h;
  for (const std::string revision : {"main", "v2"}) {
    h.stub->add_file("org/m", revision, "config.json", kConfig);
    h.stub->add_file("org/m", revision, "tokenizer.json", "{\"rev\":\"" + revision + "\"}");
    h.stub->add_file("org/m", revision, "model-00002-of-00002.safetensors", "two-" + revision);
    h.stub->add_file("org/m", revision, "model-00001-of-00002.safetensors", "one-" + revision);
    // These two are listed but have no content, so a request for either would get a 404. The load
    // must pass over them by name.
    h.stub->list_only("org/m", revision, "adapter_model.safetensors");
    h.stub->list_only("org/m", revision, "pytorch_model.bin");
  }
  const ModelFiles files = rt::block_on(fetch_model_files({"org/m", "v2"}, ModelRole::Base, h.access()));
  ASSERT_EQ(files.shards.size(), 2u);
  EXPECT_EQ(test_support::read_file(files.shards[0]), "one-v2");
  EXPECT_EQ(test_support::read_file(files.shards[1]), "two-v2");
  ASSERT_TRUE(files.tokenizer_json);
  EXPECT_EQ(test_support::read_file(*files.tokenizer_json), "{\"rev\":\"v2\"}");
  for (const auto& url : h.stub->urls()) {
    EXPECT_EQ(url.find("/main"), std::string::npos) << url;
  }

  // Without a revision the load goes to main. The URL list still holds the requests of the first
  // load, so the check below looks for the tokenizer under main and not for the tokenizer as such.
  const ModelFiles main = rt::block_on(fetch_model_files({"org/m", std::nullopt}, ModelRole::Reference, h.access()));
  EXPECT_FALSE(main.tokenizer_json.has_value());
  EXPECT_EQ(test_support::read_file(main.shards[0]), "one-main");
  for (const auto& url : h.stub->urls()) {
    EXPECT_EQ(url.find("main/tokenizer.json"), std::string::npos) << url;  // a reference fetches no tokenizer
  }
}

// The same stub is filled step by step, and each load gets one stage further: config, tokenizer,
// listing, shard download. A missing file at an earlier stage would hide the later message.
TEST(HubModel, FailureTexts) {
  Hub h;
  EXPECT_EQ(load_error({"org/none", std::nullopt}, ModelRole::Base, h.access()).rfind(
                "model load failed: config.json download failed: ", 0),
            0u);
  EXPECT_EQ(load_error({"org/none", std::nullopt}, ModelRole::Reference, h.access()).rfind(
                "model load failed: reference config.json download failed: ", 0),
            0u);
  h.stub->add_file("org/a", "main", "config.json", kConfig);
  EXPECT_EQ(load_error({"org/a", std::nullopt}, ModelRole::Base, h.access()).rfind(
                "model load failed: tokenizer.json download failed: ", 0),
            0u);
  h.stub->add_file("org/a", "main", "tokenizer.json", "{}");
  // A weights file in another format does not count as a shard, so the repository is still
  // reported as having none.
  h.stub->add_file("org/a", "main", "model.gguf", "gguf");
  EXPECT_EQ(load_error({"org/a", std::nullopt}, ModelRole::Base, h.access()),
            "model load failed: no safetensors shards found in base model repo");
  // The shard is now listed but answers 404, so the failure moves from the listing to the download
  // and names the file.
  h.stub->list_only("org/a", "main", "model.safetensors");
  EXPECT_EQ(load_error({"org/a", std::nullopt}, ModelRole::Base, h.access()).rfind(
                "model load failed: safetensors download failed (model.safetensors): ", 0),
            0u);
  // A listing without sha is refused even though its siblings are well formed, and the parser's
  // reason is carried in the message.
  h.stub->set_listing_body("org/a", "main", R"({"siblings":[]})");
  const std::string no_sha = load_error({"org/a", std::nullopt}, ModelRole::Base, h.access());
  EXPECT_EQ(no_sha.rfind("model load failed: HF repo info failed: ", 0), 0u) << no_sha;
  EXPECT_NE(no_sha.find("missing field `sha`"), std::string::npos) << no_sha;
  // The stub checks this status before the body set above, so the reply is a 401. Only the listing
  // is affected; config and tokenizer requests are answered as before.
  h.stub->listing_status = 401;
  EXPECT_EQ(load_error({"org/a", std::nullopt}, ModelRole::Base, h.access()),
            "model load failed: HF repo info failed: HTTP status 401 for org/a");
}

// Unknown keys are ignored, but sha, siblings and each rfilename are needed. The names keep their
// order and their folders.
TEST(HubListing, ReadsTheSiblingNames) {
  EXPECT_EQ(parse_repo_listing(R"({"sha":"abc","siblings":[{"rfilename":"a","size":3},{"rfilename":"b/c"}],"x":1})"),
            (std::vector<std::string>{"a", "b/c"}));
  EXPECT_THROW(parse_repo_listing(R"({"sha":"abc"})"), codec::JsonError);
  EXPECT_THROW(parse_repo_listing(R"({"sha":"abc","siblings":[{"size":3}]})"), codec::JsonError);
}

}  // namespace
}  // namespace ploven::training
