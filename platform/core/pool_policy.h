#pragma once
// The one place that decides how the compute engines (ggml for llama.cpp, whisper.cpp and tensorkit;
// ONNX Runtime; libtorch and its OpenMP; the ONNX interpreter) use the machine's cores:
//
// - the thread count a model gets when none is configured: min(8, usable CPUs / 2), at least 1, where the
//   usable CPUs are those of the process's affinity mask;
// - the work's width as a cap: a layer `width` wide is not split over more than width / 128 threads,
//   so a tiny model never spreads over a pool whose threads only wait for each other;
// - the state of the CPUs the process may use (its affinity mask and its cgroup's quota, never the host
//   as a whole): when the other work on them leaves fewer free CPUs than the configured threads,
//   threads sleep instead of spinning (ggml's threadpool poll level 0, no ONNX Runtime spinning, the
//   ONNX interpreter's workers sleep at once) and the count drops to the free CPUs (one once none is
//   free; all the configured threads then where the threads waiting at the barrier sleep, at most 4
//   beside the process's own runs in flight) where
//   threads wait at every step for each other's turn on a CPU; where a step's pieces go to whichever
//   thread is free, a large run keeps its threads (each adds its share of a CPU) and a small one (a
//   few hundred tokens) drops to the count whose threads do the most, down to one thread on an
//   overloaded machine; a small run keeps spinning while the other work leaves a CPU free: it waits
//   for its threads between operators of microseconds, and waking sleeping threads through the kernel
//   costs it more than its spinning costs the machine;
// - under a cgroup's CPU quota, which limits the CPU time of a period and not the CPUs in use at once:
//   the quota's CPUs, and the mask's for a burst (a run that says how long it takes) while the budget
//   that the cgroup's recent usage leaves has room for it and the cgroup was not throttled lately; the
//   threads of a run that spins poll for the next graph at ggml's lowest level, so that polling does
//   not spend the budget;
// - one thread budget per loaded model, the usable CPUs: runs of one model beyond it wait for their turn;
// - the threads of this process's own long runs in flight (`RunningThreads`), counted as work on the CPUs
//   by every run decided beside them: the measure leaves the process's own work out of the other work;
// - short turns of a CPU for the threads that run engine work (the blocking pool's and the pools started
//   from them) while their CPUs carry other work, so that a thread woken for its piece of a step runs at
//   once on a CPU it shares; on CPUs of their own they keep the kernel's turns;
// - process-wide settings made once, where the first engine loads: glibc's allocator keeps multi-MiB
//   buffers on its heap instead of returning and page-faulting them on every run, and OpenMP threads
//   wait passively after a short spin (all unless the environment already says otherwise); the heaps'
//   free memory goes back to the system as an engine goes.
//
// The pure decisions (`decide`, `width_cap`) take their inputs as arguments so that they can be checked
// as a table; the `*_now` forms read the machine.

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ploven::pool {

/// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus() noexcept;

/// The thread count of a model when none is configured: min(8, usable_cpus() / 2), at least 1.
unsigned default_threads() noexcept;

/// `configured` when it is not 0, else default_threads().
unsigned configured_threads(unsigned configured) noexcept;

/// The cap a work of `width` (its widest row, in elements; 0: unknown) sets on `threads`:
/// min(threads, width / 128), at least 1; `threads` unchanged when the width is unknown.
unsigned width_cap(unsigned threads, std::uint64_t width) noexcept;

/// What the CPUs this process may use are doing: the CPUs of its affinity mask and the work on them
/// besides the process's own, and its cgroup's CPU quota where it has one. All of it is measured
/// where the process runs, never from the host as a whole: a process pinned to idle CPUs of a busy
/// host finds them free.
struct MachineLoad {
  unsigned cpus = 1;        // the CPUs of the affinity mask, at least 1
  double others = 0;        // the other work on those CPUs lately, in CPUs: their busy time less this
                            // process's, and the tasks waiting for them, in the other work's share
  double quota = 0;         // the CPUs the cgroup's quota (cpu.max) allows, the tightest on the way up; 0: none
  double quota_others = 0;  // the work of the cgroup under that quota besides this process's, in CPUs
  double own = 0;           // this process's own work lately, in CPUs
  double quota_period = 0;  // the period the quota's budget is given for, in seconds (0: not known)
  bool throttled = false;   // whether the quota's cgroup ran out of its budget lately (the kernel held it)
  double others_waiting = 0;  // where the kernel keeps no per-CPU waits, on a mask all busy: the other
                              // work that waited, in CPUs, in proportion to this process's own threads'
                              // waits (counted by lockstep runs only)
  unsigned own_runs = 0;  // the threads of this process's own runs in flight (RunningThreads), which
                          // `others` counts too
  double resolution = 0;  // the least other work the busy time tells from none, in CPUs: its per-CPU
                          // times count in clock ticks, a tick a CPU at most amiss over a span of few

  bool operator==(const MachineLoad&) const = default;
};

/// The counters the load is measured from, at one moment: cumulative, so that two samples give the
/// load between them.
struct LoadSample {
  std::uint64_t wall_ns = 0;      // a monotonic clock
  std::uint64_t own_ns = 0;       // this process's CPU time
  unsigned cpus = 0;              // the mask's CPUs found in the per-CPU times (0: none read)
  std::uint64_t busy_ticks = 0;   // the busy time of those CPUs (all but idle and I/O wait), in clock ticks
  std::uint64_t total_ticks = 0;  // all their time, in clock ticks
  bool waits = false;             // whether the per-CPU waits were read
  std::uint64_t wait_ns = 0;      // the time tasks waited for those CPUs (their run queues' delay)
  bool own_waits = false;         // whether this process's threads' waits were read (read_own_waits)
  std::uint64_t own_wait_ns = 0;  // the time those threads waited for a CPU
  double quota = 0;               // as MachineLoad::quota
  bool quota_usage = false;       // whether the usage of the quota's cgroup was read
  std::uint64_t quota_usage_us = 0;  // the CPU time of the cgroup whose quota binds
  std::uint64_t quota_period_us = 0;  // the period of that quota (0: not read)
  bool quota_throttles = false;       // whether that cgroup's count of throttled periods was read
  std::uint64_t quota_throttled = 0;  // its periods that ran out of the budget (cpu.stat's nr_throttled)
};

/// Reads LoadSamples from the kernel's files under `proc` (/proc: stat, schedstat, self/cgroup) and
/// `cgroups` (where the cgroup hierarchies are mounted: v2 there or at unified/, v1's at cpu/ and
/// cpuacct/; the quota and usage files of the process's cgroup and those above it). Files it cannot read
/// leave their part of the sample out. The roots are arguments so that a test can point them at files
/// it writes.
class LoadReader {
 public:
  explicit LoadReader(std::string proc = "/proc", std::string cgroups = "/sys/fs/cgroup");

  /// The counters of the CPUs numbered in `cpus` (the affinity mask) and of the process's cgroup, with
  /// `wall_ns` and `own_ns` (the caller's clocks) as they are.
  /// Without `quota`, the cgroup's files are left out (as where they cannot be read).
  LoadSample read(const std::vector<unsigned>& cpus, std::uint64_t wall_ns, std::uint64_t own_ns,
                  bool quota = true) const;

  /// Adds the time this process's threads have waited for a CPU (self/task/*/schedstat) to `sample`:
  /// where the kernel keeps no per-CPU waits (no schedstat), they stand for the run queues' delays.
  /// A thread per file, so it is left out for a process of more than kMaxOwnWaitThreads threads.
  void read_own_waits(LoadSample& sample) const;
  static constexpr unsigned kMaxOwnWaitThreads = 128;

 private:
  void read_quota(LoadSample& sample) const;

  std::string proc_;
  std::string cgroups_;
};

/// The load between two samples of the same reader (`later` after `earlier`); a part one of them lacks,
/// or whose clocks did not move, counts as no load.
MachineLoad load_between(const LoadSample& earlier, const LoadSample& later) noexcept;

/// The load of the CPUs this process may use: a cached measure, kept by a thread of its own (started by
/// the first call, in a forked child by the child's first), which reads the kernel's files (some tens of
/// microseconds) every 10 ms (the clock tick the per-CPU times count in) for 30 s after each call and
/// every 100 ms past that, so that a call reads the cache only and the measure never spans a spell
/// without samples. Over about the last 100 ms, its other work that of about the last 30 ms where that shows
/// less, or more by more than its ticks tell: work that stopped a moment before is not counted, work that
/// goes on or began shows. Before the first measure (and where nothing can be read, or the thread cannot be
/// made) the CPUs count as free. With `wait`, a caller that finds no measure yet waits for one (a few tens of
/// milliseconds, once in the process's life).
MachineLoad machine_load(bool wait = false) noexcept;

/// The samples the measure of machine_load() took so far, for tests.
std::uint64_t load_samples_taken() noexcept;

/// Points machine_load() at the kernel's files under other roots (as LoadReader's) and starts its
/// measure afresh: for tests, which write the files (the load thread reads them as it would the kernel's).
void read_load_from(std::string proc, std::string cgroups);

/// Whether the CPUs of `load` carry other work worth half a CPU or more (counting the cgroup's quota):
/// where threads share their CPUs with it, short turns pay.
bool cpus_shared(const MachineLoad& load) noexcept;

/// The CPUs that the other work on the CPUs of `load` leaves free (within the quota), at least 0: the
/// process's own work among them.
double free_cpus(const MachineLoad& load) noexcept;

/// How one run uses its threads.
struct Decision {
  unsigned threads = 1;  // threads of the run, at least 1
  bool spin = true;      // idle threads may spin between pieces of work (false: they sleep at once)
  unsigned ggml_poll = 50;  // ggml threadpool polling level (0: no polling, ggml's default 50)
  bool spread = false;      // the run's threads held one to a CPU of their own (CpuClaim): a sleeping lockstep
                            // run of more than one thread on a mask with no CPU free, at most one thread a CPU

  bool operator==(const Decision&) const = default;
};

/// The span the measure of the CPUs covers (machine_load).
inline constexpr std::uint64_t kMeasureWindowNs = 100'000'000;

/// ggml's polling level for the threads of a run that spins under a CPU quota of fewer CPUs than the
/// mask's: the lowest that spins (at the barrier within a graph, and for the next graph a few
/// milliseconds), where the default level's polling after every graph spends the quota's budget.
inline constexpr unsigned kQuotaPoll = 1;

/// The threads a sleeping lockstep run keeps at most where no CPU is free and this process's own runs
/// are in flight beside it: two such runs of 8 threads each lose most of their time at the barriers.
inline constexpr unsigned kJoiningLockstepThreads = 4;

/// Runs of at most this many rows (the tokens of a batch, say) count as small.
inline constexpr std::uint64_t kSmallRunRows = 512;

/// How the threads of an engine share the pieces of a step.
enum class Steps {
  lockstep,  // each thread runs a fixed part and waits at a barrier for the others (ggml, OpenMP)
  sleeping_lockstep,  // the same, its waiting threads asleep where the run does not spin (ggml's pools: poll level 0)
  shared,    // the pieces go to whichever thread is free (pool::ThreadPool: the ONNX interpreter, libtorch's pieces)
};

/// The decision for a run of `configured` threads (0: default_threads()) over a work of `width`
/// (0: unknown) and `rows` rows (0: unknown) on CPUs in state `load`. The CPUs are the mask's, at most
/// the quota; the other work is the mask's, or where more, what the quota's other work leaves short of
/// it; when it and the run's threads do not fit the CPUs the machine is loaded: a lockstep run gets
/// the free CPUs, at least one (a sleeping lockstep run on a machine with no CPU free: all the wanted
/// threads, at most kJoiningLockstepThreads beside the process's own runs in flight); a shared run of
/// more than kSmallRunRows rows keeps the wanted threads; any other shared
/// run gets the count k (1 to the wanted count) that makes k * s^k largest, s = cpus / (other
/// work + k) being the share of a CPU each thread gets (so the free CPUs while there are any, fewer as
/// the other work grows); and no spinning (ggml poll 0) unless the run is known to be small (`rows` at
/// most kSmallRunRows) and the other work leaves a CPU free.
///
/// A quota limits the CPU time per period (its budget), not how many CPUs the cgroup runs on at once.
/// A run that says it is a burst (`burst_ns`: how long it takes, as its last like run took; 0: not
/// known, or work that goes on, which the quota caps) is decided on the mask's CPUs alone, beyond the
/// quota, where the budget has room for it: the cgroup was not throttled lately and the run at the
/// threads the mask leaves it (for the whole of `burst_ns` each) takes at most half of what the
/// cgroup's recent usage leaves of one period's budget. Under a quota of fewer CPUs than the mask's a
/// run that spins polls at kQuotaPoll.
///
/// A sleeping lockstep run that does not spin, of more than one thread and at most one thread a CPU of
/// the mask, is spread where no CPU of the mask is free (the quota aside): its threads are best held one
/// to a CPU (CpuClaim).
Decision decide(unsigned configured, std::uint64_t width, const MachineLoad& load, std::uint64_t rows = 0,
                Steps steps = Steps::lockstep, std::uint64_t burst_ns = 0) noexcept;

/// Whether a burst of `threads` threads for `burst_ns` each fits the budget of the quota of `load`, as
/// decide() counts it (false without a quota, a known period or a burst).
bool burst_fits(const MachineLoad& load, unsigned threads, std::uint64_t burst_ns) noexcept;

/// decide() on machine_load(true), the threads of the runs in flight (running_threads()) counted as other
/// work (and as the load's `own_runs`): never a wait, and the CPUs as they are at the call (the measure's
/// present). The calling thread's turns follow the measure (follow_turns), so that the threads the run
/// starts from it take the same.
Decision decide_now(unsigned configured, std::uint64_t width = 0, std::uint64_t rows = 0,
                    Steps steps = Steps::lockstep, std::uint64_t burst_ns = 0) noexcept;

/// The threads of a run while it goes, counted as work on the CPUs by the runs decided beside it
/// (decide_now adds running_threads() to the other work, and to the quota's where there is one). The
/// measure leaves this process's own work out of the other work, so without it a generation started
/// beside another of 8 threads on CPUs half taken by other work found 8 of them free and spun its 8
/// threads at every barrier beside the first's: two took 22-98 s against one alone's 1.2 s. A count
/// made before a fork is not the child's: there its runs' threads are gone, and their counts with them.
class RunningThreads {
 public:
  RunningThreads() noexcept = default;
  explicit RunningThreads(unsigned threads) noexcept;
  RunningThreads(RunningThreads&& other) noexcept;
  RunningThreads& operator=(RunningThreads&& other) noexcept;
  RunningThreads(const RunningThreads&) = delete;
  RunningThreads& operator=(const RunningThreads&) = delete;
  ~RunningThreads();

 private:
  void release() noexcept;

  unsigned threads_ = 0;
  std::uint64_t generation_ = 0;  // the fork generation the count was made in
};

/// The threads of the runs in flight in this process (those that hold a RunningThreads).
unsigned running_threads() noexcept;

/// CPUs of the affinity mask that a spread run (Decision::spread) holds its threads to, one thread to a
/// CPU, kept from this process's other spread runs while the claim lives. Where no CPU is free the
/// kernel, waking a thread that slept at a barrier, puts it where the CPUs look least loaded, and threads
/// that sleep most of the time look alike wherever they are: a pool's threads came to share CPUs two
/// to one while other CPUs of the mask had none of them, and every barrier then waited for the two that
/// share. A claim made before a fork is not the child's, as for RunningThreads.
class CpuClaim {
 public:
  CpuClaim() noexcept = default;
  /// `count` CPUs of the calling thread's mask that no other claim holds, in the mask's order; none
  /// where fewer are left, or the mask cannot be read.
  static CpuClaim take(unsigned count);
  CpuClaim(CpuClaim&& other) noexcept;
  CpuClaim& operator=(CpuClaim&& other) noexcept;
  CpuClaim(const CpuClaim&) = delete;
  CpuClaim& operator=(const CpuClaim&) = delete;
  ~CpuClaim();

  const std::vector<unsigned>& cpus() const noexcept { return cpus_; }
  bool empty() const noexcept { return cpus_.empty(); }

 private:
  void release() noexcept;

  std::vector<unsigned> cpus_;
  std::uint64_t generation_ = 0;
};

/// The calling thread's CPUs (its affinity mask), given back to it by restore() and as the scope ends
/// where they changed meanwhile: a pool whose threads are held one to a CPU holds the thread that runs
/// its graphs to one too.
class CallerCpus {
 public:
  CallerCpus() noexcept;
  CallerCpus(CallerCpus&& other) noexcept : read_(std::exchange(other.read_, false)), mask_(other.mask_) {}
  CallerCpus& operator=(CallerCpus&&) = delete;
  CallerCpus(const CallerCpus&) = delete;
  CallerCpus& operator=(const CallerCpus&) = delete;
  ~CallerCpus() { restore(); }

  /// The mask read at the start back on the calling thread, where it differs.
  void restore() const noexcept;
  /// Whether `cpu` is in the mask read at the start.
  bool has(unsigned cpu) const noexcept { return read_ && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &mask_); }
  /// The calling thread held to `cpu` alone.
  static void hold_to(unsigned cpu) noexcept;

 private:
  bool read_ = false;
  cpu_set_t mask_{};
};

