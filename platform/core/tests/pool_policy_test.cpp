#include "platform/core/pool_policy.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "platform/core/tests/load_files.h"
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
    if (usable == c.cpus) {
      EXPECT_EQ(threads, c.expected) << c.cpus << " CPUs";
    }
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
// count of a lockstep run (its spinning is the same). The loads are {mask's CPUs, their other work,
// the cgroup's quota, the quota's other work}.
TEST(PoolPolicy, DecisionsFollowTheLoadOfTheProcesssCpus) {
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
      {"quiet", 8, 0, {16, 0.3}, {8, true, 50}, 8},
      {"nothing measured", 8, 0, {16, 0}, {8, true, 50}, 8},
      {"noise below half a CPU on a mask the threads fill", 8, 0, {8, 0.4}, {8, true, 50}, 8},
      {"pinned to idle CPUs of a busy host", 4, 0, {5, 0.1}, {4, true, 50}, 4},
      {"exactly fits", 8, 0, {16, 8.0}, {8, true, 50}, 8},
      {"half the CPUs busy", 8, 0, {16, 10.0}, {6, false, 0}, 6},
      {"two CPUs free", 8, 0, {16, 13.6}, {3, false, 0}, 2},
      // Beside one busy task per CPU each thread has a CPU 16/(16 + k) of the time:
      // k * (16/(16 + k))^k is largest at 3; a lockstep run has no CPU free and gets one.
      {"every CPU busy", 8, 0, {16, 16.0}, {3, false, 0}, 1},
      {"every CPU busy, 4 wanted", 4, 0, {16, 16.0}, {3, false, 0}, 1},
      {"every CPU busy, 2 wanted", 2, 0, {16, 16.0}, {2, false, 0}, 1},
      // Tasks waiting for the CPUs beyond their busy time: threads waiting for each other's turn lose
      // to one alone.
      {"overloaded", 8, 0, {16, 40.0}, {1, false, 0}, 1},
      {"overloaded twice", 4, 0, {16, 32.0}, {1, false, 0}, 1},
      {"one thread stays one", 1, 0, {16, 40.0}, {1, false, 0}, 1},
      {"a huge configured count on an overloaded machine", 1U << 30, 0, {16, 40.0}, {1, false, 0}, 1},
      {"a huge configured count on a quiet machine", 1U << 30, 0, {16, 0.0}, {16, false, 0}, 16},
      {"narrow work on busy CPUs", 8, 256, {16, 16.0}, {2, false, 0}, 1},
      {"narrow work on quiet CPUs", 8, 256, {16, 0.1}, {2, true, 50}, 2},
      {"a small mask", 2, 0, {2, 1.5}, {1, false, 0}, 1},
      // A cgroup's quota caps the CPUs, and its other work takes its part of them.
      {"a quota of four CPUs", 8, 0, {16, 0, 4}, {4, false, 0}, 4},
      {"a quota of four CPUs, three used by the cgroup's others", 8, 0, {16, 0, 4, 3}, {2, false, 0}, 1},
      {"a quota that leaves the threads room", 4, 0, {16, 2.0, 6, 1.0}, {4, true, kQuotaPoll}, 4},
      {"a quota below a CPU", 2, 0, {16, 0, 0.5}, {1, false, 0}, 1},
      {"the mask's other work binds before the quota", 8, 0, {16, 14.0, 8}, {3, false, 0}, 2},
      {"a small run on loaded CPUs keeps spinning", 8, 0, {16, 10.0}, {6, true, 50}, 6, 128},
      {"the largest small run", 8, 0, {16, 15.0}, {3, true, 50}, 1, 512},
      {"a larger run sleeps", 8, 0, {16, 10.0}, {8, false, 0}, 6, 513},
      {"a batch of 32 x 128 beside a busy task per CPU", 8, 0, {16, 16.0}, {8, false, 0}, 1, 4096},
      {"a batch of 32 x 128 on an overloaded machine", 8, 0, {16, 40.0}, {8, false, 0}, 1, 4096},
      {"a small run sleeps once every CPU is taken", 8, 0, {16, 16.0}, {3, false, 0}, 1, 128},
      {"a small run within a quota with a CPU to spare spins", 8, 0, {16, 0, 4}, {4, true, kQuotaPoll}, 4, 128},
      {"a small run on a quiet machine", 8, 0, {16, 0.3}, {8, true, 50}, 8, 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(c.configured, c.width, c.load, c.rows, Steps::shared), c.shared) << c.name;
    const Decision lockstep{c.lockstep, c.shared.spin, c.shared.ggml_poll};
    EXPECT_EQ(decide(c.configured, c.width, c.load, c.rows, Steps::lockstep), lockstep) << c.name;
    EXPECT_EQ(decide(c.configured, c.width, c.load, c.rows), lockstep) << c.name << ": lockstep unless said";
  }
}

