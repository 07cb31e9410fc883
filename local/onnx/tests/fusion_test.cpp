// What the interpreter does for speed: the exported GELU, layer normalisation, bias-add and attention chains
// become one step each, only on their exact shape, with the values of the chain, and a product with its
// bias takes the GELU or the residual that follows it; the buffers a run reuses are
// never those of values still to be read; an element-wise step writes over an input that dies there and over
// nothing else; the vectorised exp, erf and tanh stay within a few ulp; and however a matrix product or a
// transpose is cut into tasks, it gives the same values.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <utility>

#include "local/onnx/model.h"
#include "local/onnx/ops_math.h"
#include "local/onnx/plan.h"
#include "local/onnx/tests/attributes.h"

namespace ploven::local::onnx {
namespace {

/// A graph written node by node, with f32 inputs of known shapes.
struct GraphWriter {
  Graph graph;

  GraphWriter() { graph.opset = 14; }

  void input(const std::string& name, Shape shape) {
    graph.inputs.push_back(ValueFact{name, DType::Float, shape});
  }
  void output(const std::string& name) { graph.outputs.push_back(ValueFact{name, DType::Float, std::nullopt}); }
  void constant(const std::string& name, Shape shape, std::vector<float> values) {
    graph.initializers[name] = Tensor::from<float>(std::move(shape), values);
  }
  void scalar(const std::string& name, float value) { constant(name, {}, {value}); }
  void node(const std::string& op, std::vector<std::string> inputs, const std::string& output,
            std::map<std::string, Attribute> attributes = {}) {
    Node n;
    n.op_type = op;
    n.name = output;
    n.inputs = std::move(inputs);
    n.outputs = {output};
    n.attributes = std::move(attributes);
    graph.nodes.push_back(std::move(n));
  }
};

std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0F, 1.5F);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

constexpr std::int64_t kRows = 8, kWidth = 24;

/// y = 0.5 * (x * (1 + erf(x / sqrt 2))), as exporters write it; `edit` changes it before it is planned.
Graph gelu_graph(const std::function<void(GraphWriter&)>& edit = {}) {
  GraphWriter w;
  w.input("x", {kRows, kWidth});
  w.scalar("sqrt2", std::sqrt(2.0F));
  w.scalar("one", 1.0F);
  w.scalar("half", 0.5F);
  w.node("Div", {"x", "sqrt2"}, "scaled");
  w.node("Erf", {"scaled"}, "erf");
  w.node("Add", {"erf", "one"}, "one_plus");
  w.node("Mul", {"x", "one_plus"}, "product");
  w.node("Mul", {"product", "half"}, "y");
  w.output("y");
  if (edit) edit(w);
  return std::move(w.graph);
}

/// (x - mean) / sqrt(mean((x - mean)^2) + eps) * gamma + beta over the last axis, as exporters write it.
Graph layer_norm_graph(const std::function<void(GraphWriter&)>& edit = {}) {
  GraphWriter w;
  w.input("x", {2, kRows, kWidth});
  w.scalar("two", 2.0F);
  w.scalar("eps", 1e-5F);
  w.constant("gamma", {kWidth}, random_values(kWidth, 3));
  w.constant("beta", {kWidth}, random_values(kWidth, 4));
  w.node("ReduceMean", {"x"}, "mean", {{"axes", ints_attr({-1})}});
  w.node("Sub", {"x", "mean"}, "centred");
  w.node("Pow", {"centred", "two"}, "squares");
  w.node("ReduceMean", {"squares"}, "var", {{"axes", ints_attr({-1})}});
  w.node("Add", {"var", "eps"}, "var_eps");
  w.node("Sqrt", {"var_eps"}, "root");
  w.node("Div", {"centred", "root"}, "normal");
  w.node("Mul", {"normal", "gamma"}, "scaled");
  w.node("Add", {"scaled", "beta"}, "y");
  w.output("y");
  if (edit) edit(w);
  return std::move(w.graph);
}

/// y = x W + b with W [kWidth, 16] and b [16] constants.
Graph bias_graph(const std::function<void(GraphWriter&)>& edit = {}) {
  GraphWriter w;
  w.input("x", {kRows, kWidth});
  w.constant("w", {kWidth, 16}, random_values(kWidth * 16, 5));
  w.constant("b", {16}, random_values(16, 6));
  w.node("MatMul", {"x", "w"}, "product");
  w.node("Add", {"product", "b"}, "y");
  w.output("y");
  if (edit) edit(w);
  return std::move(w.graph);
}

Node& node_of(GraphWriter& w, const std::string& output) {
  for (Node& n : w.graph.nodes) {
    if (n.outputs[0] == output) return n;
  }
  throw std::logic_error("no node writes " + output);
}

std::vector<float> run_values(const Graph& graph, const std::vector<float>& x) {
  const auto plan = Plan::build(graph, 2);
  const Tensor y = plan->run({Tensor::from<float>(*graph.inputs[0].shape, x)})[0];
  return std::vector<float>(y.values<float>().begin(), y.values<float>().end());
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

TEST(OnnxFusion, ExportedChainsBecomeOneStepWithTheSameValues) {
  struct Case {
    const char* name;
    Graph graph;
    const char* steps;
    std::function<double(const std::vector<float>&, std::size_t)> expected;  // element i of y for input x
  };
  const std::vector<float> gamma = random_values(kWidth, 3), beta = random_values(kWidth, 4);
  const std::vector<float> w = random_values(kWidth * 16, 5), b = random_values(16, 6);
  std::vector<Case> cases;
  cases.push_back({"gelu", gelu_graph(), "com.microsoft:Gelu", [](const std::vector<float>& x, std::size_t i) {
                     return 0.5 * x[i] * (1 + std::erf(x[i] / std::sqrt(2.0)));
                   }});
  cases.push_back({"layer norm", layer_norm_graph(), "LayerNormalization",
                   [&](const std::vector<float>& x, std::size_t i) {
                     const std::size_t row = i / kWidth, k = i % kWidth;
                     double mean = 0, var = 0;
                     for (std::int64_t j = 0; j < kWidth; ++j) mean += x[row * kWidth + j];
                     mean /= kWidth;
                     for (std::int64_t j = 0; j < kWidth; ++j) var += std::pow(x[row * kWidth + j] - mean, 2);
                     var /= kWidth;
                     return (x[i] - mean) / std::sqrt(var + 1e-5) * gamma[k] + beta[k];
                   }});
  cases.push_back({"bias", bias_graph(), "MatMul", [&](const std::vector<float>& x, std::size_t i) {
                     const std::size_t row = i / 16, col = i % 16;
                     double sum = b[col];
                     for (std::int64_t p = 0; p < kWidth; ++p) sum += double(x[row * kWidth + p]) * w[p * 16 + col];
                     return sum;
                   }});
  // Opset 18 gives the mean's axes as an input.
  cases.push_back({"layer norm, axes as input", layer_norm_graph([](GraphWriter& g) {
                     g.graph.opset = 18;
                     g.graph.initializers["last"] = Tensor::from<std::int64_t>({1}, std::vector<std::int64_t>{-1});
                     for (const char* mean : {"mean", "var"}) {
                       node_of(g, mean).attributes.clear();
                       node_of(g, mean).inputs.push_back("last");
                     }
                   }),
                   "LayerNormalization", cases[1].expected});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joined(Plan::build(c.graph, 2)->step_operators()), c.steps);
    const std::vector<float> x = random_values(element_count(*c.graph.inputs[0].shape), 7);
    const std::vector<float> y = run_values(c.graph, x);
    ASSERT_EQ(y.size(), c.name == std::string("bias") ? kRows * 16 : x.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double want = c.expected(x, i);
      ASSERT_NEAR(y[i], want, 1e-5 + 1e-5 * std::abs(want)) << "element " << i;
    }
  }
}

