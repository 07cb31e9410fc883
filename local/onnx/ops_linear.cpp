// Matrix products (MatMul, Gemm and their integer forms) and the quantisation operators.

#include <atomic>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <string_view>
#include <utility>

#include "local/onnx/ops_common.h"
#include "local/onnx/ops_math.h"

namespace ploven::local::onnx::ops {
namespace {

// ---- single-precision products ----
// B is packed into panels of 16 columns (k x 16, zero-padded), and a block of C is kept in registers
// over the whole inner dimension: 12 x 32 with AVX-512 (24 sums, enough independent multiply-adds to
// cover their latency), 6 x 16 with AVX2 and the baseline (16 vector registers). The kernel is compiled
// for AVX-512, AVX2 and the baseline,
// and picked once by what the processor supports. Each vector kernel comes in two roundings: fused
// multiply-adds, and products and sums rounded separately. Quantised graphs re-quantise their
// activations at every layer, and fused rounding moves their results measurably away from ONNX
// Runtime's, so the plan asks for separate rounding there (OpContext::separate_rounding).

constexpr std::size_t kPanel = 16;
constexpr std::size_t kRows = 12;       // the rows of a block of C
constexpr std::size_t kNarrowRows = 6;  // the most rows of the AVX2 and baseline kernels

using v8 = float __attribute__((vector_size(32)));

// A's element is broadcast straight from memory (a load), not through a scalar register and a shuffle:
// the shuffles would take ports the multiply-adds need. Loads and stores are written out in the
// kernels: a helper taking or returning a vector would change its calling convention with the target
// (clang refuses such calls from the baseline kernel).

#define PLOVEN_GEMM_KERNEL(NAME, TARGET, MULADD)                                                          \
  template <std::size_t R>                                                                                 \
  TARGET void NAME(std::size_t k, const float* a, std::size_t lda, const float* panel, float* c,          \
                   std::size_t ldc, std::size_t cols, const float* bias) {                                 \
    v8 acc[R][2] = {};                                                                                     \
    for (std::size_t p = 0; p < k; ++p) {                                                                  \
      v8 b0, b1;                                                                                           \
      __builtin_memcpy(&b0, panel + p * kPanel, sizeof b0);                                                \
      __builtin_memcpy(&b1, panel + p * kPanel + 8, sizeof b1);                                            \
      for (std::size_t r = 0; r < R; ++r) {                                                                \
        const float ar = a[r * lda + p];                                                                   \
        const v8 av = {ar, ar, ar, ar, ar, ar, ar, ar};                                                    \
        MULADD(acc[r][0], av, b0);                                                                         \
        MULADD(acc[r][1], av, b1);                                                                         \
      }                                                                                                    \
    }                                                                                                      \
    for (std::size_t r = 0; r < R; ++r) {                                                                  \
      float* row = c + r * ldc;                                                                            \
      if (cols == kPanel && bias == nullptr) {                                                             \
        __builtin_memcpy(row, &acc[r][0], sizeof acc[r][0]);                                               \
        __builtin_memcpy(row + 8, &acc[r][1], sizeof acc[r][1]);                                           \
      } else {                                                                                             \
        float tmp[kPanel];                                                                                 \
        __builtin_memcpy(tmp, &acc[r][0], sizeof acc[r][0]);                                               \
        __builtin_memcpy(tmp + 8, &acc[r][1], sizeof acc[r][1]);                                           \
        if (bias != nullptr) {                                                                             \
          for (std::size_t j = 0; j < cols; ++j) tmp[j] += bias[j];                                        \
        }                                                                                                  \
        for (std::size_t j = 0; j < cols; ++j) row[j] = tmp[j];                                            \
      }                                                                                                    \
    }                                                                                                      \
  }

#define PLOVEN_FMA_MULADD(ACC, A, B) ACC = _mm256_fmadd_ps(A, B, ACC)
#define PLOVEN_PLAIN_MULADD(ACC, A, B) ACC += (A) * (B)
PLOVEN_GEMM_KERNEL(kernel_avx2_fma, __attribute__((target("avx2,fma"))), PLOVEN_FMA_MULADD)
PLOVEN_GEMM_KERNEL(kernel_avx2, __attribute__((target("avx2"))), PLOVEN_PLAIN_MULADD)
PLOVEN_GEMM_KERNEL(kernel_base, , PLOVEN_PLAIN_MULADD)
#undef PLOVEN_FMA_MULADD
#undef PLOVEN_PLAIN_MULADD
#undef PLOVEN_GEMM_KERNEL

// The same block with one 16-wide register per row, where AVX-512 is there.
using v16 = float __attribute__((vector_size(64)));

template <std::size_t R, bool Fused>
__attribute__((target("avx512f"))) void kernel_avx512(std::size_t k, const float* a, std::size_t lda,
                                                      const float* panel, float* c, std::size_t ldc,
                                                      std::size_t cols, const float* bias) {
  v16 acc[R] = {};
  for (std::size_t p = 0; p < k; ++p) {
    v16 b;
    __builtin_memcpy(&b, panel + p * kPanel, sizeof b);
    for (std::size_t r = 0; r < R; ++r) {
      const v16 av = _mm512_set1_ps(a[r * lda + p]);
      if constexpr (Fused) {
        acc[r] = _mm512_fmadd_ps(av, b, acc[r]);
      } else {
        acc[r] += av * b;
      }
    }
  }
  v16 b = {};
  if (bias != nullptr && cols == kPanel) __builtin_memcpy(&b, bias, sizeof b);
  for (std::size_t r = 0; r < R; ++r) {
    if (cols == kPanel) {
      // The bias goes onto the finished sum as the block is stored: the rounding of a separate add.
      const v16 out = bias != nullptr ? acc[r] + b : acc[r];
      __builtin_memcpy(c + r * ldc, &out, sizeof out);
    } else {
      float tmp[kPanel];
      __builtin_memcpy(tmp, &acc[r], sizeof tmp);
      if (bias != nullptr) {
        for (std::size_t j = 0; j < cols; ++j) tmp[j] += bias[j];
      }
      for (std::size_t j = 0; j < cols; ++j) c[r * ldc + j] = tmp[j];
    }
  }
}

/// Two adjacent panels at once (a 6 x 32 block of C in registers): half the broadcasts per product.
/// `cols` counts the columns of both panels; only the second may be partial.
template <std::size_t R, bool Fused>
__attribute__((target("avx512f"))) void kernel_avx512_pair(std::size_t k, const float* a, std::size_t lda,
                                                           const float* panel0, const float* panel1, float* c,
                                                           std::size_t ldc, std::size_t cols, const float* bias) {
  v16 acc0[R] = {}, acc1[R] = {};
  for (std::size_t p = 0; p < k; ++p) {
    v16 b0, b1;
    __builtin_memcpy(&b0, panel0 + p * kPanel, sizeof b0);
    __builtin_memcpy(&b1, panel1 + p * kPanel, sizeof b1);
    for (std::size_t r = 0; r < R; ++r) {
      const v16 av = _mm512_set1_ps(a[r * lda + p]);
      if constexpr (Fused) {
        acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
        acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
      } else {
        acc0[r] += av * b0;
        acc1[r] += av * b1;
      }
    }
  }
  if (cols == 2 * kPanel) {
    v16 b0 = {}, b1 = {};
    if (bias != nullptr) {
      __builtin_memcpy(&b0, bias, sizeof b0);
      __builtin_memcpy(&b1, bias + kPanel, sizeof b1);
    }
    for (std::size_t r = 0; r < R; ++r) {
      // The bias goes onto the finished sums as the block is stored: the rounding of a separate add.
      const v16 out0 = bias != nullptr ? acc0[r] + b0 : acc0[r];
      const v16 out1 = bias != nullptr ? acc1[r] + b1 : acc1[r];
      __builtin_memcpy(c + r * ldc, &out0, sizeof out0);
      __builtin_memcpy(c + r * ldc + kPanel, &out1, sizeof out1);
    }
    return;
  }
  for (std::size_t r = 0; r < R; ++r) {
    float tmp[2 * kPanel];
    __builtin_memcpy(tmp, &acc0[r], sizeof acc0[r]);
    __builtin_memcpy(tmp + kPanel, &acc1[r], sizeof acc1[r]);
    if (bias != nullptr) {
      for (std::size_t j = 0; j < cols; ++j) tmp[j] += bias[j];
    }
    std::memcpy(c + r * ldc, tmp, cols * sizeof(float));
  }
}

/// The kernels' last argument is the bias of the block's columns (null: none).
using KernelFn = void (*)(std::size_t, const float*, std::size_t, const float*, float*, std::size_t, std::size_t,
                          const float*);
using PairKernelFn = void (*)(std::size_t, const float*, std::size_t, const float*, const float*, float*, std::size_t,
                              std::size_t, const float*);

using KernelTable = std::array<KernelFn, kRows + 1>;

template <bool Fused, std::size_t... R>
KernelTable narrow_table(std::index_sequence<R...>) {
  if (Fused && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return {nullptr, &kernel_avx2_fma<R + 1>...};
  }
  if (__builtin_cpu_supports("avx2")) return {nullptr, &kernel_avx2<R + 1>...};
  return {nullptr, &kernel_base<R + 1>...};
}

template <bool Fused, std::size_t... R>
KernelTable kernel_table(std::index_sequence<R...>) {
  if (__builtin_cpu_supports("avx512f")) return {nullptr, &kernel_avx512<R + 1, Fused>...};
  return narrow_table<Fused>(std::make_index_sequence<kNarrowRows>{});
}

/// The kernels by rows, with fused or separate rounding; null beyond the rows a kernel holds.
const KernelTable& kernels(bool fused) {
  static const auto fused_table = kernel_table<true>(std::make_index_sequence<kRows>{});
  static const auto separate_table = kernel_table<false>(std::make_index_sequence<kRows>{});
  return fused ? fused_table : separate_table;
}

template <bool Fused, std::size_t... R>
std::array<PairKernelFn, kRows + 1> pair_table(std::index_sequence<R...>) {
  if (__builtin_cpu_supports("avx512f")) return {nullptr, &kernel_avx512_pair<R + 1, Fused>...};
  return {};
}

/// The pair kernels, or a table of nulls where there are none.
const std::array<PairKernelFn, kRows + 1>& pair_kernels(bool fused) {
  static const auto fused_table = pair_table<true>(std::make_index_sequence<kRows>{});
  static const auto separate_table = pair_table<false>(std::make_index_sequence<kRows>{});
  return fused ? fused_table : separate_table;
}

/// B [k, n] row-major, its rows `ldb` apart (0: n), as ceil(n / 16) panels of k x 16 into `packed`,
/// which holds as many (zeroed).
void pack_b_into(const float* b, std::size_t k, std::size_t n, float* packed, std::size_t ldb = 0) {
  if (ldb == 0) ldb = n;
  const std::size_t panels = (n + kPanel - 1) / kPanel;
  for (std::size_t q = 0; q < panels; ++q) {
    const std::size_t j0 = q * kPanel, cols = std::min(kPanel, n - j0);
    float* dst = packed + q * k * kPanel;
    for (std::size_t p = 0; p < k; ++p) std::memcpy(dst + p * kPanel, b + p * ldb + j0, cols * sizeof(float));
  }
}

/// The transpose of A [n, k] (its rows `lda` apart) packed as B [k, n] by pack_b_into.
void pack_transposed_into(const float* a, std::size_t k, std::size_t n, std::size_t lda, float* packed) {
  for (std::size_t j = 0; j < n; ++j) {
    float* dst = packed + j / kPanel * k * kPanel + j % kPanel;
    const float* row = a + j * lda;
    for (std::size_t p = 0; p < k; ++p) dst[p * kPanel] = row[p];
  }
}

/// B [k, n] row-major as ceil(n / 16) panels of k x 16.
std::vector<float> pack_b(const float* b, std::size_t k, std::size_t n) {
  std::vector<float> packed((n + kPanel - 1) / kPanel * k * kPanel, 0.0F);
  pack_b_into(b, k, n, packed.data());
  return packed;
}

/// How one product runs: the rounding, and a bias added to every row of C as each block is stored. A
/// block stored (with its bias) may then take a residual added to it, and the GELU: while it is in cache,
/// each value with the rounding of the separate Add and the Gelu kernel's own function.
struct GemmOptions {
  bool fused = true;
  const float* bias = nullptr;      // n values, or null
  const float* residual = nullptr;  // a matrix laid out as C (its rows ldc apart), or null
  bool residual_first = false;      // the residual is the addition's first operand
  bool gelu = false;
};

/// The additions and the GELU of `options` on a block of C just stored, `rows` rows of `cols` from `c`
/// (at `offset` from C's first element), its rows `ldc` apart.
void finish_block(float* c, std::size_t offset, std::size_t ldc, std::size_t rows, std::size_t cols,
                  const GemmOptions& options) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = c + r * ldc;
    if (options.residual != nullptr) {
      const float* res = options.residual + offset + r * ldc;
      if (options.residual_first) {
        for (std::size_t j = 0; j < cols; ++j) row[j] = res[j] + row[j];
      } else {
        for (std::size_t j = 0; j < cols; ++j) row[j] = row[j] + res[j];
      }
    }
    if (options.gelu) gelu_span(row, row, cols);
  }
}

