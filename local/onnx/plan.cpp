#include "local/onnx/plan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "local/onnx/ops.h"
#include "platform/core/thread_pool.h"
#include "platform/core/pool_policy.h"

namespace ploven::local::onnx {
namespace {

std::string op_name(const Node& node) { return node.domain.empty() ? node.op_type : node.domain + ":" + node.op_type; }

/// The versions of the default operator set whose operators the kernels follow.
constexpr std::int64_t kOldestOpset = 1;
constexpr std::int64_t kNewestOpset = 21;

/// What folding may add to the memory of a model beyond its initialisers: constants computed from the
/// graph's shape arithmetic are small, and those computed from the weights (a transposed matrix) are the
/// size of the weights. A node whose outputs do not fit is computed at every run instead.
constexpr std::size_t kFoldingAllowance = std::size_t{64} << 20;

/// The free buffers a plan keeps between the steps of its runs and from one run to the next: a few
/// times the largest intermediate value of a BERT-base batch of 32 x 128 tokens.
constexpr std::size_t kArenaCapacity = std::size_t{256} << 20;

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
    const OpContext ctx{step.node, plan.opset_, *plan.pool_, plan.separate_rounding_};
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

  // ---- fusion of the patterns exporters write for GELU, layer normalisation, bias-adds and attention ----
  // Each rewrite replaces a chain of steps by one whose kernel computes the same values in one pass. A
  // chain qualifies only when every value inside it is read by the chain alone and is no graph output;
  // the fused step takes the place of the chain's last step, where all its inputs are ready.

  struct Uses {
    std::vector<int> producer;             // step index by value id, -1 for none
    std::vector<std::vector<int>> readers;  // step indices by value id, once per read
    std::vector<bool> output;
  };

  Uses uses() const {
    Uses u;
    u.producer.assign(plan.value_count_, -1);
    u.readers.assign(plan.value_count_, {});
    u.output.assign(plan.value_count_, false);
    for (std::size_t s = 0; s < plan.steps_.size(); ++s) {
      for (int id : plan.steps_[s].inputs) {
        if (id >= 0) u.readers[static_cast<std::size_t>(id)].push_back(static_cast<int>(s));
      }
      for (int id : plan.steps_[s].outputs) {
        if (id >= 0) u.producer[static_cast<std::size_t>(id)] = static_cast<int>(s);
      }
    }
    for (int id : plan.output_ids_) u.output[static_cast<std::size_t>(id)] = true;
    return u;
  }

  static bool is_op(const Step& step, const char* op, std::size_t inputs) {
    return step.node.domain.empty() && step.node.op_type == op && step.inputs.size() == inputs &&
           std::all_of(step.inputs.begin(), step.inputs.end(), [](int id) { return id >= 0; });
  }

  /// The one step reading `id`, when `id` is an inner value of a chain: computed, read by one step
  /// exactly once, and no graph output. -1 otherwise.
  static int sole_reader(const Uses& u, int id) {
    if (id < 0 || u.output[static_cast<std::size_t>(id)]) return -1;
    const std::vector<int>& readers = u.readers[static_cast<std::size_t>(id)];
    return readers.size() == 1 ? readers[0] : -1;
  }

  /// The step's first output when it has exactly one.
  static int only_output(const Step& step) { return step.outputs.size() == 1 ? step.outputs[0] : -1; }

  /// A one-element f32 constant within `tolerance` (relative) of `value`.
  bool scalar_near(int id, double value, double tolerance = 0) const {
    const Tensor* t = constant(id);
    if (t == nullptr || t->type() != DType::Float || t->size() != 1) return false;
    const double v = t->data<float>()[0];
    return std::abs(v - value) <= tolerance * std::abs(value);
  }

  /// An f32 constant of rank 1: a per-channel scale or bias along the last axis.
  bool channel_vector(int id) const {
    const Tensor* t = constant(id);
    return t != nullptr && t->type() == DType::Float && t->rank() == 1;
  }

  /// For a commutative two-input step that reads `known`: the other input, or -1.
  static int other_input(const Step& step, int known) {
    if (step.inputs[0] == known) return step.inputs[1];
    if (step.inputs[1] == known) return step.inputs[0];
    return -1;
  }

