#include "manager/pool.h"

#include "platform/codec/text.h"

namespace ploven::manager {

std::string Pool::label() const {
  switch (kind) {
    case Kind::Cpu: return "cpu";
    case Kind::Gpu: return "gpu:" + std::to_string(index);
    case Kind::Remote: break;
  }
  return "remote";
}

std::optional<Pool> parse_pool_label(std::string_view text) {
  const std::string lowered = codec::ascii_lower(codec::trim_unicode_whitespace(text));
  const std::size_t colon = lowered.find(':');
  if (colon == std::string::npos) {
    if (lowered == "cpu") return Pool::cpu();
    if (lowered == "gpu") return Pool::gpu(0);
    return std::nullopt;
  }
  if (std::string_view(lowered).substr(0, colon) != "gpu") return std::nullopt;
  const std::optional<std::uint64_t> index = llm::parse_device_index(std::string_view(lowered).substr(colon + 1));
  if (!index) return std::nullopt;
  return Pool::gpu(*index);
}

std::string invalid_pool_label_message(std::string_view text) {
  return "invalid pool label " + codec::debug_quoted_value(codec::trim_unicode_whitespace(text)) +
         ": expected 'cpu', 'gpu', or 'gpu:N' where N is a non-negative integer";
}

Pool pool_of_device(const llm::Device& device) {
  using Kind = llm::Device::Kind;
  switch (device.kind) {
    case Kind::Cpu: return Pool::cpu();
    case Kind::Cuda:
    case Kind::Vulkan:
    case Kind::Rocm: return Pool::gpu(device.index);
    case Kind::Metal: return Pool::gpu(0);
    case Kind::Remote: break;
  }
  return Pool::remote();
}

}  // namespace ploven::manager
