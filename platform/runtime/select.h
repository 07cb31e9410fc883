#pragma once
// Biased select over several awaitables: the first ready one in argument order wins and the others
// are destroyed, which unregisters them without losing what they were handed.

#include <array>
#include <coroutine>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/detail/core.h"
#include "platform/runtime/task.h"

namespace ploven::rt {

/// A select branch that takes part only when `enabled` (otherwise it is never ready, and the
/// awaitable is never started).
template <class A>
struct When {
  // A constructor (not an aggregate) on purpose: it is built inside co_await expressions (coroutine
  // rules, DEVELOPERS.md).
  template <class U>
  When(bool on, U&& source) : enabled(on), awaitable(std::forward<U>(source)) {}
  bool enabled;
  A awaitable;
};

template <class A>
When<A> when(bool enabled, A&& awaitable) {
  return When<A>(enabled, std::forward<A>(awaitable));
}

/// The result of a select: which branch won and its value (void results are std::monostate).
template <class... R>
class Selected {
 public:
  template <size_t I, class... Args>
  explicit Selected(std::in_place_index_t<I> index, Args&&... args) : value_(index, std::forward<Args>(args)...) {}
  size_t index() const noexcept { return value_.index(); }
  template <size_t I>
  auto& get() & {
    return std::get<I>(value_);
  }
  template <size_t I>
  auto&& get() && {
    return std::get<I>(std::move(value_));
  }

 private:
  std::variant<R...> value_;
};

namespace detail {

template <class A>
struct IsWhen : std::false_type {};
template <class A>
struct IsWhen<When<A>> : std::true_type {};

template <class S>
concept HasMemberCoAwait = requires(S&& s) { std::forward<S>(s).operator co_await(); };

/// The awaiter behind an awaitable: its `operator co_await`, or the object itself.
template <class S>
decltype(auto) get_awaiter(S&& source) {
  if constexpr (HasMemberCoAwait<S>) {
    return std::forward<S>(source).operator co_await();
  } else {
    return static_cast<std::remove_reference_t<S>&>(source);
  }
}

template <class T>
using VoidToMonostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

/// Sets the thread's current wait slot for the scope.
class SlotScope {
 public:
  explicit SlotScope(WaitSlot& slot) noexcept : previous_(thread_context().slot) { thread_context().slot = &slot; }
  ~SlotScope() { thread_context().slot = previous_; }
  SlotScope(const SlotScope&) = delete;
  SlotScope& operator=(const SlotScope&) = delete;

 private:
  WaitSlot* previous_;
};

template <class Awaiter>
bool suspend_awaiter(Awaiter& awaiter) {
  using Result = decltype(awaiter.await_suspend(std::noop_coroutine()));
  if constexpr (std::is_void_v<Result>) {
    awaiter.await_suspend(std::noop_coroutine());
    return true;
  } else {
    static_assert(std::is_same_v<Result, bool>, "select supports awaiters whose await_suspend returns void or bool");
    return awaiter.await_suspend(std::noop_coroutine());
  }
}

/// A branch driving a Task: the task's frame runs inside the branch's wait slot.
template <class T>
class TaskBranch {
 public:
  using Result = VoidToMonostate<T>;
  explicit TaskBranch(Task<T>&& task) noexcept : task_(std::move(task)) {}
  bool start(WaitSlot&) {
    task_.handle().resume();
    return task_.handle().done();
  }
  bool poll_fired(WaitSlot& slot) {
    slot.resume.resume();
    return task_.handle().done();
  }
  void cancel() noexcept { task_ = Task<T>(); }
  template <size_t I, class Selected>
  Selected take() {
    if constexpr (std::is_void_v<T>) {
      task_.handle().promise().outcome().take();
      return Selected(std::in_place_index<I>);
    } else {
      return Selected(std::in_place_index<I>, task_.handle().promise().outcome().take());
    }
  }

