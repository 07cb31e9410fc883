#pragma once
// PyTorch checkpoint files written by `torch.save` (the zip format: a pickle `data.pkl` beside one raw
// storage file per tensor storage). The pickle is read by a restricted unpickler of our own that never
// imports a module and never calls anything: the few globals a checkpoint needs (the tensor and
// parameter rebuild functions, the storage types, OrderedDict, bytes) are recognised by name and
// interpreted here; plain data objects (an argparse Namespace, fairseq/omegaconf configuration objects)
// become inert stubs holding their arguments and state; any other global fails the read.
//
// The file is not trusted: the reader keeps to fixed budgets of values, container slots and text (a
// few bytes of pickle cannot make it build a huge tree), every value belongs to the file's flat value
// store (so nesting depth and reference cycles cost no stack and leak nothing), and a tensor is read
// only when its view stays inside its storage and holds no more elements than the storage does.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/weights/weights.h"

namespace ploven::local::weights {

/// One value of the pickle. Containers refer to values by pointer, since a pickle may reference one
/// object twice; every value belongs to the PthFile that read it and lives as long as it does.
struct PickleValue;
using PickleRef = PickleValue*;

struct PthTensorRef {
  std::string storage_key;
  DType dtype = DType::F32;
  std::uint64_t storage_elements = 0;
  std::uint64_t offset = 0;  // in elements
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> stride;
};

struct PickleValue {
  enum class Kind : std::uint8_t { None, Bool, Int, Float, String, Bytes, List, Tuple, Dict, Set, Global, Tensor, Stub };
  Kind kind = Kind::None;
  std::int64_t integer = 0;  // Bool, Int
  double number = 0;         // Float
  std::string text;          // String, Bytes; Global and Stub: "module.name"
  std::vector<PickleRef> items;                      // List, Tuple, Set; Stub: its arguments
  std::vector<std::pair<PickleRef, PickleRef>> entries;  // Dict; Stub: its state when a dict
  PickleRef state;                                   // Stub: its state when not a dict
  std::shared_ptr<PthTensorRef> tensor;              // Tensor

  /// The entry of a Dict (or of a Stub's state) under a string key; null when there is none.
  PickleRef get(std::string_view key) const;
};

/// One tensor of a checkpoint, converted to 32-bit floats, row-major.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

class PthFile {
 public:
  /// Opens and unpickles the file. Throws WeightsError: "{path}: not a zip-format torch.save file",
  /// "{path}: pickle uses global {module}.{name}, which this reader does not allow", and the like.
  static PthFile open(const std::filesystem::path& path);

  /// The reader's budgets: values made, container slots filled, tensor rank. Text (strings and bytes,
  /// decoded ones included) may come to twice the pickle's size and 1 MiB more.
  static constexpr std::size_t kMaxValues = std::size_t{1} << 20;
  static constexpr std::size_t kMaxSlots = std::size_t{1} << 23;
  static constexpr std::size_t kMaxRank = 64;

  const PickleValue& root() const noexcept { return *root_; }

  /// The tensors of the dictionary `dict` (the root when null), by key; entries that are not tensors
  /// are left out.
  std::vector<std::pair<std::string, PthTensorRef>> tensors_of(const PickleValue* dict = nullptr) const;
  /// Reads one tensor (any layout, strides honoured) as floats. Throws WeightsError for a missing
  /// storage, an element type without a float form, or a view beyond its storage.
  FloatTensor to_f32(const PthTensorRef& tensor) const;
  /// For a tensor read out with to_f32 and not to be read again: MappedFile::release on its storage,
  /// runs joined across the archive's entry headers between storages (read only when the file opens).
  void release(const PthTensorRef& tensor) const noexcept;
  /// The most bytes of headers between two storages of one run.
  static constexpr std::size_t kEntryGap = 4096;

 private:
  std::string name_;
  std::shared_ptr<const MappedFile> file_;
  std::map<std::string, std::pair<std::size_t, std::size_t>> storages_;  // key -> (offset, size) in the file
  std::shared_ptr<const std::deque<PickleValue>> values_;  // every value of the pickle
  PickleRef root_ = nullptr;
};

}  // namespace ploven::local::weights