/// gemm_blocks with the rows of A `lda` apart and those of C `ldc` apart.
void gemm_blocks_strided(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                         const float* packed, float* c, std::size_t ldc, std::size_t r0, std::size_t r1,
                         std::size_t q0, std::size_t q1, const GemmOptions& options) {
  const auto& table = kernels(options.fused);
  const auto& pairs = pair_kernels(options.fused);
  const std::size_t most = table[kRows] != nullptr ? kRows : kNarrowRows;
  const bool finish = options.residual != nullptr || options.gelu;
  for (std::size_t i = r0 * kRows; i < std::min(m, r1 * kRows); i += most) {
    const std::size_t rows = std::min(most, m - i);
    for (std::size_t q = q0; q < q1;) {
      const std::size_t j0 = q * kPanel;
      const float* bias = options.bias != nullptr ? options.bias + j0 : nullptr;
      if (q + 1 < q1 && pairs[rows] != nullptr) {
        const std::size_t cols = std::min(2 * kPanel, n - j0);
        pairs[rows](k, a + i * lda, lda, packed + q * k * kPanel, packed + (q + 1) * k * kPanel, c + i * ldc + j0,
                    ldc, cols, bias);
        if (finish) finish_block(c + i * ldc + j0, i * ldc + j0, ldc, rows, cols, options);
        q += 2;
      } else {
        const std::size_t cols = std::min(kPanel, n - j0);
        table[rows](k, a + i * lda, lda, packed + q * k * kPanel, c + i * ldc + j0, ldc, cols, bias);
        if (finish) finish_block(c + i * ldc + j0, i * ldc + j0, ldc, rows, cols, options);
        q += 1;
      }
    }
  }
}