  /// A mean over the last axis that keeps it: the axes as the attribute, or (opset 18) as a constant input.
  bool mean_over_last_axis(const Step& step) const {
    if (!step.node.domain.empty() || step.node.op_type != "ReduceMean" || step.outputs.size() != 1) return false;
    if (step.inputs.empty() || step.inputs[0] < 0 || step.node.int_or("keepdims", 1) != 1) return false;
    if (step.inputs.size() == 1) {
      const Attribute* axes = step.node.attribute("axes", Attribute::Kind::Ints);
      return axes != nullptr && axes->ints == std::vector<std::int64_t>{-1};
    }
    if (step.inputs.size() != 2 || step.node.attribute("axes") != nullptr) return false;
    const Tensor* axes = constant(step.inputs[1]);
    return axes != nullptr && axes->type() == DType::Int64 && axes->size() == 1 && axes->rank() == 1 &&
           axes->data<std::int64_t>()[0] == -1;
  }

  /// Replaces the steps `chain` (the last one last) by `fused`, which goes where the last one was.
  void replace(std::vector<int> chain, Step fused) {
    std::sort(chain.begin(), chain.end());
    fused.node.name = plan.steps_[static_cast<std::size_t>(chain.back())].node.name;
    plan.steps_[static_cast<std::size_t>(chain.back())] = std::move(fused);
    for (std::size_t i = chain.size() - 1; i-- > 0;) plan.steps_.erase(plan.steps_.begin() + chain[i]);
  }

  static Step fused_step(std::string domain, std::string op, std::vector<int> inputs, int output) {
    Step step;
    step.node.domain = std::move(domain);
    step.node.op_type = std::move(op);
    step.inputs = std::move(inputs);
    step.outputs = {output};
    return step;
  }

  // MatMul(a, W) then Add(., b), W a constant matrix packed at build time and b a constant vector of
  // its width: the product adds the bias as it stores each block.
  bool fuse_bias(const Uses& u, int s) {
    const Step& mm = plan.steps_[static_cast<std::size_t>(s)];
    if (!is_op(mm, "MatMul", 2) || mm.node.prepared == nullptr) return false;
    const int product = only_output(mm);
    const int add_index = sole_reader(u, product);
    if (add_index < 0) return false;
    const Step& add = plan.steps_[static_cast<std::size_t>(add_index)];
    if (!is_op(add, "Add", 2)) return false;
    const int bias = other_input(add, product);
    if (bias < 0 || bias == product || !channel_vector(bias)) return false;
    const Tensor& w = *constant(mm.inputs[1]);
    if (constant(bias)->size() != static_cast<std::size_t>(w.shape()[1])) return false;
    Step fused = fused_step("", "MatMul", {mm.inputs[0], mm.inputs[1], bias}, only_output(add));
    fused.node.prepared = prepare_matmul_with_bias(mm.node.prepared);
    if (fused.node.prepared == nullptr) return false;
    replace({s, add_index}, std::move(fused));
    return true;
  }

  /// A MatMul that fuse_bias gave its bias: its product leaves each block with the bias added.
  static bool is_matmul_with_bias(const Step& step) {
    return is_op(step, "MatMul", 3) && step.node.prepared != nullptr && step.outputs.size() == 1;
  }

  // MatMul(a, W) + b (fuse_bias's step), then the GELU (fuse_gelu's, or the graph's com.microsoft:Gelu):
  // each block of the product takes its GELU as it is stored, while it is in cache.
  bool fuse_matmul_gelu(const Uses& u, int s) {
    const Step& mm = plan.steps_[static_cast<std::size_t>(s)];
    if (!is_matmul_with_bias(mm)) return false;
    const int gelu_index = sole_reader(u, only_output(mm));
    if (gelu_index < 0) return false;
    const Step& gelu = plan.steps_[static_cast<std::size_t>(gelu_index)];
    if (gelu.node.domain != "com.microsoft" || gelu.node.op_type != "Gelu" || gelu.inputs.size() != 1 ||
        only_output(gelu) < 0) {
      return false;
    }
    Step fused = fused_step(kPlanDomain, "MatMulGelu", mm.inputs, only_output(gelu));
    fused.node.prepared = mm.node.prepared;
    replace({s, gelu_index}, std::move(fused));
    return true;
  }

