/*
 * Holds float and id tensors as plain bytes with a shape, converts between the float types, and
 * runs ggml graphs over them on the CPU. Weights go through WeightStore in a fixed order: declare
 * by name, allocate once, then fill, with matrices that qualify kept apart in ggml's repacked
 * layout. Compute builds a new graph for each run, while BuiltGraph builds one and runs it
 * repeatedly; both share a Backend, which owns the ggml backend handle and settles the thread
 * count before a computation. Failures surface as TensorError, including ggml assertions that fail
 * while a graph is being built.
 */
#include "local/tensorkit/tensorkit.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "local/tensorkit/ggml_log.h"
#include "local/weights/weights.h"
#include "platform/core/copy_parts.h"
#include "platform/core/pool_policy.h"

namespace ploven::local::tensorkit {

namespace {

// Bytes per element, for types where one element can be addressed alone. Ggml stands for types
// that may pack several elements into a block, so it throws, and code that handles such data
// measures it in rows instead.
std::size_t element_size(DType dtype) {
  switch (dtype) {
    case DType::F32:
    case DType::U32: return 4;
    case DType::F16:
    case DType::BF16: return 2;
    case DType::Ggml: break;
  }
  throw TensorError("a quantized tensor has no element size");
}

// The empty product is 1, so an empty shape means a single value, and a zero dimension gives 0
// elements.
std::int64_t count(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

bool is_float(DType dtype) { return dtype == DType::F32 || dtype == DType::F16 || dtype == DType::BF16; }

// `bytes`, values of the float type `dtype`, as floats into `out` (room for all of them).
void floats_into(DType dtype, std::span<const std::byte> bytes, float* out) {
  // The length comes from the bytes, so 12 bytes of F16 are 6 values; `out` must have room for
  // that many floats.
  const std::size_t n = bytes.size() / element_size(dtype);
  switch (dtype) {
    case DType::F32: std::memcpy(out, bytes.data(), n * 4); break;
    case DType::F16:
      ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(bytes.data()), out, static_cast<std::int64_t>(n));
      break;
    // BF16 by elimination: both callers have checked is_float before coming here.
    default:
      ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(bytes.data()), out, static_cast<std::int64_t>(n));
      break;
  }
}

std::vector<float> floats_of(DType dtype, std::span<const std::byte> bytes) {
  if (!is_float(dtype)) throw TensorError("to_f32 of a " + std::string(dtype_name(dtype)) + " tensor");
  std::vector<float> out(bytes.size() / element_size(dtype));
  floats_into(dtype, bytes, out.data());
  return out;
}

/// The float type of a ggml type number; Ggml for the others.
DType float_type_of(int type) {
  // The Ggml result doubles as "not a float type", which fill_from tests for before it converts
  // anything.
  switch (type) {
    case GGML_TYPE_F32: return DType::F32;
    case GGML_TYPE_F16: return DType::F16;
    case GGML_TYPE_BF16: return DType::BF16;
    default: return DType::Ggml;
  }
}

/// The CPU's repacked weight buffer type, or none in a build without it.
ggml_backend_buffer_type_t repack_buffer_type() {
  // The static is initialised once, even when threads race to it, and a null result is kept as
  // well, so the device is not searched again for each weight.
  static ggml_backend_buffer_type_t found = []() -> ggml_backend_buffer_type_t {
    ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (device == nullptr) return nullptr;
    // The list of extra buffer types is an optional extension of a backend, so it is looked up by
    // name in the registry and may be missing.
    auto extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(device), "ggml_backend_dev_get_extra_bufts"));
    if (extra == nullptr) return nullptr;
    // The list ends with a null entry.
    for (ggml_backend_buffer_type_t* at = extra(device); at != nullptr && *at != nullptr; ++at) {
      if (std::string_view(ggml_backend_buft_name(*at)) == "CPU_REPACK") return *at;
    }
    return nullptr;
  }();
  return found;
}

