/*
 * Supplies named weight tensors to the music layers from either a mapped safetensors file or an
 * in-memory map, and builds the linear and normalisation layers from them. A layer's load asks a
 * WeightSource for a short name; the source puts its prefix in front, looks the full key up in the
 * shared store and compares the shape before handing the tensor over. Stores answer in 32-bit
 * float, whatever float width was stored. Failures to open, find, match or convert surface as
 * AudioError with the music tensor kind, so a load stops at the first bad tensor.
 */
#include "audio/music/library/weights.h"

#include <mutex>
#include <sstream>

#include "audio/error.h"
#include "local/torch/library/copy_parts.h"
#include "local/weights/weights.h"

namespace ploven::audio::music {

namespace {

class SafetensorsStore final : public TensorStore {
 public:
  // The file sits behind a shared pointer because tensors made over its mapping may outlive the
  // store.
  explicit SafetensorsStore(local::weights::SafetensorsFile file)
      : file_(std::make_shared<local::weights::SafetensorsFile>(std::move(file))) {}

  std::optional<at::Tensor> find(const std::string& name) const override {
    const local::weights::TensorView* view = file_->find(name);
    if (view == nullptr) return std::nullopt;
    std::vector<std::int64_t> shape(view->shape.begin(), view->shape.end());
    if (view->dtype == local::weights::DType::F32) {
      // The mapping stays alive as long as a tensor made from it does.
      auto keep = file_;
      // from_blob takes a mutable pointer, hence the cast; the bytes belong to the file mapping,
      // so nothing may write to the resulting tensor in place.
      void* data = const_cast<std::byte*>(view->bytes.data());
      return at::from_blob(data, shape, [keep](void*) {}, at::TensorOptions().dtype(at::kFloat));
    }
    // Held through the whole conversion, so two threads asking for the same 16-bit tensor convert
    // it once and the second gets the cached copy. The 32-bit path above returns before this and
    // needs no lock, as it leaves the cache alone.
    std::lock_guard lock(mutex_);
    auto cached = converted_.find(name);
    if (cached != converted_.end()) return cached->second;
    if (view->dtype != local::weights::DType::F16 && view->dtype != local::weights::DType::BF16) {
      throw AudioError::music_tensor("tensor '" + view->name + "' has dtype " +
                                     std::string(local::weights::dtype_name(view->dtype)) + ", not a float type");
    }
    // held once: the converted copy stays, the file's pages go a part at a time as it is made
    at::Tensor tensor = local::torch::copy_in_parts(
        view->bytes, view->dtype == local::weights::DType::F16 ? at::kHalf : at::kBFloat16, shape, at::kFloat,
        [this](std::span<const std::byte> part) { file_->release(part); });
    // Copying an at::Tensor shares its storage: the cache and all callers see one buffer, and an
    // in-place change by one would reach the rest.
    converted_.emplace(name, tensor);
    return tensor;
  }
  bool has(const std::string& name) const override { return file_->find(name) != nullptr; }

 private:
  std::shared_ptr<const local::weights::SafetensorsFile> file_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, at::Tensor> converted_;
};

class MapStore final : public TensorStore {
 public:
  explicit MapStore(std::map<std::string, at::Tensor> tensors) : tensors_(std::move(tensors)) {}
  std::optional<at::Tensor> find(const std::string& name) const override {
    auto found = tensors_.find(name);
    if (found == tensors_.end()) return std::nullopt;
    // Tensors already in 32-bit float come back sharing the map's storage; other types are
    // converted anew on each call. The map does not change after construction, so no lock is
    // needed.
    return found->second.to(at::kFloat);
  }
  bool has(const std::string& name) const override { return tensors_.contains(name); }

 private:
  std::map<std::string, at::Tensor> tensors_;
};

}  // namespace

std::shared_ptr<const TensorStore> open_safetensors_store(const std::filesystem::path& path) {
  try {
    return std::make_shared<SafetensorsStore>(local::weights::SafetensorsFile::open(path));
  } catch (const std::exception& error) {
    throw AudioError::music_tensor_of(error);
  }
}

std::shared_ptr<const TensorStore> map_store(std::map<std::string, at::Tensor> tensors) {
  return std::make_shared<MapStore>(std::move(tensors));
}

std::string shape_text(at::IntArrayRef shape) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << ']';
  return out.str();
}

void rethrow_torch_error(const c10::Error& error) { throw AudioError::music_tensor(error.what_without_backtrace()); }

WeightSource WeightSource::at(std::string_view segment) const { return WeightSource(store_, key(segment)); }

std::string WeightSource::key(std::string_view name) const {
  // Without a prefix the name is the whole key, with no leading dot. Otherwise "text_encoder" and
  // "shared.weight" join as "text_encoder.shared.weight".
  if (prefix_.empty()) return std::string(name);
  std::string full = prefix_;
  full += '.';
  full += name;
  return full;
}

// Asks has() rather than find(), so probing for an optional tensor converts nothing.
bool WeightSource::contains(std::string_view name) const { return store_->has(key(name)); }

at::Tensor WeightSource::get(std::string_view name, at::IntArrayRef shape) const {
  const std::string full = key(name);
  std::optional<at::Tensor> tensor = store_->find(full);
  if (!tensor) throw AudioError::music_tensor("cannot find tensor " + full);
  // Rank and each size must agree; nothing is broadcast or reshaped, so [16, 1] is refused where
  // [16] is expected.
  if (tensor->sizes() != shape) {
    throw AudioError::music_tensor("shape mismatch for " + full + ", expected " + shape_text(shape) + ", got " +
                                   shape_text(tensor->sizes()));
  }
  return *tensor;
}

Linear Linear::load(const WeightSource& source, std::int64_t in, std::int64_t out, bool with_bias) {
  Linear layer;
  // The stored order is the reverse of the parameters: in = 16 and out = 24 ask for [24, 16], the
  // layout at::linear multiplies by.
  layer.weight = source.get("weight", {out, in});
  // The caller decides whether there is a bias, not the file: with with_bias set, a missing one
  // ends the load.
  if (with_bias) layer.bias = source.get("bias", {out});
  return layer;
}

at::Tensor Linear::forward(const at::Tensor& x) const {
  return bias ? at::linear(x, weight, *bias) : at::linear(x, weight);
}

LayerNorm LayerNorm::load(const WeightSource& source, std::int64_t size, double eps) {
  return LayerNorm{source.get("weight", {size}), source.get("bias", {size}), eps};
}

at::Tensor LayerNorm::forward(const at::Tensor& x) const {
  // The normalised size is read from the weight, so the last axis of x must have that length or
  // libtorch throws.
  return at::layer_norm(x, {weight.size(0)}, weight, bias, eps);
}

}  // namespace ploven::audio::music
