#pragma once
// The causal language models fine-tuning trains, on libtorch (backend library only): the variable stores
// (`varmap` for LoRA pairs, `train_varmap` for every weight of a full fine-tune), the reader of a base
// model's safetensors shards, the LoRA projection, the Llama, Qwen2 and Mistral decoders and the loaders
// that build them from a base model's files.
//
// Every tensor error surfaces as TrainError: the builders' and forwards' as the tensor-library kind
// ("tensorkit error: {}"), a base model that cannot be opened as the model-load kind.

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "training/arch.h"

namespace ploven::training::lib {

/// The element type of a run's weights: bf16 under BF16 mixed precision, else f32.
at::ScalarType weight_dtype(bool bf16) noexcept;

/// A name-keyed store of trainable variables (tensors that record gradients), behind its own mutex. The
/// models hold the same tensors, so an optimiser update of a store's variable is what the next forward
/// uses. Iteration is in name order.
class VarStore {
 public:
  using Init = std::function<at::Tensor(at::IntArrayRef shape, at::ScalarType dtype, at::Device device)>;

  VarStore() = default;
  VarStore(const VarStore&) = delete;
  VarStore& operator=(const VarStore&) = delete;

  /// The variable `name`; when absent, created by `init` and made trainable. A present variable of
  /// another shape throws TrainError (tensor-library kind).
  at::Tensor get_or_create(const std::string& name, at::IntArrayRef shape, at::ScalarType dtype, at::Device device,
                           const Init& init);
  /// Stores `variable` (made trainable) under `name`, replacing one of that name.
  void insert(const std::string& name, at::Tensor variable);
  std::optional<at::Tensor> find(const std::string& name) const;
  /// Every (name, variable), in name order (shared tensors, not copies).
  std::vector<std::pair<std::string, at::Tensor>> named_variables() const;
  std::vector<at::Tensor> variables() const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, at::Tensor> variables_;
};

/// The variables of `varmap` whose names end in ".lora_A.weight" or ".lora_B.weight", in name order.
std::vector<at::Tensor> lora_trainable_vars(const VarStore& varmap);
/// Σ over the store's variables of the product of their dimensions (a 0-dimensional variable counts 1).
std::uint64_t count_trainable_params(const VarStore& store);

/// Kaiming-uniform with ReLU gain over fan-in (bound √(6 / shape[1])), drawn from libtorch's default
/// generator; and all zeros.
at::Tensor kaiming_uniform_init(at::IntArrayRef shape, at::ScalarType dtype, at::Device device);
at::Tensor zeros_init(at::IntArrayRef shape, at::ScalarType dtype, at::Device device);

/// The base model's safetensors shards, memory-mapped; a tensor is materialised in the run's dtype on
/// the device when it is asked for (an f32 tensor read as f32 stays inside the mapping).
class BaseWeights {
 public:
  /// Throws WeightsError (local/weights) when a file cannot be mapped or checked.
  BaseWeights(const std::vector<std::filesystem::path>& shards, at::ScalarType dtype, at::Device device);

  /// The tensor `name` with exactly `shape`: the mapped bytes themselves where they are already of the
  /// working type, else a copy (after which the tensor's pages of the mapping go). Throws TrainError
  /// (tensor-library kind) "cannot find tensor {name}" or "shape mismatch for {name}, expected [..], got [..]".
  at::Tensor get(const std::string& name, at::IntArrayRef shape) const;
  bool contains(const std::string& name) const;
  /// Gives tensor `name`'s pages of the mapping back (weights::MappedFile::release), for a tensor whose
  /// values now live elsewhere (a quantized copy). Nothing for an unknown name.
  void release_pages(const std::string& name) const noexcept;
  at::ScalarType dtype() const noexcept { return dtype_; }
  at::Device device() const noexcept { return device_; }

 private:
  struct Files;
  std::shared_ptr<const Files> files_;
  at::ScalarType dtype_;
  at::Device device_;
};

/// One projection of a decoder layer: y = x·Wᵀ (+ b), plus scale · (x·Aᵀ)·Bᵀ for a LoRA pair, with the
/// base product taken from a quantized matrix under a QLoRA kind.
class ProjLinear {
 public:
  enum class Variant : std::uint8_t { Plain, Lora, QLora };

  /// Plain.
  ProjLinear(at::Tensor weight, std::optional<at::Tensor> bias);
  /// LoRA over a frozen base: "lora_A.weight" (rank, in) Kaiming-uniform and "lora_B.weight" (out, rank)
  /// zero from `varmap` under `prefix` (reused when present); scale = alpha / rank in f32.
  static ProjLinear lora(at::Tensor weight, std::optional<at::Tensor> bias, std::uint64_t in, std::uint64_t out,
                         std::uint64_t rank, float alpha, VarStore& varmap, const std::string& prefix);
  /// QLoRA: the base weight quantized once (GGML Q4_0, Q4_K, Q5_0 or Q8_0 by `mode`), no bias; only the
  /// quantized blocks are kept. The base product runs GGML's dot kernels on those blocks (x's rows
  /// quantized to the kernel's partner type), and its gradient reaches x only. Throws TrainError
  /// "QLoraLinear: base_weight shape [..] != [out_dim=.., in_dim=..]" for a weight of other dims. Only
  /// the Llama builder makes these.
  static ProjLinear qlora(const at::Tensor& weight, std::uint64_t in, std::uint64_t out, std::uint64_t rank,
                          AdapterMode mode, float alpha, VarStore& varmap, const std::string& prefix);

