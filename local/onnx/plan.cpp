#include "local/onnx/plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "local/onnx/ops.h"
#include "local/onnx/threads.h"
#include "platform/core/pool_policy.h"

namespace ploven::onnx {
namespace {

std::string op_name(const Node& node) { return node.domain.empty() ? node.op_type : node.domain + ":" + node.op_type; }

/// The versions of the default operator set whose operators the kernels follow.
constexpr std::int64_t kOldestOpset = 1;
constexpr std::int64_t kNewestOpset = 21;

/// What folding may add to the memory of a model beyond its initialisers: constants computed from the
/// graph's shape arithmetic are small, and those computed from the weights (a transposed matrix) are the
/// size of the weights. A node whose outputs do not fit is computed at every run instead.
constexpr std::size_t kFoldingAllowance = std::size_t{64} << 20;

/// The kind of each attribute the kernels read; a node carrying one of them with another kind is
/// refused rather than run with the default in its place.
Attribute::Kind expected_kind(const std::string& name, bool& known) {
  using Kind = Attribute::Kind;
  static const std::map<std::string, Kind, std::less<>> kinds = {
      {"allowzero", Kind::Int},  {"alpha", Kind::Float},
      {"approximate", Kind::String},
      {"axes", Kind::Ints},      {"axis", Kind::Int},
      {"beta", Kind::Float},     {"do_rotary", Kind::Int},
      {"end", Kind::Int},        {"ends", Kind::Ints},
      {"epsilon", Kind::Float},  {"equation", Kind::String},
      {"exclusive", Kind::Int},  {"fmod", Kind::Int},
      {"keepdims", Kind::Int},   {"mask_filter_value", Kind::Float},
      {"max", Kind::Float},      {"min", Kind::Float},
      {"noop_with_empty_axes", Kind::Int},
      {"num_heads", Kind::Int},  {"num_outputs", Kind::Int},
      {"perm", Kind::Ints},      {"qkv_hidden_sizes", Kind::Ints},
      {"reduction", Kind::String}, {"reverse", Kind::Int},
      {"scale", Kind::Float},    {"select_last_index", Kind::Int},
      {"shape", Kind::Ints},     {"split", Kind::Ints},
      {"start", Kind::Int},      {"starts", Kind::Ints},
      {"to", Kind::Int},         {"transA", Kind::Int},
      {"transB", Kind::Int},     {"transBatchA", Kind::Int},
      {"transBatchB", Kind::Int}, {"unidirectional", Kind::Int},
      {"upper", Kind::Int},      {"value", Kind::Tensor},
      {"value_float", Kind::Float}, {"value_floats", Kind::Floats},
      {"value_int", Kind::Int},  {"value_ints", Kind::Ints},
  };
  auto it = kinds.find(name);
  known = it != kinds.end();
  return known ? it->second : Kind::Other;
}

}  // namespace

std::vector<std::string> supported_operators() { return kernel_names(); }

Plan::Plan() = default;
Plan::~Plan() = default;

// The steps of Plan::build, sharing the value ids handed out so far.
struct Plan::Builder {
  Plan& plan;
  Graph& graph;
  std::map<std::string, int> ids;
  std::set<int> available;
  /// What folded constants may take in all (the initialisers' bytes and kFoldingAllowance), and take.
  std::size_t fold_budget = kFoldingAllowance;
  std::size_t folded_bytes = 0;

  int id_of(const std::string& name) {
    auto [it, added] = ids.emplace(name, static_cast<int>(ids.size()));
    if (added) plan.constants_.emplace_back();
    return it->second;
  }

  bool readable(const std::string& name) const {
    return name.empty() || (ids.contains(name) && available.contains(ids.at(name)));
  }

  const Tensor* constant(int id) const {
    return id < 0 ? nullptr : plan.constants_[static_cast<std::size_t>(id)].get();
  }

  void add_initializers_and_inputs() {
    for (auto& [name, tensor] : graph.initializers) {
      fold_budget += tensor.size() * dtype_size(tensor.type());
      const int id = id_of(name);
      plan.constants_[static_cast<std::size_t>(id)] = std::make_shared<const Tensor>(std::move(tensor));
    }
    for (const auto& [name, id] : ids) available.insert(id);
    for (const ValueFact& input : graph.inputs) {
      const int id = id_of(input.name);
      plan.input_ids_.push_back(id);
      available.insert(id);
    }
    plan.inputs_ = graph.inputs;
    plan.outputs_ = graph.outputs;
  }

