// The variable stores, the base-weight reader, the projections and the loaders of the fine-tuning models.

#include "training/library/model.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <torch/csrc/autograd/custom_function.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "local/torch/library/copy_parts.h"
#include "local/weights/weights.h"
#include "platform/core/error.h"
#include "training/error.h"
#include "training/library/qlora_ggml.h"

namespace ploven::training::lib {

namespace weights = ploven::local::weights;

namespace {

std::string dims_text(at::IntArrayRef dims) { return format_dims(std::vector<std::int64_t>(dims.begin(), dims.end())); }

// Marked noreturn so that a catch block ending in this call needs no return value, as in
// get_or_create and BaseWeights::get. The c10 backtrace is left out, so only the message reaches
// the TrainError.
[[noreturn]] void throw_tensor(const c10::Error& e) { throw TrainError::tensorkit(e.what_without_backtrace()); }

}  // namespace

at::ScalarType weight_dtype(bool bf16) noexcept { return bf16 ? at::kBFloat16 : at::kFloat; }

// ---- variable stores ----

at::Tensor VarStore::get_or_create(const std::string& name, at::IntArrayRef shape, at::ScalarType dtype,
                                   at::Device device, const Init& init) {
  // The lock is held across lookup, init and insertion, so two threads asking for the same new
  // name end up with one shared variable instead of two.
  std::lock_guard lock(mutex_);
  if (const auto found = variables_.find(name); found != variables_.end()) {
    // An existing name is reused only if its shape matches exactly. The dtype, device and init
    // arguments play no part in that case.
    if (found->second.sizes() != shape) {
      throw TrainError::tensorkit("shape mismatch for " + name + ", expected " + dims_text(shape) + ", got " +
                                  dims_text(found->second.sizes()));
    }
    return found->second;
  }
  at::Tensor variable;
  try {
    // Detaching first makes the variable a graph leaf, which is where autograd accumulates
    // gradients. If init fails, the throw comes before the emplace and the store keeps no entry.
    variable = init(shape, dtype, device).detach().set_requires_grad(true);
  } catch (const c10::Error& e) {
    throw_tensor(e);
  }
  // The stored tensor and the returned one are handles to the same storage, so an in-place update
  // through the store is seen by the projection that asked for the variable.
  variables_.emplace(name, variable);
  return variable;
}

// Unlike get_or_create, this replaces whatever the name held, without a shape check. A projection
// that already took the earlier tensor goes on using it.
void VarStore::insert(const std::string& name, at::Tensor variable) {
  // The detached handle shares storage with the caller's tensor but leaves the caller's own
  // requires_grad flag as it was.
  if (!variable.requires_grad()) variable = variable.detach().set_requires_grad(true);
  std::lock_guard lock(mutex_);
  variables_.insert_or_assign(name, std::move(variable));
}

std::optional<at::Tensor> VarStore::find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  // Returns a handle rather than a reference into the map, so the result stays valid after the
  // lock is released and the entry is replaced.
  return found->second;
}

std::vector<std::pair<std::string, at::Tensor>> VarStore::named_variables() const {
  std::lock_guard lock(mutex_);
  return {variables_.begin(), variables_.end()};
}

std::vector<at::Tensor> VarStore::variables() const {
  std::lock_guard lock(mutex_);
  std::vector<at::Tensor> out;
  out.reserve(variables_.size());
  for (const auto& [name, variable] : variables_) out.push_back(variable);
  return out;
}

std::size_t VarStore::size() const {
  std::lock_guard lock(mutex_);
  return variables_.size();
}

std::vector<at::Tensor> lora_trainable_vars(const VarStore& varmap) {
  std::vector<at::Tensor> out;
  for (auto& [name, variable] : varmap.named_variables()) {
    // named_variables returns a snapshot, so moving out of it leaves the handles in the store
    // intact.
    if (is_lora_variable_name(name)) out.push_back(std::move(variable));
  }
  return out;
}

