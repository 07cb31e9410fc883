/*
 * Turns a safetensors checkpoint into a network that callers use with plain float vectors. The
 * factory first indexes the file under rewritten names, then lets the component loaders pull the
 * tensors they want, which is when bytes are read and converted. The resulting network copies its
 * inputs into tensors, computes in the chosen type and copies f32 values back out. Tensors used in
 * place share ownership of the mapped file, so it can outlive the store. The load report is filled
 * along the way, by the store first and the network builder second.
 */
#include "audio/music/library/stable_audio_library.h"

#include <c10/core/InferenceMode.h>

#include <cstring>
#include <map>
#include <optional>

#include "audio/error.h"
#include "audio/music/library/dit.h"
#include "audio/music/library/oobleck.h"
#include "audio/music/library/t5_encoder.h"
#include "local/torch/entry.h"
#include "local/torch/library/copy_parts.h"
#include "local/weights/weights.h"

namespace ploven::audio::music {

namespace {

using stable_audio::Dtype;

// An empty result means the stored type has no counterpart here; CheckpointStore::find turns it
// into an error that names the tensor.
std::optional<at::ScalarType> stored_type(local::weights::DType dtype) {
  using D = local::weights::DType;
  switch (dtype) {
    case D::Bool: return at::kBool;
    case D::U8: return at::kByte;
    case D::I8: return at::kChar;
    case D::I16: return at::kShort;
    case D::I32: return at::kInt;
    case D::I64: return at::kLong;
    case D::F16: return at::kHalf;
    case D::BF16: return at::kBFloat16;
    case D::F32: return at::kFloat;
    case D::F64: return at::kDouble;
    default: return std::nullopt;
  }
}

// The checkpoint's tensors under their rewritten names; each is read from the mapping and converted to
// the working type when the loader asks for it (once: the loaders keep what they read), so keys no
// loader reads cost nothing. A tensor already in the working type (and aligned for it) is used in place:
// the mapping then lives as long as the model, read-only, and its pages are shared with the file cache.
class CheckpointStore final : public TensorStore {
 public:
  // The index holds pointers to the file's own views, so it depends on file_ staying alive and
  // unchanged, which the shared const pointer provides.
  CheckpointStore(local::weights::SafetensorsFile file, at::ScalarType target, stable_audio::LoadReport& report)
      : file_(std::make_shared<const local::weights::SafetensorsFile>(std::move(file))), target_(target) {
    for (const local::weights::TensorView& view : file_->tensors()) {
      bool mapped = false;
      std::string name = stable_audio::remap_key(view.name, mapped);
      // The report gets the name as written in the file, but the tensor is still indexed below
      // under whatever remap_key returned.
      if (!mapped) report.unmapped.push_back(view.name);
      // If two keys are rewritten to the same name, the later one wins and size() counts them
      // once, so the reported total can be below the number of tensors in the file.
      index_.insert_or_assign(std::move(name), &view);
    }
  }
  std::size_t size() const noexcept { return index_.size(); }
  bool has(const std::string& name) const override { return index_.contains(name); }

  // An absent name is an empty result, left to the caller to judge. An unsupported type throws,
  // but only when that tensor is asked for, so an odd tensor that no loader wants does not stop
  // the load.
  std::optional<at::Tensor> find(const std::string& name) const override {
    auto found = index_.find(name);
    if (found == index_.end()) return std::nullopt;
    const local::weights::TensorView& view = *found->second;
    const std::optional<at::ScalarType> stored = stored_type(view.dtype);
    if (!stored) {
      throw AudioError::music_tensor("unsupported safetensors dtype " +
                                     std::string(local::weights::dtype_name(view.dtype)) + " for " + view.name);
    }
    return tensor_errors([&] {
      std::vector<std::int64_t> shape(view.shape.begin(), view.shape.end());
      const auto address = reinterpret_cast<std::uintptr_t>(view.bytes.data());
      // Both conditions matter: F32 data at an address such as 4098 is not a multiple of 4, so it
      // is copied even though its type already matches.
      if (*stored == target_ && address % local::weights::dtype_size(view.dtype) == 0) {
        auto keep = file_;
        // The deleter frees nothing; its captured pointer is what holds the mapping until the
        // tensor's storage goes. from_blob wants a mutable pointer, hence the cast, but in-place
        // operations on such a tensor must be avoided.
        return at::from_blob(const_cast<std::byte*>(view.bytes.data()), shape, [keep](void*) {},
                             at::TensorOptions().dtype(target_));
      }
      // held once: the copy stays, the file's pages go a part at a time as it is made
      return local::torch::copy_in_parts(view.bytes, *stored, shape, target_,
                                         [this](std::span<const std::byte> part) { file_->release(part); });
    });
  }

