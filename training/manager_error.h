#pragma once
// A training error as the model layer's error, for the manager's training methods.

#include "platform/error/error.h"
#include "training/error.h"

namespace ploven::training {

/// The model-layer error of a training error: invalid configuration and unsupported become invalid input
/// "training: {detail}"; a cancellation the cancelled compute error; every other kind the request failure
/// "internal: training error: {display text}".
ServiceError into_manager_error(const TrainError& error);

}  // namespace ploven::training
