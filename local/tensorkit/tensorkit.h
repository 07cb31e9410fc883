#pragma once
// tensorkit: the tensor layer of the local models, on ggml's CPU backend. Host tensors (`Tensor`, a
// plain value in one of the element types), weights held for a model (`WeightStore`, one backend
// buffer), and graphs run with an explicit thread count (`Compute`). ggml itself is the llama.cpp
// tree's, the one ggml of the process.
//
// Concurrency: a Tensor and a built WeightStore are immutable and may be read from any thread; a
// Compute runs one graph at a time (its owner serialises use).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/pool_policy.h"

namespace ploven::local::weights {
enum class DType : std::uint8_t;
}  // namespace ploven::local::weights

struct ggml_context;
struct ggml_tensor;
struct ggml_cgraph;
struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_gallocr;
struct ggml_threadpool;

namespace ploven::local::tensorkit {

/// A failure of a tensor operation: `what()` names the operation and the reason.
class TensorError : public Error {
 public:
  using Error::Error;
};

/// Element types: the float types of weights and activations, the token-id type, and any ggml type
/// (quantized blocks of a GGUF file) by its number.
enum class DType : std::uint8_t { F32, F16, BF16, U32, Ggml };

std::string_view dtype_name(DType dtype) noexcept;

/// The thread count of ggml graphs when none is given: pool::default_threads(), min(8, usable CPUs / 2).
unsigned default_threads() noexcept;

/// The type of a stored tensor's float elements (a safetensors F32, F16 or BF16). Throws TensorError for
/// the others.
DType stored_float_type(weights::DType stored);

/// `bytes`, values of the float type `from` (F32, F16 or BF16), as values of the float type `to`, through
/// floats. Throws TensorError.
std::vector<std::byte> convert_floats(DType from, std::span<const std::byte> bytes, DType to);

/// A dense host tensor, row-major (outermost dimension first). A plain value.
class Tensor {
 public:
  Tensor() = default;
  static Tensor from_f32(std::vector<float> values, std::vector<std::int64_t> shape);
  /// Token ids as a one-dimensional U32 tensor.
  static Tensor from_ids(std::span<const std::uint32_t> ids);
  /// Raw bytes of `dtype` (F32, F16 or BF16). Throws TensorError when the size does not match.
  static Tensor from_bytes(DType dtype, std::span<const std::byte> bytes, std::vector<std::int64_t> shape);

  DType dtype() const noexcept { return dtype_; }
  const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
  std::int64_t elements() const noexcept;
  std::span<const std::byte> bytes() const noexcept { return bytes_; }

  /// A leading dimension of size 1 added.
  Tensor unsqueeze() const;
  /// The leading dimension removed; throws TensorError unless it has size 1.
  Tensor squeeze() const;
  /// The same values in `dtype` (float types only). Throws TensorError.
  Tensor to_dtype(DType dtype) const;
  /// The values as floats (float types only). Throws TensorError.
  std::vector<float> to_f32() const;
  /// The values of a U32 tensor.
  std::vector<std::uint32_t> to_ids() const;
  /// Element-wise sum with a tensor of the same shape, in this tensor's type. Throws TensorError.
  Tensor add(const Tensor& other) const;

 private:
  DType dtype_ = DType::F32;
  std::vector<std::int64_t> shape_;
  std::vector<std::byte> bytes_;
};

/// ggml's CPU backend with a configured number of threads: the most a graph uses. Each run takes its
/// count from the pool policy (platform/core/pool_policy.h): capped by the width of the models on the
/// backend, and lower while the machine is loaded.
class Backend {
 public:
  /// `threads` 0: default_threads().
  explicit Backend(unsigned threads = 0);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  ggml_backend* get() const noexcept { return backend_; }
  /// The configured count.
  unsigned threads() const noexcept { return threads_; }
  /// Records the width of the widest product a model on this backend computes for one row at a time (a
  /// language model's decoding step: its output head, a score per token of the vocabulary); the widest
  /// one caps the threads. A backend without a width (batches of many rows) is not capped.
  void add_width(std::uint64_t width) noexcept;
  std::uint64_t width() const noexcept { return width_; }
  /// The threads of the graph about to run: those of the live ThreadScope, else the policy's now.
  unsigned run_threads();
  /// Sets the threads of the next graphs to `threads` (at least 1), for a caller that decides them.
  void apply_threads(unsigned threads);

  /// Keeps the backend's worker threads alive from graph to graph while it lives (one generation):
  /// without it each graph starts and joins its threads. Its thread count and its threads' polling
  /// are decided once, when it starts, and its threads count as a run in flight (pool::RunningThreads)
  /// for the runs decided beside it. One at a time per backend.
  class ThreadScope {
   public:
    explicit ThreadScope(Backend& backend);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

   private:
    Backend& backend_;
    ::ggml_threadpool* pool_;
    pool::RunningThreads running_;
  };