struct NearMiss {
  const char* name;
  Graph graph;
};

// Graphs one change away from a chain the interpreter fuses.
std::vector<NearMiss> near_misses() {
  return {
      {"gelu dividing by 2", gelu_graph([](GraphWriter& g) { g.scalar("sqrt2", 2.0F); })},
      {"gelu adding 2", gelu_graph([](GraphWriter& g) { g.scalar("one", 2.0F); })},
      {"gelu halving another value", gelu_graph([](GraphWriter& g) { g.scalar("half", 0.25F); })},
      {"gelu multiplying by the erf's input", gelu_graph([](GraphWriter& g) {
         node_of(g, "product").inputs = {"scaled", "one_plus"};
       })},
      {"gelu whose erf is an output", gelu_graph([](GraphWriter& g) { g.output("erf"); })},
      {"gelu whose erf is read elsewhere", gelu_graph([](GraphWriter& g) {
         g.node("Neg", {"erf"}, "other");
         g.output("other");
       })},
      {"gelu of a constant sqrt2 vector", gelu_graph([](GraphWriter& g) {
         g.constant("sqrt2", {2}, {std::sqrt(2.0F), std::sqrt(2.0F)});
         g.graph.inputs[0].shape = Shape{kRows, 2};
       })},
      {"layer norm over another axis", layer_norm_graph([](GraphWriter& g) {
         node_of(g, "var").attributes["axes"] = ints_attr({-2});
       })},
      {"layer norm without kept dimensions", layer_norm_graph([](GraphWriter& g) {
         node_of(g, "mean").attributes["keepdims"] = int_attr(0);
         g.graph.inputs[0].shape = Shape{kWidth, kWidth};
       })},
      {"layer norm cubing", layer_norm_graph([](GraphWriter& g) { g.scalar("two", 3.0F); })},
      {"layer norm with the mean minus x", layer_norm_graph([](GraphWriter& g) {
         node_of(g, "centred").inputs = {"mean", "x"};
       })},
      {"layer norm with a matrix of scales", layer_norm_graph([](GraphWriter& g) {
         g.constant("gamma", {1, kWidth}, random_values(kWidth, 3));
       })},
      {"layer norm with an input for its epsilon", layer_norm_graph([](GraphWriter& g) {
         g.graph.initializers.erase("eps");
         g.input("eps", {});
       })},
      {"layer norm whose centred value is an output", layer_norm_graph([](GraphWriter& g) { g.output("centred"); })},
      {"layer norm dividing another value", layer_norm_graph([](GraphWriter& g) {
         node_of(g, "normal").inputs = {"x", "root"};
       })},
      {"bias of another width", bias_graph([](GraphWriter& g) { g.constant("b", {1}, {2.0F}); })},
      {"bias as a matrix", bias_graph([](GraphWriter& g) { g.constant("b", {1, 16}, random_values(16, 6)); })},
      {"bias on a product that is an output", bias_graph([](GraphWriter& g) { g.output("product"); })},
      {"bias on a computed weight", bias_graph([](GraphWriter& g) {
         g.graph.initializers.erase("w");
         g.input("w", {kWidth, 16});
       })},
  };
}

TEST(OnnxFusion, NearMissesAreLeftAsTheyAre) {
  for (const NearMiss& c : near_misses()) {
    SCOPED_TRACE(c.name);
    const auto plan = Plan::build(c.graph, 2);
    const std::string steps = joined(plan->step_operators());
    for (const char* fused : {"Gelu", "LayerNormalization"}) EXPECT_EQ(steps.find(fused), std::string::npos) << steps;
    if (std::string(c.name).starts_with("bias")) {
      EXPECT_NE(steps.find("Add"), std::string::npos) << steps;
    }
    // What is left still runs.
    std::vector<Tensor> inputs;
    for (const ValueFact& fact : c.graph.inputs) {
      inputs.push_back(Tensor::from<float>(*fact.shape, random_values(element_count(*fact.shape), 9)));
    }
    EXPECT_NO_THROW((void)plan->run(inputs));
  }
}

/// softmax(q k / d + mask) v over the last axis, as exported encoders write attention: q [B, N, S, D],
/// k [B, N, D, L], v [B, N, L, Dv] and the mask inputs of the given shapes, d a constant.
Graph attention_graph(Shape q, Shape k, Shape v, Shape mask, const std::function<void(GraphWriter&)>& edit = {}) {
  GraphWriter w;
  w.input("q", std::move(q));
  w.input("k", std::move(k));
  w.input("v", std::move(v));
  w.input("mask", std::move(mask));
  w.scalar("d", std::sqrt(8.0F));
  w.node("MatMul", {"q", "k"}, "scores");
  w.node("Div", {"scores", "d"}, "scaled");
  w.node("Add", {"scaled", "mask"}, "masked");
  w.node("Softmax", {"masked"}, "probs", {{"axis", int_attr(-1)}});
  w.node("MatMul", {"probs", "v"}, "y");
  w.output("y");
  if (edit) edit(w);
  return std::move(w.graph);
}

