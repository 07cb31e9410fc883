#pragma once
// The hyperparameters of a GGUF model checked before an engine sees them. llama.cpp and ggml assert on
// values they do not expect (a layer count out of range, a negative epsilon, head counts that do not
// divide, a rotary dimension wider than the head, a norm vector stored in half precision) and an
// assertion ends the process; a model file comes from anywhere, so its values are checked here first
// and a file the engine would choke on is refused with the key it gets wrong.

#include <cstdint>

#include "local/weights/weights.h"

namespace ploven::local::weights {

/// What the engine that loads the file takes.
struct GgufModelRules {
  /// The most layers the engine builds (llama.cpp: 512).
  std::int64_t max_layers = 512;
  /// Whether the engine runs mixture-of-experts layers at all.
  bool experts = true;
  /// Whether the rotary dimension must be the whole head (no partial rotation).
  bool rope_whole_head = false;
  /// Whether every tensor must hold float or quantized weights (no integer or F64 tensors).
  bool weight_types_only = false;
};

/// Checks the metadata of `file` under its "general.architecture" against `rules`. A file without an
/// architecture is left to the engine (which refuses it with its own text). Throws WeightsError naming
/// the key or the tensor.
void check_gguf_model(const GgufFile& file, const GgufModelRules& rules);

}  // namespace ploven::local::weights
