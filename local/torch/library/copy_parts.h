#pragma once
// Copying a stored tensor out of a mapped model file into a tensor of libtorch's own, a part at a time.

#include <cstddef>
#include <functional>
#include <span>

#include <ATen/ATen.h>

namespace ploven::local::torch {

/// A new tensor of `shape` and type `to` holding `stored`: values of type `from`, row-major, converted as
/// at::Tensor::to converts them. The copy goes a part at a time (files::for_each_copy_part), and `copied`
/// is told each part of `stored` once it is in the new tensor: a loader gives the part's pages of its mapped
/// file back there, so that a tensor being copied is not held twice. `stored` need not be aligned.
at::Tensor copy_in_parts(std::span<const std::byte> stored, at::ScalarType from, at::IntArrayRef shape,
                         at::ScalarType to, const std::function<void(std::span<const std::byte>)>& copied);

}  // namespace ploven::local::torch
