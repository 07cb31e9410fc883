#pragma once
// LocalModel: the interface of a model whose weights live in this process. The model manager loads and
// unloads such models to keep each memory pool within its budget, reads the device once to choose the
// pool, and mounts LoRA adapters on them. A local backend implements it natively; the Python layer wraps
// any object with `load` and `unload` methods into one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/types/device.h"
#include "platform/runtime/task.h"

namespace ploven::llm {

/// What a backend reports for an adapter it mounted. A plain value.
struct MountedAdapter {
  /// The id the backend mounted it under (normally the id it was given).
  std::string adapter_id;
  /// Its footprint as the backend reports it; 0 when the backend has no figure.
  std::uint64_t memory_bytes = 0;
};

/// One adapter of a model's own listing. A plain value.
struct AdapterInfo {
  std::string adapter_id;
  float scale = 1.0F;
  std::string source_dir;
  std::uint64_t memory_bytes = 0;
};

/// A model held in this process. Shared between its registry entry and every task calling it, so an
/// implementation with state guards it itself; failures are thrown as `ServiceError`.
class LocalModel {
 public:
  virtual ~LocalModel() = default;
  /// Makes the model ready for inference; harmless on a loaded model.
  virtual rt::Task<void> load() = 0;
  /// Releases the model's memory; harmless on an unloaded model.
  virtual rt::Task<void> unload() = 0;
  /// The model's own view; never fails.
  virtual rt::Task<bool> is_loaded() = 0;
  /// The device the model targets; never fails, never waits.
  virtual Device device() const = 0;
  /// The model's own figure, or none; never fails.
  virtual rt::Task<std::optional<std::uint64_t>> memory_bytes() = 0;
  virtual rt::Task<MountedAdapter> load_adapter(std::filesystem::path dir, std::string adapter_id, float scale) = 0;
  virtual rt::Task<void> unload_adapter(std::string adapter_id) = 0;
  /// The model's own listing; never fails.
  virtual rt::Task<std::vector<AdapterInfo>> list_adapters() = 0;
};

using LocalModelPtr = std::shared_ptr<LocalModel>;

}  // namespace ploven::llm
