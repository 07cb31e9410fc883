/*
 * Publishes the training configurations, events and results as Python classes. Each class is a
 * static table that binds Python attributes to members of a value struct, and most configurations
 * add a check that raises ValueError on the first bad field. Several attributes reach through a
 * nested struct, the run or the objective, so Python sees flat fields while the trainer keeps its
 * own grouping. Conversions refer to the classes through slots, which are declared first, defined
 * after the tables and finally registered on the module. Events and results go the other way,
 * moved into shared storage and wrapped.
 */
#include "python/manager/training.h"

#include "python/add_classes.h"
#include "python/manager/datasets.h"

#include <cmath>

#include "platform/codec/float_text.h"
#include "platform/codec/text.h"
#include "python/registry.h"

namespace ploven::py {

// These slots are defined after the tables, but the conversions just below take them as template
// arguments and so need the declarations here.
extern EnumSlot scheduler_kind_type;
extern EnumSlot mixed_precision_type;
extern TypeSlot lora_config_type;
extern TypeSlot optim_config_type;
extern TypeSlot scheduler_config_type;
extern TypeSlot train_core_config_type;

// The `PyConv` specializations stand ahead of the tables because C++ requires a specialization to
// be declared before the first use that would instantiate the template for that type.
template <>
struct PyConv<SchedulerKind> : EnumConv<SchedulerKind, scheduler_kind_type, "SchedulerKind"> {};
template <>
struct PyConv<MixedPrecision> : EnumConv<MixedPrecision, mixed_precision_type, "MixedPrecision"> {};
template <>
struct PyConv<LoraConfigValue> : InstanceConv<LoraConfigValue, lora_config_type, "LoraConfig"> {};
/// The mode of a LoRA run by its name; a full fine-tune has its own entry point and is not one of them.
template <>
struct PyConv<training::AdapterMode> {
  // This list alone decides which modes Python may pass. A new mode must be added here and in the
  // error text below, which spells the names by hand.
  static constexpr training::AdapterMode kModes[] = {training::AdapterMode::Lora, training::AdapterMode::QLoraQ4_0,
                                                     training::AdapterMode::QLoraQ4K, training::AdapterMode::QLoraQ5_0,
                                                     training::AdapterMode::QLoraQ8_0};
  static training::AdapterMode from_py(PyObject* value, ArgName where) {
    const std::string text = extract_string(value, where);
    for (const training::AdapterMode mode : kModes) {
      // The match is exact, including case: "Lora" is found, while "lora" falls through to the
      // error. The names come from `adapter_mode_name`, as in `to_py`, so a listed mode survives a
      // round trip.
      if (text == training::adapter_mode_name(mode)) return mode;
    }
    set_error_text(PyExc_ValueError,
                   "LoraConfig.adapter_mode must be one of Lora, QLoraQ4_0, QLoraQ4K, QLoraQ5_0, QLoraQ8_0");
    throw_python_error();
  }
  // The outgoing direction does not consult `kModes`; it names whatever mode the value holds.
  static Ref to_py(training::AdapterMode value) { return to_python(training::adapter_mode_name(value)); }
  static stub::Type stub_argument() { return stub::str(); }
  static stub::Type stub_value() { return stub::str(); }
};
template <>
struct PyConv<OptimConfigValue> : InstanceConv<OptimConfigValue, optim_config_type, "OptimConfig"> {};
template <>
struct PyConv<SchedulerConfigValue> : InstanceConv<SchedulerConfigValue, scheduler_config_type, "SchedulerConfig"> {};
template <>
struct PyConv<TrainCoreValue> : InstanceConv<TrainCoreValue, train_core_config_type, "TrainCoreConfig"> {};

namespace {

// ---- checks ----

[[noreturn]] void refuse(const std::string& message) {
  // The Python error is set first and the throw then carries it out. As the function never
  // returns, each check can be a plain sequence of tests in which the first failure is the one
  // reported.
  set_error_text(PyExc_ValueError, message);
  throw_python_error();
}

// `isfinite` turns away infinity as well as NaN, so an infinite alpha is refused with the "must be
// > 0" message.
bool positive(double value) { return std::isfinite(value) && value > 0; }
// Differs from `positive` only in letting zero through, for settings where zero is a usable
// weight.
bool non_negative(double value) { return std::isfinite(value) && value >= 0; }
// Needs no `isfinite`: NaN fails both comparisons, and infinity fails the upper one. 0.0 is
// inside, 1.0 outside.
bool unit_interval(double value) { return value >= 0 && value < 1; }
// Text of nothing but whitespace counts as blank, so a path of three spaces is refused just like
// an empty one.
bool blank(const std::string& text) { return codec::trim_unicode_whitespace(text).empty(); }

// With rank 0 and alpha 0 together, only the rank is reported.
void check_lora(const LoraConfigValue& c) {
  if (c.rank == 0) refuse("LoraConfig.rank must be > 0");
  if (!positive(c.alpha)) refuse("LoraConfig.alpha must be > 0");
  if (!unit_interval(c.dropout)) refuse("LoraConfig.dropout must be in [0.0, 1.0)");
  // Only an explicitly empty list should end here, since None stands for the default modules in
  // the class table. The entries themselves are not examined.
  if (c.target_modules.empty()) refuse("LoraConfig.target_modules must be non-empty");
}

void check_optim(const OptimConfigValue& c) {
  if (!positive(c.learning_rate)) refuse("OptimConfig.learning_rate must be > 0");
  // The upper bound is open for a reason: Adam's bias correction divides by 1 - beta^t, which is
  // zero when beta is 1. Zero is allowed and simply switches the averaging off.
  if (!unit_interval(c.beta1) || !unit_interval(c.beta2)) refuse("OptimConfig.beta1 / beta2 must be in [0.0, 1.0)");
  if (!positive(c.epsilon)) refuse("OptimConfig.epsilon must be > 0");
  if (!non_negative(c.weight_decay)) refuse("OptimConfig.weight_decay must be >= 0");
  // An unset clip skips the test; a clip that is set must be above zero, so 0.0 is not a way of
  // turning clipping off.
  if (c.gradient_clip && !positive(*c.gradient_clip)) refuse("OptimConfig.gradient_clip, when set, must be > 0");
}

/// The six checks both run configurations share, with the class name in front of each message.
void check_run(const training::RunConfig& c, const std::string& name) {
  // Only the run's own fields are tested here. The nested `lora` and `optim` records have their
  // checks attached to their own classes.
  if (blank(c.base_model_repo)) refuse(name + ".base_model_repo must be non-empty");
  if (blank(c.output_dir)) refuse(name + ".output_dir must be non-empty");
  // The counts are compared with zero alone; no upper limit is applied to them here.
  if (c.max_steps == 0) refuse(name + ".max_steps must be > 0");
  if (c.batch_size == 0) refuse(name + ".batch_size must be > 0");
  if (c.gradient_accumulation_steps == 0) refuse(name + ".gradient_accumulation_steps must be > 0");
  if (c.max_seq_len == 0) refuse(name + ".max_seq_len must be > 0");
}

// The two wrappers differ only in the prefix, so a user reads the name of the class that was
// actually built, such as "TrainConfig.max_steps must be > 0".
void check_core(const TrainCoreValue& c) { check_run(c.run, "TrainCoreConfig"); }
void check_train(const TrainConfigValue& c) { check_run(c.run, "TrainConfig"); }

// Covers the objective's settings only; the run inside `core` is covered by `check_core`.
void check_dpo(const DpoConfigValue& c) {
  const training::ObjectiveSettings& o = c.objective;
  if (!positive(o.beta)) refuse("DpoConfig.beta must be > 0");
  // The range is written as a negated "inside" test so that NaN is refused: both comparisons are
  // false for NaN, and the negation makes that a failure. Testing for "below 0 or above 0.5" would
  // let NaN pass. Both ends, 0.0 and 0.5, are accepted.
  if (!(o.label_smoothing >= 0.0F && o.label_smoothing <= 0.5F)) {
    refuse("DpoConfig.label_smoothing must be in [0.0, 0.5]");
  }
}

// `beta` must be strictly positive, but either lambda may be zero, which removes the weight of its
// term.
void check_kto(const KtoConfigValue& c) {
  const training::ObjectiveSettings& o = c.objective;
  if (!positive(o.beta)) refuse("KtoConfig.beta must be > 0");
  if (!non_negative(o.lambda_d)) refuse("KtoConfig.lambda_d must be >= 0");
  if (!non_negative(o.lambda_u)) refuse("KtoConfig.lambda_u must be >= 0");
}

// A zero weight passes.
void check_orpo(const OrpoConfigValue& c) {
  if (!non_negative(c.objective.lambda_weight)) refuse("OrpoConfig.lambda_weight must be >= 0");
}

// `beta` is strict while `gamma` may be zero, the same split as between `beta` and the lambdas of
// KTO.
void check_simpo(const SimpoConfigValue& c) {
  if (!positive(c.objective.beta)) refuse("SimpoConfig.beta must be > 0");
  if (!non_negative(c.objective.gamma)) refuse("SimpoConfig.gamma must be >= 0");
}

// ---- enumerations ----

const EnumSpec& scheduler_kind_spec() {
  static const EnumSpec spec{"SchedulerKind",
                             "Learning-rate schedule shape passed to :class:`SchedulerConfig`.",
                             {{"CONSTANT", 0}, {"LINEAR", 1}, {"COSINE", 2}},
                             true};
  return spec;
}

const EnumSpec& mixed_precision_spec() {
  static const EnumSpec spec{
      "MixedPrecision", "Mixed-precision mode passed to :class:`TrainConfig`.", {{"NONE", 0}, {"BF16", 1}}, true};
  return spec;
}

// ---- configurations ----

const RecordClass<LoraConfigValue>& lora_config_class() {
  using C = LoraConfigValue;
  // The default arguments are Python source text, which is why the one for `adapter_mode` carries
  // its own quotes. That attribute is bound to the member `mode`, so the Python and C++ names
  // differ; messages use the Python name.
  static const RecordClass<C> c{
      .name = "LoraConfig",
      .doc = "LoRA hyperparameters.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::rank>("rank").or_default("16").writable(),
                 attr<&C::alpha>("alpha").or_default("32.0").writable(),
                 attr<&C::dropout>("dropout").or_default("0.0").writable(),
                 attr<&C::target_modules>("target_modules").none_means_default("None").writable(),
                 attr<&C::mode>("adapter_mode").or_default("'Lora'").writable()},
      .validate = &check_lora,
  };
  return c;
}

const RecordClass<OptimConfigValue>& optim_config_class() {
  using C = OptimConfigValue;
  // The text "..." for `gradient_clip` marks a default that this table does not spell out. The
  // member is an optional, and `check_optim` tests it only when it holds a value.
  static const RecordClass<C> c{
      .name = "OptimConfig",
      .doc = "AdamW optimizer hyperparameters.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::learning_rate>("learning_rate").or_default("2e-4").writable(),
                 attr<&C::beta1>("beta1").or_default("0.9").writable(),
                 attr<&C::beta2>("beta2").or_default("0.999").writable(),
                 attr<&C::epsilon>("epsilon").or_default("1e-8").writable(),
                 attr<&C::weight_decay>("weight_decay").or_default("0.0").writable(),
                 attr<&C::gradient_clip>("gradient_clip").or_default("...").writable()},
      .validate = &check_optim,
  };
  return c;
}

