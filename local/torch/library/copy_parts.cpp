/*
 * Copies stored bytes into a freshly allocated tensor through one flat view of it. Each part
 * becomes a source tensor, borrowed in place or staged in a reused buffer, and copy_ converts it
 * into its range of elements before the callback hears of it.
 */
#include "local/torch/library/copy_parts.h"

#include <cstring>
#include <stdexcept>

#include "platform/core/copy_parts.h"

namespace ploven::local::torch {

at::Tensor copy_in_parts(std::span<const std::byte> stored, at::ScalarType from, at::IntArrayRef shape,
                         at::ScalarType to, const std::function<void(std::span<const std::byte>)>& copied) {
  const auto width = static_cast<std::size_t>(c10::elementSize(from));
  at::Tensor out = at::empty(shape, at::TensorOptions().dtype(to));
  // Three 4-byte floats need 12 bytes, so 10 stored bytes are refused before any copy starts.
  if (static_cast<std::size_t>(out.numel()) * width != stored.size()) {
    throw std::invalid_argument("stored tensor of " + std::to_string(stored.size()) + " bytes for " +
                                std::to_string(out.numel()) + " elements");
  }
  at::Tensor flat = out.view({-1});
  at::Tensor unaligned;  // a part's bytes moved to aligned memory first, where they are not
  files::for_each_copy_part(stored.size(), width, [&](std::size_t offset, std::size_t bytes) {
    const std::span<const std::byte> part = stored.subspan(offset, bytes);
    const auto first = static_cast<int64_t>(offset / width), count = static_cast<int64_t>(bytes / width);
    at::Tensor source;
    if (reinterpret_cast<std::uintptr_t>(part.data()) % width == 0) {
      source = at::from_blob(const_cast<std::byte*>(part.data()), {count}, at::TensorOptions().dtype(from));
    } else {
      // The buffer grows only for a part with more elements than it holds; a shorter part reuses
      // its front.
      if (!unaligned.defined() || unaligned.numel() < count) unaligned = at::empty({count}, at::TensorOptions().dtype(from));
      source = unaligned.narrow(0, 0, count);
      std::memcpy(source.data_ptr(), part.data(), part.size());
    }
    flat.narrow(0, first, count).copy_(source);
    // Told last, because the callback may give up pages that copy_ still had to read.
    copied(part);
  });
  return out;
}

}  // namespace ploven::local::torch