// A lockstep run whose waiting threads sleep keeps all its threads once no CPU is free, held one to a
// CPU where they fit the mask; where CPUs are free, or its threads spin, it is a lockstep run like any
// other.
TEST(PoolPolicy, ASleepingLockstepRunOnAFullMachineKeepsItsThreadsSpread) {
  struct Case {
    const char* name;
    unsigned configured;
    std::uint64_t width;
    MachineLoad load;
    unsigned threads;
    bool spread;
    std::uint64_t rows = 0;
  };
  const Case cases[] = {
      {"quiet", 8, 0, {16, 0.3}, 8, false},
      {"half the CPUs busy", 8, 0, {16, 10.0}, 6, false},
      {"one CPU free", 8, 0, {16, 15.0}, 1, false},
      {"every CPU busy", 8, 0, {16, 16.0}, 8, true},
      {"every CPU busy, 4 wanted", 4, 0, {16, 16.0}, 4, true},
      {"overloaded", 8, 0, {16, 40.0}, 8, true},
      {"more threads than the mask's CPUs", 8, 0, {4, 4.0}, 8, false},
      {"as many threads as the mask's CPUs", 4, 0, {4, 4.0}, 4, true},
      {"one wanted", 1, 0, {16, 16.0}, 1, false},
      // The quota's CPUs are all taken, but the mask has idle ones for the kernel to wake threads on.
      {"a quota used up by the cgroup's others", 8, 0, {16, 0, 4, 4}, 8, false},
      {"a quota used up on a full mask", 8, 0, {16, 16.0, 4, 4}, 8, true},
      {"narrow work on busy CPUs", 8, 256, {16, 16.0}, 2, true},
      {"a small run that spins beside one free CPU", 8, 0, {16, 15.0}, 1, false, 512},
      {"a small run once every CPU is taken", 8, 0, {16, 16.0}, 8, true, 128},
      {"a large run once every CPU is taken", 8, 0, {16, 16.0}, 8, true, 4096},
      {"a large run beside two free CPUs", 8, 0, {16, 14.0}, 2, false, 4096},
  };
  for (const Case& c : cases) {
    const Decision lockstep = decide(c.configured, c.width, c.load, c.rows, Steps::lockstep);
    const Decision sleeping = decide(c.configured, c.width, c.load, c.rows, Steps::sleeping_lockstep);
    EXPECT_EQ(sleeping, (Decision{c.threads, lockstep.spin, lockstep.ggml_poll, c.spread})) << c.name;
    EXPECT_FALSE(lockstep.spread) << c.name << ": a lockstep run's threads are awake at the barrier";
  }
}

// The claims of runs at once hold CPUs apart, and a claim that finds too few left holds none; the CPUs
// are the mask's and go back as the claim goes. In a child forked meanwhile nothing is claimed.
TEST(PoolPolicy, CpuClaimsHoldCpusOfTheMaskApart) {
  const unsigned cpus = usable_cpus();
  if (cpus < 2) GTEST_SKIP() << "one CPU";
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  CpuClaim first = CpuClaim::take(cpus / 2);
  ASSERT_EQ(first.cpus().size(), cpus / 2);
  CpuClaim second = CpuClaim::take(cpus - cpus / 2);
  ASSERT_EQ(second.cpus().size(), cpus - cpus / 2);
  std::vector<unsigned> all = first.cpus();
  all.insert(all.end(), second.cpus().begin(), second.cpus().end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a CPU claimed twice";
  for (const unsigned cpu : all) EXPECT_TRUE(CPU_ISSET(cpu, &mask)) << cpu;
  EXPECT_TRUE(CpuClaim::take(1).empty()) << "every CPU is claimed";
  EXPECT_TRUE(CpuClaim::take(0).empty());

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(CpuClaim::take(cpus).cpus().size() == cpus ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the parent's claims held in the child";

  second = CpuClaim();
  CpuClaim third = CpuClaim::take(cpus - cpus / 2 + 1);
  EXPECT_TRUE(third.empty()) << "more than the free CPUs";
  third = CpuClaim::take(cpus - cpus / 2);
  EXPECT_EQ(third.cpus().size(), cpus - cpus / 2);
  CpuClaim moved = std::move(third);
  third = CpuClaim();
  EXPECT_TRUE(CpuClaim::take(1).empty()) << "a moved claim still holds its CPUs";
}

// A thread held to one CPU gets the mask it had back, at restore() and as the scope ends.
TEST(PoolPolicy, CallerCpusGiveTheThreadsMaskBack) {
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  unsigned cpu = 0;
  while (!CPU_ISSET(cpu, &before)) ++cpu;
  const auto held_to_one = [] {
    cpu_set_t now;
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof now, &now), 0);
    return CPU_COUNT(&now) == 1;
  };
  {
    const CallerCpus caller;
    CallerCpus::hold_to(cpu);
    EXPECT_TRUE(held_to_one());
    caller.restore();
    EXPECT_EQ(CPU_COUNT(&before) == 1, held_to_one());
    CallerCpus::hold_to(cpu);
  }
  cpu_set_t after;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

// A run starts on the CPU where the last run of its home ended, its thread's mask as it was; a run at once
// with it, or a thread whose mask leaves that CPU out, starts where it is.
TEST(PoolPolicy, ARunStartsWhereTheLastRunOfItsHomeEnded) {
  cpu_set_t mask;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof mask, &mask), 0);
  std::vector<unsigned> cpus;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU";
  const auto same_mask = [&mask] {
    cpu_set_t now;
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof now, &now), 0);
    return CPU_EQUAL(&now, &mask);
  };
  EXPECT_FALSE(start_on(-1));
  RunHome home;
  std::thread([&] {
    EXPECT_EQ(home.enter().started(), -1) << "a home no run ended in";
    CallerCpus::hold_to(cpus[1]);
    const RunHome::Stay stay = home.enter();  // ends on cpus[1]
  }).join();
  std::thread([&] {
    const RunHome::Stay first = home.enter();
    EXPECT_EQ(first.started(), static_cast<int>(cpus[1]));
    EXPECT_TRUE(same_mask());
    EXPECT_EQ(home.enter().started(), -1) << "two runs at once sent to one CPU";
    CallerCpus::hold_to(cpus[0]);  // the first ends on cpus[0]
  }).join();
  std::thread([&] {
    CallerCpus::hold_to(cpus[1]);
    EXPECT_EQ(home.enter().started(), -1) << "moved to a CPU outside its mask";
    cpu_set_t now;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(cpus[1], &now));
  }).join();
}

