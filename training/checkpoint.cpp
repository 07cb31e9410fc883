/*
 * Serializes tensor views to the safetensors layout and settings to JSON, and publishes both in
 * two phases. The checkpoint, adapter and full-model savers first check their input and stage the
 * output, where a failure leaves the final names untouched, then pass their renames to
 * `commit_or_cancel` as one closure. A checkpoint stages a whole folder, while the other two stage
 * single files in AtomicFile objects that must stay alive until the closure commits them.
 * Exceptions from writing files are rethrown as TrainError with the step that failed.
 */
#include "training/checkpoint.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

#include "platform/codec/json_writer.h"
#include "platform/codec/text.h"
#include "platform/core/file_write.h"

namespace ploven::training {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  // Changes ASCII letters alone, whatever the locale: 'a' (97) minus 32 is 'A' (65), and digits
  // stay, so "bf16" becomes "BF16".
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return out;
}

/// The safetensors name of a dtype ("f32" -> "F32", "f8e4m3" -> "F8_E4M3").
std::string safetensors_dtype(std::string_view dtype) {
  // These names take an underscore that upper-casing alone would not give: "f8e4m3" would come out
  // as "F8E4M3".
  if (dtype == "f8e4m3") return "F8_E4M3";
  if (dtype == "f8e8m0") return "F8_E8M0";
  if (dtype == "f6e2m3") return "F6_E2M3";
  if (dtype == "f6e3m2") return "F6_E3M2";
  return upper(dtype);
}

/// `text` under a temporary name beside `path`, flushed to the disk; `commit` puts it in place.
std::unique_ptr<files::AtomicFile> staged_text(const fs::path& path, const std::string& text) {
  auto file = std::make_unique<files::AtomicFile>(path);
  file->write(text);
  // Write errors surface here, while the final name still holds its earlier content.
  file->finish();
  return file;
}

/// `tensors` as a safetensors file under a temporary name beside `path`, flushed to the disk.
std::unique_ptr<files::AtomicFile> staged_safetensors(const fs::path& path, std::span<const VariableView> tensors) {
  auto file = std::make_unique<files::AtomicFile>(path);
  write_safetensors(*file, tensors);
  file->finish();
  return file;
}

/// Runs `commit` (which puts files in place) unless the run was asked to stop; throws the
/// cancellation then, with nothing put in place.
template <class F>
void commit_or_cancel(RunCancel* cancel, F&& commit) {
  // Asking and committing are one call on the RunCancel; a separate test followed by `commit()`
  // would leave a gap in which a stop request could arrive.
  if (cancel == nullptr) {
    commit();
  } else if (!cancel->commit_unless_requested(commit)) {
    throw TrainError::cancelled();
  }
}

std::string error_text(const std::error_code& error) { return error.message() + " (os error " + std::to_string(error.value()) + ")"; }

const char* scheduler_name(SchedulerKind kind) {
  switch (kind) {
    case SchedulerKind::Linear: return "Linear";
    case SchedulerKind::Cosine: return "Cosine";
    case SchedulerKind::Constant: return "Constant";
  }
  // Reached just by a value outside the enumerators, such as one cast from an integer. The switch
  // has no default, so compilers can warn when a new kind lacks a case.
  return "Constant";
}

// Writes null for an unset value instead of dropping the key, so metadata.json has the same keys
// for every run. The caller must have written the key already.
template <class T>
void optional_value(codec::JsonWriter& out, const std::optional<T>& value) {
  if (value) {
    out.value(*value);
  } else {
    out.null();
  }
}

