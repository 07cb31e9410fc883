// ggml's thread pool at polling level 0, where a thread that waits at the barrier between two nodes
// sleeps after a short spin: every node still starts only once the one before it has ended on every
// thread, and the last thread wakes the sleeping ones. The same holds for the pools ggml makes itself
// for a plan without one (as whisper.cpp computes its graphs) at the level set for the calling thread.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace {

// A chain of 2 x 200 nodes over 64 x 64 values split among the threads, each product reading every row
// the node before wrote: a thread that passed a barrier early reads rows not yet written. `own_pool`:
// computed on pools ggml makes for each computation, at polling level `poll`.
std::vector<float> chain(int threads, std::uint32_t poll, int rounds, bool own_pool = false) {
  ggml_init_params params{32u << 20, nullptr, false};
  ggml_context* context = ggml_init(params);
  ggml_tensor* x = ggml_new_tensor_2d(context, GGML_TYPE_F32, 64, 64);
  ggml_tensor* w = ggml_new_tensor_2d(context, GGML_TYPE_F32, 64, 64);
  auto* xs = static_cast<float*>(x->data);
  auto* ws = static_cast<float*>(w->data);
  for (int i = 0; i < 64 * 64; ++i) {
    xs[i] = static_cast<float>(i % 97) * 0.01F;
    ws[i] = static_cast<float>(i % 13) / (13.0F * 64.0F);
  }
  ggml_tensor* y = x;
  for (int i = 0; i < 200; ++i) y = ggml_add(context, ggml_mul_mat(context, w, y), x);
  ggml_cgraph* graph = ggml_new_graph_custom(context, 2048, false);
  ggml_build_forward_expand(graph, y);

  ggml_threadpool_params pool_params = ggml_threadpool_params_default(threads);
  pool_params.poll = poll;
  ggml_threadpool* pool = own_pool ? nullptr : ggml_threadpool_new(&pool_params);
  ggml_cplan plan = ggml_graph_plan(graph, threads, pool);
  std::vector<std::uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  if (own_pool) ggml_cpu_set_graph_compute_poll(static_cast<int>(poll));
  for (int r = 0; r < rounds; ++r) EXPECT_EQ(ggml_graph_compute(graph, &plan), GGML_STATUS_SUCCESS);
  if (own_pool) ggml_cpu_set_graph_compute_poll(-1);
  if (pool != nullptr) ggml_threadpool_free(pool);

  const auto* out = static_cast<const float*>(y->data);
  std::vector<float> result(out, out + 64 * 64);
  ggml_free(context);
  return result;
}

TEST(GgmlPool, ASleepingBarrierKeepsTheNodesInOrderOnThreadsCrowdedOntoOneCpu) {
  const std::vector<float> alone = chain(1, 0, 1);
  const std::vector<float> spinning = chain(4, 50, 2);

  // The pool's threads inherit this thread's CPUs: all of them on one, the threads that wait at each
  // barrier outlast their spin and sleep, and the one still at work needs their CPU.
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  const std::vector<float> crowded = chain(4, 0, 3);
  const std::vector<float> wide = chain(8, 0, 1);
  const std::vector<float> own = chain(4, 0, 3, true);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_EQ(crowded.size(), alone.size());
  ASSERT_EQ(wide.size(), alone.size());
  ASSERT_EQ(spinning.size(), alone.size());
  ASSERT_EQ(own.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) {
    EXPECT_NEAR(spinning[i], alone[i], 1e-4F * (1.0F + alone[i])) << i;
    EXPECT_NEAR(crowded[i], alone[i], 1e-4F * (1.0F + alone[i])) << i;
    EXPECT_NEAR(wide[i], alone[i], 1e-4F * (1.0F + alone[i])) << i;
    EXPECT_NEAR(own[i], alone[i], 1e-4F * (1.0F + alone[i])) << i;
  }
}

}  // namespace