std::uint64_t count_trainable_params(const VarStore& store) {
  std::uint64_t total = 0;
  for (const auto& [name, variable] : store.named_variables()) {
    // Starting at 1 makes a zero-dimensional variable count as one parameter, while a dimension of
    // 0 brings the count to 0. A pair of shapes {8, 512} and {512, 8} gives 4096 + 4096 = 8192.
    std::uint64_t count = 1;
    for (const auto dim : variable.sizes()) count *= static_cast<std::uint64_t>(dim);
    total += count;
  }
  return total;
}

at::Tensor kaiming_uniform_init(at::IntArrayRef shape, at::ScalarType dtype, at::Device device) {
  // For a matrix of {rank, in} the fan-in is the second dimension, the input width. A
  // one-dimensional shape uses its only length, and the shape must have at least one dimension.
  const double fan_in = shape.size() >= 2 ? static_cast<double>(shape[1]) : static_cast<double>(shape[0]);
  // This equals sqrt(6 / fan_in): a fan-in of 600 gives a bound of 0.1.
  const double bound = std::sqrt(3.0) * (std::sqrt(2.0) / std::sqrt(fan_in));
  // Values are drawn in f32 and converted afterwards, so a narrower dtype only rounds the samples.
  return at::empty(shape, at::TensorOptions().dtype(at::kFloat).device(device)).uniform_(-bound, bound).to(dtype);
}

at::Tensor zeros_init(at::IntArrayRef shape, at::ScalarType dtype, at::Device device) {
  return at::zeros(shape, at::TensorOptions().dtype(dtype).device(device));
}

// ---- base weights ----

struct BaseWeights::Files {
  weights::SafetensorsSet set;
};

BaseWeights::BaseWeights(const std::vector<std::filesystem::path>& shards, at::ScalarType dtype, at::Device device)
    : files_(std::make_shared<const Files>(Files{weights::SafetensorsSet::open(shards)})), dtype_(dtype),
      device_(device) {}

bool BaseWeights::contains(const std::string& name) const { return files_->set.contains(name); }

void BaseWeights::release_pages(const std::string& name) const noexcept {
  // An unknown name is ignored, which suits a noexcept call that only gives memory back.
  if (const weights::TensorView* view = files_->set.find(name)) files_->set.release(*view);
}

at::Tensor BaseWeights::get(const std::string& name, at::IntArrayRef shape) const {
  const weights::TensorView* view = files_->set.find(name);
  if (view == nullptr) throw TrainError::tensorkit("cannot find tensor " + name);
  std::vector<std::int64_t> dims(view->shape.begin(), view->shape.end());
  // Shapes must agree dimension by dimension; an equal element count is not enough, and nothing is
  // reshaped or transposed here.
  if (at::IntArrayRef(dims) != shape) {
    throw TrainError::tensorkit("shape mismatch for " + name + ", expected " + dims_text(shape) + ", got " +
                                format_dims(dims));
  }
  at::ScalarType stored;
  switch (view->dtype) {
    case weights::DType::F32: stored = at::kFloat; break;
    case weights::DType::F16: stored = at::kHalf; break;
    case weights::DType::BF16: stored = at::kBFloat16; break;
    case weights::DType::F64: stored = at::kDouble; break;
    default:
      throw TrainError::tensorkit("unsupported dtype " + std::string(weights::dtype_name(view->dtype)) +
                                  " for tensor " + name);
  }
  try {
    // The mapping is read-only and stays alive as long as a tensor over it does.
    auto keep = files_;
    void* data = const_cast<std::byte*>(view->bytes.data());
    // from_blob does not own its memory. The deleter therefore captures a share of files_ and
    // drops it when the tensor's storage is freed, which keeps the mapping valid until then.
    at::Tensor mapped = at::from_blob(
        data, dims, [keep](void*) mutable { keep.reset(); }, at::TensorOptions().dtype(stored));
    // A tensor may start at any byte offset in the file. An f32 tensor at an address with
    // remainder 2 modulo 4, for example, cannot be used in place as floats.
    const bool aligned = reinterpret_cast<std::uintptr_t>(data) % at::elementSize(stored) == 0;
    // With the wanted dtype, alignment and device, the tensor is handed out without a copy. It
    // then lies over the read-only mapping, so callers must not modify the result in place.
    if (stored == dtype_ && aligned && device_.is_cpu()) return mapped;
    if (device_.is_cpu()) {
      // held once: the copy stays, the file's pages go a part at a time as it is made
      return local::torch::copy_in_parts(view->bytes, stored, dims, dtype_,
                                         [this](std::span<const std::byte> part) { files_->set.release(part); });
    }
    // Reached only for a device other than the CPU. An unaligned view is first cloned into memory
    // the tensor library allocates, then moved and converted in one step.
    at::Tensor copy = (aligned ? mapped : mapped.clone()).to(device_, dtype_);
    files_->set.release(*view);  // held once: the copy stays, the file's pages go
    return copy;
  } catch (const c10::Error& e) {
    throw_tensor(e);
  }
}

