#include "llm/types/device.h"

namespace ploven::llm {

std::string Device::to_string() const {
  switch (kind) {
    case Kind::Cpu: return "cpu";
    case Kind::Cuda: return "cuda:" + std::to_string(index);
    case Kind::Metal: return "metal";
    case Kind::Vulkan: return "vulkan:" + std::to_string(index);
    case Kind::Rocm: return "rocm:" + std::to_string(index);
  }
  return "cpu";
}

}  // namespace ploven::llm