const RecordClass<SchedulerConfigValue>& scheduler_config_class() {
  using C = SchedulerConfigValue;
  // No check is attached: zero warm-up steps is the default, and this record has no view of the
  // run's `max_steps` to compare with.
  static const RecordClass<C> c{
      .name = "SchedulerConfig",
      .doc = "Learning-rate scheduler configuration.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::kind>("kind").or_default("...").writable(),
                 attr<&C::warmup_steps>("warmup_steps").or_default("0").writable()},
  };
  return c;
}

/// The fields of `TrainConfig` and `TrainCoreConfig`, bound to the `run` of record C; the batch shape's
/// defaults differ between the two classes, so each names its own.
template <class C>
struct RunFields {
  using Run = training::RunConfig;
  // The two member pointers are followed in turn, so Python's `config.base_model_repo` reads and
  // writes `run.base_model_repo`. The field has no default, which makes it required, as is
  // `output_dir`.
  static FieldDef<C> repo() { return attr<&C::run, &Run::base_model_repo>("base_model_repo").writable(); }
  static FieldDef<C> revision() {
    return attr<&C::run, &Run::base_model_revision>("base_model_revision").optional_setting();
  }
  static FieldDef<C> output() { return attr<&C::run, &Run::output_dir>("output_dir").writable(); }
  // Only `TrainConfig` lists this field. Members of a class template are instantiated when used,
  // so `RunFields<TrainCoreValue>` never compiles this function.
  static FieldDef<C> lora() { return attr<&C::run, &Run::lora>("lora").none_means_default("None").writable(); }
  static FieldDef<C> optim() { return attr<&C::run, &Run::optim>("optim").none_means_default("None").writable(); }
  static FieldDef<C> scheduler() {
    return attr<&C::run, &Run::scheduler>("scheduler").none_means_default("None").writable();
  }
  static FieldDef<C> max_steps() { return attr<&C::run, &Run::max_steps>("max_steps").or_default("1000").writable(); }
  // The fallback comes from the caller as Python text, like the other defaults, so "4" is passed
  // rather than the number 4.
  static FieldDef<C> batch_size(const char* fallback) {
    return attr<&C::run, &Run::batch_size>("batch_size").or_default(fallback).writable();
  }
  static FieldDef<C> accumulation(const char* fallback) {
    return attr<&C::run, &Run::gradient_accumulation_steps>("gradient_accumulation_steps")
        .or_default(fallback)
        .writable();
  }
  static FieldDef<C> max_seq_len(const char* fallback) {
    return attr<&C::run, &Run::max_seq_len>("max_seq_len").or_default(fallback).writable();
  }
  // Evaluation and saving intervals are optional, unlike `max_steps`, and `check_run` does not
  // test them.
  static FieldDef<C> eval_steps() { return attr<&C::run, &Run::eval_steps>("eval_steps").optional_setting(); }
  static FieldDef<C> save_steps() { return attr<&C::run, &Run::save_steps>("save_steps").optional_setting(); }
  static FieldDef<C> seed() { return attr<&C::run, &Run::seed>("seed").or_default("42").writable(); }
  static FieldDef<C> precision() {
    return attr<&C::run, &Run::mixed_precision>("mixed_precision").or_default("...").writable();
  }
  static FieldDef<C> device() { return attr<&C::run, &Run::device>("device").optional_setting(); }
};

