#pragma once
// One checkpoint store under test, behind the seam the shared behaviour table runs against.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "persist/store.h"

namespace ploven::persist::testing {

/// A store of one kind in a fresh, private place (a temporary file, a random key prefix).
class StoreFixture {
 public:
  virtual ~StoreFixture() = default;
  /// The store. Fetch it afresh after `put_raw`: the fixture may reopen it.
  virtual std::shared_ptr<CheckpointStore> store() = 0;
  /// Puts raw bytes where the store keeps the checkpoint of `run_id` (a damaged or foreign entry).
  virtual void put_raw(const codec::Uuid& run_id, std::string_view bytes) = 0;
  /// Whether `list` skips an entry that does not read (true) or fails as a whole (false).
  virtual bool list_skips_unreadable() const = 0;
};

/// A fixture factory by name; a factory returns nullptr (with `skip_reason` set) when its store cannot
/// run here.
struct StoreKind {
  std::string name;
  std::unique_ptr<StoreFixture> (*make)(std::string& skip_reason);
};
/// How GoogleTest shows a store kind (in test names and listings): by its name.
inline void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

/// Every store kind the behaviour table runs against.
std::vector<StoreKind> store_kinds();

}  // namespace ploven::persist::testing
