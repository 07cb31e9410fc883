// The backend library's side of the seam: the entries its sources register, and libtorch's thread count.
// These three C functions are all the engine looks up in the library.

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "local/torch/entry.h"
#include "platform/core/pool_policy.h"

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

extern "C" {
// libgomp's per-thread team size (libtorch's intra-op pool is OpenMP).
void omp_set_num_threads(int threads);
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

ThreadScope::ThreadScope(std::int64_t width) noexcept {
  saved_ = at::get_num_threads();  // also gives this thread libtorch's configured count first
  SharedCount& shared = shared_count();
  int threads = 1;
  {
    const std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.scopes++ == 0) {
      const pool::Decision decision = pool::decide_now(static_cast<unsigned>(std::max(1, saved_)),
                                                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, width)));
      shared.threads = static_cast<int>(decision.threads);
    }
    threads = shared.threads;
  }
  omp_set_num_threads(threads);
}

ThreadScope::~ThreadScope() {
  {
    SharedCount& shared = shared_count();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    --shared.scopes;
  }
  omp_set_num_threads(saved_);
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