const RecordClass<TrainCoreValue>& train_core_config_class() {
  using C = TrainCoreValue;
  using F = RunFields<C>;
  // Small batches with more accumulation are the default here: if `batch_size` counts one
  // micro-batch, 1 x 8 = 8 sequences go into each optimizer step, at most 8 x 1024 = 8192 tokens.
  // There is no `lora` field, because the LoRA objectives carry it beside `core` and a full
  // fine-tune has none.
  static const RecordClass<C> c{
      .name = "TrainCoreConfig",
      .doc = "Shared training hyperparameters used by DPO / ORPO / SimPO / KTO /\n"
             "full fine-tune. Mirrors the legacy :class:`TrainConfig` minus the\n"
             "PEFT-specific :class:`LoraConfig`.",
      .construct = Construct::KeywordOnly,
      .fields = {F::repo(), F::output(), F::revision(), F::max_steps(), F::batch_size("1"), F::accumulation("8"),
                 F::max_seq_len("1024"), F::eval_steps(), F::save_steps(), F::seed(), F::precision(), F::device(),
                 F::optim(), F::scheduler()},
      .validate = &check_core,
  };
  return c;
}

const RecordClass<TrainConfigValue>& train_config_class() {
  using C = TrainConfigValue;
  using F = RunFields<C>;
  // Counted the same way, the defaults give 4 x 1 = 4 sequences per optimizer step, at most 4 x
  // 2048 = 8192 tokens, the same ceiling as `TrainCoreConfig` with half as many sequences. A
  // change to one of the three numbers shifts that balance.
  static const RecordClass<C> c{
      .name = "TrainConfig",
      .doc = "Full configuration for one training run.",
      .construct = Construct::KeywordOnly,
      .fields = {F::repo(), F::output(), F::lora(), F::optim(), F::scheduler(), F::max_steps(), F::batch_size("4"),
                 F::accumulation("1"), F::max_seq_len("2048"), F::eval_steps(), F::save_steps(), F::seed(),
                 F::precision(), F::device()},
      .validate = &check_train,
  };
  return c;
}

