// Objects a thread owns: made at its first use, destroyed at its end in the reverse order of making (one
// made meanwhile by another's destructor too), one per thread, and nothing run for a thread that made none.

#include "platform/core/thread_owned.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace ploven::threads {
namespace {

// What the probes did, on every thread: "+a" made, "-a" destroyed.
std::mutex journal_mutex;
std::string journal;
// Called by a probe's destructor with its name, after its note.
std::function<void(char)> on_end;
bool fail_next_make = false;

void note(char what, char name) {
  const std::lock_guard lock(journal_mutex);
  if (!journal.empty()) journal.push_back(' ');
  journal.push_back(what);
  journal.push_back(name);
}

template <char Name>
struct Probe {
  int value = 0;
  Probe() {
    if (std::exchange(fail_next_make, false)) throw std::runtime_error("no probe");
    note('+', Name);
  }
  ~Probe() {
    note('-', Name);
    if (on_end) on_end(Name);
  }
};

constinit thread_local ThreadOwned<Probe<'a'>> a;
constinit thread_local ThreadOwned<Probe<'b'>> b;
constinit thread_local ThreadOwned<Probe<'c'>> c;

// Runs `body` on a thread of its own to its end, and gives what the probes noted meanwhile.
template <class F>
std::string on_a_thread(F body) {
  journal.clear();
  std::thread(body).join();
  const std::lock_guard lock(journal_mutex);
  return journal;
}

class ThreadOwnedTest : public ::testing::Test {
 protected:
  void TearDown() override { on_end = nullptr; }
};

TEST_F(ThreadOwnedTest, TheThreadsEndDestroysItsObjectsNewestFirst) {
  EXPECT_EQ(on_a_thread([] {
              b.get();
              a.get();
              c.get();
              a.get();  // made once
            }),
            "+b +a +c -c -a -b");
}

TEST_F(ThreadOwnedTest, OneMadeByAnotherDestructorIsDestroyedToo) {
  bool b_ended_before = false;
  bool b_ended_after = true;
  on_end = [&](char name) {
    if (name != 'a') return;
    b_ended_before = b.ended() && b.if_made() == nullptr;
    c->value = 1;  // never made on this thread before
    b->value = 2;  // made again after its end
    b_ended_after = b.ended();
  };
  EXPECT_EQ(on_a_thread([] {
              a.get();
              b.get();
            }),
            "+a +b -b -a +c +b -b -c");
  EXPECT_TRUE(b_ended_before);
  EXPECT_FALSE(b_ended_after);
}

TEST_F(ThreadOwnedTest, AThreadThatMadeNoneRunsNothing) {
  bool untouched = false;
  EXPECT_EQ(on_a_thread([&untouched] { untouched = a.if_made() == nullptr && !a.ended(); }), "");
  EXPECT_TRUE(untouched);
}

TEST_F(ThreadOwnedTest, AThrowingConstructorLeavesNoneMade) {
  bool threw = false;
  EXPECT_EQ(on_a_thread([&threw] {
              fail_next_make = true;
              try {
                a.get();
              } catch (const std::runtime_error&) {
                threw = a.if_made() == nullptr;
              }
              b.get();
            }),
            "+b -b");
  EXPECT_TRUE(threw);
}

TEST_F(ThreadOwnedTest, EachThreadHasItsOwn) {
  a->value = -1;
  std::latch both_set(2);
  int seen[2] = {0, 0};
  auto body = [&](int index) {
    a->value = index + 1;
    both_set.arrive_and_wait();
    seen[index] = a->value;
  };
  std::thread first(body, 0);
  std::thread second(body, 1);
  first.join();
  second.join();
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[1], 2);
  EXPECT_EQ(a->value, -1);
}

}  // namespace
}  // namespace ploven::threads
