/*
 * Maps operator names to kernel functions through two tables, each built on first use and
 * unchanged afterwards. Operators of a graph come from the registry that the register functions
 * fill; steps in the plan's own domain are looked up in a separate table, which only
 * find_step_kernel consults.
 */
#include "local/onnx/ops.h"

#include "local/onnx/ops_common.h"

namespace ploven::local::onnx {
namespace {

const ops::Registry& registry() {
  static const ops::Registry table = [] {
    ops::Registry r;
    ops::register_elementwise(r);
    ops::register_linear(r);
    ops::register_shape(r);
    ops::register_index(r);
    ops::register_contrib(r);
    ops::register_attention(r);
    return r;
  }();
  return table;
}

}  // namespace

Kernel find_kernel(const std::string& domain, const std::string& op_type) {
  // Keys are "domain:operator", so the default domain leaves a leading colon: ":MatMul".
  auto it = registry().find(domain + ":" + op_type);
  return it == registry().end() ? nullptr : it->second;
}

Kernel find_step_kernel(const std::string& domain, const std::string& op_type) {
  if (domain == kPlanDomain) {
    // The domain is already settled here, so these keys are bare operator names.
    static const ops::Registry plan_kernels = {{"AttentionChain", ops::op_attention_chain},
                                               {"MatMulGelu", ops::op_matmul_gelu},
                                               {"MatMulAdd", ops::op_matmul_add}};
    auto it = plan_kernels.find(op_type);
    return it == plan_kernels.end() ? nullptr : it->second;
  }
  return find_kernel(domain, op_type);
}

std::shared_ptr<const void> prepare_node(const Node& node, std::span<const Tensor* const> constants) {
  return ops::prepare_matmul(node, constants);
}

std::shared_ptr<const void> prepare_matmul_with_bias(const std::shared_ptr<const void>& prepared) {
  return ops::prepare_matmul_with_bias(prepared);
}

std::vector<std::string> kernel_names() {
  std::vector<std::string> names;
  // Drops the default domain's leading colon: ":Add" is listed as "Add", while
  // "com.microsoft:Attention" stays whole.
  for (const auto& [name, kernel] : registry()) names.push_back(name.front() == ':' ? name.substr(1) : name);
  return names;
}

}  // namespace ploven::local::onnx