// Writes one object in value position, so the caller writes its key first. The fields are listed
// by hand: one added to RunConfig does not reach metadata.json until it is added here too.
void write_run_config(codec::JsonWriter& out, const RunConfig& c) {
  out.begin_object();
  out.key("base_model_repo").value(c.base_model_repo);
  out.key("output_dir").value(c.output_dir);
  out.key("lora").begin_object();
  out.key("rank").value(c.lora.rank);
  out.key("alpha").value(c.lora.alpha);
  out.key("dropout").value(c.lora.dropout);
  out.key("target_modules").begin_array();
  for (const std::string& name : c.lora.target_modules) out.value(name);
  out.end_array();
  out.end_object();
  out.key("optim").begin_object();
  out.key("learning_rate").value(c.optim.learning_rate);
  out.key("beta1").value(c.optim.beta1);
  out.key("beta2").value(c.optim.beta2);
  out.key("epsilon").value(c.optim.epsilon);
  out.key("weight_decay").value(c.optim.weight_decay);
  out.key("gradient_clip");
  optional_value(out, c.optim.gradient_clip);
  out.end_object();
  out.key("scheduler").begin_object();
  out.key("kind").value(scheduler_name(c.scheduler.kind));
  out.key("warmup_steps").value(c.scheduler.warmup_steps);
  out.end_object();
  out.key("max_steps").value(c.max_steps);
  out.key("batch_size").value(c.batch_size);
  out.key("gradient_accumulation_steps").value(c.gradient_accumulation_steps);
  out.key("max_seq_len").value(c.max_seq_len);
  out.key("eval_steps");
  optional_value(out, c.eval_steps);
  out.key("save_steps");
  optional_value(out, c.save_steps);
  out.key("seed").value(c.seed);
  out.key("mixed_precision").value(c.mixed_precision == MixedPrecision::Bf16 ? "Bf16" : "None");
  out.key("device");
  optional_value(out, c.device);
  out.end_object();
}

}  // namespace

std::uint64_t dtype_bytes(std::string_view dtype) noexcept {
  if (dtype == "u8" || dtype == "f8e4m3" || dtype == "f8e8m0") return 1;
  if (dtype == "i16" || dtype == "bf16" || dtype == "f16") return 2;
  if (dtype == "u32" || dtype == "i32" || dtype == "f32") return 4;
  if (dtype == "i64" || dtype == "f64") return 8;
  return 0;
}

// The layout is an 8-byte header length, the JSON header, then the tensor bytes back to back. The
// header holds the offsets and so must be complete before the first write, which is why the
// tensors are walked twice. Both walks have to use the same `order`, or the offsets would point
// into other tensors' data.
void write_safetensors(files::AtomicFile& file, std::span<const VariableView> tensors) {
  // Sorting pointers leaves the caller's span as it is and copies no names or shapes. Names must
  // be distinct, as they become keys of one JSON object.
  std::vector<const VariableView*> order;
  for (const VariableView& tensor : tensors) order.push_back(&tensor);
  std::sort(order.begin(), order.end(), [](const VariableView* a, const VariableView* b) { return a->name < b->name; });
  codec::JsonWriter header;
  header.begin_object();
  // Offsets count from the end of the header, not from the start of the file: tensors of 16 and 8
  // bytes get [0, 16] and [16, 24].
  std::uint64_t offset = 0;
  for (const VariableView* tensor : order) {
    header.key(tensor->name).begin_object();
    header.key("dtype").value(safetensors_dtype(tensor->dtype));
    header.key("shape").begin_array();
    for (std::int64_t dim : tensor->shape) header.value(dim);
    header.end_array();
    header.key("data_offsets").begin_array().value(offset).value(offset + tensor->bytes).end_array();
    header.end_object();
    offset += tensor->bytes;
  }
  header.end_object();
  std::string text = std::move(header).take();
  // Pads with spaces, which JSON allows after the object, so that the tensor data starts at a
  // multiple of 8. A header of 61 characters gets (8 - 5) % 8 = 3 spaces; one of 64 gets 8 % 8 =
  // 0, where the outer modulo avoids 8 needless ones.
  text.append((8 - text.size() % 8) % 8, ' ');
  unsigned char length[8];
  // Least significant byte first, whatever the host's byte order: a length of 320 (0x140) is
  // stored as 40 01 and six zero bytes. It counts the padding, so it has to be computed after it.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>((text.size() >> (8 * i)) & 0xFF);

  file.write(length, sizeof length);
  file.write(text);
  for (const VariableView* tensor : order) {
    // A tensor with a zero dimension has no bytes and may have a null `data`; it still has its
    // header entry, with equal start and end offsets.
    if (tensor->bytes != 0) file.write(tensor->data, tensor->bytes);
  }
}

