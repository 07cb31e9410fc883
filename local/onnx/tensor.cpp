/*
 * Owns the memory of tensors: sizes it, limits it, recycles it and copies it on demand. Both ways
 * of building a tensor with a shape go through Tensor::allocate, which checks the shape, then the
 * calling thread's byte limit, then asks TensorArena::allocate for a buffer. The limit and the
 * current arena are per-thread state that scope objects set and restore, so those objects must end
 * in the reverse order of their creation. An arena buffer finds its way back through the deleter
 * of its shared pointer.
 */
#include "local/onnx/tensor.h"

#include <algorithm>
#include <limits>

namespace ploven::local::onnx {
namespace {

thread_local std::size_t tensor_budget = std::numeric_limits<std::size_t>::max();
thread_local TensorArena* current_arena = nullptr;

}  // namespace

TensorBudgetExceeded::TensorBudgetExceeded(std::size_t requested, std::size_t limit, const std::string& shape)
    : OnnxError("a tensor of shape " + shape + " would take " + std::to_string(requested) + " bytes, more than the " +
                std::to_string(limit) + " allowed"),
      requested_(requested) {}

TensorBudget::TensorBudget(std::size_t bytes) noexcept : previous_(tensor_budget) {
  // Taking the minimum means an inner scope can only tighten the limit: 200 inside 100 stays 100.
  tensor_budget = std::min(previous_, bytes);
}
TensorBudget::~TensorBudget() { tensor_budget = previous_; }

TensorArena::~TensorArena() {
  // Only idle buffers are listed here; one still in use is freed by its own deleter, which then
  // finds the arena gone.
  for (auto& [bytes, buffer] : free_) delete[] buffer;
}

std::size_t TensorArena::cached_bytes() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

TensorArena::Scope::Scope(TensorArena& arena) noexcept : previous_(current_arena) { current_arena = &arena; }
TensorArena::Scope::~Scope() { current_arena = previous_; }

std::shared_ptr<std::byte[]> TensorArena::allocate(std::size_t bytes) {
  if (current_arena != nullptr && bytes >= kSmallestBuffer) return current_arena->take(bytes);
  // At least one byte is requested, so a tensor without elements still gets a non-null buffer.
  return std::shared_ptr<std::byte[]>(new std::byte[std::max<std::size_t>(bytes, 1)]);
}

std::shared_ptr<std::byte[]> TensorArena::take(std::size_t bytes) {
  std::byte* buffer = nullptr;
  std::size_t size = bytes;
  {
    std::lock_guard lock(mutex_);
    // A free buffer of the size, or up to a quarter larger.
    auto it = free_.lower_bound(bytes);
    // lower_bound yields a key no smaller than bytes, so the subtraction cannot wrap. A request
    // for 100000 accepts a buffer of up to 125000.
    if (it != free_.end() && it->first - bytes <= bytes / 4) {
      // The deleter must report the buffer's real size, not the smaller request, or cached_ would
      // drift.
      size = it->first;
      buffer = it->second;
      cached_ -= size;
      free_.erase(it);
    }
  }
  if (buffer == nullptr) buffer = new std::byte[size];
  // Should the shared pointer's own block fail to allocate, it hands the buffer to the deleter.
  return std::shared_ptr<std::byte[]>(buffer, [owner = weak_from_this(), size](std::byte* p) {
    // The weak reference lets the arena die before its buffers; locking it keeps it alive while
    // give runs.
    if (const std::shared_ptr<TensorArena> arena = owner.lock()) {
      arena->give(p, size);
    } else {
      delete[] p;
    }
  });
}

void TensorArena::give(std::byte* buffer, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (cached_ + bytes <= capacity_) {
      // This runs inside a deleter, so a failed map insertion must not escape. cached_ grows only
      // after the insertion succeeds.
      try {
        free_.emplace(bytes, buffer);
        cached_ += bytes;
        return;
      } catch (...) {
        // No room to note the buffer: it is freed below.
      }
    }
  }
  delete[] buffer;
}

