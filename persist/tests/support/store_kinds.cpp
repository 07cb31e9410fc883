/*
 * Lists the store kinds the shared tests run against; a new kind needs its factory declared here,
 * with the signature of its definition, and an entry in the list.
 */
#include "persist/tests/store_fixture.h"

namespace ploven::persist::testing {

std::unique_ptr<StoreFixture> make_embedded_db_fixture(std::string& skip_reason);
std::unique_ptr<StoreFixture> make_valkey_fixture(std::string& skip_reason);

std::vector<StoreKind> store_kinds() {
  return {{"EmbeddedDb", &make_embedded_db_fixture}, {"Valkey", &make_valkey_fixture}};
}

}  // namespace ploven::persist::testing