/// Whether a product with a weight of this type and shape runs on the repacked layout (asked of the
/// CPU device with a stand-in weight placed in an empty buffer of that type, as llama.cpp does).
bool repacks(int type, std::span<const std::int64_t> ne) {
  ggml_backend_buffer_type_t buft = repack_buffer_type();
  if (buft == nullptr || ne.size() != 2) return false;
  // Room for four tensor headers, of which three are used: weight, input and product. With
  // no_alloc the context holds no tensor data, so asking about a large weight costs no more than
  // asking about a small one.
  std::vector<std::byte> meta(ggml_tensor_overhead() * 4);
  ggml_init_params params{meta.size(), meta.data(), /*no_alloc=*/true};
  ggml_context* context = ggml_init(params);
  if (context == nullptr) return false;
  ggml_tensor* weight = ggml_new_tensor_2d(context, static_cast<ggml_type>(type), ne[0], ne[1]);
  ggml_tensor* input = ggml_new_tensor_2d(context, GGML_TYPE_F32, ne[0], 1);
  ggml_tensor* product = ggml_mul_mat(context, weight, input);
  // The device judges the product by the type of the buffer its weight lives in, so a zero-sized
  // buffer is enough to ask the question.
  ggml_backend_buffer_t empty = ggml_backend_buft_alloc_buffer(buft, 0);
  weight->buffer = empty;
  const bool supported = ggml_backend_dev_supports_op(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), product);
  // The weight lets go of the buffer before the buffer is freed, so that no header points at
  // released memory.
  weight->buffer = nullptr;
  ggml_backend_buffer_free(empty);
  ggml_free(context);
  return supported;
}

}  // namespace

std::string_view dtype_name(DType dtype) noexcept {
  switch (dtype) {
    case DType::F32: return "F32";
    case DType::F16: return "F16";
    case DType::BF16: return "BF16";
    case DType::U32: return "U32";
    case DType::Ggml: return "GGML";
  }
  return "?";
}

unsigned default_threads() noexcept { return pool::default_threads(); }

// U32 and Ggml both throw here: neither names one ggml float type.
int ggml_type_of(DType dtype) {
  switch (dtype) {
    case DType::F32: return GGML_TYPE_F32;
    case DType::F16: return GGML_TYPE_F16;
    case DType::BF16: return GGML_TYPE_BF16;
    default: throw TensorError(std::string("no ggml float type for ") + std::string(dtype_name(dtype)));
  }
}

// ---- Tensor ----

std::int64_t Tensor::elements() const noexcept { return count(shape_); }

DType stored_float_type(weights::DType stored) {
  switch (stored) {
    case weights::DType::F32: return DType::F32;
    case weights::DType::F16: return DType::F16;
    case weights::DType::BF16: return DType::BF16;
    default: throw TensorError("a stored " + std::string(weights::dtype_name(stored)) + " tensor is not of a float type");
  }
}

std::vector<std::byte> convert_floats(DType from, std::span<const std::byte> bytes, DType to) {
  if (!is_float(from) || !is_float(to)) {
    throw TensorError("cannot convert " + std::string(dtype_name(from)) + " to " + std::string(dtype_name(to)));
  }
  // Equal types are copied byte for byte, so values such as NaN payloads survive unchanged.
  if (from == to) return {bytes.begin(), bytes.end()};
  const std::size_t n = bytes.size() / element_size(from);
  std::vector<std::byte> out(n * element_size(to));
  if (to == DType::F32) {  // straight into the result (new memory is aligned for floats)
    floats_into(from, bytes, reinterpret_cast<float*>(out.data()));
    return out;
  }
  // What is left is a narrowing from F32 or a change between F16 and BF16, and both go through a
  // vector of floats: 6 bytes of F16 become 3 floats and then 6 bytes of BF16.
  const std::vector<float> values = floats_of(from, bytes);
  const auto count = static_cast<std::int64_t>(n);
  if (to == DType::F16) {
    ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(out.data()), count);
  } else {
    ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(out.data()), count);
  }
  return out;
}

