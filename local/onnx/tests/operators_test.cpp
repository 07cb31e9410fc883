// Every operator of the interpreter against ONNX Runtime and the expected outputs, on the node models of
// Debian's ONNX test data: each single-node model whose element types the interpreter supports is run by
// both engines on its recorded inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "local/onnx/model.h"
#include "local/onnx/plan.h"
#include "local/ort/runtime.h"
#include "local/ort/tests/fixtures.h"
#include "platform/testing/run_fixture.h"

namespace ploven::local::onnx {
namespace {
namespace fs = std::filesystem;

const fs::path kNodeTests = "/usr/share/libonnx-testdata/data/node";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

ort::Tensor to_ort(const Tensor& t) {
  ort::Tensor out;
  out.type = static_cast<ort::ElementType>(t.type());
  out.shape = t.shape();
  out.data.assign(t.raw(), t.raw() + t.size() * dtype_size(t.type()));
  return out;
}

Tensor from_ort(const ort::Tensor& t) {
  Tensor out(static_cast<DType>(t.type), t.shape);
  if (!t.data.empty()) std::memcpy(out.raw(), t.data.data(), t.data.size());
  return out;
}

/// Empty when equal within tolerance, else a description of the first difference.
std::string difference(const Tensor& got, const Tensor& want, double tolerance) {
  if (got.type() != want.type()) return "type " + dtype_name(got.type()) + " vs " + dtype_name(want.type());
  if (got.shape() != want.shape()) return "shape " + shape_text(got.shape()) + " vs " + shape_text(want.shape());
  std::string result;
  dispatch(got.type(), [&](auto zero) {
    using T = decltype(zero);
    const T* a = got.data<T>();
    const T* b = want.data<T>();
    for (std::size_t i = 0; i < got.size() && result.empty(); ++i) {
      const double x = static_cast<double>(a[i]), y = static_cast<double>(b[i]);
      if (std::isnan(x) && std::isnan(y)) continue;
      if (std::isinf(x) && x == y) continue;
      if (!(std::abs(x - y) <= tolerance * (1 + std::abs(y)))) {
        result = "element " + std::to_string(i) + ": " + std::to_string(x) + " vs " + std::to_string(y);
      }
    }
    return 0;
  });
  return result;
}

struct Case {
  std::string name;
  std::string op;
  Graph graph;
  std::vector<Tensor> inputs;
  std::vector<Tensor> expected;
};

/// The single-node models whose operator the interpreter has and whose tensors it can hold.
std::vector<Case> discover() {
  std::set<std::string> supported;
  for (const std::string& op : supported_operators()) supported.insert(op);
  std::vector<Case> cases;
  for (const auto& dir : fs::directory_iterator(kNodeTests)) {
    const fs::path data = dir.path() / "test_data_set_0";
    if (!fs::exists(dir.path() / "model.onnx") || !fs::exists(data)) continue;
    Case c;
    c.name = dir.path().filename().string();
    try {
      c.graph = parse_model_file(dir.path() / "model.onnx");
      for (int i = 0; fs::exists(data / ("input_" + std::to_string(i) + ".pb")); ++i) {
        c.inputs.push_back(parse_tensor_bytes(slurp(data / ("input_" + std::to_string(i) + ".pb"))));
      }
      for (int i = 0; fs::exists(data / ("output_" + std::to_string(i) + ".pb")); ++i) {
        c.expected.push_back(parse_tensor_bytes(slurp(data / ("output_" + std::to_string(i) + ".pb"))));
      }
    } catch (const OnnxError&) {
      continue;  // an element type the interpreter does not hold (f16, strings, sequences, ...)
    }
    if (c.graph.nodes.size() != 1 || !c.graph.nodes[0].domain.empty()) continue;
    c.op = c.graph.nodes[0].op_type;
    if (!supported.contains(c.op) || c.inputs.size() != c.graph.inputs.size()) continue;
    cases.push_back(std::move(c));
  }
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return cases;
}

// Node models whose recorded behaviour the interpreter does not follow on purpose.
const std::set<std::string> kNotFollowed = {
    // integer overflow of Pow and Mod on the extremes is undefined in C++; the models only record numpy's
    // wrap-around
};

TEST(OnnxOperators, EveryOperatorMatchesRuntimeAndTheRecordedOutputs) {
  ASSERT_TRUE(fs::exists(kNodeTests)) << "libonnx-testdata is not installed";
  ASSERT_TRUE(ort::available()) << "ONNX Runtime is not available";
  const std::vector<Case> cases = discover();
  std::set<std::string> covered;
  std::vector<std::string> runtime_refused;
  for (const Case& c : cases) {
    if (kNotFollowed.contains(c.name)) continue;
    SCOPED_TRACE(c.name);
    std::vector<Tensor> ours;
    try {
      ours = Plan::build(c.graph, 2)->run(c.inputs);
    } catch (const OnnxError& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
      continue;
    }
    ASSERT_EQ(ours.size(), c.expected.size()) << c.name;
    const double tolerance = c.op.find("Quantize") != std::string::npos ? 0 : 1e-4;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const std::string diff = difference(ours[i], c.expected[i], tolerance);
      EXPECT_TRUE(diff.empty()) << c.name << " output " << i << " vs recorded: " << diff;
    }
    // The same model and inputs through ONNX Runtime.
    std::vector<ort::Tensor> inputs;
    for (const Tensor& t : c.inputs) inputs.push_back(to_ort(t));
    std::vector<ort::Tensor> theirs;
    try {
      ort::Session session(kNodeTests / c.name / "model.onnx", 1);
      theirs = session.run(inputs);
    } catch (const ort::OrtError& error) {
      runtime_refused.push_back(c.name);  // ours is still checked against the recorded outputs above
      continue;
    }
    ASSERT_EQ(theirs.size(), ours.size()) << c.name;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (c.graph.nodes[0].outputs[i].empty()) continue;
      const std::string diff = difference(ours[i], from_ort(theirs[i]), tolerance == 0 ? 0 : 1e-4);
      EXPECT_TRUE(diff.empty()) << c.name << " output " << i << " vs ONNX Runtime: " << diff;
    }
    covered.insert(c.op);
  }
  // Operators with no usable node model of their own are covered by the graph tests.
  // SimplifiedLayerNormalization is ONNX Runtime's own (in the default domain): the next test's.
  const std::set<std::string> without_node_models = {"Gelu", "Softplus", "SimplifiedLayerNormalization"};
  for (const std::string& op : supported_operators()) {
    if (op.find(':') != std::string::npos) continue;  // com.microsoft operators: the next test
    if (!without_node_models.contains(op)) {
      EXPECT_TRUE(covered.contains(op)) << op << " has no node model run";
    }
  }
  std::cout << cases.size() << " node models, " << covered.size() << " operators; refused by the Runtime:";
  for (const std::string& name : runtime_refused) std::cout << ' ' << name;
  std::cout << '\n';
  EXPECT_LT(runtime_refused.size(), cases.size() / 10);
}

