/*
 * Checks how a registry of live objects limits, shares, looks up and releases its entries, and how
 * its keys and remote descriptors are written as text. The test bodies are synchronous and pass
 * each registry task to `run`. `fill` adds plain entries, and `refusal` uses it to turn one more
 * insert into a message, so the limit tests can compare texts. Handles from `share_for` work on
 * one common set of entries but count additions by owner, so the order of inserts, removals and
 * drains decides which limit is met first.
 */
#include "engine/state/session_ref.h"

#include <gtest/gtest.h>

#include "engine/core/error.h"
#include "support/engine_test_support.h"

namespace ploven::engine {
namespace {

using testing::run;

// Takes the registry by reference, so it must outlive the task. An insert that is refused throws
// out of here and leaves the earlier ones in place.
rt::Task<void> fill(SessionRefRegistry& registry, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    co_await registry.insert_default(SessionValue::of(std::make_shared<int>(0)));
    // Sanitizer builds resume awaiters without tail calls: a long run of awaits that complete at once
    // would nest on the stack, so suspend now and then.
    if (i % 256 == 255) co_await rt::yield_now();
  }
}

TEST(SessionRefRegistry, CapacityIsTenThousandEntries) {
  SessionRefRegistry registry;
  run(fill(registry, REGISTRY_CAPACITY - 1));
  // The 10000th insert is done by itself to show that the limit is inclusive.
  run(fill(registry, 1));
  EXPECT_EQ(run(registry.len()), REGISTRY_CAPACITY);
  try {
    run(fill(registry, 1));
    FAIL() << "the 10001st insert was accepted";
  } catch (const SessionRefError& error) {
    EXPECT_EQ(error.kind(), SessionRefErrorKind::CapacityExceeded);
    EXPECT_EQ(error.cap(), 10000u);
    EXPECT_STREQ(error.what(),
                 "session ref registry capacity exceeded (10000 entries) \u2014 too many live references in this "
                 "workflow run");
  }
  // The refused insert left no entry behind.
  EXPECT_EQ(run(registry.len()), REGISTRY_CAPACITY);
}

// Tries one insert and returns the error text or "accepted". An accepted try really adds an entry,
// which later counts have to include.
std::string refusal(SessionRefRegistry& registry) {
  try {
    run(fill(registry, 1));
  } catch (const SessionRefError& error) {
    EXPECT_EQ(error.kind(), SessionRefErrorKind::CapacityExceeded);
    return error.what();
  }
  return "accepted";
}

// Two handles of owner `a` use up one share of 3 together, 2 + 1, while the registry as a whole is
// almost empty.
TEST(SessionRefRegistry, SharesBoundEachOwnerOfASharedRegistry) {
  auto registry = std::make_shared<SessionRefRegistry>();
  auto a = registry->share_for("workflow `a`", 3);
  auto a_again = registry->share_for("workflow `a`", 3);  // another run of the same owner
  auto b = registry->share_for("workflow `b`", 3);
  run(fill(*a, 2));
  run(fill(*a_again, 1));
  EXPECT_EQ(refusal(*a_again), "session ref registry capacity exceeded: the runs of workflow `a` hold their share "
                               "of the shared registry (3 of its 10000 entries)");
  // every handle sees every entry; each lists only what it added itself
  EXPECT_EQ(run(b->len()), 3u);
  const auto added = run(a->added_local_entries());
  ASSERT_EQ(added.size(), 2u);
  EXPECT_TRUE(run(registry->added_local_entries()).empty());

  // a removal through any handle gives the place back to its owner
  run(registry->remove(added[0].first));
  EXPECT_EQ(run(a->added_local_entries()).size(), 1u);
  run(fill(*a, 1));
  EXPECT_NE(refusal(*a), "accepted");
  EXPECT_EQ(refusal(*b), "accepted");  // another owner is not held back by a full share
  EXPECT_EQ(run(b->added_local_entries()).size(), 1u);
}

TEST(SessionRefRegistry, AFullSharedRegistryNamesTheOwnerThatAsks) {
  auto registry = std::make_shared<SessionRefRegistry>();
  auto b = registry->share_for("workflow `b`", 5);
  run(fill(*b, 1));
  // 1 + 9999 = 10000 entries. Owner `b` has used only 1 of its 5 places, so it is the whole
  // registry that refuses, and the message says so.
  run(fill(*registry, REGISTRY_CAPACITY - 1));
  EXPECT_EQ(refusal(*b), "session ref registry capacity exceeded (10000 entries) \u2014 the shared registry is full; "
                         "the runs of workflow `b` hold 1 of its entries");
  EXPECT_EQ(run(registry->drain()), REGISTRY_CAPACITY);
  // Five inserts fit only if the one made before the drain no longer counts.
  run(fill(*b, 5));  // the drain gave every share back
  EXPECT_EQ(run(b->added_local_entries()).size(), 5u);
}

TEST(SessionRefRegistry, ClearOnContextDropPurgesByLifetime) {
  SessionRefRegistry registry;
  auto object = [] { return SessionValue::of(std::make_shared<int>(1)); };
  const RefLifetime lifetimes[] = {RefLifetime::UntilContextDrop, RefLifetime::UntilExplicitDrop,
                                   RefLifetime::UntilSnapshot, RefLifetime::UntilParentFinish};
  std::vector<RegistryKey> keys;
  // Keys are stored in the order of `lifetimes`, so an index below names the same case in both.
  for (RefLifetime lifetime : lifetimes) keys.push_back(run(registry.insert(object(), lifetime)));

  EXPECT_EQ(run(registry.clear_on_context_drop(false)), 0u);
  EXPECT_EQ(run(registry.len()), 4u);
  // With true, the entries bound to the context or to the parent's finish go, 2 of 4. The
  // explicit-drop and snapshot entries stay. With false, nothing is removed.
  EXPECT_EQ(run(registry.clear_on_context_drop(true)), 2u);
  EXPECT_EQ(run(registry.lifetime_of(keys[0])), std::nullopt);
  EXPECT_EQ(run(registry.lifetime_of(keys[1])), RefLifetime::UntilExplicitDrop);
  EXPECT_EQ(run(registry.lifetime_of(keys[2])), RefLifetime::UntilSnapshot);
  EXPECT_EQ(run(registry.lifetime_of(keys[3])), std::nullopt);
}

TEST(SessionRefRegistry, RemoveDrainAndLookups) {
  SessionRefRegistry registry;
  // An empty registry and an unknown key are ordinary cases: they give zero, an empty value or
  // false and do not throw.
  EXPECT_EQ(run(registry.drain()), 0u);
  const RegistryKey absent = RegistryKey::generate();
  EXPECT_FALSE(run(registry.remove(absent)));
  EXPECT_FALSE(run(registry.get(absent)));
  EXPECT_FALSE(run(registry.is_remote(absent)));

  const RegistryKey key = run(registry.insert_default(SessionValue::of(std::make_shared<std::string>("conn"))));
  EXPECT_EQ(*run(registry.get(key)).get<std::string>(), "conn");
  EXPECT_EQ(run(registry.get(key)).get<int>(), nullptr) << "typed view only for the stored type";
  SessionValue removed = run(registry.remove(key));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed.get<std::string>(), "conn") << "the handle keeps the object alive";
  EXPECT_FALSE(run(registry.remove(key)));

