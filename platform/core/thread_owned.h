#pragma once
// Objects each thread owns, destroyed when it ends, whose first use cannot end the process.
//
// A `thread_local` whose type has a destructor has the C++ library record that destructor at the
// thread's first use of the variable (`__cxa_thread_atexit`); the C library allocates the record then,
// and where it has no memory for it ends the process ("failed to register TLS destructor"). Under a
// limit on address space any thread could meet that at any step, the threads the module did not make
// (Python's main thread, a user's threading.Thread) as much as its own. So the module keeps no such
// variable (scripts/check-thread-local-destructors fails the tests on one): a per-thread object with a
// destructor is a `ThreadOwned<T>`, itself trivially destructible, declared
//
//     constinit thread_local threads::ThreadOwned<T> name;
//
// Its T is made at the thread's first `get()`, in the variable's own storage, and destroyed when the
// thread ends by the destructor of one pthread key, made as the module loads: the thread's objects in
// the reverse order of their making, one made meanwhile by another's destructor included. Making one
// allocates only what T's constructor allocates (the key's value lives in the thread's own block).
//
// When the objects end: after the C++ library's thread-local destructors (the engines' own), with the
// other pthread keys' destructors. Never for the main thread at exit(): its objects are left as they are
// then, as the interpreter (finalised by then) and the threads still running expect. A forked child's
// thread keeps the objects of the thread that forked.

#include <new>
#include <type_traits>

namespace ploven::threads {

namespace detail {

/// A made object in its thread's list, and how to destroy it.
struct OwnedLink {
  OwnedLink* next = nullptr;  // made before it on the thread
  void (*end)(OwnedLink&) noexcept = nullptr;
};

/// Puts `link` at the head of the calling thread's list, to be ended when the thread ends.
void own_on_this_thread(OwnedLink& link) noexcept;

}  // namespace detail

/// One T per thread, made at the thread's first use and destroyed at its end. Declare it
/// `constinit thread_local`; every member function works on the calling thread's copy.
template <class T>
class ThreadOwned {
 public:
  constexpr ThreadOwned() noexcept = default;
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  /// The thread's object, made (value-initialised) at its first use; made again when used after the
  /// thread's end destroyed it (a later destructor), and destroyed again then. A T whose constructor
  /// throws leaves none made.
  T& get() {
    if (state_ == State::made) [[likely]] return object();
    return make();
  }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }

  /// The thread's object when made, else nullptr: for a reader that must not make one.
  T* if_made() noexcept { return state_ == State::made ? &object() : nullptr; }

  /// Whether the thread's end has destroyed its object, or is destroying it: a use from a destructor
  /// that runs later (or from the object's own) then takes another way.
  bool ended() const noexcept { return state_ == State::ending || state_ == State::ended; }

 private:
  enum class State : unsigned char { unmade, made, ending, ended };

  T& object() noexcept { return *std::launder(reinterpret_cast<T*>(bytes_)); }

  [[gnu::noinline, gnu::cold]] T& make() {
    if (state_ == State::ending) return object();  // from its own destructor: the object being destroyed
    ::new (static_cast<void*>(bytes_)) T();
    state_ = State::made;
    link_.end = &end;
    detail::own_on_this_thread(link_);
    return object();
  }

  static void end(detail::OwnedLink& link) noexcept {
    static_assert(std::is_standard_layout_v<ThreadOwned> && std::is_trivially_destructible_v<ThreadOwned>);
    // The link is the first member of a standard-layout class: its address is the slot's.
    auto& slot = reinterpret_cast<ThreadOwned&>(link);
    slot.state_ = State::ending;
    slot.object().~T();
    slot.state_ = State::ended;
  }

  detail::OwnedLink link_{};
  alignas(T) unsigned char bytes_[sizeof(T)]{};
  State state_ = State::unmade;
};

}  // namespace ploven::threads
