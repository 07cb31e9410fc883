#include "local/onnx/model.h"

#include <fstream>
#include <sstream>

#include "local/onnx/onnx.pb.h"

namespace ploven::onnx {
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OnnxError("cannot open " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw OnnxError("cannot read " + path.string());
  return std::move(buffer).str();
}

/// The file an external-data location names, refused unless it lies inside `directory` (no absolute
/// path, no "..", no link that leads out).
fs::path external_file(const fs::path& directory, const std::string& location) {
  const fs::path relative(location);
  if (location.empty() || relative.is_absolute() || relative.has_root_name()) {
    throw OnnxError("external data location must be relative to the model's directory: " + location);
  }
  for (const fs::path& part : relative) {
    if (part == "..") throw OnnxError("external data location leaves the model's directory: " + location);
  }
  std::error_code error;
  const fs::path root = fs::weakly_canonical(directory.empty() ? fs::path(".") : directory, error);
  const fs::path file = fs::weakly_canonical(root / relative, error);
  if (error) throw OnnxError("cannot resolve external data " + location + ": " + error.message());
  const auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end()) throw OnnxError("external data location leaves the model's directory: " + location);
  return file;
}

std::string read_external(const fs::path& directory, const ::onnx::TensorProto& proto, std::size_t expected) {
  std::string location;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
  for (const auto& entry : proto.external_data()) {
    if (entry.key() == "location") location = entry.value();
    if (entry.key() == "offset") offset = std::stoull(entry.value());
    if (entry.key() == "length") length = std::stoull(entry.value());
  }
  const fs::path file = external_file(directory, location);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OnnxError("cannot open external data " + location);
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t size = length.value_or(expected);
  if (size != expected || offset > file_size || size > file_size - offset) {
    throw OnnxError("external data of " + proto.name() + " does not fit in " + location);
  }
  std::string bytes(size, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (!in) throw OnnxError("cannot read external data " + location);
  return bytes;
}

Tensor to_tensor(const ::onnx::TensorProto& proto, const fs::path& directory) {
  if (!dtype_supported(proto.data_type())) {
    throw OnnxError("tensor " + proto.name() + " has unsupported element type " + std::to_string(proto.data_type()));
  }
  const auto type = static_cast<DType>(proto.data_type());
  Shape shape(proto.dims().begin(), proto.dims().end());
  for (std::int64_t dim : shape) {
    if (dim < 0 || dim > (std::int64_t{1} << 40)) throw OnnxError("tensor " + proto.name() + " has a bad dimension");
  }
  Tensor tensor(type, shape);
  const std::size_t bytes = tensor.size() * dtype_size(type);
  auto fill_from = [&](const std::string& raw) {
    if (raw.size() != bytes) throw OnnxError("tensor " + proto.name() + " data does not match its shape");
    if (bytes != 0) std::memcpy(tensor.raw(), raw.data(), bytes);
  };
  auto fill_typed = [&](const auto& field) {
    if (static_cast<std::size_t>(field.size()) != tensor.size()) {
      throw OnnxError("tensor " + proto.name() + " data does not match its shape");
    }
    dispatch(type, [&](auto zero) {
      using T = decltype(zero);
      T* out = tensor.data<T>();
      for (int i = 0; i < field.size(); ++i) out[i] = static_cast<T>(field.Get(i));
      return 0;
    });
  };
  if (proto.data_location() == ::onnx::TensorProto::EXTERNAL) {
    fill_from(read_external(directory, proto, bytes));
  } else if (proto.has_raw_data()) {
    fill_from(proto.raw_data());
  } else if (type == DType::Float) {
    fill_typed(proto.float_data());
  } else if (type == DType::Double) {
    fill_typed(proto.double_data());
  } else if (type == DType::Int64) {
    fill_typed(proto.int64_data());
  } else if (tensor.size() != 0) {
    fill_typed(proto.int32_data());
  }
  return tensor;
}

ValueFact to_fact(const ::onnx::ValueInfoProto& info) {
  ValueFact fact;
  fact.name = info.name();
  if (info.type().has_tensor_type()) {
    const auto& tensor_type = info.type().tensor_type();
    if (dtype_supported(tensor_type.elem_type())) fact.type = static_cast<DType>(tensor_type.elem_type());
    if (tensor_type.has_shape()) {
      Shape shape;
      for (const auto& dim : tensor_type.shape().dim()) shape.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
      fact.shape = std::move(shape);
    }
  }
  return fact;
}

Graph to_graph(const ::onnx::ModelProto& model, const fs::path& directory) {
  Graph graph;
  for (const auto& opset : model.opset_import()) {
    if (opset.domain().empty() || opset.domain() == "ai.onnx") graph.opset = opset.version();
  }
  const auto& g = model.graph();
  for (const auto& init : g.initializer()) graph.initializers[init.name()] = to_tensor(init, directory);
  for (const auto& input : g.input()) {
    if (!graph.initializers.contains(input.name())) graph.inputs.push_back(to_fact(input));
  }
  for (const auto& output : g.output()) graph.outputs.push_back(to_fact(output));
  for (const auto& n : g.node()) {
    Node node;
    node.name = n.name();
    node.op_type = n.op_type();
    node.domain = n.domain() == "ai.onnx" ? "" : n.domain();
    node.inputs.assign(n.input().begin(), n.input().end());
    node.outputs.assign(n.output().begin(), n.output().end());
    for (const auto& a : n.attribute()) {
      Attribute attr;
      switch (a.type()) {
        case ::onnx::AttributeProto::FLOAT:
          attr.kind = Attribute::Kind::Float;
          attr.f = a.f();
          break;
        case ::onnx::AttributeProto::INT:
          attr.kind = Attribute::Kind::Int;
          attr.i = a.i();
          break;
        case ::onnx::AttributeProto::STRING:
          attr.kind = Attribute::Kind::String;
          attr.s = a.s();
          break;
        case ::onnx::AttributeProto::TENSOR:
          attr.kind = Attribute::Kind::Tensor;
          attr.t = to_tensor(a.t(), directory);
          break;
        case ::onnx::AttributeProto::FLOATS:
          attr.kind = Attribute::Kind::Floats;
          attr.floats.assign(a.floats().begin(), a.floats().end());
          break;
        case ::onnx::AttributeProto::INTS:
          attr.kind = Attribute::Kind::Ints;
          attr.ints.assign(a.ints().begin(), a.ints().end());
          break;
        case ::onnx::AttributeProto::STRINGS:
          attr.kind = Attribute::Kind::Strings;
          attr.strings.assign(a.strings().begin(), a.strings().end());
          break;
        default:
          break;
      }
      node.attributes[a.name()] = std::move(attr);
    }
    graph.nodes.push_back(std::move(node));
  }
  return graph;
}

}  // namespace