/// The same attention with its heads made by transposes of inputs whose heads lie side by side, q
/// [B, S, N, D], k [B, L, N, D], v [B, L, N, Dv], and unmade by a transpose of the output: as BERT's
/// exporters write it. `q_perm` is the transpose that makes q's heads.
Graph side_by_side_graph(Shape q, Shape k, Shape v, Shape mask, std::vector<std::int64_t> q_perm,
                         const std::function<void(GraphWriter&)>& edit) {
  return attention_graph(std::move(q), std::move(k), std::move(v), std::move(mask), [&](GraphWriter& g) {
    g.graph.inputs[0].name = "qs";
    g.graph.inputs[1].name = "ks";
    g.graph.inputs[2].name = "vs";
    g.node("Transpose", {"qs"}, "q", {{"perm", ints_attr(q_perm)}});
    g.node("Transpose", {"ks"}, "k", {{"perm", ints_attr({0, 2, 3, 1})}});
    g.node("Transpose", {"vs"}, "v", {{"perm", ints_attr({0, 2, 1, 3})}});
    node_of(g, "y").outputs = {"heads"};
    g.node("Transpose", {"heads"}, "y", {{"perm", ints_attr({0, 2, 1, 3})}});
    if (edit) edit(g);
  });
}

std::vector<Tensor> attention_inputs(const Graph& graph) {
  std::vector<Tensor> inputs;
  unsigned seed = 21;
  for (const ValueFact& fact : graph.inputs) {
    std::vector<float> values = random_values(element_count(*fact.shape), seed++);
    // The mask as encoders make it: 0 where a key is attended, a large negative value elsewhere.
    if (fact.name == "mask") {
      for (float& x : values) x = x > 1.0F ? -10000.0F : 0.0F;
    }
    inputs.push_back(Tensor::from<float>(*fact.shape, values));
  }
  return inputs;
}

