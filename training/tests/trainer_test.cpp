/*
 * These tests drive `run_loop` and `run_job_loop` with small in-memory trainers in place of the
 * libtorch one, and check the events, files and errors that come out. `LoopRun` supplies the setup
 * and a three-row dataset in a scratch folder, the trainer's own step counter ends the loop, and a
 * progress sink records events or asks for a stop at a chosen point. The remaining tests cover the
 * order of the setup checks, the translation of errors for the model manager, and the parsing of
 * device texts.
 */
#include "training/trainer.h"

#include <gtest/gtest.h>

#include "local/torch/backend.h"
#include "platform/runtime/native_work.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/forked_child.h"
#include "training/devices.h"
#include "training/manager_error.h"
#include "training/run.h"
#include "training/tests/fixtures.h"

namespace ploven::training {
namespace {

using test::Scratch;

/// A trainer without a model: its loss is 1 / (step + 1) and its one LoRA pair never changes.
class FakeTrainer final : public TrainerBackend {
 public:
  void load(const ModelFiles&, const std::optional<ModelFiles>&) override {}
  bool loaded() const override { return true; }
  // Keeps a copy of the batch so that a test can check which rows a step received. The counter is
  // raised before the division, so the losses run 1, 1/2, 1/3.
  float step_sft(const SftBatch& batch) override {
    batches.push_back(batch);
    return 1.0F / static_cast<float>(++step_);
  }
  float step_preference(const PreferenceBatch&) override { return 1.0F / static_cast<float>(++step_); }
  float step_rated(const RatedBatch&) override { return 1.0F / static_cast<float>(++step_); }
  std::vector<VariableView> variables() override {
    // Each view is two f32 values, 2 * 4 = 8 bytes, and points straight at the members below, so
    // it is valid only while the trainer lives.
    return {{"m.q_proj.lora_A.weight", "f32", {2}, a, 8}, {"m.q_proj.lora_B.weight", "f32", {2}, b, 8}};
  }
  std::uint64_t global_step() const override { return step_; }

  std::vector<SftBatch> batches;

 private:
  // Raised by exactly one per step. `run_loop` reads it through `global_step` to pick the batch
  // and to know when to end, so a step that left it alone would keep the loop running.
  std::uint64_t step_ = 0;
  float a[2] = {1, 2};
  float b[2] = {3, 4};
};

// Keeps the events in delivery order and can refuse one kind of them. The refused event is
// recorded first, so it is still the last entry after a cancelled run.
class Recorder final : public ProgressSink {
 public:
  bool on_event(const TrainingEvent& event) override {
    events.push_back(event);
    // With `cancel_on` empty the answer is true for every event and the run goes to its end.
    return !(cancel_on && *cancel_on == event.kind);
  }
  std::vector<TrainingEvent> events;
  std::optional<TrainingEvent::Kind> cancel_on;
};

// The inputs of one run. `scratch` is declared first because the constructor body places both the
// output path and the dataset file inside its folder; the output folder itself is not created
// here.
struct LoopRun {
  Scratch scratch;
  TrainerSetup setup;
  AnyDataset dataset;
  LoopRun(std::uint64_t max_steps, std::optional<std::uint64_t> save_steps) {
    setup.config.max_steps = max_steps;
    setup.config.save_steps = save_steps;
    setup.config.batch_size = 2;
    setup.config.output_dir = (scratch.dir() / "out").string();
    // A constant schedule lets the tests expect the configured learning rate at every step.
    setup.config.scheduler = {SchedulerKind::Constant, 0};
    // Three rows with a batch size of 2 make the batches wrap: step 0 takes rows 0 and 1, step 1
    // takes rows 2 and 0. Only row 2 has a prompt other than "hi", so its first token id can
    // identify it.
    dataset = JsonlDataset::from_path(scratch.write("d.jsonl", "{\"prompt\":\"hi\",\"completion\":\" a\"}\n{\"prompt\":\"hi\",\"completion\":\" b\"}\n{\"prompt\":\"a\",\"completion\":\" c\"}"),
                                      test::settings(), std::nullopt);
  }
};

using Kind = TrainingEvent::Kind;

TEST(RunLoop, DeliversEventsInOrderAndWritesTheAdapter) {
  LoopRun run(3, std::nullopt);
  FakeTrainer trainer;
  Recorder recorder;
  const RunResult result = run_loop(trainer, run.setup, run.dataset, &recorder);
  // One "started", three steps and one "finished" make 5; without `save_steps` there are no
  // checkpoint events in between.
  ASSERT_EQ(recorder.events.size(), 5U);
  EXPECT_EQ(recorder.events[0].kind, Kind::Started);
  EXPECT_EQ(recorder.events[0].total_steps, 3U);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder.events[1 + i].kind, Kind::StepCompleted);
    // Step events carry the zero-based index read before the step, so a run of three reports 0, 1
    // and 2 while its total is 3.
    EXPECT_EQ(recorder.events[1 + i].step, i);
    EXPECT_EQ(recorder.events[1 + i].learning_rate, run.setup.config.optim.learning_rate);
  }
  EXPECT_EQ(recorder.events[4].kind, Kind::Finished);
  EXPECT_EQ(recorder.events[4].total_steps, 3U);
  // Exact float comparison holds because both events carry the same stored loss, here 1/3, with no
  // second computation.
  EXPECT_EQ(recorder.events[4].final_loss, recorder.events[3].loss);
  EXPECT_EQ(recorder.events[4].path, run.setup.config.output_dir);
  EXPECT_EQ(result.steps, 3U);
  EXPECT_EQ(result.output_dir, run.setup.config.output_dir);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(run.setup.config.output_dir) / "adapter_model.safetensors"));
  // Consecutive steps walk the rows: step 1 takes rows 2 and 0.
  EXPECT_EQ(trainer.batches[1].input_ids[0], 4U);
}

