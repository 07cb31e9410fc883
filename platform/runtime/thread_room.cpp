#include "platform/runtime/thread_room.h"

#include <pthread.h>
#include <sys/mman.h>

namespace ploven::rt {

namespace {

std::size_t default_stack_size() noexcept {
  pthread_attr_t attr;
  std::size_t size = 0;
  if (::pthread_getattr_default_np(&attr) == 0) {
    (void)::pthread_attr_getstacksize(&attr, &size);
    (void)::pthread_attr_destroy(&attr);
  }
  return size != 0 ? size : std::size_t{8} << 20;
}

}  // namespace

bool room_for_thread() noexcept {
  // A reservation counts against RLIMIT_AS as a stack does, though nothing is touched or committed.
  const std::size_t size = default_stack_size() + kThreadRoomBesideStack;
  void* room = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  (void)::munmap(room, size);
  return true;
}

}  // namespace ploven::rt