/// C[rows of the block range] = A x B over a packed B; row blocks [r0, r1) of kRows rows, panels [q0, q1).
void gemm_blocks(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* packed, float* c,
                 std::size_t r0, std::size_t r1, std::size_t q0, std::size_t q1, const GemmOptions& options) {
  gemm_blocks_strided(m, n, k, a, k, packed, c, n, r0, r1, q0, q1, options);
}

/// C = A x B, split between the pool's threads; `prepacked` is pack_b(b) when the caller has it. The
/// blocks are handed out one at a time to whichever thread is free, so that a thread the machine
/// runs late holds up no fixed share of the product.
void gemm(ThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, float* c,
          const std::vector<float>* prepacked, const GemmOptions& options) {
  if (m == 0 || n == 0) return;
  std::vector<float> own;
  if (prepacked == nullptr) own = pack_b(b, k, n);
  const std::vector<float>& packed = prepacked != nullptr ? *prepacked : own;
  const std::size_t row_blocks = (m + kRows - 1) / kRows, panels = (n + kPanel - 1) / kPanel;
  const std::size_t pairs = (panels + 1) / 2;
  const std::size_t tasks = row_blocks * pairs;
  // Each task is one row block against a pair of panels; about 1/2 M multiply-adds per thread at least.
  const std::size_t per_task = kRows * 2 * kPanel * std::max<std::size_t>(k, 1);
  const std::size_t grain = std::max<std::size_t>(1, (1U << 19) / per_task);
  const std::size_t workers = std::min<std::size_t>(pool.active(), tasks / grain);
  auto run = [&](std::size_t t) {
    const std::size_t rb = t / pairs, q = (t % pairs) * 2;
    gemm_blocks(m, n, k, a, packed.data(), c, rb, rb + 1, q, std::min(panels, q + 2), options);
  };
  if (workers <= 1) {
    for (std::size_t t = 0; t < tasks; ++t) run(t);
    return;
  }
  // Column-major over the tasks: consecutive tasks share a pair of panels of B, which stays in cache.
  std::atomic<std::size_t> next{0};
  pool.parallel_for(workers, 1, [&](std::size_t, std::size_t) {
    for (std::size_t t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
         t = next.fetch_add(1, std::memory_order_relaxed)) {
      run((t % row_blocks) * pairs + t / row_blocks);
    }
  });
}

/// C = A x B on the calling thread.
void gemm_serial(std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, float* c,
                 const GemmOptions& options) {
  if (m == 0 || n == 0) return;
  const std::vector<float> packed = pack_b(b, k, n);
  gemm_blocks(m, n, k, a, packed.data(), c, 0, (m + kRows - 1) / kRows, 0, (n + kPanel - 1) / kPanel, options);
}

/// Products below this many multiply-adds, in a batch of several, run as tasks of the batch
/// (batched_gemm): on its own such a product keeps to a few threads or one (attention's heads).
constexpr std::size_t kBatchedProduct = std::size_t{1} << 24;

/// What a MatMul with a constant matrix B prepares: B packed, and whether the plan gave the node a
/// third input, a bias of B's width to add to the product.
struct PreparedMatMul {
  std::shared_ptr<const std::vector<float>> packed;
  bool bias = false;
};

/// The batch shapes and matrix sizes of a numpy-style matrix product.
struct MatMulShape {
  Shape out;
  std::size_t m, n, k, batch;
  std::vector<std::size_t> a_offsets, b_offsets;  // per batch, in elements
};