/// The objective's own fields sit in the trainer's settings, `objective` of each record.
using Settings = training::ObjectiveSettings;

/// A writable field of record C's `objective`, `fallback` the default its constructor shows.
template <class C, auto Member>
FieldDef<C> setting(const char* name, const char* fallback) {
  // All objectives share one settings struct, so the same member can appear in several classes
  // with its own default: `beta` shows "0.1" for DPO and KTO but "2.0" for SimPO. A setting that a
  // class does not list stays out of reach from its Python side.
  return attr<&C::objective, Member>(name).or_default(fallback).writable();
}

/// `core` and `lora`, the first fields of the LoRA objectives.
template <class C>
std::vector<FieldDef<C>> objective_head() {
  // `core` has no default and must be passed, while leaving out `lora` or passing None picks the
  // default adapter settings.
  return {attr<&C::core>("core").writable(), attr<&C::lora>("lora").none_means_default("None").writable()};
}

// Puts the two shared fields ahead of the objective's own, so the DPO table ends up with 2 + 4 = 6
// fields, `core` and `lora` first.
template <class C>
std::vector<FieldDef<C>> with_head(std::vector<FieldDef<C>> rest) {
  std::vector<FieldDef<C>> fields = objective_head<C>();
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

const RecordClass<DpoConfigValue>& dpo_config_class() {
  using C = DpoConfigValue;
  // Both reference model fields may stay None, and `check_dpo` does not look at them.
  static const RecordClass<C> c{
      .name = "DpoConfig",
      .doc = "Direct Preference Optimization (DPO) configuration.",
      .construct = Construct::KeywordOnly,
      .fields = with_head<C>({setting<C, &Settings::beta>("beta", "0.1"),
                              setting<C, &Settings::label_smoothing>("label_smoothing", "0.0"),
                              setting<C, &Settings::reference_model_repo>("reference_model_repo", "None"),
                              setting<C, &Settings::reference_model_revision>("reference_model_revision", "None")}),
      .validate = &check_dpo,
  };
  return c;
}

const RecordClass<KtoConfigValue>& kto_config_class() {
  using C = KtoConfigValue;
  // Shares `beta` and the reference model fields with DPO, but has two separate lambda weights in
  // place of label smoothing. A change to a shared setting has to be considered for both tables.
  static const RecordClass<C> c{
      .name = "KtoConfig",
      .doc = "Kahneman-Tversky Optimization (KTO) configuration.",
      .construct = Construct::KeywordOnly,
      .fields = with_head<C>({setting<C, &Settings::beta>("beta", "0.1"),
                              setting<C, &Settings::lambda_d>("lambda_d", "1.0"),
                              setting<C, &Settings::lambda_u>("lambda_u", "1.0"),
                              setting<C, &Settings::reference_model_repo>("reference_model_repo", "None"),
                              setting<C, &Settings::reference_model_revision>("reference_model_revision", "None")}),
      .validate = &check_kto,
  };
  return c;
}

const RecordClass<OrpoConfigValue>& orpo_config_class() {
  using C = OrpoConfigValue;
  // ORPO works without a reference model, so the table offers no field for one; the weight is its
  // single setting beyond the shared head.
  static const RecordClass<C> c{
      .name = "OrpoConfig",
      .doc = "Odds Ratio Preference Optimization (ORPO) configuration.",
      .construct = Construct::KeywordOnly,
      .fields = with_head<C>({setting<C, &Settings::lambda_weight>("lambda_weight", "0.1")}),
      .validate = &check_orpo,
  };
  return c;
}

const RecordClass<SimpoConfigValue>& simpo_config_class() {
  using C = SimpoConfigValue;
  // SimPO is reference-free as well, so only `beta` and `gamma` follow the head.
  static const RecordClass<C> c{
      .name = "SimpoConfig",
      .doc = "Simple Preference Optimization (SimPO) configuration.",
      .construct = Construct::KeywordOnly,
      .fields = with_head<C>({setting<C, &Settings::beta>("beta", "2.0"),
                              setting<C, &Settings::gamma>("gamma", "1.0")}),
      .validate = &check_simpo,
  };
  return c;
}

const RecordClass<FullFineTuneConfigValue>& full_fine_tune_config_class() {
  using C = FullFineTuneConfigValue;
  // The fields are listed directly instead of through `with_head`, because every parameter trains
  // and there is no adapter to configure. No check is attached either: the run is covered by the
  // check of `TrainCoreConfig`, and the flag is accepted here as either value.
  static const RecordClass<C> c{
      .name = "FullFineTuneConfig",
      .doc = "Full fine-tune configuration (every parameter trains).\n\n"
             "``gradient_checkpointing=True`` is accepted for forward compatibility, but the trainer\n"
             "rejects it with ValueError when the run starts: the tensor library has no\n"
             "activation-checkpointing primitive.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::core>("core").writable(),
                 setting<C, &Settings::gradient_checkpointing>("gradient_checkpointing", "False")},
  };
  return c;
}

