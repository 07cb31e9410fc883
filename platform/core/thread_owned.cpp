#include "platform/core/thread_owned.h"

#include <pthread.h>

namespace ploven::threads::detail {

namespace {

// The calling thread's made objects, newest first, and whether the key's value is set for it (so that
// the thread's end destroys them). Trivially destructible: usable while the thread ends.
constinit thread_local OwnedLink* owned = nullptr;
constinit thread_local bool keyed = false;

pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t key;
bool key_made = false;  // written under key_once

// The key's destructor, as the thread ends: the C library has cleared the value. An object made by a
// destructor run here is put at the head, and so destroyed next.
void end_owned(void*) noexcept {
  while (OwnedLink* link = owned) {
    owned = link->next;
    link->end(*link);
  }
  // One made from a later destructor (another key's) sets the value again, and the C library calls
  // this again, a few rounds at most; after those it is left made.
  keyed = false;
}

void make_key() noexcept { key_made = ::pthread_key_create(&key, &end_owned) == 0; }

// As the module loads, so that the key is among the process's first (the C library keeps the values of
// its first 32 keys in the thread itself: setting them allocates nothing).
[[maybe_unused]] const bool key_made_at_load = (::pthread_once(&key_once, &make_key), true);

}  // namespace

void own_on_this_thread(OwnedLink& link) noexcept {
  link.next = owned;
  owned = &link;
  if (keyed) return;
  // Without a key (the process has used all of them), or where a later key's value finds no memory, the
  // objects are not destroyed at the thread's end: the next one made tries again.
  (void)::pthread_once(&key_once, &make_key);
  keyed = key_made && ::pthread_setspecific(key, &owned) == 0;
}

}  // namespace ploven::threads::detail
