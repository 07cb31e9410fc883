// The trainer on libtorch: the step frame shared by every objective (learning rate from the schedule,
// forward passes, the loss, backpropagation into gradients accumulated over gradient_accumulation_steps
// micro-steps, then clipping and one AdamW update).

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>

#include <cmath>
#include <limits>

#include "local/torch/entry.h"
#include "training/library/causal_lm.h"
#include "training/library/model.h"
#include "training/library/objectives.h"

namespace ploven::training::lib {

namespace {

// Widens the ids to 64 bits and lays them out row by row: with rows 2 and width 3, elements 0 to 2
// form row 0 and 3 to 5 row 1. view throws when the element count is not rows times width.
at::Tensor ids_tensor(const TokenBatch& batch) {
  std::vector<std::int64_t> ids(batch.input_ids.begin(), batch.input_ids.end());
  return at::tensor(ids, at::kLong).view({static_cast<std::int64_t>(batch.rows), static_cast<std::int64_t>(batch.width)});
}

at::Tensor labels_tensor(const TokenBatch& batch) {
  return at::tensor(batch.labels, at::kLong).view({static_cast<std::int64_t>(batch.rows), static_cast<std::int64_t>(batch.width)});
}

// The label variables() puts on each view. A newly used scalar type needs its own case, since the
// default answers f32.
std::string dtype_name(at::ScalarType type) {
  switch (type) {
    case at::kFloat: return "f32";
    case at::kBFloat16: return "bf16";
    case at::kHalf: return "f16";
    case at::kDouble: return "f64";
    case at::kLong: return "i64";
    case at::kInt: return "i32";
    case at::kShort: return "i16";
    case at::kByte: return "u8";
    default: return "f32";
  }
}

/// A decoder of the model library with the store of its trainable variables.
class ArchLm final : public CausalLm {
 public:
  // The cast lets the losses work in f32 even when the weights are bf16; gradients still flow back
  // through it.
  at::Tensor logits(const at::Tensor& ids) override { return model->forward(ids).to(at::kFloat); }
  std::vector<std::pair<std::string, at::Tensor>> trainable() override { return store.named_variables(); }
  lib::VarStore store;
  std::unique_ptr<lib::ArchModel> model;
};

/// The frozen reference: logits without gradient recording, nothing to train.
class ReferenceLm final : public CausalLm {
 public:
  at::Tensor logits(const at::Tensor& ids) override { return model->forward_detached(ids).to(at::kFloat); }
  std::vector<std::pair<std::string, at::Tensor>> trainable() override { return {}; }
  std::shared_ptr<const lib::ArchModel> model;
};

// AdamW state of one variable: the running averages of its gradient and of its squared gradient.
// Both stay undefined until update() first sees a gradient for that variable.
struct Moments {
  at::Tensor m;
  at::Tensor v;
};

// Holds the models, the trainable variables and the optimizer state between calls. load() or
// install() must come before a step; each step_ method checks the state, then hands its loss to
// frame() as a closure.
class Trainer final : public TrainerBackend {
 public:
  explicit Trainer(TrainerSetup setup)
      : setup_(std::move(setup)),
        schedule_(LrSchedule::from_config(setup_.config.scheduler, setup_.config.max_steps,
                                          setup_.config.optim.learning_rate)) {}

  // Builds both models completely before install() takes them, so a failed load leaves the models
  // already in place untouched.
  void load(const ModelFiles& base, const std::optional<ModelFiles>& reference) override {
    const Objective objective = setup_.objective.objective;
    const at::ScalarType dtype = lib::weight_dtype(setup_.config.mixed_precision == MixedPrecision::Bf16);
    const at::Device device(at::kCPU);
    auto policy = std::make_unique<ArchLm>();
    if (objective == Objective::FullFineTune) {
      policy->model = lib::load_full_model(base, setup_.config.lora, dtype, device, policy->store);
      // The count comes from the filled store, so the limit can only be checked after loading; a
      // model over it is dropped before install().
      check_full_finetune_size(lib::count_trainable_params(policy->store));
    } else {
      policy->model = lib::load_lora_model(base, setup_.config.lora, dtype, device, policy->store);
    }
    std::unique_ptr<CausalLm> frozen;
    if (objective == Objective::Dpo || objective == Objective::Kto) {
      auto ref = std::make_unique<ReferenceLm>();
      // Without separate reference files the base model itself is the frozen reference.
      ref->model = lib::load_reference_model(reference ? *reference : base, setup_.config.lora, dtype, device);
      frozen = std::move(ref);
    }
    install(std::move(policy), std::move(frozen));
  }