// ---- projections ----

namespace {

// A LoRA layer's trainable A (kaiming-uniform) and B (zero) matrices, created or found in `varmap`.
std::pair<at::Tensor, at::Tensor> lora_pair(std::uint64_t in, std::uint64_t out, std::uint64_t rank,
                                            at::ScalarType dtype, at::Device device, VarStore& varmap,
                                            const std::string& prefix) {
  // With in = 512, out = 256 and rank = 8, A is {8, 512} and B is {256, 8}, so applying A and then
  // B takes 512 features to 8 and then to 256. Calling again with the same prefix and sizes
  // returns the same two variables.
  const auto r = static_cast<std::int64_t>(rank);
  at::Tensor a = varmap.get_or_create(prefix + ".lora_A.weight", {r, static_cast<std::int64_t>(in)}, dtype, device,
                                      kaiming_uniform_init);
  // B starts at zero, so a newly created adapter adds nothing and the projection first gives
  // exactly its base output.
  at::Tensor b = varmap.get_or_create(prefix + ".lora_B.weight", {static_cast<std::int64_t>(out), r}, dtype, device,
                                      zeros_init);
  return {std::move(a), std::move(b)};
}

}  // namespace

ProjLinear::ProjLinear(at::Tensor weight, std::optional<at::Tensor> bias)
    : weight_(std::move(weight)), bias_(std::move(bias)) {}

ProjLinear ProjLinear::lora(at::Tensor weight, std::optional<at::Tensor> bias, std::uint64_t in, std::uint64_t out,
                            std::uint64_t rank, float alpha, VarStore& varmap, const std::string& prefix) {
  ProjLinear p(std::move(weight), std::move(bias));
  p.variant_ = Variant::Lora;
  // The adapters take the dtype and device of the base weight, because forward feeds the same x to
  // both and adds the results.
  const auto dtype = p.weight_.scalar_type();
  const auto device = p.weight_.device();
  std::tie(p.lora_a_, p.lora_b_) = lora_pair(in, out, rank, dtype, device, varmap, prefix);
  // Alpha 16 with rank 8 gives a scale of 2. The rank must not be zero.
  p.scale_ = alpha / static_cast<float>(rank);
  return p;
}

namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// x · Wᵀ for x of (n, cols) f32 rows: each row of x quantized to the matrix's dot type, then one GGML dot
// kernel call per (row of x, row of W), the matrix rows split over the training threads.
at::Tensor quantized_forward(const QuantizedMatrix& w, const at::Tensor& x) {
  const auto n = x.size(0);
  const auto cols = static_cast<std::int64_t>(w.cols);
  ActivationRows rows = activation_rows(w, static_cast<std::uint64_t>(n));
  const float* xp = x.data_ptr<float>();
  // Each index quantizes its own row of x into its own slot of rows. This loop has to finish
  // before the dot products below, which read all the slots.
  at::parallel_for(0, n, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) quantize_activation(w, xp + i * cols, rows, static_cast<std::uint64_t>(i));
  });
  at::Tensor y = at::empty({n, static_cast<std::int64_t>(w.rows)}, at::TensorOptions().dtype(at::kFloat));
  float* yp = y.data_ptr<float>();
  // The grain is the number of matrix rows that make up about 65536 multiplications: n = 4 and
  // cols = 1024 give 16. Small products thus stay on one thread, and the inner max avoids dividing
  // by zero when x has no rows.
  const std::int64_t grain = std::max<std::int64_t>(1, (std::int64_t{1} << 16) / std::max<std::int64_t>(1, n * cols));
  // Splitting over matrix rows rather than rows of x keeps the work parallel even when n is 1.
  // Matrix row r produces column r of y.
  at::parallel_for(0, static_cast<std::int64_t>(w.rows), grain, [&](std::int64_t begin, std::int64_t end) {
    dot_rows(w, rows, static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end), yp);
  });
  return y;
}

