// Entries for objects that a peer node holds.

#include <gtest/gtest.h>

#include "engine/state/session_ref.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using testing::run;

// One descriptor is entered twice, once alone and once with a local value, and gets two separate
// keys.
TEST(SessionRefRegistryRemote, RemoteEntriesAreFoundByTheirDescriptor) {
  SessionRefRegistry registry;
  const RemoteRefDescriptor descriptor{"tag", "node-a", 42};
  const RegistryKey remote = run(registry.insert_remote(descriptor, RefLifetime::UntilExplicitDrop));
  const RegistryKey both =
      run(registry.insert_remote(descriptor, RefLifetime::UntilSnapshot, SessionValue::of(std::make_shared<int>(1))));

  EXPECT_EQ(run(registry.get_remote(remote)), descriptor);
  EXPECT_TRUE(run(registry.is_remote(both)));
  EXPECT_EQ(run(registry.lifetime_of(remote)), RefLifetime::UntilExplicitDrop);
  // Both kinds are listed as remote, while `len` below counts only the one with a local value.
  EXPECT_EQ(run(registry.remote_entries()).size(), 2u);
  EXPECT_EQ(run(registry.len()), 1u) << "only the entry with a local value is live";

  // The empty return does not mean that nothing was found: the entry is gone afterwards, as the
  // next two checks show.
  EXPECT_FALSE(run(registry.remove(remote))) << "a remote-only entry holds no live object";
  EXPECT_FALSE(run(registry.is_remote(remote)));
  EXPECT_EQ(run(registry.lifetime_of(remote)), std::nullopt);
}

}  // namespace
}  // namespace ploven::engine
