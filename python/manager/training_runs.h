#pragma once
// The training methods of `ModelManager`: `train_lora` and `fine_tune` over a `JsonlDataset`, `train_dpo`,
// `train_orpo`, `train_simpo` over a `PreferenceJsonlDataset` and `train_kto` over a `RatedJsonlDataset`.
// Each copies its configuration at the call and returns an awaitable; the run fetches the model files,
// then trains on the runtime's blocking pool, delivering `TrainingEvent`s to the progress callable.

#include <vector>

#include "python/bind/class.h"
#include "python/bind/stub.h"

namespace ploven::py {

std::vector<PyMethodDef> training_methods();
stub::Records training_method_stubs();

}  // namespace ploven::py