/// Every product of a batch, split between the pool's threads as one loop.
void batched_gemm(ThreadPool& pool, const MatMulShape& s, const float* a, const float* b, float* o,
                  const GemmOptions& options) {
  if (s.m == 0 || s.n == 0) return;
  const std::size_t row_blocks = (s.m + kRows - 1) / kRows, panels = (s.n + kPanel - 1) / kPanel;
  // A batch with fewer products than a few per thread splits each into ranges of row blocks, so that
  // every thread has a share; each B is then packed once, before the products.
  const std::size_t wanted = pool.active() * ThreadPool::kRangesPerThread;
  const std::size_t splits = std::min(row_blocks, s.batch >= wanted ? 1 : (wanted + s.batch - 1) / s.batch);
  if (splits == 1) {
    pool.parallel_for(s.batch, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        gemm_serial(s.m, s.n, s.k, a + s.a_offsets[i], b + s.b_offsets[i], o + i * s.m * s.n, options);
      }
    });
    return;
  }
  const std::size_t packed_size = panels * s.k * kPanel;
  std::vector<float> packed(s.batch * packed_size);
  pool.parallel_for(s.batch, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) pack_b_into(b + s.b_offsets[i], s.k, s.n, packed.data() + i * packed_size);
  });
  pool.parallel_for(s.batch * splits, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t i = t / splits, part = t % splits;
      gemm_blocks(s.m, s.n, s.k, a + s.a_offsets[i], packed.data() + i * packed_size, o + i * s.m * s.n,
                  row_blocks * part / splits, row_blocks * (part + 1) / splits, 0, panels, options);
    }
  });
}

MatMulShape matmul_shape(const OpContext& ctx, Shape a, Shape b) {
  const bool a_vec = a.size() == 1, b_vec = b.size() == 1;
  if (a.empty() || b.empty()) fail(ctx, "needs inputs of rank >= 1");
  if (a_vec) a.insert(a.begin(), 1);
  if (b_vec) b.push_back(1);
  MatMulShape s;
  s.m = static_cast<std::size_t>(a[a.size() - 2]);
  s.k = static_cast<std::size_t>(a[a.size() - 1]);
  s.n = static_cast<std::size_t>(b[b.size() - 1]);
  if (static_cast<std::size_t>(b[b.size() - 2]) != s.k) {
    fail(ctx, "inner dimensions differ: " + shape_text(a) + " x " + shape_text(b));
  }
  const Shape a_batch(a.begin(), a.end() - 2), b_batch(b.begin(), b.end() - 2);
  const Shape batch = broadcast_shapes(ctx, a_batch, b_batch);
  s.batch = element_count(batch);
  const std::array<std::vector<std::size_t>, 2> strides{broadcast_strides(a_batch, batch),
                                                         broadcast_strides(b_batch, batch)};
  for_each_broadcast<2>(batch, strides, [&](std::size_t, const std::array<std::size_t, 2>& off) {
    s.a_offsets.push_back(off[0] * s.m * s.k);
    s.b_offsets.push_back(off[1] * s.k * s.n);
  });
  if (batch.empty() && s.a_offsets.empty()) {
    s.a_offsets.push_back(0);
    s.b_offsets.push_back(0);
  }
  s.out = batch;
  if (!a_vec) s.out.push_back(static_cast<std::int64_t>(s.m));
  if (!b_vec) s.out.push_back(static_cast<std::int64_t>(s.n));
  return s;
}

/// The MatMul of `in`, with the residual and the GELU of `finish` on each block of the product as it is
/// stored; those only where B is a matrix (the caller sees to it), the residual of the product's shape.
std::vector<Tensor> matmul(const OpContext& ctx, Inputs in, const GemmOptions& finish) {
  const Tensor& a = arg(ctx, in, 0);
  const Tensor& b = arg(ctx, in, 1);
  if (a.type() != DType::Float || b.type() != DType::Float) fail(ctx, "needs f32 inputs");
  const MatMulShape s = matmul_shape(ctx, a.shape(), b.shape());
  const auto* prepared = b.rank() == 2 ? static_cast<const PreparedMatMul*>(ctx.node.prepared.get()) : nullptr;
  GemmOptions options = finish;
  options.fused = !ctx.separate_rounding;
  if (prepared != nullptr && prepared->bias) {
    const Tensor& bias = arg(ctx, in, 2);
    if (bias.type() != DType::Float || bias.size() != s.n) fail(ctx, "bias does not match the product");
    options.bias = bias.data<float>();
  }
  Tensor out = Tensor::uninitialized(DType::Float, s.out);
  float* o = out.data<float>();
  if (b.rank() == 2) {
    // A's batch rows are one tall matrix against the one B.
    gemm(ctx.pool, s.batch * s.m, s.n, s.k, a.data<float>(), b.data<float>(), o,
         prepared != nullptr ? prepared->packed.get() : nullptr, options);
  } else if (s.batch > 1 && s.m * s.n * s.k < kBatchedProduct) {
    batched_gemm(ctx.pool, s, a.data<float>(), b.data<float>(), o, options);
  } else {
    for (std::size_t i = 0; i < s.batch; ++i) {
      gemm(ctx.pool, s.m, s.n, s.k, a.data<float>() + s.a_offsets[i], b.data<float>() + s.b_offsets[i],
           o + i * s.m * s.n, nullptr, options);
    }
  }
  return {out};
}

std::vector<Tensor> op_matmul(const OpContext& ctx, Inputs in) { return matmul(ctx, in, GemmOptions{}); }

Tensor transposed_2d(const Tensor& x) {
  const auto r = static_cast<std::size_t>(x.shape()[0]), c = static_cast<std::size_t>(x.shape()[1]);
  Tensor out = Tensor::uninitialized(DType::Float, {x.shape()[1], x.shape()[0]});
  const float* a = x.data<float>();
  float* o = out.data<float>();
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) o[j * r + i] = a[i * c + j];
  return out;
}

