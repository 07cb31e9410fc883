#pragma once
// How much of a file this process holds in memory through its mappings of it. Header-only.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace ploven::test_support {

/// The resident bytes of this process's mappings of `path` (the Rss lines of /proc/self/smaps).
inline std::size_t mapped_resident(const std::filesystem::path& path) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  std::size_t kib = 0;
  while (std::getline(smaps, line)) {
    const auto colon = line.find(':');
    if (line.rfind("Rss:", 0) == 0) {
      if (inside) kib += std::stoull(line.substr(4));
    } else if (colon == std::string::npos || line.find(' ') < colon) {  // a mapping's first line
      inside = line.size() >= path.string().size() && line.ends_with(" " + path.string());
    }
  }
  return kib * 1024;
}

}  // namespace ploven::test_support
