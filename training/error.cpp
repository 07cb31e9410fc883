/*
 * Builds the message texts of training and adapter-merge failures. A TrainError composes its text
 * once, in the constructor, from a fixed prefix for its kind and the caller's detail, and keeps
 * kind and detail for callers that need them apart. The LoraMergeError factories write their whole
 * sentence themselves, and into_train_error then wraps that sentence, so an I/O failure "x" while
 * merging reads "adapter merge failed: io error: x".
 */
#include "training/error.h"

namespace ploven::training {

namespace {

// Cancelled is the one kind that ignores the detail. The switch has no default, so a compiler that
// warns about unhandled enumerators can point out a newly added kind; the return after it covers a
// value outside the enumeration.
std::string display(TrainError::Kind kind, const std::string& detail) {
  using K = TrainError::Kind;
  switch (kind) {
    case K::InvalidConfig: return "invalid training config: " + detail;
    case K::Dataset: return "dataset error: " + detail;
    case K::Distributed: return "distributed training error: " + detail;
    case K::Forward: return "forward pass failed: " + detail;
    case K::Backward: return "backward pass failed: " + detail;
    case K::Optimizer: return "optimizer step failed: " + detail;
    case K::AdapterExport: return "adapter export failed: " + detail;
    case K::Checkpoint: return "checkpoint failed: " + detail;
    case K::Cancelled: return "training cancelled by progress callback";
    case K::ModelLoad: return "model load failed: " + detail;
    case K::Unsupported: return "unsupported: " + detail;
    case K::Tensorkit: return "tensorkit error: " + detail;
    case K::Io: return "io error: " + detail;
    case K::Serialization: return "serialization error: " + detail;
    case K::AdapterMerge: return "adapter merge failed: " + detail;
  }
  return detail;
}

}  // namespace

// The base class is initialised before the members, so display reads the detail while it is still
// whole; only afterwards is it moved into detail_.
TrainError::TrainError(Kind kind, std::string detail)
    : Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// The separator goes before every element but the first: {2, 3} gives "[2, 3]" and an empty list
// gives "[]".
std::string format_dims(const std::vector<std::int64_t>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

LoraMergeError LoraMergeError::base_tensor_missing(const std::string& target) {
  return {Kind::BaseTensorMissing, "base tensor missing for adapter target: " + target};
}
LoraMergeError LoraMergeError::shape_mismatch(const std::string& tensor, const std::vector<std::int64_t>& base,
                                              const std::vector<std::int64_t>& delta) {
  return {Kind::ShapeMismatch,
          "shape mismatch merging " + tensor + ": base=" + format_dims(base) + ", delta=" + format_dims(delta)};
}
// Adapter 0 is the reference: rank0 is its rank, while index and rank describe the adapter that
// disagrees with it.
LoraMergeError LoraMergeError::rank_inconsistency(const std::string& module, std::uint64_t rank0, std::uint64_t index,
                                                  std::uint64_t rank) {
  return {Kind::RankInconsistency, "adapter rank inconsistency on " + module + ": adapter 0 has rank " +
                                       std::to_string(rank0) + ", adapter " + std::to_string(index) + " has rank " +
                                       std::to_string(rank)};
}
LoraMergeError LoraMergeError::unpaired_halves(const std::string& module, const std::string& missing) {
  return {Kind::UnpairedHalves, "adapter has unpaired LoRA halves for module '" + module + "': missing " + missing};
}
LoraMergeError LoraMergeError::malformed_adapter(const std::string& path, const std::string& message) {
  return {Kind::MalformedAdapter, "malformed adapter at " + path + ": " + message};
}
LoraMergeError LoraMergeError::no_adapters() {
  return {Kind::NoAdapters, "merge_lora_blend requires at least one adapter, got zero"};
}
LoraMergeError LoraMergeError::tensorkit(const std::string& message) {
  return {Kind::Tensorkit, "tensorkit tensor op failed: " + message};
}
LoraMergeError LoraMergeError::safetensors(const std::string& message) {
  return {Kind::Safetensors, "safetensors I/O failed: " + message};
}
LoraMergeError LoraMergeError::io(const std::string& message) { return {Kind::Io, "io error: " + message}; }

}  // namespace ploven::training