// `CheckpointSaved` carries the number of steps done, not the index of the last one. With 5 steps
// and an interval of 2, folders appear after 2 and 4 steps; the fifth gets none because 5 % 2 is
// 1.
TEST(RunLoop, WritesACheckpointEverySaveSteps) {
  LoopRun run(5, 2);
  FakeTrainer trainer;
  Recorder recorder;
  run_loop(trainer, run.setup, run.dataset, &recorder);
  std::vector<std::uint64_t> saved;
  for (const TrainingEvent& event : recorder.events) {
    if (event.kind == Kind::CheckpointSaved) {
      saved.push_back(event.step);
      EXPECT_EQ(event.path, std::filesystem::path(run.setup.config.output_dir) / ("step_" + std::to_string(event.step)));
      EXPECT_TRUE(std::filesystem::exists(event.path / "varmap.safetensors"));
    }
  }
  EXPECT_EQ(saved, (std::vector<std::uint64_t>{2, 4}));
  // An interval of 0 turns checkpoints off, just as an absent one does. The loop has to test for
  // it before taking the remainder, since a division by zero would follow.
  LoopRun none(3, 0);
  FakeTrainer other;
  Recorder quiet;
  run_loop(other, none.setup, none.dataset, &quiet);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(none.setup.config.output_dir) / "step_3"));
}

TEST(RunLoop, AFailedDeliveryCancelsAtThatPoint) {
  {
    LoopRun run(3, 1);
    FakeTrainer trainer;
    Recorder recorder;
    // Refusing "started" throws before the first step and before anything is written, hence a step
    // count of 0 and no output folder, even with a checkpoint due after every step.
    recorder.cancel_on = Kind::Started;
    try {
      run_loop(trainer, run.setup, run.dataset, &recorder);
      FAIL();
    } catch (const TrainError& error) {
      EXPECT_EQ(error.kind(), TrainError::Kind::Cancelled);
      EXPECT_STREQ(error.what(), "training cancelled by progress callback");
    }
    EXPECT_EQ(trainer.global_step(), 0U);
    EXPECT_FALSE(std::filesystem::exists(run.setup.config.output_dir));
  }
  {
    // Cancelled at "finished": the output is already on disk.
    LoopRun run(2, std::nullopt);
    FakeTrainer trainer;
    Recorder recorder;
    recorder.cancel_on = Kind::Finished;
    EXPECT_THROW(run_loop(trainer, run.setup, run.dataset, &recorder), TrainError);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(run.setup.config.output_dir) / "adapter_config.json"));
  }
}