std::vector<Tensor> op_gemm(const OpContext& ctx, Inputs in) {
  Tensor a = arg(ctx, in, 0);
  Tensor b = arg(ctx, in, 1);
  const Tensor* c = optional_arg(in, 2);
  if (a.type() != DType::Float || b.type() != DType::Float || a.rank() != 2 || b.rank() != 2) {
    fail(ctx, "needs two f32 matrices");
  }
  if (ctx.node.int_or("transA", 0) != 0) a = transposed_2d(a);
  if (ctx.node.int_or("transB", 0) != 0) b = transposed_2d(b);
  const float alpha = ctx.node.float_or("alpha", 1.0F), beta = ctx.node.float_or("beta", 1.0F);
  const auto m = static_cast<std::size_t>(a.shape()[0]), k = static_cast<std::size_t>(a.shape()[1]),
             n = static_cast<std::size_t>(b.shape()[1]);
  if (static_cast<std::size_t>(b.shape()[0]) != k) fail(ctx, "inner dimensions differ");
  Tensor out = Tensor::uninitialized(DType::Float, {static_cast<std::int64_t>(m), static_cast<std::int64_t>(n)});
  GemmOptions options;
  options.fused = !ctx.separate_rounding;
  gemm(ctx.pool, m, n, k, a.data<float>(), b.data<float>(), out.data<float>(), nullptr, options);
  float* o = out.data<float>();
  if (alpha != 1.0F) {
    for (std::size_t i = 0; i < out.size(); ++i) o[i] *= alpha;
  }
  if (c != nullptr && c->size() != 0) {
    const Shape shape = broadcast_shapes(ctx, c->shape(), out.shape());
    if (shape != out.shape()) fail(ctx, "C does not broadcast to the product");
    const std::array<std::vector<std::size_t>, 1> strides{broadcast_strides(c->shape(), shape)};
    const float* pc = c->data<float>();
    for_each_broadcast<1>(shape, strides, [&](std::size_t i, const std::array<std::size_t, 1>& off) {
      o[i] += beta * pc[off[0]];
    });
  }
  return {out};
}

// ---- integer products and quantisation ----

/// The value of an 8-bit integer tensor element as int32.
std::int32_t int8_at(const Tensor& t, std::size_t i) {
  return t.type() == DType::Uint8 ? static_cast<std::int32_t>(t.data<std::uint8_t>()[i])
                                  : static_cast<std::int32_t>(t.data<std::int8_t>()[i]);
}

void require_8bit(const OpContext& ctx, const Tensor& t) {
  if (t.type() != DType::Uint8 && t.type() != DType::Int8) fail(ctx, "needs u8 or i8 input, got " + dtype_name(t.type()));
}

/// Integer product with zero points: per tensor, or per row of A / per column of B.
Tensor integer_product(const OpContext& ctx, const Tensor& a, const Tensor& b, const Tensor* a_zero,
                       const Tensor* b_zero) {
  require_8bit(ctx, a);
  require_8bit(ctx, b);
  const MatMulShape s = matmul_shape(ctx, a.shape(), b.shape());
  Tensor out = Tensor::uninitialized(DType::Int32, s.out);
  std::int32_t* o = out.data<std::int32_t>();
  // A zero point is one value, or one per row of A / per column of B.
  auto check_zero = [&](const Tensor* z, std::size_t count, const char* which) {
    if (z == nullptr || z->size() <= 1) return;
    require_8bit(ctx, *z);
    if (z->size() != count) fail(ctx, std::string(which) + " zero point does not match the matrix");
  };
  check_zero(a_zero, s.m, "A");
  check_zero(b_zero, s.n, "B");
  if (a_zero != nullptr && a_zero->size() == 1) require_8bit(ctx, *a_zero);
  if (b_zero != nullptr && b_zero->size() == 1) require_8bit(ctx, *b_zero);
  auto zero_at = [](const Tensor* z, std::size_t i) {
    if (z == nullptr || z->size() == 0) return std::int32_t{0};
    return int8_at(*z, z->size() == 1 ? 0 : i);
  };
  ctx.pool.parallel_for(s.batch * s.m, 8, [&](std::size_t begin, std::size_t end) {
    std::vector<std::int32_t> row(s.k);
    std::vector<std::int32_t> acc(s.n);
    for (std::size_t r = begin; r < end; ++r) {
      const std::size_t bi = r / s.m, i = r % s.m;
      const std::size_t a_base = s.a_offsets[bi] + i * s.k;
      const std::int32_t za = zero_at(a_zero, i);
      for (std::size_t p = 0; p < s.k; ++p) row[p] = int8_at(a, a_base + p) - za;
      std::fill(acc.begin(), acc.end(), 0);
      for (std::size_t p = 0; p < s.k; ++p) {
        const std::int32_t ap = row[p];
        if (ap == 0) continue;
        const std::size_t b_base = s.b_offsets[bi] + p * s.n;
        for (std::size_t j = 0; j < s.n; ++j) acc[j] += ap * (int8_at(b, b_base + j) - zero_at(b_zero, j));
      }
      std::copy(acc.begin(), acc.end(), o + r * s.n);
    }
  });
  return out;
}

std::vector<Tensor> op_matmul_integer(const OpContext& ctx, Inputs in) {
  return {integer_product(ctx, arg(ctx, in, 0), arg(ctx, in, 1), optional_arg(in, 2), optional_arg(in, 3))};
}

/// Rounds half to even and saturates into the range of `type`.
template <class T>
T saturate(float v) {
  const float r = std::nearbyint(v);
  return static_cast<T>(std::min(std::max(r, static_cast<float>(std::numeric_limits<T>::min())),
                                 static_cast<float>(std::numeric_limits<T>::max())));
}

/// Scale/zero-point per tensor or along `axis`: the index into them of element `i`.
struct QuantParams {
  std::size_t inner = 1, len = 1;
  bool per_axis = false;
  std::size_t index(std::size_t i) const { return per_axis ? (i / inner) % len : 0; }
};

QuantParams quant_params(const OpContext& ctx, const Tensor& x, const Tensor& scale, const Tensor* zero) {
  if (scale.type() != DType::Float || scale.size() == 0) fail(ctx, "scale must be f32 values");
  if (zero != nullptr && zero->size() != 0) {
    if (zero->type() != DType::Uint8 && zero->type() != DType::Int8 && zero->type() != DType::Int32) {
      fail(ctx, "unsupported zero point type " + dtype_name(zero->type()));
    }
    if (zero->size() != scale.size()) fail(ctx, "zero point and scale differ in size");
  }
  QuantParams p;
  if (scale.size() <= 1) return p;
  const std::size_t axis = normalize_axis(ctx, ctx.node.int_or("axis", 1), x.rank());
  p.per_axis = true;
  p.len = static_cast<std::size_t>(x.shape()[axis]);
  if (scale.size() != p.len) fail(ctx, "scale does not match the quantised axis");
  for (std::size_t i = axis + 1; i < x.rank(); ++i) p.inner *= static_cast<std::size_t>(x.shape()[i]);
  return p;
}