 private:
  std::shared_ptr<const local::weights::SafetensorsFile> file_;
  at::ScalarType target_;
  std::map<std::string, const local::weights::TensorView*> index_;
};

// Flattens in row-major order; contiguous() matters because a slice or a transposed view may not
// lie in memory in that order.
std::vector<float> to_values(const at::Tensor& tensor) {
  const at::Tensor f = tensor.to(at::kFloat).contiguous();
  const float* data = f.data_ptr<float>();
  return std::vector<float>(data, data + f.numel());
}

// Copies, so the tensor does not depend on the caller's span. The count is checked before the
// copy: shape (1, 64, 100) needs exactly 6400 values.
at::Tensor from_values(std::span<const float> values, at::IntArrayRef shape) {
  at::Tensor t = at::empty(shape, at::TensorOptions().dtype(at::kFloat));
  if (static_cast<std::size_t>(t.numel()) != values.size()) {
    throw AudioError::music_tensor("expected " + std::to_string(t.numel()) + " values for shape " + shape_text(shape) +
                                   ", got " + std::to_string(values.size()));
  }
  std::memcpy(t.data_ptr<float>(), values.data(), values.size() * sizeof(float));
  return t;
}

// Holds the loaded parts and changes none of its fields after construction. Each computing method
// opens its own InferenceMode guard, because that mode is per thread and ends with its scope; the
// guard used during loading does not cover later calls.
class StableAudioNetwork final : public stable_audio::Network {
 public:
  StableAudioNetwork(const stable_audio::Architecture& architecture, Dtype dtype, T5Encoder encoder,
                     std::optional<Linear> t5_proj, dit::StableAudioDit dit, oobleck::Oobleck autoencoder)
      : architecture_(architecture),
        dtype_(dtype),
        encoder_(std::move(encoder)),
        t5_proj_(std::move(t5_proj)),
        dit_(std::move(dit)),
        autoencoder_(std::move(autoencoder)) {}

  const stable_audio::Architecture& architecture() const noexcept override { return architecture_; }
  Dtype dtype() const noexcept override { return dtype_; }

  std::vector<float> encode_text(std::span<const std::uint32_t> ids) const override {
    return tensor_errors([&] {
      c10::InferenceMode guard;
      // The tensor is read as 64-bit integers, so the 32-bit ids are widened first; clone() then
      // gives it memory of its own, independent of this local vector.
      std::vector<std::int64_t> wide(ids.begin(), ids.end());
      const at::Tensor input =
          at::from_blob(wide.data(), {1, static_cast<std::int64_t>(wide.size())}, at::TensorOptions().dtype(at::kLong))
              .clone();
      at::Tensor hidden = encoder_.forward(input);
      // The projection runs in the type of its own weight, since a linear layer needs input and
      // weight to match. The result is flattened position by position.
      if (t5_proj_) hidden = t5_proj_->forward(hidden.to(t5_proj_->weight.scalar_type()));
      return to_values(hidden);
    });
  }

  std::vector<float> dit_forward(std::span<const float> x, std::size_t frames, std::span<const float> tokens, float t,
                                 float seconds_start, float seconds_total) const override {
    return tensor_errors([&] {
      c10::InferenceMode guard;
      const auto type = scalar_type(dtype_);
      const auto channels = static_cast<std::int64_t>(architecture_.dit.io_channels);
      const auto width = static_cast<std::int64_t>(architecture_.dit.cond_token_dim);
      const auto f32 = at::TensorOptions().dtype(at::kFloat);
      const at::Tensor latent = from_values(x, {1, channels, static_cast<std::int64_t>(frames)}).to(type);
      // The division rounds down, and from_values catches a remainder: 1000 values at width 768
      // give one token, which expects 768 values, so the call throws instead of dropping 232.
      const at::Tensor context =
          from_values(tokens, {1, static_cast<std::int64_t>(tokens.size()) / width, width}).to(type);
      // The three scalars are passed as one-element f32 tensors whatever the working type, unlike
      // the latent and the context.
      const at::Tensor out = dit_.forward(latent, context, at::full({1}, t, f32), at::full({1}, seconds_start, f32),
                                          at::full({1}, seconds_total, f32));
      return to_values(out);
    });
  }