const RecordClass<DistributedConfigValue>& distributed_config_class() {
  using C = DistributedConfigValue;
  // None of the five fields has a default, so each must be given by keyword. The table attaches no
  // check.
  static const RecordClass<C> c{
      .name = "DistributedConfig",
      .doc = "Configuration for distributed (ring-AllReduce) training. Pass to\n"
             "a distributed trainer: ``peers`` lists the \"host:port\" gRPC endpoints in rank order,\n"
             "``master_addr`` and ``master_port`` name the bootstrap node.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::rank>("rank").writable(), attr<&C::world_size>("world_size").writable(),
                 attr<&C::peers>("peers").writable(), attr<&C::master_addr>("master_addr").writable(),
                 attr<&C::master_port>("master_port").writable()},
  };
  return c;
}

// ---- events and results ----

const RecordClass<TrainingEventValue>& training_event_class() {
  using C = TrainingEventValue;
  // Fields and repr are two separate lists in the same order; a new attribute must be added to
  // both, or it will be readable but missing from the printed event. Every attribute is read-only,
  // as an event reports something that has already happened.
  static const RecordClass<C> c{
      .name = "TrainingEvent",
      .doc = "One observable event emitted during a training run.\n\n"
             "Switch on :attr:`kind`: ``\"started\"`` / ``\"step_completed\"`` / ``\"evaluating\"`` /\n"
             "``\"eval_completed\"`` / ``\"checkpoint_saved\"`` / ``\"finished\"``. The remaining attributes carry\n"
             "the per-variant payload and are ``None`` for variants that do not populate them.",
      .fields = {attr<&C::kind>("kind").read_only(), attr<&C::step>("step").read_only(),
                 attr<&C::loss>("loss").read_only(), attr<&C::learning_rate>("learning_rate").read_only(),
                 attr<&C::elapsed_ms>("elapsed_ms").read_only(), attr<&C::total_steps>("total_steps").read_only(),
                 attr<&C::eval_loss>("eval_loss").read_only(),
                 attr<&C::checkpoint_path>("checkpoint_path").read_only(),
                 attr<&C::adapter_dir>("adapter_dir").read_only(), attr<&C::final_loss>("final_loss").read_only()},
      .repr = {repr_of<&C::kind>("kind"), repr_of<&C::step>("step"), repr_of<&C::loss>("loss"),
               repr_of<&C::learning_rate>("learning_rate"), repr_of<&C::elapsed_ms>("elapsed_ms"),
               repr_of<&C::total_steps>("total_steps"), repr_of<&C::eval_loss>("eval_loss"),
               repr_of<&C::checkpoint_path>("checkpoint_path"), repr_of<&C::adapter_dir>("adapter_dir"),
               repr_of<&C::final_loss>("final_loss")},
  };
  return c;
}

