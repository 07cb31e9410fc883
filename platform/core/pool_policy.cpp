#include "platform/core/pool_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <sched.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace ploven::pool {

namespace {

constexpr unsigned kMaxDefaultThreads = 8;
constexpr std::uint64_t kWidthPerThread = 128;
constexpr int kMmapThreshold = 32 << 20;  // glibc's largest
constexpr int kTrimThreshold = 64 << 20;
constexpr int kReleasingTrimThreshold = 128 << 10;  // glibc's own default
constexpr const char* kOpenMpSpins = "10000";

bool set_in_environment(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The runnable count is a snapshot, the load average the last minute (which counts this process's own
// earlier runs): work that shows in both is the other work now.
double other_work(const MachineLoad& load) noexcept {
  return std::min(load.load_average, static_cast<double>(load.runnable > 0 ? load.runnable - 1 : 0));
}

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

MachineLoad machine_load() noexcept {
  MachineLoad load;
  load.cpus = usable_cpus();
  std::FILE* file = std::fopen("/proc/loadavg", "re");
  if (file == nullptr) return load;
  double one = 0;
  double five = 0;
  double fifteen = 0;
  unsigned runnable = 0;
  unsigned total = 0;
  if (std::fscanf(file, "%lf %lf %lf %u/%u", &one, &five, &fifteen, &runnable, &total) == 5 && std::isfinite(one) && one >= 0) {
    load.load_average = one;
    load.runnable = runnable;
  }
  std::fclose(file);
  return load;
}

unsigned own_runnable_threads() noexcept {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  unsigned runnable = 0;
  const int folder = dirfd(tasks);
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    char path[64];
    std::snprintf(path, sizeof path, "%s/stat", entry->d_name);
    const int stat = openat(folder, path, O_RDONLY | O_CLOEXEC);
    if (stat < 0) continue;  // a thread that has just ended
    char text[512];
    const ssize_t got = read(stat, text, sizeof text - 1);
    close(stat);
    if (got <= 0) continue;
    text[got] = '\0';
    // "pid (name) state ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const char* end = std::strrchr(text, ')');
    if (end != nullptr && end[1] == ' ' && end[2] == 'R') ++runnable;
  }
  closedir(tasks);
  return runnable;
}

Decision decide(unsigned configured, std::uint64_t width, const MachineLoad& load, std::uint64_t rows,
                Steps steps) noexcept {
  const unsigned wanted = width_cap(configured_threads(configured), width);
  const unsigned cpus = std::max(1U, load.cpus);
  double others = other_work(load);
  // The average lags a minute behind work that has just begun. The snapshot less this process's own
  // runnable threads is other work now, whatever the average; where those were not read, the snapshot
  // less the run's own threads (a pool's workers may still be spinning after its last step).
  if (load.own_runnable > 0) {
    if (load.runnable > load.own_runnable) others = std::max(others, static_cast<double>(load.runnable - load.own_runnable));
  } else if (load.runnable > wanted) {
    others = std::max(others, static_cast<double>(load.runnable - wanted));
  }
  Decision decision;
  decision.threads = wanted;
  if (others + wanted <= static_cast<double>(cpus)) return decision;
  // Where the other work still left a CPU free, a BERT batch of 1 x 128 tokens took 1.1 to 2.6 times
  // as long with the Runtime's threads sleeping as with them spinning, one of 32 x 128 as long or less;
  // with every CPU taken, the small batch too was faster sleeping. Only a small run on a machine not
  // yet full spins; nor does it while the snapshot shows every CPU taken (a load just begun beside the
  // run's sleeping threads, which the other work's estimate misses by those threads).
  const bool snapshot_free = load.runnable == 0 || load.runnable - 1 < cpus;
  decision.spin = rows != 0 && rows <= kSmallRunRows && others < static_cast<double>(cpus) && snapshot_free;
  decision.ggml_poll = decision.spin ? Decision{}.ggml_poll : 0;
  // A step ends only once every one of its threads has run its part. Where each thread has a fixed part
  // and waits for the others at a barrier (ggml, OpenMP), one that the machine holds off its CPU holds
  // up the whole step, and the threads do not fit beyond the free CPUs: beside one spinning process per
  // core (16 CPUs) a llama.cpp completion of 4 wanted threads took 5.4-6.0 s on one thread, 5.1-5.5 s on
  // two, 5.9-23 s on three and 11-53 s on four, a Spark decode 1.1-1.7 s on one and 1.5-2.6 s on two to
  // four. Such a run gets the free CPUs, at least one.
  if (steps == Steps::lockstep || steps == Steps::sleeping_lockstep) {
    const double free = std::floor(static_cast<double>(cpus) - others);
    decision.threads = free < 1 ? 1U : static_cast<unsigned>(std::min<double>(wanted, free));
    // Where the threads waiting at the barrier sleep and no CPU is free, every thread shares a CPU with
    // the other work alike, and each one more adds its share: beside one spinning process per core
    // (16 CPUs) a llama.cpp prompt of 128 tokens and 64 generated of 8 wanted threads took 9.7-9.9 s on
    // one thread, 8.1-8.3 s on three, 6.1-6.6 s on four, 4.9 s on six and 6.0-16 s on eight; beside 24,
    // 15 s on one and 4.7 s on six; a BERT batch of 32 x 128 tokens took 3.1 s on one and 1.0-1.1 s
    // on six, a tensor-engine completion 8.3-10.5 s and 4.3-5.3 s, a whisper.cpp transcription of 11 s
    // of audio on the tiny model 2.6 s and 1.3 s. Where some CPUs are free, threads beyond them wait for
    // the ones that share: beside 12 spinners the completion took 3.1 s on four and 5.7 s on six.
    // libtorch's OpenMP teams, whose threads also sleep, stay lockstep runs: beside a spinner per core a
    // DAC decode took 3.6-3.7 s on six against 4.7-5.1 s on one, but its encode 2.5-2.9 s against
    // 2.0-2.6 s. A large run keeps all its threads: ggml cuts each of its products into many more pieces
    // than threads and hands them out as threads come free, so a thread held off its CPU holds up one
    // piece; beside a spinner per core a BERT batch of 32 x 128 tokens took 1,009-1,024 ms on eight,
    // 1,099-1,152 ms on seven and 1,213-1,276 ms on six.
    if (steps == Steps::sleeping_lockstep && !decision.spin && free < 1) {
      decision.threads = rows > kSmallRunRows ? wanted : std::max(1U, wanted * 3 / 4);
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
    const double share = std::min(1.0, static_cast<double>(cpus) / (others + k));
    const double rate = k * std::pow(share, k);
    if (rate <= best) break;
    best = rate;
    decision.threads = k;
  }
  return decision;
}

Decision decide_now(unsigned configured, std::uint64_t width, std::uint64_t rows, Steps steps) noexcept {
  MachineLoad load = machine_load();
  // The process's own threads are read only where the snapshot less the caller leaves the run's
  // threads short of CPUs: on a quiet machine the decision costs one read of /proc/loadavg.
  const unsigned wanted = width_cap(configured_threads(configured), width);
  if (load.runnable > 0 && load.runnable - 1 + wanted > load.cpus) load.own_runnable = own_runnable_threads();
  return decide(configured, width, load, rows, steps);
}

unsigned concurrent_runs(unsigned threads, unsigned cpus) noexcept {
  return std::max(1U, std::max(1U, cpus) / std::max(1U, threads));
}

unsigned concurrent_runs(unsigned threads) noexcept { return concurrent_runs(threads, usable_cpus()); }

void take_short_turns() noexcept {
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
  Attributes attributes{};
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return;
  if (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH) return;
  if (attributes.runtime == kShortTurnNanoseconds) return;
  // The policy and nice value read are written back as they were; only the slice changes.
  attributes.size = sizeof attributes;
  attributes.flags &= 0x01;  // SCHED_FLAG_RESET_ON_FORK, kept; the utilisation clamps are not in this version
  attributes.runtime = kShortTurnNanoseconds;
  (void)::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

void engines_loading() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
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