  // Moments are matched to variables by index, so they are cleared with the old list; kept ones
  // would be applied to unrelated tensors. The update count restarts with them, because bias
  // correction assumes moments that began at zero.
  void install(std::unique_ptr<CausalLm> model, std::unique_ptr<CausalLm> reference) {
    model_ = std::move(model);
    reference_ = std::move(reference);
    // These are handles that share storage with the model's tensors, which is how the in-place
    // writes of update() reach the model.
    variables_ = model_->trainable();
    moments_.clear();
    updates_ = 0;
  }

  bool loaded() const override {
    const Objective o = setup_.objective.objective;
    return model_ && ((o != Objective::Dpo && o != Objective::Kto) || reference_);
  }

  float step_sft(const SftBatch& batch) override {
    if (!model_) throw TrainError::invalid_config("Trainer::step requires a loaded model — call load_base_model first");
    // The forward pass runs inside the closure, so that frame() turns its libtorch exceptions into
    // TrainError.
    return frame([&] { return masked_cross_entropy(model_->logits(ids_tensor(batch)), labels_tensor(batch)); });
  }

  // The configured objective picks the loss. require() runs ahead of frame(), so a refused call
  // leaves the counters and gradients as they were.
  float step_preference(const PreferenceBatch& batch) override {
    const ObjectiveSettings& o = setup_.objective;
    switch (o.objective) {
      case Objective::Dpo:
        require("dpo", "DPO", "a", true, "load_models_dpo");
        return frame([&] {
          at::Tensor c_labels = labels_tensor(batch.chosen);
          at::Tensor r_labels = labels_tensor(batch.rejected);
          at::Tensor c_ids = ids_tensor(batch.chosen);
          at::Tensor r_ids = ids_tensor(batch.rejected);
          // Four forward passes: the two of the policy record gradients, the two of the reference
          // do not.
          at::Tensor pc = model_->logits(c_ids);
          at::Tensor pr = model_->logits(r_ids);
          at::Tensor rc = reference_logits(c_ids);
          at::Tensor rr = reference_logits(r_ids);
          return dpo_loss(pc, c_labels, pr, r_labels, rc, rr, o.beta);
        });
      case Objective::Orpo:
        require("orpo", "ORPO", "an", false, "load_models_orpo");
        return frame([&] {
          at::Tensor pc = model_->logits(ids_tensor(batch.chosen));
          at::Tensor pr = model_->logits(ids_tensor(batch.rejected));
          return orpo_loss(pc, labels_tensor(batch.chosen), pr, labels_tensor(batch.rejected), o.lambda_weight);
        });
      case Objective::Simpo:
        require("simpo", "SimPO", "a", false, "load_models_simpo");
        return frame([&] {
          at::Tensor pc = model_->logits(ids_tensor(batch.chosen));
          at::Tensor pr = model_->logits(ids_tensor(batch.rejected));
          return simpo_loss(pc, labels_tensor(batch.chosen), pr, labels_tensor(batch.rejected), o.beta, o.gamma);
        });
      default:
        // A preference batch reached a trainer of another objective: named by the DPO step's check.
        require("dpo", "DPO", "a", true, "load_models_dpo");
        // Not reached: the objective is not DPO in this branch, so require() throws for a missing
        // model, a missing reference or, at the latest, the mismatch.
        return 0.0F;
    }
  }

  float step_rated(const RatedBatch& batch) override {
    require("kto", "KTO", "a", true, "load_models_kto");
    const ObjectiveSettings& o = setup_.objective;
    return frame([&] {
      at::Tensor ids = ids_tensor(batch.tokens);
      at::Tensor policy = model_->logits(ids);
      at::Tensor reference = reference_logits(ids);
      at::Tensor desirable = at::tensor(batch.desirable, at::kFloat);
      return kto_loss(policy, reference, labels_tensor(batch.tokens), desirable, o.beta, o.lambda_d, o.lambda_u);
    });
  }

