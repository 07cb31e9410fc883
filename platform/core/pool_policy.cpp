#include "platform/core/pool_policy.h"

#include "platform/core/thread_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>
#include <sched.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ploven::pool {

namespace {

constexpr unsigned kMaxDefaultThreads = 8;
constexpr std::uint64_t kWidthPerThread = 128;
constexpr int kMmapThreshold = 32 << 20;  // glibc's largest
constexpr int kTrimThreshold = 64 << 20;
constexpr int kReleasingTrimThreshold = 128 << 10;  // glibc's own default
constexpr const char* kOpenMpSpins = "10000";
// The mask counts as all busy with less than this of its CPUs idle (the per-CPU times are in ticks).
constexpr double kSaturatedIdle = 0.5;
// The least of this process's own work its threads' waits are read against, in CPUs.
constexpr double kLeastOwnForWaits = 0.5;
// The least other work on a busy mask, in CPUs, for which the measure reads its threads' waits (over
// 100 ms the busy time of a mask that this process's run kept busy alone read as 0-0.2 CPUs of others,
// at times up to 1.3 as the run began or ended).
constexpr double kOthersForWaits = 0.5;

bool set_in_environment(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Measured other work below half a CPU is noise (the per-CPU times count in ticks of 10 ms, and a
// quiet machine has its daemons): the decisions count the other work in whole CPUs, to the nearest.
struct Room {
  double cpus = 1;    // the CPUs the process may use: the mask's, at most the quota (at least one)
  double others = 0;  // the other work on them, in CPUs
};

Room room_of(const MachineLoad& load) noexcept {
  Room room;
  room.cpus = std::max(1U, load.cpus);
  double free = room.cpus - std::max(0.0, load.others);
  if (load.quota > 0) {
    // Work of the cgroup beside this process takes its part of the quota, wherever it runs.
    room.cpus = std::min(room.cpus, std::max(1.0, load.quota));
    free = std::min(free, room.cpus - std::max(0.0, load.quota_others));
  }
  room.others = std::max(0.0, room.cpus - free);
  return room;
}

// The room of the mask's CPUs alone, the quota aside.
Room mask_room_of(const MachineLoad& load) noexcept {
  MachineLoad mask = load;
  mask.quota = 0;
  return room_of(mask);
}

// The CPUs of `room` that its other work, rounded to whole CPUs, leaves free.
double free_of(const Room& room) noexcept { return room.cpus - std::round(room.others); }

// Whether engines_loading set the trim threshold (the environment did not), and the releases running;
// both under the mutex.
std::mutex releases_mutex;
bool trim_threshold_set = false;
unsigned releases = 0;

}  // namespace

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

unsigned default_threads() noexcept { return std::clamp(usable_cpus() / 2, 1U, kMaxDefaultThreads); }

unsigned configured_threads(unsigned configured) noexcept { return configured != 0 ? configured : default_threads(); }

unsigned width_cap(unsigned threads, std::uint64_t width) noexcept {
  threads = std::max(1U, threads);
  if (width == 0) return threads;
  const std::uint64_t cap = std::max<std::uint64_t>(1, width / kWidthPerThread);
  return static_cast<unsigned>(std::min<std::uint64_t>(threads, cap));
}

namespace {

// The whole of a small kernel file (its text made as it is read), `name` under the folder `dir` is open
// on (AT_FDCWD: a path); empty where it cannot be read.
std::string read_file_at(int dir, const char* name) {
  std::string text;
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // A read short of the buffer has the end: the kernel makes these files' text whole as it is read.
    if (static_cast<std::size_t>(got) < sizeof buffer) break;
    if (text.size() > (std::size_t{1} << 24)) break;  // no kernel file of these is that long
  }
  ::close(fd);
  return text;
}

std::string read_file(const std::string& path) { return read_file_at(AT_FDCWD, path.c_str()); }

// The unsigned decimal at `at` (white space before it skipped), moving `at` past it; false where none is.
bool next_number(const std::string& text, std::size_t& at, std::uint64_t& value) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') value = value * 10 + static_cast<unsigned>(text[at++] - '0');
  return true;
}

// Reads up to 8 unsigned decimals from the start of `fields` into `values`; how many it read.
int read_numbers(const std::string& fields, std::uint64_t (&values)[8]) {
  std::size_t at = 0;
  int read = 0;
  while (read < 8 && next_number(fields, at, values[read])) ++read;
  return read;
}

// Calls `line(in_mask, fields)` for each "cpuN" line of `text`, with whether N is in `mask` and the text
// after the number.
template <class Line>
void for_cpu_lines(const std::string& text, const std::vector<bool>& mask, Line line) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, 3, "cpu") == 0) {
      std::size_t number_at = at + 3;
      std::uint64_t cpu = 0;
      // "cpu " is the sum of all CPUs; "cpuN" one of them.
      if (number_at < end && text[number_at] >= '0' && text[number_at] <= '9' && next_number(text, number_at, cpu)) {
        line(cpu < mask.size() && mask[cpu], text.substr(number_at, end - number_at));
      }
    }
    at = end + 1;
  }
}

// A CPU quota: the CPUs it allows (0: none) and the period its budget is given for.
struct Quota {
  double cpus = 0;
  std::uint64_t period_us = 0;
};

// The quota of a cpu.max ("max 100000" or "<quota> <period>").
Quota quota_of(const std::string& text) {
  std::size_t at = 0;
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  if (!next_number(text, at, quota) || !next_number(text, at, period) || period == 0) return {};
  return {static_cast<double>(quota) / static_cast<double>(period), period};
}

// The path of the process's cgroup in the hierarchy a line of /proc/self/cgroup names: the v2 line
// ("0::/path") where `controller` is empty, else the v1 line whose controllers ("4:cpu,cpuacct:/path")
// include it; empty where there is none, or the path is not a plain absolute one.
std::string cgroup_path(const std::string& groups, std::string_view controller) {
  std::size_t line = 0;
  while (line < groups.size()) {
    const std::size_t end = std::min(groups.find('\n', line), groups.size());
    const std::string_view text(groups.data() + line, end - line);
    line = end + 1;
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = text.substr(first + 1, second - first - 1);
    bool match = controller.empty() ? text.substr(0, first) == "0" && controllers.empty() : false;
    for (std::size_t at = 0; !controller.empty() && at <= controllers.size();) {
      const std::size_t comma = std::min(controllers.find(',', at), controllers.size());
      if (controllers.substr(at, comma - at) == controller) match = true;
      at = comma + 1;
    }
    if (!match) continue;
    const std::string_view path = text.substr(second + 1);
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string_view::npos) return {};
    return std::string(path);
  }
  return {};
}