void write_safetensors(const fs::path& path, std::span<const VariableView> tensors) {
  files::AtomicFile file(path);
  write_safetensors(file, tensors);
  file.commit();
}


// Takes the views by value to sort its own copy, which makes the text independent of the trainer's
// order and lists the variables as varmap.safetensors does. The copy holds names and shapes, not
// the tensor bytes.
std::string checkpoint_metadata(std::uint64_t global_step, const RunConfig& config, std::vector<VariableView> variables) {
  std::sort(variables.begin(), variables.end(),
            [](const VariableView& a, const VariableView& b) { return a.name < b.name; });
  codec::JsonWriter out(codec::JsonFormat{.pretty = true});
  out.begin_object();
  out.key("global_step").value(global_step);
  out.key("config");
  write_run_config(out, config);
  out.key("var_names").begin_array();
  for (const VariableView& variable : variables) {
    out.begin_object();
    out.key("name").value(variable.name);
    out.key("shape").begin_array();
    // Dimensions must not be negative: -1 would turn into 18446744073709551615 here.
    for (std::int64_t dim : variable.shape) out.value(static_cast<std::uint64_t>(dim));
    out.end_array();
    out.key("dtype").value(variable.dtype);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return std::move(out).take();
}

void save_checkpoint(const fs::path& output_dir, std::uint64_t global_step, std::span<const VariableView> variables,
                     const RunConfig& config, RunCancel* cancel) {
  const fs::path dir = output_dir / ("step_" + std::to_string(global_step));
  // This check and the next come before the disk is touched, so a refused save leaves nothing to
  // remove.
  if (variables.empty()) throw TrainError::checkpoint("varmap is empty — refusing to write an empty checkpoint");
  // The path becomes a JSON string in metadata.json, and JSON text is UTF-8, whereas a file system
  // path can hold other bytes.
  if (!codec::is_valid_utf8(config.output_dir)) {
    throw TrainError::serialization("output_dir is not valid UTF-8 text");
  }
  // The step folder is filled under a temporary name beside it and renamed in whole: a folder named
  // step_N always holds a complete checkpoint, an earlier one included until the new one replaces it.
  const fs::path staged = files::temporary_beside(dir);
  std::error_code error;
  fs::create_directories(output_dir, error);
  // Skipped after a failure above, so `error` still holds the first reason when it is reported.
  if (!error) fs::create_directory(staged, error);
  if (error) throw TrainError::checkpoint("failed to create checkpoint dir " + dir.string() + ": " + error_text(error));
  // Removes the staged folder on every way out that did not place it: a failed write, a failed
  // rename, a cancellation, or an exception while the metadata is built. It uses the error_code
  // overload because an exception leaving a destructor would end the program. `path` refers to
  // `staged`, which is declared earlier and so outlives this object.
  struct RemoveUnlessPlaced {
    const fs::path& path;
    bool placed = false;
    ~RemoveUnlessPlaced() {
      std::error_code ignored;
      if (!placed) fs::remove_all(path, ignored);
    }
  } cleanup{staged};
  try {
    // This file and metadata.json get their final names inside the staged folder; they become
    // visible under step_N with the folder's own rename.
    write_safetensors(staged / "varmap.safetensors", variables);
  } catch (const std::exception& e) {
    throw TrainError::checkpoint(std::string("varmap save failed: ") + e.what());
  }
  const std::string metadata =
      checkpoint_metadata(global_step, config, std::vector<VariableView>(variables.begin(), variables.end()));
  try {
    files::write_file_atomically(staged / "metadata.json", metadata);
  } catch (const std::exception& e) {
    throw TrainError::checkpoint(std::string("failed to write metadata.json: ") + e.what());
  }
  commit_or_cancel(cancel, [&] {
    try {
      files::replace_directory(staged, dir);
      // Set after the replacement has returned, so a throw from it leaves the flag false and the
      // staged folder is removed.
      cleanup.placed = true;
    } catch (const std::exception& e) {
      throw TrainError::checkpoint("failed to put checkpoint dir " + dir.string() + " in place: " + e.what());
    }
  });
}

std::string adapter_config_json(const LoraSettings& lora, const std::string& base_model_repo) {
  codec::JsonWriter out(codec::JsonFormat{.pretty = true});
  out.begin_object();
  out.key("r").value(lora.rank);
  out.key("lora_alpha").value(lora.alpha);
  out.key("lora_dropout").value(lora.dropout);
  out.key("target_modules").begin_array();
  for (const std::string& name : lora.target_modules) out.value(name);
  out.end_array();
  out.key("base_model_name_or_path").value(base_model_repo);
  out.key("peft_type").value("LORA");
  out.key("task_type").value("CAUSAL_LM");
  // Agrees with what export_peft_adapter selects: lora_A and lora_B weights, no biases.
  out.key("bias").value("none");
  out.key("fan_in_fan_out").value(false);
  // PEFT loads such an adapter frozen unless told otherwise, so training it further takes an
  // explicit choice at load time.
  out.key("inference_mode").value(true);
  out.end_object();
  return std::move(out).take();
}

void export_peft_adapter(std::span<const VariableView> variables, const fs::path& output_dir, const LoraSettings& lora,
                         const std::string& base_model_repo, RunCancel* cancel) {
  std::error_code error;
  fs::create_directories(output_dir, error);
  if (error) {
    throw TrainError::adapter_export("failed to create adapter dir " + output_dir.string() + ": " + error_text(error));
  }
  std::vector<VariableView> selected;
  for (const VariableView& variable : variables) {
    const std::string& name = variable.name;
    // Both suffixes are 14 characters long and start with a dot, so base weights in the same span
    // are passed over, and so is a name like "xlora_A.weight".
    if (name.size() >= 14 && (name.ends_with(".lora_A.weight") || name.ends_with(".lora_B.weight"))) {
      // The copy has its own name and shape but points to the trainer's bytes, so renaming
      // duplicates no tensor data.
      VariableView view = variable;
      // PEFT's adapter files carry this prefix for its wrapper modules.
      // "model.layers.0.q_proj.lora_A.weight" becomes
      // "base_model.model.model.layers.0.q_proj.lora_A.weight"; the repeated `model.` comes from
      // the variable's own name.
      view.name = "base_model.model." + name;
      selected.push_back(std::move(view));
    }
  }
  if (selected.empty()) {
    throw TrainError::adapter_export(
        "varmap contains no LoRA parameters (lora_A.weight / lora_B.weight) — nothing to export");
  }
  // Both files are written under temporary names first, then put in place weights first: a directory
  // with an adapter_config.json always has the weights it describes beside it.
  const fs::path weights_path = output_dir / "adapter_model.safetensors";
  // Declared outside the try block because the closure at the end commits it. If staging the
  // configuration throws, it is destroyed uncommitted.
  std::unique_ptr<files::AtomicFile> weights;
  try {
    weights = staged_safetensors(weights_path, selected);
  } catch (const std::exception& e) {
    throw TrainError::adapter_export("safetensors serialize failed at " + weights_path.string() + ": " + e.what());
  }
  const fs::path config_path = output_dir / "adapter_config.json";
  std::unique_ptr<files::AtomicFile> config;
  try {
    config = staged_text(config_path, adapter_config_json(lora, base_model_repo));
  } catch (const std::exception& e) {
    throw TrainError::adapter_export("failed to write adapter_config.json at " + config_path.string() + ": " + e.what());
  }
  commit_or_cancel(cancel, [&] {
    try {
      // A throw here skips the configuration's commit, so a new adapter_config.json cannot appear
      // without its weights.
      weights->commit();
    } catch (const std::exception& e) {
      throw TrainError::adapter_export("safetensors serialize failed at " + weights_path.string() + ": " + e.what());
    }
    try {
      config->commit();
    } catch (const std::exception& e) {
      throw TrainError::adapter_export("failed to write adapter_config.json at " + config_path.string() + ": " + e.what());
    }
  });
}

std::uint64_t full_model_bytes(std::span<const VariableView> variables) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const VariableView& variable : variables) {
    // A scalar has an empty shape and stays at one element; an "f32" of shape [1000, 500] gives 4
    // * 1000 * 500 = 2000000.
    std::uint64_t size = dtype_bytes(variable.dtype);
    for (std::int64_t dim : variable.shape) {
      const auto d = static_cast<std::uint64_t>(std::max<std::int64_t>(dim, 0));
      // Tests for overflow by division before multiplying. With size 4 and d = 2^62, kMax / d is 3
      // and 4 > 3, so the size becomes kMax, where the product would wrap to 0. A zero dimension
      // skips the division and makes the size 0, even after saturation.
      size = d != 0 && size > kMax / d ? kMax : size * d;
    }
    // Compares against `kMax - size`, which cannot underflow; a test of `total + size > kMax`
    // could never be true, as the sum wraps.
    total = total > kMax - size ? kMax : total + size;
  }
  return total;
}