/// The calling thread moved onto `cpu`, where that is in its mask, which stays as it was (the kernel may
/// move it on later as it would any thread); false, and nothing done, where `cpu` is negative or not in
/// the mask. A run's calling thread starts where the last run on the same data ended (RunHome): of
/// whisper.cpp transcriptions one after another on one model on 8 quiet CPUs, each on whichever of the
/// blocking pool's threads took it, a run whose calling thread started on another CPU than the last
/// run's took 151-160 ms on the median (162-168 on the mean) against 133-135 (135-141) started there,
/// 133-135 started on the mask's highest CPU every time and 152-164 on one taken at random: where a
/// run's threads and its data in their caches stand follows where the thread that starts them stands.
bool start_on(int cpu) noexcept;

/// How long after a home's last run ended its CPUs still count as busy for the kernel's placement of new
/// threads: the kernel weighs a CPU's recent use with a half-life of 32 ms, and after two of them a CPU
/// that ran a whole run looks as idle as the others.
inline constexpr std::uint64_t kHomeWarmNs = 64'000'000;

/// How long a run that starts after an idle spell (RunHome::Stay::after_idle) computes its graphs on pools
/// whose threads sleep at the barrier instead of spinning: the graphs a whisper.cpp transcription makes in
/// that time (the spectrogram's, the convolution's and the encoder's, made in its first 25 ms) are the
/// ones whose new threads the kernel places beside the calling thread, on its CPU.
inline constexpr std::uint64_t kWakingRunNs = 40'000'000;

