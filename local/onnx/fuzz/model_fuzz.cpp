// Fuzzes the ONNX model reader and the plan's checks: any input either fails with OnnxError or reads to a
// graph that the plan accepts or refuses with OnnxError; nothing crashes, reads out of bounds or makes a
// tensor larger than the budget in force. Inputs are taken three ways (the first byte chooses): as a model
// file on their own; appended to a small valid model (protobuf merges the two, so the input adds or
// replaces nodes, attributes, initialisers and shapes); or as byte edits of that model.

#include <cstddef>
#include <cstdint>
#include <string>

#include "local/onnx/model.h"
#include "local/onnx/onnx.pb.h"
#include "local/onnx/plan.h"

namespace {

using namespace ploven::local::onnx;

::onnx::TensorProto* initializer(::onnx::GraphProto& graph, const std::string& name, int type, std::initializer_list<std::int64_t> dims) {
  auto* t = graph.add_initializer();
  t->set_name(name);
  t->set_data_type(type);
  for (std::int64_t d : dims) t->add_dims(d);
  return t;
}

::onnx::NodeProto* node(::onnx::GraphProto& graph, const std::string& op, std::initializer_list<const char*> inputs,
                        std::initializer_list<const char*> outputs) {
  auto* n = graph.add_node();
  n->set_op_type(op);
  for (const char* i : inputs) n->add_input(i);
  for (const char* o : outputs) n->add_output(o);
  return n;
}

/// A small graph over the operators of an embedding model, with inline, typed and folded constants.
std::string base_model() {
  ::onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(14);
  auto& g = *model.mutable_graph();
  auto* words = initializer(g, "words", ::onnx::TensorProto::FLOAT, {4, 3});
  words->set_raw_data(std::string(48, '\x3f'));
  auto* gamma = initializer(g, "gamma", ::onnx::TensorProto::FLOAT, {3});
  for (int i = 0; i < 3; ++i) gamma->add_float_data(1.0F);
  auto* shape = initializer(g, "shape", ::onnx::TensorProto::INT64, {1});
  shape->add_int64_data(3);
  auto* gather = node(g, "Gather", {"words", "ids"}, {"embedded"});
  auto* axis = gather->add_attribute();
  axis->set_name("axis");
  axis->set_type(::onnx::AttributeProto::INT);
  node(g, "ConstantOfShape", {"shape"}, {"zeros"});
  node(g, "Add", {"embedded", "zeros"}, {"sum"});
  auto* mean = node(g, "ReduceMean", {"sum"}, {"mean"});
  auto* axes = mean->add_attribute();
  axes->set_name("axes");
  axes->set_type(::onnx::AttributeProto::INTS);
  axes->add_ints(-1);
  node(g, "Sub", {"sum", "mean"}, {"centred"});
  node(g, "LayerNormalization", {"centred", "gamma", ""}, {"normed"});
  node(g, "MatMul", {"normed", "words_t"}, {"scores"});
  auto* t = node(g, "Transpose", {"words"}, {"words_t"});
  auto* p = t->add_attribute();
  p->set_name("perm");
  p->set_type(::onnx::AttributeProto::INTS);
  p->add_ints(1);
  p->add_ints(0);
  node(g, "Softmax", {"scores"}, {"out"});
  auto* ids = g.add_input();
  ids->set_name("ids");
  ids->mutable_type()->mutable_tensor_type()->set_elem_type(::onnx::TensorProto::INT64);
  ids->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_param("n");
  g.add_output()->set_name("out");
  return model.SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = base_model();
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes;
  switch (data[0] % 3) {
    case 0:
      bytes = input;
      break;
    case 1:
      bytes = base + input;
      break;
    default:
      bytes = base;
      for (std::size_t i = 0; i + 2 < input.size(); i += 3) {
        const std::size_t at = (static_cast<std::uint8_t>(input[i]) << 8 | static_cast<std::uint8_t>(input[i + 1])) % bytes.size();
        bytes[at] = input[i + 2];
      }
  }
  // No tensor the reader or the folding makes may take more than this; past it folding stops.
  const TensorBudget budget(std::size_t{16} << 20);
  try {
    // External data is looked up in a folder that does not exist: every location fails to open.
    Graph graph = parse_model_bytes(bytes, "/nonexistent/ploven-onnx-fuzz");
    Plan::build(std::move(graph), 1);
  } catch (const OnnxError&) {
  }
  return 0;
}
