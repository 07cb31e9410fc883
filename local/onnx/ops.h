#pragma once
// The operator kernels: one function per ONNX operator, looked up by domain and name when a plan is
// built. A kernel reads its inputs (nullptr for an omitted optional one) and returns its outputs.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "local/onnx/model.h"
#include "local/onnx/tensor.h"
#include "platform/core/thread_pool.h"

namespace ploven::local::onnx {

using pool::ThreadPool;

struct OpContext {
  const Node& node;
  std::int64_t opset;
  ThreadPool& pool;
  /// Products and sums are rounded separately, and the elementary functions come from the C library:
  /// the arithmetic of quantised graphs, whose re-quantised activations follow every last bit.
  bool separate_rounding = false;
  /// By input position, the inputs whose value dies at this node and whose buffer nothing else shares
  /// (null for the others): a kernel may write its output over them (see reusable_input).
  std::span<Tensor* const> dying = {};

  /// `in[index]` as a writable tensor when it is among `dying`, else null. The check is by address and
  /// position, so a kernel that hands its context to another kernel with other inputs gives nothing
  /// away; one that hands on its own inputs in their places lets the other kernel write over them.
  Tensor* reusable_input(std::span<const Tensor* const> in, std::size_t index) const noexcept {
    if (index >= dying.size() || index >= in.size() || dying[index] == nullptr || dying[index] != in[index]) {
      return nullptr;
    }
    return dying[index]->shared() ? nullptr : dying[index];
  }
};

using Inputs = std::span<const Tensor* const>;
using Kernel = std::vector<Tensor> (*)(const OpContext&, Inputs);

/// What `node`'s kernel can prepare once from its constant inputs (`constants[i]` null for a computed
/// input), or null.
std::shared_ptr<const void> prepare_node(const Node& node, std::span<const Tensor* const> constants);

/// What a MatMul prepared by prepare_node becomes when the plan gives it a third input, a constant bias
/// of B's width added to the product; null when `prepared` is null.
std::shared_ptr<const void> prepare_matmul_with_bias(const std::shared_ptr<const void>& prepared);

/// The kernel of `op_type` in `domain`, or nullptr.
Kernel find_kernel(const std::string& domain, const std::string& op_type);

/// The domain of the steps a plan makes of chains of operators that no ONNX operator stands for; its
/// kernels run such steps only, never the nodes of a graph.
inline constexpr const char* kPlanDomain = "ploven";

/// The attribute of a kPlanDomain AttentionChain step whose heads lie side by side (see
/// ops::op_attention_chain).
inline constexpr const char* kHeadsSideBySide = "heads_side_by_side";

/// The attribute of a kPlanDomain MatMulAdd step whose addend is the Add's first operand (see
/// ops::op_matmul_add).
inline constexpr const char* kResidualFirst = "residual_first";

/// The kernel of a step of a plan: find_kernel's, or one of the plan's own in kPlanDomain; nullptr for
/// neither.
Kernel find_step_kernel(const std::string& domain, const std::string& op_type);
std::vector<std::string> kernel_names();

}  // namespace ploven::local::onnx
