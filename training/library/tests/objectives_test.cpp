// The losses against torch code written from their definitions (tests/support/training_losses.py), and
// the step frame on a tiny model: accumulation, clipping, counters, state checks, learning.

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/codec/json.h"
#include "platform/testing/run_fixture.h"
#include "training/library/causal_lm.h"
#include "training/library/objectives.h"

namespace ploven::training::lib {
namespace {

// The Python script runs once per process, inside the initialiser of the function-local static;
// later calls copy the parsed document. Callers keep that copy in a named variable, because the
// accessors below return or read references into it.
codec::Json reference() {
  static const codec::Json json = [] {
    return codec::parse_json(test_support::run_fixture(PLOVEN_SOURCE_DIR "/tests/support/training_losses.py"));
  }();
  return json;
}

// The key has to exist and hold an array, since the result of `find` is dereferenced directly. The
// returned reference points into `json` and is valid only as long as that document lives.
const codec::Json::Array& list(const codec::Json& json, const char* key) { return json.as_object().find(key)->as_array(); }
double number(const codec::Json& json, const char* key) { return json.as_object().find(key)->number_as_f64(); }

std::vector<std::int64_t> shape_of(const codec::Json& json, const char* key) {
  std::vector<std::int64_t> shape;
  for (const codec::Json& dim : list(json, key)) shape.push_back(static_cast<std::int64_t>(dim.as_u64()));
  return shape;
}

// Turns a flat JSON list back into a tensor. `view` throws unless the list length equals the
// product of `shape`, so a mismatch between the script's shapes and its data stops the test
// instead of misaligning rows.
at::Tensor floats(const codec::Json& json, const char* key, std::vector<std::int64_t> shape) {
  std::vector<float> values;
  for (const codec::Json& value : list(json, key)) values.push_back(static_cast<float>(value.number_as_f64()));
  return at::tensor(values, at::kFloat).view(shape);
}

// Reads through double rather than `as_u64`, which leaves room for negative labels such as -100;
// whole numbers of this size survive the round trip exactly.
at::Tensor longs(const codec::Json& json, const char* key, std::vector<std::int64_t> shape) {
  std::vector<std::int64_t> values;
  for (const codec::Json& value : list(json, key)) values.push_back(static_cast<std::int64_t>(value.number_as_f64()));
  return at::tensor(values, at::kLong).view(shape);
}

TEST(Losses, MatchTheTorchReference) {
  const codec::Json ref = reference();
  const auto cs = shape_of(ref, "shape_chosen");
  const auto rs = shape_of(ref, "shape_rejected");
  const at::Tensor pc = floats(ref, "policy_chosen", cs);
  const at::Tensor pr = floats(ref, "policy_rejected", rs);
  const at::Tensor rc = floats(ref, "reference_chosen", cs);
  const at::Tensor rr = floats(ref, "reference_rejected", rs);
  // Labels have one entry per row and position, so they take only the first two of the logits'
  // dimensions. `desirable` has a single entry per row.
  const at::Tensor cl = longs(ref, "chosen_labels", {cs[0], cs[1]});
  const at::Tensor rl = longs(ref, "rejected_labels", {rs[0], rs[1]});
  const at::Tensor y = floats(ref, "desirable", {cs[0]});

  const at::Tensor seq = sequence_logprobs(pc, cl);
  const at::Tensor count = scored_token_count(cl);
  for (std::int64_t b = 0; b < cs[0]; ++b) {
    EXPECT_NEAR(seq[b].item<double>(), list(ref, "sequence_logprobs")[b].number_as_f64(), 1e-4);
    // Counts are compared exactly because small whole numbers have no rounding error, while the
    // summed log-probabilities need a tolerance.
    EXPECT_EQ(count[b].item<double>(), list(ref, "scored_token_count")[b].number_as_f64());
  }
  struct Case {
    const char* name;
    double value;
  };
  // Each name is also the key looked up in the reference document, so a new row needs an entry of
  // the same name from the script. Where the policy logits are passed again as the reference, the
  // policy and reference log-ratios cancel and DPO gives -log(sigmoid(0)) = log 2, about 0.6931,
  // whatever the beta.
  const Case cases[] = {
      {"sft", masked_cross_entropy(pc, cl).item<double>()},
      {"dpo", dpo_loss(pc, cl, pr, rl, rc, rr, 0.1F).item<double>()},
      {"dpo_equal", dpo_loss(pc, cl, pr, rl, pc, pr, 0.1F).item<double>()},
      {"log2", dpo_loss(pc, cl, pr, rl, pc, pr, 0.1F).item<double>()},
      {"kto", kto_loss(pc, rc, cl, y, 0.1F, 1.0F, 0.5F).item<double>()},
      {"orpo", orpo_loss(pc, cl, pr, rl, 0.1F).item<double>()},
      {"simpo", simpo_loss(pc, cl, pr, rl, 2.0F, 1.0F).item<double>()},
      {"log_odds_zero", log_odds(at::zeros({}, at::kDouble)).item<double>()},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.value, number(ref, c.name), 1e-5) << c.name;
}

TEST(Losses, EdgeCasesOfTheObjectives) {
  // Two rows, four positions, five classes. The values are random, so the checks below compare
  // results with each other or with an exact zero, never with a precomputed loss.
  const at::Tensor logits = at::randn({2, 4, 5});
  const at::Tensor none = at::full({2, 4}, -100, at::kLong);
  // Nothing scored: a constant zero without gradient; ORPO's SFT term is then exactly 0.
  const at::Tensor zero = masked_cross_entropy(logits.requires_grad_(), none);
  EXPECT_EQ(zero.item<float>(), 0.0F);
  // The logits do ask for gradients, so this shows that the empty case returns a detached
  // constant. Calling `backward` on such a loss would throw, which a caller has to allow for.
  EXPECT_FALSE(zero.requires_grad());
  const at::Tensor some = at::tensor({-100, 1, 2, 3, -100, 4, 0, -100}, at::kLong).view({2, 4});
  // A row without scored chosen tokens adds 0 to SimPO but counts in the mean.
  const at::Tensor half_chosen = at::tensor({-100, -100, -100, -100, -100, 4, 0, -100}, at::kLong).view({2, 4});
  const double both = simpo_loss(logits, some, logits, some, 2.0F, 1.0F).item<double>();
  // Row 1 has the same labels in both masks. With a per-row loss L, the call above gives (L + L) /
  // 2 = L and this one (0 + L) / 2. Averaging over scored rows only would give L again and fail
  // the check.
  const double masked = simpo_loss(logits, half_chosen, logits, some, 2.0F, 1.0F).item<double>();
  EXPECT_NEAR(masked, both / 2, 1e-6);  // equal sides: every row has the same loss
  // KTO with every row desirable has no undesirable term (lambda_u has no effect).
  const at::Tensor ones = at::ones({2});
  // The reference is a scaled copy of the logits so that the two sides differ and the loss isn't
  // trivially constant. Exact equality holds only if the undesirable term is absent altogether for
  // both weights, 0 and 7.
  EXPECT_EQ(kto_loss(logits, logits * 0.5, some, ones, 0.1F, 1.0F, 0.0F).item<float>(),
            kto_loss(logits, logits * 0.5, some, ones, 0.1F, 1.0F, 7.0F).item<float>());
  // A rank-2 chosen side is refused with the dimension error.
  EXPECT_THROW(orpo_loss(at::randn({2, 5}), some, logits, some, 0.1F), std::exception);
}

// The return value is the norm before scaling, taken over all variables together. Gradients are
// assigned directly, so no backward pass is involved.
TEST(Clipping, ScalesGradientsAboveTheMaximumOnly) {
  std::vector<at::Tensor> variables{at::zeros({2}).requires_grad_(), at::zeros({1}).requires_grad_()};
  variables[0].mutable_grad() = at::tensor({0.0F, 4.0F});
  variables[1].mutable_grad() = at::tensor({0.0F});
  // The joint norm is sqrt(0 + 16 + 0) = 4, so the gradients are multiplied by 1/4 and the 4
  // becomes 1.
  EXPECT_FLOAT_EQ(clip_grad_norm(variables, 1.0F), 4.0F);
  EXPECT_FLOAT_EQ(variables[0].grad()[1].item<float>(), 1.0F);
  // The norm sqrt(0.09 + 0.16) = 0.5 is below the maximum, so the gradients must not be scaled up
  // to reach it.
  variables[0].mutable_grad() = at::tensor({0.3F, 0.4F});
  EXPECT_FLOAT_EQ(clip_grad_norm(variables, 1.0F), 0.5F);
  EXPECT_FLOAT_EQ(variables[0].grad()[1].item<float>(), 0.4F);
  variables[0].mutable_grad() = at::tensor({30.0F, 40.0F});
  EXPECT_FLOAT_EQ(clip_grad_norm(variables, std::nanf("")), 50.0F);  // not a positive finite maximum
  EXPECT_FLOAT_EQ(variables[0].grad()[1].item<float>(), 40.0F);
}

/// logits = E[ids] · (W + B·A)ᵀ with E and W frozen and the LoRA pair trained.
class TinyLm final : public CausalLm {
 public:
  // Seeds the global generator, so two instances with the same seed and sizes start with identical
  // weights. Several tests depend on this, and it holds only while the order of the draws is
  // fixed.
  explicit TinyLm(std::uint64_t seed, std::int64_t vocab = 12, std::int64_t hidden = 8, std::int64_t rank = 2) {
    at::manual_seed(seed);
    embed_ = at::randn({vocab, hidden});
    weight_ = at::randn({vocab, hidden}) * 0.3;
    // `requires_grad_` comes after the multiplication so that the stored tensor is a leaf. Set
    // before it, the product would be an intermediate result and backward would not fill its
    // `grad`.
    a_ = (at::randn({rank, hidden}) * 0.3).requires_grad_();
    // B starts non-zero, so A receives a gradient from the first step; the gradient of A is a
    // product with Bᵀ and would vanish for B = 0.
    b_ = (at::randn({vocab, rank}) * 0.1).requires_grad_();
  }
  at::Tensor logits(const at::Tensor& ids) override {
    // `index_select` needs a one-dimensional index, hence the flatten and the view back to [rows,
    // width, hidden]. Multiplying by the transposed [vocab, hidden] matrix gives [rows, width,
    // vocab], for example [2, 4, 12] for `kBatch`.
    at::Tensor h = embed_.index_select(0, ids.flatten().to(at::kLong)).view({ids.size(0), ids.size(1), -1});
    return at::matmul(h, (weight_ + at::matmul(b_, a_)).t());
  }
  // The returned tensors are handles to the same storage as the members, so an in-place update
  // through them shows in the next `logits` call.
  std::vector<std::pair<std::string, at::Tensor>> trainable() override {
    return {{"lm.q_proj.lora_A.weight", a_}, {"lm.q_proj.lora_B.weight", b_}};
  }