std::vector<Tensor> op_quantize_linear(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const Tensor& scale = arg(ctx, in, 1);
  const Tensor* zero = optional_arg(in, 2);
  const DType type = zero != nullptr ? zero->type() : DType::Uint8;
  Tensor out = Tensor::uninitialized(type, x.shape());
  const QuantParams p = quant_params(ctx, x, scale, zero);
  const float* a = x.data<float>();
  const float* s = scale.data<float>();
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::size_t q = p.index(i);
    const float z = zero != nullptr && zero->size() != 0 ? static_cast<float>(int8_at(*zero, q)) : 0.0F;
    const float v = a[i] / s[q];
    if (type == DType::Uint8) {
      out.data<std::uint8_t>()[i] = saturate<std::uint8_t>(std::nearbyint(v) + z);
    } else {
      out.data<std::int8_t>()[i] = saturate<std::int8_t>(std::nearbyint(v) + z);
    }
  }
  return {out};
}

std::vector<Tensor> op_dequantize_linear(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  const Tensor& scale = arg(ctx, in, 1);
  const Tensor* zero = optional_arg(in, 2);
  Tensor out = Tensor::uninitialized(DType::Float, x.shape());
  const QuantParams p = quant_params(ctx, x, scale, zero);
  const float* s = scale.data<float>();
  float* o = out.data<float>();
  for (std::size_t i = 0; i < x.size(); ++i) {
    const std::size_t q = p.index(i);
    const std::int32_t z = zero == nullptr || zero->size() == 0 ? 0
                           : zero->type() == DType::Int32 ? zero->data<std::int32_t>()[q]
                                                          : int8_at(*zero, q);
    const std::int32_t v = x.type() == DType::Int32 ? x.data<std::int32_t>()[i] : int8_at(x, i);
    o[i] = static_cast<float>(v - z) * s[q];
  }
  return {out};
}

std::vector<Tensor> op_dynamic_quantize_linear(const OpContext& ctx, Inputs in) {
  const Tensor& x = arg(ctx, in, 0);
  if (x.type() != DType::Float) fail(ctx, "needs f32 input");
  const float* a = x.data<float>();
  float lo = 0.0F, hi = 0.0F;
  for (std::size_t i = 0; i < x.size(); ++i) {
    lo = std::min(lo, a[i]);
    hi = std::max(hi, a[i]);
  }
  float scale = (hi - lo) / 255.0F;
  const float zero_f = scale == 0.0F ? 0.0F : -lo / scale;
  const std::uint8_t zero = saturate<std::uint8_t>(zero_f);
  Tensor out = Tensor::uninitialized(DType::Uint8, x.shape());
  std::uint8_t* o = out.data<std::uint8_t>();
  for (std::size_t i = 0; i < x.size(); ++i) {
    o[i] = scale == 0.0F ? zero : saturate<std::uint8_t>(std::nearbyint(a[i] / scale) + zero);
  }
  return {out, Tensor::scalar<float>(scale), Tensor::scalar<std::uint8_t>(zero)};
}

std::vector<Tensor> op_qlinear_matmul(const OpContext& ctx, Inputs in) {
  const Tensor& a = arg(ctx, in, 0);
  const Tensor& a_scale = arg(ctx, in, 1);
  const Tensor& a_zero = arg(ctx, in, 2);
  const Tensor& b = arg(ctx, in, 3);
  const Tensor& b_scale = arg(ctx, in, 4);
  const Tensor& b_zero = arg(ctx, in, 5);
  const Tensor& y_scale = arg(ctx, in, 6);
  const Tensor& y_zero = arg(ctx, in, 7);
  const Tensor product = integer_product(ctx, a, b, &a_zero, &b_zero);
  const MatMulShape s = matmul_shape(ctx, a.shape(), b.shape());
  if ((a_scale.size() != 1 && a_scale.size() != s.m) || (b_scale.size() != 1 && b_scale.size() != s.n) ||
      y_scale.size() != 1 || y_zero.size() != 1) {
    fail(ctx, "scales or zero points do not match the matrices");
  }
  require_8bit(ctx, y_zero);
  Tensor out = Tensor::uninitialized(y_zero.type(), product.shape());
  const std::int32_t* p = product.data<std::int32_t>();
  const float ys = y_scale.data<float>()[0];
  const float yz = static_cast<float>(int8_at(y_zero, 0));
  for (std::size_t i = 0; i < product.size(); ++i) {
    const std::size_t row = (i / s.n) % s.m, col = i % s.n;
    const float as = a_scale.data<float>()[a_scale.size() == 1 ? 0 : row];
    const float bs = b_scale.data<float>()[b_scale.size() == 1 ? 0 : col];
    const float v = static_cast<float>(p[i]) * as * bs / ys;
    if (out.type() == DType::Uint8) {
      out.data<std::uint8_t>()[i] = saturate<std::uint8_t>(std::nearbyint(v) + yz);
    } else {
      out.data<std::int8_t>()[i] = saturate<std::int8_t>(std::nearbyint(v) + yz);
    }
  }
  return {out};
}

}  // namespace

namespace {

/// row[j] = row[j] / c + add[j], each operation rounded (the same in any vector width).
__attribute__((target_clones("avx512f", "avx2", "default"))) void divide_and_add(float* row, const float* add,
                                                                                 float c, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    const float scaled = row[j] / c;
    row[j] = scaled + add[j];
  }
}

/// The chain as its five kernels compute it, one after the other: for shapes the fused pass does not
/// take.
std::vector<Tensor> attention_chain_by_steps(const OpContext& ctx, Inputs in) {
  // One operator of the chain on `inputs`, with its one attribute where it has one.
  const auto run_op = [&](const char* op, std::vector<const Tensor*> inputs, const char* attribute_name = nullptr,
                          Attribute attribute = {}) {
    Node node;
    node.name = ctx.node.name;
    node.op_type = op;
    if (attribute_name != nullptr) node.attributes.emplace(attribute_name, std::move(attribute));
    const OpContext inner{node, ctx.opset, ctx.pool, ctx.separate_rounding};
    return std::move(find_kernel("", op)(inner, Inputs(inputs))[0]);
  };
  const auto transposed = [&](const Tensor& x, std::vector<std::int64_t> perm) {
    Attribute attribute;
    attribute.kind = Attribute::Kind::Ints;
    attribute.ints = std::move(perm);
    return run_op("Transpose", {&x}, "perm", std::move(attribute));
  };
  if (ctx.node.int_or(kHeadsSideBySide, 0) != 0) {
    const Tensor q = transposed(arg(ctx, in, 0), {0, 2, 1, 3});
    const Tensor k = transposed(arg(ctx, in, 1), {0, 2, 3, 1});
    const Tensor v = transposed(arg(ctx, in, 4), {0, 2, 1, 3});
    const Tensor* const heads[5] = {&q, &k, in[2], in[3], &v};
    Node plain = ctx.node;
    plain.attributes.erase(kHeadsSideBySide);
    const OpContext heads_first{plain, ctx.opset, ctx.pool, ctx.separate_rounding};
    return {transposed(attention_chain_by_steps(heads_first, Inputs(heads))[0], {0, 2, 1, 3})};
  }
  const Tensor scores = run_op("MatMul", {in[0], in[1]});
  const Tensor scaled = run_op("Div", {&scores, in[2]});
  const Tensor masked = run_op("Add", {&scaled, in[3]});
  Attribute last_axis;
  last_axis.kind = Attribute::Kind::Int;
  last_axis.i = -1;
  const Tensor probs = run_op("Softmax", {&masked}, "axis", std::move(last_axis));
  return {run_op("MatMul", {&probs, in[4]})};
}

}  // namespace

