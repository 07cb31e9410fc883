#pragma once
// The kernel's files the pool policy measures the CPUs' load from, written by a test: a /proc (stat,
// schedstat, self/cgroup) and a cgroup mount in a fresh folder; and a load of the process's own mask
// that machine_load() reads from such files while the object lives.

#include <sched.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/core/pool_policy.h"

namespace ploven::pool::testing {

class LoadFiles {
 public:
  LoadFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pool-load-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::filesystem::filesystem_error("mkdtemp", std::error_code());
    root_ = pattern;
    std::filesystem::create_directories(proc() + "/self");
    std::filesystem::create_directories(cgroups());
  }
  ~LoadFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  LoadFiles(const LoadFiles&) = delete;
  LoadFiles& operator=(const LoadFiles&) = delete;

  std::string proc() const { return root_ + "/proc"; }
  std::string cgroups() const { return root_ + "/cgroup"; }

  // Whole at once (written aside, then renamed over): a reader on another thread never sees a part.
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string aside = path + ".new";
    std::ofstream(aside) << text;
    std::filesystem::rename(aside, path);
  }

 private:
  std::string root_;
};

/// machine_load() reads the CPUs of the process's mask from files this object writes (no cgroup),
/// until it goes. Each advance() moves every CPU's time on by 100 ticks (`times` over), `busy` of them
/// busy; while all are and more tasks are runnable than there are CPUs, another task waits on each
/// CPU's run queue all the time (so that the other work fills the CPUs whatever the process itself runs
/// on them).
class MaskLoad {
 public:
  /// `outside`: the files show that many more CPUs of the host, outside the mask and busy all the time
  /// (their tasks count in the runnable tasks only as set_running says).
  explicit MaskLoad(unsigned outside = 0) : outside_(outside) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) highest_ = cpu;
      }
    }
    files_.write(files_.proc() + "/self/cgroup", "0::/\n");
    advance(0);
    read_load_from(files_.proc(), files_.cgroups());
  }
  ~MaskLoad() { read_load_from("/proc", "/sys/fs/cgroup"); }
  MaskLoad(const MaskLoad&) = delete;
  MaskLoad& operator=(const MaskLoad&) = delete;

  void advance(std::uint64_t busy, std::uint64_t times = 1) { advance_ticks(busy * times, (100 - busy) * times); }

  /// Moves every CPU's time on by `busy` busy ticks and `idle` idle ones (all busy where `idle` is 0).
  void advance_ticks(std::uint64_t busy, std::uint64_t idle) {
    busy_ += busy;
    idle_ += idle;
    const bool all_busy = idle == 0;
    const unsigned set = running_.load();
    const unsigned running = set != 0 ? set : all_busy ? highest_ + 2 : 1;
    const auto now = std::chrono::steady_clock::now();
    const auto since = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - advanced_).count());
    if (all_busy && running > highest_ + 1) waited_ns_ += since;
    if (quota_used_ > 0) {
      // The cgroup's others, busy with the mask: they spend the budget as it comes.
      if (all_busy) quota_usage_us_ += static_cast<std::uint64_t>(static_cast<double>(since) / 1000.0 * quota_used_);
      files_.write(files_.cgroups() + "/limited/cpu.stat",
                   "usage_usec " + std::to_string(quota_usage_us_) + "\nnr_throttled 0\n");
    }
    advanced_ = now;
    std::string waits = "version 15\ntimestamp 0\n";
    std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    outside_ticks_ += busy + idle;
    for (unsigned cpu = 0; cpu <= highest_ + outside_; ++cpu) {
      const bool outside = cpu > highest_;
      text += "cpu" + std::to_string(cpu) + " " + std::to_string(outside ? outside_ticks_ : busy_) + " 0 0 " +
              std::to_string(outside ? 0 : idle_) + " 0 0 0 0 0 0\n";
      waits += "cpu" + std::to_string(cpu) + " 0 0 0 0 0 0 0 " + std::to_string(outside ? 0 : waited_ns_) + " 0\n";
    }
    files_.write(files_.proc() + "/stat", text + "procs_running " + std::to_string(running) + "\n");
    if (!own_waits_only_) {
      files_.write(files_.proc() + "/schedstat", waits);
      return;
    }
    std::filesystem::remove(files_.proc() + "/schedstat");
    for (unsigned thread = 1; thread <= 2; ++thread) {
      files_.write(files_.proc() + "/self/task/" + std::to_string(thread) + "/schedstat",
                   "4000 " + std::to_string(waited_ns_ / 2) + " 9\n");
    }
  }

  /// From the next advance() on the files show no per-CPU waits (a kernel without them), only the waits
  /// of the process's two threads: together as long as the other work's task waits.
  void show_own_waits_only() { own_waits_only_ = true; }

  /// From now on the process's cgroup (v2) has a quota of `cpus` CPUs a 100 ms period, its usage not shown
  /// (so none of the quota counts as the cgroup's other work).
  void set_quota(double cpus) {
    files_.write(files_.cgroups() + "/limited/cpu.max", std::to_string(static_cast<long>(cpus * 100000)) + " 100000\n");
    files_.write(files_.proc() + "/self/cgroup", "0::/limited\n");
  }

  /// From the next advance() on the quota's cgroup shows its usage: `cpus` CPUs of it over each stretch the
  /// mask is busy, none while it is idle (with set_quota).
  void show_quota_usage(double cpus) { quota_used_ = cpus; }

  /// The runnable tasks the files show from the next advance() on (0: one, the caller, where the CPUs are
  /// not all busy, else one more than the CPUs).
  void set_running(unsigned tasks) { running_ = tasks; }

  /// Advances the files by `busy` and refreshes the measure until `done(load)` holds (the measure
  /// spans the last 100 ms or so, so a change shows in full after that); fails the test if it never does.
  template <class Done>
  MachineLoad until(Done done, std::uint64_t busy) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      advance(busy);
      const MachineLoad load = machine_load(true);
      if (done(load)) return load;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "the measure of the CPUs never got there";
    return machine_load();
  }

  /// The measure with every CPU of the mask busy with other work (or none).
  MachineLoad busy() {
    const double cpus = usable_cpus();
    return until([cpus](const MachineLoad& load) { return load.others > cpus - 0.5; }, 100);
  }
  MachineLoad quiet() {
    return until([](const MachineLoad& load) { return load.others < 0.5; }, 0);
  }

 private:
  LoadFiles files_;
  unsigned highest_ = 0;
  std::uint64_t busy_ = 1000;
  std::uint64_t idle_ = 1000;
  std::uint64_t waited_ns_ = 0;
  std::atomic<unsigned> running_{0};
  unsigned outside_ = 0;
  std::uint64_t outside_ticks_ = 0;
  bool own_waits_only_ = false;
  std::chrono::steady_clock::time_point advanced_ = std::chrono::steady_clock::now();
  double quota_used_ = 0;
  std::uint64_t quota_usage_us_ = 0;
};

}  // namespace ploven::pool::testing
