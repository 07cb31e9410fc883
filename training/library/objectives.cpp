/*
 * Turns logits and aligned labels into scalar losses, and rescales gradients once a backward pass
 * has filled them. The losses rest on scored_logprobs, which shifts labels against logits, masks
 * ignored positions and gives log-probabilities per token; the preference losses sum or average
 * these per row before comparing rows. No state is kept between calls.
 */
#include "training/library/objectives.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace ploven::training::lib {

namespace {

constexpr std::int64_t kIgnore = -100;

void require_rank3(const at::Tensor& logits) {
  if (logits.dim() != 3) {
    throw std::runtime_error("unexpected rank, expected: 3, got: " + std::to_string(logits.dim()) + " (logits)");
  }
}

/// The log-probabilities of the scored positions ([B, T-1], 0 elsewhere) and their mask.
std::pair<at::Tensor, at::Tensor> scored_logprobs(const at::Tensor& logits, const at::Tensor& labels) {
  require_rank3(logits);
  const std::int64_t t = logits.size(1);
  // Labels lose their first column and logits their last: with T = 4, labels 1..3 pair with logits
  // 0..2.
  at::Tensor next = labels.to(at::kLong).slice(1, 1, t);
  at::Tensor keep = next.ne(kIgnore);
  // gather rejects negative indices, so ignored labels point at token 0 and the mask cancels what
  // is picked there.
  at::Tensor safe = next.masked_fill(keep.logical_not(), 0);
  at::Tensor lp = log_softmax_last(logits.slice(1, 0, t - 1));
  at::Tensor picked = lp.gather(2, safe.unsqueeze(-1)).squeeze(-1);
  at::Tensor mask = keep.to(at::kFloat);
  return {picked * mask, mask};
}

/// Mean log-probability per row (divided by 1 where nothing is scored) and the row count.
std::pair<at::Tensor, at::Tensor> mean_logprobs(const at::Tensor& logits, const at::Tensor& labels) {
  at::Tensor sum = sequence_logprobs(logits, labels);
  at::Tensor n = scored_token_count(labels);
  // An unscored row gives 0 / 1 = 0 instead of 0 / 0 = NaN; callers use n to leave it out.
  at::Tensor mean = sum / at::where(n.gt(0), n, at::ones_like(n));
  return {mean, n};
}

}  // namespace

// The exponent is never positive, so nothing overflows: x = -1000 gives -1000, where the direct
// formula gives -inf.
at::Tensor log_sigmoid(const at::Tensor& x) { return at::clamp_max(x, 0) - at::log1p(at::exp(-x.abs())); }

at::Tensor log_odds(const at::Tensor& x) { return x - at::log(1.0 - at::clamp_max(at::exp(x), 0.9999999)); }

at::Tensor log_softmax_last(const at::Tensor& logits) {
  at::Tensor x = logits.to(at::kFloat);
  // Shifting by the maximum keeps exp at or below 1. The shift cancels out of the result, so it
  // needs no gradient.
  at::Tensor max = std::get<0>(x.max(-1, true)).detach();
  at::Tensor shifted = x - max;
  return shifted - shifted.exp().sum(-1, true).log();
}

at::Tensor sequence_logprobs(const at::Tensor& logits, const at::Tensor& labels) {
  return scored_logprobs(logits, labels).first.sum(1);
}

// Must keep the same shift and ignore rule as scored_logprobs, or the means would divide by the
// wrong count.
at::Tensor scored_token_count(const at::Tensor& labels) {
  const std::int64_t t = labels.size(1);
  return labels.to(at::kLong).slice(1, 1, t).ne(kIgnore).to(at::kFloat).sum(1);
}

at::Tensor masked_cross_entropy(const at::Tensor& logits, const at::Tensor& labels) {
  auto [picked, mask] = scored_logprobs(logits, labels);
  const float count = mask.sum().item<float>();
  // Returns before the division by a zero count.
  if (count <= 0) return at::zeros({}, logits.options().dtype(at::kFloat));
  return (-picked).sum() * (1.0F / count);
}