 private:
  Task<T> task_;
};

/// A branch over any other awaitable of the runtime. Such an awaiter is complete once its waker
/// fires, unless it offers `poll_fired()` (a nested select) to say whether it is.
template <class Arg>
class LeafBranch {
  static constexpr bool kBorrowed = std::is_lvalue_reference_v<Arg>;
  using SourceType = std::remove_cvref_t<Arg>;
  using SourceRef = std::conditional_t<kBorrowed, SourceType&, SourceType&&>;
  using AwaiterResult = decltype(get_awaiter(std::declval<SourceRef>()));
  static constexpr bool kSelfAwaiting = std::is_lvalue_reference_v<AwaiterResult>;
  using Awaiter = std::remove_reference_t<AwaiterResult>;
  static_assert(!(kBorrowed && kSelfAwaiting),
                "pass awaiter objects to select as rvalues: select must be able to destroy them");

 public:
  using Result = VoidToMonostate<decltype(std::declval<Awaiter&>().await_resume())>;

  explicit LeafBranch(Arg&& source) {
    if constexpr (kBorrowed) {
      borrowed_ = &source;
    } else {
      owned_.emplace(std::move(source));
    }
  }
  LeafBranch(LeafBranch&&) = default;

  bool start(WaitSlot&) {
    Awaiter& awaiter = emplace();
    if (awaiter.await_ready()) return true;
    return !suspend_awaiter(awaiter);
  }
  bool poll_fired(WaitSlot&) {
    if constexpr (requires(Awaiter& a) { a.poll_fired(); }) {
      return awaiter().poll_fired();
    } else {
      return true;
    }
  }
  void cancel() noexcept {
    if constexpr (kSelfAwaiting) {
      owned_.reset();
    } else {
      awaiter_.reset();
    }
  }
  template <size_t I, class Selected>
  Selected take() {
    if constexpr (std::is_void_v<decltype(awaiter().await_resume())>) {
      awaiter().await_resume();
      return Selected(std::in_place_index<I>);
    } else {
      return Selected(std::in_place_index<I>, awaiter().await_resume());
    }
  }

 private:
  SourceRef source() {
    if constexpr (kBorrowed) {
      return *borrowed_;
    } else {
      return std::move(*owned_);
    }
  }
  Awaiter& emplace() {
    if constexpr (kSelfAwaiting) {
      return *owned_;
    } else {
      awaiter_.emplace(get_awaiter(source()));
      return *awaiter_;
    }
  }
  Awaiter& awaiter() {
    if constexpr (kSelfAwaiting) {
      return *owned_;
    } else {
      return *awaiter_;
    }
  }

  SourceType* borrowed_ = nullptr;
  std::optional<SourceType> owned_;
  std::optional<std::conditional_t<kSelfAwaiting, std::monostate, Awaiter>> awaiter_;
};

template <class Arg>
struct BranchFor {
  using Type = LeafBranch<Arg>;
  static Type make(Arg&& arg) { return Type(std::forward<Arg>(arg)); }
};

template <class T>
struct BranchFor<Task<T>> {
  using Type = TaskBranch<T>;
  static Type make(Task<T>&& task) { return Type(std::move(task)); }
};

template <class T>
struct BranchFor<Task<T>&> {
  static_assert(sizeof(T) == 0, "pass Tasks to select as rvalues (std::move): select owns and may destroy them");
};

/// One select branch with its enabled flag.
template <class Arg>
class Branch {
  using Inner = std::remove_cvref_t<Arg>;

 public:
  static constexpr bool kIsWhen = IsWhen<Inner>::value;

 private:
  template <class A>
  struct Unwrap {
    using Arg2 = A;
  };
  template <class A>
  struct Unwrap<When<A>> {
    using Arg2 = A;
  };
  using BranchArg = std::conditional_t<kIsWhen, typename Unwrap<Inner>::Arg2, Arg>;
  using Impl = typename BranchFor<BranchArg>::Type;

 public:
  using Result = typename Impl::Result;

  explicit Branch(Arg&& arg) : enabled_(enabled_of(arg)), impl_(make_impl(std::forward<Arg>(arg))) {}
  Branch(Branch&&) = default;

  bool enabled() const noexcept { return enabled_; }
  Impl& impl() noexcept { return impl_; }

 private:
  static bool enabled_of(const Arg& arg) {
    if constexpr (kIsWhen) {
      return arg.enabled;
    } else {
      return true;
    }
  }
  static Impl make_impl(Arg&& arg) {
    if constexpr (kIsWhen) {
      return BranchFor<BranchArg>::make(std::forward<BranchArg>(arg.awaitable));
    } else {
      return BranchFor<BranchArg>::make(std::forward<Arg>(arg));
    }
  }
  bool enabled_;
  Impl impl_;
};

}  // namespace detail

/// The awaiter of `select`. It lives where it is awaited and must not move once awaited.
template <class... Args>
class SelectAwaiter final : private detail::Driver {
  static constexpr size_t kCount = sizeof...(Args);
  static constexpr size_t kNone = kCount;