// The fused step gives the chain's values to the bit, against the same graph whose probabilities are
// also an output (so that nothing is fused): over partial blocks of rows and columns, every mask
// shape, the heads of one product cut into tasks, and shapes the fused pass hands back to the chain's
// kernels.
TEST(OnnxFusion, AttentionBecomesOneStepWithTheChainsValuesToTheBit) {
  struct Case {
    const char* name;
    std::function<Graph(const std::function<void(GraphWriter&)>&)> graph;  // with an edit made last
    const char* steps;
  };
  const auto heads_first = [](Shape q, Shape k, Shape v, Shape mask, std::function<void(GraphWriter&)> edit = {}) {
    return [=](const std::function<void(GraphWriter&)>& last) {
      return attention_graph(q, k, v, mask, [&](GraphWriter& g) {
        if (edit) edit(g);
        last(g);
      });
    };
  };
  const auto side_by_side = [](Shape q, Shape k, Shape v, Shape mask, std::vector<std::int64_t> q_perm) {
    return [=](const std::function<void(GraphWriter&)>& last) {
      return side_by_side_graph(q, k, v, mask, q_perm, last);
    };
  };
  const std::vector<Case> cases = {
      {"a mask per key", heads_first({2, 3, 13, 8}, {2, 3, 8, 17}, {2, 3, 17, 5}, {2, 1, 1, 17}),
       "ploven:AttentionChain"},
      {"one mask row", heads_first({2, 3, 13, 8}, {2, 3, 8, 17}, {2, 3, 17, 5}, {17}), "ploven:AttentionChain"},
      {"a mask per score, added first",
       heads_first({2, 3, 13, 8}, {2, 3, 8, 17}, {2, 3, 17, 5}, {2, 3, 13, 17},
                   [](GraphWriter& g) { node_of(g, "masked").inputs = {"mask", "scaled"}; }),
       "ploven:AttentionChain"},
      {"one head of many rows", heads_first({1, 1, 100, 16}, {1, 1, 16, 40}, {1, 1, 40, 32}, {1, 1, 1, 40}),
       "ploven:AttentionChain"},
      {"a key shared by the batch", heads_first({2, 3, 13, 8}, {1, 3, 8, 17}, {2, 3, 17, 5}, {2, 1, 1, 17}),
       "ploven:AttentionChain"},
      {"a mask widening the scores", heads_first({2, 3, 13, 8}, {2, 3, 8, 17}, {2, 3, 17, 5}, {4, 2, 3, 13, 17}),
       "ploven:AttentionChain"},
      {"heads side by side", side_by_side({2, 13, 3, 8}, {2, 17, 3, 8}, {2, 17, 3, 5}, {2, 1, 1, 17}, {0, 2, 1, 3}),
       "ploven:AttentionChain"},
      {"heads side by side, a key shared by the batch",
       side_by_side({2, 13, 3, 8}, {1, 17, 3, 8}, {2, 17, 3, 5}, {2, 1, 1, 17}, {0, 2, 1, 3}), "ploven:AttentionChain"},
      {"q made by another transpose",
       side_by_side({2, 3, 8, 13}, {2, 17, 3, 8}, {2, 17, 3, 5}, {2, 1, 1, 17}, {0, 1, 3, 2}),
       "Transpose Transpose Transpose ploven:AttentionChain Transpose"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph fused = c.graph([](GraphWriter&) {});
    const Graph chain = c.graph([](GraphWriter& g) { g.output("probs"); });
    const auto plan = Plan::build(fused, 4);
    EXPECT_EQ(joined(plan->step_operators()), c.steps);
    EXPECT_EQ(joined(Plan::build(chain, 4)->step_operators()).find("AttentionChain"), std::string::npos);
    const Tensor y = plan->run(attention_inputs(fused))[0];
    const Tensor want = Plan::build(chain, 4)->run(attention_inputs(chain))[0];
    ASSERT_EQ(y.shape(), want.shape());
    EXPECT_EQ(std::memcmp(y.data<float>(), want.data<float>(), y.size() * sizeof(float)), 0);
  }
}

TEST(OnnxFusion, AttentionNearMissesAreLeftAsTheyAre) {
  const Shape q{2, 3, 13, 8}, k{2, 3, 8, 17}, v{2, 3, 17, 5}, mask{2, 1, 1, 17};
  const std::vector<NearMiss> cases = {
      {"a divisor that is an input", attention_graph(q, k, v, mask, [](GraphWriter& g) {
         g.graph.initializers.erase("d");
         g.input("d", {});
       })},
      {"a softmax over another axis", attention_graph(q, k, v, mask, [](GraphWriter& g) {
         node_of(g, "probs").attributes["axis"] = int_attr(2);
       })},
      {"a softmax of the default axis of opset 12", attention_graph(q, k, v, mask, [](GraphWriter& g) {
         g.graph.opset = 12;
         node_of(g, "probs").attributes.clear();
       })},
      {"scores read elsewhere", attention_graph(q, k, v, mask, [](GraphWriter& g) {
         g.node("Neg", {"scores"}, "other");
         g.output("other");
       })},
      {"probabilities on the right", attention_graph(q, k, {2, 3, 5, 13}, mask, [](GraphWriter& g) {
         node_of(g, "y").inputs = {"v", "probs"};
       })},
  };
  for (const NearMiss& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = Plan::build(c.graph, 2);
    EXPECT_EQ(joined(plan->step_operators()).find("AttentionChain"), std::string::npos);
    EXPECT_NO_THROW((void)plan->run(attention_inputs(c.graph)));
  }
}

/// y = f(x W + b) for W [width, n] and b [n] constants, f as `finish` writes it on "biased" (the
/// product with its bias) into "y": as BERT's exporters write the up- and down-projections.
Graph projection_graph(Shape x, std::int64_t n, const std::function<void(GraphWriter&)>& finish) {
  GraphWriter w;
  const std::int64_t width = x.back();
  w.input("x", std::move(x));
  w.constant("w", {width, n}, random_values(static_cast<std::size_t>(width * n), 31));
  w.constant("b", {n}, random_values(static_cast<std::size_t>(n), 32));
  w.node("MatMul", {"x", "w"}, "product");
  w.node("Add", {"product", "b"}, "biased");
  finish(w);
  w.output("y");
  return std::move(w.graph);
}

/// The exported GELU of "biased" into "y".
void exported_gelu(GraphWriter& w) {
  w.scalar("sqrt2", std::sqrt(2.0F));
  w.scalar("one", 1.0F);
  w.scalar("half", 0.5F);
  w.node("Div", {"biased", "sqrt2"}, "scaled");
  w.node("Erf", {"scaled"}, "erf");
  w.node("Add", {"erf", "one"}, "one_plus");
  w.node("Mul", {"biased", "one_plus"}, "gelu_product");
  w.node("Mul", {"gelu_product", "half"}, "y");
}

/// "biased" plus the input "r" of `shape` (first when `first`) into "y": the residual of an encoder's layer.
std::function<void(GraphWriter&)> residual(Shape shape, bool first = false) {
  return [=](GraphWriter& w) {
    w.input("r", shape);
    w.node("Add", first ? std::vector<std::string>{"r", "biased"} : std::vector<std::string>{"biased", "r"}, "y");
  };
}

std::vector<Tensor> projection_inputs(const Graph& graph) {
  std::vector<Tensor> inputs;
  unsigned seed = 41;
  for (const ValueFact& fact : graph.inputs) {
    inputs.push_back(Tensor::from<float>(*fact.shape, random_values(element_count(*fact.shape), seed++)));
  }
  return inputs;
}

// A product that finishes each block with its GELU or its residual gives the values of the steps it
// stands for to the bit, against the same graph whose biased product is also an output (so that the
// product stays apart): over partial blocks of rows and of columns, batches of rows, one thread and
// several; an addend that only broadcasts to the product is added by the Add kernel.
TEST(OnnxFusion, ProjectionsFinishTheirBlocksWithTheValuesOfTheSeparateStepsToTheBit) {
  struct Case {
    const char* name;
    Graph graph;
    const char* steps;
  };
  std::vector<Case> cases;
  cases.push_back({"gelu", projection_graph({13, 24}, 40, exported_gelu), "ploven:MatMulGelu"});
  cases.push_back({"gelu of whole panels", projection_graph({2, 16, 24}, 64, exported_gelu), "ploven:MatMulGelu"});
  cases.push_back({"gelu of one column", projection_graph({2, 7, 24}, 1, exported_gelu), "ploven:MatMulGelu"});
  cases.push_back({"gelu of a vector", projection_graph({24}, 50, exported_gelu), "ploven:MatMulGelu"});
  cases.push_back({"the graph's own Gelu", projection_graph({13, 24}, 40, [](GraphWriter& w) {
                     w.node("Gelu", {"biased"}, "y");
                     w.graph.nodes.back().domain = "com.microsoft";
                   }),
                   "ploven:MatMulGelu"});
  cases.push_back({"residual", projection_graph({2, 13, 24}, 40, residual({2, 13, 40})), "ploven:MatMulAdd"});
  cases.push_back(
      {"residual added first", projection_graph({2, 13, 24}, 40, residual({2, 13, 40}, true)), "ploven:MatMulAdd"});
  cases.push_back({"residual of whole blocks", projection_graph({24, 24}, 64, residual({24, 64})), "ploven:MatMulAdd"});
  cases.push_back({"residual broadcast along the rows", projection_graph({13, 24}, 40, residual({1, 40})),
                   "ploven:MatMulAdd"});
  cases.push_back({"residual widening the product", projection_graph({13, 24}, 40, residual({3, 13, 40})),
                   "ploven:MatMulAdd"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph apart = c.graph;
    apart.outputs.push_back(ValueFact{"biased", DType::Float, std::nullopt});
    const std::vector<Tensor> inputs = projection_inputs(c.graph);
    for (unsigned threads : {1U, 4U}) {
      const auto plan = Plan::build(c.graph, threads);
      EXPECT_EQ(joined(plan->step_operators()), c.steps);
      const auto separate = Plan::build(apart, threads);
      EXPECT_EQ(joined(separate->step_operators()).find("ploven:"), std::string::npos);
      const Tensor y = plan->run(inputs)[0];
      const Tensor want = separate->run(inputs)[0];
      ASSERT_EQ(y.shape(), want.shape());
      EXPECT_EQ(std::memcmp(y.data<float>(), want.data<float>(), y.size() * sizeof(float)), 0);
    }
  }
}

TEST(OnnxFusion, ProjectionNearMissesKeepTheirSteps) {
  const std::vector<NearMiss> cases = {
      {"gelu of a product read elsewhere", projection_graph({13, 24}, 40, [](GraphWriter& w) {
         exported_gelu(w);
         w.node("Neg", {"biased"}, "other");
         w.output("other");
       })},
      {"gelu of a product without a bias", projection_graph({13, 24}, 40, [](GraphWriter& w) {
         exported_gelu(w);
         for (Node& n : w.graph.nodes) {
           for (std::string& input : n.inputs) {
             if (input == "biased") input = "product";
           }
         }
       })},
      {"the tanh form of GELU", projection_graph({13, 24}, 40, [](GraphWriter& w) {
         w.node("FastGelu", {"biased"}, "y");
         w.graph.nodes.back().domain = "com.microsoft";
       })},
      {"residual of a product that is an output", projection_graph({13, 24}, 40, [](GraphWriter& w) {
         residual({13, 40})(w);
         w.output("biased");
       })},
      {"residual of a product read elsewhere", projection_graph({13, 24}, 40, [](GraphWriter& w) {
         residual({13, 40})(w);
         w.node("Neg", {"biased"}, "other");
         w.output("other");
       })},
      {"a constant addend", projection_graph({13, 24}, 40, [](GraphWriter& w) {
         w.constant("c", {13, 40}, random_values(13 * 40, 33));
         w.node("Add", {"biased", "c"}, "y");
       })},
      {"the product added to itself", projection_graph({13, 24}, 40, [](GraphWriter& w) {
         w.node("Add", {"biased", "biased"}, "y");
       })},
      {"a residual subtracted", projection_graph({13, 24}, 40, [](GraphWriter& w) {
         w.input("r", {13, 40});
         w.node("Sub", {"biased", "r"}, "y");
       })},
  };
  for (const NearMiss& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = Plan::build(c.graph, 2);
    const std::string steps = joined(plan->step_operators());
    EXPECT_EQ(steps.find("MatMulGelu"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("MatMulAdd"), std::string::npos) << steps;
    EXPECT_NO_THROW((void)plan->run(projection_inputs(c.graph)));
  }
}

// The plan's own steps are not operators a graph may name.
TEST(OnnxFusion, AGraphCannotNameThePlansOwnSteps) {
  for (const char* op : {"AttentionChain", "MatMulGelu", "MatMulAdd"}) {
    SCOPED_TRACE(op);
    Graph graph = projection_graph({13, 24}, 40, [&](GraphWriter& w) {
      w.node(op, {"x", "w", "b"}, "y");
      w.graph.nodes.back().domain = "ploven";
    });
    EXPECT_THROW((void)Plan::build(graph, 2), OnnxError);
  }
}

// However the Gelu kernel's loop is cut into ranges (by the thread count, by where a block of a product
// ends), each value is the same: the vector loop and its remainder would round some differently.
TEST(OnnxVectorMath, TheGeluOfAValueIsTheSameWhereverItsSpanEnds) {
  std::vector<float> x(4096);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> values(-4.0F, 4.0F);
  for (float& v : x) v = values(rng);
  std::vector<float> whole(x.size()), pieces(x.size());
  ops::gelu_span(x.data(), whole.data(), x.size());
  for (std::size_t length : {1U, 5U, 15U, 17U, 31U, 40U}) {
    SCOPED_TRACE(length);
    for (std::size_t i = 0; i < x.size(); i += length) {
      ops::gelu_span(x.data() + i, pieces.data() + i, std::min(length, x.size() - i));
    }
    EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), x.size() * sizeof(float)), 0);
  }
}

