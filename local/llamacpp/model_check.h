#pragma once
// The checks a GGUF model passes before llama.cpp loads it: llama.cpp and ggml assert on metadata they
// do not expect, and an assertion would end the process, so such a file is refused with the key it
// gets wrong; and the logits a step samples from. Only built with llama.cpp.

#include <cstdint>
#include <filesystem>

namespace ploven::local::llamacpp {

/// Refuses a model file whose metadata llama.cpp would assert on. A file the GGUF reader cannot read
/// is left to llama.cpp's loader, which refuses it with its own text. Throws LlamaCppError (ModelLoad).
void check_model_file(const std::filesystem::path& path);

/// Refuses the logits of a step when one is NaN or none is finite (a model with NaN weights or a
/// broken rotary base gives nothing else; sampling would pick the same token every step). Throws
/// LlamaCppError (Inference) "sampling failed: logits are not finite".
void check_logits(const float* logits, std::int32_t count);

}  // namespace ploven::local::llamacpp
