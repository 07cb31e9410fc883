// The plan's own checks: input count and facts, unknown operators, values nobody produces, and external
// tensor data confined to the model's directory.

#include <gtest/gtest.h>

#include <fstream>

#include "local/onnx/embed_model.h"
#include "local/onnx/model.h"
#include "local/onnx/plan.h"
#include "local/onnx/onnx.pb.h"
#include "local/ort/tests/fixtures.h"

namespace ploven::local::onnx {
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
  ort::testing::ScratchDir dir;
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
  // So is a location that is no regular file.
  fs::create_directories(models / "folder");
  try {
    parse_model_bytes(add_model("folder"), models);
    ADD_FAILURE();
  } catch (const OnnxError& error) {
    EXPECT_STREQ(error.what(), "external data folder is not a regular file");
  }
}

/// y = ConstantOfShape(shape) of f32 zeros with `shape` an initialiser, then Add(y, x) for an f32 input x:
/// a node that folds, feeding one that runs.
std::string folded_node_model(std::int64_t count = 4) {
  ::onnx::ModelProto model;
  auto* graph = model.mutable_graph();
  auto* node = first_node(model, "ConstantOfShape");
  node->add_input("shape");
  node->add_output("y");
  auto* shape = graph->add_initializer();
  shape->set_name("shape");
  shape->set_data_type(::onnx::TensorProto::INT64);
  shape->add_dims(1);
  shape->add_int64_data(count);
  auto* add = graph->add_node();
  add->set_op_type("Add");
  add->add_input("y");
  add->add_input("x");
  add->add_output("out");
  auto* x = graph->add_input();
  x->set_name("x");
  x->mutable_type()->mutable_tensor_type()->set_elem_type(::onnx::TensorProto::FLOAT);
  graph->add_output()->set_name("out");
  return model.SerializeAsString();
}

/// `model` (serialised) with `edit` applied.
template <class Edit>
std::string edited(const std::string& bytes, Edit edit) {
  ::onnx::ModelProto model;
  EXPECT_TRUE(model.ParseFromString(bytes));
  edit(model);
  return model.SerializeAsString();
}

