#pragma once
// What the hub loader decides from a repository's file listing: which local backend fits its weight
// files and how much memory they take; and the size check of a LoRA adapter directory before it is
// mounted. Pure functions of plain values, apart from the directory check's file-system reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ploven::manager {

/// The local inference backends, by their fixed integer values.
enum class BackendHint : std::uint8_t { Omniengine = 0, Tensorkit = 1, Llamacpp = 2 };

/// "omniengine", "tensorkit" or "llamacpp".
std::string_view backend_key(BackendHint backend) noexcept;

/// One file of a repository listing: its path and, when listed, its size.
struct HubSibling {
  std::string rfilename;
  std::optional<std::uint64_t> size;
};

/// The "siblings" of a hub model-information reply (a JSON object; other keys skipped, a missing
/// "siblings" an empty list, a repeated key an error; a sibling is an object or a [name, size] array).
/// Throws codec::JsonError with the reader's text.
std::vector<HubSibling> parse_model_info(std::string_view body);

/// A listing sorted for the backend choice and the estimate. A plain value.
struct RepoFiles {
  bool has_config_json = false;     // "config.json" at the root, ASCII case ignored
  bool has_adapter_config = false;  // "adapter_config.json" at the root, ASCII case ignored
  std::vector<std::string> gguf_files;
  std::vector<std::string> safetensors_files;
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> weight_files;  // both kinds, in order
  bool sizes_known = false;
  std::uint64_t total_weight_bytes = 0;  // saturating
};

/// Sorts `siblings` by the extension of each path's last component (compared in lower case). Never fails.
RepoFiles classify_repo_files(const std::vector<HubSibling>& siblings);

/// The estimate of the weights `backend` would load: for Llamacpp the `gguf_file` (or the first GGUF
/// file), for the others every safetensors file (or else the first GGUF file); the known sizes summed
/// and rounded up to whole MiB (0 stays 0, saturating at the 64-bit maximum). Nullopt when no size of
/// those files is known.
std::optional<std::uint64_t> estimate_weight_bytes(BackendHint backend, const RepoFiles& files,
                                                   const std::optional<std::string>& gguf_file);

/// `bytes` rounded up to whole MiB, saturating.
std::uint64_t round_up_to_mib(std::uint64_t bytes) noexcept;

/// The backend for a repository: the hint, else Llamacpp when a GGUF file is named, else by the kinds
/// of weight files listed. Throws ServiceError (invalid input) when there are no weights.
BackendHint choose_backend(const std::optional<BackendHint>& hint, const std::optional<std::string>& gguf_file,
                           const RepoFiles& files);

/// The on-disk size of an adapter directory: "adapter_model.safetensors" and "adapter_config.json"
/// (required) and "tokenizer.json" (when present), saturating. Throws ServiceError (invalid input)
/// naming a required file that cannot be read.
std::uint64_t check_adapter_dir(const std::filesystem::path& dir);

}  // namespace ploven::manager