Tensor Tensor::from_f32(std::vector<float> values, std::vector<std::int64_t> shape) {
  // An empty shape counts as one element, so it goes with exactly one value; a shape with a zero
  // dimension goes with none.
  if (count(shape) != static_cast<std::int64_t>(values.size())) throw TensorError("shape does not match the values");
  // dtype_ is not set here, so this relies on a default-constructed Tensor being F32.
  Tensor t;
  t.shape_ = std::move(shape);
  t.bytes_.resize(values.size() * 4);
  std::memcpy(t.bytes_.data(), values.data(), t.bytes_.size());
  return t;
}

Tensor Tensor::from_ids(std::span<const std::uint32_t> ids) {
  Tensor t;
  t.dtype_ = DType::U32;
  t.shape_ = {static_cast<std::int64_t>(ids.size())};
  t.bytes_.resize(ids.size() * 4);
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!ids.empty()) std::memcpy(t.bytes_.data(), ids.data(), t.bytes_.size());
  return t;
}

Tensor Tensor::from_bytes(DType dtype, std::span<const std::byte> bytes, std::vector<std::int64_t> shape) {
  if (!is_float(dtype)) throw TensorError("from_bytes takes F32, F16 or BF16");
  // For example, shape {2, 3} in F16 needs exactly 2 * 3 * 2 = 12 bytes.
  if (static_cast<std::size_t>(count(shape)) * element_size(dtype) != bytes.size()) {
    throw TensorError("shape does not match the bytes");
  }
  Tensor t;
  t.dtype_ = dtype;
  t.shape_ = std::move(shape);
  t.bytes_.assign(bytes.begin(), bytes.end());
  return t;
}

// Puts a leading dimension of 1 on a copy, so {3, 4} becomes {1, 3, 4}. The values are row-major,
// so the bytes stay as they are.
Tensor Tensor::unsqueeze() const {
  Tensor t = *this;
  t.shape_.insert(t.shape_.begin(), 1);
  return t;
}

// The reverse of unsqueeze: it drops the first dimension, which must be 1, and leaves the later
// ones alone even where they are 1 too.
Tensor Tensor::squeeze() const {
  if (shape_.empty() || shape_.front() != 1) {
    throw TensorError("cannot squeeze dimension 0 of a tensor of shape [" +
                      (shape_.empty() ? std::string() : std::to_string(shape_.front())) + ", ...]");
  }
  Tensor t = *this;
  t.shape_.erase(t.shape_.begin());
  return t;
}

std::vector<float> Tensor::to_f32() const { return floats_of(dtype_, bytes_); }

std::vector<std::uint32_t> Tensor::to_ids() const {
  if (dtype_ != DType::U32) throw TensorError("to_ids of a " + std::string(dtype_name(dtype_)) + " tensor");
  std::vector<std::uint32_t> out(static_cast<std::size_t>(elements()));
  if (!out.empty()) std::memcpy(out.data(), bytes_.data(), bytes_.size());
  return out;
}

Tensor Tensor::to_dtype(DType dtype) const {
  // This comes before the float check, so a U32 tensor can be asked for as U32 but not as anything
  // else.
  if (dtype == dtype_) return *this;
  if (!is_float(dtype) || !is_float(dtype_)) {
    throw TensorError("cannot convert " + std::string(dtype_name(dtype_)) + " to " + std::string(dtype_name(dtype)));
  }
  Tensor t;
  t.dtype_ = dtype;
  t.shape_ = shape_;
  t.bytes_ = convert_floats(dtype_, bytes_, dtype);
  return t;
}

Tensor Tensor::add(const Tensor& other) const {
  // Shapes must be identical, as nothing is broadcast: {2, 3} plus {3} is refused. The element
  // types may differ as long as both are floats.
  if (other.shape_ != shape_) {
    auto text = [](const std::vector<std::int64_t>& s) {
      std::string out = "[";
      for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
      return out + "]";
    };
    throw TensorError("shape mismatch in add, lhs: " + text(shape_) + ", rhs: " + text(other.shape_));
  }
  // The sum is taken in F32 and rounded once at the end to this tensor's type, so F16 plus F32
  // gives F16 and the left operand decides.
  std::vector<float> a = to_f32();
  const std::vector<float> b = other.to_f32();
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  return from_f32(std::move(a), shape_).to_dtype(dtype_);
}