// The folders of `path` and of each cgroup above it, up to the root, under `mount`.
std::vector<std::string> folders_up(const std::string& mount, std::string path) {
  std::vector<std::string> out;
  for (;;) {
    out.push_back(mount + (path == "/" ? "" : path));
    if (path == "/") return out;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The number after "`key` " in a flat-keyed cgroup file (cpu.stat); false where it has none.
bool keyed_number(const std::string& text, const std::string& key, std::uint64_t& value) {
  const std::string line = key + " ";
  const std::size_t at = text.rfind(line, 0) == 0 ? 0 : text.find("\n" + line);
  if (at == std::string::npos) return false;
  std::size_t number_at = text.find(' ', at + 1);
  return next_number(text, number_at, value);
}

}  // namespace

LoadReader::LoadReader(std::string proc, std::string cgroups) : proc_(std::move(proc)), cgroups_(std::move(cgroups)) {}

LoadSample LoadReader::read(const std::vector<unsigned>& cpus, std::uint64_t wall_ns, std::uint64_t own_ns,
                            bool quota) const {
  LoadSample sample;
  sample.wall_ns = wall_ns;
  sample.own_ns = own_ns;
  std::vector<bool> mask;
  for (unsigned cpu : cpus) {
    if (cpu >= mask.size()) mask.resize(cpu + 1, false);
    mask[cpu] = true;
  }
  // "cpuN user nice system idle iowait irq softirq steal guest guest_nice": the guests' time is in user
  // and nice already; time stolen by the hypervisor went to other work.
  const std::string stat = read_file(proc_ + "/stat");
  for_cpu_lines(stat, mask, [&](bool in_mask, const std::string& fields) {
    std::uint64_t values[8] = {};
    if (!in_mask || read_numbers(fields, values) < 4) return;
    const std::uint64_t idle = values[3] + values[4];
    const std::uint64_t busy = values[0] + values[1] + values[2] + values[5] + values[6] + values[7];
    ++sample.cpus;
    sample.busy_ticks += busy;
    sample.total_ticks += busy + idle;
  });
  // "cpuN yld_count 0 sched_count sched_goidle ttwu_count ttwu_local rq_cpu_time run_delay pcount".
  for_cpu_lines(read_file(proc_ + "/schedstat"), mask, [&](bool in_mask, const std::string& fields) {
    std::uint64_t values[8] = {};
    if (!in_mask) return;
    if (read_numbers(fields, values) < 8) return;
    sample.waits = true;
    sample.wait_ns += values[7];
  });
  if (quota) read_quota(sample);
  return sample;
}

namespace {

// Calls `file(text)` with the file `name` of each of this process's threads under `proc`; false where the
// threads cannot be listed, there are none, or more than `most` (their files are then not all read).
template <class File>
bool for_own_threads(const std::string& proc, const char* name, unsigned most, File file) {
  DIR* tasks = ::opendir((proc + "/self/task").c_str());
  if (tasks == nullptr) return false;
  unsigned threads = 0;
  bool read_all = true;
  // Each file is opened from the folder the listing has open: the kernel looks up two names, not five.
  std::string path;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (++threads > most) {
      read_all = false;
      break;
    }
    path.assign(entry->d_name).append("/").append(name);
    file(read_file_at(::dirfd(tasks), path.c_str()));
  }
  ::closedir(tasks);
  return read_all && threads != 0;
}

}  // namespace

void LoadReader::read_own_waits(LoadSample& sample) const {
  std::uint64_t waited = 0;
  // "<time on the CPU> <time waiting for one> <turns>", in ns; a thread that ended meanwhile has none.
  const bool read = for_own_threads(proc_, "schedstat", kMaxOwnWaitThreads, [&](const std::string& fields) {
    std::uint64_t values[8] = {};
    if (read_numbers(fields, values) >= 2) waited += values[1];
  });
  if (!read) return;
  sample.own_waits = true;
  sample.own_wait_ns = waited;
}

// The tightest CPU quota on the way from the process's cgroup up to its hierarchy's root (a
// container's own root has one; the host's has none), with the CPU time of the cgroup it binds: from
// cgroup v2 (cpu.max, cpu.stat's usage_usec; mounted at the root or, beside v1, at unified/) and from v1's
// cpu controller (cpu.cfs_quota_us over cpu.cfs_period_us, -1 for none; the usage in cpuacct.usage, in
// ns, of the same cgroup in the cpuacct hierarchy, mounted with cpu or apart). Without a cgroup
// namespace a container's own cgroup is the root of its mount while its path names the host's: the walk
// up reaches it.
void LoadReader::read_quota(LoadSample& sample) const {
  const std::string groups = read_file(proc_ + "/self/cgroup");
  // `counters(sample)` reads the usage and the throttled periods of the cgroup whose quota it is.
  const auto bind = [&](Quota quota, const auto& counters) {
    if (quota.cpus <= 0 || (sample.quota != 0 && quota.cpus >= sample.quota)) return;
    sample.quota = quota.cpus;
    sample.quota_period_us = quota.period_us;
    counters(sample);
  };
  if (const std::string path = cgroup_path(groups, ""); !path.empty()) {
    for (const std::string& mount : {cgroups_, cgroups_ + "/unified"}) {
      for (const std::string& folder : folders_up(mount, path)) {
        bind(quota_of(read_file(folder + "/cpu.max")), [&](LoadSample& s) {
          const std::string stat = read_file(folder + "/cpu.stat");
          s.quota_usage = keyed_number(stat, "usage_usec", s.quota_usage_us);
          s.quota_throttles = keyed_number(stat, "nr_throttled", s.quota_throttled);
        });
      }
    }
  }
  const std::string path = cgroup_path(groups, "cpu");
  if (path.empty()) return;
  for (const std::string& mount : {cgroups_ + "/cpu", cgroups_ + "/cpu,cpuacct"}) {
    for (const std::string& folder : folders_up(mount, path)) {
      const Quota quota = quota_of(read_file(folder + "/cpu.cfs_quota_us") + " " + read_file(folder + "/cpu.cfs_period_us"));
      bind(quota, [&](LoadSample& s) {
        s.quota_throttles = keyed_number(read_file(folder + "/cpu.stat"), "nr_throttled", s.quota_throttled);
        // The same cgroup's accounting: beside the quota where the two controllers share a mount.
        std::string usage = read_file(folder + "/cpuacct.usage");
        if (usage.empty()) usage = read_file(cgroups_ + "/cpuacct" + folder.substr(mount.size()) + "/cpuacct.usage");
        std::size_t at = 0;
        std::uint64_t ns = 0;
        s.quota_usage = next_number(usage, at, ns);
        s.quota_usage_us = ns / 1000;
      });
    }
  }
}

