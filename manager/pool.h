#pragma once
// Pool: a memory pool of the model manager (host RAM, one GPU, or the remote pool of models without
// local weights), its display label, the label parser, and the pool a device falls into. Plain values.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/types/device.h"

namespace ploven::manager {

struct Pool {
  enum class Kind : std::uint8_t { Cpu, Gpu, Remote };
  Kind kind = Kind::Cpu;
  /// The GPU's device index; 0 for the other kinds.
  std::uint64_t index = 0;

  static Pool cpu() { return {Kind::Cpu, 0}; }
  static Pool gpu(std::uint64_t index) { return {Kind::Gpu, index}; }
  static Pool remote() { return {Kind::Remote, 0}; }

  /// "cpu", "gpu:N" or "remote".
  std::string label() const;
  friend auto operator<=>(const Pool&, const Pool&) = default;
};

/// Reads "cpu", "gpu" or "gpu:N" (blanks around it ignored, ASCII case ignored, N decimal with an
/// optional "+"); nullopt for anything else, "remote" included.
std::optional<Pool> parse_pool_label(std::string_view text);

/// "invalid pool label {}: expected 'cpu', 'gpu', or 'gpu:N' where N is a non-negative integer", the
/// label trimmed and debug-quoted.
std::string invalid_pool_label_message(std::string_view text);

/// The pool of a model on `device`: Cpu for the CPU, Gpu N for the numbered GPU kinds, Gpu 0 for Metal,
/// Remote for a remote device.
Pool pool_of_device(const llm::Device& device);

}  // namespace ploven::manager
