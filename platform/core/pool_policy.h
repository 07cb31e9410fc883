#pragma once
// The one place that decides how the compute engines (ggml for llama.cpp, whisper.cpp and tensorkit;
// ONNX Runtime; libtorch and its OpenMP; the ONNX interpreter) use the machine's cores:
//
// - the thread count a model gets when none is configured: min(8, usable CPUs / 2), at least 1, where the
//   usable CPUs are those of the process's affinity mask;
// - the work's width as a cap: a layer `width` wide is not split over more than width / 128 threads,
//   so a tiny model never spreads over a pool whose threads only wait for each other;
// - the state of the machine: when the other runnable work leaves fewer free CPUs than the configured
//   threads, threads sleep instead of spinning (ggml's threadpool poll level 0, no ONNX Runtime
//   spinning, the ONNX interpreter's workers sleep at once) and the count drops to the free CPUs (one
//   once none is free; three quarters of the configured threads then where the threads waiting at the
//   barrier sleep, all of them for a large run) where threads wait at every step for each other's turn
//   on a CPU; where a step's pieces go to whichever thread is free, a large run keeps its threads (each
//   adds its share of a CPU) and a small one (a few hundred tokens) drops to the count whose threads do
//   the most, down to one thread on an overloaded machine; a small run keeps spinning while the other
//   work leaves a CPU free: it waits for its threads between operators of microseconds, and waking
//   sleeping threads through the kernel costs it more than its spinning costs the machine;
// - one thread budget per loaded model, the usable CPUs: runs of one model beyond it wait for their turn;
// - short turns of a CPU for the threads that run engine work (the blocking pool's and the pools started
//   from them), so that a thread woken for its piece of a step runs at once on a CPU it shares;
// - process-wide settings made once, where the first engine loads: glibc's allocator keeps multi-MiB
//   buffers on its heap instead of returning and page-faulting them on every run, and OpenMP threads
//   wait passively after a short spin (all unless the environment already says otherwise); the heaps'
//   free memory goes back to the system as an engine goes.
//
// The pure decisions (`decide`, `width_cap`) take their inputs as arguments so that they can be checked
// as a table; the `*_now` forms read the machine.

#include <cstdint>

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

/// What the machine is doing: its usable CPUs, the 1-minute load average and the entities runnable now
/// (the fourth field of /proc/loadavg, the reader itself included).
struct MachineLoad {
  unsigned cpus = 1;
  double load_average = 0;
  unsigned runnable = 0;
  unsigned own_runnable = 0;  // this process's runnable threads, the reader counted (0: not read)
};

/// The machine now (its own_runnable not read); a machine whose load cannot be read counts as quiet.
MachineLoad machine_load() noexcept;

/// This process's threads that are runnable now (the caller among them); 0 where they cannot be read.
unsigned own_runnable_threads() noexcept;

/// How one run uses its threads.
struct Decision {
  unsigned threads = 1;  // threads of the run, at least 1
  bool spin = true;      // idle threads may spin between pieces of work (false: they sleep at once)
  unsigned ggml_poll = 50;  // ggml threadpool polling level (0: no polling, ggml's default 50)

  bool operator==(const Decision&) const = default;
};

/// Runs of at most this many rows (the tokens of a batch, say) count as small.
inline constexpr std::uint64_t kSmallRunRows = 512;

/// How the threads of an engine share the pieces of a step.
enum class Steps {
  lockstep,  // each thread runs a fixed part and waits at a barrier for the others (ggml, OpenMP)
  sleeping_lockstep,  // the same, its waiting threads asleep where the run does not spin (ggml's pools: poll level 0)
  shared,    // the pieces go to whichever thread is free (pool::ThreadPool: the ONNX interpreter, libtorch's pieces)
};

/// The decision for a run of `configured` threads (0: default_threads()) over a work of `width`
/// (0: unknown) and `rows` rows (0: unknown) on a machine in state `load`. The other work is the smaller
/// of the load average and the runnable entities less the caller, or, when more, the runnable entities
/// less the process's own runnable threads, or less the wanted threads where those were not read (work
/// the average does not show yet); when it and the run's threads do not fit the CPUs the machine is
/// loaded: a lockstep run gets the free CPUs, at least one (a sleeping lockstep run on a machine with no
/// CPU free: three quarters of the wanted threads, at least one, or all of them for a run of more than
/// kSmallRunRows rows); a shared run of more than kSmallRunRows rows keeps the wanted threads; any other
/// shared run gets the count k (1 to the wanted count) that makes k * s^k largest, s = cpus / (other
/// work + k) being the share of a CPU each thread gets (so the free CPUs while there are any, fewer as
/// the other work grows); and no spinning (ggml poll 0) unless the run is known to be small (`rows` at
/// most kSmallRunRows) and both the other work and the runnable entities besides the caller leave a
/// CPU free.
Decision decide(unsigned configured, std::uint64_t width, const MachineLoad& load, std::uint64_t rows = 0,
                Steps steps = Steps::lockstep) noexcept;

/// decide() on the machine as it is now; the process's own runnable threads are read where the snapshot
/// less the caller leaves the run short of CPUs.
Decision decide_now(unsigned configured, std::uint64_t width = 0, std::uint64_t rows = 0,
                    Steps steps = Steps::lockstep) noexcept;

/// How long an idle worker of a pool the project runs itself (the ONNX interpreter's) waits for the
/// next piece of work, spinning, before it sleeps, where the decision lets threads spin: the gap
/// between two operators of a run, as OpenMP's spin count below.
inline constexpr unsigned kIdleSpinMicroseconds = 100;

/// How many runs of `threads` threads each one loaded model runs at once: its budget, the usable CPUs,
/// over `threads`, at least 1. Runs beyond it queue. The budget is the machine rather than the default
/// thread count: with the default threads (half the CPUs) two runs share the cores, where one at a time
/// would leave half of them idle and make the queued runs wait a whole run each.
unsigned concurrent_runs(unsigned threads) noexcept;

/// concurrent_runs() on a machine of `cpus` usable CPUs (0 counts as 1); `threads` 0 counts as 1.
unsigned concurrent_runs(unsigned threads, unsigned cpus) noexcept;

/// The slice of a CPU the engines' threads ask for: the kernel's shortest.
inline constexpr std::uint64_t kShortTurnNanoseconds = 100'000;

/// Asks the kernel to run the calling thread in turns of kShortTurnNanoseconds where it takes a slice for
/// a thread of the normal scheduling classes (Linux 6.12 and later; earlier kernels ignore it, and
/// threads under a real-time or idle policy are left as they are). The share of a CPU the thread gets
/// does not change; on a CPU that other work keeps busy, a thread woken for its piece of a step (a
/// pool's bell, the end of a piece it waits for) runs at once instead of after the other work's turn
/// of a few milliseconds, which every thread of a run would wait for. Threads the caller starts later
/// inherit it: a pool's workers, OpenMP's, ggml's, ONNX Runtime's. The blocking pool's threads and
/// pool::ThreadPool's workers call it as they start.
void take_short_turns() noexcept;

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