// A stay begins after an idle spell of its home where no stay is in flight and none ended within
// kHomeWarmNs (or none ever did); one beside a stay in flight, or soon after the last one's end, does not.
TEST(PoolPolicy, AStayAfterAnIdleSpellOfItsHomeIsToldSo) {
  const auto now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  };
  RunHome home;
  std::uint64_t before_end = 0;
  {
    const RunHome::Stay first = home.enter(now());
    EXPECT_TRUE(first.after_idle()) << "a home no run ended in";
    {
      const RunHome::Stay beside = home.enter(now() + 10 * kHomeWarmNs);
      EXPECT_FALSE(beside.after_idle()) << "a stay beside one in flight";
    }
    before_end = now();
  }
  // (The moments are read before and after the ends they are set beside, so that a thread held off its
  // CPU meanwhile changes nothing.)
  EXPECT_FALSE(home.enter(before_end).after_idle()) << "a stay as the last one ends";
  const std::uint64_t last_end = now();  // the stay above has ended
  EXPECT_TRUE(home.enter(last_end + kHomeWarmNs + 1'000'000).after_idle()) << "a stay after a spell";
}

// Where no CPU is free, a sleeping lockstep run keeps all its threads, but one that joins this process's
// own runs in flight keeps at most kJoiningLockstepThreads; while CPUs are free, and for the other kinds
// of run, the runs in flight count as other work and nothing more.
TEST(PoolPolicy, ASleepingLockstepRunJoiningOwnRunsOnFullCpusKeepsFewerThreads) {
  struct Case {
    const char* name;
    unsigned configured;
    MachineLoad load;
    Steps steps;
    unsigned threads;
  };
  const auto beside = [](double others, unsigned own) {
    MachineLoad load{16, others + own};
    load.own_runs = own;
    return load;
  };
  const Case cases[] = {
      {"alone on full CPUs", 8, beside(16, 0), Steps::sleeping_lockstep, 8},
      {"beside a run of 8 on full CPUs", 8, beside(16, 8), Steps::sleeping_lockstep, kJoiningLockstepThreads},
      {"beside its own run alone: the CPUs it leaves", 8, beside(0, 8), Steps::sleeping_lockstep, 8},
      {"beside a run and other work, CPUs left", 8, beside(2, 8), Steps::sleeping_lockstep, 6},
      {"fewer wanted than the cap", 2, beside(16, 8), Steps::sleeping_lockstep, 2},
      {"as many wanted as the cap", kJoiningLockstepThreads, beside(16, 12), Steps::sleeping_lockstep,
       kJoiningLockstepThreads},
      {"a lockstep run (its waiting threads awake)", 8, beside(16, 8), Steps::lockstep, 1},
      {"a large shared run", 8, beside(16, 8), Steps::shared, 8},
  };
  for (const Case& c : cases) {
    const Decision decision = decide(c.configured, 0, c.load, c.steps == Steps::shared ? 4096 : 0, c.steps);
    EXPECT_EQ(decision.threads, c.threads) << c.name;
    EXPECT_EQ(decision.spin, c.load.others + c.configured <= 16) << c.name;
  }

  // decide_now counts the runs in flight as the process's own.
  testing::MaskLoad mask;
  mask.busy();
  const unsigned wanted = kJoiningLockstepThreads + 1;
  EXPECT_EQ(decide_now(wanted, 0, 0, Steps::sleeping_lockstep).threads, wanted);
  {
    const RunningThreads first(wanted);
    EXPECT_EQ(decide_now(wanted, 0, 0, Steps::sleeping_lockstep).threads, kJoiningLockstepThreads);
  }
  mask.quiet();
  (void)decide_now(1);  // the caller's turns back to the kernel's
}