namespace {

// The busy time of the mask's CPUs between two samples, in CPUs; false where their times do not give it.
bool busy_between(const LoadSample& earlier, const LoadSample& later, double& busy) noexcept {
  if (later.cpus == 0 || later.cpus != earlier.cpus || later.total_ticks <= earlier.total_ticks ||
      later.busy_ticks < earlier.busy_ticks) {
    return false;
  }
  busy = later.cpus * static_cast<double>(later.busy_ticks - earlier.busy_ticks) /
         static_cast<double>(later.total_ticks - earlier.total_ticks);
  return true;
}

// Whether `busy` CPUs of `cpus` are all of them (less than kSaturatedIdle idle).
bool all_busy(double busy, unsigned cpus) noexcept { return busy >= cpus - kSaturatedIdle; }

}  // namespace

MachineLoad load_between(const LoadSample& earlier, const LoadSample& later) noexcept {
  MachineLoad load;
  load.cpus = std::max(1U, later.cpus);
  load.quota = later.quota;
  if (later.wall_ns <= earlier.wall_ns) return load;
  const double span = static_cast<double>(later.wall_ns - earlier.wall_ns);
  // The process's own CPU time (less after a fork, where the child's starts again).
  const double own = later.own_ns > earlier.own_ns ? static_cast<double>(later.own_ns - earlier.own_ns) / span : 0.0;
  load.own = own;
  if (double busy = 0; busy_between(earlier, later, busy)) {
    const double others = std::max(0.0, busy - own);
    load.others = others;
    // Each CPU's busy and idle ticks may each be one off what it did: over a window of 100 ms on 8 CPUs
    // that is up to 0.6-0.8 CPUs, which a mask kept busy by this process's own run alone showed as others.
    load.resolution = static_cast<double>(later.cpus) * later.cpus / static_cast<double>(later.total_ticks - earlier.total_ticks);
    // Tasks waiting for the CPUs are work that busy time cannot show beyond all of them; which of
    // them are this process's the counters do not tell: they count in the other work's share of the
    // busy time.
    if (earlier.waits && later.waits) {
      const double waiting =
          later.wait_ns > earlier.wait_ns ? static_cast<double>(later.wait_ns - earlier.wait_ns) / span : 0.0;
      load.others += waiting * (busy > 0 ? others / busy : 1.0);
    } else if (earlier.own_waits && later.own_waits && later.own_wait_ns >= earlier.own_wait_ns &&
               all_busy(busy, load.cpus)) {
      // Without them, and with no CPU of the mask idle, busy time shows only what the other work got
      // beside this process, not what it wanted: beside one spinning process per CPU a run of this
      // process's own read as 1-3 CPUs free. Lockstep runs count it (others_waiting): a llama.cpp
      // generation then took 0.89x llama-completion's time beside such a load, where it took 1.30x on
      // 1-3 polling threads. Runs whose pieces go to whichever thread is free, and the ONNX Runtime's
      // spinning, keep to the busy time: a BERT batch of 1 x 128 tokens beside the same load took 0.88x
      // (the interpreter) and 0.96x (the Runtime) their reference on 4 spinning threads, and 1.38x and
      // 1.35x decided with it. The process's own threads' waits stand for the run queues':
      // tasks sharing CPUs alike wait for them in proportion to the time they get on them, so the other
      // work waited about own waits x others / own. A process that barely ran tells little of the queues
      // (a thread woken for microseconds may wait longer than it runs): its own time counts as half a CPU
      // at least. Where the mask had idle time the other work got what it wanted, and this adds nothing.
      // Past a full mask the proportion says little (tasks alone on their CPUs never wait): the estimate
      // goes beyond the mask's CPUs by this process's own waiting at most.
      const double own_waiting = static_cast<double>(later.own_wait_ns - earlier.own_wait_ns) / span;
      load.others_waiting =
          std::min(others * own_waiting / std::max(own, kLeastOwnForWaits), load.cpus + own_waiting - others);
      load.others_waiting = std::max(0.0, load.others_waiting);
    }
  }
  if (later.quota > 0 && earlier.quota_usage && later.quota_usage && later.quota_usage_us >= earlier.quota_usage_us) {
    const double used = static_cast<double>(later.quota_usage_us - earlier.quota_usage_us) * 1000.0 / span;
    load.quota_others = std::max(0.0, used - own);
  }
  if (later.quota > 0) {
    load.quota_period = static_cast<double>(later.quota_period_us) / 1e6;
    load.throttled = earlier.quota_throttles && later.quota_throttles && later.quota_throttled > earlier.quota_throttled;
  }
  return load;
}

namespace {

using Clock = std::chrono::steady_clock;

// Whether the mask's CPUs were all busy between two samples (less than kSaturatedIdle of them idle).
bool saturated(const LoadSample& earlier, const LoadSample& later) noexcept {
  double busy = 0;
  return busy_between(earlier, later, busy) && all_busy(busy, later.cpus);
}

std::uint64_t now_ns() noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// The load thread samples every kStepNs while callers use the measure (for kKeepFreshNs after each use: a
// service's requests seconds apart, a bench's calls 5 s apart among a tool's runs) and every kWindowNs past
// that, so that the measure never spans a gap without samples. The measure is the load since the newest
// sample at least kWindowNs old, its other work that of the last kPresentNs where that shows less, or more
// by more than its ticks tell: the CPUs' state at the decision, over a few of the per-CPU times' ticks
// (their busy time moves only while the CPUs are busy, their idle time at once), and not a burst of other
// work that ended a moment before. Over the whole window, work that stopped 50 ms before a run filled
// 40-100 % of the measure, and a llama.cpp generation beside it ran on 1 of its 4 threads (2.5 s against
// 1.0 s).
constexpr std::uint64_t kStepNs = 10'000'000;
constexpr std::uint64_t kWindowNs = kMeasureWindowNs;
constexpr std::uint64_t kPresentNs = 30'000'000;
constexpr std::uint64_t kKeepFreshNs = 30'000'000'000;
// Callers note their use at most this often (one shared store).
constexpr std::uint64_t kUseGrainNs = 1'000'000;
// After the load thread was refused (no memory or no thread to spare), how long until a caller tries again.
constexpr std::uint64_t kRetryNs = 1'000'000'000;

// The measure, refreshed by the load thread alone: the samples of the last window under the lock, the
// load published as relaxed atomics (a reader may see the fields of two refreshes mixed, which is as
// good).
struct Measure {
  std::mutex lock;
  LoadReader reader;
  static constexpr std::size_t kSamples = 32;
  LoadSample samples[kSamples];
  std::vector<unsigned> masks[kSamples];
  std::size_t count = 0;
  std::size_t next = 0;
  std::atomic<bool> measured{false};
  std::atomic<unsigned> cpus{0};
  std::atomic<double> others{0};
  std::atomic<double> others_waiting{0};
  std::atomic<double> quota{0};
  std::atomic<double> quota_others{0};
  std::atomic<double> own{0};
  std::atomic<double> quota_period{0};
  std::atomic<bool> throttled{false};
  std::atomic<double> resolution{0};
  std::atomic<std::uint64_t> taken{0};  // samples so far