TEST(RunLoop, CountsItsStepsOnTheJobTokenAndStopsWhenItIsCancelled) {
  {
    LoopRun run(3, std::nullopt);
    FakeTrainer trainer;
    Recorder recorder;
    const rt::CancelToken token;
    run_loop(trainer, run.setup, run.dataset, &recorder, nullptr, &token);
    // The loop calls `step` on the token once per iteration, before the batch is made, so three
    // training steps count as three.
    EXPECT_EQ(token.steps(), 3U);
  }
  {
    // Cancelled after the second step: no third step, no output, the run's cancellation.
    LoopRun run(5, std::nullopt);
    FakeTrainer trainer;
    const rt::CancelToken token;
    // Holds its own token, yet the loop must see the cancellation through the one passed to it:
    // the test relies on copies of a token sharing their state.
    class CancelAfter final : public ProgressSink {
     public:
      explicit CancelAfter(rt::CancelToken token) : token_(std::move(token)) {}
      bool on_event(const TrainingEvent& event) override {
        // Index 1 is the second step. The sink still answers true, so the stop can come only from
        // the token at the top of the next iteration.
        if (event.kind == TrainingEvent::Kind::StepCompleted && event.step == 1) token_.cancel();
        return true;
      }

     private:
      rt::CancelToken token_;
    } sink(token);
    try {
      run_loop(trainer, run.setup, run.dataset, &sink, nullptr, &token);
      FAIL();
    } catch (const TrainError& error) {
      EXPECT_EQ(error.kind(), TrainError::Kind::Cancelled);
    }
    EXPECT_EQ(trainer.global_step(), 2U);
    // The one call counted after the cancellation is the loop asking for its third step; it is
    // refused and the trainer stays at 2 steps.
    EXPECT_EQ(token.steps_after_cancel(), 1U);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(run.setup.config.output_dir) / "adapter_model.safetensors"));
  }
}

TEST(RunLoop, AsTheJobRunsItALoopStoppedByItsTokenIsACancellation) {
  // What stops the loop after its second step, and how the job's loop ends: "Cancelled" for
  // rt::Cancelled (the job's token then cancelled), else the training error's text.
  enum class Stop { Token, Progress, RunCancel, Nothing };
  struct Case {
    Stop stop;
    std::string outcome;
  };
  const Case cases[] = {
      {Stop::Token, "Cancelled"},
      {Stop::Progress, "training cancelled by progress callback"},
      {Stop::RunCancel, "Cancelled"},
      {Stop::Nothing, "3 steps"},
  };
  // Triggers one kind of stop when the second step is reported. Only `Stop::Progress` answers
  // false; the token and run-cancel cases answer true, so the loop notices them at its next
  // iteration.
  class Stopper final : public ProgressSink {
   public:
    Stopper(Stop stop, rt::CancelToken token, RunCancel& cancel) : stop_(stop), token_(std::move(token)), cancel_(cancel) {}
    bool on_event(const TrainingEvent& event) override {
      if (event.kind != TrainingEvent::Kind::StepCompleted || event.step != 1) return true;
      if (stop_ == Stop::Token) token_.cancel();
      if (stop_ == Stop::RunCancel) cancel_.request();
      return stop_ != Stop::Progress;
    }

   private:
    Stop stop_;
    rt::CancelToken token_;
    // A reference, because the request must reach the very object that the loop looks at. `cancel`
    // is declared before the sink in each case and so outlives it.
    RunCancel& cancel_;
  };
  for (const Case& c : cases) {
    LoopRun run(3, std::nullopt);
    FakeTrainer trainer;
    const rt::CancelToken token;
    RunCancel cancel;
    Stopper sink(c.stop, token, cancel);
    std::string outcome;
    try {
      // The step count becomes the outcome only if the loop returns; each kind of stop leaves
      // through one of the handlers below.
      outcome = std::to_string(run_job_loop(trainer, run.setup, run.dataset, &sink, &cancel, token).steps) + " steps";
    } catch (const rt::Cancelled&) {
      outcome = "Cancelled";
    } catch (const TrainError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome) << static_cast<int>(c.stop);
    // For `Stop::RunCancel` nothing in the test cancels the token: `run_job_loop` does so when it
    // turns the request into the job's cancellation. A refusal by the sink must leave the token
    // alone.
    EXPECT_EQ(token.is_cancelled(), c.outcome == "Cancelled") << static_cast<int>(c.stop);
    const bool written = std::filesystem::exists(std::filesystem::path(run.setup.config.output_dir) / "adapter_model.safetensors");
    EXPECT_EQ(written, c.stop == Stop::Nothing) << static_cast<int>(c.stop);
  }
}

