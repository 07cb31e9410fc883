/*
 * Turns a device text into a `Device` and back. `parse` trims the text, checks for a remote prefix
 * while the spelling is still untouched, then lower-cases the text and splits it at the first
 * colon into a name and an index. Refusals of a name or an index quote the trimmed text in its
 * original case, not the lowered copy.
 */
#include "llm/types/device.h"

#include <optional>

#include "platform/error/error.h"
#include "platform/codec/text.h"

namespace ploven::llm {

namespace {

ServiceError unknown_device(std::string_view trimmed) {
  return ServiceError::validation("unknown device \"" + std::string(trimmed) +
                                 "\": expected cpu, cuda, metal, vulkan, or rocm");
}

}  // namespace

std::optional<std::uint64_t> parse_device_index(std::string_view text) {
  // Drops one sign only: "+7" gives 7, while "+", "++7" and "-1" give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that the sum cannot wrap: after 1844674407370955161 a
    // digit 5 still fits 64 bits, and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}


Device Device::parse(std::string_view text) {
  const std::string_view trimmed = codec::trim_unicode_whitespace(text);
  if (trimmed.size() >= 7) {
    // Must come before the lower-casing and the colon split: the endpoint keeps its case, and the
    // colons inside a URL are not index separators.
    const std::string_view head = trimmed.substr(0, 7);
    if (head == "remote:" || head == "Remote:" || head == "REMOTE:") {
      const std::string_view rest = trimmed.substr(7);
      if (rest.empty()) {
        throw ServiceError::validation("remote device requires an endpoint URL: \"remote:<url>\"");
      }
      return Device{Kind::Remote, 0, std::string(rest)};
    }
  }
  const std::string lower = codec::ascii_lower(trimmed);
  const std::size_t colon = lower.find(':');
  if (colon != std::string::npos) {
    // The index is judged before the name, so "cpu:x" is refused for its index but "cpu:0" as an
    // unknown device. "cuda:" fails here too, its index being empty.
    const std::optional<std::uint64_t> index = parse_device_index(std::string_view(lower).substr(colon + 1));
    if (!index) {
      throw ServiceError::validation("invalid device index in \"" + std::string(trimmed) +
                                    "\": expected a non-negative integer");
    }
    const std::string_view name = std::string_view(lower).substr(0, colon);
    if (name == "cuda") return Device{Kind::Cuda, *index, {}};
    if (name == "vulkan") return Device{Kind::Vulkan, *index, {}};
    if (name == "rocm") return Device{Kind::Rocm, *index, {}};
    throw unknown_device(trimmed);
  }
  if (lower == "cpu") return Device{Kind::Cpu, 0, {}};
  if (lower == "metal") return Device{Kind::Metal, 0, {}};
  if (lower == "cuda") return Device{Kind::Cuda, 0, {}};
  if (lower == "vulkan") return Device{Kind::Vulkan, 0, {}};
  if (lower == "rocm") return Device{Kind::Rocm, 0, {}};
  throw unknown_device(trimmed);
}

std::string Device::to_string() const {
  switch (kind) {
    case Kind::Cpu: return "cpu";
    case Kind::Cuda: return "cuda:" + std::to_string(index);
    case Kind::Metal: return "metal";
    case Kind::Vulkan: return "vulkan:" + std::to_string(index);
    case Kind::Rocm: return "rocm:" + std::to_string(index);
    case Kind::Remote: return "remote:" + endpoint;
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "cpu";
}

}  // namespace ploven::llm
