// The hub loader's decisions from a listing: parsing the reply, sorting files, choosing the backend,
// estimating memory; the adapter directory check; pool labels.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/error/error.h"
#include "manager/hub_probe.h"
#include "manager/pool.h"
#include "platform/codec/json.h"

namespace ploven::manager {
namespace {

// Feeds small hand-written listings, labels and a temporary directory to the loader's functions
// and compares exact results, so rounding and some full message texts are pinned along with the
// decisions. The listing tests follow one path: JSON text becomes siblings, siblings become a
// RepoFiles, and that value drives both the backend choice and the estimate. Only the adapter test
// touches the disk.
constexpr std::uint64_t kMib = 1024 * 1024;

// Takes the vector by value so that a test can write its listing as a braced list of name and size
// pairs.
RepoFiles files_of(std::vector<HubSibling> siblings) { return classify_repo_files(siblings); }

TEST(HubProbe, ParsesTheListing) {
  // An entry may be an object or a [name, size] array. Unknown keys are ignored, and an absent or
  // null size both give no size rather than 0.
  auto siblings = parse_model_info(
      R"({"id":"x","siblings":[{"rfilename":"a.gguf","size":5,"extra":[1]},{"rfilename":"b.json"},)"
      R"({"rfilename":"c.safetensors","size":null},["d.gguf",7]]})");
  ASSERT_EQ(siblings.size(), 4u);
  EXPECT_EQ(siblings[0].size, 5u);
  EXPECT_FALSE(siblings[1].size);
  EXPECT_FALSE(siblings[2].size);
  EXPECT_EQ(siblings[3].rfilename, "d.gguf");
  EXPECT_EQ(siblings[3].size, 7u);
  EXPECT_TRUE(parse_model_info(R"({"id":"x"})").empty());

  // A missing "siblings" key gives an empty list, but these are errors: empty text, a top level
  // that is not an object, a repeated key, an entry without a name, a negative or fractional size,
  // and text after the closing brace.
  for (const char* bad : {"", "[]", R"({"siblings":[],"siblings":[]})", R"({"siblings":[{"size":1}]})",
                          R"({"siblings":[{"rfilename":"a","size":-1}]})", R"({"siblings":[{"rfilename":"a","size":1.5}]})",
                          R"({"siblings":[]} x)"}) {
    EXPECT_THROW(parse_model_info(bad), codec::JsonError) << bad;
  }
}

TEST(HubProbe, ClassifiesByTheLastComponentsExtension) {
  // Extensions match in either case. A bare ".gguf" does not count as a GGUF file, nor does an
  // extension on a directory name.
  const RepoFiles files = files_of({{"config.json", 1},
                                    {"sub/config.json", 1},
                                    {"ADAPTER_CONFIG.JSON", 1},
                                    {"Q8.GGUF", 3},
                                    {".gguf", 9},
                                    {"dir.gguf/readme", 9},
                                    {"model.safetensors", std::nullopt},
                                    {"m-00001-of-00002.safetensors", 4}});
  EXPECT_TRUE(files.has_config_json);
  EXPECT_TRUE(files.has_adapter_config);
  EXPECT_EQ(files.gguf_files, std::vector<std::string>{"Q8.GGUF"});
  EXPECT_EQ(files.safetensors_files, (std::vector<std::string>{"model.safetensors", "m-00001-of-00002.safetensors"}));
  EXPECT_EQ(files.weight_files.size(), 3u);
  // One weight file without a size does not clear the flag; the total adds the sizes that are
  // given, 3 + 4 = 7.
  EXPECT_TRUE(files.sizes_known);
  EXPECT_EQ(files.total_weight_bytes, 7u);
  EXPECT_FALSE(files_of({{"sub/config.json", 1}}).has_config_json);
}

TEST(HubProbe, ChoosesTheBackend) {
  const RepoFiles both = files_of({{"a.GGUF", 1}, {"b.safetensors", 1}});
  const RepoFiles gguf = files_of({{"a.gguf", 1}});
  const RepoFiles peft = files_of({{"adapter_config.json", 1}, {"adapter_model.safetensors", 1}});
  const RepoFiles peft_bin = files_of({{"adapter_config.json", 1}, {"adapter_model.bin", 1}});
  // With both formats present and no hint, safetensors decide; naming a GGUF file turns the choice
  // to Llamacpp, and an explicit hint wins even over an empty listing.
  EXPECT_EQ(choose_backend(std::nullopt, std::nullopt, both), BackendHint::Omniengine);
  EXPECT_EQ(choose_backend(std::nullopt, "a.GGUF", both), BackendHint::Llamacpp);
  EXPECT_EQ(choose_backend(BackendHint::Tensorkit, std::nullopt, both), BackendHint::Tensorkit);
  EXPECT_EQ(choose_backend(std::nullopt, std::nullopt, gguf), BackendHint::Llamacpp);
  EXPECT_EQ(choose_backend(std::nullopt, std::nullopt, peft), BackendHint::Omniengine);
  EXPECT_EQ(choose_backend(BackendHint::Llamacpp, std::nullopt, files_of({})), BackendHint::Llamacpp);
  // Adapter weights in a .bin file are not recognised as weights, and the adapter config beside
  // them selects a message of its own.
  try {
    choose_backend(std::nullopt, std::nullopt, peft_bin);
    FAIL();
  } catch (const ServiceError& error) {
    EXPECT_NE(std::string(error.what()).find("only PEFT adapter files"), std::string::npos);
  }
  try {
    choose_backend(std::nullopt, std::nullopt, files_of({{"config.json", 1}}));
    FAIL();
  } catch (const ServiceError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid input: repo contains no recognisable model weights (no *.gguf, no *.safetensors); "
                 "config.json present: true, adapter_config.json present: false");
  }
}

TEST(HubProbe, EstimatesTheChosenFiles) {
  const RepoFiles two = files_of({{"q4.gguf", kMib}, {"Q8.GGUF", 2 * kMib + 1}});
  EXPECT_EQ(estimate_weight_bytes(BackendHint::Llamacpp, two, std::nullopt), kMib);
  // One byte over 2 MiB rounds up to 3 MiB.
  EXPECT_EQ(estimate_weight_bytes(BackendHint::Llamacpp, two, "Q8.GGUF"), 3 * kMib);
  // A named file that is not in the listing gives no estimate; it does not fall back to the first
  // GGUF.
  EXPECT_EQ(estimate_weight_bytes(BackendHint::Llamacpp, two, "q5.gguf"), std::nullopt);
  EXPECT_EQ(estimate_weight_bytes(BackendHint::Omniengine, two, std::nullopt), kMib);  // first GGUF
  const RepoFiles shards = files_of({{"a.safetensors", 1}, {"b.safetensors", kMib}, {"c.gguf", 100 * kMib}});
  // The shards add up to 1 MiB + 1 byte, which rounds up to 2 MiB; the 100 MiB GGUF is left out.
  EXPECT_EQ(estimate_weight_bytes(BackendHint::Tensorkit, shards, std::nullopt), 2 * kMib);
  // A known size of 0 is an estimate of 0, distinct from the missing estimate that an unknown size
  // gives.
  EXPECT_EQ(estimate_weight_bytes(BackendHint::Omniengine, files_of({{"a.safetensors", 0}}), std::nullopt), 0u);
  EXPECT_EQ(estimate_weight_bytes(BackendHint::Omniengine, files_of({{"a.safetensors", std::nullopt}}), std::nullopt),
            std::nullopt);
  // The next MiB boundary does not fit in 64 bits, so the result stays at the maximum instead of
  // wrapping to 0.
  EXPECT_EQ(estimate_weight_bytes(BackendHint::Omniengine, files_of({{"a.safetensors", UINT64_MAX}}), std::nullopt),
            UINT64_MAX);
  // 4,000,000,000 / 1,048,576 is about 3814.7, hence 3815.
  EXPECT_EQ(round_up_to_mib(4'000'000'000), 3815 * kMib);
}

TEST(AdapterDir, SumsTheFilesAndNamesTheMissingOne) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "adapter_dir_check";
  // Files left by an interrupted run would change the sums and hide the missing-file case.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The stream is a temporary, closed at the end of the statement, so the full size is on disk
  // before the next check.
  auto write = [&](const char* name, std::size_t size) { std::ofstream(dir / name) << std::string(size, 'x'); };
  write("adapter_config.json", 200);
  try {
    check_adapter_dir(dir);
    FAIL();
  } catch (const ServiceError& error) {
    EXPECT_EQ(std::string(error.what()), "invalid input: adapter directory missing required file "
                                         "'adapter_model.safetensors' at " +
                                             (dir / "adapter_model.safetensors").string() +
                                             ": No such file or directory");
  }
  write("adapter_model.safetensors", 1000);
  EXPECT_EQ(check_adapter_dir(dir), 1200u);
  // The sum covers files beyond the two required ones: 1200 + 50.
  write("tokenizer.json", 50);
  EXPECT_EQ(check_adapter_dir(dir), 1250u);
  std::filesystem::remove_all(dir);
}

TEST(PoolLabel, ParsesAndRefuses) {
  EXPECT_EQ(parse_pool_label(" CPU "), Pool::cpu());
  EXPECT_EQ(parse_pool_label("gpu"), Pool::gpu(0));
  EXPECT_EQ(parse_pool_label("GPU:+3"), Pool::gpu(3));
  // "remote" is refused as a label although such a pool exists. The last index is 2^64, one more
  // than 64 bits can hold.
  for (const char* bad : {"remote", "cpu:0", "gpu:", "gpu:-1", "gpu: 1", "gpu:+", "gpu:1.0", "tpu",
                          "gpu:18446744073709551616"}) {
    EXPECT_FALSE(parse_pool_label(bad)) << bad;
  }
  // The message shows the label trimmed, in its original case and with the quote escaped.
  EXPECT_EQ(invalid_pool_label_message(" Tp\"u "),
            "invalid pool label \"Tp\\\"u\": expected 'cpu', 'gpu', or 'gpu:N' where N is a non-negative integer");
  EXPECT_EQ(Pool::gpu(7).label(), "gpu:7");
  EXPECT_EQ(pool_of_device(llm::Device::parse("metal")), Pool::gpu(0));
  EXPECT_EQ(pool_of_device(llm::Device::parse("vulkan:2")), Pool::gpu(2));
  EXPECT_EQ(pool_of_device(llm::Device::parse("remote:http://x")), Pool::remote());
}

}  // namespace
}  // namespace ploven::manager