TEST(OnnxFusion, QuantisedGraphsKeepTheirChains) {
  Graph graph = gelu_graph([](GraphWriter& g) {
    Node n;
    n.op_type = "DynamicQuantizeLinear";
    n.inputs = {"y"};
    n.outputs = {"q", "q_scale", "q_zero"};
    g.graph.nodes.push_back(std::move(n));
    g.graph.outputs = {ValueFact{"q_scale", DType::Float, std::nullopt}};
  });
  EXPECT_EQ(joined(Plan::build(graph, 2)->step_operators()), "Div Erf Add Mul Mul DynamicQuantizeLinear");
  // The bias-add keeps its rounding and is fused; the residual that follows it is not.
  Graph projection = projection_graph({13, 24}, 40, [](GraphWriter& w) {
    residual({13, 40})(w);
    Node n;
    n.op_type = "DynamicQuantizeLinear";
    n.inputs = {"y"};
    n.outputs = {"q", "q_scale", "q_zero"};
    w.graph.nodes.push_back(std::move(n));
  });
  projection.outputs.push_back(ValueFact{"q_scale", DType::Float, std::nullopt});
  EXPECT_EQ(joined(Plan::build(projection, 2)->step_operators()), "MatMul Add DynamicQuantizeLinear");
}

// The first value (64 KiB and more, so its buffer comes from the plan's arena) is read by the last step,
// after a run of steps whose values of the same size come and go.
TEST(OnnxArena, ABufferStillToBeReadIsNeverReused) {
  constexpr std::int64_t kSize = 1 << 15;
  GraphWriter w;
  w.input("x", {kSize});
  w.scalar("one", 1.0F);
  w.node("Add", {"x", "one"}, "early");
  std::string last = "x";
  for (int i = 0; i < 6; ++i) {
    const std::string next = "v" + std::to_string(i);
    w.node(i % 2 == 0 ? "Mul" : "Add", {last, "one"}, next);
    last = next;
  }
  w.node("Sub", {"early", last}, "y");
  w.output("y");
  w.output(last);
  const auto plan = Plan::build(w.graph, 2);
  std::vector<Tensor> kept;
  for (float base : {1.0F, 5.0F, -3.0F}) {
    std::vector<float> x(kSize);
    for (std::int64_t i = 0; i < kSize; ++i) x[i] = base + static_cast<float>(i % 7);
    std::vector<Tensor> out = plan->run({Tensor::from<float>({kSize}, x)});
    // (x + 1) - (((x * 1 + 1) * 1 + 1) * 1 + 1) = -2
    for (float v : out[0].values<float>()) ASSERT_EQ(v, -2.0F);
    for (std::int64_t i = 0; i < kSize; ++i) ASSERT_EQ(out[1].values<float>()[i], x[i] + 3.0F);
    kept.push_back(std::move(out[1]));
  }
  // The outputs handed out earlier are not the buffers of later runs.
  for (std::size_t r = 0; r < kept.size(); ++r) {
    const float base = std::array<float, 3>{1.0F, 5.0F, -3.0F}[r];
    for (std::int64_t i = 0; i < kSize; ++i) ASSERT_EQ(kept[r].values<float>()[i], base + (i % 7) + 3.0F);
  }
}