  // The views borrow the tensors' memory instead of copying it, so they must not outlive the
  // trainer's tensors, and a later update may change what they show.
  std::vector<VariableView> variables() override {
    std::vector<VariableView> views;
    for (auto& [name, tensor] : variables_) {
      if (!tensor.is_contiguous()) tensor = tensor.contiguous();
      VariableView view;
      view.name = name;
      view.dtype = dtype_name(tensor.scalar_type());
      view.shape.assign(tensor.sizes().begin(), tensor.sizes().end());
      view.data = tensor.data_ptr();
      // For a 4 by 8 bf16 tensor this is 32 elements of 2 bytes, 64 bytes.
      view.bytes = static_cast<std::size_t>(tensor.numel()) * tensor.element_size();
      views.push_back(std::move(view));
    }
    return views;
  }

  std::uint64_t global_step() const override { return global_step_; }

 private:
  /// The state checks of a preference step, in their order: the policy, the reference (DPO, KTO), the
  /// objective.
  void require(const char* step, const char* name, const char* article, bool needs_reference, const char* loader) {
    const std::string prefix = std::string("Trainer::step_") + step;
    if (!model_) throw TrainError::invalid_config(prefix + " requires a loaded policy model — call " + loader + " first");
    if (needs_reference && !reference_) {
      throw TrainError::invalid_config(prefix + " requires a loaded reference model — call " + loader + " first");
    }
    const std::string expected = std::string(step);
    const Objective o = setup_.objective.objective;
    // The step name doubles as the key of its objective, so a new objective needs a pair here. A
    // mismatch reads, for example, "Trainer::step_kto requires a KTO trainer (use
    // Trainer::new_kto)".
    const bool matches = (expected == "dpo" && o == Objective::Dpo) || (expected == "kto" && o == Objective::Kto) ||
                         (expected == "orpo" && o == Objective::Orpo) || (expected == "simpo" && o == Objective::Simpo);
    if (!matches) {
      throw TrainError::invalid_config(prefix + " requires " + article + " " + name + " trainer (use Trainer::new_" +
                                       step + ")");
    }
  }

  // No graph is recorded for the reference, so backward() reaches the policy's variables only.
  at::Tensor reference_logits(const at::Tensor& ids) {
    at::NoGradGuard no_grad;
    return reference_->logits(ids).detach();
  }

  // Runs one micro-step and, when it closes a group, the optimizer update. Returns the unscaled
  // loss. If the loss or its backward pass throws, neither step counter advances.
  template <class Loss>
  float frame(Loss loss_of) {
    // Read before the counter moves, and the counter advances on every call. With four
    // accumulation steps on a fresh trainer, the first update uses the rate of step 3.
    const double lr = schedule_.lr_at(global_step_);
    // Zero accumulation steps count as one, which also keeps the division below defined.
    const std::uint64_t k = std::max<std::uint64_t>(setup_.config.gradient_accumulation_steps, 1);
    float value = 0;
    try {
      at::Tensor loss = loss_of();
      value = loss.to(at::kFloat).item<float>();
      // Dividing by k turns the summed gradients into their mean: with k = 4, gradients 2, 4, 6
      // and 8 add up to 5. A loss without a graph is skipped because backward() would throw on it.
      if (loss.requires_grad()) (loss * (1.0 / static_cast<double>(k))).backward();
    } catch (const TrainError&) {
      // Passed on unchanged so that its kind survives; into_manager_error chooses its answer by
      // it.
      throw;
    } catch (const std::exception& error) {
      throw TrainError::tensorkit(error.what());
    }
    ++micro_step_;
    if (micro_step_ >= k) {
      // Clipping sees the gradients accumulated over the whole group and must come before the
      // update that consumes them.
      if (setup_.config.optim.gradient_clip) clip(*setup_.config.optim.gradient_clip);
      update(lr);
      for (auto& [name, tensor] : variables_) {
        // Backward adds to existing gradients, so they are dropped once used. Undefined is also
        // what update() takes as "nothing to do" for a variable.
        if (tensor.grad().defined()) tensor.mutable_grad().reset();
      }
      micro_step_ = 0;
    }
    ++global_step_;
    return value;
  }