// ---- Backend ----

// ggml's messages go through the one router of ggml_log.h.
Backend::Backend(unsigned threads)
    : backend_((::ploven::local::tensorkit::install_ggml_log(), pool::engines_loading(), ggml_backend_cpu_init())),
      threads_(pool::configured_threads(threads)) {
  // The comma expression in the initialiser runs left to right, so the log router and the abort
  // callback are in place before ggml creates the backend, and its last value is the handle that
  // is kept.
  if (backend_ == nullptr) throw TensorError("ggml CPU backend could not be created");
  ggml_backend_cpu_set_n_threads(backend_, static_cast<int>(threads_));
  // applied_threads_ mirrors the count ggml was last given, so that later calls can skip setting
  // the same number again.
  applied_threads_ = threads_;
}

Backend::~Backend() { ggml_backend_free(backend_); }

// The width only grows, so the policy is asked about the widest value reported so far, whatever
// order they come in.
void Backend::add_width(std::uint64_t width) noexcept { width_ = std::max(width_, width); }

unsigned Backend::run_threads() {
  // An open ThreadScope has already decided for its whole lifetime and takes precedence; otherwise
  // the policy is asked afresh, and the count may change from one run to the next.
  const unsigned threads = scoped_threads_ != 0 ? scoped_threads_ : pool::decide_now(threads_, width_).threads;
  if (threads != applied_threads_) {
    ggml_backend_cpu_set_n_threads(backend_, static_cast<int>(threads));
    applied_threads_ = threads;
  }
  return threads;
}

// Sets a count chosen by the caller, past both the policy and an open scope, with 0 raised to 1.
// It lasts until the next run_threads, which compares against applied_threads_ and so notices the
// difference.
void Backend::apply_threads(unsigned threads) {
  threads = std::max(threads, 1U);
  if (threads != applied_threads_) {
    ggml_backend_cpu_set_n_threads(backend_, static_cast<int>(threads));
    applied_threads_ = threads;
  }
}

Backend::ThreadScope::ThreadScope(Backend& backend) : backend_(backend) {
  // The scope's own pool: on a loaded machine its workers sleep between graphs instead of polling for
  // the next one, and at each node's barrier.
  const pool::Decision decision = pool::decide_now(backend.threads_, backend.width_, 0, pool::Steps::sleeping_lockstep);
  ggml_threadpool_params params = ggml_threadpool_params_default(static_cast<int>(decision.threads));
  params.poll = decision.ggml_poll;
  pool_ = ggml_threadpool_new(&params);
  // Set whether or not the pool could be created: without a pool the graphs still run with the
  // decided count, on ggml's own threads.
  backend.scoped_threads_ = decision.threads;
  if (pool_ != nullptr) ggml_backend_cpu_set_threadpool(backend_.get(), pool_);
  running_ = pool::RunningThreads(decision.threads);
}

Backend::ThreadScope::~ThreadScope() {
  // The count goes back to 0 and not to an earlier value, so scopes on one backend must not nest.
  backend_.scoped_threads_ = 0;
  if (pool_ == nullptr) return;
  // The backend only borrows the pool, so it has to be detached before the pool is freed, or the
  // next graph would run on released memory.
  ggml_backend_cpu_set_threadpool(backend_.get(), nullptr);
  ggml_threadpool_free(pool_);
}

// ---- WeightStore ----

WeightStore::WeightStore(std::size_t max_tensors) {
  // Both contexts get the full budget, because which of them a tensor lands in is known only when
  // it is declared. They hold headers alone; the null buffer makes ggml allocate separate memory
  // for each.
  ggml_init_params params{max_tensors * ggml_tensor_overhead() + 1024, nullptr, /*no_alloc=*/true};
  context_ = ggml_init(params);
  repack_context_ = ggml_init(params);
  if (context_ == nullptr || repack_context_ == nullptr) throw TensorError("ggml context could not be created");
}

