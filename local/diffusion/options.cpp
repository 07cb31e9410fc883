/*
 * Checks image generation options and builds the error texts of the diffusion engine. validate
 * tests one field after another and throws at the first bad one, otherwise handing the options
 * back unchanged. Its errors go through refuse into the DiffusionError constructor, where display
 * adds the prefix for the kind.
 */
#include "local/diffusion/options.h"

namespace ploven::local::diffusion {
namespace {

std::string display(DiffusionError::Kind kind, const std::string& message) {
  switch (kind) {
    case DiffusionError::Kind::InvalidOptions:
      return "diffusion-engine invalid options: " + message;
    case DiffusionError::Kind::ModelLoad:
      return "diffusion-engine model load failed: " + message;
    case DiffusionError::Kind::Generation:
      return "diffusion-engine generation failed: " + message;
    case DiffusionError::Kind::EngineUnavailable:
      // This kind has a fixed text, so the message passed in is dropped.
      return "diffusion-engine runtime is not linked -- rebuild ploven-image-diffusion with the `engine` feature (or a "
             "forwarding feature such as `cuda` / `metal`) to enable image generation";
  }
  return message;
}

[[noreturn]] void refuse(const char* message) { throw DiffusionError(DiffusionError::Kind::InvalidOptions, message); }

}  // namespace

// The base class receives the finished text, while the kind is stored separately so that callers
// need not parse it.
DiffusionError::DiffusionError(Kind kind, std::string message) : Error(display(kind, message)), kind_(kind) {}

llm::DiffusionOptions validate(llm::DiffusionOptions options) {
  // An unset device passes, and only one that is set to an empty string is refused.
  if (options.device && options.device->empty()) refuse("device must not be empty when specified");
  if (options.model_id && options.model_id->empty()) refuse("model_id must not be empty when specified");
  if (options.width == 0U) refuse("width must be greater than zero");
  if (options.height == 0U) refuse("height must be greater than zero");
  if (options.num_inference_steps == 0U) refuse("num_inference_steps must be greater than zero");
  if (options.guidance_scale && *options.guidance_scale <= 0.0F) refuse("guidance_scale must be positive");
  return options;
}

}  // namespace ploven::local::diffusion
