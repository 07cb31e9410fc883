#pragma once
// For the backend library's own sources: registers an object under a name, for
// ploven::local::torch::entry() to find.
//
//     namespace { const DacFactoryImpl factory; }
//     PLOVEN_TORCH_ENTRY("audio.dac", factory);
//
// The object must outlive the library (a namespace-scope object does); names are unique.

namespace ploven::local::torch::backend {

/// Adds `object` under `name` at load time; a second registration of one name stops the load.
struct Registration {
  Registration(const char* name, const void* object) noexcept;
};

/// The thread count a newly opened library starts with: min(8, cores / 2), at least 1.
unsigned default_threads() noexcept;

/// Call at the start of each operation an entry offers: libtorch takes its thread count once per
/// thread, at that thread's first operation, so a count set later (local::torch::set_threads) reaches
/// a pool thread that already ran one only through this. Cheap when nothing changed.
void apply_threads() noexcept;

}  // namespace ploven::local::torch::backend

#define PLOVEN_TORCH_CONCAT_INNER(a, b) a##b
#define PLOVEN_TORCH_CONCAT(a, b) PLOVEN_TORCH_CONCAT_INNER(a, b)
#define PLOVEN_TORCH_ENTRY(name, object)                                                   \
  static const ::ploven::local::torch::backend::Registration PLOVEN_TORCH_CONCAT(         \
      ploven_torch_registration_, __LINE__)(name, static_cast<const void*>(&(object)))
