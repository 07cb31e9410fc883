#pragma once
// TrainError: every failure of a fine-tuning run, a kind and its fixed display text; LoraMergeError, the
// failures of merging LoRA adapters into base weights; and the conversion of a training error into the
// model layer's error that the manager's training methods raise.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace ploven::training {

/// `what()` is the kind's display text around its detail ("model load failed: {}", ...). A plain value.
class TrainError : public Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidConfig,
    Dataset,
    Distributed,
    Forward,
    Backward,
    Optimizer,
    AdapterExport,
    Checkpoint,
    Cancelled,
    ModelLoad,
    Unsupported,
    Tensorkit,
    Io,
    Serialization,
    AdapterMerge,
  };

  static TrainError invalid_config(std::string detail) { return {Kind::InvalidConfig, std::move(detail)}; }
  static TrainError dataset(std::string detail) { return {Kind::Dataset, std::move(detail)}; }
  static TrainError distributed(std::string detail) { return {Kind::Distributed, std::move(detail)}; }
  static TrainError forward(std::string detail) { return {Kind::Forward, std::move(detail)}; }
  static TrainError backward(std::string detail) { return {Kind::Backward, std::move(detail)}; }
  static TrainError optimizer(std::string detail) { return {Kind::Optimizer, std::move(detail)}; }
  static TrainError adapter_export(std::string detail) { return {Kind::AdapterExport, std::move(detail)}; }
  static TrainError checkpoint(std::string detail) { return {Kind::Checkpoint, std::move(detail)}; }
  static TrainError cancelled() { return {Kind::Cancelled, {}}; }
  static TrainError model_load(std::string detail) { return {Kind::ModelLoad, std::move(detail)}; }
  static TrainError unsupported(std::string detail) { return {Kind::Unsupported, std::move(detail)}; }
  static TrainError tensorkit(std::string detail) { return {Kind::Tensorkit, std::move(detail)}; }
  static TrainError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static TrainError serialization(std::string detail) { return {Kind::Serialization, std::move(detail)}; }
  /// `detail` is a LoraMergeError's display text.
  static TrainError adapter_merge(std::string detail) { return {Kind::AdapterMerge, std::move(detail)}; }

  Kind kind() const noexcept { return kind_; }
  /// The text inside the kind's display prefix ("" for a cancellation).
  const std::string& detail() const noexcept { return detail_; }

 private:
  TrainError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

/// A failure of merging LoRA adapters into base weights. `what()` is the variant's display text.
class LoraMergeError : public Error {
 public:
  enum class Kind : std::uint8_t {
    BaseTensorMissing,
    ShapeMismatch,
    RankInconsistency,
    UnpairedHalves,
    MalformedAdapter,
    NoAdapters,
    Tensorkit,
    Safetensors,
    Io,
  };

  static LoraMergeError base_tensor_missing(const std::string& target);
  static LoraMergeError shape_mismatch(const std::string& tensor, const std::vector<std::int64_t>& base,
                                       const std::vector<std::int64_t>& delta);
  static LoraMergeError rank_inconsistency(const std::string& module, std::uint64_t rank0, std::uint64_t index,
                                           std::uint64_t rank);
  static LoraMergeError unpaired_halves(const std::string& module, const std::string& missing);
  static LoraMergeError malformed_adapter(const std::string& path, const std::string& message);
  static LoraMergeError no_adapters();
  static LoraMergeError tensorkit(const std::string& message);
  static LoraMergeError safetensors(const std::string& message);
  static LoraMergeError io(const std::string& message);

  Kind kind() const noexcept { return kind_; }
  /// As the training error's adapter-merge kind ("adapter merge failed: {}").
  TrainError into_train_error() const { return TrainError::adapter_merge(message()); }

 private:
  LoraMergeError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// "[a, b, ...]": dimensions as a bracketed list.
std::string format_dims(const std::vector<std::int64_t>& dims);

}  // namespace ploven::training
