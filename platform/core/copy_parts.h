#pragma once
// The parts in which a loader copies a tensor out of a mapped model file: it gives each part's pages of the
// file back once the part is copied, so that a tensor being copied is not held twice, in the file's pages
// and in its copy. A part is two huge-page blocks, the unit in which the pages go.

#include <algorithm>
#include <cstddef>

namespace ploven::files {

inline constexpr std::size_t kCopyPart = std::size_t{4} << 20;

/// Calls part(offset, size) for the parts, in order, of a copy of `bytes` bytes: kCopyPart bytes each,
/// rounded down to whole `unit`s (at least one unit, which divides `bytes`).
template <class Part>
void for_each_copy_part(std::size_t bytes, std::size_t unit, Part&& part) {
  const std::size_t step = std::max(unit, kCopyPart / unit * unit);
  for (std::size_t offset = 0; offset < bytes; offset += step) part(offset, std::min(step, bytes - offset));
}

}  // namespace ploven::files