TEST(Run, AJobRefusedByTheShutDownJobsIsACancellation) {
  // The process's jobs shut down (what its exit does) refuse the run's job: the run ends as the
  // cancellation it is, not as a training error. In a forked child, so that this process keeps its jobs.
  if (const char* why = test_support::forked_children_cannot_start_threads()) GTEST_SKIP() << why;
  LoopRun run(1, std::nullopt);
  Scratch model;
  model.write("config.json", R"({"model_type":"llama","vocab_size":64,"hidden_size":32,"intermediate_size":48,
    "num_hidden_layers":2,"num_attention_heads":4,"max_position_embeddings":128,"rms_norm_eps":1e-5})");
  model.write("tokenizer.json", "{}");
  model.write("model.safetensors", "");  // never read: the job that would load it is refused
  run.setup.config.base_model_repo = model.dir().string();
  run.setup.config.lora.rank = 4;
  // The child reports through its exit status: 0 for the expected cancellation, 1 for another
  // exception, 2 if the run ended normally. Only the first gives "status 0" in the parent.
  const std::string ended = test_support::in_forked_child([&run] {
    // Created inside the child because a fork carries over only the calling thread; worker threads
    // started earlier by the parent would not exist here.
    rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
    // This has to come before `run_training`, so that the jobs are already closed when the run
    // hands its job over.
    rt::NativeJobs::process().shutdown(std::chrono::milliseconds(0));
    try {
      runtime.block_on(run_training(run.setup, run.dataset, nullptr));
    } catch (const rt::Cancelled&) {
      return 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child: not a cancellation: %s\n", error.what());
      return 1;
    }
    return 2;
  });
  EXPECT_EQ(ended, "status 0");
}

TEST(RunLoop, AFullModelThatCannotBeWrittenFailsTheRun) {
  // A full fine-tune whose weights exceed the one-file limit: the run fails, "finished" is never sent and
  // no model file exists.
  class Huge final : public TrainerBackend {
   public:
    void load(const ModelFiles&, const std::optional<ModelFiles>&) override {}
    bool loaded() const override { return true; }
    float step_sft(const SftBatch&) override { return static_cast<float>(++step_); }
    float step_preference(const PreferenceBatch&) override { return 0; }
    float step_rated(const RatedBatch&) override { return 0; }
    // 500,000,001 f32 values take 2,000,000,004 bytes, 4 more than the limit of 2,000,000,000. The
    // data pointer is null, so the size has to be refused before any byte is read.
    std::vector<VariableView> variables() override { return {{"w", "f32", {500'000'001}, nullptr, 2'000'000'004}}; }
    std::uint64_t global_step() const override { return step_; }

   private:
    std::uint64_t step_ = 0;
  };
  LoopRun run(1, std::nullopt);
  // Sends the loop to `save_full_model` instead of the adapter export, which is where the size
  // limit applies.
  run.setup.objective.objective = Objective::FullFineTune;
  Huge trainer;
  Recorder recorder;
  try {
    run_loop(trainer, run.setup, run.dataset, &recorder);
    FAIL();
  } catch (const TrainError& error) {
    EXPECT_EQ(error.kind(), TrainError::Kind::Unsupported);
    EXPECT_STREQ(error.what(), "unsupported: model >2000000000 bytes (2000000004 bytes); sharding not yet implemented — use LoRA training instead");
  }
  // The step itself succeeds, so the last event is its `StepCompleted`; the failure comes between
  // that event and "finished".
  EXPECT_NE(recorder.events.back().kind, Kind::Finished);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(run.setup.config.output_dir) / "model.safetensors"));
}

TEST(Setup, ChecksInOrder) {
  struct Case {
    Objective objective;
    std::uint64_t rank;
    std::uint64_t max_steps;
    bool checkpointing;
    std::string message;
  };
  // Rows with several wrong values fix the order. The first has rank 0 and max_steps 0 and must
  // report the rank; the third has checkpointing on and max_steps 0 and must report checkpointing.
  // The last shows that a full fine-tune is not refused for rank 0.
  const Case cases[] = {
      {Objective::Sft, 0, 0, false, "invalid training config: lora.rank must be > 0"},
      {Objective::Dpo, 4, 0, false, "invalid training config: max_steps must be > 0"},
      {Objective::FullFineTune, 0, 0, true, "unsupported: gradient checkpointing not implemented"},
      {Objective::FullFineTune, 0, 0, false, "invalid training config: max_steps must be > 0"},
  };
  for (const Case& c : cases) {
    TrainerSetup setup;
    setup.objective.objective = c.objective;
    setup.objective.gradient_checkpointing = c.checkpointing;
    setup.config.lora.rank = c.rank;
    setup.config.max_steps = c.max_steps;
    try {
      check_setup(setup);
      FAIL() << c.message;
    } catch (const TrainError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
    }
  }
}

// Shows which text each group keeps: an invalid configuration passes on its bare detail, a
// cancellation drops its own text for the job's, and a model load failure keeps its full display
// text.
TEST(Errors, BecomeTheManagersErrors) {
  EXPECT_STREQ(into_manager_error(TrainError::invalid_config("max_steps must be > 0")).what(),
               "invalid input: training: max_steps must be > 0");
  EXPECT_STREQ(into_manager_error(TrainError::cancelled()).what(), "compute error: job cancelled");
  EXPECT_STREQ(into_manager_error(TrainError::model_load("x")).what(),
               "request failed: internal: training error: model load failed: x");
}

TEST(Engine, UnavailableWithoutTheBackendLibrary) {
  if (local::torch::available()) GTEST_SKIP() << "the backend library opens here";
  TrainerSetup setup;
  setup.config.max_steps = 1;
  try {
    create_trainer(setup);
    FAIL();
  } catch (const TrainError& error) {
    // `rfind` with position 0 matches only at the start, so this is a prefix test; the reason that
    // follows depends on the machine.
    EXPECT_EQ(std::string(error.what()).rfind("unsupported: the fine-tuning engine is unavailable: ", 0), 0U);
  }
}

}  // namespace
}  // namespace ploven::training

