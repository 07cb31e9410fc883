// Hand-written cases of the coordinate operators (Trilu, CumSum, ScatterND, Einsum), of the Runtime's
// FusedMatMul, and the refusals of the fused attention operators: each attribute's effect on a small
// input worked out by hand, and the errors for bad attributes and shapes. Their agreement with ONNX
// Runtime on ONNX's own node models and on written ones is operators_test.cpp's.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>

#include "local/onnx/ops.h"
#include "local/onnx/tests/attributes.h"
#include "platform/core/thread_pool.h"

namespace ploven::local::onnx {
namespace {

/// Runs the kernel of `op` (domain "" or "com.microsoft") on `inputs` (null for an omitted one).
std::vector<Tensor> call(const std::string& op, std::map<std::string, Attribute> attributes,
                         std::vector<const Tensor*> inputs, std::size_t outputs = 1) {
  // Only the first colon splits the name: "com.microsoft:Attention" gives domain "com.microsoft"
  // and type "Attention", while "Trilu", with no colon, gets the empty domain.
  const std::size_t colon = op.find(':');
  Node node;
  node.domain = colon == std::string::npos ? "" : op.substr(0, colon);
  node.op_type = colon == std::string::npos ? op : op.substr(colon + 1);
  node.attributes = std::move(attributes);
  for (std::size_t i = 0; i < outputs; ++i) node.outputs.push_back("out" + std::to_string(i));
  // The context is built from this pool and the node, so both are locals that outlive the kernel
  // call; the result is returned by value.
  ThreadPool pool(2);
  const OpContext ctx{node, 18, pool};
  const Kernel kernel = find_kernel(node.domain, node.op_type);
  // A std::logic_error is not an OnnxError, so refusal() lets it through and a misspelt operator
  // name fails the test instead of passing for a refusal.
  if (kernel == nullptr) throw std::logic_error("no kernel " + op);
  return kernel(ctx, inputs);
}

/// The message of the OnnxError that `op` raises, or "" when it succeeds.
std::string refusal(const std::string& op, std::map<std::string, Attribute> attributes,
                    std::vector<const Tensor*> inputs) {
  // The outputs are dropped, since only the error matters. Exceptions other than OnnxError leave
  // this function and are reported by the test framework.
  try {
    call(op, std::move(attributes), std::move(inputs));
  } catch (const OnnxError& error) {
    return error.what();
  }
  // The empty string matches none of the expected messages, so a kernel that accepts a bad input
  // fails the comparison.
  return "";
}

// Copies the elements into a vector of their own, so it can be applied to call(...)[0], whose
// tensor is gone at the end of the statement.
template <class T>
std::vector<T> values(const Tensor& t) {
  return {t.values<T>().begin(), t.values<T>().end()};
}

// Shorthands for literal tensors: the shape first, then the elements with the last axis varying
// fastest.
Tensor floats(Shape shape, std::vector<float> v) { return Tensor::from<float>(std::move(shape), v); }
Tensor ints(Shape shape, std::vector<std::int64_t> v) { return Tensor::from<std::int64_t>(std::move(shape), v); }
Tensor one(std::int64_t v) { return Tensor::scalar<std::int64_t>(v); }

// With upper 1 an element stays where j - i >= k, with upper 0 where j - i <= k, and the rest
// become zero. For upper 1 and k 1 the element 12 at (1, 1) has j - i = 0 and is cleared, while 13
// at (1, 2) stays.
TEST(OnnxIndexOperators, TriluKeepsTheTriangleThatUpperAndKName) {
  // 3 x 4, element (i, j) = 10 i + j + 1
  const Tensor x = floats({3, 4}, {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24});
  struct Case {
    std::int64_t upper;
    // Empty means that the k input is omitted, which must act like k = 0.
    std::optional<std::int64_t> k;
    std::vector<float> want;
  };
  // Here j - i runs from -2 to 3, so upper with k 4 and lower with k -3 each lie one step outside
  // and clear everything. Lower with k -2 keeps just the 21 at (2, 0), and lower with k 2 clears
  // just the 4 at (0, 3).
  const Case cases[] = {
      {1, std::nullopt, {1, 2, 3, 4, 0, 12, 13, 14, 0, 0, 23, 24}},
      {1, 1, {0, 2, 3, 4, 0, 0, 13, 14, 0, 0, 0, 24}},
      {1, -1, {1, 2, 3, 4, 11, 12, 13, 14, 0, 22, 23, 24}},
      {1, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, std::nullopt, {1, 0, 0, 0, 11, 12, 0, 0, 21, 22, 23, 0}},
      {0, 2, {1, 2, 3, 0, 11, 12, 13, 14, 21, 22, 23, 24}},
      {0, -3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, -2, {0, 0, 0, 0, 0, 0, 0, 0, 21, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("upper " + std::to_string(c.upper) + " k " + (c.k ? std::to_string(*c.k) : "absent"));
    // Built even when k is absent, because the input list holds pointers and the tensor must live
    // through the call; the null below is what marks the omission.
    const Tensor k = one(c.k.value_or(0));
    const auto out = call("Trilu", {{"upper", int_attr(c.upper)}}, {&x, c.k ? &k : nullptr});
    EXPECT_EQ(out[0].shape(), x.shape());
    EXPECT_EQ(values<float>(out[0]), c.want);
  }
  // Every matrix of a batch, of any element type; the input is not changed.
  const Tensor batch = ints({2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  // The triangle is taken in the last two axes, so the element at (0, 1) of each matrix, 2 and
  // then 6, is cleared.
  EXPECT_EQ(values<std::int64_t>(call("Trilu", {{"upper", int_attr(0)}}, {&batch})[0]),
            (std::vector<std::int64_t>{1, 0, 3, 4, 5, 0, 7, 8}));
  EXPECT_EQ(values<std::int64_t>(batch), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  const Tensor row = floats({4}, {1, 2, 3, 4});
  const Tensor two_ks = ints({2}, {0, 1});
  // The value 1 would be a usable diagonal, so only the element type can cause the refusal.
  const Tensor float_k = Tensor::scalar<float>(1);
  EXPECT_EQ(refusal("Trilu", {}, {&row}), "Trilu: needs an input of rank 2 or more, got f32 [4]");
  EXPECT_EQ(refusal("Trilu", {{"upper", int_attr(2)}}, {&x}), "Trilu: upper must be 0 or 1, got 2");
  EXPECT_EQ(refusal("Trilu", {}, {&x, &two_ks}), "Trilu: k must be a single value, got i64 [2]");
  EXPECT_EQ(refusal("Trilu", {}, {&x, &float_k}), "Trilu: k must be i32 or i64, got f32");
  EXPECT_EQ(refusal("Trilu", {{"upper", string_attr("yes")}}, {&x}),
            "Trilu: attribute upper must be an int, not a string");
}

// Exclusive leaves the element itself out of its sum, and reverse sums from the far end. The row
// 1, 2, 3 gives 1, 3, 6 plainly, 0, 1, 3 exclusive, 6, 5, 3 reversed and 5, 3, 0 with both.
TEST(OnnxIndexOperators, CumSumRunsAlongItsAxisExclusiveAndReversed) {
  const Tensor x = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  // The axis comes in three accepted forms: an i64 scalar, an i64 vector of one element, and an
  // i32 scalar that counts from the end, where -1 means axis 1 of this rank 2 input.
  const Tensor axis1 = one(1), axis0 = ints({1}, {0}), last = Tensor::scalar<std::int32_t>(-1);
  struct Case {
    const Tensor* axis;
    std::int64_t exclusive, reverse;
    std::vector<float> want;
  };
  // Along axis 0 the sums run down the columns: exclusive and reversed, the first row receives the
  // row below it, 4, 5, 6, and the last row has nothing after it and becomes zeros.
  const Case cases[] = {
      {&axis1, 0, 0, {1, 3, 6, 4, 9, 15}}, {&axis1, 1, 0, {0, 1, 3, 0, 4, 9}}, {&axis1, 0, 1, {6, 5, 3, 15, 11, 6}},
      {&axis1, 1, 1, {5, 3, 0, 11, 6, 0}}, {&axis0, 0, 0, {1, 2, 3, 5, 7, 9}}, {&axis0, 1, 1, {4, 5, 6, 0, 0, 0}},
      {&last, 0, 0, {1, 3, 6, 4, 9, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("exclusive " + std::to_string(c.exclusive) + " reverse " + std::to_string(c.reverse));
    const auto out =
        call("CumSum", {{"exclusive", int_attr(c.exclusive)}, {"reverse", int_attr(c.reverse)}}, {&x, c.axis});
    EXPECT_EQ(out[0].shape(), x.shape());
    EXPECT_EQ(values<float>(out[0]), c.want);
  }
  // XLM-R's position ids: the running count of the tokens that are not padding, integers kept integers.
  const Tensor keep = Tensor::from<std::int32_t>({1, 5}, std::vector<std::int32_t>{1, 1, 1, 0, 0});
  EXPECT_EQ(values<std::int32_t>(call("CumSum", {}, {&keep, &axis1})[0]), (std::vector<std::int32_t>{1, 2, 3, 3, 3}));

  const Tensor axis2 = one(2), two_axes = ints({2}, {0, 1}), float_axis = Tensor::scalar<float>(0);
  // No elements are given because the type alone must be refused; the axis passed with it is valid
  // for rank 1.
  const Tensor flags(DType::Bool, {2});
  EXPECT_EQ(refusal("CumSum", {}, {&flags, &axis0}), "CumSum: needs a numeric input, got bool");
  EXPECT_EQ(refusal("CumSum", {}, {&x, &axis2}), "CumSum: axis 2 out of range for rank 2");
  EXPECT_EQ(refusal("CumSum", {}, {&x, &two_axes}), "CumSum: axis must be a single value, got i64 [2]");
  EXPECT_EQ(refusal("CumSum", {}, {&x, &float_axis}), "CumSum: axis must be i32 or i64, got f32");
  EXPECT_EQ(refusal("CumSum", {{"exclusive", int_attr(3)}}, {&x, &axis1}), "CumSum: exclusive must be 0 or 1, got 3");
  EXPECT_EQ(refusal("CumSum", {{"reverse", int_attr(-1)}}, {&x, &axis1}), "CumSum: reverse must be 0 or 1, got -1");
  // Inputs are counted from 0, so input 1 is the axis, which has no default.
  EXPECT_EQ(refusal("CumSum", {}, {&x}), "CumSum: missing input 1");
  const Tensor scalar = Tensor::scalar<float>(1);
  EXPECT_EQ(refusal("CumSum", {}, {&scalar, &axis1}), "CumSum: needs an input of rank 1 or more");
}

// The last dimension of the indices says how many leading axes of the data each coordinate fixes;
// the axes left over form the slice that one update fills. The updates' shape is thus the indices'
// shape without its last dimension, followed by the slice's shape.
TEST(OnnxIndexOperators, ScatterNDWritesSlicesAtTheirCoordinates) {
  // Whole elements of a vector (reduction none, as written and by default).
  const Tensor data = floats({8}, {1, 2, 3, 4, 5, 6, 7, 8});
  // Four coordinates of one axis each, out of order; -1 counts from the end and means element 7,
  // so the updates 9, 10, 11, 12 land at positions 4, 3, 1 and 7.
  const Tensor at = ints({4, 1}, {4, 3, 1, -1});
  const Tensor updates = floats({4}, {9, 10, 11, 12});
  for (const auto& attributes :
       {std::map<std::string, Attribute>{}, std::map<std::string, Attribute>{{"reduction", string_attr("none")}}}) {
    EXPECT_EQ(values<float>(call("ScatterND", attributes, {&data, &at, &updates})[0]),
              (std::vector<float>{1, 11, 3, 10, 9, 6, 7, 12}));
  }
  // The kernel must write to a copy: the reductions below start again from the same data.
  EXPECT_EQ(values<float>(data), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Each update is added to the element it addresses: 5 + 9, 4 + 10, 2 + 11 and 8 + 12.
  EXPECT_EQ(values<float>(call("ScatterND", {{"reduction", string_attr("add")}}, {&data, &at, &updates})[0]),
            (std::vector<float>{1, 13, 3, 14, 14, 6, 7, 20}));
  // Every update exceeds the element it meets, so the maximum gives the same result as
  // overwriting.
  EXPECT_EQ(values<float>(call("ScatterND", {{"reduction", string_attr("max")}}, {&data, &at, &updates})[0]),
            (std::vector<float>{1, 11, 3, 10, 9, 6, 7, 12}));

  // Rows of a matrix, and single elements of it.
  const Tensor matrix = ints({3, 2}, {1, 2, 3, 4, 5, 6});
  // One coordinate that fixes the row alone, so the update is a whole row of shape [1, 2].
  const Tensor rows = ints({1, 1}, {2});
  const Tensor row = ints({1, 2}, {-5, -6});
  EXPECT_EQ(values<std::int64_t>(call("ScatterND", {}, {&matrix, &rows, &row})[0]),
            (std::vector<std::int64_t>{1, 2, 3, 4, -5, -6}));
  // Each row is now a full (row, column) pair, so the slices are single elements: 20 goes to (0,
  // 1) and 30 to (1, 0).
  const Tensor cells = ints({2, 2}, {0, 1, 1, 0});
  const Tensor two = ints({2}, {20, 30});
  EXPECT_EQ(values<std::int64_t>(call("ScatterND", {}, {&matrix, &cells, &two})[0]),
            (std::vector<std::int64_t>{1, 20, 30, 4, 5, 6}));

  // Axis 0 has size 3 and accepts -3 to 2; 3 and -4 are the nearest values outside on either side.
  const Tensor far = ints({1, 1}, {3});
  const Tensor low = ints({1, 1}, {-4});
  const Tensor deep = ints({1, 3}, {0, 0, 0});
  // Index 0 is in range, so it is the type that is refused: indices must be i64, though Trilu's k
  // and CumSum's axis may also be i32.
  const Tensor narrow = Tensor::from<std::int32_t>({1, 1}, std::vector<std::int32_t>{0});
  const Tensor wrong_updates = ints({1, 3}, {1, 2, 3});
  const Tensor float_updates = floats({1, 2}, {1, 2});
  EXPECT_EQ(refusal("ScatterND", {}, {&matrix, &far, &row}), "ScatterND: index 3 out of range for axis 0 of size 3");
  EXPECT_EQ(refusal("ScatterND", {}, {&matrix, &low, &row}), "ScatterND: index -4 out of range for axis 0 of size 3");
  EXPECT_EQ(refusal("ScatterND", {}, {&matrix, &deep, &row}), "ScatterND: indices address 3 axes of data of rank 2");
  // The expected [1, 2] joins the single coordinate of the indices with the row width of the
  // matrix.
  EXPECT_EQ(refusal("ScatterND", {}, {&matrix, &rows, &wrong_updates}),
            "ScatterND: updates have shape [1, 3], expected [1, 2]");
  EXPECT_EQ(refusal("ScatterND", {}, {&matrix, &narrow, &row}), "ScatterND: indices must be i64, got i32");
  EXPECT_EQ(refusal("ScatterND", {}, {&matrix, &rows, &float_updates}), "ScatterND: updates are f32 but data is i64");
  EXPECT_EQ(refusal("ScatterND", {{"reduction", string_attr("average")}}, {&matrix, &rows, &row}),
            "ScatterND: unknown reduction \"average\" (none, add, mul, max or min)");
}

// Elements whose labels agree are multiplied, then summed over each label that the output does not
// name.
TEST(OnnxIndexOperators, EinsumSumsTheLabelsTheEquationLeavesOut) {
  const Tensor t = floats({3}, {0, 1, 2});
  const Tensor f = floats({2}, {1, 10});
  // the rotary embedding's outer product of positions and frequencies
  auto outer = call("Einsum", {{"equation", string_attr("i,j->ij")}}, {&t, &f});
  EXPECT_EQ(outer[0].shape(), (Shape{3, 2}));
  EXPECT_EQ(values<float>(outer[0]), (std::vector<float>{0, 0, 1, 10, 2, 20}));

  const Tensor a = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor b = floats({3, 2}, {1, 0, 0, 1, 1, 1});
  // implicit output: the labels seen once, in alphabetical order
  auto product = call("Einsum", {{"equation", string_attr("ij,jk")}}, {&a, &b});
  EXPECT_EQ(product[0].shape(), (Shape{2, 2}));
  // The label j occurs in both terms and is summed: the first row 1, 2, 3 against the columns 1,
  // 0, 1 and 0, 1, 1 gives 4 and 5.
  EXPECT_EQ(values<float>(product[0]), (std::vector<float>{4, 5, 10, 11}));
  // With no arrow the output is "ab", so the axes named "ba" swap places and the result is the
  // transpose.
  EXPECT_EQ(values<float>(call("Einsum", {{"equation", string_attr("ba")}}, {&a})[0]),
            (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // An arrow with nothing after it is an explicit empty output: all labels are summed, 1 + 2 + ...
  // + 6 = 21.
  EXPECT_EQ(values<float>(call("Einsum", {{"equation", string_attr("ij->")}}, {&a})[0]), (std::vector<float>{21}));
  // the ellipsis broadcasts: a [2, 2, 3] batch against one [3] vector
  const Tensor batch = floats({2, 1, 3}, {1, 2, 3, 4, 5, 6});
  // The ellipsis stands for the leading [2, 1] of the batch and for no axes of the vector. The
  // weights 0, 1, 2 give 0 + 2 + 6 = 8 and 0 + 5 + 12 = 17.
  EXPECT_EQ(values<float>(call("Einsum", {{"equation", string_attr("...j,j->...")}}, {&batch, &t})[0]),
            (std::vector<float>{8, 17}));
  const Tensor square = floats({2, 2}, {1, 2, 3, 4});
  // A label repeated within one term walks the diagonal, here 1 and 4.
  EXPECT_EQ(values<float>(call("Einsum", {{"equation", string_attr("ii->i")}}, {&square})[0]),
            (std::vector<float>{1, 4}));

  EXPECT_EQ(refusal("Einsum", {}, {&a}), "Einsum: needs an equation");
  EXPECT_EQ(refusal("Einsum", {{"equation", string_attr("ij,jk->ik")}}, {&a}),
            "Einsum: the equation has 2 terms for 1 inputs");
  EXPECT_EQ(refusal("Einsum", {{"equation", string_attr("ijk->i")}}, {&a}),
            "Einsum: input 0 has rank 2 but its term names 3 axes");
  // An ellipsis may stand for no axes, but the three letters beside it already exceed the rank of
  // 2.
  EXPECT_EQ(refusal("Einsum", {{"equation", string_attr("ijk...->i")}}, {&a}),
            "Einsum: input 0 has rank 2 but its term names 3 axes");
  // The label i is 2 long in the first input and 3 in the second.
  EXPECT_EQ(refusal("Einsum", {{"equation", string_attr("ij,ij->ij")}}, {&a, &b}), "Einsum: a label has sizes 2 and 3");
  EXPECT_EQ(refusal("Einsum", {{"equation", string_attr("i1->i")}}, {&a}),
            "Einsum: the equation holds '1', which is not a letter");
  EXPECT_EQ(refusal("Einsum", {{"equation", string_attr("ij->ik")}}, {&a}),
            "Einsum: the output names a label no input has");
  EXPECT_EQ(refusal("Einsum", {{"equation", string_attr("ij->ii")}}, {&a}), "Einsum: the output repeats a label");
  EXPECT_EQ(refusal("Einsum", {{"equation", string_attr("..i->i")}}, {&t}),
            "Einsum: malformed ellipsis in the equation");
}

// The input is one sequence of two positions with hidden size 4, and the 12 weight columns hold 4
// each for query, key and value. Most cases change one thing in this valid setup, so that the
// message can be tied to it.
TEST(OnnxIndexOperators, FusedAttentionRefusesWhatItDoesNotRun) {
  const Tensor x = floats({1, 2, 4}, std::vector<float>(8, 0.5F));
  const Tensor w = floats({4, 12}, std::vector<float>(48, 0.1F));
  const Tensor bias = floats({12}, std::vector<float>(12, 0));
  const Tensor mask = Tensor::from<std::int32_t>({1, 3}, std::vector<std::int32_t>{1, 1, 0});
  // One dimension is 0, so this tensor holds no elements; supplying it is refused all the same.
  const Tensor past = floats({2, 1, 2, 0, 2}, {});
  const auto heads = [](std::int64_t n) { return std::map<std::string, Attribute>{{"num_heads", int_attr(n)}}; };
  // An absent num_heads is read as 0 and refused as such.
  EXPECT_EQ(refusal("com.microsoft:Attention", {}, {&x, &w, &bias}),
            "com.microsoft:Attention: num_heads must be a positive number, got 0");
  EXPECT_EQ(refusal("com.microsoft:Attention", heads(3), {&x, &w, &bias}),
            "com.microsoft:Attention: the hidden sizes [4, 4, 4] do not divide into 3 heads");
  EXPECT_EQ(refusal("com.microsoft:Attention", heads(2), {&x, &w, &bias, &mask}),
            "com.microsoft:Attention: the mask has shape [1, 3]; expected [1], [2], [1, 2] or [1, 2, 2]");
  // The null keeps the mask's place, so that the past state arrives as input 4.
  EXPECT_EQ(refusal("com.microsoft:Attention", heads(2), {&x, &w, &bias, nullptr, &past}),
            "com.microsoft:Attention: past key and value state is not supported");
  auto rotary = heads(2);
  rotary["do_rotary"] = int_attr(1);
  EXPECT_EQ(refusal("com.microsoft:Attention", rotary, {&x, &w, &bias}),
            "com.microsoft:Attention: rotary embedding inside the operator is not supported");
  auto sizes = heads(2);
  // These do add up to 12, so a matching sum is not enough: the query size 4 and the key size 2
  // differ.
  sizes["qkv_hidden_sizes"] = ints_attr({4, 2, 6});
  EXPECT_EQ(refusal("com.microsoft:Attention", sizes, {&x, &w, &bias}),
            "com.microsoft:Attention: qkv_hidden_sizes [4, 2, 6] do not match the weights' 12 columns");
  // sizes whose sum would overflow
  sizes["qkv_hidden_sizes"].ints = {std::int64_t{1} << 62, std::int64_t{1} << 62, std::int64_t{1} << 62};
  EXPECT_EQ(refusal("com.microsoft:Attention", sizes, {&x, &w, &bias}),
            "com.microsoft:Attention: qkv_hidden_sizes [4611686018427387904, 4611686018427387904, "
            "4611686018427387904] do not match the weights' 12 columns");

  // With no mask every key weighs alike; equal values then come out unchanged.
  const auto out = call("com.microsoft:Attention", heads(2), {&x, &w, &bias});
  EXPECT_EQ(out[0].shape(), (Shape{1, 2, 4}));
  // Each projected value is 4 * 0.5 * 0.1 + 0 = 0.2, and averaging two equal values with weights
  // of one half keeps it. The comparison allows rounding, as 0.1 has no exact float.
  for (float v : values<float>(out[0])) EXPECT_FLOAT_EQ(v, 0.2F);

  auto scaled = heads(2);
  scaled["scale"] = float_attr(std::numeric_limits<float>::infinity());
  EXPECT_EQ(refusal("com.microsoft:MultiHeadAttention", scaled, {&x, &x, &x}),
            "com.microsoft:MultiHeadAttention: scale must be finite");
  EXPECT_EQ(
      refusal("com.microsoft:MultiHeadAttention", heads(2), {&x}),
      "com.microsoft:MultiHeadAttention: packed query, key and value are not supported: key and value must be given");
  // The key's last dimension is 2 where the query's is 4; the batch and sequence lengths agree.
  const Tensor short_key = floats({1, 2, 2}, {1, 2, 3, 4});
  EXPECT_EQ(refusal("com.microsoft:MultiHeadAttention", heads(2), {&x, &short_key, &x}),
            "com.microsoft:MultiHeadAttention: query [1, 2, 4], key [1, 2, 2] and value [1, 2, 4] do not match");
}

TEST(OnnxIndexOperators, FusedMatMulTransposesAndScales) {
  const Tensor a = floats({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor b = floats({2, 3}, {1, 0, 1, 0, 1, 0});
  // a b^T, scaled by 0.5: the scaled product of queries and keys
  const auto out = call("com.microsoft:FusedMatMul", {{"transB", int_attr(1)}, {"alpha", float_attr(0.5F)}}, {&a, &b});
  EXPECT_EQ(out[0].shape(), (Shape{2, 2}));
  // Before scaling the products are 1 + 3 = 4, 2, 4 + 6 = 10 and 5. Halves are exact in binary, so
  // plain equality holds.
  EXPECT_EQ(values<float>(out[0]), (std::vector<float>{2, 1, 5, 2.5}));
  const Tensor row = floats({3}, {1, 2, 3});
  EXPECT_EQ(refusal("com.microsoft:FusedMatMul", {{"transA", int_attr(1)}}, {&row, &b}),
            "com.microsoft:FusedMatMul: A must have rank 2 or more to be transposed, got f32 [3]");
  // As a plain product 3 columns would meet 2 rows, so this message also shows that the attribute
  // is checked before the shapes.
  EXPECT_EQ(refusal("com.microsoft:FusedMatMul", {{"transBatchB", int_attr(1)}}, {&a, &b}),
            "com.microsoft:FusedMatMul: transBatchA and transBatchB are not supported");
}

}  // namespace
}  // namespace ploven::local::onnx