at::Tensor dpo_loss(const at::Tensor& policy_chosen, const at::Tensor& chosen_labels, const at::Tensor& policy_rejected,
                    const at::Tensor& rejected_labels, const at::Tensor& reference_chosen,
                    const at::Tensor& reference_rejected, float beta) {
  at::Tensor pc = sequence_logprobs(policy_chosen, chosen_labels);
  at::Tensor pr = sequence_logprobs(policy_rejected, rejected_labels);
  at::Tensor rc = sequence_logprobs(reference_chosen, chosen_labels);
  at::Tensor rr = sequence_logprobs(reference_rejected, rejected_labels);
  // Equal policy and reference give h = 0 and a loss of log 2, about 0.693, whatever beta is.
  at::Tensor h = (pc - rc) - (pr - rr);
  return (-lib::log_sigmoid(h * static_cast<double>(beta))).mean();
}

at::Tensor kto_loss(const at::Tensor& policy, const at::Tensor& reference, const at::Tensor& labels,
                    const at::Tensor& desirable, float beta, float lambda_d, float lambda_u) {
  at::Tensor r = sequence_logprobs(policy, labels) - sequence_logprobs(reference, labels);
  at::Tensor y = desirable.to(at::kFloat);
  const double b = beta;
  // With y at 1 or 0, one of the two terms vanishes for each row; the undesirable term flips the
  // sign of r.
  at::Tensor good = y * static_cast<double>(lambda_d) * -lib::log_sigmoid(r * b);
  at::Tensor bad = (1.0 - y) * static_cast<double>(lambda_u) * -lib::log_sigmoid(r * -b);
  return (good + bad).mean();
}

at::Tensor orpo_loss(const at::Tensor& chosen, const at::Tensor& chosen_labels, const at::Tensor& rejected,
                     const at::Tensor& rejected_labels, float lambda_weight) {
  require_rank3(chosen);
  at::Tensor sft = masked_cross_entropy(chosen, chosen_labels);
  auto [ac, nc] = mean_logprobs(chosen, chosen_labels);
  auto [ar, nr] = mean_logprobs(rejected, rejected_labels);
  at::Tensor m = (nc.gt(0) & nr.gt(0)).to(at::kFloat);
  // Masked pairs still count in the mean: one masked pair of four leaves three terms divided by 4.
  at::Tensor odds = (-lib::log_sigmoid(log_odds(ac) - log_odds(ar)) * m).mean();
  return sft + odds * static_cast<double>(lambda_weight);
}

at::Tensor simpo_loss(const at::Tensor& chosen, const at::Tensor& chosen_labels, const at::Tensor& rejected,
                      const at::Tensor& rejected_labels, float beta, float gamma) {
  auto [ac, nc] = mean_logprobs(chosen, chosen_labels);
  auto [ar, nr] = mean_logprobs(rejected, rejected_labels);
  at::Tensor m = (nc.gt(0) & nr.gt(0)).to(at::kFloat);
  // Equal means with gamma 0.5 and beta 2 give -log_sigmoid(-1), about 1.313.
  return (-lib::log_sigmoid((ac - ar - static_cast<double>(gamma)) * static_cast<double>(beta)) * m).mean();
}

float clip_grad_norm(std::vector<at::Tensor>& variables, float max_norm) {
  double total = 0;
  for (const at::Tensor& variable : variables) {
    const at::Tensor& g = variable.grad();
    if (g.defined()) total += g.to(at::kFloat).pow(2).sum().item<double>();
  }
  const float norm = static_cast<float>(std::sqrt(total));
  // A zero, negative or non-finite max_norm turns clipping off, and the norm is still measured and
  // returned.
  if (norm == 0 || !(std::isfinite(max_norm) && max_norm > 0) || norm <= max_norm) return norm;
  // Norm 5 with max_norm 1 scales each gradient by 0.2.
  const double scale = static_cast<double>(max_norm) / static_cast<double>(norm);
  for (at::Tensor& variable : variables) {
    if (variable.grad().defined()) variable.mutable_grad().mul_(scale);
  }
  return norm;
}

}  // namespace ploven::training::lib
