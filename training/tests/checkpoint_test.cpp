/*
 * Checks what training leaves on disk: step checkpoints, exported adapters and full models. Small
 * variables are built in memory, handed to the writers as borrowed views, and the results are read
 * back as raw text or through the safetensors reader. Refusals are checked together with what they
 * leave behind, which should be no misleading output. The last test kills child processes in the
 * middle of a save and compares the surviving files with complete earlier and later versions. Each
 * test works in its own scratch folder.
 */
#include "training/checkpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "local/weights/weights.h"
#include "training/tests/fixtures.h"

namespace ploven::training {
namespace {

using test::Scratch;

// Keeps a variable's values next to the view that describes them. The view's data pointer stays
// null until views() sets it.
struct Owned {
  std::vector<float> data;
  VariableView view;
};

// Fills the tensor with first, first + 1 and so on, so that values read back show their order. The
// element count is the product of the shape, {1, 3} giving 3, and an f32 takes 4 bytes, hence n *
// 4 = 12 bytes.
Owned variable(std::string name, std::vector<std::int64_t> shape, float first = 0.0F) {
  Owned owned;
  std::size_t n = 1;
  for (std::int64_t d : shape) n *= static_cast<std::size_t>(d);
  owned.data.resize(n);
  for (std::size_t i = 0; i < n; ++i) owned.data[i] = first + static_cast<float>(i);
  owned.view = VariableView{std::move(name), "f32", std::move(shape), nullptr, n * 4};
  return owned;
}

// Sets the data pointers last, once the list is complete, so that they refer to the buffers in
// their final place. The views own nothing: `owned` must outlive them, and its data must not be
// resized while they are in use.
std::vector<VariableView> views(std::vector<Owned>& owned) {
  std::vector<VariableView> out;
  for (Owned& o : owned) {
    o.view.data = o.data.data();
    out.push_back(o.view);
  }
  return out;
}

// gradient_clip is emptied here, while eval_steps, save_steps and device are empty by default; the
// metadata must show such fields as null rather than leave them out.
RunConfig config() {
  RunConfig c;
  c.base_model_repo = "org/base";
  c.output_dir = "out";
  c.lora = {16, 32.0F, 0.0F, {"q_proj", "v_proj"}};
  c.optim.gradient_clip = std::nullopt;
  c.scheduler = {SchedulerKind::Cosine, 10};
  c.max_steps = 100;
  c.mixed_precision = MixedPrecision::Bf16;
  return c;
}

TEST(Checkpoint, WritesVariablesAndMetadataIntoTheStepFolder) {
  Scratch scratch;
  std::vector<Owned> owned;
  // The names are added out of order on purpose, so that the sorting seen below cannot come from
  // the insertion order.
  owned.push_back(variable("model.layers.2.x", {2}));
  owned.push_back(variable("b.weight", {1, 3}, 10));
  owned.push_back(variable("a.weight", {2, 2}, 20));
  owned.push_back(variable("model.layers.10.x", {1}));
  const auto list = views(owned);
  save_checkpoint(scratch.dir(), 50, list, config());
  save_checkpoint(scratch.dir(), 50, list, config());  // the same step again overwrites
  const auto dir = scratch.dir() / "step_50";
  const std::string metadata = Scratch::read(dir / "metadata.json");
  // The 38 characters pin the key order and the two-space indentation at the start of the file.
  EXPECT_EQ(metadata.substr(0, 38), "{\n  \"global_step\": 50,\n  \"config\": {\n ");
  EXPECT_EQ(metadata.back(), '}');
  // Byte order of names, not numeric order.
  const auto a = metadata.find("\"a.weight\"");
  const auto b = metadata.find("\"b.weight\"");
  const auto ten = metadata.find("model.layers.10.x");
  const auto two = metadata.find("model.layers.2.x");
  EXPECT_TRUE(a < b && b < ten && ten < two) << metadata;
  for (const char* piece : {"\"gradient_clip\": null", "\"eval_steps\": null", "\"mixed_precision\": \"Bf16\"",
                            "\"alpha\": 32.0", "\"kind\": \"Cosine\"", "\"device\": null",
                            "\"shape\": [\n        1,\n        3\n      ],\n      \"dtype\": \"f32\""}) {
    EXPECT_NE(metadata.find(piece), std::string::npos) << piece << "\n" << metadata;
  }
  // The tensors read back by name with their values.
  const auto file = local::weights::SafetensorsFile::open(dir / "varmap.safetensors");
  ASSERT_NE(file.find("b.weight"), nullptr);
  // b.weight was filled from 10 with three elements. A tensor stored under the wrong name or at
  // the wrong offset would give other numbers.
  EXPECT_EQ(local::weights::to_f32(*file.find("b.weight")), (std::vector<float>{10, 11, 12}));
}

TEST(Checkpoint, RefusesAnEmptyVariableMapWithoutMakingTheFolder) {
  Scratch scratch;
  try {
    save_checkpoint(scratch.dir(), 3, {}, config());
    FAIL();
  } catch (const TrainError& error) {
    EXPECT_STREQ(error.what(), "checkpoint failed: varmap is empty — refusing to write an empty checkpoint");
  }
  // The refusal must come before any folder is made, or an empty step folder could pass for a
  // checkpoint.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.dir()));
}

TEST(AdapterExport, WritesThePeftLayoutWithOnlyTheLoraMatrices) {
  Scratch scratch;
  std::vector<Owned> owned;
  owned.push_back(variable("model.layers.0.self_attn.q_proj.lora_A.weight", {2, 4}));
  owned.push_back(variable("model.layers.0.self_attn.q_proj.lora_B.weight", {4, 2}));
  owned.push_back(variable("model.norm.weight", {4}));
  owned.push_back(variable("model.x_lora_A.weight", {1}));  // no dot before lora_A: not exported
  const auto list = views(owned);
  export_peft_adapter(list, scratch.dir() / "adapter", config().lora, "org/base");
  // Exporting again into a folder that already holds an adapter must succeed and leave one
  // complete set of files.
  export_peft_adapter(list, scratch.dir() / "adapter", config().lora, "org/base");
  // The whole text is compared, so a change of key order, spacing or number format (32.0, not 32)
  // fails here.
  EXPECT_EQ(Scratch::read(scratch.dir() / "adapter" / "adapter_config.json"),
            "{\n  \"r\": 16,\n  \"lora_alpha\": 32.0,\n  \"lora_dropout\": 0.0,\n  \"target_modules\": [\n    \"q_proj\",\n"
            "    \"v_proj\"\n  ],\n  \"base_model_name_or_path\": \"org/base\",\n  \"peft_type\": \"LORA\",\n"
            "  \"task_type\": \"CAUSAL_LM\",\n  \"bias\": \"none\",\n  \"fan_in_fan_out\": false,\n  \"inference_mode\": true\n}");
  const auto file = local::weights::SafetensorsFile::open(scratch.dir() / "adapter" / "adapter_model.safetensors");
  std::vector<std::string> names;
  for (const auto& tensor : file.tensors()) names.push_back(tensor.name);
  // Exported names gain the prefix "base_model.model.", so one that starts with "model.layers"
  // ends up with "model" twice in a row. The norm weight is missing because it is not a LoRA
  // matrix.
  EXPECT_EQ(names, (std::vector<std::string>{"base_model.model.model.layers.0.self_attn.q_proj.lora_A.weight",
                                             "base_model.model.model.layers.0.self_attn.q_proj.lora_B.weight"}));

  // Without LoRA matrices the export refuses, and writes no configuration without weights.
  std::vector<Owned> plain;
  plain.push_back(variable("model.norm.weight", {4}));
  try {
    export_peft_adapter(views(plain), scratch.dir() / "plain", config().lora, "org/base");
    FAIL();
  } catch (const TrainError& error) {
    EXPECT_STREQ(error.what(), "adapter export failed: varmap contains no LoRA parameters (lora_A.weight / lora_B.weight) — nothing to export");
  }
  // A configuration without weights would look like an adapter, so none may remain after the
  // refusal.
  EXPECT_FALSE(std::filesystem::exists(scratch.dir() / "plain" / "adapter_config.json"));
}

TEST(FullModel, WritesOneFileAndRefusesModelsAboveTheLimit) {
  Scratch scratch;
  std::vector<Owned> owned;
  owned.push_back(variable("lm_head.weight", {3, 2}));
  const auto dir = save_full_model(views(owned), scratch.dir() / "full", std::nullopt);
  EXPECT_EQ(dir, scratch.dir() / "full");
  EXPECT_TRUE(std::filesystem::exists(dir / "model.safetensors"));
  // With no model configuration passed in, none is written; the weights stand alone.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));

  // Sizes only: no bytes behind these views are read before the size check.
  const VariableView at_limit{"w", "f32", {500'000'000}, nullptr, 2'000'000'000};
  // 500,000,000 floats of 4 bytes make exactly 2,000,000,000 bytes, which is the limit itself.
  EXPECT_EQ(full_model_bytes(std::vector<VariableView>{at_limit}), kFullModelByteLimit);
  // The u8 type allows a size one byte over the limit; f32 sizes move in steps of 4.
  const VariableView over{"w", "u8", {2'000'000'001}, nullptr, 2'000'000'001};
  try {
    save_full_model(std::vector<VariableView>{over}, scratch.dir() / "big", std::nullopt);
    FAIL();
  } catch (const TrainError& error) {
    EXPECT_EQ(error.kind(), TrainError::Kind::Unsupported);
    EXPECT_STREQ(error.what(), "unsupported: model >2000000000 bytes (2000000001 bytes); sharding not yet implemented — use LoRA training instead");
  }
  try {
    save_full_model({}, scratch.dir() / "none", std::nullopt);
    FAIL();
  } catch (const TrainError& error) {
    EXPECT_STREQ(error.what(), "adapter export failed: varmap is empty — nothing to save");
  }
  // An output folder that cannot be made (a file is in the way).
  scratch.write("file", "x");
  // A regular file stands where a parent folder is needed, so making the folder fails. The failure
  // has to arrive as a TrainError, not as a raw filesystem exception.
  EXPECT_THROW(save_full_model(views(owned), scratch.dir() / "file" / "sub", std::nullopt), TrainError);
}

/// The files under `dir` (relative names, sorted) with their bytes.
std::map<std::string, std::string> contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Keys are relative to `dir`, so saves made in different places can be compared directly.
    if (entry.is_regular_file()) out[std::filesystem::relative(entry.path(), dir).string()] = Scratch::read(entry.path());
  }
  return out;
}

TEST(KilledSaves, LeaveTheEarlierOutputWholeUnderItsName) {
  // Each writer saves a first version, then a child process saving a second version into the same
  // place is killed (SIGKILL) as soon as it starts. Whatever the moment, every final name holds one
  // whole version (a checkpoint folder, or an adapter's weights with their configuration), and what a
  // killed save leaves is a temporary name only.
  Scratch scratch;
  // Each matrix holds 4 * 2^21 floats, or 32 MiB, so a save writes about 64 MiB and lasts long
  // enough for the kill to land inside it. `first` makes the old and new versions differ in their
  // bytes.
  auto make = [](float first) {
    std::vector<Owned> owned;
    owned.push_back(variable("model.layers.0.self_attn.q_proj.lora_A.weight", {4, 1 << 21}, first));
    owned.push_back(variable("model.layers.0.self_attn.q_proj.lora_B.weight", {1 << 21, 4}, first));
    return owned;
  };
  std::vector<Owned> old_owned = make(0);
  std::vector<Owned> new_owned = make(1000);
  const auto old_views = views(old_owned);
  const auto new_views = views(new_owned);
  using Writer = std::function<void(const std::filesystem::path&, std::span<const VariableView>)>;
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"full", [](const auto& dir, auto v) { save_full_model(v, dir, std::nullopt); }},
      {"adapter", [](const auto& dir, auto v) { export_peft_adapter(v, dir, config().lora, "org/base"); }},
      {"checkpoint", [](const auto& dir, auto v) { save_checkpoint(dir, 7, v, config()); }},
  };
  std::map<std::string, std::map<std::string, std::string>> before, after;
  for (const auto& [name, write] : writers) {
    // The new version is first saved to a separate folder, giving a reference for a completed save
    // without touching the folder that the rounds work on.
    write(scratch.dir() / "new" / name, new_views);
    after[name] = contents(scratch.dir() / "new" / name);
    write(scratch.dir() / name, old_views);
    before[name] = contents(scratch.dir() / name);
  }
  int cut_short = 0;
  for (int round = 0; round < 20; ++round) {
    // Rounds take the writers in turn: 20 rounds give the first two writers seven each and the
    // checkpoint writer six.
    const auto& [name, write] = writers[round % writers.size()];
    const std::filesystem::path dir = scratch.dir() / name;
    // The pipe tells the parent when the child is about to save; without it the kill could land
    // before the child had run at all.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      const char started = 's';
      // The child leaves through _exit on all paths, so it never returns into the test framework
      // or runs the parent's exit handlers. Codes 2 and 3 mark a failed signal and a failed save,
      // and both fail the status check in the parent.
      if (::write(pipe_fds[1], &started, 1) != 1) ::_exit(2);
      try {
        write(dir, new_views);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char started = 0;
    // The parent has closed its own write end, so a child that dies before writing gives end of
    // file here (a read of 0) rather than a wait without end.
    ASSERT_EQ(::read(pipe_fds[0], &started, 1), 1);
    ::kill(child, SIGKILL);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Two endings are accepted: killed by a signal, or finished with code 0 because the save beat
    // the kill.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    // Only temporary names beside the final ones: they are what a killed save leaves.
    std::map<std::string, std::string> found;
    for (auto& [file, bytes] : contents(dir)) {
      const std::string leaf = std::filesystem::path(file).filename().string();
      // The leading dot may be on a top-level entry, such as a temporary folder with files inside,
      // or on the file itself, so both names are tested.
      const bool temporary = file.starts_with(".") || leaf.starts_with(".");
      if (temporary) {
        EXPECT_TRUE(file.ends_with(".tmp") || file.find(".tmp/") != std::string::npos) << file;
        continue;
      }
      found[file] = std::move(bytes);
    }
    // The maps are compared whole, names and bytes together, so a missing file, a truncated one or
    // a mix of old and new files matches neither version.
    EXPECT_TRUE(found == before[name] || found == after[name]) << name << " round " << round << ": a final name holds a partial or mixed save";
    // Finding the old version means the kill came before the new one took its place.
    if (found == before[name]) ++cut_short;
    // The next round starts from the first version again, with no leftovers.
    std::filesystem::remove_all(dir);
    write(dir, old_views);
  }
  // The kill lands while saving in (nearly) every round; were it always too late, this would test nothing.
  EXPECT_GT(cut_short, 0);
}

}  // namespace
}  // namespace ploven::training
