#pragma once
// For the backend library's own sources: registers an object under a name, for
// ploven::local::torch::entry() to find.
//
//     namespace { const DacFactoryImpl factory; }
//     PLOVEN_TORCH_ENTRY("audio.dac", factory);
//
// The object must outlive the library (a namespace-scope object does); names are unique.

#include <cstdint>

namespace ploven::local::torch::backend {

/// Adds `object` under `name` at load time; a second registration of one name stops the load.
struct Registration {
  Registration(const char* name, const void* object) noexcept;
};

/// The thread count a newly opened library starts with: pool::default_threads(), min(8, usable CPUs / 2).
unsigned default_threads() noexcept;

/// Call at the start of each operation an entry offers: libtorch takes its thread count once per
/// thread, at that thread's first operation, so a count set later (local::torch::set_threads) reaches
/// a pool thread that already ran one only through this. Cheap when nothing changed.
void apply_threads() noexcept;

/// The intra-op thread count of the calling thread for one model's work, restored at the end: libtorch's
/// configured count, capped by the model's `width` (its channels; 0: unknown) and lowered while the
/// machine is loaded, as the pool policy decides. A model too narrow to split well runs on the calling
/// thread alone: the operations of a few dozen channels cost less than waking a team. Scopes that overlap
/// in time, on any threads, share the count the first of them decided (OpenBLAS keeps one count for the
/// process, and calls of different counts at once deadlock it).
class ThreadScope {
 public:
  explicit ThreadScope(std::int64_t width) noexcept;
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  int saved_;
};

}  // namespace ploven::local::torch::backend

#define PLOVEN_TORCH_CONCAT_INNER(a, b) a##b
#define PLOVEN_TORCH_CONCAT(a, b) PLOVEN_TORCH_CONCAT_INNER(a, b)
#define PLOVEN_TORCH_ENTRY(name, object)                                                   \
  static const ::ploven::local::torch::backend::Registration PLOVEN_TORCH_CONCAT(         \
      ploven_torch_registration_, __LINE__)(name, static_cast<const void*>(&(object)))