TEST(OnnxArena, BuffersComeBackOnlyWhenTheirLastTensorIsGoneAndWithinTheCapacity) {
  auto arena = std::make_shared<TensorArena>(std::size_t{1} << 20);
  const TensorArena::Scope scope(*arena);
  Tensor a = Tensor::uninitialized(DType::Float, {1 << 16});  // 256 KiB
  const std::byte* first = a.raw();
  Tensor shared = a;
  a = Tensor();
  EXPECT_EQ(arena->cached_bytes(), 0U);
  EXPECT_NE(Tensor::uninitialized(DType::Float, {1 << 16}).raw(), first);  // `shared` still holds it
  shared = Tensor();
  EXPECT_GE(arena->cached_bytes(), std::size_t{1} << 18);
  Tensor again = Tensor::uninitialized(DType::Float, {1 << 16});
  Tensor second = Tensor::uninitialized(DType::Float, {1 << 16});
  EXPECT_TRUE(again.raw() == first || second.raw() == first);
  // Free buffers beyond the capacity are freed, not kept.
  {
    std::vector<Tensor> many;
    for (int i = 0; i < 8; ++i) many.push_back(Tensor::uninitialized(DType::Float, {1 << 16}));
  }
  EXPECT_LE(arena->cached_bytes(), std::size_t{1} << 20);
  // Tensors that outlive their arena free their buffers themselves.
  Tensor survivor = Tensor::uninitialized(DType::Float, {1 << 16});
  arena.reset();
  survivor = Tensor();
}

struct InPlaceCase {
  const char* name;
  std::function<void(GraphWriter&)> write;  // reads "x" [kInPlaceRows, kInPlaceWidth], writes "y"
  bool in_place;                             // the output takes the buffer of the input "x"
};

constexpr std::int64_t kInPlaceRows = 64, kInPlaceWidth = 512;  // 128 KiB: a buffer of the plan's arena

// The operator `op` on "x", writing "y".
std::function<void(GraphWriter&)> unary(const char* op, std::map<std::string, Attribute> attributes = {}) {
  return [op, attributes](GraphWriter& w) { w.node(op, {"x"}, "y", attributes); };
}

// A com.microsoft operator on "x" and, where it names it, a "bias" row.
std::function<void(GraphWriter&)> contrib(const char* op, std::vector<std::string> inputs) {
  return [op, inputs](GraphWriter& w) {
    w.constant("bias", {kInPlaceWidth}, random_values(kInPlaceWidth, 11));
    w.node(op, inputs, "y");
    w.graph.nodes.back().domain = "com.microsoft";
  };
}

// The element-wise kernels, with whether each may write over its input "x".
std::vector<InPlaceCase> in_place_cases() {
  return {
      {"Tanh", unary("Tanh"), true},
      {"Exp", unary("Exp"), true},
      {"Erf", unary("Erf"), true},
      {"Neg", unary("Neg"), true},
      {"LeakyRelu", unary("LeakyRelu", {{"alpha", float_attr(0.2F)}}), true},
      {"Gelu", unary("Gelu"), true},
      {"Gelu tanh", unary("Gelu", {{"approximate", string_attr("tanh")}}), true},
      {"Softmax last axis", unary("Softmax"), true},
      {"Softmax first axis", unary("Softmax", {{"axis", int_attr(0)}}), true},
      {"LogSoftmax", unary("LogSoftmax"), false},
      {"Clip",
       [](GraphWriter& w) {
         w.scalar("low", -0.5F);
         w.scalar("high", 0.75F);
         w.node("Clip", {"x", "low", "high"}, "y");
       },
       true},
      {"Add of a row",
       [](GraphWriter& w) {
         w.constant("row", {kInPlaceWidth}, random_values(kInPlaceWidth, 12));
         w.node("Add", {"x", "row"}, "y");
       },
       true},
      {"Sub from a scalar",
       [](GraphWriter& w) {
         w.scalar("one", 1.0F);
         w.node("Sub", {"one", "x"}, "y");
       },
       true},
      {"Mul of x by itself", [](GraphWriter& w) { w.node("Mul", {"x", "x"}, "y"); }, false},
      {"Cast", unary("Cast", {{"to", int_attr(1)}}), false},
      {"Where",
       [](GraphWriter& w) {
         Tensor c(DType::Bool, {kInPlaceWidth});
         for (std::int64_t i = 0; i < kInPlaceWidth; ++i) c.data<bool>()[i] = i % 3 == 0;
         w.graph.initializers["c"] = c;
         w.scalar("zero", 0.0F);
         w.node("Where", {"c", "x", "zero"}, "y");
       },
       true},
      {"LayerNormalization",
       [](GraphWriter& w) {
         w.constant("gamma", {kInPlaceWidth}, random_values(kInPlaceWidth, 13));
         w.constant("beta", {kInPlaceWidth}, random_values(kInPlaceWidth, 14));
         w.node("LayerNormalization", {"x", "gamma", "beta"}, "y");
       },
       true},
      {"com.microsoft Gelu", contrib("Gelu", {"x"}), true},
      {"com.microsoft BiasGelu", contrib("BiasGelu", {"x", "bias"}), true},
      {"com.microsoft FastGelu", contrib("FastGelu", {"x", "bias"}), true},
      {"com.microsoft QuickGelu", contrib("QuickGelu", {"x"}), true},
  };
}