  MachineLoad published() const noexcept {
    MachineLoad load;
    const unsigned read = cpus.load(std::memory_order_relaxed);
    load.cpus = read != 0 ? read : usable_cpus();
    load.others = others.load(std::memory_order_relaxed);
    load.others_waiting = others_waiting.load(std::memory_order_relaxed);
    load.quota = quota.load(std::memory_order_relaxed);
    load.quota_others = quota_others.load(std::memory_order_relaxed);
    load.own = own.load(std::memory_order_relaxed);
    load.quota_period = quota_period.load(std::memory_order_relaxed);
    load.throttled = throttled.load(std::memory_order_relaxed);
    load.resolution = resolution.load(std::memory_order_relaxed);
    return load;
  }

  void publish(const MachineLoad& load, unsigned mask_cpus) noexcept {
    cpus.store(mask_cpus, std::memory_order_relaxed);
    others.store(load.others, std::memory_order_relaxed);
    others_waiting.store(load.others_waiting, std::memory_order_relaxed);
    quota.store(load.quota, std::memory_order_relaxed);
    quota_others.store(load.quota_others, std::memory_order_relaxed);
    own.store(load.own, std::memory_order_relaxed);
    quota_period.store(load.quota_period, std::memory_order_relaxed);
    throttled.store(load.throttled, std::memory_order_relaxed);
    resolution.store(load.resolution, std::memory_order_relaxed);
    measured.store(true, std::memory_order_release);
  }

  // The newest sample at least `span` before `now` (the oldest where none is), or nullptr.
  const LoadSample* base(std::uint64_t now, std::uint64_t span) const noexcept {
    const LoadSample* found = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      const LoadSample& earlier = samples[(next + kSamples - count + i) % kSamples];
      if (found == nullptr || now - earlier.wall_ns >= span) found = &earlier;
    }
    return found;
  }

  // Under the lock: a new sample, and the load it makes with the window's.
  void refresh(std::uint64_t now) {
    std::vector<unsigned> mask;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) mask.push_back(cpu);
      }
    }
    timespec cpu_time{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_time);
    const std::uint64_t own_ns =
        static_cast<std::uint64_t>(cpu_time.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(cpu_time.tv_nsec);
    // The cgroups' files are most of a sample's cost (some tens of microseconds): where the last walk found
    // no quota, they are read every tenth sample, so a quota set later binds within 100 ms.
    const bool quota = count == 0 || samples[(next + kSamples - 1) % kSamples].quota > 0 ||
                       taken.load(std::memory_order_relaxed) % 10 == 0;
    LoadSample sample = reader.read(mask, now, own_ns, quota);
    // A mask changed meanwhile makes the earlier samples another set of CPUs.
    if (count != 0 && masks[(next + kSamples - 1) % kSamples] != mask) count = 0;
    const LoadSample* window = base(now, kWindowNs);
    // The threads' waits are a file each (some microseconds a thread): read where the kernel keeps no
    // per-CPU waits, and only where they may count: other work had a share of the mask over the window,
    // and its CPUs were all busy since the newest sample. A run of this process's own that keeps the mask
    // busy by itself learns nothing from them (the other work's waits are taken in proportion to its time):
    // read at every refresh, the 45 threads' files of a process with four ONNX Runtime sessions cost
    // 0.4-0.6 ms every 10 ms.
    if (!sample.waits) {
      const LoadSample* newest = count != 0 ? &samples[(next + kSamples - 1) % kSamples] : nullptr;
      if (newest == nullptr || (saturated(*newest, sample) && load_between(*window, sample).others >= kOthersForWaits)) {
        reader.read_own_waits(sample);
      }
    }
    if (const LoadSample* present = base(now, kPresentNs); present != nullptr && now - present->wall_ns >= kPresentNs) {
      MachineLoad load = load_between(*window, sample);
      // Where the present shows less, the other work stopped within the window, and where it shows more by
      // more than its ticks can tell, it began: the present's (the waits' estimate in proportion). Else the
      // window's, over more ticks. A CPU's busy time does not move while it is idle: after a 1 s burst that
      // stopped 100 ms before, the window held 0.4-0.8 CPUs of it (a tick of each CPU's time), within the
      // present's error, and the generation ran on 3 threads of 4 (1.26x llama-completion).
      if (const MachineLoad now = load_between(*present, sample);
          now.others < load.others || now.others > load.others + now.resolution) {
        load.others_waiting *= load.others > 0 ? std::min(1.0, now.others / load.others) : 0.0;
        load.others = now.others;
      }
      publish(load, std::max<unsigned>(1, static_cast<unsigned>(mask.size())));
    }
    taken.fetch_add(1, std::memory_order_relaxed);
    samples[next] = sample;
    masks[next] = std::move(mask);
    next = (next + 1) % kSamples;
    count = std::min(count + 1, kSamples);
  }

  // Under the lock: the measure started afresh (from no sample, the CPUs free).
  void clear() noexcept {
    count = 0;
    measured.store(false, std::memory_order_relaxed);
    publish(MachineLoad{}, 0);
    measured.store(false, std::memory_order_relaxed);
  }
};

Measure& measure() {
  static Measure* const instance = new Measure();  // never destroyed: read by threads that outlive exit
  return *instance;
}

