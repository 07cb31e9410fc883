#include "platform/runtime/frame_memory.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "platform/core/thread_owned.h"

namespace ploven::rt::detail {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;  // the address sanitizer must see each frame's own lifetime
#else
constexpr bool kPooled = true;
#endif

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 16;  // blocks up to 1 KiB, header included
constexpr std::size_t kKeepPerClass = 256;

struct ThreadCache;

// In front of every block: who made it (nullptr when it is not pooled) and its size class.
struct alignas(alignof(std::max_align_t)) Header {
  ThreadCache* owner;
  std::size_t size_class;
};

// A free block, linked through its header.
struct FreeBlock {
  FreeBlock* next;
};

// Ends a cache's list of returned blocks once its thread has gone: later returns go to the system.
FreeBlock* const kClosed = reinterpret_cast<FreeBlock*>(std::uintptr_t{1});

struct alignas(64) SizeClass {
  FreeBlock* local = nullptr;  // owner thread only
  std::size_t local_count = 0;
  std::atomic<FreeBlock*> returned{nullptr};  // pushed by other threads, taken whole by the owner
  std::atomic<std::size_t> returned_count{0};
};

struct ThreadCache {
  std::array<SizeClass, kClasses> classes;
  // Blocks made for this cache and not yet given back to the system, plus one while its thread
  // lives: a block freed after its thread ended still finds the cache it names.
  std::atomic<std::size_t> references{1};
};

void release(ThreadCache* cache) noexcept {
  if (cache->references.fetch_sub(1, std::memory_order_acq_rel) == 1) std::unique_ptr<ThreadCache> last(cache);
}

// Frees a block to the system. `owner` is passed, not read: a link may cover the header's.
void give_back(Header* header, ThreadCache* owner) noexcept {
  std::free(header);
  if (owner != nullptr) release(owner);
}

void free_list(FreeBlock* list) noexcept {
  while (list != nullptr) {
    FreeBlock* next = list->next;
    std::free(list);  // the caller settles the owner's count
    list = next;
  }
}

// Trivially destructible, so still readable while the thread's other objects are destroyed.
constinit thread_local ThreadCache* this_thread_cache = nullptr;

// Closes the thread's cache when the thread ends: kept blocks go back to the system. Frames freed after
// it (by a later destructor) go there too, and frames made after it come from there.
struct Retirer {
  ~Retirer() {
    ThreadCache* cache = std::exchange(this_thread_cache, nullptr);
    if (cache == nullptr) return;
    std::size_t freed = 0;
    for (SizeClass& size_class : cache->classes) {
      freed += size_class.local_count;
      free_list(std::exchange(size_class.local, nullptr));
      FreeBlock* returned = size_class.returned.exchange(kClosed, std::memory_order_acquire);
      for (FreeBlock* block = returned; block != nullptr; block = block->next) ++freed;
      free_list(returned);
    }
    if (cache->references.fetch_sub(freed + 1, std::memory_order_acq_rel) == freed + 1) {
      std::unique_ptr<ThreadCache> last(cache);
    }
  }
};
constinit thread_local threads::ThreadOwned<Retirer> retirer;

ThreadCache* current_cache() {
  if (this_thread_cache == nullptr && !retirer.ended()) {
    retirer.get();  // so that the cache is closed at the thread's end
    this_thread_cache = std::make_unique<ThreadCache>().release();
  }
  return this_thread_cache;
}

void* from_system(std::size_t bytes, ThreadCache* owner, std::size_t size_class) {
  void* raw = std::malloc(bytes);
  if (raw == nullptr) {
    if (owner != nullptr) release(owner);
    throw std::bad_alloc();
  }
  Header* header = ::new (raw) Header{owner, size_class};
  return header + 1;
}

// Moves what other threads returned into the (empty) local list.
void take_returned(SizeClass& size_class) noexcept {
  FreeBlock* list = size_class.returned.exchange(nullptr, std::memory_order_acquire);
  std::size_t count = 0;
  for (FreeBlock* block = list; block != nullptr; block = block->next) ++count;
  size_class.returned_count.fetch_sub(count, std::memory_order_relaxed);
  size_class.local = list;
  size_class.local_count = count;
}

void return_to_owner(Header* header, ThreadCache* owner, SizeClass& size_class) noexcept {
  if (size_class.returned_count.fetch_add(1, std::memory_order_relaxed) >= kKeepPerClass) {
    size_class.returned_count.fetch_sub(1, std::memory_order_relaxed);
    return give_back(header, owner);
  }
  auto* block = reinterpret_cast<FreeBlock*>(header);
  FreeBlock* head = size_class.returned.load(std::memory_order_relaxed);
  for (;;) {
    if (head == kClosed) {  // the owner's thread has ended
      size_class.returned_count.fetch_sub(1, std::memory_order_relaxed);
      return give_back(header, owner);
    }
    block->next = head;  // from here the link covers the owner field
    if (size_class.returned.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
}

}  // namespace

void* allocate_block(std::size_t size) {
  const std::size_t total = size + sizeof(Header);
  if (!kPooled || total > kGranule * kClasses) return from_system(total, nullptr, 0);
  ThreadCache* cache = current_cache();
  if (cache == nullptr) return from_system(total, nullptr, 0);  // the thread is ending
  const std::size_t index = (total - 1) / kGranule;
  SizeClass& size_class = cache->classes[index];
  if (size_class.local == nullptr) take_returned(size_class);
  if (FreeBlock* block = size_class.local) {
    size_class.local = block->next;
    --size_class.local_count;
    Header* header = ::new (static_cast<void*>(block)) Header{cache, index};
    return header + 1;
  }
  cache->references.fetch_add(1, std::memory_order_relaxed);
  return from_system((index + 1) * kGranule, cache, index);
}

void free_block(void* block) noexcept {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  ThreadCache* owner = header->owner;
  if (owner == nullptr) return std::free(header);
  SizeClass& size_class = owner->classes[header->size_class];
  if (owner != this_thread_cache) return return_to_owner(header, owner, size_class);
  if (size_class.local_count >= kKeepPerClass) return give_back(header, owner);
  auto* link = reinterpret_cast<FreeBlock*>(header);
  link->next = size_class.local;
  size_class.local = link;
  ++size_class.local_count;
}

}  // namespace ploven::rt::detail
