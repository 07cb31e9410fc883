#pragma once
// The interpreter's value: a dense row-major tensor of one element type. A plain value; copies share
// nothing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace ploven::local::onnx {

/// Every failure of the interpreter: parsing, checking, planning and running. `what()` is the text.
class OnnxError : public Error {
 public:
  using Error::Error;
};

/// The most that one tensor a model brings may take: an initialiser, a tensor attribute, or a constant
/// the plan computes while it is built. The largest initialiser of the catalogue's embedding models is
/// the word-embedding table of the multilingual ones, 250002 x 1024 f32 (977 MiB).
inline constexpr std::size_t kMaxModelTensorBytes = std::size_t{1} << 30;

/// A tensor that the TensorBudget in force refused before it was allocated.
class TensorBudgetExceeded : public OnnxError {
 public:
  TensorBudgetExceeded(std::size_t requested, std::size_t limit, const std::string& shape);
  std::size_t requested() const noexcept { return requested_; }

 private:
  std::size_t requested_;
};

/// While one lives, every tensor allocated on this thread that would take more than `bytes` is refused
/// with TensorBudgetExceeded before any memory is taken. Scopes nest; the smallest limit in force rules.
class TensorBudget {
 public:
  explicit TensorBudget(std::size_t bytes) noexcept;
  ~TensorBudget();
  TensorBudget(const TensorBudget&) = delete;
  TensorBudget& operator=(const TensorBudget&) = delete;

 private:
  std::size_t previous_;
};

/// Buffers of large tensors kept for reuse, so that a run does not hand multi-MiB buffers back to the
/// C library and fault them in again for the next output of the same size. While a Scope lives, the
/// tensors allocated on its thread take their buffers from the arena, and a buffer goes back to it
/// when the last tensor sharing it is gone, never before: a value still to be read keeps its buffer.
/// The arena keeps at most `capacity` bytes of free buffers and frees the rest; buffers that outlive
/// the arena are freed as usual. Safe to share between threads.
class TensorArena : public std::enable_shared_from_this<TensorArena> {
 public:
  /// Buffers smaller than this come from the C library as usual.
  static constexpr std::size_t kSmallestBuffer = std::size_t{64} << 10;

  explicit TensorArena(std::size_t capacity) noexcept : capacity_(capacity) {}
  ~TensorArena();
  TensorArena(const TensorArena&) = delete;
  TensorArena& operator=(const TensorArena&) = delete;

  /// The bytes of the free buffers the arena holds.
  std::size_t cached_bytes() const;

  class Scope {
   public:
    explicit Scope(TensorArena& arena) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TensorArena* previous_;
  };

  /// A buffer of at least `bytes` bytes: from the arena in force on this thread when there is one.
  static std::shared_ptr<std::byte[]> allocate(std::size_t bytes);

 private:
  std::shared_ptr<std::byte[]> take(std::size_t bytes);
  void give(std::byte* buffer, std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::multimap<std::size_t, std::byte*> free_;  // by size
  std::size_t cached_ = 0;
};

/// Element types by their ONNX numbers.
enum class DType : std::int32_t { Float = 1, Uint8 = 2, Int8 = 3, Int32 = 6, Int64 = 7, Bool = 9, Double = 11 };

/// "f32", "u8", "i8", "i32", "i64", "bool", "f64".
std::string dtype_name(DType type);
std::size_t dtype_size(DType type);
/// Whether `code` (an ONNX element type number) is one of the types above.
bool dtype_supported(std::int32_t code) noexcept;

template <class T>
constexpr DType dtype_of();
template <>
constexpr DType dtype_of<float>() { return DType::Float; }
template <>
constexpr DType dtype_of<std::uint8_t>() { return DType::Uint8; }
template <>
constexpr DType dtype_of<std::int8_t>() { return DType::Int8; }
template <>
constexpr DType dtype_of<std::int32_t>() { return DType::Int32; }
template <>
constexpr DType dtype_of<std::int64_t>() { return DType::Int64; }
template <>
constexpr DType dtype_of<bool>() { return DType::Bool; }
template <>
constexpr DType dtype_of<double>() { return DType::Double; }

using Shape = std::vector<std::int64_t>;

std::size_t element_count(const Shape& shape) noexcept;
/// "[2, 3]".
std::string shape_text(const Shape& shape);

/// Copies share their buffer until one of them is written through a mutable accessor (copy on write),
/// so reshaping and passing values on copies no data.
class Tensor {
 public:
  Tensor() = default;
  /// Zero-filled.
  Tensor(DType type, Shape shape);
  /// Contents unspecified: for outputs that a kernel writes in full.
  static Tensor uninitialized(DType type, Shape shape);
  template <class T>
  static Tensor from(Shape shape, std::span<const T> values) {
    Tensor tensor = uninitialized(dtype_of<T>(), std::move(shape));
    if (values.size() != tensor.size()) throw OnnxError("tensor data does not match its shape");
    if (!values.empty()) std::memcpy(tensor.raw(), values.data(), values.size_bytes());
    return tensor;
  }
  template <class T>
  static Tensor scalar(T value) {
    return from<T>({}, std::span<const T>(&value, 1));
  }

  DType type() const noexcept { return type_; }
  const Shape& shape() const noexcept { return shape_; }
  std::size_t rank() const noexcept { return shape_.size(); }
  std::size_t size() const noexcept { return size_; }
  /// Same data, new shape of the same element count.
  void reshape(Shape shape);

  template <class T>
  T* data() {
    check<T>();
    return reinterpret_cast<T*>(raw());
  }
  template <class T>
  const T* data() const {
    check<T>();
    return reinterpret_cast<const T*>(bytes_.get());
  }
  template <class T>
  std::span<const T> values() const {
    return {data<T>(), size_};
  }
  /// Writable bytes; copies the buffer first when another tensor shares it.
  std::byte* raw();
  /// Whether another tensor shares this one's buffer (so that raw() would copy it first).
  bool shared() const noexcept { return bytes_ != nullptr && bytes_.use_count() > 1; }
  const std::byte* raw() const noexcept { return bytes_.get(); }
  /// Every element as int64 (integer and bool types, and floats truncated); for shape-like inputs.
  std::vector<std::int64_t> as_int64() const;
  /// "i64 [2, 3]": the type and the shape, for messages.
  std::string describe() const;

 private:
  void allocate();
  template <class T>
  void check() const {
    if (dtype_of<T>() != type_) {
      throw OnnxError("Tensor datum type error: tensor is " + dtype_name(type_) + ", accessed as " +
                      dtype_name(dtype_of<T>()));
    }
  }

  DType type_ = DType::Float;
  Shape shape_;
  std::size_t size_ = 0;
  std::shared_ptr<std::byte[]> bytes_;
};

/// Calls `f` with a value of the element type of `type` (e.g. `float{}`), for type-generic kernels.
template <class F>
decltype(auto) dispatch(DType type, F&& f) {
  switch (type) {
    case DType::Float:
      return f(float{});
    case DType::Uint8:
      return f(std::uint8_t{});
    case DType::Int8:
      return f(std::int8_t{});
    case DType::Int32:
      return f(std::int32_t{});
    case DType::Int64:
      return f(std::int64_t{});
    case DType::Bool:
      return f(bool{});
    case DType::Double:
      return f(double{});
  }
  throw OnnxError("unsupported element type");
}

}  // namespace ploven::local::onnx
