#pragma once
// The progress object the hub client reports one file transfer to: a start notice with the file's
// size, byte notices, and an end notice. The client awaits each notice; range tasks report to copies
// made with `copy`.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/task.h"

namespace ploven::model_cache::hub {

/// Receives the notices of one transfer, in this order: `start` once (the size and the requested file
/// name), `advance` with the bytes an earlier interrupted transfer left (0 when none), `advance` for
/// every piece received (before it is written), `finish` once after the whole file is written; a
/// failed transfer sends no further notice. Notices of parallel ranges reach copies, from several
/// threads at once. Notices cannot fail.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual rt::Task<void> start(std::uint64_t size, std::string filename) = 0;
  virtual rt::Task<void> advance(std::uint64_t bytes) = 0;
  virtual rt::Task<void> finish() = 0;
  /// A copy for a range task.
  virtual std::unique_ptr<Progress> copy() const = 0;
};

}  // namespace ploven::model_cache::hub
