#pragma once
// The weights of the music models on libtorch: a store of named tensors (a memory-mapped safetensors
// file, or a map built by a loader that renames keys) read through a source positioned at a dotted key
// prefix. Every tensor is asked for with its exact shape; the first missing or mis-shaped tensor ends the
// load with AudioError's MusicTensor kind naming the key.
//
// Backend library only (includes ATen).

#include <ATen/ATen.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ploven::audio::music {

/// Where tensors come from. Immutable once built; shareable between threads.
class TensorStore {
 public:
  virtual ~TensorStore() = default;
  /// The tensor stored under the full `name` as 32-bit float, or none.
  virtual std::optional<at::Tensor> find(const std::string& name) const = 0;
  /// Whether a tensor is stored under the full `name` (without reading it).
  virtual bool has(const std::string& name) const = 0;
};

/// A safetensors file, memory-mapped: 32-bit float tensors are used in place (never written), 16-bit
/// ones converted on first request. Throws AudioError (MusicTensor) for a file that cannot be read.
std::shared_ptr<const TensorStore> open_safetensors_store(const std::filesystem::path& path);

/// Tensors held in memory under their full names.
std::shared_ptr<const TensorStore> map_store(std::map<std::string, at::Tensor> tensors);

/// A store read below a key prefix.
class WeightSource {
 public:
  WeightSource(std::shared_ptr<const TensorStore> store, std::string prefix = {})
      : store_(std::move(store)), prefix_(std::move(prefix)) {}

  /// The source of a child module: the prefix with "." and `segment` appended.
  WeightSource at(std::string_view segment) const;
  WeightSource at(std::size_t index) const { return at(std::to_string(index)); }

  /// The tensor `name` below the prefix with exactly `shape`. Throws AudioError (MusicTensor):
  /// "cannot find tensor {key}" or "shape mismatch for {key}, expected {shape}, got {shape}".
  at::Tensor get(std::string_view name, at::IntArrayRef shape) const;
  /// Whether `name` is stored below the prefix.
  bool contains(std::string_view name) const;

  const std::string& prefix() const noexcept { return prefix_; }
  std::string key(std::string_view name) const;

 private:
  std::shared_ptr<const TensorStore> store_;
  std::string prefix_;
};

/// A linear layer (weight (out, in), optional bias (out)).
struct Linear {
  at::Tensor weight;
  std::optional<at::Tensor> bias;
  static Linear load(const WeightSource& source, std::int64_t in, std::int64_t out, bool with_bias);
  at::Tensor forward(const at::Tensor& x) const;
};

/// A layer norm with weight and bias over the last axis.
struct LayerNorm {
  at::Tensor weight;
  at::Tensor bias;
  double eps = 1e-5;
  static LayerNorm load(const WeightSource& source, std::int64_t size, double eps = 1e-5);
  at::Tensor forward(const at::Tensor& x) const;
};

/// Runs `body`, turning libtorch's own errors into AudioError (MusicTensor) with their message.
template <class F>
decltype(auto) tensor_errors(F&& body);

/// "[a, b, c]".
std::string shape_text(at::IntArrayRef shape);

[[noreturn]] void rethrow_torch_error(const c10::Error& error);

template <class F>
decltype(auto) tensor_errors(F&& body) {
  try {
    return body();
  } catch (const c10::Error& error) {
    rethrow_torch_error(error);
  }
}

}  // namespace ploven::audio::music
