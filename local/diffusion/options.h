#pragma once
// The image-diffusion backend as far as this system carries it: option validation and its error. No
// diffusion engine is linked; generation is not wired.

#include <string>

#include "llm/options/local_options.h"
#include "platform/core/error.h"

namespace ploven::local::diffusion {

/// The backend's error; `what()` is its display text.
class DiffusionError : public Error {
 public:
  enum class Kind { InvalidOptions, ModelLoad, Generation, EngineUnavailable };
  DiffusionError(Kind kind, std::string message);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

/// The resolved settings of options that leave them unset.
inline constexpr std::uint32_t kDefaultSize = 512;
inline constexpr std::uint32_t kDefaultSteps = 20;
inline constexpr float kDefaultGuidanceScale = 7.5F;

/// Returns `options` unchanged, or throws InvalidOptions with the first failed check: device, model id,
/// width, height, step count, guidance scale (a NaN scale passes).
llm::DiffusionOptions validate(llm::DiffusionOptions options);

}  // namespace ploven::local::diffusion
