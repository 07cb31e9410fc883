// The fused attention operators of ONNX Runtime's com.microsoft domain, which its transformer optimiser
// writes into encoder graphs: Attention (the input projected by one packed QKV weight) and
// MultiHeadAttention (projected query, key and value). Both compute softmax(scale * Q K^T + mask + bias) V
// per head; a masked position gets `mask_filter_value` added to its score, as the Runtime does.
// Past key/value state (decoding) and rotary embedding inside the operator are refused.

#include <cmath>
#include <limits>

#include "local/onnx/ops_common.h"

namespace ploven::local::onnx::ops {
namespace {

constexpr float kDefaultMaskFilter = -10000.0F;

struct Heads {
  std::size_t batch = 0, heads = 0, queries = 0, keys = 0, head = 0, value_head = 0;
};

const Tensor& float_arg(const OpContext& ctx, Inputs in, std::size_t index, const char* what) {
  const Tensor& t = arg(ctx, in, index);
  if (t.type() != DType::Float) fail(ctx, std::string(what) + " must be f32, got " + dtype_name(t.type()));
  return t;
}

std::size_t num_heads(const OpContext& ctx) {
  const std::int64_t n = ctx.node.int_or("num_heads", 0);
  if (n <= 0) fail(ctx, "num_heads must be a positive number, got " + std::to_string(n));
  return static_cast<std::size_t>(n);
}

/// What is added to the score of query q and key k of batch row b: `filter` for a masked position, 0
/// otherwise. The mask input comes in the Runtime's forms: key lengths [B], end and start positions [2B],
/// a 1/0 mask per key [B, L] or per query and key [B, S, L]; with `causal`, a key after its query is
/// masked as well (once more when the mask also masks it, as the Runtime adds both).
class Mask {
 public:
  Mask(const OpContext& ctx, const Tensor* mask, const Heads& h, bool causal, float filter)
      : h_(h), causal_(causal), filter_(filter) {
    if (mask == nullptr) return;
    if (mask->type() != DType::Int32 && mask->type() != DType::Int64) {
      fail(ctx, "the mask must be i32, got " + dtype_name(mask->type()));
    }
    const Shape& s = mask->shape();
    const auto B = static_cast<std::int64_t>(h.batch), S = static_cast<std::int64_t>(h.queries),
               L = static_cast<std::int64_t>(h.keys);
    if (s.size() == 1 && s[0] == B) {
      form_ = Form::Lengths;
    } else if (s.size() == 1 && s[0] == 2 * B) {
      form_ = Form::StartEnd;
    } else if (s.size() == 2 && s[0] == B && s[1] == L) {
      form_ = Form::PerKey;
    } else if (s.size() == 3 && s[0] == B && s[1] == S && s[2] == L) {
      form_ = Form::PerQuery;
    } else {
      fail(ctx, "the mask has shape " + shape_text(s) + "; expected [" + std::to_string(B) + "], [" +
                    std::to_string(2 * B) + "], [" + std::to_string(B) + ", " + std::to_string(L) + "] or [" +
                    std::to_string(B) + ", " + std::to_string(S) + ", " + std::to_string(L) + "]");
    }
    values_ = mask->as_int64();
  }

  bool empty() const noexcept { return form_ == Form::None && !causal_; }

  float operator()(std::size_t b, std::size_t q, std::size_t k) const {
    float add = causal_ && k > q ? filter_ : 0.0F;
    const auto key = static_cast<std::int64_t>(k);
    switch (form_) {
      case Form::None:
        break;
      case Form::Lengths:
        if (key >= values_[b]) add += filter_;
        break;
      case Form::StartEnd:
        if (key >= values_[b] || key < values_[h_.batch + b]) add += filter_;
        break;
      case Form::PerKey:
        if (values_[b * h_.keys + k] <= 0) add += filter_;
        break;
      case Form::PerQuery:
        if (values_[(b * h_.queries + q) * h_.keys + k] <= 0) add += filter_;
        break;
    }
    return add;
  }

