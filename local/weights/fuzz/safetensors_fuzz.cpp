// Fuzzes the safetensors reader: the input is a whole file (its header length, JSON header and data), and
// opening it either gives tensors whose bytes lie inside the file, or a WeightsError, never a crash.
// Tensors of a float type are converted as a loader would, to as many floats as their shapes hold.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "local/weights/weights.h"

namespace w = ploven::local::weights;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One file per process, removed at exit (a plain buffer: it outlives every destructor).
  static char path[4096];
  if (path[0] == '\0') {
    const char* dir = std::getenv("TMPDIR");
    std::snprintf(path, sizeof path, "%s/safetensors_fuzz.%d.safetensors", dir != nullptr ? dir : "/tmp",
                  static_cast<int>(::getpid()));
    std::atexit([] { std::remove(path); });
  }
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
  try {
    const w::SafetensorsFile opened = w::SafetensorsFile::open(path);
    for (const w::TensorView& tensor : opened.tensors()) {
      if (tensor.bytes.size() > size) __builtin_trap();
      if (tensor.dtype == w::DType::F32 || tensor.dtype == w::DType::F16 || tensor.dtype == w::DType::BF16) {
        if (w::to_f32(tensor).size() != tensor.elements()) __builtin_trap();
      }
    }
  } catch (const w::WeightsError&) {
  }
  return 0;
}
