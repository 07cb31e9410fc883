// The backend library's side of the seam: the entries its sources register, and libtorch's thread count.
// These three C functions are all the engine looks up in the library.

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "local/torch/entry.h"
#include "platform/core/pool_policy.h"
#include "platform/core/thread_owned.h"
#include "platform/core/thread_pool.h"

namespace ploven::local::torch::backend {
namespace {

std::map<std::string, const void*, std::less<>>& entries() {
  static std::map<std::string, const void*, std::less<>> table;
  return table;
}

}  // namespace

Registration::Registration(const char* name, const void* object) noexcept {
  if (!entries().emplace(name, object).second) {
    std::fprintf(stderr, "ploven: the libtorch backend registers \"%s\" twice\n", name);
    std::abort();
  }
}

unsigned default_threads() noexcept { return pool::default_threads(); }

namespace {
std::atomic<unsigned> configured{0};  // 0 until the loader sets the first count
thread_local unsigned applied = 0;
}  // namespace

void apply_threads() noexcept {
  const unsigned wanted = configured.load(std::memory_order_relaxed);
  if (wanted == 0 || wanted == applied) return;
  at::set_num_threads(static_cast<int>(wanted));
  applied = wanted;
}

namespace {
// OpenBLAS on OpenMP keeps one process-wide thread count, which each call sets from its caller's OpenMP
// count, and splits a product for that many threads: two calls at once from threads of different counts
// split a product for more threads than one of their teams has, and that team's threads wait for each
// other forever. So the scopes that overlap in time share one count, decided by the first of them.
struct SharedCount {
  std::mutex mutex;
  unsigned scopes = 0;
  int threads = 1;
};
SharedCount& shared_count() {
  static SharedCount shared;
  return shared;
}
}  // namespace

ThreadScope::ThreadScope(std::int64_t width, std::uint64_t rows) noexcept {
  saved_ = at::get_num_threads();  // also gives this thread libtorch's configured count first
  const auto wanted = static_cast<unsigned>(std::max(1, saved_));
  const auto wide = static_cast<std::uint64_t>(std::max<std::int64_t>(0, width));
  SharedCount& shared = shared_count();
  {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.scopes++ == 0) shared.threads = static_cast<int>(pool::decide_now(wanted, wide, rows).threads);
    threads_ = shared.threads;
  }
  // Pieces run OpenBLAS on one thread each, so their count need not be shared.
  const pool::Decision pieces = pool::decide_now(wanted, wide, rows, pool::Steps::shared);
  piece_threads_ = static_cast<int>(pieces.threads);
  piece_spin_ = pieces.spin;
  omp_set_num_threads(threads_);
}

ThreadScope::~ThreadScope() {
  {
    SharedCount& shared = shared_count();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    --shared.scopes;
  }
  omp_set_num_threads(saved_);
}

void for_pieces(std::int64_t count, int threads, const std::function<void(std::int64_t)>& piece, bool spin) {
  if (count <= 0) return;
  const auto team = static_cast<unsigned>(std::min<std::int64_t>(std::max(1, threads), count));
  // Each calling thread has a pool of its own, grown to the most threads it was asked for; its pieces
  // go to whichever thread is free, the caller included, so that a thread the machine runs late holds
  // up only the piece it took, never the others' end (as an OpenMP team's closing barrier would).
  constinit thread_local threads::ThreadOwned<std::unique_ptr<pool::ThreadPool>> owned;
  std::unique_ptr<pool::ThreadPool>& own = owned.get();
  if (team > 1 && (!own || own->threads() < team)) own = std::make_unique<pool::ThreadPool>(team);
  const bool inference = c10::InferenceMode::is_enabled();
  std::atomic<bool> failed{false};
  const auto run = [&](std::size_t begin, std::size_t end) {
    // A piece's operations run on its thread: libtorch's loops and OpenBLAS's products split by the
    // thread's OpenMP count (taken from libtorch's at a thread's first query, so that comes first).
    const int saved = at::get_num_threads();
    omp_set_num_threads(1);
    const c10::InferenceMode mode(inference);
    try {
      for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
        piece(static_cast<std::int64_t>(i));
      }
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      omp_set_num_threads(saved);
      throw;
    }
    omp_set_num_threads(saved);
  };
  if (team == 1) {
    run(0, static_cast<std::size_t>(count));
    return;
  }
  own->configure(team, spin ? pool::kIdleSpinMicroseconds : 0);
  own->parallel_for(static_cast<std::size_t>(count), 1, run);
}

}  // namespace ploven::local::torch::backend

namespace backend = ploven::local::torch::backend;

extern "C" {

__attribute__((visibility("default"))) const void* ploven_torch_entry(const char* name) noexcept {
  const auto& table = backend::entries();
  const auto found = table.find(std::string_view(name));
  return found == table.end() ? nullptr : found->second;
}

__attribute__((visibility("default"))) void ploven_torch_set_threads(unsigned threads) noexcept {
  backend::configured.store(threads == 0 ? backend::default_threads() : threads, std::memory_order_relaxed);
  backend::apply_threads();
}

__attribute__((visibility("default"))) unsigned ploven_torch_threads() noexcept {
  const unsigned configured = backend::configured.load(std::memory_order_relaxed);
  return configured != 0 ? configured : static_cast<unsigned>(std::max(1, at::get_num_threads()));
}

}  // extern "C"
