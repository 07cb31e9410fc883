#pragma once
// The error of every fine-tuning operation: a kind and its message, displayed as the kind's fixed text
// around the message. The model manager turns it into its own error with `into_manager_error`.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/error/error.h"

namespace ploven::training {

enum class TrainErrorKind : std::uint8_t {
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
  Tensor,
  Io,
  Serialization,
  AdapterMerge,
};

/// `what()` is the display text ("dataset error: ..."); `detail()` the message without the kind's text.
class TrainError : public Error {
 public:
  TrainError(TrainErrorKind kind, std::string detail);

  static TrainError invalid_config(std::string m) { return {TrainErrorKind::InvalidConfig, std::move(m)}; }
  static TrainError dataset(std::string m) { return {TrainErrorKind::Dataset, std::move(m)}; }
  static TrainError forward(std::string m) { return {TrainErrorKind::Forward, std::move(m)}; }
  static TrainError optimizer(std::string m) { return {TrainErrorKind::Optimizer, std::move(m)}; }
  static TrainError adapter_export(std::string m) { return {TrainErrorKind::AdapterExport, std::move(m)}; }
  static TrainError checkpoint(std::string m) { return {TrainErrorKind::Checkpoint, std::move(m)}; }
  static TrainError cancelled() { return {TrainErrorKind::Cancelled, {}}; }
  static TrainError model_load(std::string m) { return {TrainErrorKind::ModelLoad, std::move(m)}; }
  static TrainError unsupported(std::string m) { return {TrainErrorKind::Unsupported, std::move(m)}; }
  static TrainError tensor(std::string m) { return {TrainErrorKind::Tensor, std::move(m)}; }
  static TrainError io(std::string m) { return {TrainErrorKind::Io, std::move(m)}; }
  static TrainError serialization(std::string m) { return {TrainErrorKind::Serialization, std::move(m)}; }

  TrainErrorKind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  TrainErrorKind kind_;
  std::string detail_;
};

/// The model manager's error for a failed run: invalid configurations and unsupported requests are
/// invalid input "training: {detail}", the cancellation a cancelled job, everything else a failed request
/// "internal: training error: {display}".
ServiceError into_manager_error(const TrainError& error);

/// Any failure of a run as a TrainError: a TrainError as it is, libtorch's and other errors as the
/// tensor kind with their text.
TrainError as_train_error(std::exception_ptr error);

}  // namespace ploven::training
