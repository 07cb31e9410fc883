#pragma once
// Writing what a run trained: step checkpoints ({output_dir}/step_{N} with varmap.safetensors and
// metadata.json), the PEFT adapter (adapter_config.json and adapter_model.safetensors) and the full model
// (model.safetensors, and config.json when a configuration is given). The trainer hands its variables
// over as views of their bytes, so nothing here needs the tensor library.
//
// Nothing is written in place: every file goes to a temporary name beside its own, is flushed to the
// disk and renamed over it (platform/core/file_write.h), and a checkpoint's folder is renamed in whole,
// so a run killed while saving leaves the earlier output intact. With a `RunCancel`, the renames happen
// only while the run has not been asked to stop (else TrainError::cancelled, nothing put in place).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codec/json.h"
#include "training/cancel.h"
#include "training/run_config.h"
#include "training/error.h"

namespace ploven::files {
class AtomicFile;
}

namespace ploven::training {

/// One trainable variable as its bytes: `dtype` is the lower-case element type name ("f32", "bf16", ...),
/// `data` its contiguous little-endian elements, valid while the trainer is not stepped.
struct VariableView {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  const void* data = nullptr;
  std::size_t bytes = 0;
};

/// Bytes per element of a dtype name (0 for the sub-byte kinds and unknown names).
std::uint64_t dtype_bytes(std::string_view dtype) noexcept;

/// Writes a safetensors file (no metadata section) of `tensors` under their names; throws
/// std::system_error with the reason.
void write_safetensors(const std::filesystem::path& path, std::span<const VariableView> tensors);
/// The same bytes appended to `file` (not committed).
void write_safetensors(files::AtomicFile& file, std::span<const VariableView> tensors);

/// The text of metadata.json for a checkpoint of these variables.
std::string checkpoint_metadata(std::uint64_t global_step, const RunConfig& config, std::vector<VariableView> variables);

/// Saves a checkpoint into output_dir/step_{global_step}; throws TrainError (checkpoint kind).
void save_checkpoint(const std::filesystem::path& output_dir, std::uint64_t global_step,
                     std::span<const VariableView> variables, const RunConfig& config, RunCancel* cancel = nullptr);

/// The text of adapter_config.json.
std::string adapter_config_json(const LoraSettings& lora, const std::string& base_model_repo);

/// Writes the LoRA variables (names ending ".lora_A.weight" / ".lora_B.weight") as a PEFT adapter into
/// output_dir, the weights put in place before the configuration; throws TrainError (adapter-export kind).
void export_peft_adapter(std::span<const VariableView> variables, const std::filesystem::path& output_dir,
                         const LoraSettings& lora, const std::string& base_model_repo, RunCancel* cancel = nullptr);

/// The largest full model written in one file.
inline constexpr std::uint64_t kFullModelByteLimit = 2'000'000'000;

/// The byte size of every variable, saturating.
std::uint64_t full_model_bytes(std::span<const VariableView> variables) noexcept;

/// Writes every variable into output_dir/model.safetensors (and `config` as config.json when given);
/// returns output_dir. Throws TrainError: unsupported above kFullModelByteLimit, adapter-export otherwise.
std::filesystem::path save_full_model(std::span<const VariableView> variables, const std::filesystem::path& output_dir,
                                      const std::optional<codec::Json>& config, RunCancel* cancel = nullptr);

}  // namespace ploven::training