  run(fill(registry, 3));
  EXPECT_EQ(run(registry.keys()).size(), 3u);
  EXPECT_EQ(run(registry.drain()), 3u);
  EXPECT_EQ(run(registry.len()), 0u);
  EXPECT_TRUE(run(registry.is_empty()));
}

class Tagged final : public SessionRefSerializable {
 public:
  // The tag and bytes are fixed, since the test compares object identity and not content.
  std::string ploven_type_tag() const override { return "tag"; }
  std::vector<std::uint8_t> ploven_serialize() const override { return {1, 2}; }
};

TEST(SessionRefRegistry, SerializableEntriesShareOneObject) {
  SessionRefRegistry registry;
  auto object = std::make_shared<Tagged>();
  const RegistryKey key = run(registry.insert_serializable(object));
  EXPECT_EQ(run(registry.get(key)).get<Tagged>(), object);
  EXPECT_EQ(run(registry.get_serializable(key)), object);
  EXPECT_EQ(run(registry.serializable_entries()).size(), 1u);

  const RegistryKey restored = RegistryKey::generate();
  // Puts the object in under a key chosen by the caller, so one object can be held by two entries.
  run(registry.restore_serializable(restored, object));
  EXPECT_EQ(run(registry.lifetime_of(restored)), RefLifetime::UntilContextDrop);
  // This entry is read as a SerializableRef and not as Tagged, so `get` yields a pointer to the
  // reference, hence the extra dereference.
  EXPECT_EQ(*run(registry.get(restored)).get<SerializableRef>(), object);
}

TEST(RegistryKey, TextForms) {
  const RegistryKey key = RegistryKey::generate();
  const std::string text = key.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  // Position 19 holds the variant digit, which is 8, 9, a or b in a standard random UUID.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(key.debug(), "RegistryKey(" + text + ")");
  EXPECT_NE(RegistryKey::generate(), key);
}

TEST(RemoteRefDescriptor, JsonMapRoundTripAndFaults) {
  const RegistryKey key = RegistryKey::generate();
  const std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> entries = {{key, {"tag", "node-1", 42}}};
  const codec::Json json = remote_descriptors_to_json(entries);
  // The members come out in alphabetical order, not in the order of the descriptor's fields.
  EXPECT_EQ(codec::to_json_string(json),
            R"({")" + key.to_string() + R"(":{"created_at_epoch_ms":42,"origin_node_id":"node-1","type_tag":"tag"}})");
  EXPECT_EQ(remote_descriptors_from_json(json), entries);

  // The first has a key that is no UUID, the second lacks the creation time.
  const char* faults[] = {
      R"({"not-a-uuid":{"created_at_epoch_ms":1,"origin_node_id":"n","type_tag":"t"}})",
      R"({"00000000-0000-0000-0000-000000000000":{"origin_node_id":"n","type_tag":"t"}})",
  };
  EXPECT_THROW(remote_descriptors_from_json(codec::parse_json(faults[1])), WorkflowError);
  try {
    remote_descriptors_from_json(codec::parse_json(faults[0]));
    FAIL();
  } catch (const WorkflowError& error) {
    // `rfind` from position 0 tests for a prefix, so the parser's own wording after it stays open.
    EXPECT_EQ(std::string(error.what()).rfind("serialization error: UUID parsing failed: ", 0), 0u) << error.what();
  }
  const auto extra = codec::parse_json(
      R"({"00000000-0000-0000-0000-000000000000":{"created_at_epoch_ms":1,"origin_node_id":"n","type_tag":"t","x":0}})");
  EXPECT_EQ(remote_descriptors_from_json(extra).size(), 1u) << "unknown members are ignored";
}

TEST(SessionRefs, KeyListsForSnapshots) {
  const RegistryKey a = RegistryKey::generate();
  const RegistryKey b = RegistryKey::generate();
  // Keeps the keys whose text is not in the second list: of a and b, only b remains.
  EXPECT_EQ(key_texts_not_in({a, b}, {a.to_string()}), std::vector<std::string>{b.to_string()});
  EXPECT_EQ(codec::to_json_string(texts_to_json_array({"x", "y"})), R"(["x","y"])");
}

}  // namespace
}  // namespace ploven::engine
