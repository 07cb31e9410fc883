#pragma once
// The libtorch backend: the models that need autograd or hand-written convolutional networks run in a
// shared library of their own (libploven_torch.so, built beside the module when libtorch is present),
// opened with dlopen on first use. The module imports, and every other area works, without it.
//
// A capability states its interface in a header free of torch types (plain C++ values), implements it in
// sources added to the backend library with `ploven_torch_sources(...)`, and registers one object under a
// name with PLOVEN_TORCH_ENTRY (local/torch/entry.h). The engine side reaches that object by name:
//
//     const DacFactory& factory = local::torch::entry_as<DacFactory>("audio.dac");
//
// Only the backend's own sources include torch headers.

#include <stdexcept>
#include <string>
#include <string_view>

namespace ploven::local::torch {

/// The backend library cannot be opened (built without libtorch, or libtorch missing at run time), or
/// holds no entry of the asked name. Callers turn it into their own engine-unavailable error.
class TorchUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Whether the backend library opens. Never throws; the first call opens it.
bool available() noexcept;

/// Why the backend library does not open ("" when it does).
std::string unavailable_reason();

/// The object registered under `name`. Throws TorchUnavailable when the library does not open or has
/// no such entry.
const void* entry(std::string_view name);

/// entry(name) as the type its registration gave it (the caller names that type).
template <class T>
const T& entry_as(std::string_view name) {
  return *static_cast<const T*>(entry(name));
}

/// libtorch's intra-op thread count for the operations that follow; 0 restores the default,
/// min(8, cores / 2). Throws TorchUnavailable when the library does not open.
void set_threads(unsigned threads);

/// The thread count libtorch runs with now (0 when the library does not open).
unsigned threads() noexcept;

/// The library this process opens: $PLOVEN_TORCH_LIBRARY when set, else libploven_torch.so beside the
/// module (or test program) that holds this code, else the build tree's copy.
std::string library_path();

}  // namespace ploven::local::torch