  // MatMul(a, W) + b (fuse_bias's step), then Add(., r) of a computed r (the residual of an encoder's
  // layer): each block of the product takes r's elements as it is stored. The kernel leaves an r that
  // does not have the product's shape to the Add kernel.
  bool fuse_matmul_add(const Uses& u, int s) {
    const Step& mm = plan.steps_[static_cast<std::size_t>(s)];
    if (!is_matmul_with_bias(mm)) return false;
    const int product = only_output(mm);
    const int add_index = sole_reader(u, product);
    if (add_index < 0) return false;
    const Step& add = plan.steps_[static_cast<std::size_t>(add_index)];
    if (!is_op(add, "Add", 2) || only_output(add) < 0) return false;
    const int addend = other_input(add, product);
    if (addend < 0 || addend == product || constant(addend) != nullptr) return false;
    std::vector<int> inputs = mm.inputs;
    inputs.push_back(addend);
    Step fused = fused_step(kPlanDomain, "MatMulAdd", std::move(inputs), only_output(add));
    fused.node.prepared = mm.node.prepared;
    if (add.inputs[0] == addend) {
      Attribute first;
      first.kind = Attribute::Kind::Int;
      first.i = 1;
      fused.node.attributes.emplace(kResidualFirst, std::move(first));
    }
    replace({s, add_index}, std::move(fused));
    return true;
  }

  // x * 0.5 * (1 + erf(x / sqrt 2)) as Div, Erf, Add, Mul(x, .), Mul(., 0.5): one GELU.
  bool fuse_gelu(const Uses& u, int s) {
    const Step& div = plan.steps_[static_cast<std::size_t>(s)];
    if (!is_op(div, "Div", 2) || !scalar_near(div.inputs[1], std::sqrt(2.0), 1e-6)) return false;
    const int x = div.inputs[0];
    if (constant(x) != nullptr) return false;
    const int erf_index = sole_reader(u, only_output(div));
    if (erf_index < 0 || !is_op(plan.steps_[static_cast<std::size_t>(erf_index)], "Erf", 1)) return false;
    const int erf = only_output(plan.steps_[static_cast<std::size_t>(erf_index)]);
    const int add_index = sole_reader(u, erf);
    if (add_index < 0) return false;
    const Step& add = plan.steps_[static_cast<std::size_t>(add_index)];
    if (!is_op(add, "Add", 2) || !scalar_near(other_input(add, erf), 1.0)) return false;
    const int one_plus = only_output(add);
    const int mul_index = sole_reader(u, one_plus);
    if (mul_index < 0) return false;
    const Step& mul = plan.steps_[static_cast<std::size_t>(mul_index)];
    if (!is_op(mul, "Mul", 2) || other_input(mul, one_plus) != x) return false;
    const int half_index = sole_reader(u, only_output(mul));
    if (half_index < 0) return false;
    const Step& half = plan.steps_[static_cast<std::size_t>(half_index)];
    if (!is_op(half, "Mul", 2) || !scalar_near(other_input(half, only_output(mul)), 0.5)) return false;
    replace({s, erf_index, add_index, mul_index, half_index},
            fused_step("com.microsoft", "Gelu", {x}, only_output(half)));
    return true;
  }