// The com.microsoft operators and the Runtime's own operators of the default domain, on one-node models
// written by tests/support/onnx_contrib_nodes.py: the Runtime's outputs are the reference.
TEST(OnnxOperators, RuntimeContribOperatorsMatchTheRuntime) {
  ASSERT_TRUE(ort::available()) << "ONNX Runtime is not available";
  ort::testing::ScratchDir dir;
  ASSERT_NO_THROW(test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/onnx_contrib_nodes.py", {dir.path().string()}));
  std::set<std::string> covered;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Graph graph = parse_model_file(entry.path() / "model.onnx");
    std::vector<Tensor> inputs;
    std::vector<ort::Tensor> ort_inputs;
    for (int i = 0; fs::exists(entry.path() / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb")); ++i) {
      inputs.push_back(parse_tensor_bytes(slurp(entry.path() / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb"))));
      ort_inputs.push_back(to_ort(inputs.back()));
    }
    const std::vector<Tensor> ours = Plan::build(graph, 2)->run(inputs);
    ort::Session session(entry.path() / "model.onnx", 1);
    const std::vector<ort::Tensor> theirs = session.run(ort_inputs);
    ASSERT_EQ(ours.size(), theirs.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (theirs[i].shape.empty() && theirs[i].data.empty()) continue;  // an optional output the Runtime leaves unset
      const std::string diff = difference(ours[i], from_ort(theirs[i]), 1e-4);
      EXPECT_TRUE(diff.empty()) << name << " output " << i << ": " << diff;
    }
    covered.insert(graph.nodes[0].domain + ":" + graph.nodes[0].op_type);
  }
  for (const std::string& op : supported_operators()) {
    if (op.find(':') != std::string::npos) {
      EXPECT_TRUE(covered.contains(op)) << op << " has no model run";
    }
  }
  EXPECT_TRUE(covered.contains(":SimplifiedLayerNormalization"));
}

}  // namespace
}  // namespace ploven::local::onnx