WeightStore::~WeightStore() {
  // Either buffer may be null: allocate makes one only for a context that has tensors, and may not
  // have been called.
  if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
  if (repack_buffer_ != nullptr) ggml_backend_buffer_free(repack_buffer_);
  ggml_free(context_);
  ggml_free(repack_context_);
}

// Registers a tensor's header and returns it; it has no memory until allocate. The arguments are
// checked here because ggml would answer many bad ones with a failed assertion, which ends the
// process. With `product_only` the caller promises to use the tensor solely as the weight of
// matrix products, since other operations cannot read the repacked layout.
ggml_tensor* WeightStore::declare(const std::string& name, int type, std::span<const std::int64_t> ne, bool product_only) {
  if (allocated_) throw TensorError("weights are already allocated");
  if (ne.empty() || ne.size() > 4) throw TensorError("tensor '" + name + "' has " + std::to_string(ne.size()) + " dimensions");
  // Type numbers that ggml has retired still lie within the range but have size zero, so the range
  // check alone would let them through.
  if (type < 0 || type >= GGML_TYPE_COUNT || ggml_type_size(static_cast<ggml_type>(type)) == 0) {
    throw TensorError("tensor '" + name + "' has the unknown ggml type " + std::to_string(type));
  }
  for (std::int64_t d : ne) {
    if (d <= 0) throw TensorError("tensor '" + name + "' has an empty dimension");
  }
  // Block types store a row in whole blocks: with blocks of 32 elements a row of 96 is accepted
  // and one of 100 is not.
  if (ne[0] % ggml_blck_size(static_cast<ggml_type>(type)) != 0) {
    throw TensorError("tensor '" + name + "' rows do not fill whole blocks of its type");
  }
  if (tensors_.count(name) != 0) throw TensorError("tensor '" + name + "' declared twice");
  ggml_context* home = product_only && repacks(type, ne) ? repack_context_ : context_;
  ggml_tensor* t = ggml_new_tensor(home, static_cast<ggml_type>(type), static_cast<int>(ne.size()), ne.data());
  if (t == nullptr) throw TensorError("tensor '" + name + "' could not be declared");
  ggml_set_name(t, name.c_str());
  tensors_.emplace(name, t);
  return t;
}

