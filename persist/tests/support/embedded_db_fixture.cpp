/*
 * Provides the shared store tests with an embedded-database store in a temporary directory of its
 * own. The store is opened on first use and closed for each raw write, so the next fetch reopens
 * the file.
 */
#include "persist/embedded_db_store.h"
#include "persist/tests/store_fixture.h"
#include "persist/tests/temp_dir.h"

namespace ploven::persist::testing {
namespace {

class EmbeddedDbFixture final : public StoreFixture {
 public:
  std::shared_ptr<CheckpointStore> store() override {
    if (!store_) store_ = std::make_shared<EmbeddedDbCheckpointStore>(path_);
    return store_;
  }

  // The store holds the file exclusively: close it, write beside it, and let `store` reopen it.
  void put_raw(const codec::Uuid& run_id, std::string_view bytes) override {
    store_.reset();
    EmbeddedDb db = EmbeddedDb::open(path_, EmbeddedDbCheckpointStore::kTable);
    // The key is the 16 raw bytes of the run id, not its text form.
    db.put(std::string_view(reinterpret_cast<const char*>(run_id.bytes().data()), 16), bytes);
  }

  bool list_skips_unreadable() const override { return false; }

 private:
  TempDir dir_;
  // Member order matters: the path needs the directory above it, and the store below is destroyed
  // first, before the directory is removed.
  std::string path_ = dir_.file("checkpoints.db");
  std::shared_ptr<CheckpointStore> store_;
};

}  // namespace

std::unique_ptr<StoreFixture> make_embedded_db_fixture(std::string&) { return std::make_unique<EmbeddedDbFixture>(); }

}  // namespace ploven::persist::testing
