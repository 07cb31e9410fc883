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

/// y = x + w with w an initialiser (stored at `location` when given) and x an f32 [?, 2] input.
std::string add_model(const std::string& location = "", const std::string& op = "Add") {
  ::onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(14);
  auto* graph = model.mutable_graph();
  auto* node = graph->add_node();
  node->set_op_type(op);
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

}  // namespace
}  // namespace ploven::onnx
