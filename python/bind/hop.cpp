#include "python/bind/hop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace ploven::py {

namespace {

struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

// The machine's cumulative CPU times, from the first line of /proc/stat; nullopt when unreadable.
std::optional<CpuTimes> read_cpu_times() noexcept {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  const ssize_t length = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  buffer[length] = '\0';
  std::uint64_t fields[8] = {};
  if (std::sscanf(buffer, "cpu %lu %lu %lu %lu %lu %lu %lu %lu", &fields[0], &fields[1], &fields[2], &fields[3],
                  &fields[4], &fields[5], &fields[6], &fields[7]) < 4) {
    return std::nullopt;
  }
  CpuTimes times;
  for (std::uint64_t field : fields) times.total += field;
  times.idle = fields[3] + fields[4];  // idle and waiting for I/O
  return times;
}

}  // namespace

bool machine_has_idle_cores() noexcept {
  using Clock = std::chrono::steady_clock;
  static std::mutex lock;
  static CpuTimes last;
  static std::atomic<bool> idle{true};
  static std::atomic<Clock::rep> next_sample{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (now < next_sample.load(std::memory_order_relaxed)) return idle.load(std::memory_order_relaxed);
  std::unique_lock guard(lock, std::try_to_lock);
  if (!guard.owns_lock()) return idle.load(std::memory_order_relaxed);
  next_sample.store(now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100)).count(),
                    std::memory_order_relaxed);
  if (std::optional<CpuTimes> times = read_cpu_times()) {
    if (times->total > last.total) {
      // Idle time worth two whole cores: room for the two sides of a hop to wait busily at once.
      const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
      idle.store(cores * (times->idle - last.idle) >= 2 * (times->total - last.total), std::memory_order_relaxed);
    }
    last = *times;
  }
  return idle.load(std::memory_order_relaxed);
}

}  // namespace ploven::py
