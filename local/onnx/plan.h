#pragma once
// A parsed graph turned into a runnable plan: nodes in dependency order, every operator and attribute
// checked at build time, constant sub-graphs folded within a memory budget, the chains of operators that
// exporters write for one operation fused, and each intermediate value freed after its last use, its
// buffer kept for the values that follow; an element-wise step whose input dies there writes its output
// over that input. A plan
// is immutable; `run` keeps its state on the caller's stack, so runs on one plan may overlap.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "local/onnx/model.h"
#include "local/onnx/tensor.h"

namespace ploven::pool {
class ThreadPool;
}

namespace ploven::local::onnx {

using pool::ThreadPool;
struct OpContext;

/// The names of the operators the interpreter runs (domain "" is the default ONNX domain).
std::vector<std::string> supported_operators();

class Plan {
 public:
  /// Checks and optimises `graph`; `threads` is the matrix-product thread count (0: min(8, cores / 2)).
  /// Throws OnnxError for an operator set version outside those the kernels follow, a graph without
  /// outputs, an unknown operator, an attribute of the wrong kind, a value no node produces, a cycle,
  /// or a constant larger than kMaxModelTensorBytes.
  static std::shared_ptr<const Plan> build(Graph graph, unsigned threads = 0);

  const std::vector<ValueFact>& inputs() const noexcept { return inputs_; }
  const std::vector<ValueFact>& outputs() const noexcept { return outputs_; }

  /// Runs the graph on `inputs`, positional in the order of inputs(), each checked against its fact.
  /// Throws OnnxError.
  std::vector<Tensor> run(std::vector<Tensor> inputs) const;

  /// The operators of the steps a run goes through, in order ("com.microsoft:Gelu" off the default
  /// domain): what is left of the graph once constants are folded and patterns fused.
  std::vector<std::string> step_operators() const;

  ~Plan();
  Plan();

 private:
  struct Builder;
  struct Step {
    Node node;
    std::vector<int> inputs;   // value ids, -1 for omitted
    std::vector<int> outputs;  // value ids, -1 for omitted
    std::vector<int> release;  // values whose last use is this step
    std::vector<bool> last_read;  // by input: a released value the step reads at this input alone
    // The step's kernel, looked up once the steps are final: a run looks up nothing by name.
    std::vector<Tensor> (*kernel)(const OpContext&, std::span<const Tensor* const>) = nullptr;
  };
  std::vector<ValueFact> inputs_;
  std::vector<ValueFact> outputs_;
  std::vector<int> input_ids_;
  std::vector<int> output_ids_;
  std::vector<std::shared_ptr<const Tensor>> constants_;  // by value id; null for computed values
  std::vector<Step> steps_;
  std::size_t value_count_ = 0;
  std::int64_t opset_ = 0;
  bool separate_rounding_ = false;  // a quantised graph: see OpContext::separate_rounding
  std::unique_ptr<ThreadPool> pool_;
  std::shared_ptr<TensorArena> arena_;  // the buffers of the values of runs, for the next ones
};

}  // namespace ploven::local::onnx
