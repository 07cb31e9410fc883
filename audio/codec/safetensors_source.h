#pragma once
// A memory-mapped safetensors file as the `WeightSource` of a network across the libtorch seam. The
// views point into the file's mapping, which lives as long as this object.

#include <optional>
#include <string>

#include "audio/codec/dac_network.h"
#include "local/weights/weights.h"

namespace ploven::audio::dac {

class SafetensorsSource final : public WeightSource {
 public:
  /// Throws local::weights::WeightsError when the file cannot be mapped or its header is invalid.
  explicit SafetensorsSource(const std::filesystem::path& path) : file_(local::weights::SafetensorsFile::open(path)) {}

  std::optional<WeightView> find(const std::string& name) const override {
    const local::weights::TensorView* view = file_.find(name);
    if (!view) return std::nullopt;
    return WeightView{local::weights::dtype_name(view->dtype), view->shape, view->bytes};
  }

  /// The bytes' pages of the mapped file leave resident memory (SafetensorsFile::release).
  void release(std::span<const std::byte> copied) const noexcept override { file_.release(copied); }

 private:
  local::weights::SafetensorsFile file_;
};

}  // namespace ploven::audio::dac
