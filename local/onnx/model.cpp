/*
 * Turns serialised protobuf messages into the plain structs the interpreter runs on.
 * parse_model_file and parse_model_bytes parse a ModelProto and hand it to to_graph, which
 * converts initialisers first, then inputs, outputs and nodes. to_tensor serves initialisers,
 * tensor attributes and stand-alone tensors alike, and follows external data through
 * read_external. The model's directory travels down that whole chain because external locations
 * are resolved against it. Input refused here is reported by throwing OnnxError, so a caller never
 * gets a half-built graph. The Node and ValueFact members work on the finished structs and touch
 * no protobuf.
 */
#include "local/onnx/model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "local/onnx/onnx.pb.h"

namespace ploven::local::onnx {
namespace fs = std::filesystem;

namespace {

/// Closes a file descriptor when it goes.
struct FileHandle {
  int fd = -1;
  explicit FileHandle(int f) : fd(f) {}
  // A copy would close the same descriptor number twice, and by the second time the number could
  // belong to another file.
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

/// Opens `path` for reading, refusing anything but a regular file: a FIFO or a device would block the
/// open or the reads for ever. `what` names the file in messages. Returns the handle and the size.
std::pair<std::unique_ptr<FileHandle>, std::uint64_t> open_regular(const fs::path& path, const std::string& what,
                                                                   int extra_flags = 0) {
  // O_NONBLOCK: opening a FIFO that nobody writes returns at once instead of waiting for a writer.
  auto file = std::make_unique<FileHandle>(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra_flags));
  // The handle already owns the result of open, so each throw below closes the file; its
  // destructor skips the -1 of a failed open.
  if (file->fd < 0) throw OnnxError("cannot open " + what + ": " + std::strerror(errno));
  struct stat info {};
  // The check asks the open descriptor, not the path, so it describes the very file that is read
  // later even if the path is replaced meanwhile.
  if (::fstat(file->fd, &info) != 0) throw OnnxError("cannot read " + what + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw OnnxError(what + " is not a regular file");
  return {std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

/// Reads `size` bytes at `offset` of `fd` into `out`.
void read_at(int fd, std::byte* out, std::uint64_t size, std::uint64_t offset, const std::string& what) {
  // pread may return fewer bytes than asked, so the loop advances all three counters by what
  // arrived. It takes an explicit offset and leaves the descriptor's own position alone. A `size`
  // of 0 reads nothing.
  while (size > 0) {
    // One call asks for at most 1 GiB, because systems cap a single read: 2.5 GiB takes at least
    // three calls, of 1, 1 and 0.5 GiB.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, std::uint64_t{1} << 30));
    const ssize_t got = ::pread(fd, out, chunk, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 means the file ended before `size` bytes came. That sets no errno, so the
    // message then carries no reason.
    if (got <= 0) throw OnnxError("cannot read " + what + (got < 0 ? std::string(": ") + std::strerror(errno) : ""));
    out += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::uint64_t>(got);
  }
}

/// The file an external-data location names, refused unless it lies inside `directory` (no absolute
/// path, no "..", no link that leads out).
fs::path external_file(const fs::path& directory, const std::string& location) {
  const fs::path relative(location);
  if (location.empty() || relative.is_absolute() || relative.has_root_name()) {
    throw OnnxError("external data location must be relative to the model's directory: " + location);
  }
  // Parts are compared whole, so "a/../b" is refused while a file called "..weights" is allowed.
  for (const fs::path& part : relative) {
    if (part == "..") throw OnnxError("external data location leaves the model's directory: " + location);
  }
  std::error_code error;
  // A model opened by bare file name has an empty parent path, which stands for the current
  // directory.
  const fs::path root = fs::weakly_canonical(directory.empty() ? fs::path(".") : directory, error);
  const fs::path file = fs::weakly_canonical(root / relative, error);
  if (error) throw OnnxError("cannot resolve external data " + location + ": " + error.message());
  // Links are resolved by now, so this catches one that leads out. The comparison goes by path
  // component, not by character: with root /m/a, the file /m/ab/w.bin differs at "ab" and is
  // refused, though its text begins with "/m/a".
  const auto [root_end, file_it] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end()) throw OnnxError("external data location leaves the model's directory: " + location);
  return file;
}

/// A decimal offset or length of an external-data entry.
std::uint64_t external_number(const ::onnx::TensorProto& proto, const std::string& key, const std::string& value) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // from_chars takes no sign or leading space for an unsigned number and reports overflow as an
  // error. The end check refuses trailing text: "12k" stops at the k.
  if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
    throw OnnxError("external data " + key + " of tensor " + proto.name() + " is not a byte count: \"" + value + "\"");
  }
  return number;
}

/// Reads the `bytes` bytes of `proto`'s external data into `out`.
void read_external(const fs::path& directory, const ::onnx::TensorProto& proto, std::byte* out, std::size_t bytes) {
  std::string location;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
  // Entries may come in any order, and a repeated key keeps its last value. Other keys are
  // ignored. A missing location stays empty, which external_file refuses.
  for (const auto& entry : proto.external_data()) {
    if (entry.key() == "location") location = entry.value();
    if (entry.key() == "offset") offset = external_number(proto, "offset", entry.value());
    if (entry.key() == "length") length = external_number(proto, "length", entry.value());
  }
  const fs::path path = external_file(directory, location);
  // The resolved path has no links left in it: one there now was put there since.
  const auto [file, file_size] = open_regular(path, "external data " + location, O_NOFOLLOW);
  // Without a length entry the shape decides how much is read; a given length must equal the
  // shape's byte count exactly.
  const std::uint64_t size = length.value_or(bytes);
  // `offset` is compared with the file size first so that the unsigned subtraction cannot wrap.
  // With a file of 100 bytes and offset 40, a tensor of 60 bytes fits and one of 61 does not.
  if (size != bytes || offset > file_size || size > file_size - offset) {
    throw OnnxError("external data of " + proto.name() + " does not fit in " + location);
  }
  read_at(file->fd, out, size, offset, "external data " + location);
}

/// The byte count of a tensor of `shape` and `type`, refused above kMaxModelTensorBytes.
std::size_t model_tensor_bytes(const ::onnx::TensorProto& proto, DType type, const Shape& shape) {
  std::size_t count = 1;
  for (std::int64_t dim : shape) {
    if (dim < 0) throw OnnxError("tensor " + proto.name() + " has a negative dimension");
    const auto d = static_cast<std::size_t>(dim);
    // Dividing the limit instead of multiplying the count avoids overflow. Once past the limit the
    // count stays one above it for any further non-zero dimension, while a 0 anywhere makes the
    // tensor empty: [3, 0, 5] gives 0 elements.
    if (d != 0 && count > kMaxModelTensorBytes / d) count = kMaxModelTensorBytes + 1;  // past any bound below
    else count *= d;
  }
  // `count` is in elements up to here, so the limit is divided by the element size; the product
  // returned below then cannot overflow.
  if (count > kMaxModelTensorBytes / dtype_size(type)) {
    throw OnnxError("tensor " + proto.name() + " of shape " + shape_text(shape) + " is larger than the " +
                    std::to_string(kMaxModelTensorBytes >> 20) + " MiB a tensor of a model may take");
  }
  return count * dtype_size(type);
}

/// The tensor `proto` describes. Its size is checked against the data the file holds for it before
/// anything is allocated, so that a declared shape cannot make us reserve memory the file does not fill.
Tensor to_tensor(const ::onnx::TensorProto& proto, const fs::path& directory) {
  // This must come before the cast below, which takes the file's number as a DType unchanged.
  if (!dtype_supported(proto.data_type())) {
    throw OnnxError("tensor " + proto.name() + " has unsupported element type " + std::to_string(proto.data_type()));
  }
  const auto type = static_cast<DType>(proto.data_type());
  Shape shape(proto.dims().begin(), proto.dims().end());
  const std::size_t bytes = model_tensor_bytes(proto, type, shape);
  const std::size_t count = bytes / dtype_size(type);
  auto mismatch = [&]() -> OnnxError { return OnnxError("tensor " + proto.name() + " data does not match its shape"); };
  if (proto.data_location() == ::onnx::TensorProto::EXTERNAL) {
    Tensor tensor = Tensor::uninitialized(type, shape);
    // An empty tensor needs no bytes, so its external file is not even opened.
    if (bytes != 0) read_external(directory, proto, tensor.raw(), bytes);
    return tensor;
  }
  if (proto.has_raw_data()) {
    if (proto.raw_data().size() != bytes) throw mismatch();
    Tensor tensor = Tensor::uninitialized(type, shape);
    if (bytes != 0) std::memcpy(tensor.raw(), proto.raw_data().data(), bytes);
    return tensor;
  }
  // Handles values kept in a typed list, one entry per element. The entry count must equal the
  // shape's element count, so an empty list passes only for an empty tensor.
  auto fill_typed = [&](const auto& field) {
    if (static_cast<std::size_t>(field.size()) != count) throw mismatch();
    Tensor tensor = Tensor::uninitialized(type, shape);
    // The argument only carries the C++ element type. Each entry is converted to it, because the
    // list's type can be wider than the tensor's.
    dispatch(type, [&](auto zero) {
      using T = decltype(zero);
      T* out = tensor.data<T>();
      for (int i = 0; i < field.size(); ++i) out[i] = static_cast<T>(field.Get(i));
      return 0;
    });
    return tensor;
  };
  if (type == DType::Float) return fill_typed(proto.float_data());
  if (type == DType::Double) return fill_typed(proto.double_data());
  if (type == DType::Int64) return fill_typed(proto.int64_data());
  // ONNX keeps 32-bit and narrower integers and booleans in int32_data, so they share this branch
  // and are narrowed by the cast in fill_typed.
  return fill_typed(proto.int32_data());
}

// Copies a declared input or output. A value that is not a tensor, or has an unsupported element
// type, keeps the default Float. A dimension without a number becomes -1, which accepts() lets
// match any size, so [batch, 128] is stored as [-1, 128].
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

/// A node's attribute as the interpreter keeps it (an attribute of a kind it never reads stays empty).
Attribute to_attribute(const ::onnx::AttributeProto& a, const fs::path& directory) {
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
    // The kind stays Other, so asking for this attribute through the checked lookup throws instead
    // of giving a default value.
    default:
      break;
  }
  return attr;
}

/// The graph of `model`. Each initialiser's bytes are released from `model` once they are copied, so that
/// a model is held about once, not twice, while it is read.
Graph to_graph(::onnx::ModelProto& model, const fs::path& directory) {
  Graph graph;
  for (const auto& opset : model.opset_import()) {
    // The default domain has two spellings, the empty one and "ai.onnx". Without an import for it,
    // opset stays 0.
    if (opset.domain().empty() || opset.domain() == "ai.onnx") graph.opset = opset.version();
  }
  // Initialisers go first because the input loop below looks them up to tell real inputs from
  // constants.
  for (auto& init : *model.mutable_graph()->mutable_initializer()) {
    graph.initializers[init.name()] = to_tensor(init, directory);
    // clear() could keep the string's capacity, whereas swapping with a temporary frees it. The
    // field still counts as present afterwards but is empty, so this initialiser must not be
    // converted again.
    if (init.has_raw_data()) std::string().swap(*init.mutable_raw_data());
  }
  const auto& g = model.graph();
  for (const auto& input : g.input()) {
    // A model may list its initialisers among the inputs too; those already have a value and are
    // not asked of the caller.
    if (!graph.initializers.contains(input.name())) graph.inputs.push_back(to_fact(input));
  }
  for (const auto& output : g.output()) graph.outputs.push_back(to_fact(output));
  for (const auto& n : g.node()) {
    Node node;
    node.name = n.name();
    node.op_type = n.op_type();
    // Both spellings become the empty one, so kernel lookup needs a single key per default-domain
    // operator.
    node.domain = n.domain() == "ai.onnx" ? "" : n.domain();
    node.inputs.assign(n.input().begin(), n.input().end());
    node.outputs.assign(n.output().begin(), n.output().end());
    for (const auto& a : n.attribute()) node.attributes[a.name()] = to_attribute(a, directory);
    graph.nodes.push_back(std::move(node));
  }
  return graph;
}

}  // namespace

// The pointer leads into the node's own map, so it is valid only while the node lives and the
// entry stays.
const Attribute* Node::attribute(const std::string& key) const {
  auto it = attributes.find(key);
  return it == attributes.end() ? nullptr : &it->second;
}

std::string Node::label() const {
  const std::string op = domain.empty() ? op_type : domain + ":" + op_type;
  return name.empty() ? op : op + " " + name;
}

const Attribute* Node::attribute(const std::string& key, Attribute::Kind kind) const {
  const Attribute* a = attribute(key);
  if (a != nullptr && a->kind != kind) {
    // An int_or call for an attribute stored as a list gives, for example, "MatMul m1: attribute
    // axis must be an int, not ints".
    throw OnnxError(label() + ": attribute " + key + " must be " + attribute_kind_name(kind) + ", not " +
                    attribute_kind_name(a->kind));
  }
  return a;
}
// The fallback covers absence only; the wrong kind throws in the checked lookup. float_or and
// ints_or follow the same rule.
std::int64_t Node::int_or(const std::string& key, std::int64_t fallback) const {
  const Attribute* a = attribute(key, Attribute::Kind::Int);
  return a != nullptr ? a->i : fallback;
}
float Node::float_or(const std::string& key, float fallback) const {
  const Attribute* a = attribute(key, Attribute::Kind::Float);
  return a != nullptr ? a->f : fallback;
}
std::vector<std::int64_t> Node::ints_or(const std::string& key, std::vector<std::int64_t> fallback) const {
  const Attribute* a = attribute(key, Attribute::Kind::Ints);
  return a != nullptr ? a->ints : fallback;
}

std::string attribute_kind_name(Attribute::Kind kind) {
  switch (kind) {
    case Attribute::Kind::Float:
      return "a float";
    case Attribute::Kind::Int:
      return "an int";
    case Attribute::Kind::String:
      return "a string";
    case Attribute::Kind::Tensor:
      return "a tensor";
    case Attribute::Kind::Floats:
      return "floats";
    case Attribute::Kind::Ints:
      return "ints";
    case Attribute::Kind::Strings:
      return "strings";
    case Attribute::Kind::Other:
      break;
  }
  return "of another kind";
}

std::string ValueFact::describe() const {
  return dtype_name(type) + " " + (shape ? shape_text(*shape) : std::string("[..]"));
}

// A declared [-1, 128] takes a tensor of [4, 128] but neither [4, 64] nor [128]. The rank is
// compared before the loop because the loop indexes both shapes together.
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

Graph parse_model_file(const fs::path& path) {
  const auto [file, size] = open_regular(path, path.string());
  // Zero bytes are a valid protobuf message with no fields, so parsing alone would accept an empty
  // file.
  if (size == 0) throw OnnxError(path.string() + " is empty");
  ::onnx::ModelProto model;
  // Parsed from the file itself: the model is not held a second time as one string.
  if (!model.ParseFromFileDescriptor(file->fd)) throw OnnxError("not a valid ONNX model file");
  return to_graph(model, path.parent_path());
}

Tensor parse_tensor_bytes(const std::string& bytes) {
  ::onnx::TensorProto proto;
  if (!proto.ParseFromString(bytes)) throw OnnxError("not a valid ONNX tensor");
  // A lone tensor has no model directory to resolve a location against, so external data is
  // refused before to_tensor could look for it.
  if (proto.data_location() == ::onnx::TensorProto::EXTERNAL) throw OnnxError("external data in a tensor file");
  return to_tensor(proto, {});
}

}  // namespace ploven::local::onnx