  // (x - mean(x)) / sqrt(mean((x - mean(x))^2) + eps) * gamma + beta over the last axis, as ReduceMean,
  // Sub, Pow(., 2), ReduceMean, Add(., eps), Sqrt, Div, Mul(., gamma), Add(., beta): one
  // LayerNormalization.
  bool fuse_layer_norm(const Uses& u, int s) {
    const Step& mean = plan.steps_[static_cast<std::size_t>(s)];
    if (!mean_over_last_axis(mean)) return false;
    const int x = mean.inputs[0];
    const int mu = only_output(mean);
    const int sub_index = sole_reader(u, mu);
    if (sub_index < 0) return false;
    const Step& sub = plan.steps_[static_cast<std::size_t>(sub_index)];
    if (!is_op(sub, "Sub", 2) || sub.inputs[0] != x || sub.inputs[1] != mu) return false;
    const int centred = only_output(sub);
    if (centred < 0 || u.output[static_cast<std::size_t>(centred)]) return false;
    const std::vector<int>& readers = u.readers[static_cast<std::size_t>(centred)];
    if (readers.size() != 2) return false;
    int pow_index = -1, div_index = -1;
    for (int r : readers) {
      const Step& step = plan.steps_[static_cast<std::size_t>(r)];
      if (is_op(step, "Pow", 2) && step.inputs[0] == centred && scalar_near(step.inputs[1], 2.0)) pow_index = r;
      if (is_op(step, "Div", 2) && step.inputs[0] == centred) div_index = r;
    }
    if (pow_index < 0 || div_index < 0) return false;
    const int var_index = sole_reader(u, only_output(plan.steps_[static_cast<std::size_t>(pow_index)]));
    if (var_index < 0) return false;
    const Step& var = plan.steps_[static_cast<std::size_t>(var_index)];
    if (!mean_over_last_axis(var)) return false;
    const int eps_index = sole_reader(u, only_output(var));
    if (eps_index < 0) return false;
    const Step& eps = plan.steps_[static_cast<std::size_t>(eps_index)];
    if (!is_op(eps, "Add", 2)) return false;
    const int epsilon = other_input(eps, only_output(var));
    const Tensor* epsilon_value = constant(epsilon);
    if (epsilon_value == nullptr || epsilon_value->type() != DType::Float || epsilon_value->size() != 1 ||
        !(epsilon_value->data<float>()[0] >= 0)) {
      return false;
    }
    const int sqrt_index = sole_reader(u, only_output(eps));
    if (sqrt_index < 0 || !is_op(plan.steps_[static_cast<std::size_t>(sqrt_index)], "Sqrt", 1)) return false;
    const int root = only_output(plan.steps_[static_cast<std::size_t>(sqrt_index)]);
    if (sole_reader(u, root) != div_index || plan.steps_[static_cast<std::size_t>(div_index)].inputs[1] != root) {
      return false;
    }
    const int scale_index = sole_reader(u, only_output(plan.steps_[static_cast<std::size_t>(div_index)]));
    if (scale_index < 0) return false;
    const Step& scale = plan.steps_[static_cast<std::size_t>(scale_index)];
    if (!is_op(scale, "Mul", 2)) return false;
    const int gamma = other_input(scale, only_output(plan.steps_[static_cast<std::size_t>(div_index)]));
    if (!channel_vector(gamma)) return false;
    const int shift_index = sole_reader(u, only_output(scale));
    if (shift_index < 0) return false;
    const Step& shift = plan.steps_[static_cast<std::size_t>(shift_index)];
    if (!is_op(shift, "Add", 2)) return false;
    const int beta = other_input(shift, only_output(scale));
    if (!channel_vector(beta) || constant(beta)->size() != constant(gamma)->size()) return false;
    replace({s, sub_index, pow_index, var_index, eps_index, sqrt_index, div_index, scale_index, shift_index},
            layer_norm_step(x, gamma, beta, only_output(shift), epsilon_value->data<float>()[0]));
    return true;
  }

  /// A Softmax over the last axis, whatever the rank: its axis -1, or (from opset 13) by default.
  bool softmax_over_last_axis(const Step& step) const {
    if (!step.node.domain.empty() || step.node.op_type != "Softmax" || step.inputs.size() != 1 ||
        step.inputs[0] < 0 || step.outputs.size() != 1) {
      return false;
    }
    const Attribute* axis = step.node.attribute("axis", Attribute::Kind::Int);
    return axis != nullptr ? axis->i == -1 : plan.opset_ >= 13;
  }

