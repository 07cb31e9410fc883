#pragma once
// The RMVPE pitch model on our ONNX interpreter: 16 kHz mono samples in, one F0 value in hertz per
// 10 ms (160 samples) out, 0.0 for an unvoiced frame. Immutable once loaded; estimates may overlap.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/error.h"
namespace ploven::local::onnx {
class Plan;
}

namespace ploven::audio::vc {

class RmvpeModel {
 public:
  static constexpr std::size_t kBins = 360;
  static constexpr std::size_t kHop = 160;

  /// Reads, optimises and plans the model. Throws AudioError (RmvpeLoad).
  static std::shared_ptr<const RmvpeModel> load(const std::filesystem::path& path, float voicing_threshold);

  /// ceil(n / 160) pitch values. Throws AudioError (RmvpeInput, RmvpeInference).
  std::vector<float> estimate(std::span<const float> samples) const;

  std::size_t audio_input_index() const noexcept { return audio_input_; }
  std::size_t logits_output_index() const noexcept { return logits_output_; }

 private:
  std::shared_ptr<const local::onnx::Plan> plan_;
  std::size_t input_count_ = 0;
  std::size_t audio_input_ = 0;
  std::size_t logits_output_ = 0;
  float threshold_ = 0.03f;
};

/// Decodes logits (frames of 360 values) into a pitch track fitted to `frames` values.
std::vector<float> decode_pitch(std::span<const float> logits, std::size_t frames, float voicing_threshold);

}  // namespace ploven::audio::vc
