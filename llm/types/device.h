#pragma once
// A compute device of a local backend: its kind and, for the kinds that number their devices, an index.
// A plain value; `to_string` is the text the backends parse ("cpu", "cuda:0", "metal", "vulkan:1", "rocm:0").

#include <cstdint>
#include <string>

namespace ploven::llm {

struct Device {
  enum class Kind : std::uint8_t { Cpu, Cuda, Metal, Vulkan, Rocm };
  Kind kind = Kind::Cpu;
  /// The device number of Cuda, Vulkan and Rocm; ignored by the others.
  std::uint32_t index = 0;

  std::string to_string() const;
  friend bool operator==(const Device&, const Device&) = default;
};

}  // namespace ploven::llm