  // Orders the nodes so that every value is produced before it is read.
  std::vector<std::size_t> order_nodes() {
    std::vector<bool> placed(graph.nodes.size(), false);
    std::vector<std::size_t> order;
    bool progress = true;
    while (order.size() < graph.nodes.size() && progress) {
      progress = false;
      for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (placed[i]) continue;
        bool ready = true;
        for (const std::string& name : graph.nodes[i].inputs) {
          if (!readable(name)) ready = false;
        }
        if (!ready) continue;
        placed[i] = true;
        order.push_back(i);
        progress = true;
        for (const std::string& name : graph.nodes[i].outputs) {
          if (!name.empty()) available.insert(id_of(name));
        }
      }
    }
    if (order.size() < graph.nodes.size()) throw_unordered(placed);
    return order;
  }

  [[noreturn]] void throw_unordered(const std::vector<bool>& placed) const {
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
      if (placed[i]) continue;
      for (const std::string& name : graph.nodes[i].inputs) {
        if (!readable(name)) {
          throw OnnxError("node " + graph.nodes[i].name + " (" + op_name(graph.nodes[i]) + ") reads " + name +
                          ", which no node produces");
        }
      }
    }
    throw OnnxError("the graph has a cycle");
  }

  // What can be refused without running anything, for every node before any is folded: the operator
  // set, the outputs, each node's operator and the kinds of its attributes.
  void check_graph() const {
    if (graph.opset < kOldestOpset || graph.opset > kNewestOpset) {
      throw OnnxError("operator set version " + std::to_string(graph.opset) + " is not supported (the interpreter runs " +
                      std::to_string(kOldestOpset) + " to " + std::to_string(kNewestOpset) + ")");
    }
    if (graph.outputs.empty()) throw OnnxError("the graph has no outputs");
    for (const Node& node : graph.nodes) {
      if (find_kernel(node.domain, node.op_type) == nullptr) throw OnnxError("unsupported operator " + op_name(node));
      for (const auto& [name, attribute] : node.attributes) {
        bool known = false;
        const Attribute::Kind kind = expected_kind(name, known);
        if (known) node.attribute(name, kind);
      }
    }
  }

  // Runs a node whose inputs are all constant and keeps its outputs as constants; false when an output
  // would not fit in what folding may still take, leaving the node to run with the graph.
  bool fold(Step& step, Kernel kernel, const std::vector<const Tensor*>& constants) {
    const OpContext ctx{step.node, plan.opset_, *plan.pool_};
    const std::size_t left = fold_budget - std::min(fold_budget, folded_bytes);
    std::vector<Tensor> outputs;
    try {
      const TensorBudget budget(std::min(kMaxModelTensorBytes, left));
      outputs = kernel(ctx, constants);
    } catch (const TensorBudgetExceeded& error) {
      if (error.requested() <= kMaxModelTensorBytes) return false;
      throw OnnxError(step.node.label() + ": a constant of " + std::to_string(error.requested()) +
                      " bytes is larger than the " + std::to_string(kMaxModelTensorBytes >> 20) +
                      " MiB a tensor of a model may take");
    }
    for (std::size_t i = 0; i < step.outputs.size() && i < outputs.size(); ++i) {
      if (step.outputs[i] < 0) continue;
      // An output that shares an input's buffer (a reshape) takes nothing new.
      const bool shared = std::any_of(constants.begin(), constants.end(),
                                      [&](const Tensor* c) { return c != nullptr && c->raw() == outputs[i].raw(); });
      if (!shared) folded_bytes += outputs[i].size() * dtype_size(outputs[i].type());
      plan.constants_[static_cast<std::size_t>(step.outputs[i])] = std::make_shared<const Tensor>(std::move(outputs[i]));
    }
    return true;
  }

  // Folds the node into constants when all its inputs are constant and its outputs fit; otherwise
  // makes it a step of the plan.
  void add_node(Node& node) {
    const Kernel kernel = find_kernel(node.domain, node.op_type);
    Step step;
    bool constant_inputs = true;
    for (const std::string& name : node.inputs) {
      const int id = name.empty() ? -1 : ids.at(name);
      step.inputs.push_back(id);
      if (id >= 0 && plan.constants_[static_cast<std::size_t>(id)] == nullptr) constant_inputs = false;
    }
    for (const std::string& name : node.outputs) step.outputs.push_back(name.empty() ? -1 : id_of(name));
    step.node = std::move(node);
    std::vector<const Tensor*> constants;
    for (int id : step.inputs) constants.push_back(constant(id));
    if (constant_inputs && fold(step, kernel, constants)) return;
    step.node.prepared = prepare_node(step.node, constants);
    plan.steps_.push_back(std::move(step));
  }

  void add_outputs() {
    for (const ValueFact& output : graph.outputs) {
      if (!ids.contains(output.name)) throw OnnxError("graph output " + output.name + " is never produced");
      plan.output_ids_.push_back(ids.at(output.name));
    }
    plan.value_count_ = ids.size();
  }

  // Frees each computed value after the last step that reads it (outputs are kept).
  void schedule_releases() {
    std::vector<int> last_use(plan.value_count_, -1);
    for (std::size_t s = 0; s < plan.steps_.size(); ++s) {
      for (int id : plan.steps_[s].inputs) {
        if (id >= 0) last_use[static_cast<std::size_t>(id)] = static_cast<int>(s);
      }
    }
    for (int id : plan.output_ids_) last_use[static_cast<std::size_t>(id)] = -1;
    for (std::size_t id = 0; id < plan.value_count_; ++id) {
      if (last_use[id] >= 0 && plan.constants_[id] == nullptr) {
        plan.steps_[static_cast<std::size_t>(last_use[id])].release.push_back(static_cast<int>(id));
      }
    }
  }
};