void WeightStore::allocate(ggml_backend* backend) {
  // Set before anything can fail, so no tensor can be declared after an attempt, whether it
  // succeeded or not.
  allocated_ = true;
  // ggml returns null for a context with nothing to allocate, which would look like a failure
  // here, so an empty context is skipped.
  if (ggml_get_first_tensor(context_) != nullptr) {
    buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend);
    if (buffer_ == nullptr) throw TensorError("weights buffer could not be allocated");
    ggml_backend_buffer_set_usage(buffer_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  }
  if (ggml_get_first_tensor(repack_context_) != nullptr) {
    repack_buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(repack_context_, repack_buffer_type());
    if (repack_buffer_ == nullptr) throw TensorError("repacked weights buffer could not be allocated");
    ggml_backend_buffer_set_usage(repack_buffer_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  }
}

void WeightStore::fill(ggml_tensor* tensor, std::span<const std::byte> bytes) {
  // Takes the whole tensor in its own type. ggml_nbytes is the size of the plain layout, for
  // repacked tensors too, and the buffer rearranges the bytes as they are set.
  if (bytes.size() != ggml_nbytes(tensor)) {
    throw TensorError(std::string("tensor '") + ggml_get_name(tensor) + "' expects " + std::to_string(ggml_nbytes(tensor)) +
                      " bytes, got " + std::to_string(bytes.size()));
  }
  ggml_backend_tensor_set(tensor, bytes.data(), 0, bytes.size());
}

// Writes `stored` into the tensor beginning at element `first`, converting between float types
// where they differ. With `from` as Ggml the bytes are already in the tensor's type and are copied
// in whole rows. `copied` receives each span of stored bytes once it has been written.
void WeightStore::fill_from(ggml_tensor* tensor, std::int64_t first, DType from, std::span<const std::byte> stored,
                            const std::function<void(std::span<const std::byte>)>& copied) {
  const std::string name = ggml_get_name(tensor);
  const auto type = static_cast<ggml_type>(tensor->type);
  const DType to = from == DType::Ggml ? DType::Ggml : float_type_of(tensor->type);
  if (from != DType::Ggml && (!is_float(from) || to == DType::Ggml)) {
    throw TensorError("tensor '" + name + "' of type " + ggml_type_name(type) + " cannot take " +
                      std::string(dtype_name(from)) + " values");
  }
  // Stored bytes per element, and the unit a part is made of: an element, or a whole row of a ggml type.
  const std::size_t row = ggml_row_size(type, tensor->ne[0]);
  const std::size_t unit = from == DType::Ggml ? row : element_size(from);
  // The offset and size are in the tensor's bytes, not the stored ones: 4000 bytes of F32 going
  // into an F16 tensor at element 1000 give offset 1000 * 2 = 2000 and size 4000 / 4 * 2 = 2000.
  const std::size_t offset = from == DType::Ggml ? ggml_row_size(type, first) : static_cast<std::size_t>(first) * element_size(to);
  const std::size_t size = from == DType::Ggml ? stored.size() : stored.size() / element_size(from) * element_size(to);
  // The room is tested by subtraction because offset + size could wrap around; the test of the
  // offset just before it keeps the subtraction from going below zero.
  if (first < 0 || stored.size() % unit != 0 || (from == DType::Ggml && first % tensor->ne[0] != 0) ||
      offset > ggml_nbytes(tensor) || size > ggml_nbytes(tensor) - offset) {
    throw TensorError("tensor '" + name + "' expects " + std::to_string(ggml_nbytes(tensor)) + " bytes, got " +
                      std::to_string(size) + " from byte " + std::to_string(offset));
  }
  auto set = [&](std::size_t at, std::span<const std::byte> part) {
    if (from == DType::Ggml || from == to) {
      ggml_backend_tensor_set(tensor, part.data(), at, part.size());
    } else {
      // Conversion happens a part at a time, so the temporary copy is as large as one part and not
      // the whole tensor.
      const std::vector<std::byte> converted = convert_floats(from, part, to);
      ggml_backend_tensor_set(tensor, converted.data(), at, converted.size());
    }
  };
  if (repacked(tensor)) {  // repacking takes the whole tensor
    // The repacked layout interleaves rows, so a partial write has no contiguous place to go.
    if (offset != 0 || size != ggml_nbytes(tensor)) {
      throw TensorError("tensor '" + name + "' is repacked and takes its values at once");
    }
    set(0, stored);
    copied(stored);
    return;
  }
  // Parts have to start on a whole unit, since `at` is turned into a tensor offset by division:
  // from F32 to F16, a part at stored byte 8192 goes to 8192 / 4 * 2 = 4096 past the offset.
  files::for_each_copy_part(stored.size(), unit, [&](std::size_t at, std::size_t bytes) {
    const std::span<const std::byte> part = stored.subspan(at, bytes);
    set(offset + (from == DType::Ggml ? at : at / element_size(from) * element_size(to)), part);
    copied(part);
  });
}

bool WeightStore::repacked(const ggml_tensor* tensor) const noexcept {
  // The null test matters before allocate, when the tensor's buffer and repack_buffer_ are both
  // null and would compare equal.
  return tensor->buffer != nullptr && tensor->buffer == repack_buffer_;
}

ggml_tensor* WeightStore::find(std::string_view name) const noexcept {
  // Null means the name was not declared. The tensor found belongs to the store and goes when the
  // store does.
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : it->second;
}

std::size_t WeightStore::bytes() const noexcept {
  return (buffer_ == nullptr ? 0 : ggml_backend_buffer_get_size(buffer_)) +
         (repack_buffer_ == nullptr ? 0 : ggml_backend_buffer_get_size(repack_buffer_));
}

// ---- Compute ----

Compute::Compute(std::shared_ptr<Backend> backend, std::size_t max_nodes)
    : backend_(std::move(backend)),
      max_nodes_(max_nodes),
      meta_(ggml_tensor_overhead() * max_nodes + ggml_graph_overhead_custom(max_nodes, false)),
      allocator_(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_->get()))) {
  // meta_ has room for the headers and the graph of max_nodes nodes and is reused by each run, so
  // runs on one Compute must not overlap.
  if (allocator_ == nullptr) throw TensorError("graph allocator could not be created");
}