std::string dtype_name(DType type) {
  switch (type) {
    case DType::Float:
      return "f32";
    case DType::Uint8:
      return "u8";
    case DType::Int8:
      return "i8";
    case DType::Int32:
      return "i32";
    case DType::Int64:
      return "i64";
    case DType::Bool:
      return "bool";
    case DType::Double:
      return "f64";
  }
  return "?";
}

std::size_t dtype_size(DType type) {
  switch (type) {
    case DType::Uint8:
    case DType::Int8:
    case DType::Bool:
      return 1;
    case DType::Float:
    case DType::Int32:
      return 4;
    case DType::Int64:
    case DType::Double:
      return 8;
  }
  return 1;
}

bool dtype_supported(std::int32_t code) noexcept {
  // These codes mirror the DType enumerators and must change together with them.
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 9:
    case 11:
      return true;
    default:
      return false;
  }
}

std::size_t element_count(const Shape& shape) noexcept {
  std::size_t count = 1;
  for (std::int64_t dim : shape) count *= dim > 0 ? static_cast<std::size_t>(dim) : 0;
  return count;
}

std::string shape_text(const Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
  }
  return text + "]";
}

Tensor Tensor::uninitialized(DType type, Shape shape) {
  Tensor tensor;
  tensor.type_ = type;
  tensor.shape_ = std::move(shape);
  tensor.allocate();
  return tensor;
}

Tensor::Tensor(DType type, Shape shape) : type_(type), shape_(std::move(shape)) {
  allocate();
  if (size_ != 0) std::memset(bytes_.get(), 0, size_ * dtype_size(type_));
}

std::byte* Tensor::raw() {
  // A sole owner writes in place; otherwise this tensor moves to a private copy and the other
  // sharers keep the old bytes.
  if (bytes_ != nullptr && bytes_.use_count() > 1) {
    const std::size_t n = size_ * dtype_size(type_);
    std::shared_ptr<std::byte[]> copy = TensorArena::allocate(n);
    if (n != 0) std::memcpy(copy.get(), bytes_.get(), n);
    bytes_ = std::move(copy);
  }
  return bytes_.get();
}

void Tensor::allocate() {
  for (std::int64_t dim : shape_) {
    if (dim < 0) throw OnnxError("negative dimension in shape " + shape_text(shape_));
  }
  // Bounds what a shape from a file or a computed shape input may make us reserve.
  constexpr std::size_t kMaxElements = std::size_t{1} << 33;
  size_ = 1;
  for (std::int64_t dim : shape_) {
    const auto d = static_cast<std::size_t>(dim);
    // Dividing the limit first avoids overflow in the product: for 2^20 x 2^14, 2^20 exceeds 2^33
    // / 2^14 = 2^19, so it throws. The zero test guards the division.
    if (d != 0 && size_ > kMaxElements / d) throw OnnxError("tensor of shape " + shape_text(shape_) + " is too large");
    size_ *= d;
  }
  if (size_ > kMaxElements) throw OnnxError("tensor of shape " + shape_text(shape_) + " is too large");
  if (size_ * dtype_size(type_) > tensor_budget) {
    throw TensorBudgetExceeded(size_ * dtype_size(type_), tensor_budget, shape_text(shape_));
  }
  bytes_ = TensorArena::allocate(size_ * dtype_size(type_));
}

void Tensor::reshape(Shape shape) {
  // Only the shape changes, so the counts must match: [2, 6] may become [3, 4] but not [5].
  if (element_count(shape) != size_) {
    throw OnnxError("cannot reshape " + shape_text(shape_) + " into " + shape_text(shape));
  }
  shape_ = std::move(shape);
}

std::vector<std::int64_t> Tensor::as_int64() const {
  // The argument's value is unused; its type alone selects how the bytes are read.
  return dispatch(type_, [&](auto zero) {
    using T = decltype(zero);
    const T* p = reinterpret_cast<const T*>(bytes_.get());
    std::vector<std::int64_t> out(size_);
    for (std::size_t i = 0; i < size_; ++i) out[i] = static_cast<std::int64_t>(p[i]);
    return out;
  });
}

std::string Tensor::describe() const { return dtype_name(type_) + " " + shape_text(shape_); }

}  // namespace ploven::local::onnx