/// The CPU where the thread that ran one engine's last run ended, where the next run's calling thread
/// starts (start_on). Of runs at once, one starts there and the others where they are.
///
/// A run that starts after an idle spell (no run of the home in flight and none ended within kHomeWarmNs)
/// is told so (Stay::after_idle): the kernel places a new thread on the idle CPU with the least recent use
/// and, once every CPU's use has decayed, counts the creating thread's own CPU as one with room. The pools
/// whisper.cpp makes for its first graphs (each graph makes its threads anew) then put one or two threads
/// on the calling thread's CPU, where they and the caller, spinning at every barrier, wait for each other's
/// turn of a few milliseconds until the kernel moves them: on 8 CPUs a transcription of 4 threads took
/// 271-329 ms (median) after 0.5 s idle against 230-247 ms back to back, with 1.0-1.05 s of user time
/// against 0.85-0.87 s and 35 % of its profile's samples spinning at ggml's barrier against 7 %; two new
/// threads of every such run started on the caller's CPU, none back to back. A C++ program that makes 3
/// spinning threads at a time shows the same: after 0.5 s asleep 2-3 of them start on its CPU, after
/// 1 ms asleep about one, after 100 ms of work 0-1.
class RunHome {
 public:
  /// A run's stay on the calling thread: the CPU that thread is on as the stay ends is the next run's.
  class Stay {
   public:
    Stay(RunHome* home, int started, bool after_idle = false) noexcept
        : home_(home), started_(started), after_idle_(after_idle) {}
    Stay(Stay&& other) noexcept
        : home_(std::exchange(other.home_, nullptr)), started_(other.started_), after_idle_(other.after_idle_) {}
    Stay& operator=(Stay&&) = delete;
    Stay(const Stay&) = delete;
    Stay& operator=(const Stay&) = delete;
    ~Stay();