Compute::~Compute() { ggml_gallocr_free(allocator_); }

// Goes through build, allocation, set_inputs, computation and read in that order. Tensors made in
// `build` are valid until this returns, so results have to be copied out in `read`.
void Compute::run(const std::function<void(Graph&)>& build, const std::function<void()>& set_inputs,
                  const std::function<void()>& read) {
  ggml_init_params params{meta_.size(), meta_.data(), /*no_alloc=*/true};
  ggml_context* context = ggml_init(params);
  if (context == nullptr) throw TensorError("graph context could not be created");
  // Frees the context on every way out, including an exception from one of the three callbacks.
  struct Free {
    ggml_context* c;
    ~Free() { ggml_free(c); }
  } free_context{context};
  // A graph larger than its budget, or a shape a ggml operation refuses, fails this call instead of
  // the process; the computation below runs on worker threads and stays outside the scope.
  Graph graph{context, nullptr};
  try {
    const ::ploven::local::tensorkit::GgmlAssertScope scope;
    graph.graph = ggml_new_graph_custom(context, max_nodes_, false);
    build(graph);
    // Tensors made in `build` get their memory here, which is why the inputs are written
    // afterwards and not while building.
    if (!ggml_gallocr_alloc_graph(allocator_, graph.graph)) throw TensorError("graph memory could not be allocated");
  } catch (const ::ploven::local::tensorkit::GgmlAssertion& failed) {
    throw TensorError(std::string("graph build failed: ") + failed.what());
  }
  set_inputs();
  // Called for its effect, not its result: it gives ggml the thread count for this computation.
  backend_->run_threads();
  const ggml_status status = ggml_backend_graph_compute(backend_->get(), graph.graph);
  if (status != GGML_STATUS_SUCCESS) {
    throw TensorError(std::string("graph compute failed: ") + ggml_status_to_string(status));
  }
  read();
}

// ---- BuiltGraph ----

BuiltGraph::BuiltGraph(std::shared_ptr<Backend> backend, const std::function<void(Compute::Graph&)>& build,
                       std::size_t max_nodes)
    : backend_(std::move(backend)),
      meta_(ggml_tensor_overhead() * max_nodes + ggml_graph_overhead_custom(max_nodes, false)) {
  ggml_init_params params{meta_.size(), meta_.data(), /*no_alloc=*/true};
  context_ = ggml_init(params);
  if (context_ == nullptr) throw TensorError("graph context could not be created");
  allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_->get()));
  if (allocator_ == nullptr) {
    // The destructor does not run when a constructor throws, so what was made so far is released
    // by hand, here and in the outer catch below.
    ggml_free(context_);
    throw TensorError("graph allocator could not be created");
  }
  // As in Compute::run: a graph a ggml operation refuses fails this call instead of the process.
  try {
    // The inner try turns a failed assertion into a TensorError, and the outer one releases the
    // allocator and the context for that error as for anything else thrown by `build`.
    try {
      const ::ploven::local::tensorkit::GgmlAssertScope scope;
      Compute::Graph graph{context_, ggml_new_graph_custom(context_, max_nodes, false)};
      graph_ = graph.graph;
      build(graph);
      if (!ggml_gallocr_alloc_graph(allocator_, graph_)) throw TensorError("graph memory could not be allocated");
    } catch (const ::ploven::local::tensorkit::GgmlAssertion& failed) {
      throw TensorError(std::string("graph build failed: ") + failed.what());
    }
  } catch (...) {
    ggml_gallocr_free(allocator_);
    ggml_free(context_);
    throw;
  }
}