 public:
  using Result = Selected<typename detail::Branch<Args>::Result...>;

  explicit SelectAwaiter(Args&&... args) : branches_(detail::Branch<Args>(std::forward<Args>(args))...) {}
  SelectAwaiter(SelectAwaiter&& other) noexcept(std::is_nothrow_move_constructible_v<std::tuple<detail::Branch<Args>...>>)
      : branches_(std::move(other.branches_)) {}
  SelectAwaiter(const SelectAwaiter&) = delete;
  SelectAwaiter& operator=(const SelectAwaiter&) = delete;
  ~SelectAwaiter() { cancel_except(kNone); }

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> awaiting) {
    parent_ = &detail::suspend_here(awaiting);
    parent_->resume.set(static_cast<detail::Driver*>(this));
    awaiting_ = awaiting;
    for (size_t i = 0; i < kCount; ++i) {
      slots_[i].parent = parent_;
      slots_[i].task = parent_->task;
      slots_[i].fired.store(false, std::memory_order_relaxed);
    }
    if (start_all()) {
      // Completed without waiting; the coroutine goes on. The parent slot still names this driver,
      // but nothing resumes it before the coroutine suspends again and records a new point.
      return false;
    }
    return true;
  }

  /// For use as a branch of an outer select: re-polls the fired branches; true when one has won.
  bool poll_fired() { return advance(); }

  Result await_resume() {
    return take_winner(std::make_index_sequence<kCount>());
  }

 private:
  void drive() override {
    if (advance()) awaiting_.resume();  // `this` may be gone after this call
  }

  bool start_all() {
    return for_each_until([this]<size_t I>(auto& branch) {
      if (!branch.enabled()) return false;
      detail::SlotScope scope(slots_[I]);
      return branch.impl().start(slots_[I]);
    });
  }

  bool advance() {
    return for_each_until([this]<size_t I>(auto& branch) {
      if (!branch.enabled() || !slots_[I].fired.exchange(false, std::memory_order_acq_rel)) return false;
      detail::SlotScope scope(slots_[I]);
      return branch.impl().poll_fired(slots_[I]);
    });
  }

  /// Calls `step` for each branch in order until one returns true; that one wins.
  template <class Step>
  bool for_each_until(Step step) {
    return visit_until(step, std::make_index_sequence<kCount>());
  }
  template <class Step, size_t... I>
  bool visit_until(Step& step, std::index_sequence<I...>) {
    size_t winner = kNone;
    (void)((step.template operator()<I>(std::get<I>(branches_)) ? (winner = I, true) : false) || ...);
    if (winner == kNone) return false;
    winner_ = winner;
    cancel_except(winner);
    return true;
  }

  void cancel_except(size_t keep) noexcept {
    cancel_each(keep, std::make_index_sequence<kCount>());
  }
  template <size_t... I>
  void cancel_each(size_t keep, std::index_sequence<I...>) noexcept {
    ((I != keep ? std::get<I>(branches_).impl().cancel() : void()), ...);
  }

  template <size_t... I>
  Result take_winner(std::index_sequence<I...>) {
    std::optional<Result> result;
    ((I == winner_ ? (void)result.emplace(std::get<I>(branches_).impl().template take<I, Result>()) : void()), ...);
    return std::move(*result);
  }

  std::tuple<detail::Branch<Args>...> branches_;
  std::array<detail::WaitSlot, kCount> slots_;
  detail::WaitSlot* parent_ = nullptr;
  std::coroutine_handle<> awaiting_;
  size_t winner_ = kNone;
};

/// `co_await select(a0, a1, ...)`: runs the awaitables together inside the calling task. Tasks must be
/// passed as rvalues; other awaitables may be lvalues (they are then borrowed) or rvalues.
template <class... Args>
SelectAwaiter<Args...> select(Args&&... args) {
  static_assert(sizeof...(Args) > 0, "select needs at least one branch");
  return SelectAwaiter<Args...>(std::forward<Args>(args)...);
}

}  // namespace ploven::rt
