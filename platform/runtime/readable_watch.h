#pragma once
// A thread that runs an event loop of its own (an asyncio loop's thread, while it runs engine work) can
// watch a descriptor for the work it started there, so that the wake-up of a reply reaches it straight
// from the kernel instead of through the reactor's thread, which would then wake it in turn. After an
// idle spell every thread woken is a CPU brought out of its idle state, which costs far more than the
// work: one thread fewer on the reply's road is most of what a request after a pause pays beyond one
// made right after another. The reactor goes on watching too: a watch only ever makes a reply earlier.

#include <functional>
#include <memory>
#include <utility>

namespace ploven::rt {

class ReadableWatcher {
 public:
  /// Watches `fd` of `source` and calls `ready` once on the watcher's thread (no lock of the caller held)
  /// when it is next readable; a later watch replaces one not yet called. The watcher keeps a duplicate
  /// of `fd`, so the caller's may close meanwhile, and keeps watching it for the next call while `source`
  /// lives (a readiness that no call awaits ends that); `ready` is dropped uncalled where the watcher
  /// cannot watch or stops first (its loop closed). Only from work running on the watcher's own thread
  /// (see `this_thread_readable_watcher`).
  virtual void watch_readable(int fd, std::weak_ptr<const void> source, std::function<void()> ready) noexcept = 0;

 protected:
  ~ReadableWatcher() = default;
};

namespace detail {
inline thread_local ReadableWatcher* readable_watcher = nullptr;
}  // namespace detail

/// The watcher of work running on this thread now, or nullptr.
inline ReadableWatcher* this_thread_readable_watcher() noexcept { return detail::readable_watcher; }

/// Makes `watcher` this thread's for the scope's life. Thread-confined; nestable.
class ReadableWatcherScope {
 public:
  explicit ReadableWatcherScope(ReadableWatcher* watcher) noexcept
      : outer_(std::exchange(detail::readable_watcher, watcher)) {}
  ~ReadableWatcherScope() { detail::readable_watcher = outer_; }
  ReadableWatcherScope(const ReadableWatcherScope&) = delete;
  ReadableWatcherScope& operator=(const ReadableWatcherScope&) = delete;

 private:
  ReadableWatcher* outer_;
};

}  // namespace ploven::rt
