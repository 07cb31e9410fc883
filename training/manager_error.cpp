/*
 * Sorts training errors by kind into service errors: two kinds share the validation answer,
 * cancellation keeps its own, and a kind without a case becomes an internal request failure.
 */
#include "training/error.h"
#include "training/manager_error.h"

namespace ploven::training {

ServiceError into_manager_error(const TrainError& error) {
  switch (error.kind()) {
    case TrainError::Kind::InvalidConfig:
    case TrainError::Kind::Unsupported: return ServiceError::validation("training: " + error.detail());
    case TrainError::Kind::Cancelled: return ServiceError::compute(ComputeErrorKind::cancelled());
    default: return ServiceError::request(std::string("internal: training error: ") + error.what());
  }
}

}  // namespace ploven::training