std::vector<Tensor> op_attention_chain(const OpContext& ctx, Inputs in) {
  const Tensor& q = arg(ctx, in, 0);
  const Tensor& k = arg(ctx, in, 1);
  const Tensor& divisor = arg(ctx, in, 2);
  const Tensor& mask = arg(ctx, in, 3);
  const Tensor& v = arg(ctx, in, 4);
  // The fused pass: rank-4 f32 heads [B, N, S, D] x [B, N, D, L], [B, N, L, Dv] with the same B and N
  // (side by side: q [B, S, N, D], k [B, L, N, D], v [B, L, N, Dv], the output [B, S, N, Dv]: the
  // chain between the transposes that make and unmake the heads), a one-element divisor and a mask
  // that broadcasts to the scores [B, N, S, L].
  const bool side = ctx.node.int_or(kHeadsSideBySide, 0) != 0;
  const bool floats = q.type() == DType::Float && k.type() == DType::Float && v.type() == DType::Float &&
                      divisor.type() == DType::Float && mask.type() == DType::Float;
  const bool ranks = q.rank() == 4 && k.rank() == 4 && v.rank() == 4 && mask.rank() <= 4;
  const bool heads =
      ranks && q.shape()[0] == k.shape()[0] && q.shape()[0] == v.shape()[0] &&
      (side ? q.shape()[2] == k.shape()[2] && q.shape()[2] == v.shape()[2] && q.shape()[3] == k.shape()[3] &&
                  k.shape()[1] == v.shape()[1]
            : q.shape()[1] == k.shape()[1] && q.shape()[1] == v.shape()[1] && q.shape()[3] == k.shape()[2] &&
                  k.shape()[3] == v.shape()[2]);
  if (!floats || !heads || divisor.size() != 1 || divisor.rank() > 4 || ctx.separate_rounding) {
    return attention_chain_by_steps(ctx, in);
  }
  const std::int64_t B_ = q.shape()[0], N_ = q.shape()[side ? 2 : 1], S_ = q.shape()[side ? 1 : 2],
                     L_ = k.shape()[side ? 1 : 3];
  const Shape scores_shape{B_, N_, S_, L_};
  for (std::size_t i = 0; i < mask.rank(); ++i) {
    const std::int64_t d = mask.shape()[i];
    if (d != 1 && d != scores_shape[4 - mask.rank() + i]) return attention_chain_by_steps(ctx, in);
  }
  const auto B = static_cast<std::size_t>(B_), N = static_cast<std::size_t>(N_), S = static_cast<std::size_t>(S_),
             D = static_cast<std::size_t>(q.shape()[3]), L = static_cast<std::size_t>(L_),
             Dv = static_cast<std::size_t>(v.shape()[3]);
  Tensor out = Tensor::uninitialized(DType::Float, side ? Shape{B_, S_, N_, v.shape()[3]} : Shape{B_, N_, S_, v.shape()[3]});
  // Where head h = (b, n) keeps row s of q (of k and v: t) and of the output, and how far apart rows are.
  const std::size_t q_row = side ? N * D : D, kv_rows = side ? N : 1, out_row = side ? N * Dv : Dv;
  const auto q_at = [&](std::size_t h, std::size_t s) {
    return side ? ((h / N * S + s) * N + h % N) * D : (h * S + s) * D;
  };
  const auto out_at = [&](std::size_t h, std::size_t s) {
    return side ? ((h / N * S + s) * N + h % N) * Dv : (h * S + s) * Dv;
  };
  const auto kv_at = [&](std::size_t h, std::size_t width) {
    return side ? (h / N * L * N + h % N) * width : h * L * width;
  };
  const std::size_t count = B * N;
  if (count == 0 || S == 0 || Dv == 0) return {out};
  if (L == 0) {
    // No keys: every softmax row is empty and each output the empty sum.
    std::fill(out.data<float>(), out.data<float>() + out.size(), 0.0F);
    return {out};
  }
  const std::vector<std::size_t> mask_strides = broadcast_strides(mask.shape(), scores_shape);
  const float c = divisor.data<float>()[0];
  const float* pq = q.data<float>();
  const float* pm = mask.data<float>();
  float* po = out.data<float>();
  // Each head's K and V packed once, as the products of a batch pack them.
  const std::size_t k_panels = (L + kPanel - 1) / kPanel, v_panels = (Dv + kPanel - 1) / kPanel;
  const std::size_t k_size = k_panels * D * kPanel, v_size = v_panels * L * kPanel;
  // In buffers of the run's arena (no page faults at every run), each head's zeroed by the thread
  // that packs it.
  Tensor packed = Tensor::uninitialized(DType::Float, {static_cast<std::int64_t>(count * (k_size + v_size))});
  float* packed_k = packed.data<float>();
  float* packed_v = packed_k + count * k_size;
  ctx.pool.parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t h = begin; h < end; ++h) {
      std::fill(packed_k + h * k_size, packed_k + (h + 1) * k_size, 0.0F);
      std::fill(packed_v + h * v_size, packed_v + (h + 1) * v_size, 0.0F);
      if (side) {
        pack_transposed_into(k.data<float>() + kv_at(h, D), D, L, kv_rows * D, packed_k + h * k_size);
      } else {
        pack_b_into(k.data<float>() + kv_at(h, D), D, L, packed_k + h * k_size);
      }
      pack_b_into(v.data<float>() + kv_at(h, Dv), L, Dv, packed_v + h * v_size, kv_rows * Dv);
    }
  });
  // Tasks of a head's query rows in blocks, a few per thread; each keeps its rows' scores in a buffer
  // of its own, in cache from the first product to the second. Every value is computed as the five
  // kernels compute it: the products by the same blocks, then x / divisor, + mask, the softmax.
  const std::size_t row_blocks = (S + kRows - 1) / kRows;
  const std::size_t wanted = ctx.pool.active() * ThreadPool::kRangesPerThread;
  const std::size_t splits = std::min(row_blocks, count >= wanted ? 1 : (wanted + count - 1) / count);
  GemmOptions options;
  ctx.pool.parallel_for(count * splits, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> scores;
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t h = t / splits, part = t % splits;
      const std::size_t i0 = std::min(S, row_blocks * part / splits * kRows);
      const std::size_t i1 = std::min(S, row_blocks * (part + 1) / splits * kRows);
      if (i0 == i1) continue;
      const std::size_t rows = i1 - i0, blocks = (rows + kRows - 1) / kRows;
      scores.resize(rows * L);
      gemm_blocks_strided(rows, L, D, pq + q_at(h, i0), q_row, packed_k + h * k_size, scores.data(), L, 0, blocks, 0,
                          k_panels, options);
      const std::size_t b = h / N, n = h % N;
      for (std::size_t i = 0; i < rows; ++i) {
        float* row = scores.data() + i * L;
        const float* m = pm + b * mask_strides[0] + n * mask_strides[1] + (i0 + i) * mask_strides[2];
        if (mask_strides[3] == 1) {
          divide_and_add(row, m, c, L);
        } else {
          for (std::size_t j = 0; j < L; ++j) {
            const float scaled = row[j] / c;
            row[j] = scaled + m[j * mask_strides[3]];
          }
        }
      }
      softmax_last_axis(scores.data(), scores.data(), rows, L);
      gemm_blocks_strided(rows, Dv, L, scores.data(), L, packed_v + h * v_size, po + out_at(h, i0), out_row, 0,
                          blocks, 0, v_panels, options);
    }
  });
  return {out};
}

