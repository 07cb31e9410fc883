#pragma once
// The losses of the trainer, on libtorch tensors, all in f32 whatever the logits' type. Labels are
// [B, T] and aligned with the token ids (label t is the token at t); a position t is scored when t >= 1
// and its label is not kIgnoreIndex, by the logits at t - 1 (which predict the next token).

#include <ATen/ATen.h>

#include <vector>

namespace ploven::training::lib {

/// min(x, 0) - log(1 + exp(-|x|)), elementwise.
at::Tensor log_sigmoid(const at::Tensor& x);
/// x - log(1 - min(exp(x), 0.9999999)), elementwise (finite at x = 0).
at::Tensor log_odds(const at::Tensor& x);
/// (x - max) - log(sum(exp(x - max))) over the last dimension, in f32.
at::Tensor log_softmax_last(const at::Tensor& logits);

/// [B]: the summed log-probability of each row's scored tokens.
at::Tensor sequence_logprobs(const at::Tensor& logits, const at::Tensor& labels);
/// [B] f32: the number of scored positions of each row.
at::Tensor scored_token_count(const at::Tensor& labels);
/// Scalar: the mean negative log-likelihood over every scored position of the batch; a constant 0 (no
/// gradient) when nothing is scored.
at::Tensor masked_cross_entropy(const at::Tensor& logits, const at::Tensor& labels);

/// The DPO loss from policy and (detached) reference logits of the chosen and rejected halves.
at::Tensor dpo_loss(const at::Tensor& policy_chosen, const at::Tensor& chosen_labels, const at::Tensor& policy_rejected,
                    const at::Tensor& rejected_labels, const at::Tensor& reference_chosen,
                    const at::Tensor& reference_rejected, float beta);
/// The KTO loss; `desirable` is [B] (1 desirable, 0 undesirable).
at::Tensor kto_loss(const at::Tensor& policy, const at::Tensor& reference, const at::Tensor& labels,
                    const at::Tensor& desirable, float beta, float lambda_d, float lambda_u);
/// The ORPO loss: the chosen SFT loss plus lambda times the odds-ratio term.
at::Tensor orpo_loss(const at::Tensor& chosen, const at::Tensor& chosen_labels, const at::Tensor& rejected,
                     const at::Tensor& rejected_labels, float lambda_weight);
/// The SimPO loss: length-normalised log-probabilities with margin gamma.
at::Tensor simpo_loss(const at::Tensor& chosen, const at::Tensor& chosen_labels, const at::Tensor& rejected,
                      const at::Tensor& rejected_labels, float beta, float gamma);

/// The global L2 norm of the gradients of `variables` (those that have one), before clipping; when it is
/// above a positive finite `max_norm`, every such gradient is scaled by max_norm / norm.
float clip_grad_norm(std::vector<at::Tensor>& variables, float max_norm);

}  // namespace ploven::training::lib
