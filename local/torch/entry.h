#pragma once
// For the backend library's own sources: registers an object under a name, for
// ploven::local::torch::entry() to find.
//
//     namespace { const DacFactoryImpl factory; }
//     PLOVEN_TORCH_ENTRY("audio.dac", factory);
//
// The object must outlive the library (a namespace-scope object does); names are unique.

#include <cstdint>
#include <functional>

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
///
/// A scope also decides, for the same work of `rows` rows (0: unknown), the threads that independent
/// pieces of it take (`piece_threads`, see for_pieces): on a loaded machine a piece held off its CPU
/// holds up only itself, so they may be more than the operations' own count.
class ThreadScope {
 public:
  explicit ThreadScope(std::int64_t width, std::uint64_t rows = 0) noexcept;
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

  /// The threads each operation of the scope runs on.
  int threads() const noexcept { return threads_; }
  /// The threads for_pieces may run the scope's independent pieces on, and whether they spin between loops.
  int piece_threads() const noexcept { return piece_threads_; }
  bool piece_spin() const noexcept { return piece_spin_; }

 private:
  int saved_;
  int threads_ = 1;
  int piece_threads_ = 1;
  bool piece_spin_ = true;
};

/// Runs piece(0) ... piece(count - 1), which must not depend on each other, on up to `threads` threads
/// (the caller and a pool of its own): each piece on one thread, its operations single-threaded, the
/// next piece taken by whichever thread is free. The caller's inference mode holds in every piece; the
/// pool's threads spin for a moment between loops where `spin` says so, else they sleep at once. After
/// a piece throws no further piece starts; the first failure is rethrown once the others have ended.
void for_pieces(std::int64_t count, int threads, const std::function<void(std::int64_t)>& piece, bool spin = true);

}  // namespace ploven::local::torch::backend

#define PLOVEN_TORCH_CONCAT_INNER(a, b) a##b
#define PLOVEN_TORCH_CONCAT(a, b) PLOVEN_TORCH_CONCAT_INNER(a, b)
#define PLOVEN_TORCH_ENTRY(name, object)                                                   \
  static const ::ploven::local::torch::backend::Registration PLOVEN_TORCH_CONCAT(         \
      ploven_torch_registration_, __LINE__)(name, static_cast<const void*>(&(object)))