// What a plan refuses before it runs or folds anything, with the reason.
TEST(OnnxPlan, OperatorSetsOutputsAndAttributeKindsAreCheckedFirst) {
  auto attribute = [](const std::string& name, ::onnx::AttributeProto::AttributeType type) {
    return [=](::onnx::ModelProto& model) {
      auto* a = model.mutable_graph()->mutable_node(0)->add_attribute();
      a->set_name(name);
      a->set_type(type);
      if (type == ::onnx::AttributeProto::STRING) a->set_s("text");
      if (type == ::onnx::AttributeProto::INTS) a->add_ints(1);
    };
  };
  auto opset = [](std::int64_t version) {
    return [=](::onnx::ModelProto& model) { model.mutable_opset_import(0)->set_version(version); };
  };
  const struct {
    std::string model;
    const char* message;
  } cases[] = {
      {edited(add_model(), opset(999)), "operator set version 999 is not supported (the interpreter runs 1 to 21)"},
      {edited(add_model(), opset(22)), "operator set version 22 is not supported (the interpreter runs 1 to 21)"},
      {edited(add_model(), [](::onnx::ModelProto& model) { model.clear_opset_import(); }),
       "operator set version 0 is not supported (the interpreter runs 1 to 21)"},
      {edited(add_model(), [](::onnx::ModelProto& model) { model.mutable_graph()->clear_output(); }),
       "the graph has no outputs"},
      {edited(add_model("", "Softmax"), attribute("axis", ::onnx::AttributeProto::STRING)),
       "Softmax: attribute axis must be an int, not a string"},
      {edited(add_model("", "Transpose"), attribute("perm", ::onnx::AttributeProto::INT)),
       "Transpose: attribute perm must be ints, not an int"},
      {edited(add_model("", "LayerNormalization"), attribute("epsilon", ::onnx::AttributeProto::INTS)),
       "LayerNormalization: attribute epsilon must be a float, not ints"},
      {edited(add_model("", "ConstantOfShape"), attribute("value", ::onnx::AttributeProto::GRAPH)),
       "ConstantOfShape: attribute value must be a tensor, not of another kind"},
      // Checked before any node is folded: the unknown operator is the second node.
      {edited(folded_node_model(), [](::onnx::ModelProto& model) {
         auto* node = model.mutable_graph()->add_node();
         node->set_op_type("FancyOp");
         node->add_input("y");
         node->add_output("z");
       }),
       "unsupported operator FancyOp"},
  };
  for (const auto& c : cases) {
    try {
      Plan::build(parse_model_bytes(c.model, "."));
      ADD_FAILURE() << c.message;
    } catch (const OnnxError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Attributes the kernels do not read are left alone, whatever their kind.
  EXPECT_NO_THROW(Plan::build(parse_model_bytes(edited(add_model(), attribute("broadcast", ::onnx::AttributeProto::STRING)), ".")));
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

// The memory a model's file can make the plan take: a declared shape is checked against the data the
// file holds and the bound on one tensor before anything is allocated, a constant past that bound refuses
// the model, and one past what folding may still take is computed at every run instead.
TEST(OnnxPlan, TensorsAreBoundedBeforeTheyAreAllocated) {
  auto words = [](std::vector<std::int64_t> dims, std::size_t data_bytes) {
    return edited(add_model(), [&](::onnx::ModelProto& model) {
      auto* w = model.mutable_graph()->mutable_initializer(0);
      w->clear_float_data();
      w->clear_dims();
      for (std::int64_t d : dims) w->add_dims(d);
      w->set_raw_data(std::string(data_bytes, '\0'));
    });
  };
  const struct {
    std::string model;
    const char* message;
  } cases[] = {
      {words({1 << 28}, 8), "tensor w data does not match its shape"},
      {words({1 << 28, 2}, 8), "tensor w of shape [268435456, 2] is larger than the 1024 MiB a tensor of a model may take"},
      {words({std::int64_t{1} << 62, 1 << 20}, 8),
       "tensor w of shape [4611686018427387904, 1048576] is larger than the 1024 MiB a tensor of a model may take"},
      {words({-2}, 8), "tensor w has a negative dimension"},
  };
  for (const auto& c : cases) {
    try {
      // Under a budget far below what the declared shapes would take: the checks come first.
      const TensorBudget budget(1 << 20);
      parse_model_bytes(c.model, ".");
      ADD_FAILURE() << c.message;
    } catch (const OnnxError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }

  try {
    Plan::build(parse_model_bytes(folded_node_model((std::int64_t{1} << 28) + 1), "."));
    ADD_FAILURE();
  } catch (const OnnxError& error) {
    EXPECT_STREQ(error.what(), "ConstantOfShape: a constant of 1073741828 bytes is larger than the 1024 MiB a tensor of a "
                               "model may take");
  }

  // A constant that does not fit what folding may still take runs with the graph, with the same result.
  const std::vector<float> x = {1, 2, 3, 4};
  std::shared_ptr<const Plan> unfolded;
  {
    const TensorBudget budget(8);
    unfolded = Plan::build(parse_model_bytes(folded_node_model(), "."));
  }
  const auto folded = Plan::build(parse_model_bytes(folded_node_model(), "."));
  for (const auto& plan : {unfolded, folded}) {
    const auto out = plan->run({Tensor::from<float>({4}, x)});
    EXPECT_EQ(std::vector<float>(out[0].values<float>().begin(), out[0].values<float>().end()), x);
  }
}

TEST(OnnxPlan, ConstantOfShapeTakesAValueOfOneElement) {
  const std::string model = edited(folded_node_model(), [](::onnx::ModelProto& m) {
    auto* value = m.mutable_graph()->mutable_node(0)->add_attribute();
    value->set_name("value");
    value->set_type(::onnx::AttributeProto::TENSOR);
    value->mutable_t()->set_data_type(::onnx::TensorProto::DOUBLE);
    value->mutable_t()->add_dims(0);
  });
  try {
    Plan::build(parse_model_bytes(model, "."));
    ADD_FAILURE();
  } catch (const OnnxError& error) {
    EXPECT_STREQ(error.what(), "ConstantOfShape: value must hold one element");
  }
}

}  // namespace
}  // namespace ploven::local::onnx