// Made as the module loads, before any thread asks for it. The pools' threads ask at their first job: a
// process that forked while one of them made it (under the C++ runtime's guard, which knows nothing of
// fork) would leave every thread of the child that asks waiting for ever.
[[maybe_unused]] const bool measure_made_at_load = (measure(), true);

// The thread that keeps the measure, started by the first caller (and in a forked child by its first),
// so that no caller reads the kernel's files on its way and no measure spans a spell without samples.
class Sampler {
 public:
  /// From machine_load() at `now`: notes the use, and starts the thread where there is none.
  void use(std::uint64_t now) noexcept {
    const std::uint64_t last = last_use_.load(std::memory_order_relaxed);
    if (now > last && now - last >= kUseGrainNs) last_use_.store(now, std::memory_order_relaxed);
    const State state = state_.load(std::memory_order_acquire);
    if (state == State::running || (state == State::refused && now < retry_at_.load(std::memory_order_relaxed))) return;
    start(now);
  }

  /// Whether the thread runs (it was made, and not refused).
  bool running() const noexcept { return state_.load(std::memory_order_acquire) == State::running; }

 private:
  enum class State { off, running, refused };

  void start(std::uint64_t now) noexcept {
    std::lock_guard guard(lock_);
    if (state_.load(std::memory_order_relaxed) == State::running) return;
    // Through the project's start: the thread takes its thread-local data before its first step (its
    // first exception needs the C++ library's), or is refused where the heap has no room for it.
    bool made = true;
    try {
      threads::start_detached_thread(
          256 * 1024,  // file reads and a vector or two
          [] { return ::pthread_setname_np(::pthread_self(), "ploven-load"), true; }, [this] { run(); });
    } catch (...) {
      made = false;
    }
    // No thread to spare (a limit on threads or on memory): a caller tries again later, and the measure
    // stays as it was meanwhile.
    retry_at_.store(now + kRetryNs, std::memory_order_relaxed);
    state_.store(made ? State::running : State::refused, std::memory_order_release);
  }

  // Whether no caller noted a use for `span` or longer. The clocks are compared, not subtracted: a caller
  // may note a use later than the clock read here.
  bool unused_for(std::uint64_t span) const noexcept {
    return last_use_.load(std::memory_order_relaxed) + span <= now_ns();
  }

  [[noreturn]] void run() noexcept {
    Measure& m = measure();
    for (;;) {
      if (std::unique_lock guard(m.lock, std::try_to_lock); guard.owns_lock()) {
        try {
          m.refresh(now_ns());
        } catch (...) {  // no memory for a sample: the measure stays as it was
        }
      }
      const timespec step{0, static_cast<long>(unused_for(kKeepFreshNs) ? kWindowNs : kStepNs)};
      ::nanosleep(&step, nullptr);
    }
  }

  friend Sampler& sampler() noexcept;
  friend void sampler_at_fork() noexcept;
  // For the thread's start. The lock order: this one before the measure's (Measure::lock), where both are
  // taken (the fork handlers).
  std::mutex lock_;
  std::atomic<State> state_{State::off};
  std::atomic<std::uint64_t> retry_at_{0};
  std::atomic<std::uint64_t> last_use_{0};
};

Sampler& sampler() noexcept {
  static Sampler* const instance = new Sampler();  // never destroyed: its thread outlives exit
  return *instance;
}

// The locks are taken across a fork, so that the child gets them free. The child has no load thread: its
// first caller starts one of its own, on a measure started afresh (its own CPU time starts from none).
// Registered as the module loads, not at the thread's start under its lock.
void sampler_at_fork() noexcept {
  (void)::pthread_atfork(
      [] {
        sampler().lock_.lock();
        measure().lock.lock();
      },
      [] {
        measure().lock.unlock();
        sampler().lock_.unlock();
      },
      [] {
        Sampler& s = sampler();
        measure().count = 0;
        measure().lock.unlock();
        s.state_.store(Sampler::State::off, std::memory_order_relaxed);
        s.lock_.unlock();
      });
}

[[maybe_unused]] const bool sampler_made_at_load = (sampler(), sampler_at_fork(), true);

}  // namespace

