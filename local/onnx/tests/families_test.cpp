// The catalogue's architecture families as ONNX Runtime's optimiser rewrites them: each tiny encoder of
// tests/support/torch_embed_families.py is exported by python3-torch, opened by the Runtime, which
// writes out the graph it optimised (fused GELUs, scaled products), and that graph runs on the
// interpreter with the Runtime's output of the exported graph as the reference.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "local/onnx/model.h"
#include "local/onnx/plan.h"
#include "local/ort/runtime.h"
#include "local/ort/tests/fixtures.h"
#include "platform/testing/missing_engine.h"
#include "platform/testing/run_fixture.h"

namespace ploven::local::onnx {
namespace {
namespace fs = std::filesystem;

bool torch_installed() { return test_support::python_can_import("torch"); }

TEST(OnnxFamilies, GraphsTheRuntimeOptimisedRunAsTheRuntimeRunsThem) {
  if (!torch_installed()) PLOVEN_SKIP_MISSING_ENGINE("python3-torch not installed");
  ASSERT_TRUE(ort::available()) << "ONNX Runtime is not available";
  ort::testing::ScratchDir dir;
  // Two texts, the second padded: [CLS] words [SEP] as the test tokenizer writes them.
  const std::vector<std::int64_t> ids = {1, 17, 230, 999, 45, 2, 1, 8, 2, 0, 0, 0};
  const std::vector<std::int64_t> mask = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
  const std::vector<std::int64_t> types(ids.size(), 0);
  std::set<std::string> fused;
  for (const char* family : {"bert", "xlmr", "mpnet", "nomic", "gte", "jina", "modernbert", "clip", "gemma"}) {
    SCOPED_TRACE(family);
    const fs::path exported = dir.path() / (std::string(family) + ".onnx");
    const fs::path optimised = dir.path() / (std::string(family) + ".optimised.onnx");
    ASSERT_NO_THROW(test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/torch_embed_families.py",
                                              {family, exported.string()}));
    ort::Session session(exported, 2, optimised);
    std::vector<ort::Tensor> ort_inputs = {ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, {2, 6}, ids),
                                           ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, {2, 6}, mask)};
    if (session.input_names().size() > 2) {
      ort_inputs.push_back(ort::Tensor::of<std::int64_t>(ort::ElementType::Int64, {2, 6}, types));
    }
    const std::vector<ort::Tensor> theirs = session.run(ort_inputs);

    // What the optimiser wrote that the exporter did not.
    std::set<std::string> exported_ops, introduced;
    for (Node node : parse_model_file(exported).nodes) {
      node.name.clear();
      exported_ops.insert(node.label());
    }
    Graph graph = parse_model_file(optimised);
    for (const Node& node : graph.nodes) {
      Node bare = node;
      bare.name.clear();
      if (!exported_ops.contains(bare.label())) introduced.insert(bare.label());
    }
    EXPECT_FALSE(introduced.empty()) << "the Runtime fused nothing";
    fused.insert(introduced.begin(), introduced.end());
    const auto plan = Plan::build(std::move(graph), 2);
    std::vector<Tensor> inputs = {Tensor::from<std::int64_t>({2, 6}, ids), Tensor::from<std::int64_t>({2, 6}, mask)};
    if (plan->inputs().size() > 2) inputs.push_back(Tensor::from<std::int64_t>({2, 6}, types));
    const std::vector<Tensor> ours = plan->run(inputs);

    ASSERT_EQ(ours.size(), 1U);
    ASSERT_EQ(ours[0].shape(), theirs[0].shape);
    const auto want = theirs[0].values<float>();
    const auto got = ours[0].values<float>();
    double worst = 0;  // relative to the value's size
    for (std::size_t i = 0; i < got.size(); ++i) {
      worst = std::max(worst, std::abs(got[i] - want[i]) / (1.0 + std::abs(want[i])));
    }
    EXPECT_LT(worst, 1e-4) << "largest difference from the Runtime";
  }
  std::string seen;
  for (const std::string& op : fused) seen += " " + op;
  std::cout << "operators the Runtime's optimiser introduced:" << seen << '\n';
}

}  // namespace
}  // namespace ploven::local::onnx