// grad_y (n, rows) · W: the matrix read back a block of rows at a time into one small buffer.
at::Tensor quantized_backward(const QuantizedMatrix& w, const at::Tensor& grad_y) {
  const auto cols = static_cast<std::int64_t>(w.cols);
  const auto total = static_cast<std::int64_t>(w.rows);
  // A block holds about 65536 values, at least one row and at most the whole matrix. With cols =
  // 1024 and 1000 rows the block is 64 rows, giving 15 full blocks and a last one of 40. The
  // matrix needs at least one row for the clamp to be valid.
  const std::int64_t block = std::clamp<std::int64_t>((std::int64_t{1} << 16) / std::max<std::int64_t>(1, cols), 1, total);
  at::Tensor grad_x = at::zeros({grad_y.size(0), cols}, at::TensorOptions().dtype(at::kFloat));
  at::Tensor scratch = at::empty({block, cols}, at::TensorOptions().dtype(at::kFloat));
  for (std::int64_t begin = 0; begin < total; begin += block) {
    const std::int64_t len = std::min(block, total - begin);
    dequantize_row_range(w, static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(begin + len),
                         scratch.data_ptr<float>());
    // Adds this block's share, the matching columns of grad_y times the block's rows, so the sum
    // over blocks is the full product; this is why grad_x starts at zero. The scratch is narrowed
    // to len because after a short last block its tail still holds rows of the previous one.
    grad_x.addmm_(grad_y.narrow(1, begin, len), scratch.narrow(0, 0, len));
  }
  return grad_x;
}

// Keeps a projection's quantized matrix alive for as long as a graph node refers to it.
struct MatrixCapsule : torch::CustomClassHolder {
  explicit MatrixCapsule(std::shared_ptr<const QuantizedMatrix> m) : matrix(std::move(m)) {}
  std::shared_ptr<const QuantizedMatrix> matrix;
};

// The base product of a QLoRA projection as one autograd node: the gradient reaches x, never the
// frozen matrix.
struct QuantizedProduct : torch::autograd::Function<QuantizedProduct> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, std::shared_ptr<const QuantizedMatrix> matrix) {
    const QuantizedMatrix& w = *matrix;
    // saved_data stores IValues, so the shared_ptr travels inside a capsule. The reference w was
    // taken before the move and stays valid because the capsule now owns a share of the matrix.
    ctx->saved_data["matrix"] = c10::IValue::make_capsule(c10::make_intrusive<MatrixCapsule>(std::move(matrix)));
    ctx->saved_data["shape"] = x.sizes().vec();
    ctx->saved_data["dtype"] = x.scalar_type();
    // All leading dimensions are folded into rows: (2, 5, cols) becomes (10, cols). The data must
    // be contiguous f32 because quantized_forward steps through it by raw pointer.
    const at::Tensor flat = x.detach().reshape({-1, static_cast<std::int64_t>(w.cols)}).to(at::kFloat).contiguous();
    std::vector<std::int64_t> shape = x.sizes().vec();
    shape.back() = static_cast<std::int64_t>(w.rows);
    return quantized_forward(w, flat).view(shape).to(x.scalar_type());
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    const auto capsule = c10::static_intrusive_pointer_cast<MatrixCapsule>(ctx->saved_data["matrix"].toCapsule());
    const QuantizedMatrix& w = *capsule->matrix;
    const at::Tensor g = grads[0].reshape({-1, static_cast<std::int64_t>(w.rows)}).to(at::kFloat).contiguous();
    // Uses the dequantized matrix and passes the gradient straight through the rounding of x done
    // in forward. The result goes back to the shape and dtype of x, as autograd expects.
    at::Tensor grad_x = quantized_backward(w, g)
                            .view(ctx->saved_data["shape"].toIntVector())
                            .to(ctx->saved_data["dtype"].toScalarType());
    // One entry per argument of forward; the undefined tensor stands for the matrix, which gets no
    // gradient.
    return {grad_x, at::Tensor()};
  }
};

}  // namespace