    /// The home's CPU the calling thread began the stay on (-1: the home had none for it, and the thread
    /// began where it was).
    int started() const noexcept { return started_; }

    /// Whether the stay began after an idle spell of the home: no run of it in flight, and none ended
    /// within kHomeWarmNs (or none ever).
    bool after_idle() const noexcept { return after_idle_; }

   private:
    RunHome* home_;
    int started_;
    bool after_idle_;
  };

  /// The calling thread moved onto the CPU the last run ended on, where that is in its mask and no run
  /// in flight started there.
  [[nodiscard]] Stay enter() noexcept;

  /// enter() at `now_ns` on the steady clock (std::chrono::steady_clock, in nanoseconds since its epoch),
  /// the clock a stay's end is taken on: for tests, which place the moment.
  [[nodiscard]] Stay enter(std::uint64_t now_ns) noexcept;

 private:
  std::atomic<int> cpu_{-1};
  std::atomic<unsigned> in_flight_{0};     // stays not yet ended
  std::atomic<std::uint64_t> ended_ns_{0};  // when the last stay ended (0: none has)
};

/// How long an idle worker of a pool the project runs itself (the ONNX interpreter's) waits for the
/// next piece of work, spinning, before it sleeps, where the decision lets threads spin: the gap
/// between two operators of a run, as OpenMP's spin count below.
inline constexpr unsigned kIdleSpinMicroseconds = 100;

