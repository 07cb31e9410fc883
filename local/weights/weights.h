#pragma once
// Weight files from outside: safetensors (memory-mapped, read and written here) and GGUF (through ggml's
// own reader). Every header field, count and offset of a file is checked against the file's size before
// anything is reserved or read, since model files come from anywhere. A mapped file is immutable and
// may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

struct gguf_context;

namespace ploven::local::weights {

/// A weight file that cannot be read: `what()` says which file and why.
class WeightsError : public Error {
 public:
  using Error::Error;
};

/// The element types of safetensors files. Only F32, F16 and BF16 convert to floats.
enum class DType : std::uint8_t { Bool, U8, I8, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

/// The file format's name ("F32", "BF16", ...), and back (none for an unknown name).
std::string_view dtype_name(DType dtype) noexcept;
std::optional<DType> parse_dtype(std::string_view name) noexcept;
std::size_t dtype_size(DType dtype) noexcept;

/// A read-only memory mapping of a whole file; the mapping lives as long as the object.
class MappedFile {
 public:
  /// Throws WeightsError "cannot open {path}: {reason}".
  static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  const std::filesystem::path& path() const noexcept { return path_; }

  /// Says that `copied`, bytes of this mapping, now live elsewhere and will not be read here again, so
  /// that their pages leave the process's resident memory (a later read would fault them back in from the
  /// file). Ranges said so are kept as runs of neighbours (no more than `gap` bytes apart: bytes between
  /// them that are not read again either, such as padding); the pages go in whole blocks of the huge page
  /// size within a run, since the kernel unmaps a file's large folio whole and maps it whole again at its
  /// next read: a block shared with bytes still in use would come back. Bytes outside the mapping are
  /// ignored.
  void release(std::span<const std::byte> copied, std::size_t gap = kRunGap) const noexcept;
  /// The most padding between two tensors of a safetensors or GGUF file.
  static constexpr std::size_t kRunGap = 32;
  /// The block in which release gives pages back: the huge page size, else 2 MiB.
  static std::size_t release_block() noexcept;

 private:
  MappedFile(std::filesystem::path path, const std::byte* data, std::size_t size)
      : path_(std::move(path)), data_(data), size_(size) {}
  std::filesystem::path path_;
  const std::byte* data_;
  std::size_t size_;
  mutable std::mutex released_mutex_;
  mutable std::map<std::size_t, std::size_t> released_;  // runs said copied: first offset -> last offset
};

/// One tensor of a safetensors file: its bytes stay inside the file's mapping.
struct TensorView {
  std::string name;
  DType dtype = DType::F32;
  /// Outermost dimension first, as the file stores it (row-major).
  std::vector<std::uint64_t> shape;
  std::span<const std::byte> bytes;

  std::uint64_t elements() const noexcept;
};

/// Converts a F32, F16 or BF16 tensor to floats. Throws WeightsError for other types.
std::vector<float> to_f32(const TensorView& tensor);

/// A memory-mapped safetensors file.
class SafetensorsFile {
 public:
  /// Maps and checks the file: the header length within the file and below 100 MB, the header one JSON
  /// object, each tensor's dtype known, its shape's byte size equal to its data offsets, the offsets
  /// in order, inside the data area and not overlapping, each name once. Throws WeightsError.
  static SafetensorsFile open(const std::filesystem::path& path);

  /// The tensors in the order of their data offsets.
  const std::vector<TensorView>& tensors() const noexcept { return tensors_; }
  const TensorView* find(std::string_view name) const noexcept;
  const std::map<std::string, std::string>& metadata() const noexcept { return metadata_; }
  const std::filesystem::path& path() const noexcept { return file_->path(); }
  /// For bytes of a tensor copied elsewhere: MappedFile::release on them.
  void release(std::span<const std::byte> copied) const noexcept { file_->release(copied); }

 private:
  std::shared_ptr<const MappedFile> file_;
  std::vector<TensorView> tensors_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::map<std::string, std::string> metadata_;
};

/// Several safetensors files as one set (the shards of a checkpoint): a name is looked up in whichever
/// file holds it. Throws WeightsError when a name is in two files.
class SafetensorsSet {
 public:
  static SafetensorsSet open(const std::vector<std::filesystem::path>& paths);
  const TensorView* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  const std::vector<SafetensorsFile>& files() const noexcept { return files_; }
  /// SafetensorsFile::release in the file that holds `copied`.
  void release(const TensorView& copied) const noexcept { release(copied.bytes); }
  void release(std::span<const std::byte> copied) const noexcept {
    for (const SafetensorsFile& file : files_) file.release(copied);  // the others ignore bytes not theirs
  }

 private:
  std::vector<SafetensorsFile> files_;
  std::map<std::string, const TensorView*, std::less<>> index_;
};

/// A tensor to write: `bytes` must hold exactly the shape's elements of `dtype`.
struct TensorToWrite {
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::uint64_t> shape;
  std::span<const std::byte> bytes;
};

/// Writes a safetensors file (tensors in name order, the header padded to 8 bytes). Throws WeightsError.
void write_safetensors(const std::filesystem::path& path, std::span<const TensorToWrite> tensors,
                       const std::map<std::string, std::string>& metadata = {});

/// A GGUF file: its metadata through ggml's reader, its tensor data inside the file's mapping.
class GgufFile {
 public:
  /// Throws WeightsError "GGUF parse error: ..." for a file ggml refuses or whose tensors do not fit.
  static GgufFile open(const std::filesystem::path& path);

  struct Tensor {
    std::string name;
    /// ggml's type number (quantized types included).
    int type = 0;
    /// ggml's order: innermost dimension first.
    std::vector<std::int64_t> ne;
    std::span<const std::byte> bytes;
  };

  const std::vector<Tensor>& tensors() const noexcept { return tensors_; }
  const Tensor* find(std::string_view name) const noexcept;
  /// For bytes of a tensor copied elsewhere: MappedFile::release on them.
  void release(std::span<const std::byte> copied) const noexcept { file_->release(copied); }

  std::optional<std::string> get_string(std::string_view key) const;
  /// An integer value of any width (an unsigned, signed or boolean key).
  std::optional<std::int64_t> get_int(std::string_view key) const;
  std::optional<double> get_float(std::string_view key) const;
  /// An array of integers (e.g. a list of token ids), or none.
  std::optional<std::vector<std::int64_t>> get_int_array(std::string_view key) const;

 private:
  struct Free {
    void operator()(gguf_context* context) const noexcept;
  };
  std::shared_ptr<const MappedFile> file_;
  std::shared_ptr<gguf_context> context_;
  std::vector<Tensor> tensors_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

}  // namespace ploven::local::weights