/// "Name(dir_label=\"...\", final_loss=<plain>, count_label=N)": the form of both result classes.
std::string result_repr(const char* name, const char* dir_label, const std::string& dir, float loss,
                        const char* count_label, std::uint64_t count) {
  // The leading `std::string` makes the whole chain string concatenation; two character pointers
  // cannot be added. For "TrainedAdapter" with directory "out", loss 0.5 and 100 steps the result
  // is TrainedAdapter(adapter_dir="out", final_loss=0.5, total_steps=100).
  return std::string(name) + "(" + dir_label + "=" + codec::debug_quoted(dir) +
         ", final_loss=" + codec::format_float(loss, codec::FloatLayout::Plain) + ", " + count_label + "=" +
         std::to_string(count) + ")";
}

const RecordClass<TrainedAdapterValue>& trained_adapter_class() {
  using C = TrainedAdapterValue;
  static const RecordClass<C> c{
      .name = "TrainedAdapter",
      .doc = "Result of a completed training run.",
      .fields = {attr<&C::adapter_dir>("adapter_dir").read_only(), attr<&C::final_loss>("final_loss").read_only(),
                 attr<&C::total_steps>("total_steps").read_only()},
      .repr_text =
          [](const C& v) {
            // The labels are passed as plain text, so they must be kept equal to the attribute
            // names in the field list above.
            return result_repr("TrainedAdapter", "adapter_dir", v.adapter_dir, v.final_loss, "total_steps",
                               v.total_steps);
          },
  };
  return c;
}