  stable_audio::Waveform decode(std::span<const float> latents, std::size_t frames) const override {
    return tensor_errors([&] {
      c10::InferenceMode guard;
      const auto channels = static_cast<std::int64_t>(architecture_.oobleck.latent_dim);
      const at::Tensor z = from_values(latents, {1, channels, static_cast<std::int64_t>(frames)}).to(scalar_type(dtype_));
      const at::Tensor audio = autoencoder_.decoder.forward(z).to(at::kFloat);
      stable_audio::Waveform out;
      out.channels = static_cast<std::size_t>(audio.size(1));
      out.frames = static_cast<std::size_t>(audio.size(2));
      // Dropping the batch axis leaves (channels, frames), so samples are stored channel after
      // channel, not interleaved: with 2 channels of 100 frames, the second starts at index 100.
      out.samples = to_values(audio.select(0, 0));
      return out;
    });
  }

 private:
  stable_audio::Architecture architecture_;
  Dtype dtype_;
  T5Encoder encoder_;
  std::optional<Linear> t5_proj_;
  dit::StableAudioDit dit_;
  oobleck::Oobleck autoencoder_;
};

class Factory final : public stable_audio::NetworkFactory {
 public:
  std::shared_ptr<const stable_audio::Network> load(const std::filesystem::path& checkpoint,
                                                    const stable_audio::Architecture& architecture, Dtype dtype,
                                                    stable_audio::LoadReport& report) const override {
    // The builder receives the only handle on the store that is kept here, so the index goes away
    // after building, while tensors used in place keep the mapping.
    return build_stable_audio_network(load_stable_audio_store(checkpoint, dtype, report), architecture, dtype, report);
  }
};

const Factory factory;

}  // namespace

// F32 leaves the switch and shares the final return, which also serves any value outside the
// enumeration.
at::ScalarType scalar_type(Dtype dtype) noexcept {
  switch (dtype) {
    case Dtype::F16: return at::kHalf;
    case Dtype::BF16: return at::kBFloat16;
    case Dtype::F32: break;
  }
  return at::kFloat;
}

std::shared_ptr<const TensorStore> load_stable_audio_store(const std::filesystem::path& checkpoint, Dtype dtype,
                                                           stable_audio::LoadReport& report) {
  // The optional lets the file outlive the try block, so that only opening it is translated into
  // an AudioError.
  std::optional<local::weights::SafetensorsFile> file;
  try {
    file.emplace(local::weights::SafetensorsFile::open(checkpoint));
  } catch (const std::exception& e) {
    throw AudioError::music_tensor(e.what());
  }
  // Reset after a successful open and before the store is built: a failed open leaves the caller's
  // report untouched, and the constructor appends to unmapped, so a later reset would erase its
  // entries.
  report = {};
  auto store = std::make_shared<CheckpointStore>(std::move(*file), scalar_type(dtype), report);
  report.total = store->size();
  report.has_t5_proj = store->has("conditioner.t5_proj.weight");
  return store;
}

// Works with any TensorStore. It can set has_t5_proj but does not clear it, so a caller that skips
// load_stable_audio_store should pass a fresh report.
std::shared_ptr<const stable_audio::Network> build_stable_audio_network(std::shared_ptr<const TensorStore> store,
                                                                        const stable_audio::Architecture& a, Dtype dtype,
                                                                        stable_audio::LoadReport& report) {
  return tensor_errors([&]() -> std::shared_ptr<const stable_audio::Network> {
    c10::InferenceMode guard;
    const WeightSource root(store);
    const WeightSource conditioner = root.at("conditioner");
    T5Encoder encoder = T5Encoder::load(conditioner.at("text_encoder"), a.t5);
    std::optional<Linear> projection;
    // The projection is optional in a checkpoint. It maps d_model to d_model, so the width of the
    // encoded text is the same with or without it.
    if (conditioner.contains("t5_proj.weight")) {
      projection = Linear::load(conditioner.at("t5_proj"), a.t5.d_model, a.t5.d_model, true);
      report.has_t5_proj = true;
    }
    dit::StableAudioDit transformer = dit::StableAudioDit::load(root.at("dit"), a.dit);
    oobleck::Oobleck autoencoder = oobleck::Oobleck::load(root.at("oobleck"), a.oobleck);
    return std::make_shared<StableAudioNetwork>(a, dtype, std::move(encoder), std::move(projection),
                                                std::move(transformer), std::move(autoencoder));
  });
}

}  // namespace ploven::audio::music

// The factory has internal linkage, so it has to be handed over in this translation unit.
PLOVEN_TORCH_ENTRY(ploven::audio::stable_audio::kNetworkEntry, ploven::audio::music::factory);
