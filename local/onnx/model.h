#pragma once
// An ONNX file read into the interpreter's graph: nodes with their attributes, initialisers as tensors
// (external data read only from files inside the model's own directory), and the declared inputs and
// outputs with their element types and dimensions.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/onnx/tensor.h"

namespace ploven::local::onnx {

/// One attribute of a node; only the fields of its kind are set.
struct Attribute {
  enum class Kind { Float, Int, String, Tensor, Floats, Ints, Strings, Other };
  Kind kind = Kind::Other;
  float f = 0;
  std::int64_t i = 0;
  std::string s;
  onnx::Tensor t;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::vector<std::string> strings;
};

/// "an int", "ints", "a string", ...: a kind for messages.
std::string attribute_kind_name(Attribute::Kind kind);

struct Node {
  std::string name;
  std::string op_type;
  std::string domain;
  /// Empty names stand for omitted optional inputs and outputs.
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::map<std::string, Attribute> attributes;
  /// What a kernel prepared once from the node's constant inputs when the plan was built (packed
  /// weights); null when nothing was.
  std::shared_ptr<const void> prepared;

  /// "ReduceMean mean_7" ("com.microsoft:Gelu ..." off the default domain), the operator alone for a node
  /// without a name: the node in messages.
  std::string label() const;
  const Attribute* attribute(const std::string& key) const;
  /// The attribute, or null; throws OnnxError when the node has it with another kind.
  const Attribute* attribute(const std::string& key, Attribute::Kind kind) const;
  /// These throw OnnxError when the node has the attribute with another kind.
  std::int64_t int_or(const std::string& key, std::int64_t fallback) const;
  float float_or(const std::string& key, float fallback) const;
  std::vector<std::int64_t> ints_or(const std::string& key, std::vector<std::int64_t> fallback) const;
};

/// What a graph declares of one input or output: its element type and dimensions (-1 for a symbolic or
/// unknown one). `rank` is empty when the file declares no shape.
struct ValueFact {
  std::string name;
  DType type = DType::Float;
  std::optional<Shape> shape;
  /// "i64 [?, ?]" (or "i64 [..]" without a shape).
  std::string describe() const;
  bool accepts(const Tensor& tensor) const;
};

struct Graph {
  std::vector<Node> nodes;
  std::map<std::string, onnx::Tensor> initializers;
  /// The inputs that are not initialisers, in declaration order.
  std::vector<ValueFact> inputs;
  std::vector<ValueFact> outputs;
  /// The opset version of the default domain.
  std::int64_t opset = 0;
};

/// Reads the ONNX file at `path`, which must be a regular file; the external data it names must be regular
/// files inside its directory. Throws OnnxError.
Graph parse_model_file(const std::filesystem::path& path);
/// Reads an ONNX model from its bytes; external data is looked up in `directory`.
Graph parse_model_bytes(const std::string& bytes, const std::filesystem::path& directory);
/// Reads a serialised TensorProto (the test-data format). Throws OnnxError.
onnx::Tensor parse_tensor_bytes(const std::string& bytes);

}  // namespace ploven::local::onnx