 private:
  ggml_backend* backend_;
  unsigned threads_;
  std::uint64_t width_ = 0;
  unsigned scoped_threads_ = 0;  // of the live ThreadScope; 0: none
  unsigned applied_threads_ = 0;
};

/// Named tensors held for a model in backend buffers. Declared first (name, type, ggml shape), then
/// allocated at once, then filled. Matrices that only ever feed a product may go to the CPU's repacked
/// layout (interleaved blocks for the SIMD kernels), as llama.cpp places them.
class WeightStore {
 public:
  explicit WeightStore(std::size_t max_tensors);
  ~WeightStore();
  WeightStore(const WeightStore&) = delete;
  WeightStore& operator=(const WeightStore&) = delete;

  /// Declares a tensor; `ne` in ggml order (innermost first), `ggml_type` a ggml type number.
  /// `product_only`: the tensor is used only as the weight of matrix products, so it may be repacked.
  ggml_tensor* declare(const std::string& name, int ggml_type, std::span<const std::int64_t> ne, bool product_only = false);
  /// Reserves the buffer of every declared tensor. Throws TensorError.
  void allocate(ggml_backend* backend);
  /// Copies `bytes` (exactly the tensor's size) into a declared, allocated tensor. Throws TensorError.
  void fill(ggml_tensor* tensor, std::span<const std::byte> bytes);
  /// Fills `tensor` from its element `first` on with `stored`: values of the float type `from` converted to
  /// the tensor's float type, or (`from` Ggml) bytes of the tensor's own type, whole rows. It goes a part at
  /// a time (files::for_each_copy_part) and calls `copied` with each part of `stored` once it is in the
  /// tensor, where a loader gives the part's pages of its mapped file back; a repacked tensor takes its
  /// values at once (`first` 0, `stored` all of them). Throws TensorError.
  void fill_from(ggml_tensor* tensor, std::int64_t first, DType from, std::span<const std::byte> stored,
                 const std::function<void(std::span<const std::byte>)>& copied);
  ggml_tensor* find(std::string_view name) const noexcept;
  /// Whether a declared, allocated tensor went to the repacked layout (it takes its values at once).
  bool repacked(const ggml_tensor* tensor) const noexcept;
  std::size_t bytes() const noexcept;

 private:
  ggml_context* context_;
  ggml_context* repack_context_;
  ggml_backend_buffer* buffer_ = nullptr;
  ggml_backend_buffer* repack_buffer_ = nullptr;
  bool allocated_ = false;
  std::map<std::string, ggml_tensor*, std::less<>> tensors_;
};

/// Runs graphs on a backend: each call builds a graph in a fresh metadata context, places its
/// intermediate tensors in a reused compute buffer, and computes it.
class Compute {
 public:
  explicit Compute(std::shared_ptr<Backend> backend, std::size_t max_nodes = 8192);
  ~Compute();
  Compute(const Compute&) = delete;
  Compute& operator=(const Compute&) = delete;

  struct Graph {
    ggml_context* context;
    ggml_cgraph* graph;
  };
  /// `build` adds nodes to the graph (ggml_build_forward_expand); `set_inputs` is called once the
  /// graph's tensors have memory, to write the input tensors; `read` reads outputs after the run.
  /// Throws TensorError.
  void run(const std::function<void(Graph&)>& build, const std::function<void()>& set_inputs,
           const std::function<void()>& read);

  Backend& backend() const noexcept { return *backend_; }

 private:
  std::shared_ptr<Backend> backend_;
  std::size_t max_nodes_;
  std::vector<std::byte> meta_;
  ggml_gallocr* allocator_;
};

/// A graph built once and run many times on one backend: its nodes, its metadata context and its
/// compute buffer stay from run to run, so that repeated runs of one shape skip building, planning and
/// allocating. Not thread-safe: one run at a time.
class BuiltGraph {
 public:
  /// `build` adds nodes to the graph (ggml_build_forward_expand); the graph's memory is placed at once.
  /// Throws TensorError.
  BuiltGraph(std::shared_ptr<Backend> backend, const std::function<void(Compute::Graph&)>& build,
             std::size_t max_nodes = 8192);
  ~BuiltGraph();
  BuiltGraph(const BuiltGraph&) = delete;
  BuiltGraph& operator=(const BuiltGraph&) = delete;

  /// Writes the inputs, computes on `threads` threads (0: the backend's run_threads()), reads the
  /// outputs. Throws TensorError.
  void run(const std::function<void()>& set_inputs, const std::function<void()>& read, unsigned threads = 0);
  /// The bytes of its compute buffer.
  std::size_t buffer_bytes() const noexcept;

 private:
  std::shared_ptr<Backend> backend_;
  std::vector<std::byte> meta_;
  ggml_context* context_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_gallocr* allocator_ = nullptr;
};

/// The ggml type of a float DType (F32, F16, BF16).
int ggml_type_of(DType dtype);

/// (B × A) × scale for the low-rank factors B (rows × r) and A (r × cols), both F32, computed on
/// `compute`'s backend in F32. Throws TensorError (mismatched inner dimensions).
Tensor low_rank_product(Compute& compute, const Tensor& b, const Tensor& a, float scale);

}  // namespace ploven::local::tensorkit