std::shared_ptr<const Plan> Plan::build(Graph graph, unsigned threads) {
  auto plan = std::make_shared<Plan>();
  plan->opset_ = graph.opset;
  plan->pool_ = std::make_unique<ThreadPool>(pool::configured_threads(threads));
  Builder builder{*plan, graph, {}, {}};
  builder.check_graph();
  builder.add_initializers_and_inputs();
  for (std::size_t index : builder.order_nodes()) builder.add_node(graph.nodes[index]);
  builder.add_outputs();
  builder.schedule_releases();
  return plan;
}

std::vector<Tensor> Plan::run(std::vector<Tensor> inputs) const {
  if (inputs.size() != inputs_.size()) {
    throw OnnxError("Wrong number of inputs for model. Expected " + std::to_string(inputs_.size()) + " got " +
                    std::to_string(inputs.size()));
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs_[i].accepts(inputs[i])) {
      throw OnnxError("Input at index " + std::to_string(i) + " has incorrect dtype or shape (got " +
                      inputs[i].describe() + ", expected to match fact " + inputs_[i].describe() + ")");
    }
  }
  std::vector<std::shared_ptr<const Tensor>> values = constants_;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    values[static_cast<std::size_t>(input_ids_[i])] = std::make_shared<const Tensor>(std::move(inputs[i]));
  }
  std::vector<const Tensor*> args;
  for (const Step& step : steps_) {
    args.clear();
    for (int id : step.inputs) args.push_back(id < 0 ? nullptr : values[static_cast<std::size_t>(id)].get());
    const OpContext ctx{step.node, opset_, *pool_};
    std::vector<Tensor> outputs = find_kernel(step.node.domain, step.node.op_type)(ctx, args);
    for (std::size_t i = 0; i < step.outputs.size() && i < outputs.size(); ++i) {
      if (step.outputs[i] >= 0) {
        values[static_cast<std::size_t>(step.outputs[i])] = std::make_shared<const Tensor>(std::move(outputs[i]));
      }
    }
    for (int id : step.release) values[static_cast<std::size_t>(id)].reset();
  }
  std::vector<Tensor> result;
  for (int id : output_ids_) {
    const auto& value = values[static_cast<std::size_t>(id)];
    if (value == nullptr) throw OnnxError("a graph output was not computed");
    result.push_back(*value);
  }
  return result;
}

}  // namespace ploven::onnx