TEST(PoolPolicy, CpusAreSharedWhereTheirOtherWorkIsHalfACpuOrMore) {
  struct Case {
    const char* name;
    MachineLoad load;
    bool shared;
  };
  const Case cases[] = {
      {"quiet", {16, 0.2}, false},
      {"half a CPU's work", {16, 0.6}, true},
      {"pinned to idle CPUs of a busy host", {5, 0.0}, false},
      {"busy CPUs", {16, 16.0}, true},
      {"the cgroup's others within its quota", {16, 0, 4, 2}, true},
      {"a quota to itself", {16, 0, 4, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cpus_shared(c.load), c.shared) << c.name;
  EXPECT_DOUBLE_EQ(free_cpus({16, 3.0, 6, 2.0}), 4.0);
  EXPECT_DOUBLE_EQ(free_cpus({4, 6.0}), 0.0);
}

using testing::LoadFiles;

// /proc/stat with `cpus` lines "cpuN busy 0 0 idle 0 0 0 0 0 0" (busy as user time); CPU 0 stands for
// CPUs outside the mask of the test's samples, busy its own way.
void write_stat(const LoadFiles& files, unsigned cpus, std::uint64_t busy, std::uint64_t idle, std::uint64_t cpu0_busy) {
  std::string text = "cpu  1 2 3 4 5 6 7 8 0 0\n";
  for (unsigned cpu = 0; cpu < cpus; ++cpu) {
    text += "cpu" + std::to_string(cpu) + " " + std::to_string(cpu == 0 ? cpu0_busy : busy) + " 0 0 " +
            std::to_string(idle) + " 0 0 0 0 0 0\n";
  }
  files.write(files.proc() + "/stat", text + "intr 12 3 4\nctxt 99\n");
}

TEST(PoolPolicy, TheLoadIsThatOfTheMasksCpusLessThisProcesssWork) {
  LoadFiles files;
  const LoadReader reader(files.proc(), files.cgroups());
  const std::vector<unsigned> mask = {1, 2};
  write_stat(files, 4, 1000, 1000, 5000);
  files.write(files.proc() + "/schedstat",
              "version 15\ntimestamp 1\ncpu0 0 0 0 0 0 0 0 900000000 0\ncpu1 0 0 0 0 0 0 0 100 0\n"
              "domain0 3 1 2 3\ncpu2 0 0 0 0 0 0 0 100 0\n");
  files.write(files.proc() + "/self/cgroup", "12:cpu:/v1/ignored\n0::/pods/job\n");
  files.write(files.cgroups() + "/pods/cpu.max", "200000 100000\n");
  files.write(files.cgroups() + "/pods/cpu.stat", "usage_usec 1000\nuser_usec 1\n");
  files.write(files.cgroups() + "/pods/job/cpu.max", "max 100000\n");
  const LoadSample before = reader.read(mask, 0, 0);
  EXPECT_EQ(before.cpus, 2U);
  EXPECT_DOUBLE_EQ(before.quota, 2.0);

  // A second on: the mask's two CPUs 80 % busy, CPU 0 (outside it) all busy, this process 0.5 CPUs,
  // 0.2 s of waits on the mask's run queues, the cgroup 1.5 CPUs.
  write_stat(files, 4, 1080, 1020, 5100);
  files.write(files.proc() + "/schedstat",
              "version 15\ntimestamp 2\ncpu0 0 0 0 0 0 0 0 990000000 0\ncpu1 0 0 0 0 0 0 0 100000100 0\n"
              "cpu2 0 0 0 0 0 0 0 100000100 0\n");
  files.write(files.cgroups() + "/pods/cpu.stat", "usage_usec 1501000\n");
  const LoadSample after = reader.read(mask, 1'000'000'000, 500'000'000);
  const MachineLoad load = load_between(before, after);
  EXPECT_EQ(load.cpus, 2U);
  // Busy 1.6 CPUs less the process's 0.5; the waits in the others' share (1.1 of 1.6).
  EXPECT_NEAR(load.others, 1.1 + 0.2 * 1.1 / 1.6, 1e-9);
  EXPECT_NEAR(load.own, 0.5, 1e-9);
  EXPECT_DOUBLE_EQ(load.quota, 2.0);
  EXPECT_NEAR(load.quota_others, 1.0, 1e-9);
}

// A kernel without per-CPU waits (no /proc/schedstat): the process's own threads' waits show what
// the other work wanted where it got every CPU this process left it. Lockstep runs count it.
TEST(PoolPolicy, WithoutRunQueueDelaysTheProcesssOwnWaitsShowTheOtherWorkOnAFullMask) {
  struct Case {
    const char* name;
    std::uint64_t busy;             // ticks of 100 each of the 4 CPUs was busy over the second
    std::uint64_t own_ns;           // the process's CPU time over it
    std::uint64_t waited_before;    // its threads' waits, summed, at the first sample
    std::uint64_t waited_after;     // and at the second
    bool schedstat;                 // whether the kernel has the per-CPU waits (none grew: they hold over the own)
    double others;                  // the busy time less this process's
    double waiting;                 // the other work that waited
  };
  const Case cases[] = {
      // Threads of this process sharing CPUs with spinners: 3 CPUs went to the other work, which waited
      // as long as this process did for each of its CPU seconds; beyond the mask's 4 CPUs only by this
      // process's own waiting.
      {"the mask full", 100, 1'000'000'000, 5'000, 1'000'005'000, false, 3.0, std::min(3.0 * 1.0 / 1.0, 4.0 + 1.0 - 3.0)},
      {"the mask just full", 100, 2'000'000'000, 0, 500'000'000, false, 2.0, 2.0 * 0.5 / 2.0},
      {"idle time on the mask: the busy time is what the others wanted", 75, 1'000'000'000, 0, 1'000'000'000, false, 2.0, 0},
      {"a process that barely ran", 100, 10'000'000, 0, 10'000'000, false, 3.99, std::min(3.99 * 0.01 / 0.5, 4.01 - 3.99)},
      {"a thread ended meanwhile, its waits gone", 100, 1'000'000'000, 900'000'000, 100'000'000, false, 3.0, 0},
      {"the kernel's per-CPU waits hold", 100, 1'000'000'000, 0, 1'000'000'000, true, 3.0, 0},
  };
  for (const Case& c : cases) {
    LoadFiles files;
    const LoadReader reader(files.proc(), files.cgroups());
    const std::vector<unsigned> mask = {0, 1, 2, 3};
    const auto sample = [&](std::uint64_t busy, std::uint64_t idle, std::uint64_t waited, std::uint64_t wall_ns,
                            std::uint64_t own_ns) {
      write_stat(files, 4, busy, idle, busy);
      if (c.schedstat) {
        std::string text = "version 15\ntimestamp 1\n";
        for (unsigned cpu = 0; cpu < 4; ++cpu) text += "cpu" + std::to_string(cpu) + " 0 0 0 0 0 0 0 7 0\n";
        files.write(files.proc() + "/schedstat", text);
      }
      // Two threads, the waits split between them.
      files.write(files.proc() + "/self/task/100/schedstat", "4000 " + std::to_string(waited / 2) + " 9\n");
      files.write(files.proc() + "/self/task/101/schedstat", "4000 " + std::to_string(waited - waited / 2) + " 9\n");
      LoadSample read = reader.read(mask, wall_ns, own_ns);
      reader.read_own_waits(read);
      return read;
    };
    const LoadSample before = sample(100, 100, c.waited_before, 0, 0);
    EXPECT_TRUE(before.own_waits) << c.name;
    EXPECT_EQ(before.waits, c.schedstat) << c.name;
    const LoadSample after = sample(100 + c.busy, 200 - c.busy, c.waited_after, 1'000'000'000, c.own_ns);
    const MachineLoad load = load_between(before, after);
    EXPECT_NEAR(load.others, c.others, 1e-9) << c.name;
    EXPECT_NEAR(load.others_waiting, c.waiting, 1e-9) << c.name;
  }
  // Beside a spinner per CPU a lockstep run of 4 threads is one on a full machine: all its threads,
  // waiting asleep. Read from the busy time alone it left a CPU free and spun on it, as a run whose
  // pieces go to whichever thread is free still does.
  MachineLoad full{4, 3.0};
  full.others_waiting = 2.0;
  const Decision decision = decide(4, 0, full, 128, Steps::sleeping_lockstep);
  EXPECT_EQ(decision.threads, 4U);
  EXPECT_FALSE(decision.spin);
  EXPECT_EQ(decision.ggml_poll, 0U);
  EXPECT_EQ(decide(4, 0, full, 128, Steps::shared), decide(4, 0, MachineLoad{4, 3.0}, 128, Steps::shared));
  EXPECT_TRUE(decide(4, 0, full, 128, Steps::shared).spin);

  // A thread a file: past kMaxOwnWaitThreads the waits are not read at all (no part of them counts).
  LoadFiles many;
  for (unsigned tid = 1; tid <= LoadReader::kMaxOwnWaitThreads + 1; ++tid) {
    many.write(many.proc() + "/self/task/" + std::to_string(tid) + "/schedstat", "1 2 3\n");
  }
  LoadSample crowded;
  LoadReader(many.proc(), many.cgroups()).read_own_waits(crowded);
  EXPECT_FALSE(crowded.own_waits);
}

// The measure reads those waits where they count: beside other work on a full mask, lockstep runs see
// the other work that waited.
TEST(PoolPolicy, WithoutRunQueueDelaysTheMeasureReadsTheThreadsWaitsBesideOtherWork) {
  testing::MaskLoad mask;
  mask.show_own_waits_only();
  const MachineLoad load = mask.until([](const MachineLoad& seen) { return seen.others_waiting > 0.5; }, 100);
  EXPECT_GT(load.others, usable_cpus() - 0.5);
}

TEST(PoolPolicy, TheTightestQuotaOnTheWayUpBindsAndMissingFilesCountAsNoLoad) {
  struct Case {
    const char* name;
    std::string group;                                  // the line of /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> maxes;  // cpu.max files by folder
    double quota;
  };
  const Case cases[] = {
      {"no quota anywhere", "0::/a/b\n", {{"/a", "max 100000"}}, 0},
      {"the cgroup's own", "0::/a/b\n", {{"/a", "max 100000"}, {"/a/b", "150000 100000"}}, 1.5},
      {"a parent's tighter", "0::/a/b\n", {{"/a", "50000 100000"}, {"/a/b", "400000 100000"}}, 0.5},
      {"a container's root", "0::/\n", {{"", "300000 100000"}}, 3},
      {"a path that climbs out of the mount", "0::/a/../../x\n", {{"/a", "100000 100000"}}, 0},
      {"no v2 line", "4:cpu:/a\n", {{"/a", "100000 100000"}}, 0},
  };
  for (const Case& c : cases) {
    LoadFiles files;
    files.write(files.proc() + "/self/cgroup", c.group);
    for (const auto& [folder, text] : c.maxes) files.write(files.cgroups() + folder + "/cpu.max", text);
    EXPECT_DOUBLE_EQ(LoadReader(files.proc(), files.cgroups()).read({0}, 0, 0).quota, c.quota) << c.name;
  }
  // Nothing to read: no CPUs' times, no quota, no load.
  LoadFiles empty;
  const LoadReader reader(empty.proc(), empty.cgroups());
  const MachineLoad load = load_between(reader.read({0, 1}, 0, 0), reader.read({0, 1}, 1'000'000, 0));
  EXPECT_EQ(load, (MachineLoad{1, 0, 0, 0, 0}));
}

// cgroup v1 (the cpu controller's CFS quota, the usage in cpuacct), as Docker on a v1 host, a systemd
// hybrid and a Kubernetes node without cgroup v2 lay it out.
TEST(PoolPolicy, AV1CpuQuotaBindsAndItsCgroupsUsageCountsAsItsOtherWork) {
  struct Case {
    const char* name;
    std::string group;                                       // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // under the cgroup mounts
    double quota;
    double quota_others;  // with this process at 0.5 CPUs over the second between the two samples
  };
  const Case cases[] = {
      {"apart mounts, the cgroup's own quota", "4:cpuacct:/job\n3:cpu:/job\n0::/\n",
       {{"/cpu/job/cpu.cfs_quota_us", "200000\n"}, {"/cpu/job/cpu.cfs_period_us", "100000\n"},
        {"/cpuacct/job/cpuacct.usage", "USAGE"}},
       2, 1.0},
      {"one mount for both", "2:cpu,cpuacct:/job\n",
       {{"/cpu,cpuacct/job/cpu.cfs_quota_us", "150000"}, {"/cpu,cpuacct/job/cpu.cfs_period_us", "100000"},
        {"/cpu,cpuacct/job/cpuacct.usage", "USAGE"}},
       1.5, 1.0},
      {"a container's own root, its path the host's", "2:cpu,cpuacct:/docker/abc\n",
       {{"/cpu/cpu.cfs_quota_us", "400000"}, {"/cpu/cpu.cfs_period_us", "100000"}, {"/cpu/cpuacct.usage", "USAGE"}},
       4, 1.0},
      {"no quota (-1), a parent's binds", "3:cpu:/a/b\n",
       {{"/cpu/a/b/cpu.cfs_quota_us", "-1"}, {"/cpu/a/b/cpu.cfs_period_us", "100000"},
        {"/cpu/a/cpu.cfs_quota_us", "50000"}, {"/cpu/a/cpu.cfs_period_us", "100000"}},
       0.5, 0},
      {"v2's tighter than v1's", "3:cpu:/j\n0::/j\n",
       {{"/cpu/j/cpu.cfs_quota_us", "300000"}, {"/cpu/j/cpu.cfs_period_us", "100000"},
        {"/unified/j/cpu.max", "100000 100000"}, {"/unified/j/cpu.stat", "usage_usec USAGE_US"}},
       1, 1.0},
  };
  for (const Case& c : cases) {
    LoadFiles files;
    files.write(files.proc() + "/self/cgroup", c.group);
    const auto write_usage = [&](std::uint64_t ns) {
      for (const auto& [file, text] : c.files) {
        std::string body = text;
        if (body == "USAGE") body = std::to_string(ns) + "\n";
        if (body.find("USAGE_US") != std::string::npos) body = "usage_usec " + std::to_string(ns / 1000) + "\n";
        files.write(files.cgroups() + file, body);
      }
    };
    const LoadReader reader(files.proc(), files.cgroups());
    write_usage(1'000'000);
    const LoadSample before = reader.read({0}, 0, 0);
    EXPECT_DOUBLE_EQ(before.quota, c.quota) << c.name;
    write_usage(1'501'000'000);  // 1.5 CPUs over the second
    const MachineLoad load = load_between(before, reader.read({0}, 1'000'000'000, 500'000'000));
    EXPECT_DOUBLE_EQ(load.quota, c.quota) << c.name;
    EXPECT_NEAR(load.quota_others, c.quota_others, 1e-9) << c.name;
  }
}

// A quota limits the CPU time of a period, not the CPUs in use at once: a burst that the budget left by
// the cgroup's recent usage has room for runs on the mask's CPUs. The loads are {mask's CPUs, their
// other work, the quota, the quota's other work, this process's work, the period, throttled}; the runs
// are BERT's (8 threads wanted, a sleeping lockstep run of 128 rows unless said).
TEST(PoolPolicy, ABurstTheQuotasBudgetHasRoomForRunsOnTheMasksCpus) {
  constexpr std::uint64_t kMs = 1'000'000;
  struct Case {
    const char* name;
    MachineLoad load;
    std::uint64_t burst_ns;
    Decision decision;
    std::uint64_t rows = 128;
  };
  const Case cases[] = {
      {"an idle cgroup, a short burst", {8, 0, 4, 0, 0, 0.1}, 6 * kMs, {8, true, kQuotaPoll}},
      {"no burst: work that goes on keeps to the quota", {8, 0, 4, 0, 0, 0.1}, 0, {4, true, kQuotaPoll}},
      {"throttled lately", {8, 0, 4, 0, 0, 0.1, true}, 6 * kMs, {4, true, kQuotaPoll}},
      // Where the cgroup's other work spent the budget with this process, threads spinning at a barrier
      // would spend what the others need.
      {"the cgroup's others beside, not throttled", {8, 0, 4, 1.0, 0, 0.1}, 0, {3, true, kQuotaPoll}},
      {"the cgroup's others beside, throttled lately", {8, 0, 4, 1.0, 0, 0.1, true}, 0, {3, false, 0}},
      {"throttled lately with little other work", {8, 0, 4, 0.4, 0, 0.1, true}, 0, {4, true, kQuotaPoll}},
      {"the period not known", {8, 0, 4, 0, 0, 0}, 6 * kMs, {4, true, kQuotaPoll}},
      // 8 x 25 ms is half the budget of 4 CPUs over 100 ms.
      {"a burst within half the budget", {8, 0, 4, 0, 0, 0.1}, 24 * kMs, {8, true, kQuotaPoll}},
      {"a burst longer than half the budget", {8, 0, 4, 0, 0, 0.1}, 26 * kMs, {4, true, kQuotaPoll}},
      {"a batch of 32 x 128 is no burst", {8, 0, 4, 0, 0, 0.1}, 150 * kMs, {4, false, 0}, 4096},
      {"this process's own sustained work spends the budget", {8, 0, 4, 0, 3.5, 0.1}, 6 * kMs, {4, true, kQuotaPoll}},
      {"the budget of a longer period", {8, 0, 4, 0, 3.5, 1.0}, 6 * kMs, {8, true, kQuotaPoll}},
      // The cgroup's other work on the mask takes its CPUs, and its usage its part of the budget.
      {"the cgroup's others leave room", {8, 3.0, 4, 3.0, 0, 0.1}, 6 * kMs, {5, true, kQuotaPoll}},
      {"the cgroup's others leave no room", {8, 3.0, 4, 3.5, 0, 0.1}, 6 * kMs, {8, false, 0}},
      {"the mask's other work binds before the quota", {8, 6.0, 4, 0, 0, 0.1}, 6 * kMs, {2, true, kQuotaPoll}},
      {"a quota wider than the mask polls as ggml does", {8, 0, 16, 0, 0, 0.1}, 6 * kMs, {8, true, 50}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(8, 0, c.load, c.rows, Steps::sleeping_lockstep, c.burst_ns), c.decision) << c.name;
  }
  // A shared run's spinning threads wait for nobody's piece: they spin beside the cgroup's others.
  EXPECT_TRUE(decide(8, 0, {8, 0, 4, 1.0, 0, 0.1, true}, 128, Steps::shared).spin);
  // Without a quota a burst is any run.
  EXPECT_EQ(decide(8, 0, {16, 10.0}, 128, Steps::lockstep, 6 * kMs), decide(8, 0, {16, 10.0}, 128, Steps::lockstep));
}

// The quota's period and its throttled periods (cpu.stat's nr_throttled) come from the cgroup whose
// quota binds, in v2 (cpu.max, cpu.stat) and v1 (cpu.cfs_period_us, the cpu controller's cpu.stat).
TEST(PoolPolicy, TheQuotasPeriodAndThrottledPeriodsAreThoseOfTheCgroupItBinds) {
  struct Case {
    const char* name;
    std::string group;
    std::vector<std::pair<std::string, std::string>> files;  // THROTTLED: the count of the sample
    double period;
    bool counted;  // whether the throttled periods are read
  };
  const Case cases[] = {
      {"v2", "0::/job\n",
       {{"/job/cpu.max", "400000 100000\n"}, {"/job/cpu.stat", "usage_usec 5\nnr_periods 9\nnr_throttled THROTTLED\n"}},
       0.1, true},
      {"v2, a parent's quota binds", "0::/a/b\n",
       {{"/a/cpu.max", "50000 250000\n"}, {"/a/cpu.stat", "nr_throttled THROTTLED\n"},
        {"/a/b/cpu.max", "400000 100000\n"}, {"/a/b/cpu.stat", "nr_throttled 0\n"}},
       0.25, true},
      {"v1", "3:cpu:/job\n2:cpuacct:/job\n",
       {{"/cpu/job/cpu.cfs_quota_us", "400000\n"}, {"/cpu/job/cpu.cfs_period_us", "100000\n"},
        {"/cpu/job/cpu.stat", "nr_periods 9\nnr_throttled THROTTLED\nthrottled_time 100\n"}},
       0.1, true},
      {"v1 without cpu.stat", "3:cpu:/job\n",
       {{"/cpu/job/cpu.cfs_quota_us", "400000\n"}, {"/cpu/job/cpu.cfs_period_us", "50000\n"}}, 0.05, false},
  };
  for (const Case& c : cases) {
    LoadFiles files;
    files.write(files.proc() + "/self/cgroup", c.group);
    const auto write = [&](int throttled) {
      for (const auto& [file, text] : c.files) {
        std::string body = text;
        if (const std::size_t at = body.find("THROTTLED"); at != std::string::npos) {
          body.replace(at, 9, std::to_string(throttled));
        }
        files.write(files.cgroups() + file, body);
      }
    };
    const LoadReader reader(files.proc(), files.cgroups());
    write(3);
    const LoadSample first = reader.read({0}, 0, 0);
    const LoadSample same = reader.read({0}, 1'000'000, 0);
    write(4);
    const LoadSample later = reader.read({0}, 2'000'000, 0);
    EXPECT_EQ(first.quota_throttles, c.counted) << c.name;
    const MachineLoad quiet = load_between(first, same);
    EXPECT_DOUBLE_EQ(quiet.quota_period, c.period) << c.name;
    EXPECT_FALSE(quiet.throttled) << c.name;
    EXPECT_EQ(load_between(same, later).throttled, c.counted) << c.name;
  }
}

TEST(PoolPolicy, ModelBudgetQueuesRunsBeyondIt) {
  struct Case {
    const char* name;
    unsigned threads;
    unsigned cpus;
    unsigned runs;
    double quota = 0;  // the cgroup's CPUs (0: none)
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
      {"a quota of 4 CPUs on 8 runs 4 threads one at a time", 4, 8, 1, 4.0},
      {"a quota of 4 CPUs on 16 runs two of 2 threads", 2, 16, 2, 4.0},
      {"a quota's part of a CPU counts as one", 2, 16, 2, 3.5},
      {"a quota beyond the mask leaves the mask's CPUs", 4, 8, 2, 12.0},
      {"a quota below a CPU still runs one", 4, 8, 1, 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(concurrent_runs(c.threads, c.cpus, c.quota), c.runs) << c.name;
  }
  // The machine's form: its usable CPUs and quota; the default threads leave room for at least one run.
  const unsigned cpus = usable_cpus();
  const double quota = machine_load(true).quota;
  EXPECT_EQ(concurrent_runs(default_threads()), concurrent_runs(default_threads(), cpus, quota));
  EXPECT_EQ(concurrent_runs(1), concurrent_runs(1, cpus, quota));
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
      // From the kernel's own turns: a thread inherits its starter's, short where an earlier run found
      // the CPUs shared.
      take_default_turns();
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
      // And the kernel's own turns back, the policy and nice value still as they were.
      take_default_turns();
      const SchedAttributes back = this_thread_attributes();
      EXPECT_EQ(back.policy, static_cast<std::uint32_t>(c.policy));
      EXPECT_EQ(back.nice, nice);
      EXPECT_EQ(back.runtime, before.runtime) << c.policy;
    }).join();
  }
}

// machine_load() over files the test writes: the process's mask has its CPUs busy or quiet as the
// files say, and the engines' pool threads take short turns only while they are busy.
TEST(PoolPolicy, TheMeasureAndThePoolsTurnsFollowTheLoadOfTheMask) {
  testing::MaskLoad mask;
  const unsigned cpus = usable_cpus();
  const MachineLoad quiet = mask.quiet();
  EXPECT_EQ(quiet.cpus, cpus);
  EXPECT_FALSE(cpus_shared(quiet));
  EXPECT_EQ(decide_now(cpus).threads, cpus);

  const bool slices = this_thread_attributes().runtime != 0;
  ThreadPool pool(2);
  // The slice a worker runs a loop under.
  const auto workers_turns = [&] {
    std::atomic<std::uint64_t> seen{0};
    const auto caller = std::this_thread::get_id();
    for (int attempt = 0; attempt < 1000 && seen.load() == 0; ++attempt) {
      std::atomic<int> started{0};
      pool.parallel_for(3, 1, [&](std::size_t, std::size_t) {
        started.fetch_add(1);
        while (started.load() < 2) std::this_thread::yield();
        if (std::this_thread::get_id() != caller) seen.store(this_thread_attributes().runtime);
      });
    }
    return seen.load();
  };
  if (slices) {
    EXPECT_NE(workers_turns(), kShortTurnNanoseconds);
  }

  // Busy time worth the whole mask, none of it this process's: the CPUs are shared.
  const MachineLoad busy = mask.busy();
  EXPECT_TRUE(cpus_shared(busy));
  EXPECT_FALSE(decide_now(cpus, 0, 128).spin);
  if (slices) {
    EXPECT_EQ(workers_turns(), kShortTurnNanoseconds);
    EXPECT_EQ(this_thread_attributes().runtime, kShortTurnNanoseconds) << "decide_now's caller";
  }

  // Quiet again: the kernel's own turns.
  mask.quiet();
  EXPECT_TRUE(decide_now(1, 0, 128).spin);
  if (slices) {
    EXPECT_NE(workers_turns(), kShortTurnNanoseconds);
    EXPECT_NE(this_thread_attributes().runtime, kShortTurnNanoseconds);
  }
}

// The measure leaves this process's own work out of the other work: the threads of its runs in flight
// are counted by the runs decided beside them, while they go and not after; a forked child starts
// from none, and a count made before the fork does not come off the child's.
TEST(PoolPolicy, RunsInFlightCountAsWorkOnTheCpus) {
  testing::MaskLoad mask;
  const unsigned cpus = usable_cpus();
  mask.quiet();
  const unsigned before = running_threads();
  const unsigned half = std::max(1U, cpus / 2);
  EXPECT_TRUE(decide_now(half).spin);
  {
    RunningThreads first(cpus - half);
    EXPECT_EQ(running_threads(), before + cpus - half);
    const Decision fits = decide_now(half);
    EXPECT_TRUE(fits.spin) << "the rest of the CPUs hold the run";
    EXPECT_EQ(fits.threads, half);
    RunningThreads second(1);
    const Decision beside = decide_now(half);
    EXPECT_FALSE(beside.spin);
    EXPECT_EQ(beside.ggml_poll, 0U);
    EXPECT_EQ(beside.threads, std::max(1U, half - 1)) << "the CPUs the runs in flight leave";
    EXPECT_EQ(decide_now(half, 0, 0, Steps::sleeping_lockstep).threads, half > 1 ? half - 1 : half);

    RunningThreads moved(std::move(second));
    moved = RunningThreads(2);
    EXPECT_EQ(running_threads(), before + cpus - half + 2) << "the one moved over was given back";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = running_threads() == 0 ? 0 : 1;
      { const RunningThreads in_child(3); if (running_threads() != 3) status |= 2; }
      moved = RunningThreads();  // made before the fork: the child's count stays as it is
      if (running_threads() != 0) status |= 4;
      _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(running_threads(), before);
  EXPECT_TRUE(decide_now(half).spin);
}

// For some seconds after its last caller the measure is refreshed off the callers' way: samples are taken
// while nothing asks for one, so that a run decided after a pause finds the measure fresh.
TEST(PoolPolicy, TheMeasureIsRefreshedWhileItsCallersPause) {
  read_load_from("/proc", "/sys/fs/cgroup");
  (void)machine_load(true);
  const std::uint64_t before = load_samples_taken();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (load_samples_taken() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the callers' pause itself
  }
  EXPECT_GT(load_samples_taken(), before) << "no sample was taken while the callers paused";
}

// The wait channel of this process's load-measuring thread ("" where there is none).
std::string load_thread_waits_in() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "ploven-load") continue;
    std::string wchan;
    std::getline(std::ifstream(task.path() / "wchan"), wchan);
    return wchan.empty() ? "running" : wchan;
  }
  return "";
}

// Until the load thread waits for a wake, or samples the files it is pointed at with no caller asking.
void until_the_load_thread_waits() {
  const std::uint64_t before = load_samples_taken();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (load_thread_waits_in().find("futex") == std::string::npos && load_samples_taken() < before + 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether the load thread takes samples of its own while callers go on (more than a caller's one).
bool the_load_thread_samples() {
  const std::uint64_t before = load_samples_taken();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    (void)machine_load();
    if (load_samples_taken() >= before + 4) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A child forked while the parent's load thread waited keeps measuring in its later spells of work: its
// own thread samples after each pause, not once.
TEST(PoolPolicy, AForkedChildsLoadThreadSamplesInItsLaterSpells) {
  read_load_from("/proc", "/sys/fs/cgroup");
  ASSERT_TRUE(the_load_thread_samples());
  testing::LoadFiles files;
  read_load_from(files.proc(), files.cgroups());  // a pause of the thread's sampling
  until_the_load_thread_waits();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int spells = 0;
    for (int spell = 0; spell < 3; ++spell) {
      read_load_from("/proc", "/sys/fs/cgroup");
      if (the_load_thread_samples()) ++spells;
      read_load_from(files.proc(), files.cgroups());
      until_the_load_thread_waits();
    }
    _exit(spells);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  read_load_from("/proc", "/sys/fs/cgroup");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "spells in which the child's load thread sampled";
}

// The decision follows what the CPUs do at the call. After other work that kept every CPU of the mask
// busy stops, a run is decided on all its threads once the measure's present spans the quiet alone (a few
// of the load thread's samples), while the window behind it still holds the busy time; work that begins
// shows as soon. Counted in the load thread's samples, never in time.
TEST(PoolPolicy, TheDecisionFollowsTheCpusAsABurstOfOtherWorkEndsOrBegins) {
  const unsigned cpus = usable_cpus();
  if (cpus < 2) GTEST_SKIP() << "one CPU: a run has one thread busy or not";
  struct Case {
    const char* name;
    std::uint64_t before, after;  // percent busy with other work
    unsigned threads;             // the decision once the change shows
  };
  const Case cases[] = {
      {"a burst ends", 100, 0, cpus},
      {"work begins", 0, 100, 1},
  };
  for (const Case& c : cases) {
    testing::MaskLoad mask;
    if (c.before == 0) {
      mask.quiet();
    } else {
      mask.busy();
    }
    std::atomic<std::uint64_t> busy{c.before};
    std::atomic<bool> done{false};
    std::thread load([&] {
      while (!done.load()) {
        mask.advance(busy.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // A whole window of the load before the change.
    for (const std::uint64_t start = load_samples_taken(); load_samples_taken() < start + 12;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)machine_load();
    }
    EXPECT_NE(decide_now(cpus, 0, 0, Steps::lockstep).threads, c.threads) << c.name << ": before the change";
    busy.store(c.after);
    const std::uint64_t changed = load_samples_taken();
    std::uint64_t samples = 0;
    for (;;) {
      const std::uint64_t taken = load_samples_taken();
      if (decide_now(cpus, 0, 0, Steps::lockstep).threads == c.threads) {
        samples = taken - changed;
        break;
      }
      if (taken > changed + 100) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done.store(true);
    load.join();
    // The window spans ten samples and more; the present three or four.
    EXPECT_GT(samples, 0U) << c.name << ": never decided so";
    EXPECT_LE(samples, 7U) << c.name << ": decided on the window, not the present";
  }
}

TEST(PoolPolicy, MachineLoadReadsThisMachine) {
  const MachineLoad load = machine_load(true);
  EXPECT_EQ(load.cpus, usable_cpus());
  EXPECT_GE(load.others, 0.0);
  EXPECT_GE(load.own, 0.0);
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
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ploven::pool
