#pragma once
// Stable Audio in the libtorch backend: the checkpoint read into a store of tensors under their
// rewritten names (each converted to the working type once), and the loaded networks behind the
// torch-free `stable_audio::Network` interface, registered as `stable_audio::kNetworkEntry`.
//
// Backend library only (includes ATen).

#include <ATen/ATen.h>

#include <filesystem>
#include <memory>

#include "audio/music/library/weights.h"
#include "audio/music/stable_audio_network.h"

namespace ploven::audio::music {

at::ScalarType scalar_type(stable_audio::Dtype dtype) noexcept;

/// Maps the checkpoint, rewrites every key, converts each tensor to `dtype`; fills `report`.
/// Throws AudioError (MusicTensor) naming the file or the tensor that cannot be read.
std::shared_ptr<const TensorStore> load_stable_audio_store(const std::filesystem::path& checkpoint,
                                                           stable_audio::Dtype dtype, stable_audio::LoadReport& report);

/// The networks from a store: conditioner (T5 encoder and the optional projection), DiT and Oobleck, in
/// that order. Throws AudioError (MusicTensor) at the first missing or mis-shaped weight.
std::shared_ptr<const stable_audio::Network> build_stable_audio_network(std::shared_ptr<const TensorStore> store,
                                                                        const stable_audio::Architecture& architecture,
                                                                        stable_audio::Dtype dtype,
                                                                        stable_audio::LoadReport& report);

}  // namespace ploven::audio::music
