#include "platform/core/pool_policy.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/thread_pool.h"

namespace ploven::pool {
namespace {

// The default follows the CPUs the process may use, not the machine's: each row narrows the affinity
// mask (of a thread of its own, which is what the process's threads read) to that many of the CPUs
// allowed now. Rows beyond this machine's CPUs are left out.
TEST(PoolPolicy, DefaultThreadsAreHalfTheUsableCpusUpToEight) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  struct Case {
    unsigned cpus;
    unsigned expected;
  };
  const Case cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {16, 8}, {17, 8}, {32, 8}};
  for (const Case& c : cases) {
    if (c.cpus > cpus.size()) continue;
    unsigned usable = 0;
    unsigned threads = 0;
    std::thread narrowed([&] {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (unsigned i = 0; i < c.cpus; ++i) CPU_SET(cpus[i], &mask);
      if (sched_setaffinity(0, sizeof mask, &mask) != 0) return;
      usable = usable_cpus();
      threads = default_threads();
    });
    narrowed.join();
    // Never more than the mask allows (a CPU quota may allow fewer: the row then says nothing more).
    ASSERT_GE(usable, 1U);
    EXPECT_LE(usable, c.cpus);
    if (usable == c.cpus) EXPECT_EQ(threads, c.expected) << c.cpus << " CPUs";
  }
  EXPECT_EQ(configured_threads(0), default_threads());
  EXPECT_EQ(configured_threads(3), 3U);
  EXPECT_EQ(configured_threads(64), 64U);  // a configured count is kept, even above the cores
}

