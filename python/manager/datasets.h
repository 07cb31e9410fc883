#pragma once
// The Python training datasets: `JsonlDataset` (supervised rows), `RatedJsonlDataset` (KTO) and
// `PreferenceJsonlDataset` (DPO, ORPO, SimPO), made by `from_path` only. Each holds one shared, immutable
// engine dataset that the training methods take.

#include <memory>

#include "python/bind/class.h"
#include "training/dataset.h"

namespace ploven::py {

struct JsonlDatasetValue {
  std::shared_ptr<const training::JsonlDataset> dataset;
};
struct RatedJsonlDatasetValue {
  std::shared_ptr<const training::RatedJsonlDataset> dataset;
};
struct PreferenceJsonlDatasetValue {
  std::shared_ptr<const training::PreferenceJsonlDataset> dataset;
};

extern TypeSlot jsonl_dataset_type;
extern TypeSlot rated_jsonl_dataset_type;
extern TypeSlot preference_jsonl_dataset_type;

/// Adds the three dataset classes.
void add_training_dataset_classes(PyObject* module);

}  // namespace ploven::py