  at::Tensor forward(const at::Tensor& x) const;

  Variant variant() const noexcept { return variant_; }
  float scale() const noexcept { return scale_; }
  const at::Tensor& weight() const noexcept { return weight_; }  // undefined for QLora
  const std::optional<at::Tensor>& bias() const noexcept { return bias_; }
  const at::Tensor& lora_a() const noexcept { return lora_a_; }
  const at::Tensor& lora_b() const noexcept { return lora_b_; }

  struct Quantized;
  /// x (.., in) · Wᵀ over the quantized matrix, as one autograd node.
  static at::Tensor quantized_product(const std::shared_ptr<const Quantized>& q, const at::Tensor& x);

 private:
  ProjLinear() = default;
  Variant variant_ = Variant::Plain;
  at::Tensor weight_;
  std::optional<at::Tensor> bias_;
  at::Tensor lora_a_, lora_b_;
  float scale_ = 0;
  std::shared_ptr<const Quantized> quantized_;
};

/// A trainable decoder of one architecture. Immutable after the build except through its variables.
class ArchModel {
 public:
  virtual ~ArchModel() = default;
  ArchTag kind() const noexcept { return spec_.kind; }
  const ArchSpec& spec() const noexcept { return spec_; }
  at::ScalarType dtype() const noexcept { return dtype_; }

  /// Token ids (batch, seq) of an integer type → logits (batch, seq, vocab_size), on the gradient graph:
  /// Llama's in f32, Qwen2's and Mistral's in the model dtype. Only the causal mask (and Mistral's
  /// sliding window) is applied: right-padded positions come after every real token and never reach
  /// them. Throws TrainError (tensor-library kind): ids not 2-D, a sequence longer than
  /// max_position_embeddings.
  virtual at::Tensor forward(const at::Tensor& ids) const = 0;
  /// The same logits computed without gradient recording (for the frozen reference model).
  at::Tensor forward_detached(const at::Tensor& ids) const;

 protected:
  ArchModel(ArchSpec spec, at::ScalarType dtype) : spec_(std::move(spec)), dtype_(dtype) {}
  ArchSpec spec_;
  at::ScalarType dtype_;
};

/// The builder by architecture: `spec.kind` picks Llama, Qwen2 or Mistral. In `Lora` (and QLoRA) mode the
/// projections whose short name is in lora.target_modules get a LoRA pair in `varmap`; in `FullFineTune`
/// every base weight becomes a variable of `train_varmap` under its base-model name (required there: the
/// process stops without it). Throws TrainError (tensor-library kind) for a missing or mis-shaped base
/// tensor, a head-count error or a refused QLoRA kind.
std::unique_ptr<ArchModel> build_architecture(const ArchSpec& spec, const BaseWeights& base, VarStore& varmap,
                                              const LoraSettings& lora, AdapterMode mode,
                                              VarStore* train_varmap = nullptr);
std::unique_ptr<ArchModel> build_llama(const ArchSpec& spec, const BaseWeights& base, VarStore& varmap,
                                       VarStore* train_varmap, const LoraSettings& lora, AdapterMode mode);
std::unique_ptr<ArchModel> build_qwen2(const ArchSpec& spec, const BaseWeights& base, VarStore& varmap,
                                       VarStore* train_varmap, const LoraSettings& lora, AdapterMode mode);
std::unique_ptr<ArchModel> build_mistral(const ArchSpec& spec, const BaseWeights& base, VarStore& varmap,
                                         VarStore* train_varmap, const LoraSettings& lora, AdapterMode mode);

/// The policy model of a LoRA run: `files` mapped in `dtype` ("safetensors mmap failed: {}", model-load
/// kind) and the architecture of files.spec built with LoRA pairs in `varmap`, its targets quantized
/// when lora.mode is a QLoRA kind (Llama only: the other builders refuse those kinds).
std::unique_ptr<ArchModel> load_lora_model(const ModelFiles& files, const LoraSettings& lora, at::ScalarType dtype,
                                           at::Device device, VarStore& varmap);
/// The frozen reference model (DPO, KTO): as load_lora_model with no LoRA target and a store of its own,
/// so it has no trainable variable; messages carry "reference " ("reference safetensors mmap failed: ...").
std::shared_ptr<const ArchModel> load_reference_model(const ModelFiles& files, const LoraSettings& lora,
                                                      at::ScalarType dtype, at::Device device);
/// A full fine-tune: every base weight copied into `train_varmap` as a variable. The parameter limit is
/// the caller's (check_full_finetune_size over count_trainable_params, after installing the model).
std::unique_ptr<ArchModel> load_full_model(const ModelFiles& files, const LoraSettings& lora, at::ScalarType dtype,
                                           at::Device device, VarStore& train_varmap);

/// exp(x − max) / Σ exp(x − max) over the last dimension, from differentiable operations.
at::Tensor softmax_last_dim(const at::Tensor& x);

}  // namespace ploven::training::lib
