// The hub listing reader and the choices made from it, fed with mutated replies: every input gives a
// listing or the reader's own error, and what follows from a listing never fails unsafely.

#include <gtest/gtest.h>

#include "platform/testing/remote/mutation.h"
#include "platform/error/error.h"
#include "manager/hub_probe.h"
#include "platform/codec/json.h"

namespace ploven::manager {
namespace {

constexpr const char* kListing =
    R"({"id":"org/model","sha":"1f0c","siblings":[{"rfilename":"config.json","size":12},)"
    R"({"rfilename":"model-00001-of-00002.safetensors","size":3000000000},["q4.GGUF",1048577],)"
    R"({"rfilename":"sub/adapter_config.json","size":null}],"tags":["a",{"b":[1,2.5]}]})";

TEST(ListingMutation, ReaderAndChoices) {
  testing::Mutator mutator(43);
  for (const std::string& input : mutator.json_mutations(kListing, 3000)) {
    testing::expect_clean<codec::JsonError, ServiceError>(
        [](std::string_view text) {
          const RepoFiles files = classify_repo_files(parse_model_info(text));
          for (auto backend : {BackendHint::Omniengine, BackendHint::Tensorkit, BackendHint::Llamacpp}) {
            estimate_weight_bytes(backend, files, std::nullopt);
            estimate_weight_bytes(backend, files, "q4.GGUF");
          }
          choose_backend(std::nullopt, std::nullopt, files);
        },
        input);
  }
}

}  // namespace
}  // namespace ploven::manager
