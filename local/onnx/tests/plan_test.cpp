// The plan's own checks: input count and facts, unknown operators, values nobody produces, and external
// tensor data confined to the model's directory.

#include <gtest/gtest.h>

#include <fstream>

#include "local/onnx/embed_model.h"
#include "local/onnx/model.h"
#include "local/onnx/plan.h"
#include "local/onnx/onnx.pb.h"
#include "local/ort/tests/fixtures.h"

namespace ploven::onnx {
namespace {
namespace fs = std::filesystem;

/// Makes `model` one of IR version 8 and opset 14 and gives its graph an `op` node, for the caller to wire.
::onnx::NodeProto* first_node(::onnx::ModelProto& model, const std::string& op) {
  model.set_ir_version(8);
  model.add_opset_import()->set_version(14);
  auto* node = model.mutable_graph()->add_node();
  node->set_op_type(op);
  return node;
}

/// y = x + w with w an initialiser (stored at `location` when given) and x an f32 [?, 2] input.
std::string add_model(const std::string& location = "", const std::string& op = "Add") {
  ::onnx::ModelProto model;
  auto* graph = model.mutable_graph();
  auto* node = first_node(model, op);
  node->add_input("x");
  node->add_input("w");
  node->add_output("y");
  auto* w = graph->add_initializer();
  w->set_name("w");
  w->set_data_type(::onnx::TensorProto::FLOAT);
  w->add_dims(2);
  if (location.empty()) {
    w->add_float_data(10);
    w->add_float_data(20);
  } else {
    w->set_data_location(::onnx::TensorProto::EXTERNAL);
    auto* entry = w->add_external_data();
    entry->set_key("location");
    entry->set_value(location);
  }
  auto* x = graph->add_input();
  x->set_name("x");
  x->mutable_type()->mutable_tensor_type()->set_elem_type(::onnx::TensorProto::FLOAT);
  auto* shape = x->mutable_type()->mutable_tensor_type()->mutable_shape();
  shape->add_dim()->set_dim_param("batch");
  shape->add_dim()->set_dim_value(2);
  graph->add_output()->set_name("y");
  return model.SerializeAsString();
}

TEST(OnnxPlan, InputsAreCheckedAgainstTheirFacts) {
  const auto plan = Plan::build(parse_model_bytes(add_model(), "."), 1);
  const std::vector<float> x = {1, 2, 3, 4};
  const auto out = plan->run({Tensor::from<float>({2, 2}, x)});
  EXPECT_EQ(std::vector<float>(out[0].values<float>().begin(), out[0].values<float>().end()),
            (std::vector<float>{11, 22, 13, 24}));
  struct Case {
    std::vector<Tensor> inputs;
    const char* message;
  };
  const std::vector<std::int64_t> ints = {1, 2};
  const Case cases[] = {
      {{}, "Wrong number of inputs for model. Expected 1 got 0"},
      {{Tensor::from<std::int64_t>({1, 2}, ints)},
       "Input at index 0 has incorrect dtype or shape (got i64 [1, 2], expected to match fact f32 [?, 2])"},
      {{Tensor::from<float>({2, 2, 1}, x)},
       "Input at index 0 has incorrect dtype or shape (got f32 [2, 2, 1], expected to match fact f32 [?, 2])"},
  };
  for (const Case& c : cases) {
    try {
      plan->run(c.inputs);
      ADD_FAILURE() << c.message;
    } catch (const OnnxError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(OnnxPlan, UnknownOperatorsAreRefusedWhenThePlanIsBuilt) {
  try {
    Plan::build(parse_model_bytes(add_model("", "FancyOp"), "."));
    ADD_FAILURE();
  } catch (const OnnxError& error) {
    EXPECT_STREQ(error.what(), "unsupported operator FancyOp");
  }
}

TEST(OnnxPlan, ExternalDataIsReadOnlyFromInsideTheModelDirectory) {
  testing::ScratchDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models / "sub");
  const float weights[] = {10, 20};
  for (const fs::path& file : {models / "sub" / "w.bin", dir.path() / "outside.bin"}) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(weights), sizeof weights);
  }
  fs::create_symlink(dir.path() / "outside.bin", models / "link.bin");

  const Graph inside = parse_model_bytes(add_model("sub/w.bin"), models);
  EXPECT_EQ(inside.initializers.at("w").values<float>()[1], 20);
  for (const std::string& location : std::vector<std::string>{"../outside.bin", "/etc/passwd", dir.path().string() + "/outside.bin",
                                     "link.bin", "sub/../../outside.bin"}) {
    EXPECT_THROW(parse_model_bytes(add_model(location), models), OnnxError) << location;
  }
  // A length that overruns the file is refused before anything is read.
  std::ofstream(models / "short.bin", std::ios::binary).write("abc", 3);
  EXPECT_THROW(parse_model_bytes(add_model("short.bin"), models), OnnxError);
}

/// A model of one `op` node whose inputs are the given constants; the plan folds it when it is built.
std::string folded_node(const std::string& op, const std::vector<Tensor>& inputs,
                        const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& ints = {}) {
  ::onnx::ModelProto model;
  auto* graph = model.mutable_graph();
  auto* node = first_node(model, op);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string name = "c" + std::to_string(i);
    node->add_input(name);
    auto* init = graph->add_initializer();
    init->set_name(name);
    init->set_data_type(static_cast<int>(inputs[i].type()));
    for (std::int64_t d : inputs[i].shape()) init->add_dims(d);
    init->set_raw_data(std::string(reinterpret_cast<const char*>(inputs[i].raw()),
                                   inputs[i].size() * dtype_size(inputs[i].type())));
  }
  for (const auto& [key, values] : ints) {
    auto* a = node->add_attribute();
    a->set_name(key);
    if (values.size() == 1 && key != "perm") {
      a->set_type(::onnx::AttributeProto::INT);
      a->set_i(values[0]);
    } else {
      a->set_type(::onnx::AttributeProto::INTS);
      for (std::int64_t v : values) a->add_ints(v);
    }
  }
  node->add_output("y");
  graph->add_output()->set_name("y");
  return model.SerializeAsString();
}

// Malformed graphs from outside fail with an error, never with a crash or an out-of-bounds read.
TEST(OnnxPlan, MalformedNodesAreRefused) {
  const std::vector<float> four = {1, 2, 3, 4};
  const std::vector<std::int64_t> index = {7};
  const std::vector<std::int64_t> bad_shape = {3, 3};
  const std::vector<std::uint8_t> zeros = {0, 0, 0};
  const std::vector<float> scales = {1, 1};
  const Tensor matrix = Tensor::from<float>({2, 2}, four);
  const struct {
    const char* name;
    std::string model;
  } cases[] = {
      {"gather on a scalar", folded_node("Gather", {Tensor::scalar<float>(1), Tensor::scalar<std::int64_t>(0)})},
      {"gather out of range", folded_node("Gather", {matrix, Tensor::from<std::int64_t>({1}, index)})},
      {"reshape to another size", folded_node("Reshape", {matrix, Tensor::from<std::int64_t>({2}, bad_shape)})},
      {"transpose with a repeated axis", folded_node("Transpose", {matrix}, {{"perm", {0, 0}}})},
      {"matmul of mismatched sizes", folded_node("MatMul", {matrix, Tensor::from<float>({4, 1}, four)})},
      {"concat axis out of range", folded_node("Concat", {matrix, matrix}, {{"axis", {2}}})},
      {"softmax of a scalar", folded_node("Softmax", {Tensor::scalar<float>(1)})},
      {"expand to an incompatible shape", folded_node("Expand", {matrix, Tensor::from<std::int64_t>({2}, bad_shape)})},
      {"quantize with a zero point per axis that does not match",
       folded_node("QuantizeLinear", {matrix, Tensor::from<float>({2}, scales), Tensor::from<std::uint8_t>({3}, zeros)})},
      {"matmul integer with a zero point per row that does not match",
       folded_node("MatMulInteger", {Tensor::from<std::uint8_t>({1, 3}, zeros), Tensor::from<std::uint8_t>({3, 1}, zeros),
                                     Tensor::from<std::uint8_t>({3}, zeros)})},
      {"add of mismatched element types", folded_node("Add", {matrix, Tensor::from<std::int64_t>({1}, index)})},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Plan::build(parse_model_bytes(c.model, ".")), OnnxError) << c.name;
  }
}

}  // namespace
}  // namespace ploven::onnx