TEST(PoolPolicy, WidthCapsTheThreads) {
  struct Case {
    unsigned threads;
    std::uint64_t width;
    unsigned expected;
  };
  const Case cases[] = {
      {8, 0, 8},       // width unknown
      {8, 64, 1},      // narrower than one thread's share
      {8, 128, 1},
      {8, 384, 3},
      {8, 896, 7},
      {8, 1024, 8},
      {8, 1 << 20, 8},  // never above the configured count
      {0, 4096, 1},     // 0 threads counts as 1
      {2, 4096, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(width_cap(c.threads, c.width), c.expected) << c.threads << " threads, width " << c.width;
  }
}

// Each row gives the decision for a run whose pieces go to whichever thread is free, and the thread
// count of a lockstep run (its spinning is the same).
TEST(PoolPolicy, DecisionsFollowTheMachinesLoad) {
  struct Case {
    const char* name;
    unsigned configured;
    std::uint64_t width;
    MachineLoad load;
    Decision shared;
    unsigned lockstep;
    std::uint64_t rows = 0;
  };
  const Case cases[] = {
      {"quiet", 8, 0, {16, 0.3, 1}, {8, true, 50}, 8},
      {"load unreadable", 8, 0, {16, 0, 0}, {8, true, 50}, 8},
      {"own earlier work only in the average", 8, 0, {16, 12.0, 2}, {8, true, 50}, 8},
      {"a burst not yet in the average", 8, 0, {16, 0.5, 15}, {8, true, 50}, 8},
      {"exactly fits", 8, 0, {16, 8.0, 9}, {8, true, 50}, 8},
      {"half the machine busy", 8, 0, {16, 10.0, 11}, {6, false, 0}, 6},
      {"two CPUs and a half free", 8, 0, {16, 13.5, 15}, {4, false, 0}, 2},
      // Beside one spinning process per core each thread has a CPU 16/(16 + k) of the time:
      // k * (16/(16 + k))^k is largest at 3; a lockstep run has no CPU free and gets one.
      {"every core busy", 8, 0, {16, 16.0, 17}, {3, false, 0}, 1},
      {"every core busy, 4 wanted", 4, 0, {16, 16.0, 17}, {3, false, 0}, 1},
      {"every core busy, 2 wanted", 2, 0, {16, 16.0, 17}, {2, false, 0}, 1},
      // Twice as much work as cores and more: threads waiting for each other's turn lose to one alone.
      {"overloaded", 8, 0, {16, 40.0, 41}, {1, false, 0}, 1},
      {"overloaded twice", 4, 0, {16, 32.0, 33}, {1, false, 0}, 1},
      {"one thread stays one", 1, 0, {16, 40.0, 41}, {1, false, 0}, 1},
      {"three threads keep one", 3, 0, {16, 40.0, 41}, {1, false, 0}, 1},
      {"a huge configured count on an overloaded machine", 1U << 30, 0, {16, 40.0, 41}, {1, false, 0}, 1},
      {"a huge configured count on a quiet machine", 1U << 30, 0, {16, 0.0, 1}, {16, false, 0}, 16},
      // Work begun a moment ago is in the snapshot only: less the run's own threads it is still
      // every core.
      {"every core busy, not yet in the average", 8, 0, {16, 0.5, 16 + 8}, {3, false, 0}, 1},
      {"every core busy, not yet in the average, 4 wanted", 4, 0, {16, 0.5, 16 + 4}, {3, false, 0}, 1},
      {"the run's own spinning threads are not other work", 8, 0, {16, 0.2, 8}, {8, true, 50}, 8},
      {"narrow work on a busy machine", 8, 256, {16, 16.0, 17}, {2, false, 0}, 1},
      {"narrow work on a quiet machine", 8, 256, {16, 0.1, 1}, {2, true, 50}, 2},
      {"a small machine", 2, 0, {2, 1.5, 2}, {1, false, 0}, 1},
      {"more threads than cores, quiet", 32, 0, {16, 0.0, 1}, {16, false, 0}, 16},
      {"a small run on a loaded machine keeps spinning", 8, 0, {16, 10.0, 11}, {6, true, 50}, 6, 128},
      {"the largest small run", 8, 0, {16, 15.0, 16}, {3, true, 50}, 1, 512},
      {"a larger run sleeps", 8, 0, {16, 10.0, 11}, {8, false, 0}, 6, 513},
      {"a batch of 32 x 128 sleeps", 8, 0, {16, 10.0, 11}, {8, false, 0}, 6, 4096},
      {"a batch of 32 x 128 beside a spinner per core", 8, 0, {16, 16.0, 17}, {8, false, 0}, 1, 4096},
      {"a batch of 32 x 128 beside a crowd", 8, 0, {16, 24.0, 25}, {8, false, 0}, 1, 4096},
      {"a batch of 32 x 128 on an overloaded machine", 8, 0, {16, 40.0, 41}, {8, false, 0}, 1, 4096},
      {"a larger run on an overloaded machine", 8, 0, {16, 40.0, 41}, {8, false, 0}, 1, 513},
      {"a small run sleeps once every CPU is taken", 8, 0, {16, 16.0, 17}, {3, false, 0}, 1, 128},
      {"a small run on an overloaded machine sleeps", 8, 0, {16, 40.0, 41}, {1, false, 0}, 1, 128},
      {"a small run on a quiet machine", 8, 0, {16, 0.3, 1}, {8, true, 50}, 8, 128},
      // A load just begun: the run's own threads sleep, so the estimate of the other work (the snapshot
      // less them) is short of the whole machine, but the snapshot itself shows no CPU free.
      {"a small run sleeps beside a load just begun", 4, 0, {16, 0.5, 17}, {4, false, 0}, 3, 128},
      {"a small run beside a burst that leaves it its CPUs", 4, 0, {16, 0.5, 16}, {4, true, 50}, 4, 128},
      // Where this process's runnable threads were read, the snapshot less them is the other work.
      {"a load just begun beside sleeping threads", 4, 0, {16, 0.5, 17, 1}, {3, false, 0}, 1},
      {"a load just begun, 8 wanted", 8, 0, {16, 0.5, 17, 1}, {3, false, 0}, 1},
      {"the process's spinning threads are not other work", 8, 0, {16, 0.5, 20, 9}, {5, false, 0}, 5},
      {"a crowd just begun", 8, 0, {16, 0.5, 24, 1}, {2, false, 0}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(c.configured, c.width, c.load, c.rows, Steps::shared), c.shared) << c.name;
    const Decision lockstep{c.lockstep, c.shared.spin, c.shared.ggml_poll};
    EXPECT_EQ(decide(c.configured, c.width, c.load, c.rows, Steps::lockstep), lockstep) << c.name;
    EXPECT_EQ(decide(c.configured, c.width, c.load, c.rows), lockstep) << c.name << ": lockstep unless said";
  }
}

// A lockstep run whose waiting threads sleep keeps three quarters of its threads once no CPU is free;
// where CPUs are free, or its threads spin, it is a lockstep run like any other.
TEST(PoolPolicy, ASleepingLockstepRunOnAFullMachineKeepsThreeQuartersOfItsThreadsOrAllForALargeRun) {
  struct Case {
    const char* name;
    unsigned configured;
    std::uint64_t width;
    MachineLoad load;
    unsigned threads;
    std::uint64_t rows = 0;
  };
  const Case cases[] = {
      {"quiet", 8, 0, {16, 0.3, 1}, 8},
      {"half the machine busy", 8, 0, {16, 10.0, 11}, 6},
      {"two CPUs and a half free", 8, 0, {16, 13.5, 15}, 2},
      {"one CPU free", 8, 0, {16, 15.0, 16}, 1},
      {"every core busy", 8, 0, {16, 16.0, 17}, 6},
      {"every core busy, 4 wanted", 4, 0, {16, 16.0, 17}, 3},
      {"every core busy, 2 wanted", 2, 0, {16, 16.0, 17}, 1},
      {"every core busy, 1 wanted", 1, 0, {16, 16.0, 17}, 1},
      {"overloaded", 8, 0, {16, 40.0, 41}, 6},
      {"narrow work on a busy machine", 8, 256, {16, 16.0, 17}, 1},
      {"a load just begun beside sleeping threads", 8, 0, {16, 0.5, 17, 1}, 6},
      {"a small run that spins beside one free CPU", 8, 0, {16, 15.0, 16}, 1, 512},
      {"a small run once every CPU is taken", 8, 0, {16, 16.0, 17}, 6, 128},
      {"a large run once every CPU is taken", 8, 0, {16, 16.0, 17}, 8, 4096},
      {"a large run, overloaded", 8, 0, {16, 40.0, 41}, 8, 4096},
      {"a large run beside two free CPUs", 8, 0, {16, 14.0, 15}, 2, 4096},
  };
  for (const Case& c : cases) {
    const Decision lockstep = decide(c.configured, c.width, c.load, c.rows, Steps::lockstep);
    const Decision sleeping = decide(c.configured, c.width, c.load, c.rows, Steps::sleeping_lockstep);
    EXPECT_EQ(sleeping, (Decision{c.threads, lockstep.spin, lockstep.ggml_poll})) << c.name;
  }
}

// The process's own runnable threads count those spinning, the caller among them.
TEST(PoolPolicy, OwnRunnableThreadsCountTheSpinningOnes) {
  std::atomic<bool> stop{false};
  std::atomic<unsigned> started{0};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 3; ++i) {
    spinners.emplace_back([&] {
      started.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  const unsigned spinning = own_runnable_threads();
  stop.store(true);
  for (std::thread& spinner : spinners) spinner.join();
  EXPECT_GE(spinning, 4U);
  EXPECT_GE(own_runnable_threads(), 1U);
}

TEST(PoolPolicy, ModelBudgetQueuesRunsBeyondIt) {
  struct Case {
    const char* name;
    unsigned threads;
    unsigned cpus;
    unsigned runs;
  };
  const Case cases[] = {
      {"the default threads of 16 CPUs run two at once", 8, 16, 2},
      {"4 threads on 16 CPUs", 4, 16, 4},
      {"a part of a run left over queues", 3, 16, 5},
      {"threads of the whole machine run one at a time", 16, 16, 1},
      {"more threads than CPUs still run one", 64, 16, 1},
      {"one thread a run", 1, 16, 16},
      {"threads 0 count as one", 0, 16, 16},
      {"the default threads of 12 CPUs", 6, 12, 2},
      {"8 threads on 12 CPUs", 8, 12, 1},
      {"a single CPU", 1, 1, 1},
      {"no CPUs read count as one", 4, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(concurrent_runs(c.threads, c.cpus), c.runs) << c.name;
  }
  // The machine's form: its usable CPUs; the default threads leave room for at least one run.
  const unsigned cpus = usable_cpus();
  EXPECT_EQ(concurrent_runs(default_threads()), concurrent_runs(default_threads(), cpus));
  EXPECT_EQ(concurrent_runs(1), cpus);
  EXPECT_GE(concurrent_runs(default_threads()), 1U);
}

// The calling thread's scheduling attributes (the kernel's sched_attr, first version).
struct SchedAttributes {
  std::uint32_t size = sizeof(SchedAttributes);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
};
SchedAttributes this_thread_attributes() {
  SchedAttributes attributes;
  EXPECT_EQ(::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0), 0);
  return attributes;
}

TEST(PoolPolicy, ShortTurnsChangeOnlyTheSliceOfANormalThread) {
  // The thread's policy and nice value stay as they were (a process run under `nice` stays niced);
  // a thread under the idle policy is left alone. The slice shows on kernels that take one for the
  // normal classes (they report the thread's slice, never 0).
  struct Case {
    int policy;
    int raise;  // to the nice value the test runs at (raising it needs no privilege)
    bool shortened;
  };
  for (const Case& c : {Case{SCHED_OTHER, 5, true}, Case{SCHED_BATCH, 0, true}, Case{SCHED_IDLE, 0, false}}) {
    std::thread([&c] {
      const sched_param param{};
      ASSERT_EQ(::sched_setscheduler(0, c.policy, &param), 0);
      const int nice = std::min(19, this_thread_attributes().nice + c.raise);
      ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice), 0);
      const SchedAttributes before = this_thread_attributes();
      take_short_turns();
      const SchedAttributes after = this_thread_attributes();
      EXPECT_EQ(after.policy, static_cast<std::uint32_t>(c.policy));
      EXPECT_EQ(after.nice, nice);
      const bool slices = before.runtime != 0;
      EXPECT_EQ(after.runtime, c.shortened && slices ? kShortTurnNanoseconds : before.runtime) << c.policy;
      // Threads it starts take the same turns.
      std::thread([&after] { EXPECT_EQ(this_thread_attributes().runtime, after.runtime); }).join();
    }).join();
  }
}

TEST(PoolPolicy, PoolWorkersTakeShortTurns) {
  if (this_thread_attributes().runtime == 0) GTEST_SKIP() << "the kernel takes no slice for the normal classes";
  ThreadPool pool(3);
  std::atomic<std::uint64_t> longest{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_workers{0};
  // Ranges long enough that the workers take some: each waits until two ranges have started.
  std::atomic<int> started{0};
  pool.parallel_for(3, 1, [&](std::size_t, std::size_t) {
    started.fetch_add(1);
    while (started.load() < 2) std::this_thread::yield();
    if (std::this_thread::get_id() == caller) return;
    on_workers.fetch_add(1);
    longest.store(std::max(longest.load(), this_thread_attributes().runtime));
  });
  ASSERT_GE(on_workers.load(), 1);
  EXPECT_EQ(longest.load(), kShortTurnNanoseconds);
}

TEST(PoolPolicy, MachineLoadReadsThisMachine) {
  const MachineLoad load = machine_load();
  EXPECT_EQ(load.cpus, usable_cpus());
  EXPECT_GE(load.runnable, 1U);  // the reader runs
  EXPECT_GE(load.load_average, 0.0);
}

TEST(PoolPolicy, OpenMpWaitPolicyKeepsAnExplicitSetting) {
  // The first call decides for the process; a policy in the environment is never replaced.
  setenv("OMP_WAIT_POLICY", "ACTIVE", 1);
  prefer_passive_openmp();
  EXPECT_STREQ(std::getenv("OMP_WAIT_POLICY"), "ACTIVE");
  EXPECT_EQ(std::getenv("GOMP_SPINCOUNT"), nullptr);
  unsetenv("OMP_WAIT_POLICY");
}

TEST(PoolPolicyDeathTest, OpenMpWorkersSpinBrieflyThenSleep) {
  // The setting is made once per process: a fresh one (the test binary run again) makes it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("OMP_WAIT_POLICY");
        unsetenv("GOMP_SPINCOUNT");
        prefer_passive_openmp();
        const char* policy = std::getenv("OMP_WAIT_POLICY");
        const char* spins = std::getenv("GOMP_SPINCOUNT");
        const bool set = policy != nullptr && std::strcmp(policy, "PASSIVE") == 0 && spins != nullptr &&
                         std::strcmp(spins, "10000") == 0;
        std::exit(set ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ploven::pool