  // The attention of exported encoders, MatMul(q, k), Div(., d), Add(., mask), Softmax over the last
  // axis, MatMul(., v), d a one-element constant: one step that keeps each head's scores in cache from
  // the first product to the second, where the chain writes and reads them four times over.
  bool fuse_attention(const Uses& u, int s) {
    const Step& scores = plan.steps_[static_cast<std::size_t>(s)];
    if (!is_op(scores, "MatMul", 2) || scores.node.prepared != nullptr) return false;
    const int div_index = sole_reader(u, only_output(scores));
    if (div_index < 0) return false;
    const Step& div = plan.steps_[static_cast<std::size_t>(div_index)];
    if (!is_op(div, "Div", 2) || div.inputs[0] != only_output(scores)) return false;
    const Tensor* divisor = constant(div.inputs[1]);
    if (divisor == nullptr || divisor->type() != DType::Float || divisor->size() != 1 || divisor->rank() > 4) {
      return false;
    }
    const int add_index = sole_reader(u, only_output(div));
    if (add_index < 0) return false;
    const Step& add = plan.steps_[static_cast<std::size_t>(add_index)];
    if (!is_op(add, "Add", 2)) return false;
    const int mask = other_input(add, only_output(div));
    if (mask < 0 || mask == only_output(div)) return false;
    const int softmax_index = sole_reader(u, only_output(add));
    if (softmax_index < 0 || !softmax_over_last_axis(plan.steps_[static_cast<std::size_t>(softmax_index)])) {
      return false;
    }
    const int probs = only_output(plan.steps_[static_cast<std::size_t>(softmax_index)]);
    const int context_index = sole_reader(u, probs);
    if (context_index < 0) return false;
    const Step& context = plan.steps_[static_cast<std::size_t>(context_index)];
    if (!is_op(context, "MatMul", 2) || context.inputs[0] != probs || context.node.prepared != nullptr) return false;
    Step fused = fused_step(kPlanDomain, "AttentionChain",
                            {scores.inputs[0], scores.inputs[1], div.inputs[1], mask, context.inputs[1]},
                            only_output(context));
    std::vector<int> chain{s, div_index, add_index, softmax_index, context_index};
    // The transposes that make the heads of q, k and v and the one that unmakes them, when the chain
    // alone reads them: the step reads and writes the heads where they lie side by side.
    const int q_index = heads_transpose(u, scores.inputs[0], s, {0, 2, 1, 3});
    const int k_index = heads_transpose(u, scores.inputs[1], s, {0, 2, 3, 1});
    const int v_index = heads_transpose(u, context.inputs[1], context_index, {0, 2, 1, 3});
    const int out_index = sole_reader(u, only_output(context));
    if (q_index >= 0 && k_index >= 0 && v_index >= 0 && out_index >= 0 &&
        is_transpose(plan.steps_[static_cast<std::size_t>(out_index)], {0, 2, 1, 3})) {
      fused.inputs[0] = plan.steps_[static_cast<std::size_t>(q_index)].inputs[0];
      fused.inputs[1] = plan.steps_[static_cast<std::size_t>(k_index)].inputs[0];
      fused.inputs[4] = plan.steps_[static_cast<std::size_t>(v_index)].inputs[0];
      fused.outputs = {only_output(plan.steps_[static_cast<std::size_t>(out_index)])};
      Attribute side;
      side.kind = Attribute::Kind::Int;
      side.i = 1;
      fused.node.attributes.emplace(kHeadsSideBySide, std::move(side));
      chain.insert(chain.end(), {q_index, k_index, v_index, out_index});
    }
    replace(std::move(chain), std::move(fused));
    return true;
  }

  static bool is_transpose(const Step& step, const std::vector<std::int64_t>& perm) {
    if (!is_op(step, "Transpose", 1) || step.outputs.size() != 1) return false;
    const Attribute* attribute = step.node.attribute("perm", Attribute::Kind::Ints);
    return attribute != nullptr && attribute->ints == perm;
  }

  /// The step making `id` by a Transpose of `perm`, when the step `reader` alone reads `id`; -1 otherwise.
  int heads_transpose(const Uses& u, int id, int reader, const std::vector<std::int64_t>& perm) const {
    if (sole_reader(u, id) != reader) return -1;
    const int producer = u.producer[static_cast<std::size_t>(id)];
    return producer >= 0 && is_transpose(plan.steps_[static_cast<std::size_t>(producer)], perm) ? producer : -1;
  }

  // One LayerNormalization over the last axis of `x` into `output`.
  static Step layer_norm_step(int x, int gamma, int beta, int output, float epsilon) {
    Step fused = fused_step("", "LayerNormalization", {x, gamma, beta}, output);
    Attribute axis;
    axis.kind = Attribute::Kind::Int;
    axis.i = -1;
    Attribute epsilon_attribute;
    epsilon_attribute.kind = Attribute::Kind::Float;
    epsilon_attribute.f = epsilon;
    fused.node.attributes.emplace("axis", std::move(axis));
    fused.node.attributes.emplace("epsilon", std::move(epsilon_attribute));
    return fused;
  }

  // The bias-add keeps every rounding; the GELU and the layer normalisation compute in another order,
  // which quantised graphs, rounding to the bit, do not get; nor do they get the products that finish
  // their blocks with a GELU or an addend (which come after the bias-add and the GELU are fused).
  void fuse() {
    using Rule = bool (Builder::*)(const Uses&, int);
    std::vector<Rule> rules{&Builder::fuse_bias};
    if (!plan.separate_rounding_) {
      rules.push_back(&Builder::fuse_gelu);
      rules.push_back(&Builder::fuse_layer_norm);
      rules.push_back(&Builder::fuse_attention);
      rules.push_back(&Builder::fuse_matmul_gelu);
      rules.push_back(&Builder::fuse_matmul_add);
    }
    for (Rule rule : rules) {
      Uses u = uses();
      for (int s = 0; s < static_cast<int>(plan.steps_.size());) {
        // A match removes the chain's steps: the use lists are recomputed before the next try.
        if ((this->*rule)(u, s)) {
          u = uses();
        } else {
          ++s;
        }
      }
    }
  }

