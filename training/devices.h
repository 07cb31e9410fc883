#pragma once
// The device texts of fine-tuning: a run configuration's `device` ("cpu", "cuda[:N]", "metal[:N]") and a
// dataset's ("cpu", "cuda", "cuda:N", "metal"). The libtorch of this build computes on the processor
// only, so the GPU forms are recognised and refused with the reason.

#include <string_view>

#include "platform/core/error.h"
#include "training/run_config.h"

namespace ploven::training {

/// Throws ServiceError (invalid input): "unknown training device '{}' (want one of: cpu, cuda[:N],
/// metal[:N])", "training device '{}' has non-numeric index '{}': {}", "cuda:{} unavailable: {}",
/// "metal:{} unavailable: {}".
Device parse_training_device(std::string_view text);

/// A dataset device text that is refused; `what()` is the message.
class DeviceError : public ploven::Error {
 public:
  using ploven::Error::Error;
};

/// Throws DeviceError: "failed to open cuda:0: {}", "failed to open CUDA device {}: {}", "failed to
/// open metal:0: {}", "invalid CUDA device {}: expected 'cuda:N'", "unrecognized device {}: expected
/// 'cpu', 'cuda', 'cuda:N', or 'metal'" (the texts in quotes with escapes).
Device parse_dataset_device(std::string_view text);

}  // namespace ploven::training