/// How many runs of `threads` threads each one loaded model runs at once: its budget, the usable CPUs
/// (at most the CPUs of the cgroup's quota, rounded up), over `threads`, at least 1. Runs beyond it
/// queue. The budget is the machine rather than the default thread count: with the default threads
/// (half the CPUs) two runs share the cores, where one at a time would leave half of them idle and make
/// the queued runs wait a whole run each. Under a quota the CPU time is the quota's however many CPUs
/// the mask has: runs beyond it would spend one budget between them, each held back by the kernel for
/// part of every period while its threads wait for each other.
unsigned concurrent_runs(unsigned threads) noexcept;

/// concurrent_runs() on a machine of `cpus` usable CPUs (0 counts as 1) under a quota of `quota` CPUs
/// (0: none); `threads` 0 counts as 1.
unsigned concurrent_runs(unsigned threads, unsigned cpus, double quota = 0) noexcept;

/// The slice of a CPU the engines' threads ask for: the kernel's shortest.
inline constexpr std::uint64_t kShortTurnNanoseconds = 100'000;

/// Asks the kernel to run the calling thread in turns of kShortTurnNanoseconds where it takes a slice for
/// a thread of the normal scheduling classes (Linux 6.12 and later; earlier kernels ignore it, and
/// threads under a real-time or idle policy are left as they are). The share of a CPU the thread gets
/// does not change; on a CPU that other work keeps busy, a thread woken for its piece of a step (a
/// pool's bell, the end of a piece it waits for) runs at once instead of after the other work's turn
/// of a few milliseconds, which every thread of a run would wait for. Threads the caller starts later
/// inherit it: a pool's workers, OpenMP's, ggml's, ONNX Runtime's.
void take_short_turns() noexcept;

