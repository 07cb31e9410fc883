/*
 * Turns two kinds of unusable model data into a LlamaCppError: metadata that fails the GGUF check
 * and logits that cannot be sampled.
 */
#include "local/llamacpp/model_check.h"

#include <cmath>
#include <optional>

#include "local/llamacpp/error.h"
#include "local/weights/gguf_check.h"

namespace ploven::local::llamacpp {

namespace {

// llama.cpp's bound on the layers of a model.
constexpr std::int64_t kMaxLayers = 512;

}  // namespace

void check_model_file(const std::filesystem::path& path) {
  std::optional<local::weights::GgufFile> file;
  try {
    file = local::weights::GgufFile::open(path);
  } catch (const local::weights::WeightsError&) {
    return;  // not a GGUF file ggml reads: llama.cpp says why
  }
  // Kept apart from the block above because the same exception type means something else here: the
  // file was readable, but its metadata is refused.
  try {
    local::weights::check_gguf_model(*file, {kMaxLayers, true, false, false});
  } catch (const local::weights::WeightsError& error) {
    throw LlamaCppError::model_load(error.what());
  }
}

void check_logits(const float* logits, std::int32_t count) {
  bool finite_top = false;
  // Starting at minus infinity lets {-inf, 2} pass with a top of 2. A +inf anywhere makes the top
  // infinite and is refused, as are values that are all -inf, a null pointer and a count of 0.
  float top = -INFINITY;
  for (std::int32_t i = 0; logits != nullptr && i < count; ++i) {
    const float v = logits[i];
    if (std::isnan(v)) {
      finite_top = false;
      break;
    }
    if (v > top) top = v;
    finite_top = std::isfinite(top);
  }
  if (!finite_top) throw LlamaCppError::inference("sampling failed: logits are not finite");
}

}  // namespace ploven::local::llamacpp