namespace ploven::training {
namespace {

// Surrounding spaces and letter case do not matter to this parser, but an error quotes the text as
// it was typed, as 'CUDA:x' shows.
TEST(Devices, TrainingDeviceTexts) {
  EXPECT_EQ(parse_training_device(" CPU ").kind, Device::Kind::Cpu);
  EXPECT_EQ(parse_training_device("Cpu").kind, Device::Kind::Cpu);
  // Messages ending in ": " are prefixes, with the device's own reason after them. "cpu:0" is
  // refused because cpu takes no index, and only the part before the colon is quoted. "cuda:+1" is
  // read as index 1, and a bare "metal" as index 0.
  const std::pair<const char*, std::string> refused[] = {
      {"gpu", "invalid input: unknown training device 'gpu' (want one of: cpu, cuda[:N], metal[:N])"},
      {"cpu:0", "invalid input: unknown training device 'cpu' (want one of: cpu, cuda[:N], metal[:N])"},
      {"CUDA:x", "invalid input: training device 'CUDA:x' has non-numeric index 'x': invalid digit found in string"},
      {"cuda:", "invalid input: training device 'cuda:' has non-numeric index '': cannot parse integer from empty string"},
      {"cuda:+1", "invalid input: cuda:1 unavailable: "},
      {"metal", "invalid input: metal:0 unavailable: "},
  };
  for (const auto& [text, message] : refused) {
    try {
      parse_training_device(text);
      FAIL() << text;
    } catch (const ServiceError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, message.size()), message) << text;
    }
  }
}

// Dataset devices have their own rules and error type: "metal:0" is not recognised here although
// training devices accept an index on metal, and the messages lack the "invalid input" prefix. A
// bare "cuda" is reported as cuda:0.
TEST(Devices, DatasetDeviceTexts) {
  EXPECT_EQ(parse_dataset_device("\tcpu ").kind, Device::Kind::Cpu);
  const std::pair<const char*, std::string> refused[] = {
      {"gpu", "unrecognized device \"gpu\": expected 'cpu', 'cuda', 'cuda:N', or 'metal'"},
      {"metal:0", "unrecognized device \"metal:0\": expected 'cpu', 'cuda', 'cuda:N', or 'metal'"},
      {"cuda:x", "invalid CUDA device \"cuda:x\": expected 'cuda:N'"},
      {"cuda:1", "failed to open CUDA device 1: "},
      {"cuda", "failed to open cuda:0: "},
      {"metal", "failed to open metal:0: "},
  };
  for (const auto& [text, message] : refused) {
    try {
      parse_dataset_device(text);
      FAIL() << text;
    } catch (const DeviceError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, message.size()), message) << text;
    }
  }
}

}  // namespace
}  // namespace ploven::training
