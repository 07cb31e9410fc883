#pragma once
// The fixed list of ONNX text-embedding models that the ONNX Runtime and ONNX-interpreter backends load
// by name: where each model's files live on the hub, how wide its vectors are and how its token vectors
// are pooled. Compiled in; immutable.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace ploven::local::embed {

/// How token vectors become one vector: the first token's state, or the attention-masked mean.
enum class PoolingKind : unsigned char { Cls, Mean };

/// One catalogue row. A plain value pointing at static text.
struct EmbeddingModelEntry {
  std::string_view name;
  /// Hub repository id, "owner/name".
  std::string_view repository;
  /// Path of the ONNX file inside the repository.
  std::string_view model_file;
  /// Files of external tensor data that must lie beside the ONNX file, in fetch order.
  std::span<const std::string_view> extra_files;
  std::size_t dimensions;
  PoolingKind pooling;
};

/// The 44 rows, in lookup order.
std::span<const EmbeddingModelEntry> embedding_model_catalogue() noexcept;

/// The model used when the caller names none.
inline constexpr std::string_view kDefaultEmbeddingModel = "BGESmallENV15";

/// The first row whose name equals `name` with ASCII letters compared case-insensitively; nothing else
/// is folded or trimmed.
std::optional<EmbeddingModelEntry> find_embedding_model(std::string_view name) noexcept;

/// Whether the row's ONNX file is dynamically quantized (its activations are scaled per run, so every
/// text of a call must go through one run to keep the vectors comparable).
bool is_dynamically_quantized(const EmbeddingModelEntry& entry) noexcept;

}  // namespace ploven::local::embed