 private:
  enum class Form { None, Lengths, StartEnd, PerKey, PerQuery };
  Heads h_;
  bool causal_;
  float filter_;
  Form form_ = Form::None;
  std::vector<std::int64_t> values_;
};

/// The attention bias input [B or 1, N, S, L], checked; null when absent.
const float* attention_bias(const OpContext& ctx, const Tensor* bias, const Heads& h, bool& per_batch) {
  if (bias == nullptr) return nullptr;
  if (bias->type() != DType::Float) fail(ctx, "the attention bias must be f32, got " + dtype_name(bias->type()));
  const Shape& s = bias->shape();
  const auto N = static_cast<std::int64_t>(h.heads), S = static_cast<std::int64_t>(h.queries),
             L = static_cast<std::int64_t>(h.keys);
  if (s.size() != 4 || (s[0] != 1 && s[0] != static_cast<std::int64_t>(h.batch)) || s[1] != N || s[2] != S ||
      s[3] != L) {
    fail(ctx, "the attention bias has shape " + shape_text(s) + "; expected [" + std::to_string(h.batch) + " or 1, " +
                  std::to_string(N) + ", " + std::to_string(S) + ", " + std::to_string(L) + "]");
  }
  per_batch = s[0] != 1;
  return bias->data<float>();
}

/// Reads element (b, n, t, d) of a head-split tensor kept as [B, T, row] with the heads side by side
/// from column `column` on, each `width` wide.
struct HeadView {
  const float* data;
  std::size_t rows;    // T
  std::size_t stride;  // elements per position
  std::size_t column;  // first column of head 0
  std::size_t width;   // per head
  const float* at(std::size_t b, std::size_t n, std::size_t t) const {
    return data + (b * rows + t) * stride + column + n * width;
  }
};

/// softmax(scale * q k^T + mask + bias) v for every batch row and head, into [B, S, N * value_head].
Tensor attend(const OpContext& ctx, const Heads& h, const HeadView& q, const HeadView& k, const HeadView& v,
              float scale, const Mask& mask, const float* bias, bool bias_per_batch) {
  Tensor out =
      Tensor::uninitialized(DType::Float, {static_cast<std::int64_t>(h.batch), static_cast<std::int64_t>(h.queries),
                                           static_cast<std::int64_t>(h.heads * h.value_head)});
  float* o = out.data<float>();
  const std::size_t out_row = h.heads * h.value_head;
  ctx.pool.parallel_for(h.batch * h.heads, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<float> scores(h.keys);
    for (std::size_t bn = begin; bn < end; ++bn) {
      const std::size_t b = bn / h.heads, n = bn % h.heads;
      for (std::size_t s = 0; s < h.queries; ++s) {
        const float* qs = q.at(b, n, s);
        float top = -std::numeric_limits<float>::infinity();
        for (std::size_t l = 0; l < h.keys; ++l) {
          const float* kl = k.at(b, n, l);
          float dot = 0;
          for (std::size_t d = 0; d < h.head; ++d) dot += qs[d] * kl[d];
          float score = dot * scale;
          if (!mask.empty()) score += mask(b, s, l);
          if (bias != nullptr) score += bias[(((bias_per_batch ? b : 0) * h.heads + n) * h.queries + s) * h.keys + l];
          scores[l] = score;
          top = std::max(top, score);
        }
        float sum = 0;
        for (std::size_t l = 0; l < h.keys; ++l) {
          scores[l] = std::exp(scores[l] - top);
          sum += scores[l];
        }
        float* dst = o + (b * h.queries + s) * out_row + n * h.value_head;
        std::fill(dst, dst + h.value_head, 0.0F);
        if (h.keys == 0) continue;
        const float inv = 1.0F / sum;
        for (std::size_t l = 0; l < h.keys; ++l) {
          const float w = scores[l] * inv;
          const float* vl = v.at(b, n, l);
          for (std::size_t d = 0; d < h.value_head; ++d) dst[d] += w * vl[d];
        }
      }
    }
  });
  return out;
}

/// A present key or value output: [B, N, T, width] from a head view.
Tensor present(const Heads& h, const HeadView& view, std::size_t width) {
  Tensor out =
      Tensor::uninitialized(DType::Float, {static_cast<std::int64_t>(h.batch), static_cast<std::int64_t>(h.heads),
                                           static_cast<std::int64_t>(view.rows), static_cast<std::int64_t>(width)});
  float* o = out.data<float>();
  for (std::size_t b = 0; b < h.batch; ++b) {
    for (std::size_t n = 0; n < h.heads; ++n) {
      for (std::size_t t = 0; t < view.rows; ++t) {
        const float* src = view.at(b, n, t);
        std::copy(src, src + width, o + ((b * h.heads + n) * view.rows + t) * width);
      }
    }
  }
  return out;
}

void refuse_past(const OpContext& ctx, Inputs in, std::size_t first) {
  for (std::size_t i = first; i < in.size(); ++i) {
    if (in[i] != nullptr) fail(ctx, "past key and value state is not supported");
  }
}

float scale_of(const OpContext& ctx, std::size_t head) {
  const float scale = ctx.node.float_or("scale", 0.0F);
  if (!std::isfinite(scale)) fail(ctx, "scale must be finite");
  return scale == 0.0F ? 1.0F / std::sqrt(static_cast<float>(head)) : scale;
}

bool causal_of(const OpContext& ctx) {
  const std::int64_t u = ctx.node.int_or("unidirectional", 0);
  if (u != 0 && u != 1) fail(ctx, "unidirectional must be 0 or 1, got " + std::to_string(u));
  return u != 0;
}

// The widths of the query, key and value projections among the weights' `total` columns: the node's
// qkv_hidden_sizes, or three equal thirds; queries and keys of one width, each a multiple of the heads.
std::vector<std::int64_t> qkv_hidden_sizes(const OpContext& ctx, std::size_t total, std::size_t heads) {
  std::vector<std::int64_t> sizes = ctx.node.ints_or("qkv_hidden_sizes", {});
  if (sizes.empty()) {
    if (total % 3 != 0) fail(ctx, "the weights' " + std::to_string(total) + " columns do not split in three");
    sizes.assign(3, static_cast<std::int64_t>(total / 3));
  }
  const auto fits = [total](std::int64_t size) { return size > 0 && static_cast<std::uint64_t>(size) <= total; };
  if (sizes.size() != 3 || !fits(sizes[0]) || sizes[1] != sizes[0] || !fits(sizes[2]) ||
      static_cast<std::size_t>(sizes[0] + sizes[1] + sizes[2]) != total) {
    fail(ctx,
         "qkv_hidden_sizes " + shape_text(sizes) + " do not match the weights' " + std::to_string(total) + " columns");
  }
  if (sizes[0] % static_cast<std::int64_t>(heads) != 0 || sizes[2] % static_cast<std::int64_t>(heads) != 0) {
    fail(ctx, "the hidden sizes " + shape_text(sizes) + " do not divide into " + std::to_string(heads) + " heads");
  }
  return sizes;
}

// Attention: input [B, S, in], weights [in, Dq + Dk + Dv], bias [Dq + Dk + Dv], mask, past, attention bias.
std::vector<Tensor> op_attention(const OpContext& ctx, Inputs in) {
  const Tensor& x = float_arg(ctx, in, 0, "the input");
  const Tensor& weights = float_arg(ctx, in, 1, "the weights");
  const Tensor* bias = optional_arg(in, 2);
  if (ctx.node.int_or("do_rotary", 0) != 0) fail(ctx, "rotary embedding inside the operator is not supported");
  if (optional_arg(in, 4) != nullptr || optional_arg(in, 6) != nullptr)
    fail(ctx, "past key and value state is not supported");
  const std::size_t heads = num_heads(ctx);
  if (x.rank() != 3) fail(ctx, "the input must be [batch, sequence, hidden], got " + x.describe());
  if (weights.rank() != 2 || weights.shape()[0] != x.shape()[2]) {
    fail(ctx, "the weights have shape " + shape_text(weights.shape()) + " for an input of " + shape_text(x.shape()));
  }
  const auto total = static_cast<std::size_t>(weights.shape()[1]);
  const std::vector<std::int64_t> sizes = qkv_hidden_sizes(ctx, total, heads);
  if (bias != nullptr &&
      (bias->type() != DType::Float || bias->rank() != 1 || static_cast<std::size_t>(bias->shape()[0]) != total)) {
    fail(ctx, "the bias must be f32 [" + std::to_string(total) + "], got " + bias->describe());
  }
  // One product for the three projections: [B, S, Dq + Dk + Dv].
  std::vector<const Tensor*> product_args{&x, &weights};
  Tensor qkv = find_kernel("", "MatMul")(ctx, product_args)[0];
  if (bias != nullptr) {
    std::vector<const Tensor*> add_args{&qkv, bias};
    qkv = find_kernel("", "Add")(ctx, add_args)[0];
  }
  Heads h;
  h.batch = static_cast<std::size_t>(x.shape()[0]);
  h.queries = h.keys = static_cast<std::size_t>(x.shape()[1]);
  h.heads = heads;
  h.head = static_cast<std::size_t>(sizes[0]) / heads;
  h.value_head = static_cast<std::size_t>(sizes[2]) / heads;
  const float* data = qkv.data<float>();
  const HeadView q{data, h.queries, total, 0, h.head};
  const HeadView k{data, h.keys, total, static_cast<std::size_t>(sizes[0]), h.head};
  const HeadView v{data, h.keys, total, static_cast<std::size_t>(sizes[0] + sizes[1]), h.value_head};
  const float filter = ctx.node.float_or("mask_filter_value", kDefaultMaskFilter);
  const Mask mask(ctx, optional_arg(in, 3), h, causal_of(ctx), filter);
  bool per_batch = false;
  const float* extra = attention_bias(ctx, optional_arg(in, 5), h, per_batch);
  std::vector<Tensor> outs{attend(ctx, h, q, k, v, scale_of(ctx, h.head), mask, extra, per_batch)};
  if (ctx.node.outputs.size() > 1 && !ctx.node.outputs[1].empty()) {
    if (h.head != h.value_head) fail(ctx, "a present state needs keys and values of one width");
    // [2, B, N, S, H]: the keys, then the values.
    Tensor keys = present(h, k, h.head), values = present(h, v, h.value_head);
    Shape shape = keys.shape();
    shape.insert(shape.begin(), 2);
    Tensor both = Tensor::uninitialized(DType::Float, shape);
    std::copy(keys.data<float>(), keys.data<float>() + keys.size(), both.data<float>());
    std::copy(values.data<float>(), values.data<float>() + values.size(), both.data<float>() + keys.size());
    outs.push_back(std::move(both));
  }
  return outs;
}

// MultiHeadAttention: query [B, S, D], key [B, L, D], value [B, L, Dv], bias [D + D + Dv], key padding
// mask, attention bias.
std::vector<Tensor> op_multi_head_attention(const OpContext& ctx, Inputs in) {
  const Tensor& query = float_arg(ctx, in, 0, "the query");
  if (optional_arg(in, 1) == nullptr || optional_arg(in, 2) == nullptr) {
    fail(ctx, "packed query, key and value are not supported: key and value must be given");
  }
  const Tensor& key = float_arg(ctx, in, 1, "the key");
  const Tensor& value = float_arg(ctx, in, 2, "the value");
  const Tensor* bias = optional_arg(in, 3);
  refuse_past(ctx, in, 6);
  const std::size_t heads = num_heads(ctx);
  if (query.rank() != 3 || key.rank() != 3 || value.rank() != 3) {
    fail(ctx, "query, key and value must be [batch, sequence, hidden], got " + query.describe() + ", " +
                  key.describe() + ", " + value.describe());
  }
  const Shape& qs = query.shape();
  const Shape& ks = key.shape();
  const Shape& vs = value.shape();
  if (ks[0] != qs[0] || vs[0] != qs[0] || ks[1] != vs[1] || ks[2] != qs[2]) {
    fail(ctx, "query " + shape_text(qs) + ", key " + shape_text(ks) + " and value " + shape_text(vs) + " do not match");
  }
  const auto width = static_cast<std::size_t>(qs[2]), value_width = static_cast<std::size_t>(vs[2]);
  if (width % heads != 0 || value_width % heads != 0) {
    fail(ctx, "hidden sizes " + std::to_string(width) + " and " + std::to_string(value_width) + " do not divide into " +
                  std::to_string(heads) + " heads");
  }
  Tensor q = query, k = key, v = value;
  if (bias != nullptr) {
    if (bias->type() != DType::Float || bias->rank() != 1 ||
        static_cast<std::size_t>(bias->shape()[0]) != 2 * width + value_width) {
      fail(ctx, "the bias must be f32 [" + std::to_string(2 * width + value_width) + "], got " + bias->describe());
    }
    auto add = [&](Tensor& t, std::size_t from, std::size_t count) {
      const float* b = bias->data<float>() + from;
      float* p = t.data<float>();
      for (std::size_t i = 0; i < t.size(); ++i) p[i] += b[i % count];
    };
    add(q, 0, width);
    add(k, width, width);
    add(v, 2 * width, value_width);
  }
  Heads h;
  h.batch = static_cast<std::size_t>(qs[0]);
  h.queries = static_cast<std::size_t>(qs[1]);
  h.keys = static_cast<std::size_t>(ks[1]);
  h.heads = heads;
  h.head = width / heads;
  h.value_head = value_width / heads;
  const HeadView qv{q.data<float>(), h.queries, width, 0, h.head};
  const HeadView kv{k.data<float>(), h.keys, width, 0, h.head};
  const HeadView vv{v.data<float>(), h.keys, value_width, 0, h.value_head};
  const float filter = ctx.node.float_or("mask_filter_value", kDefaultMaskFilter);
  const Mask mask(ctx, optional_arg(in, 4), h, causal_of(ctx), filter);
  bool per_batch = false;
  const float* extra = attention_bias(ctx, optional_arg(in, 5), h, per_batch);
  std::vector<Tensor> outs{attend(ctx, h, qv, kv, vv, scale_of(ctx, h.head), mask, extra, per_batch)};
  if (ctx.node.outputs.size() > 1) outs.push_back(present(h, kv, h.head));
  if (ctx.node.outputs.size() > 2) outs.push_back(present(h, vv, h.value_head));
  return outs;
}

}  // namespace

void register_attention(Registry& r) {
  r["com.microsoft:Attention"] = op_attention;
  r["com.microsoft:MultiHeadAttention"] = op_multi_head_attention;
}

}  // namespace ploven::local::onnx::ops