MachineLoad machine_load(bool wait) noexcept {
  Measure& m = measure();
  sampler().use(now_ns());
  // The first measure spans kPresentNs: a caller that waits for it does so once in the process's life (and
  // not for a thread that could not be made).
  for (int attempt = 0; wait && attempt < 100 && sampler().running() && !m.measured.load(std::memory_order_acquire);
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return m.published();
}

void read_load_from(std::string proc, std::string cgroups) {
  Measure& m = measure();
  std::lock_guard guard(m.lock);
  m.reader = LoadReader(std::move(proc), std::move(cgroups));
  m.clear();
}

std::uint64_t load_samples_taken() noexcept { return measure().taken.load(std::memory_order_relaxed); }

bool cpus_shared(const MachineLoad& load) noexcept { return room_of(load).others >= 0.5; }

double free_cpus(const MachineLoad& load) noexcept {
  const Room room = room_of(load);
  return std::max(0.0, room.cpus - room.others);
}

bool burst_fits(const MachineLoad& load, unsigned threads, std::uint64_t burst_ns) noexcept {
  if (load.quota <= 0 || load.quota_period <= 0 || burst_ns == 0 || load.throttled) return false;
  // The usage is that of about the last window, which is as long as a usual period (100 ms) but not in
  // step with it: half the budget it leaves is kept for the part of it spent in the period now going.
  const double left = (load.quota - std::max(0.0, load.own) - std::max(0.0, load.quota_others)) * load.quota_period;
  return static_cast<double>(std::max(1U, threads)) * static_cast<double>(burst_ns) * 1e-9 <= left / 2;
}

namespace {

// The decision for `wanted` threads on the CPUs of `room`.
// `budget_contended`: the quota's cgroup ran out of its budget lately with other work of its own, and the
// run is a lockstep one.
Decision decide_in(unsigned wanted, const Room& room, std::uint64_t rows, Steps steps, unsigned own_runs,
                   bool budget_contended) noexcept {
  const double cpus = room.cpus;
  const double others = std::round(room.others);
  Decision decision;
  decision.threads = wanted;
  if (others + wanted <= cpus) return decision;
  // Where the other work still left a CPU free, a BERT batch of 1 x 128 tokens took 1.1 to 2.6 times
  // as long with the Runtime's threads sleeping as with them spinning, one of 32 x 128 as long or less;
  // with every CPU taken, the small batch too was faster sleeping. Only a small run on CPUs not yet
  // full spins.
  // Where the cgroup's other work spends the quota's budget with this process (the kernel held it back
  // lately), a thread spinning at a barrier spends the budget the thread it waits for needs: in a cgroup
  // of a 4-CPU quota on 8 CPUs beside 8 spinning processes of its own, a llama.cpp completion decided on
  // 3 spinning threads took more than 120 s, against 5-9 s on 4 sleeping ones.
  decision.spin = rows != 0 && rows <= kSmallRunRows && others + 1 <= cpus && !budget_contended;
  decision.ggml_poll = decision.spin ? Decision{}.ggml_poll : 0;
  // A step ends only once every one of its threads has run its part. Where each thread has a fixed part
  // and waits for the others at a barrier (ggml, OpenMP), one that the machine holds off its CPU holds
  // up the whole step, and the threads do not fit beyond the free CPUs: beside one spinning process per
  // core (16 CPUs) a llama.cpp completion of 4 wanted threads took 5.4-6.0 s on one thread, 5.1-5.5 s on
  // two, 5.9-23 s on three and 11-53 s on four, a Spark decode 1.1-1.7 s on one and 1.5-2.6 s on two to
  // four. Such a run gets the free CPUs, at least one.
  if (steps == Steps::lockstep || steps == Steps::sleeping_lockstep) {
    const double free = std::floor(cpus - others);
    decision.threads = free < 1 ? 1U : static_cast<unsigned>(std::min<double>(wanted, free));
    // Where the threads waiting at the barrier sleep and no CPU is free, every thread shares a CPU with
    // the other work alike, and each one more adds its share: the run keeps all its threads. Beside one
    // spinning process per core (16 CPUs), in one run of alternating rounds, a llama.cpp prompt of 128
    // tokens and 64 generated took 4,979-5,881 ms on four wanted threads (median 5,329) against
    // 5,907-6,388 ms on three, and llama-completion's own 4 threads 5,602-6,057 ms; on eight 2,966-4,481
    // ms (median 3,314) against 3,835-9,116 ms on six and llama-completion's 8 threads 3,192-12,584 ms
    // (median 4,085); a BERT batch of 32 x 128 tokens 1,009-1,024 ms on eight, 1,099-1,152 ms on seven
    // and 1,213-1,276 ms on six. On one thread, beside the same load, a BERT batch of 32 x 128 tokens
    // took 3.1 s against 1.0-1.1 s on six, a tensor-engine completion 8.3-10.5 s against 4.3-5.3 s, a
    // whisper.cpp transcription of 11 s of audio on the tiny model 2.6 s against 1.3 s. Where some CPUs are free,
    // threads beyond them wait for the ones that share: beside 12 spinners the completion took 3.1 s on
    // four and 5.7 s on six. libtorch's OpenMP teams, whose threads also sleep, stay lockstep runs:
    // beside a spinner per core a DAC decode took 3.6-3.7 s on six against 4.7-5.1 s on one, but its
    // encode 2.5-2.9 s against 2.0-2.6 s.
    if (steps == Steps::sleeping_lockstep && !decision.spin && free < 1) {
      decision.threads = wanted;
      // Two such runs at once on CPUs with none free do not share them as two runs' threads would: one
      // runs at about its speed on a quiet machine and the other waits at nearly every barrier for a
      // thread held off its CPU. Beside a spinning process per core (16 CPUs), in alternating processes,
      // four llama.cpp completions of 8 wanted threads at once on one model (two at a time) took
      // 13.4-80.8 s against 7.4-24.6 s where a run that joined one in flight kept 4 threads, and beside
      // 8 spinners 33.9-80.0 s against 6.6-14.8 s; four of 4 threads at once beside a spinner per core
      // take 1.4-1.8 times one alone.
      if (own_runs > 0) decision.threads = std::min(wanted, kJoiningLockstepThreads);
    }
    return decision;
  }
  // Where a step's pieces go to whichever thread is free (the interpreter's pool, libtorch's pieces), a
  // thread held off its CPU holds up only the piece it has. A run larger than a small one has pieces
  // long enough that each of its threads adds its share of a CPU, however loaded the machine: beside a
  // spinner per core a BERT batch of 32 x 128 tokens took 620-690 ms on 8 threads, 710-740 ms on 5 and
  // 800-1090 ms on 3; beside 24 spinners on 16 CPUs 670-770 ms on 8 and 1240-1470 ms on the count below;
  // a Spark decode in stretches of time 640-940 ms on 8 and 1560-1880 ms on two or three, and beside
  // 48 spinners 1190-1620 ms on 8 against 3480-4290 ms on one. It keeps the wanted threads.
  if (rows > kSmallRunRows) return decision;
  // A small run waits at the end of every step of microseconds: with the CPUs shared among the other
  // work and the run's threads, each thread holds one a share s = cpus / (others + k) of the time, and
  // the steps go on at about k * s^k of one thread on a quiet machine. That rate is the k threads while
  // they fit the free CPUs, then falls: among six times as many runnable entities as cores one thread is
  // the fastest. The count is the k, at most the wanted count, with the highest rate (its logarithm is
  // concave in k: the first fall ends the search).
  double best = 0;
  for (unsigned k = 1; k <= wanted; ++k) {
    const double share = std::min(1.0, cpus / (others + k));
    const double rate = k * std::pow(share, k);
    if (rate <= best) break;
    best = rate;
    decision.threads = k;
  }
  return decision;
}

}  // namespace

Decision decide(unsigned configured, std::uint64_t width, const MachineLoad& seen, std::uint64_t rows,
                Steps steps, std::uint64_t burst_ns) noexcept {
  const unsigned wanted = width_cap(configured_threads(configured), width);
  // A lockstep run counts the other work that waited beside its busy time (load_between says why).
  MachineLoad load = seen;
  if (steps != Steps::shared) load.others += seen.others_waiting;
  load.others_waiting = 0;
  Room room = room_of(load);
  // A burst the quota's budget has room for runs on the CPUs of the mask: the kernel holds a cgroup
  // back only once it has spent its budget for the period. Asked for 8 threads under a quota of 4 CPUs
  // on a cpuset of 8 CPUs, a BERT batch of 1 x 128 tokens every 150 ms took 11-13 ms on 8 threads
  // against 19-23 ms on 4. Work that goes on spends the budget at the width it runs: back to back,
  // 8 threads get a period's budget in half of it and wait out the rest (llama.cpp's BERT took
  // 19-32 ms a batch on the mean at 8 threads, for its best 13-14 ms); such runs keep to the quota.
  if (burst_ns != 0 && load.quota > 0) {
    const Room wide = mask_room_of(load);
    const double free = std::floor(free_of(wide));
    const unsigned threads = free < 1 ? 1U : static_cast<unsigned>(std::min<double>(wanted, free));
    if (free_of(wide) > free_of(room) && burst_fits(load, threads, burst_ns)) {
      room = wide;
    }
  }
  // (Lockstep runs: a thread of a shared run that spins waits for no other thread's piece.)
  const bool budget_contended = steps != Steps::shared && load.quota > 0 && load.throttled && load.quota_others >= 0.5;
  Decision decision = decide_in(wanted, room, rows, steps, load.own_runs, budget_contended);
  // Where no CPU of the mask is free, a sleeping lockstep run's threads wait at every barrier for the
  // slowest, and the kernel, which finds no idle CPU to wake them on, lets them gather (CpuClaim):
  // beside a spinning process on each of 8 CPUs, llama-completion's 8 threads took 14 ms a token for
  // 400 tokens and 189 ms a token for 1,000 (two of its threads had come to share a CPU), and 15.4 ms
  // a token for 1,000 held one to a CPU (its --cpu-strict).
  if (steps == Steps::sleeping_lockstep && !decision.spin && decision.threads > 1 && decision.threads <= load.cpus) {
    decision.spread = free_of(mask_room_of(load)) < 1;
  }
  // Under a quota of fewer CPUs than the mask's, ggml's workers polling for the next graph spend the
  // budget: at its default level a worker polls 50 x 131,072 pauses, 220 ms on this machine, after
  // every graph, so that a BERT pass of 1 x 128 tokens on 4 threads left 3 workers spending 0.66 CPU
  // seconds, one and a half periods of a 4-CPU quota's budget, and the cgroup was held back by the
  // kernel for the next pass. Polling at the lowest level keeps the threads spinning at the barrier
  // within a graph and catches the next graph of a run (a decode's after its sampling) for some
  // milliseconds (4 here), then sleeps.
  if (decision.ggml_poll > kQuotaPoll && load.quota > 0 && load.quota < std::max(1U, load.cpus)) {
    decision.ggml_poll = kQuotaPoll;
  }
  return decision;
}

Decision decide_now(unsigned configured, std::uint64_t width, std::uint64_t rows, Steps steps,
                    std::uint64_t burst_ns) noexcept {
  MachineLoad load = machine_load(true);
  // This process's runs in flight are its own work, which the measure leaves out: their threads hold
  // CPUs (and the quota's budget) all the same.
  const unsigned running = running_threads();
  load.others += running;
  load.own_runs = running;
  if (load.quota > 0) load.quota_others += running;
  // The run's threads start from this one (or take their turns as they wake): the caller's turns
  // follow the measure just taken.
  follow_turns();
  return decide(configured, width, load, rows, steps, burst_ns);
}

namespace {

// The threads of the runs in flight, and the fork generation they count in: a child starts from none,
// and a count made before the fork is not taken off the child's.
struct Running {
  static constexpr std::size_t kClaimWords = CPU_SETSIZE / 64;
  std::atomic<unsigned> threads{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> claimed[kClaimWords]{};  // the CPUs that CpuClaims hold, a bit each
};

Running& running() noexcept {
  static Running* const instance = [] {
    auto* made = new Running();  // never destroyed: counts may go at exit, after static destructors
    (void)::pthread_atfork(nullptr, nullptr, [] {
      Running& r = running();
      r.generation.fetch_add(1, std::memory_order_relaxed);
      r.threads.store(0, std::memory_order_relaxed);
      for (std::atomic<std::uint64_t>& word : r.claimed) word.store(0, std::memory_order_relaxed);
    });
    return made;
  }();
  return *instance;
}

// Made as the module loads, like the measure.
[[maybe_unused]] const bool running_made_at_load = (running(), true);

}  // namespace

RunningThreads::RunningThreads(unsigned threads) noexcept : threads_(threads) {
  Running& r = running();
  generation_ = r.generation.load(std::memory_order_relaxed);
  r.threads.fetch_add(threads_, std::memory_order_relaxed);
}

RunningThreads::RunningThreads(RunningThreads&& other) noexcept
    : threads_(std::exchange(other.threads_, 0U)), generation_(other.generation_) {}

RunningThreads& RunningThreads::operator=(RunningThreads&& other) noexcept {
  if (this != &other) {
    release();
    threads_ = std::exchange(other.threads_, 0U);
    generation_ = other.generation_;
  }
  return *this;
}

RunningThreads::~RunningThreads() { release(); }

void RunningThreads::release() noexcept {
  if (threads_ == 0) return;
  Running& r = running();
  if (r.generation.load(std::memory_order_relaxed) == generation_) r.threads.fetch_sub(threads_, std::memory_order_relaxed);
  threads_ = 0;
}

unsigned running_threads() noexcept { return running().threads.load(std::memory_order_relaxed); }

CpuClaim CpuClaim::take(unsigned count) {
  CpuClaim claim;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (count == 0 || sched_getaffinity(0, sizeof(set), &set) != 0) return claim;
  Running& r = running();
  claim.generation_ = r.generation.load(std::memory_order_relaxed);
  claim.cpus_.reserve(count);
  for (unsigned cpu = 0; cpu < CPU_SETSIZE && claim.cpus_.size() < count; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const std::uint64_t bit = std::uint64_t{1} << (cpu % 64);
    // Each CPU is taken on its own: two claims made at once get CPUs apart, or one of them none.
    if ((r.claimed[cpu / 64].fetch_or(bit, std::memory_order_acq_rel) & bit) == 0) claim.cpus_.push_back(cpu);
  }
  if (claim.cpus_.size() < count) claim.release();
  return claim;
}

CpuClaim::CpuClaim(CpuClaim&& other) noexcept : cpus_(std::move(other.cpus_)), generation_(other.generation_) {
  other.cpus_.clear();
}

CpuClaim& CpuClaim::operator=(CpuClaim&& other) noexcept {
  if (this != &other) {
    release();
    cpus_ = std::move(other.cpus_);
    other.cpus_.clear();
    generation_ = other.generation_;
  }
  return *this;
}

CpuClaim::~CpuClaim() { release(); }

void CpuClaim::release() noexcept {
  Running& r = running();
  if (r.generation.load(std::memory_order_relaxed) == generation_) {
    for (const unsigned cpu : cpus_) {
      r.claimed[cpu / 64].fetch_and(~(std::uint64_t{1} << (cpu % 64)), std::memory_order_acq_rel);
    }
  }
  cpus_.clear();
}

CallerCpus::CallerCpus() noexcept {
  CPU_ZERO(&mask_);
  read_ = pthread_getaffinity_np(pthread_self(), sizeof(mask_), &mask_) == 0;
}

void CallerCpus::restore() const noexcept {
  if (!read_) return;
  cpu_set_t now;
  CPU_ZERO(&now);
  if (pthread_getaffinity_np(pthread_self(), sizeof(now), &now) == 0 && CPU_EQUAL(&now, &mask_)) return;
  (void)pthread_setaffinity_np(pthread_self(), sizeof(mask_), &mask_);
}

void CallerCpus::hold_to(unsigned cpu) noexcept {
  if (cpu >= CPU_SETSIZE) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
}

bool start_on(int cpu) noexcept {
  if (cpu < 0) return false;
  const CallerCpus mask;
  if (!mask.has(static_cast<unsigned>(cpu))) return false;
  if (sched_getcpu() == cpu) return true;
  CallerCpus::hold_to(static_cast<unsigned>(cpu));
  mask.restore();
  return true;
}

RunHome::Stay RunHome::enter() noexcept { return enter(now_ns()); }

RunHome::Stay RunHome::enter(std::uint64_t now) noexcept {
  // A run in flight keeps the CPUs busy; the last run's end is read after counting this one in, so that
  // of two stays beginning at once with none before at most both find the spell.
  const bool others_in_flight = in_flight_.fetch_add(1, std::memory_order_acq_rel) != 0;
  const std::uint64_t ended = ended_ns_.load(std::memory_order_acquire);
  const bool after_idle = !others_in_flight && (ended == 0 || (now > ended && now - ended > kHomeWarmNs));
  const int cpu = cpu_.exchange(-1, std::memory_order_acq_rel);
  return Stay(this, start_on(cpu) ? cpu : -1, after_idle);
}

RunHome::Stay::~Stay() {
  if (home_ == nullptr) return;
  if (const int cpu = sched_getcpu(); cpu >= 0) home_->cpu_.store(cpu, std::memory_order_release);
  home_->ended_ns_.store(std::max<std::uint64_t>(1, now_ns()), std::memory_order_release);
  home_->in_flight_.fetch_sub(1, std::memory_order_acq_rel);
}

unsigned concurrent_runs(unsigned threads, unsigned cpus, double quota) noexcept {
  cpus = std::max(1U, cpus);
  if (quota > 0) cpus = std::min<unsigned>(cpus, static_cast<unsigned>(std::max(1.0, std::ceil(quota))));
  return std::max(1U, cpus / std::max(1U, threads));
}

unsigned concurrent_runs(unsigned threads) noexcept {
  return concurrent_runs(threads, usable_cpus(), machine_load(true).quota);
}

namespace {

// The kernel's sched_attr as of its first version (48 bytes), which every kernel reads; glibc has no
// wrapper before 2.41.
struct Attributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for the normal classes: the slice asked for (0: the kernel's own)
  std::uint64_t deadline;
  std::uint64_t period;
};

// Sets the calling thread's slice to `runtime` (0: the kernel's own) where it runs under a normal
// policy and its slice is not `unless` already.
void set_turns(std::uint64_t runtime, bool (*unless)(std::uint64_t current)) noexcept {
  Attributes attributes{};
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return;
  if (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH) return;
  if (unless(attributes.runtime)) return;
  // The policy and nice value read are written back as they were; only the slice changes.
  attributes.size = sizeof attributes;
  attributes.flags &= 0x01;  // SCHED_FLAG_RESET_ON_FORK, kept; the utilisation clamps are not in this version
  attributes.runtime = runtime;
  (void)::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

}  // namespace

void take_short_turns() noexcept {
  set_turns(kShortTurnNanoseconds, [](std::uint64_t current) { return current == kShortTurnNanoseconds; });
}

void take_default_turns() noexcept {
  // Only a slice this module asked for is given back: one the user set for the thread stays.
  set_turns(0, [](std::uint64_t current) { return current != kShortTurnNanoseconds; });
}

void follow_turns() noexcept {
  // 0: not yet set by this thread, 1: the kernel's own, 2: short.
  thread_local int turns = 0;
  const Measure& m = measure();
  const int wanted = m.measured.load(std::memory_order_acquire) && cpus_shared(m.published()) ? 2 : 1;
  if (wanted == turns) return;
  if (wanted == 2) {
    take_short_turns();
  } else if (turns == 2) {
    take_default_turns();
  }
  turns = wanted;
}

void engines_loading() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first sample of the CPUs' load: by the first run the measure spans a while.
    (void)machine_load();
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr) return;
    // Each call also switches off glibc's own moving of the thresholds, which would otherwise undo them.
    if (!set_in_environment("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    if (!set_in_environment("MALLOC_TRIM_THRESHOLD_")) {
      std::lock_guard lock(releases_mutex);
      mallopt(M_TRIM_THRESHOLD, releases > 0 ? kReleasingTrimThreshold : kTrimThreshold);
      trim_threshold_set = true;
    }
  });
}

MemoryRelease::MemoryRelease() noexcept {
  std::lock_guard lock(releases_mutex);
  if (releases++ == 0 && trim_threshold_set) mallopt(M_TRIM_THRESHOLD, kReleasingTrimThreshold);
}

MemoryRelease::~MemoryRelease() {
  {
    std::lock_guard lock(releases_mutex);
    if (--releases == 0 && trim_threshold_set) mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  }
  // Then what the frees before left: the free chunks inside every heap, and the main heap's top.
  (void)malloc_trim(0);
}

void prefer_passive_openmp() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    if (set_in_environment("OMP_WAIT_POLICY") || set_in_environment("GOMP_SPINCOUNT")) return;
    setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
    // A model runs hundreds of operators back to back, each its own parallel region: a worker that went
    // to sleep at once after each would be woken by a system call for the next one. GNU OpenMP's spin
    // count (about 100000 spins a millisecond) keeps the workers awake for the next region only; an idle
    // runtime still sleeps a tenth of a millisecond after its last region.
    setenv("GOMP_SPINCOUNT", kOpenMpSpins, 0);
  });
}

}  // namespace ploven::pool