BuiltGraph::~BuiltGraph() {
  ggml_gallocr_free(allocator_);
  ggml_free(context_);
}

void BuiltGraph::run(const std::function<void()>& set_inputs, const std::function<void()>& read, unsigned threads) {
  // Inputs are written before each run, because the allocator may have given their memory to later
  // nodes in the previous one.
  set_inputs();
  // 0 leaves the count to an open scope or the policy; another value is used as it is for this
  // run.
  if (threads == 0) {
    backend_->run_threads();
  } else {
    backend_->apply_threads(threads);
  }
  const ggml_status status = ggml_backend_graph_compute(backend_->get(), graph_);
  if (status != GGML_STATUS_SUCCESS) {
    throw TensorError(std::string("graph compute failed: ") + ggml_status_to_string(status));
  }
  read();
}

// The allocator was made with a single buffer type, so index 0 covers the graph's whole memory.
std::size_t BuiltGraph::buffer_bytes() const noexcept { return ggml_gallocr_get_buffer_size(allocator_, 0); }

// Computes scale * (B x A) as an F32 tensor, whatever float types B and A have: B of 4 x 2 and A
// of 2 x 3 give 4 x 3.
Tensor low_rank_product(Compute& compute, const Tensor& b, const Tensor& a, float scale) {
  if (b.shape().size() != 2 || a.shape().size() != 2 || b.shape()[1] != a.shape()[0]) {
    throw TensorError("low-rank product needs B (rows x r) and A (r x cols), got B with " +
                      std::to_string(b.shape().size()) + " and A with " + std::to_string(a.shape().size()) +
                      " dimensions" + (b.shape().size() == 2 && a.shape().size() == 2
                                           ? " and inner sizes " + std::to_string(b.shape()[1]) + " and " + std::to_string(a.shape()[0])
                                           : std::string()));
  }
  const std::int64_t rows = b.shape()[0], rank = b.shape()[1], cols = a.shape()[1];
  const std::vector<float> bf = b.to_f32(), af = a.to_f32();
  std::vector<float> out(static_cast<std::size_t>(rows * cols));
  // Declared outside the callbacks because `build` sets them and the two later callbacks use them.
  ggml_tensor *tb = nullptr, *ta = nullptr, *result = nullptr;
  compute.run(
      [&](Compute::Graph& g) {
        // ggml's product contracts the innermost dimension of both sides: A goes in transposed (r
        // innermost), B as stored; the result has cols innermost, the stored layout of the weight.
        ta = ggml_new_tensor_2d(g.context, GGML_TYPE_F32, rank, cols);
        tb = ggml_new_tensor_2d(g.context, GGML_TYPE_F32, rank, rows);
        // Marking the inputs and the result tells the allocator to place the inputs up front and
        // not to reuse the result's memory before it is read.
        ggml_set_input(ta);
        ggml_set_input(tb);
        result = ggml_scale(g.context, ggml_mul_mat(g.context, ta, tb), scale);
        ggml_set_output(result);
        ggml_build_forward_expand(g.graph, result);
      },
      [&] {
        std::vector<float> at(static_cast<std::size_t>(rank * cols));
        for (std::int64_t r = 0; r < rank; ++r) {
          // Transposes A from row-major r x cols to r innermost. With rank 2 and 3 columns, the
          // value at row 1, column 0 moves from af[1 * 3 + 0] = af[3] to at[0 * 2 + 1] = at[1].
          for (std::int64_t c = 0; c < cols; ++c) at[c * rank + r] = af[r * cols + c];
        }
        ggml_backend_tensor_set(ta, at.data(), 0, at.size() * 4);
        ggml_backend_tensor_set(tb, bf.data(), 0, bf.size() * 4);
      },
      [&] { ggml_backend_tensor_get(result, out.data(), 0, out.size() * 4); });
  return Tensor::from_f32(std::move(out), {rows, cols});
}

}  // namespace ploven::local::tensorkit
