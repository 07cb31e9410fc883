#pragma once
// A compute device of a local backend: its kind and, for the kinds that number their devices, an index,
// or the endpoint of a remote one. A plain value; `to_string` is the text `parse` reads back ("cpu",
// "cuda:0", "metal", "vulkan:1", "rocm:0", "remote:<url>").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ploven::llm {

struct Device {
  enum class Kind : std::uint8_t { Cpu, Cuda, Metal, Vulkan, Rocm, Remote };
  Kind kind = Kind::Cpu;
  /// The device number of Cuda, Vulkan and Rocm; ignored by the others.
  std::uint64_t index = 0;
  /// The endpoint URL of Remote, exactly as written; empty for the others.
  std::string endpoint;

  /// Reads a device text: blanks around it are ignored, names match in any ASCII case, a numbered kind
  /// without an index takes 0, and "remote:", "Remote:" or "REMOTE:" is followed by the endpoint.
  /// Throws ServiceError (invalid input) naming what is wrong.
  static Device parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Device&, const Device&) = default;
};

/// A device index: decimal digits with an optional leading "+", within 64 bits; nullopt otherwise.
std::optional<std::uint64_t> parse_device_index(std::string_view text);

}  // namespace ploven::llm