namespace {

/// `op` of the default operator set or of `domain` on `inputs`, as a step of its own would run it.
Tensor run_operator(const OpContext& ctx, const char* domain, const char* op, std::vector<const Tensor*> inputs) {
  Node node;
  node.name = ctx.node.name;
  node.domain = domain;
  node.op_type = op;
  const OpContext inner{node, ctx.opset, ctx.pool, ctx.separate_rounding};
  return std::move(find_kernel(domain, op)(inner, Inputs(inputs))[0]);
}

/// Whether the step's MatMul is one whose product the plan can finish block by block: B a matrix
/// packed with its bias, A of f32.
bool finishes_blocks(const OpContext& ctx, Inputs in) {
  const auto* prepared = static_cast<const PreparedMatMul*>(ctx.node.prepared.get());
  return prepared != nullptr && prepared->bias && !ctx.separate_rounding && in.size() >= 3 && in[0] != nullptr &&
         in[1] != nullptr && in[0]->type() == DType::Float && in[1]->rank() == 2;
}

}  // namespace

std::vector<Tensor> op_matmul_gelu(const OpContext& ctx, Inputs in) {
  if (in.size() != 3) fail(ctx, "needs A, B and a bias");
  if (!finishes_blocks(ctx, in)) {
    const Tensor product = std::move(op_matmul(ctx, in)[0]);
    return {run_operator(ctx, "com.microsoft", "Gelu", {&product})};
  }
  GemmOptions finish;
  finish.gelu = true;
  return matmul(ctx, in, finish);
}

std::vector<Tensor> op_matmul_add(const OpContext& ctx, Inputs in) {
  if (in.size() != 4) fail(ctx, "needs A, B, a bias and the addend");
  const Tensor& residual = arg(ctx, in, 3);
  const bool first = ctx.node.int_or(kResidualFirst, 0) != 0;
  const Tensor* const product_inputs[3] = {in[0], in[1], in[2]};
  bool fits = finishes_blocks(ctx, in) && residual.type() == DType::Float;
  if (fits) {
    const MatMulShape s = matmul_shape(ctx, arg(ctx, in, 0).shape(), arg(ctx, in, 1).shape());
    fits = residual.shape() == s.out;
  }
  if (!fits) {
    // Another shape (a broadcast) or type: the product, then the Add as its own step computes it.
    const Tensor product = std::move(op_matmul(ctx, Inputs(product_inputs))[0]);
    return {first ? run_operator(ctx, "", "Add", {&residual, &product})
                  : run_operator(ctx, "", "Add", {&product, &residual})};
  }
  GemmOptions finish;
  finish.residual = residual.data<float>();
  finish.residual_first = first;
  return matmul(ctx, Inputs(product_inputs), finish);
}

std::shared_ptr<const void> prepare_matmul(const Node& node, std::span<const Tensor* const> constants) {
  if (node.op_type != "MatMul" || !node.domain.empty() || constants.size() != 2 || constants[1] == nullptr) return nullptr;
  const Tensor& b = *constants[1];
  if (b.type() != DType::Float || b.rank() != 2) return nullptr;
  auto prepared = std::make_shared<PreparedMatMul>();
  prepared->packed = std::make_shared<const std::vector<float>>(
      pack_b(b.data<float>(), static_cast<std::size_t>(b.shape()[0]), static_cast<std::size_t>(b.shape()[1])));
  return prepared;
}

std::shared_ptr<const void> prepare_matmul_with_bias(const std::shared_ptr<const void>& prepared) {
  if (prepared == nullptr) return nullptr;
  auto with_bias = std::make_shared<PreparedMatMul>(*static_cast<const PreparedMatMul*>(prepared.get()));
  with_bias->bias = true;
  return with_bias;
}

void register_linear(Registry& r) {
  r[":MatMul"] = op_matmul;
  r[":Gemm"] = op_gemm;
  r[":MatMulInteger"] = op_matmul_integer;
  r[":QLinearMatMul"] = op_qlinear_matmul;
  r[":QuantizeLinear"] = op_quantize_linear;
  r[":DequantizeLinear"] = op_dequantize_linear;
  r[":DynamicQuantizeLinear"] = op_dynamic_quantize_linear;
}

}  // namespace ploven::local::onnx::ops
