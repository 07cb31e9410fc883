#pragma once
// What the trainer asks of a model on libtorch: logits for token ids, and the variables it trains
// (named as in checkpoints and adapters).

#include <ATen/ATen.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "training/trainer.h"

namespace ploven::training::lib {

class CausalLm {
 public:
  virtual ~CausalLm() = default;
  /// ids [B, T] (any integer type) -> logits [B, T, V] in f32.
  virtual at::Tensor logits(const at::Tensor& ids) = 0;
  /// The trainable variables (leaf tensors that require gradients), in a fixed order.
  virtual std::vector<std::pair<std::string, at::Tensor>> trainable() = 0;
};

/// A trainer over an already built model (for tests and the benchmark): the objective of `setup`, no
/// reference model unless one is given.
std::unique_ptr<TrainerBackend> make_trainer(const TrainerSetup& setup);
void install_models(TrainerBackend& trainer, std::unique_ptr<CausalLm> model, std::unique_ptr<CausalLm> reference);

}  // namespace ploven::training::lib