struct ProjLinear::Quantized {
  std::shared_ptr<const QuantizedMatrix> matrix;
};

at::Tensor ProjLinear::quantized_product(const std::shared_ptr<const Quantized>& q, const at::Tensor& x) {
  const QuantizedMatrix& w = *q->matrix;
  // Checked here because the reshape to rows of cols values could otherwise succeed on wrong
  // input: (4, 6) with cols = 8 holds 24 values and would be read as 3 rows.
  if (x.dim() < 1 || x.size(-1) != static_cast<std::int64_t>(w.cols)) {
    throw TrainError::tensorkit("QLoraLinear: input " + dims_text(x.sizes()) + " does not end in in_dim=" +
                                std::to_string(w.cols));
  }
  if (!x.device().is_cpu()) throw TrainError::tensorkit("QLoraLinear: the quantized product runs on the CPU only");
  return QuantizedProduct::apply(x, q->matrix);
}

ProjLinear ProjLinear::qlora(const at::Tensor& weight, std::uint64_t in, std::uint64_t out, std::uint64_t rank,
                             AdapterMode mode, float alpha, VarStore& varmap, const std::string& prefix) {
  const auto sizes = weight.sizes();
  if (sizes.size() != 2 || sizes[0] != static_cast<std::int64_t>(out) || sizes[1] != static_cast<std::int64_t>(in)) {
    throw TrainError::tensorkit("QLoraLinear: base_weight shape " + dims_text(sizes) + " != [out_dim=" +
                                std::to_string(out) + ", in_dim=" + std::to_string(in) + "]");
  }
  // Modes other than the three listed below are quantized as Q8_0.
  QuantKind kind = QuantKind::Q8_0;
  switch (mode) {
    case AdapterMode::QLoraQ4_0: kind = QuantKind::Q4_0; break;
    case AdapterMode::QLoraQ4K: kind = QuantKind::Q4_K; break;
    case AdapterMode::QLoraQ5_0: kind = QuantKind::Q5_0; break;
    default: kind = QuantKind::Q8_0; break;
  }
  // The quantizer reads one flat run of row-major f32 values. A weight that is already contiguous
  // f32 is used without a copy, and the projection itself keeps only the quantized form.
  const at::Tensor f32 = weight.detach().to(at::kFloat).contiguous();
  ProjLinear p;
  p.variant_ = Variant::QLora;
  try {
    p.quantized_ = std::make_shared<const Quantized>(Quantized{std::make_shared<const QuantizedMatrix>(
        quantize_rows(kind, {f32.data_ptr<float>(), static_cast<std::size_t>(f32.numel())}, out, in))});
  } catch (const Error& e) {
    throw TrainError::tensorkit(e.what());
  }
  // Taken from the original weight rather than the f32 copy, so the adapters match the model's
  // dtype while the base product is returned in the dtype of x.
  const auto dtype = weight.scalar_type();
  const auto device = weight.device();
  std::tie(p.lora_a_, p.lora_b_) = lora_pair(in, out, rank, dtype, device, varmap, prefix);
  p.scale_ = alpha / static_cast<float>(rank);
  return p;
}

at::Tensor ProjLinear::forward(const at::Tensor& x) const {
  switch (variant_) {
    case Variant::Plain: return at::linear(x, weight_, bias_ ? *bias_ : at::Tensor());
    case Variant::Lora: {
      const at::Tensor base = at::linear(x, weight_, bias_ ? *bias_ : at::Tensor());
      // Applying A and then B avoids forming the full B·A matrix: for 512 by 512 and rank 8 that
      // is 8192 adapter entries instead of 262144.
      const at::Tensor low = at::linear(at::linear(x, lora_a_), lora_b_);
      return at::add(base, low, static_cast<double>(scale_));
    }
    case Variant::QLora: {
      // This variant has no bias, since qlora takes none. Gradients reach x through both terms,
      // but among the weights only A and B receive them.
      const at::Tensor base = quantized_product(quantized_, x);
      const at::Tensor low = at::linear(at::linear(x, lora_a_), lora_b_);
      return at::add(base, low, static_cast<double>(scale_));
    }
  }
  return {};
}

