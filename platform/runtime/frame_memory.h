#pragma once
// Memory for coroutine frames, task cells and other objects handed between threads.
//
// A task's frames are often made on one thread (a caller that spawns it, an event loop's thread) and
// freed on another (the worker it finished on). With the system allocator that traffic goes one way:
// the making thread always misses its own cache and takes its arena's lock, while the freeing threads
// take that same lock to give the memory back, so the two sides keep waking each other. Here every
// thread keeps small blocks it made and has had back; a block freed on another thread is pushed,
// without a lock, onto a list of its maker's, which the maker takes whole the next time it runs short.

#include <cstddef>

namespace ploven::rt::detail {

/// A block of at least `size` bytes, aligned for any ordinary type. Any thread; throws std::bad_alloc.
void* allocate_block(std::size_t size);

/// Frees a block from `allocate_block`, on any thread. Each thread keeps a bounded number of blocks
/// of each size for reuse; the rest goes back to the system.
void free_block(void* block) noexcept;

}  // namespace ploven::rt::detail

namespace ploven::rt {

/// A base for objects that are often made on one thread and freed on another (task frames, jobs
/// handed between threads): their memory comes from the block pool. Thread-safe.
class PooledAllocation {
 public:
  static void* operator new(std::size_t size) { return detail::allocate_block(size); }
  static void operator delete(void* block) noexcept { detail::free_block(block); }
};

}  // namespace ploven::rt