// Each kernel that writes over a dying input, and two that must not, on a run whose input the caller
// hands over (the step may write over it) and on one whose input the caller keeps (it may not): the
// same values both ways, the caller's tensor untouched, and the buffer taken over only where it may be.
TEST(OnnxInPlace, ElementWiseStepsWriteOverTheirDyingInputOnly) {
  const std::vector<float> values = random_values(kInPlaceRows * kInPlaceWidth, 10);
  for (const InPlaceCase& c : in_place_cases()) {
    SCOPED_TRACE(c.name);
    GraphWriter w;
    w.graph.opset = 20;
    w.input("x", {kInPlaceRows, kInPlaceWidth});
    w.output("y");
    c.write(w);
    const auto plan = Plan::build(w.graph, 2);
    const Tensor kept = Tensor::from<float>({kInPlaceRows, kInPlaceWidth}, values);
    const Tensor from_kept = plan->run({kept})[0];
    ASSERT_EQ(std::memcmp(kept.raw(), values.data(), values.size() * sizeof(float)), 0) << "the caller's input changed";
    std::vector<Tensor> given;
    given.push_back(Tensor::from<float>({kInPlaceRows, kInPlaceWidth}, values));
    const std::byte* given_buffer = std::as_const(given[0]).raw();
    const Tensor from_given = plan->run(std::move(given))[0];
    EXPECT_NE(from_kept.raw(), kept.raw());
    EXPECT_EQ(from_given.raw() == given_buffer, c.in_place);
    ASSERT_EQ(from_given.describe(), from_kept.describe());
    EXPECT_EQ(std::memcmp(from_given.raw(), from_kept.raw(), from_kept.size() * sizeof(float)), 0);
  }
}

// A value read again after a step is never written over by it, nor is a value that is also a graph
// output, however often the run repeats.
TEST(OnnxInPlace, ValuesStillToBeReadKeepTheirBuffers) {
  GraphWriter w;
  w.input("x", {kInPlaceRows, kInPlaceWidth});
  w.scalar("two", 2.0F);
  w.node("Tanh", {"x"}, "t");         // x is read again below
  w.node("Mul", {"t", "two"}, "u");   // t is a graph output
  w.node("Neg", {"u"}, "v");          // u dies here
  w.node("Add", {"v", "x"}, "y");     // v and x die here
  w.output("t");
  w.output("y");
  const auto plan = Plan::build(w.graph, 2);
  const std::vector<float> values = random_values(kInPlaceRows * kInPlaceWidth, 20);
  std::vector<float> tanh(values.size());
  ops::tanh_span(values.data(), tanh.data(), values.size());
  for (int round = 0; round < 3; ++round) {
    std::vector<Tensor> in;
    in.push_back(Tensor::from<float>({kInPlaceRows, kInPlaceWidth}, values));
    const std::vector<Tensor> out = plan->run(std::move(in));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float t = tanh[i];
      ASSERT_EQ(out[0].values<float>()[i], t) << i;
      ASSERT_EQ(out[1].values<float>()[i], -(t * 2.0F) + values[i]) << i;
    }
  }
}

/// |y - want| in units in the last place of `want` as an f32.
double ulps(float y, double want) {
  const double magnitude = std::max(std::abs(want), double(std::numeric_limits<float>::min()));
  const double ulp = std::ldexp(1.0, std::ilogb(static_cast<float>(magnitude)) - 23);
  return std::abs(double(y) - want) / ulp;
}

TEST(OnnxVectorMath, ExpAndErfStayWithinAFewUlp) {
  std::vector<float> x;
  for (float v = -87.0F; v <= 88.5F; v += 0.00731F) x.push_back(v);
  for (float v = 1e-30F; v < 1.0F; v *= 1.37F) {
    x.push_back(v);
    x.push_back(-v);
  }
  std::vector<float> y(x.size());
  ops::exp_span(x.data(), y.data(), x.size(), 0.0F);
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulps(y[i], std::exp(double(x[i]))));
  EXPECT_LE(worst, 2.0) << "exp";
  ops::erf_span(x.data(), y.data(), x.size());
  worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulps(y[i], std::erf(double(x[i]))));
  EXPECT_LE(worst, 3.0) << "erf";

  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> special{-inf, inf, nan, -100.0F, 100.0F, 0.0F, -0.0F};
  std::vector<float> e(special.size()), f(special.size());
  ops::exp_span(special.data(), e.data(), special.size(), 0.0F);
  ops::erf_span(special.data(), f.data(), special.size());
  EXPECT_EQ(e[0], 0.0F);
  EXPECT_EQ(e[1], inf);
  EXPECT_TRUE(std::isnan(e[2]));
  EXPECT_EQ(e[3], 0.0F);  // below the smallest normal float
  EXPECT_EQ(e[4], inf);
  EXPECT_EQ(e[5], 1.0F);
  EXPECT_EQ(f[0], -1.0F);
  EXPECT_EQ(f[1], 1.0F);
  EXPECT_TRUE(std::isnan(f[2]));
  EXPECT_EQ(f[3], -1.0F);
  EXPECT_EQ(f[4], 1.0F);
  EXPECT_EQ(f[5], 0.0F);
  EXPECT_TRUE(std::signbit(f[6]));
}

TEST(OnnxVectorMath, TanhAndTheTanhGeluStayWithinAFewUlp) {
  std::vector<float> x;
  for (float v = -12.0F; v <= 12.0F; v += 0.000731F) x.push_back(v);
  for (float v = 1e-30F; v < 1.0F; v *= 1.37F) {
    x.push_back(v);
    x.push_back(-v);
  }
  std::vector<float> y(x.size());
  ops::tanh_span(x.data(), y.data(), x.size());
  double worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulps(y[i], std::tanh(double(x[i]))));
  EXPECT_LE(worst, 3.0) << "tanh";
  ops::gelu_tanh_span(x.data(), y.data(), x.size());
  worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const double u = 0.7978845608028654 * (v + 0.044715 * v * v * v);
    // 0.5 v (1 + tanh u) written as v / (1 + e^-2u), which keeps its digits where tanh u is near -1.
    // Below -2 the result's relative error grows as the rounding of u in f32 is magnified by 2u; what
    // stays bounded is the error against the input's scale.
    const double want = v / (1 + std::exp(-2 * u));
    if (v >= -2) worst = std::max(worst, ulps(y[i], want));
    ASSERT_LE(std::abs(y[i] - want), 1e-6 * std::max(1.0, std::abs(v))) << x[i];
  }
  EXPECT_LE(worst, 8.0) << "tanh form of GELU";

  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> special{-inf, inf, nan, -100.0F, 100.0F, 0.0F, -0.0F};
  std::vector<float> t(special.size()), g(special.size());
  ops::tanh_span(special.data(), t.data(), special.size());
  ops::gelu_tanh_span(special.data(), g.data(), special.size());
  EXPECT_EQ(t[0], -1.0F);
  EXPECT_EQ(t[1], 1.0F);
  EXPECT_TRUE(std::isnan(t[2]));
  EXPECT_EQ(t[3], -1.0F);
  EXPECT_EQ(t[4], 1.0F);
  EXPECT_EQ(t[5], 0.0F);
  EXPECT_TRUE(std::signbit(t[6]));
  EXPECT_EQ(g[1], inf);
  EXPECT_TRUE(std::isnan(g[2]));
  EXPECT_EQ(g[3], 0.0F);
  EXPECT_EQ(g[4], 100.0F);
  EXPECT_EQ(g[5], 0.0F);
}