at::Tensor ArchModel::forward_detached(const at::Tensor& ids) const {
  // No graph is recorded during the pass, which saves the memory of its intermediate results. The
  // detach also covers a result that already required gradients by itself.
  at::NoGradGuard no_grad;
  return forward(ids).detach();
}

at::Tensor softmax_last_dim(const at::Tensor& x) {
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow for finite input.
  // For 1000 and 1001, whose f32 exponentials are infinite, the shifted values -1 and 0 give about
  // 0.269 and 0.731.
  const at::Tensor max = std::get<0>(x.max(-1, /*keepdim=*/true));
  const at::Tensor e = (x - max).exp();
  return e / e.sum(-1, /*keepdim=*/true);
}

std::unique_ptr<ArchModel> build_architecture(const ArchSpec& spec, const BaseWeights& base, VarStore& varmap,
                                              const LoraSettings& lora, AdapterMode mode, VarStore* train_varmap) {
  if (mode == AdapterMode::FullFineTune && train_varmap == nullptr) fatal("FullFineTune requires train_varmap; got None");
  try {
    // There is no default case: a kind matching none of these leaves the switch and reaches the
    // throw at the end.
    switch (spec.kind) {
      case ArchTag::Qwen2: return build_qwen2(spec, base, varmap, train_varmap, lora, mode);
      case ArchTag::Llama: return build_llama(spec, base, varmap, train_varmap, lora, mode);
      case ArchTag::Mistral: return build_mistral(spec, base, varmap, train_varmap, lora, mode);
    }
  } catch (const c10::Error& e) {
    throw_tensor(e);
  }
  throw TrainError::tensorkit("unknown architecture");
}

// ---- loaders ----

namespace {

std::unique_ptr<BaseWeights> open_weights(const ModelFiles& files, at::ScalarType dtype, at::Device device,
                                          const char* prefix) {
  try {
    return std::make_unique<BaseWeights>(files.shards, dtype, device);
  } catch (const weights::WeightsError& e) {
    // The prefix tells apart a failure on the reference model's files from one on the trained
    // model's.
    throw TrainError::model_load(std::string(prefix) + "safetensors mmap failed: " + e.what());
  }
}

}  // namespace

std::unique_ptr<ArchModel> load_lora_model(const ModelFiles& files, const LoraSettings& lora, at::ScalarType dtype,
                                           at::Device device, VarStore& varmap) {
  const auto base = open_weights(files, dtype, device, "");
  // A mode that is not a QLoRA one is built as plain LoRA, whatever the settings say. The base
  // object is destroyed on return, but tensors lying over the mapping keep it alive themselves.
  return build_architecture(files.spec, *base, varmap, lora, is_qlora(lora.mode) ? lora.mode : AdapterMode::Lora);
}

std::shared_ptr<const ArchModel> load_reference_model(const ModelFiles& files, const LoraSettings& lora,
                                                      at::ScalarType dtype, at::Device device) {
  const auto base = open_weights(files, dtype, device, "reference ");
  // The store is local, so variables created during this build never enter a caller's store and
  // cannot be picked up for training from there.
  VarStore fresh;
  LoraSettings frozen = lora;
  // Cleared on a copy, so the caller's settings still list their target modules for the trained
  // model.
  frozen.target_modules.clear();
  return build_architecture(files.spec, *base, fresh, frozen, AdapterMode::Lora);
}

std::unique_ptr<ArchModel> load_full_model(const ModelFiles& files, const LoraSettings& lora, at::ScalarType dtype,
                                           at::Device device, VarStore& train_varmap) {
  const auto base = open_weights(files, dtype, device, "");
  // The same store serves as both the general and the trainable one, which also meets the non-null
  // requirement that build_architecture sets for this mode.
  return build_architecture(files.spec, *base, train_varmap, lora, AdapterMode::FullFineTune, &train_varmap);
}

}  // namespace ploven::training::lib