fs::path save_full_model(std::span<const VariableView> variables, const fs::path& output_dir,
                         const std::optional<codec::Json>& config, RunCancel* cancel) {
  std::error_code error;
  fs::create_directories(output_dir, error);
  if (error) {
    throw TrainError::adapter_export("failed to create output dir " + output_dir.string() + ": " + error_text(error));
  }
  const std::uint64_t bytes = full_model_bytes(variables);
  // Exactly 2000000000 bytes still pass. The check stands before the staging, so an oversized
  // model costs no disk writes.
  if (bytes > kFullModelByteLimit) {
    throw TrainError::unsupported("model >2000000000 bytes (" + std::to_string(bytes) +
                                  " bytes); sharding not yet implemented — use LoRA training instead");
  }
  if (variables.empty()) throw TrainError::adapter_export("varmap is empty — nothing to save");
  const fs::path weights_path = output_dir / "model.safetensors";
  std::unique_ptr<files::AtomicFile> weights;
  try {
    weights = staged_safetensors(weights_path, variables);
  } catch (const std::exception& e) {
    throw TrainError::adapter_export("safetensors serialize failed at " + weights_path.string() + ": " + e.what());
  }
  const fs::path config_path = output_dir / "config.json";
  std::unique_ptr<files::AtomicFile> config_file;
  // Without a configuration `config_file` stays null, the closure stops after the weights, and a
  // config.json already in the directory is left as it was.
  if (config) {
    try {
      config_file = staged_text(config_path, codec::to_json_pretty(*config));
    } catch (const std::exception& e) {
      throw TrainError::adapter_export("failed to write config.json at " + config_path.string() + ": " + e.what());
    }
  }
  commit_or_cancel(cancel, [&] {
    try {
      weights->commit();
    } catch (const std::exception& e) {
      throw TrainError::adapter_export("safetensors serialize failed at " + weights_path.string() + ": " + e.what());
    }
    if (!config_file) return;
    try {
      config_file->commit();
    } catch (const std::exception& e) {
      throw TrainError::adapter_export("failed to write config.json at " + config_path.string() + ": " + e.what());
    }
  });
  return output_dir;
}

}  // namespace ploven::training