const Attribute* Node::attribute(const std::string& key) const {
  auto it = attributes.find(key);
  return it == attributes.end() ? nullptr : &it->second;
}
std::int64_t Node::int_or(const std::string& key, std::int64_t fallback) const {
  const Attribute* a = attribute(key);
  return a != nullptr && a->kind == Attribute::Kind::Int ? a->i : fallback;
}
float Node::float_or(const std::string& key, float fallback) const {
  const Attribute* a = attribute(key);
  return a != nullptr && a->kind == Attribute::Kind::Float ? a->f : fallback;
}
std::vector<std::int64_t> Node::ints_or(const std::string& key, std::vector<std::int64_t> fallback) const {
  const Attribute* a = attribute(key);
  return a != nullptr && a->kind == Attribute::Kind::Ints ? a->ints : fallback;
}

std::string ValueFact::describe() const {
  return dtype_name(type) + " " + (shape ? shape_text(*shape) : std::string("[..]"));
}

bool ValueFact::accepts(const Tensor& tensor) const {
  if (tensor.type() != type) return false;
  if (!shape) return true;
  if (shape->size() != tensor.rank()) return false;
  for (std::size_t i = 0; i < shape->size(); ++i) {
    if ((*shape)[i] >= 0 && (*shape)[i] != tensor.shape()[i]) return false;
  }
  return true;
}

Graph parse_model_bytes(const std::string& bytes, const fs::path& directory) {
  ::onnx::ModelProto model;
  if (!model.ParseFromString(bytes)) throw OnnxError("not a valid ONNX model file");
  return to_graph(model, directory);
}

Graph parse_model_file(const fs::path& path) { return parse_model_bytes(read_file(path), path.parent_path()); }

Tensor parse_tensor_bytes(const std::string& bytes) {
  ::onnx::TensorProto proto;
  if (!proto.ParseFromString(bytes)) throw OnnxError("not a valid ONNX tensor");
  if (proto.data_location() == ::onnx::TensorProto::EXTERNAL) throw OnnxError("external data in a tensor file");
  return to_tensor(proto, {});
}

}  // namespace ploven::onnx