// The products are cut into blocks of rows and pairs of column panels, and a batch of products into
// tasks of whole products or of row ranges of one: every cut, a thread count of 1 or 8, must give each
// element the same sum, and that sum must be the product's.
TEST(OnnxProducts, EveryBlockingGivesTheProductOnAnyThreadCount) {
  struct Case {
    const char* name;
    Shape a, b;
    bool constant_b;  // with a bias: the packed weight of a linear layer
  };
  const std::vector<Case> cases = {
      {"one row", {1, 37}, {37, 40}, true},
      {"row tail and a lone partial panel", {13, 37}, {37, 5}, true},
      {"blocks, a row tail and a partial second panel", {3, 130, 37}, {37, 40}, true},
      {"no inner dimension", {13, 0}, {0, 40}, true},
      {"few products, split into row ranges", {3, 50, 20}, {3, 20, 33}, false},
      {"many products, one per task", {40, 7, 20}, {40, 20, 17}, false},
      {"broadcast batch", {2, 1, 25, 9}, {1, 3, 9, 18}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphWriter w;
    w.input("a", c.a);
    const std::size_t a_size = element_count(c.a), b_size = element_count(c.b);
    const std::vector<float> a = random_values(a_size, 11), b = random_values(b_size, 12);
    const auto n = static_cast<std::size_t>(c.b.back()), k = static_cast<std::size_t>(c.b[c.b.size() - 2]);
    std::vector<float> bias(n, 0.0F);
    if (c.constant_b) {
      w.constant("b", c.b, b);
      bias = random_values(n, 13);
      w.constant("bias", {c.b.back()}, bias);
      w.node("MatMul", {"a", "b"}, "product");
      w.node("Add", {"product", "bias"}, "y");
    } else {
      w.input("b", c.b);
      w.node("MatMul", {"a", "b"}, "y");
    }
    w.output("y");
    std::vector<Tensor> inputs{Tensor::from<float>(c.a, a)};
    if (!c.constant_b) inputs.push_back(Tensor::from<float>(c.b, b));
    const Tensor one = Plan::build(w.graph, 1)->run(inputs)[0];
    const Tensor eight = Plan::build(w.graph, 8)->run(inputs)[0];
    ASSERT_EQ(one.shape(), eight.shape());
    EXPECT_EQ(std::memcmp(one.raw(), eight.raw(), one.size() * sizeof(float)), 0);

    // The reference in double, batch by batch with numpy's broadcasting of the leading axes.
    const Shape& out = one.shape();
    const auto m = static_cast<std::size_t>(out[out.size() - 2]);
    const std::size_t products = one.size() / std::max<std::size_t>(m * n, 1);
    const auto offset = [&](const Shape& shape, std::size_t index, std::size_t matrix) {
      std::size_t result = 0, stride = 1, rest = index;
      for (std::size_t d = out.size() - 2; d-- > 0;) {
        const std::size_t dim = static_cast<std::size_t>(out[d]);
        const std::size_t i = rest % dim;
        rest /= dim;
        const std::ptrdiff_t own = static_cast<std::ptrdiff_t>(d) - static_cast<std::ptrdiff_t>(out.size() - shape.size());
        if (own >= 0) {
          const auto own_dim = static_cast<std::size_t>(shape[static_cast<std::size_t>(own)]);
          if (own_dim != 1) result += i * stride;
          stride *= own_dim;
        }
      }
      return result * matrix;
    };
    double worst = 0;
    for (std::size_t p = 0; p < products; ++p) {
      const float* pa = a.data() + (c.constant_b ? p * m * k : offset(c.a, p, m * k));
      const float* pb = b.data() + (c.constant_b ? 0 : offset(c.b, p, k * n));
      for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          double want = bias[j];
          for (std::size_t q = 0; q < k; ++q) want += double(pa[i * k + q]) * pb[q * n + j];
          worst = std::max(worst, std::abs(one.data<float>()[(p * m + i) * n + j] - want) / (1 + std::abs(want)));
        }
      }
    }
    EXPECT_LE(worst, 1e-5);
  }
}

// A large transpose is split between the threads by rows of its output: every element lands where the
// permutation puts it, for a last axis read in place or strided.
TEST(OnnxTranspose, ASplitTransposeMovesEveryElementWhereThePermutationPutsIt) {
  const Shape shape{8, 128, 6, 32};
  std::vector<float> x(element_count(shape));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
  for (const std::vector<std::int64_t>& perm : std::vector<std::vector<std::int64_t>>{
           {0, 2, 1, 3}, {0, 2, 3, 1}, {3, 2, 1, 0}, {1, 0, 3, 2}}) {
    GraphWriter w;
    w.input("x", shape);
    w.node("Transpose", {"x"}, "y", {{"perm", ints_attr(perm)}});
    w.output("y");
    const Tensor y = Plan::build(w.graph, 8)->run({Tensor::from<float>(shape, x)})[0];
    Shape want_shape;
    for (std::int64_t axis : perm) want_shape.push_back(shape[static_cast<std::size_t>(axis)]);
    ASSERT_EQ(y.shape(), want_shape);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      std::size_t rest = i, source = 0;
      std::array<std::size_t, 4> index{};
      for (std::size_t d = 4; d-- > 0;) {
        index[static_cast<std::size_t>(perm[d])] = rest % static_cast<std::size_t>(want_shape[d]);
        rest /= static_cast<std::size_t>(want_shape[d]);
      }
      for (std::size_t d = 0; d < 4; ++d) source = source * static_cast<std::size_t>(shape[d]) + index[d];
      wrong += y.data<float>()[i] != x[source];
    }
    EXPECT_EQ(wrong, 0U) << perm[0] << perm[1] << perm[2] << perm[3];
  }
}

}  // namespace
}  // namespace ploven::local::onnx