  // The kernel of every step; each operator was checked against the kernels before any was folded, and
  // fusion makes steps of the plan's own kernels alone.
  void resolve_kernels() {
    for (Step& step : plan.steps_) {
      step.kernel = find_step_kernel(step.node.domain, step.node.op_type);
      if (step.kernel == nullptr) throw OnnxError("no kernel runs the step " + op_name(step.node));
    }
  }

  // Frees each computed value after the last step that reads it (outputs are kept), and marks the inputs
  // of a step that read such a value once: the step's kernel may write its output over them.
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
    for (Step& step : plan.steps_) {
      step.last_read.assign(step.inputs.size(), false);
      for (std::size_t i = 0; i < step.inputs.size(); ++i) {
        const int id = step.inputs[i];
        step.last_read[i] = id >= 0 && std::count(step.release.begin(), step.release.end(), id) == 1 &&
                            std::count(step.inputs.begin(), step.inputs.end(), id) == 1;
      }
    }
  }
};

std::shared_ptr<const Plan> Plan::build(Graph graph, unsigned threads) {
  auto plan = std::make_shared<Plan>();
  plan->opset_ = graph.opset;
  plan->pool_ = std::make_unique<ThreadPool>(pool::configured_threads(threads));
  plan->arena_ = std::make_shared<TensorArena>(kArenaCapacity);
  Builder builder{*plan, graph, {}, {}};
  builder.check_graph();
  plan->separate_rounding_ = std::any_of(graph.nodes.begin(), graph.nodes.end(), [](const Node& node) {
    static const std::set<std::string, std::less<>> quantising = {"DynamicQuantizeLinear", "QuantizeLinear",
                                                                   "MatMulInteger",         "QLinearMatMul",
                                                                   "DynamicQuantizeMatMul", "MatMulIntegerToFloat"};
    return quantising.contains(node.op_type);
  });
  builder.add_initializers_and_inputs();
  for (std::size_t index : builder.order_nodes()) builder.add_node(graph.nodes[index]);
  builder.add_outputs();
  builder.fuse();
  builder.schedule_releases();
  builder.resolve_kernels();
  return plan;
}

std::vector<std::string> Plan::step_operators() const {
  std::vector<std::string> names;
  for (const Step& step : steps_) names.push_back(op_name(step.node));
  return names;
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
  // The pool policy decides, run by run, how many of the pool's threads take part and whether its
  // workers spin between the steps; the run's rows are the elements of its largest input (the tokens
  // of a batch of token ids).
  std::uint64_t rows = 0;
  for (const Tensor& input : inputs) rows = std::max<std::uint64_t>(rows, input.size());
  const pool::Decision decision = pool::decide_now(pool_->threads(), 0, rows, pool::Steps::shared);
  pool_->configure(decision.threads, decision.spin ? pool::kIdleSpinMicroseconds : 0);
  const TensorArena::Scope arena(*arena_);
  // The inputs and computed values are tensors of this run's own (never const objects), which a step
  // may write over where they die; constants are shared by every run and are never written.
  std::vector<std::shared_ptr<const Tensor>> values = constants_;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    values[static_cast<std::size_t>(input_ids_[i])] = std::make_shared<Tensor>(std::move(inputs[i]));
  }
  std::vector<const Tensor*> args;
  std::vector<Tensor*> dying;
  for (const Step& step : steps_) {
    args.clear();
    dying.assign(step.inputs.size(), nullptr);
    for (std::size_t i = 0; i < step.inputs.size(); ++i) {
      const int id = step.inputs[i];
      const std::shared_ptr<const Tensor>* value = id < 0 ? nullptr : &values[static_cast<std::size_t>(id)];
      args.push_back(value == nullptr ? nullptr : value->get());
      if (step.last_read[i] && *value != nullptr && value->use_count() == 1) {
        dying[i] = const_cast<Tensor*>(value->get());
      }
    }
    const OpContext ctx{step.node, opset_, *pool_, separate_rounding_, dying};
    std::vector<Tensor> outputs = step.kernel(ctx, args);
    for (std::size_t i = 0; i < step.outputs.size() && i < outputs.size(); ++i) {
      if (step.outputs[i] >= 0) {
        values[static_cast<std::size_t>(step.outputs[i])] = std::make_shared<Tensor>(std::move(outputs[i]));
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

}  // namespace ploven::local::onnx