 private:
  at::Tensor embed_, weight_, a_, b_;
};

// A constant schedule without clipping keeps the updates comparable between trainers. `max_steps`
// lies above the 31 steps of the longest test here.
TrainerSetup setup_for(Objective objective, std::uint64_t accumulation = 1) {
  TrainerSetup setup;
  setup.objective.objective = objective;
  setup.config.max_steps = 100;
  setup.config.gradient_accumulation_steps = accumulation;
  setup.config.optim.learning_rate = 5e-2;
  setup.config.optim.gradient_clip = std::nullopt;
  setup.config.scheduler.kind = SchedulerKind::Constant;
  return setup;
}

// `rows` must be non-zero and divide the number of ids: 8 ids in 2 rows give a width of 4. The
// sizes are read before `ids` is moved from.
SftBatch batch_of(std::vector<std::uint32_t> ids, std::vector<std::int64_t> labels, std::size_t rows) {
  SftBatch batch;
  batch.rows = rows;
  batch.width = ids.size() / rows;
  batch.attention_mask.assign(ids.size(), 1);
  batch.input_ids = std::move(ids);
  batch.labels = std::move(labels);
  return batch;
}

// Labels sit at the position of their own token and are not shifted: label 2 stands where id 2 is.
// All ids stay below the 12 entries of `TinyLm`'s default vocabulary, as the embedding lookup
// requires.
const SftBatch kBatch = batch_of({1, 2, 3, 4, 5, 6, 7, 8}, {-100, 2, 3, 4, -100, 6, 7, -100}, 2);

// Copies the values out, so a snapshot taken before a step does not change with it. The byte count
// is divided by 4 because the variables are read as 32-bit floats.
std::vector<float> weights(TrainerBackend& trainer) {
  std::vector<float> out;
  for (const VariableView& view : trainer.variables()) {
    const auto* data = static_cast<const float*>(view.data);
    out.insert(out.end(), data, data + view.bytes / 4);
  }
  return out;
}

TEST(Step, LearnsAFixedBatch) {
  auto trainer = make_trainer(setup_for(Objective::Sft));
  install_models(*trainer, std::make_unique<TinyLm>(7), nullptr);
  const float first = trainer->step_sft(kBatch);
  float last = first;
  for (int i = 0; i < 30; ++i) last = trainer->step_sft(kBatch);
  EXPECT_LT(last, first * 0.7F) << first << " -> " << last;
  EXPECT_EQ(trainer->global_step(), 31U);
}

TEST(Step, AccumulatesGradientsOverTheWindow) {
  auto trainer = make_trainer(setup_for(Objective::Sft, 4));
  install_models(*trainer, std::make_unique<TinyLm>(7), nullptr);
  const std::vector<float> before = weights(*trainer);
  for (int i = 0; i < 3; ++i) trainer->step_sft(kBatch);
  EXPECT_EQ(weights(*trainer), before);  // no update yet
  trainer->step_sft(kBatch);
  EXPECT_NE(weights(*trainer), before);
  // The counter advances with every call, not with every weight update: four calls made one update
  // here.
  EXPECT_EQ(trainer->global_step(), 4U);

  // A window of four identical micro-batches scaled by 1/4 moves the weights as one step of k = 1 does.
  auto single = make_trainer(setup_for(Objective::Sft, 0));  // 0 counts as 1
  install_models(*single, std::make_unique<TinyLm>(7), nullptr);
  single->step_sft(kBatch);
  const std::vector<float> a = weights(*trainer);
  const std::vector<float> b = weights(*single);
  // Stops the test on a size mismatch, since the loop below indexes `b` with the length of `a`.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5);
}

TEST(Step, ABatchWithoutScoredTokensReturnsZeroAndChangesNothing) {
  auto trainer = make_trainer(setup_for(Objective::Sft));
  install_models(*trainer, std::make_unique<TinyLm>(3), nullptr);
  const std::vector<float> before = weights(*trainer);
  EXPECT_EQ(trainer->step_sft(batch_of({1, 2, 3}, {-100, -100, -100}, 1)), 0.0F);
  EXPECT_EQ(weights(*trainer), before);
  // The step still counts although it changed no weight.
  EXPECT_EQ(trainer->global_step(), 1U);
}

TEST(Step, StateChecksNameTheMissingPiece) {
  auto unloaded = make_trainer(setup_for(Objective::Sft));
  struct Case {
    Objective objective;
    bool load_reference;
    int step;  // 0 sft, 1 preference, 2 rated
    const char* message;
  };
  const Case cases[] = {
      {Objective::Sft, false, 0, "invalid training config: Trainer::step requires a loaded model — call load_base_model first"},
      {Objective::Dpo, false, 1, "invalid training config: Trainer::step_dpo requires a loaded policy model — call load_models_dpo first"},
      {Objective::Kto, false, 2, "invalid training config: Trainer::step_kto requires a loaded policy model — call load_models_kto first"},
      {Objective::Orpo, false, 1, "invalid training config: Trainer::step_orpo requires a loaded policy model — call load_models_orpo first"},
  };
  for (const Case& c : cases) {
    auto trainer = make_trainer(setup_for(c.objective));
    try {
      if (c.step == 0) trainer->step_sft(kBatch);
      if (c.step == 1) trainer->step_preference({kBatch, kBatch});
      if (c.step == 2) trainer->step_rated({kBatch, {1.0F, 0.0F}});
      // Reached only when the step did not throw, so a missing check fails the test instead of
      // passing silently.
      FAIL() << c.message;
    } catch (const TrainError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // A refused call must leave the counter alone, unlike a batch without scored tokens.
    EXPECT_EQ(trainer->global_step(), 0U);
  }
  // DPO on a KTO trainer whose models are loaded: the objective check.
  auto kto = make_trainer(setup_for(Objective::Kto));
  install_models(*kto, std::make_unique<TinyLm>(1), std::make_unique<TinyLm>(1));
  try {
    kto->step_preference({kBatch, kBatch});
    FAIL();
  } catch (const TrainError& error) {
    EXPECT_STREQ(error.what(), "invalid training config: Trainer::step_dpo requires a DPO trainer (use Trainer::new_dpo)");
  }
  auto dpo = make_trainer(setup_for(Objective::Dpo));
  // The objective matches and the policy is present, so the null reference is the only thing left
  // to complain about.
  install_models(*dpo, std::make_unique<TinyLm>(1), nullptr);
  try {
    dpo->step_preference({kBatch, kBatch});
    FAIL();
  } catch (const TrainError& error) {
    EXPECT_STREQ(error.what(),
                 "invalid training config: Trainer::step_dpo requires a loaded reference model — call load_models_dpo first");
  }
}

TEST(Step, DpoWithThePolicyAsReferenceStartsAtLog2AndLearns) {
  auto trainer = make_trainer(setup_for(Objective::Dpo));
  // Equal seeds give equal weights in two separate models, so training moves the policy while the
  // reference stays where it began.
  install_models(*trainer, std::make_unique<TinyLm>(5), std::make_unique<TinyLm>(5));
  // Each row shares its first two ids with `kBatch` and then differs. With identical sides the
  // chosen and rejected terms would cancel, and the loss could not fall.
  const SftBatch rejected = batch_of({1, 2, 9, 10, 5, 6, 11, 0}, {-100, 2, 9, 10, -100, 6, 11, -100}, 2);
  const float first = trainer->step_preference({kBatch, rejected});
  // The returned loss belongs to the weights before the update; at that point the models agree and
  // the value is log 2.
  EXPECT_NEAR(first, std::log(2.0F), 1e-6);
  float last = first;
  for (int i = 0; i < 20; ++i) last = trainer->step_preference({kBatch, rejected});
  EXPECT_LT(last, first);
}

}  // namespace
}  // namespace ploven::training::lib