const RecordClass<FullFineTuneResultValue>& full_fine_tune_result_class() {
  using C = FullFineTuneResultValue;
  static const RecordClass<C> c{
      .name = "FullFineTuneResult",
      .doc = "Result of a completed full fine-tune run.",
      .fields = {attr<&C::output_dir>("output_dir").read_only(), attr<&C::final_loss>("final_loss").read_only(),
                 attr<&C::steps_completed>("steps_completed").read_only()},
      .repr_text =
          [](const C& v) {
            // The same form as `TrainedAdapter`, but the directory is labelled `output_dir` and
            // the count `steps_completed`, matching this class's attributes.
            return result_repr("FullFineTuneResult", "output_dir", v.output_dir, v.final_loss, "steps_completed",
                               v.steps_completed);
          },
  };
  return c;
}

}  // namespace

// From here on the names are outside the unnamed namespace, since the extern declarations at the
// top refer to these very objects.
EnumSlot scheduler_kind_type(&scheduler_kind_spec);
EnumSlot mixed_precision_type(&mixed_precision_spec);
// The table function is a template argument, so each instantiation is a plain function whose
// address the slot can take. The value type and the table function must belong together.
TypeSlot lora_config_type(&record_class_spec<LoraConfigValue, lora_config_class>);
TypeSlot optim_config_type(&record_class_spec<OptimConfigValue, optim_config_class>);
TypeSlot scheduler_config_type(&record_class_spec<SchedulerConfigValue, scheduler_config_class>);
TypeSlot train_core_config_type(&record_class_spec<TrainCoreValue, train_core_config_class>);
TypeSlot train_config_type(&record_class_spec<TrainConfigValue, train_config_class>);
TypeSlot dpo_config_type(&record_class_spec<DpoConfigValue, dpo_config_class>);
TypeSlot kto_config_type(&record_class_spec<KtoConfigValue, kto_config_class>);
TypeSlot orpo_config_type(&record_class_spec<OrpoConfigValue, orpo_config_class>);
TypeSlot simpo_config_type(&record_class_spec<SimpoConfigValue, simpo_config_class>);
TypeSlot full_fine_tune_config_type(&record_class_spec<FullFineTuneConfigValue, full_fine_tune_config_class>);
TypeSlot distributed_config_type(&record_class_spec<DistributedConfigValue, distributed_config_class>);
TypeSlot training_event_type(&record_class_spec<TrainingEventValue, training_event_class>);
TypeSlot trained_adapter_type(&record_class_spec<TrainedAdapterValue, trained_adapter_class>);
TypeSlot full_fine_tune_result_type(&record_class_spec<FullFineTuneResultValue, full_fine_tune_result_class>);

// The event is taken by value and moved into shared storage, so a caller handing over a temporary
// pays for no copy of its strings. The two result converters below do the same.
Ref training_event_to_py(TrainingEventValue event) {
  return wrap(training_event_type.get(), std::make_shared<TrainingEventValue>(std::move(event)));
}

Ref trained_adapter_to_py(TrainedAdapterValue result) {
  return wrap(trained_adapter_type.get(), std::make_shared<TrainedAdapterValue>(std::move(result)));
}

Ref full_fine_tune_result_to_py(FullFineTuneResultValue result) {
  return wrap(full_fine_tune_result_type.get(), std::make_shared<FullFineTuneResultValue>(std::move(result)));
}

// A new class needs three things: a table, a slot and an entry here. Enumerations are added one by
// one because their slots are of another type than those in the class lists.
void add_training_classes(PyObject* module) {
  module_add_classes(module, {&train_config_type, &train_core_config_type, &lora_config_type, &optim_config_type,
                              &scheduler_config_type});
  module_add_enum(module, scheduler_kind_type);
  module_add_enum(module, mixed_precision_type);
  module_add_class(module, trained_adapter_type);
  module_add_class(module, training_event_type);
  // The dataset classes come from their own source but join the same module at this point, between
  // the event class and the objectives' configurations.
  add_training_dataset_classes(module);
  module_add_classes(module, {&dpo_config_type, &orpo_config_type, &simpo_config_type, &kto_config_type,
                              &full_fine_tune_config_type, &full_fine_tune_result_type, &distributed_config_type});
}

}  // namespace ploven::py
