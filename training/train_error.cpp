/*
 * Builds the display text of a training error and converts errors in both directions: any
 * exception of a run into a `TrainError`, and a `TrainError` into the model manager's
 * `ServiceError`. The kind decides both the text and the manager's category.
 */
#include "training/train_error.h"

namespace ploven::training {

namespace {

std::string display(TrainErrorKind kind, const std::string& detail) {
  switch (kind) {
    case TrainErrorKind::InvalidConfig: return "invalid training config: " + detail;
    case TrainErrorKind::Dataset: return "dataset error: " + detail;
    case TrainErrorKind::Distributed: return "distributed training error: " + detail;
    case TrainErrorKind::Forward: return "forward pass failed: " + detail;
    case TrainErrorKind::Backward: return "backward pass failed: " + detail;
    case TrainErrorKind::Optimizer: return "optimizer step failed: " + detail;
    case TrainErrorKind::AdapterExport: return "adapter export failed: " + detail;
    case TrainErrorKind::Checkpoint: return "checkpoint failed: " + detail;
    // The one kind whose detail is ignored; `TrainError::cancelled` passes an empty one.
    case TrainErrorKind::Cancelled: return "training cancelled by progress callback";
    case TrainErrorKind::ModelLoad: return "model load failed: " + detail;
    case TrainErrorKind::Unsupported: return "unsupported: " + detail;
    case TrainErrorKind::Tensor: return "tensorkit error: " + detail;
    case TrainErrorKind::Io: return "io error: " + detail;
    case TrainErrorKind::Serialization: return "serialization error: " + detail;
    case TrainErrorKind::AdapterMerge: return "adapter merge failed: " + detail;
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return detail;
}

}  // namespace

// The base is initialised before the members, so `display` reads `detail` before it is moved from.
TrainError::TrainError(TrainErrorKind kind, std::string detail)
    : Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

ServiceError into_manager_error(const TrainError& error) {
  switch (error.kind()) {
    case TrainErrorKind::InvalidConfig:
    // Uses the detail, not `what()`, so the kind's own prefix does not follow "training: ".
    case TrainErrorKind::Unsupported: return ServiceError::validation("training: " + error.detail());
    case TrainErrorKind::Cancelled: return ServiceError::compute(ComputeErrorKind::cancelled());
    default: return ServiceError::request(std::string("internal: training error: ") + error.what());
  }
}

// `error` must hold an exception, because rethrowing a null pointer is undefined. The `TrainError`
// handler stands first so that its kind survives.
TrainError as_train_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TrainError& e) {
    return e;
  } catch (const std::exception& e) {
    return TrainError::tensor(e.what());
  } catch (...) {
    return TrainError::tensor("unknown failure");
  }
}

}  // namespace ploven::training