/// Gives the calling thread the kernel's own turns again (where take_short_turns shortened them). On a
/// quiet CPU short turns only cost: a pool thread that waits for its next piece yields its CPU early
/// (ONNX Runtime's pool ran a 32 x 128 BERT batch 2-10 % slower with them).
void take_default_turns() noexcept;

/// Short turns for the calling thread while the last measure of machine_load() finds its CPUs shared
/// (cpus_shared), the kernel's own otherwise (before any measure: the kernel's own). Cheap: it never
/// refreshes the measure, and makes a system call only where the answer changed since the thread's
/// last call. The blocking pool's threads call it before each piece of work, decide_now() on the thread
/// of the run, pool::ThreadPool's workers as they take part in a loop; the threads an engine starts
/// take the turns of the thread that starts them.
void follow_turns() noexcept;

/// The process-wide settings of the engines, made once, at the first engine load: glibc's mmap
/// threshold at 32 MiB and trim threshold at 64 MiB (unless MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_
/// or a malloc tunable is set). Later calls do nothing.
void engines_loading() noexcept;

/// Held while an engine is destroyed: the memory freed meanwhile, and all the free memory of glibc's
/// heaps as it ends, goes back to the system. With the thresholds above the buffers an engine frees stay
/// on the heaps (one heap for each thread that made them), and a process that loads and unloads models
/// would grow by them at every unload. While one is held glibc's trim threshold is its default, 128 KiB
/// (where engines_loading set it); at its end it is 64 MiB again and malloc_trim runs. The last owner
/// of an engine of an rt::EngineSlot destroys it under one, and so do the frees of what a request makes
/// on the thread that serves it (a llama.cpp context, a whisper.cpp decoding state).
class MemoryRelease {
 public:
  MemoryRelease() noexcept;
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;
};

/// OpenMP threads wait passively (OMP_WAIT_POLICY=PASSIVE) after a short spin (GOMP_SPINCOUNT=10000,
/// about a tenth of a millisecond) unless the environment sets either.
/// Call before the first load of a library that starts an OpenMP runtime (libtorch); once.
void prefer_passive_openmp() noexcept;

}  // namespace ploven::pool