  void clip(float max_norm) {
    try {
      std::vector<at::Tensor> tensors;
      // Copies handles, not data, so clip_grad_norm works on the variables' own gradients.
      for (auto& [name, tensor] : variables_) tensors.push_back(tensor);
      clip_grad_norm(tensors, max_norm);
    } catch (const std::exception& error) {
      throw TrainError::tensorkit(error.what());
    }
  }

  void update(double lr) {
    const OptimSettings& o = setup_.config.optim;
    try {
      // Without this guard libtorch refuses in-place writes to leaf tensors that require
      // gradients.
      at::NoGradGuard no_grad;
      ++updates_;
      // Bias correction for averages that start at zero. With beta1 = 0.9 the first update has m =
      // 0.1 g and bc1 = 0.1, so m / bc1 gives back g.
      const double bc1 = 1.0 - std::pow(o.beta1, static_cast<double>(updates_));
      const double bc2 = 1.0 - std::pow(o.beta2, static_cast<double>(updates_));
      moments_.resize(variables_.size());
      for (std::size_t i = 0; i < variables_.size(); ++i) {
        at::Tensor& p = variables_[i].second;
        const at::Tensor& grad = p.grad();
        // A variable without a gradient is left alone entirely: no weight decay and no change of
        // its moments.
        if (!grad.defined()) continue;
        at::Tensor g = grad.to(at::kFloat);
        Moments& state = moments_[i];
        if (!state.m.defined()) {
          state.m = at::zeros_like(g);
          state.v = at::zeros_like(g);
        }
        state.m.mul_(o.beta1).add_(g, 1.0 - o.beta1);
        state.v.mul_(o.beta2).addcmul_(g, g, 1.0 - o.beta2);
        // The division creates a new tensor, so the in-place root and addition do not touch the
        // stored state.v.
        at::Tensor denom = (state.v / bc2).sqrt_().add_(o.epsilon);
        if (p.scalar_type() == at::kFloat) {
          // Decoupled weight decay: the weight shrinks directly instead of through the gradient. A
          // rate of 0.01 and a decay of 0.1 multiply it by 0.999.
          p.mul_(1.0 - lr * o.weight_decay);
          p.addcdiv_(state.m, denom, -lr / bc1);
        } else {
          // Lower-precision weights are updated in an f32 copy and rounded once on the way back;
          // rounding after each operation could lose small updates.
          at::Tensor w = p.to(at::kFloat);
          w.mul_(1.0 - lr * o.weight_decay);
          w.addcdiv_(state.m, denom, -lr / bc1);
          p.copy_(w);
        }
      }
    } catch (const std::exception& error) {
      throw TrainError::optimizer(error.what());
    }
  }

  // Must stay declared before schedule_, whose initializer reads it; members are initialized in
  // declaration order.
  TrainerSetup setup_;
  LrSchedule schedule_;
  std::unique_ptr<CausalLm> model_;
  std::unique_ptr<CausalLm> reference_;
  std::vector<std::pair<std::string, at::Tensor>> variables_;
  std::vector<Moments> moments_;
  // Counts optimizer updates, while global_step_ counts calls. Ten calls on a fresh trainer with
  // four accumulation steps give global_step_ 10, updates_ 2 and micro_step_ 2.
  std::uint64_t updates_ = 0;
  std::uint64_t global_step_ = 0;
  std::uint64_t micro_step_ = 0;
};

class Factory final : public TrainerFactory {
 public:
  std::unique_ptr<TrainerBackend> create(const TrainerSetup& setup) const override { return make_trainer(setup); }
};

const Factory kFactory;

}  // namespace

PLOVEN_TORCH_ENTRY("training.trainer", kFactory);

// The setup is checked before a trainer exists. The result holds no model yet, so load() or
// install_models() has to follow before any step.
std::unique_ptr<TrainerBackend> make_trainer(const TrainerSetup& setup) {
  check_setup(setup);
  return std::make_unique<Trainer>(setup);
}

// The cast is unchecked: the trainer must come from make_trainer, as any other TrainerBackend
// would be undefined behaviour. The reference may be null unless the objective is DPO or KTO.
void install_models(TrainerBackend& trainer, std::unique_ptr<CausalLm> model, std::unique_ptr<CausalLm> reference) {
  static_cast<Trainer&>(trainer).install(std::move(model), std::move(reference));
}

}  // namespace ploven::training::lib
