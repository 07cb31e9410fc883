/*
 * Keeps a run's live objects in one map behind an asynchronous read-write lock, and converts
 * remote descriptors to and from JSON. The adding methods build a RegistryEntry and hand it to
 * insert_entry, which picks the key and enforces the limits. Handles from share_for point at the
 * same Store, so its per-owner counts in `held` change under the same write lock as the map.
 * Whatever takes entries out must therefore call Store::forget for each or clear both maps
 * together. A handle's list of added keys has its own mutex and keeps removed keys, so it is
 * checked against the map when read.
 */
#include "engine/state/session_ref.h"

#include "engine/core/error.h"

namespace ploven::engine {

using codec::Json;

RegistryKey RegistryKey::generate() { return RegistryKey{codec::Uuid::new_v4()}; }

// ---- descriptors ----

Json RemoteRefDescriptor::to_json() const {
  Json::Object object;
  object.insert_or_assign("type_tag", type_tag);
  object.insert_or_assign("origin_node_id", origin_node_id);
  object.insert_or_assign("created_at_epoch_ms", created_at_epoch_ms);
  return Json(std::move(object));
}

// If the list names a key twice, the later descriptor wins, because insert_or_assign overwrites
// the earlier member.
Json remote_descriptors_to_json(const std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>& entries) {
  Json::Object object;
  for (const auto& [key, descriptor] : entries) object.insert_or_assign(key.to_string(), descriptor.to_json());
  return Json(std::move(object));
}

namespace {

// The noreturn mark matters to callers: descriptor_member dereferences its pointer right after the
// null test and relies on control not coming back from here.
[[noreturn]] void descriptor_fault(std::string message) {
  throw WorkflowError::serialization(std::move(message), 0, 0);
}

const Json& descriptor_member(const Json::Object& object, std::string_view name) {
  const Json* member = object.find(name);
  if (member == nullptr) descriptor_fault("missing field `" + std::string(name) + "`");
  return *member;
}

// All three members are looked up before any type is checked. An object with a numeric type_tag
// and no origin_node_id therefore reports the missing field, not the wrong type.
RemoteRefDescriptor descriptor_from_json(const Json& value) {
  if (!value.is_object()) descriptor_fault("invalid type: expected struct RemoteRefDescriptor");
  const auto& object = value.as_object();
  const Json& type_tag = descriptor_member(object, "type_tag");
  const Json& origin = descriptor_member(object, "origin_node_id");
  const Json& created = descriptor_member(object, "created_at_epoch_ms");
  if (!type_tag.is_string() || !origin.is_string()) descriptor_fault("invalid type: expected a string");
  if (!created.is_u64()) descriptor_fault("invalid type: expected u64");
  return RemoteRefDescriptor{type_tag.as_string(), origin.as_string(), created.as_u64()};
}

}  // namespace

// One bad entry fails the whole read: the exception discards the entries gathered so far, so a
// caller gets the full list or nothing.
std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> remote_descriptors_from_json(const Json& value) {
  if (!value.is_object()) descriptor_fault("invalid type: expected a map");
  std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> entries;
  for (const auto& [name, descriptor] : value.as_object()) {
    codec::Uuid uuid;
    // Only the key's parse sits inside the try. A fault in the descriptor is raised outside it and
    // keeps its own message instead of being reported as a UUID failure.
    try {
      uuid = codec::Uuid::parse(name);
    } catch (const std::exception& e) {
      descriptor_fault(std::string("UUID parsing failed: ") + e.what());
    }
    entries.emplace_back(RegistryKey{uuid}, descriptor_from_json(descriptor));
  }
  return entries;
}

// ---- errors ----

SessionRefError SessionRefError::capacity_exceeded(std::size_t cap) {
  SessionRefError error(SessionRefErrorKind::CapacityExceeded,
                        "session ref registry capacity exceeded (" + std::to_string(cap) +
                            " entries) \u2014 too many live references in this workflow run");
  error.cap_ = cap;
  return error;
}

// The comparison of `held` with `share` picks both the message and the number that cap() reports.
// With a share of 100, held 100 blames the share and gives cap() 100, while held 40 blames the
// full registry and gives cap() 10000.
SessionRefError SessionRefError::share_exceeded(const std::string& owner, std::size_t held, std::size_t share) {
  const bool share_used = held >= share;
  SessionRefError error(SessionRefErrorKind::CapacityExceeded,
                        share_used ? "session ref registry capacity exceeded: the runs of " + owner +
                                         " hold their share of the shared registry (" + std::to_string(share) +
                                         " of its " + std::to_string(REGISTRY_CAPACITY) + " entries)"
                                   : "session ref registry capacity exceeded (" + std::to_string(REGISTRY_CAPACITY) +
                                         " entries) \u2014 the shared registry is full; the runs of " + owner +
                                         " hold " + std::to_string(held) + " of its entries");
  error.cap_ = share_used ? share : REGISTRY_CAPACITY;
  return error;
}

SessionRefError SessionRefError::serialization_failed(std::string type_tag, std::exception_ptr source) {
  SessionRefError error(SessionRefErrorKind::SerializationFailed,
                        "session ref serialization failed for type_tag " + type_tag + ": " + exception_text(source));
  // Moved only now, because the message above is built from both arguments.
  error.text_ = std::move(type_tag);
  error.source_ = std::move(source);
  return error;
}

SessionRefError SessionRefError::key_not_found(const RegistryKey& key) {
  return SessionRefError(SessionRefErrorKind::KeyNotFound,
                         "session ref key " + key.to_string() + " not found in source registry");
}

SessionRefError SessionRefError::remote_ref_not_resolved(const RegistryKey& key, std::string origin_node_id) {
  SessionRefError error(SessionRefErrorKind::RemoteRefNotResolved,
                        "session ref `" + key.to_string() + "` is a remote ref on node `" + origin_node_id +
                            "` \u2014 call peer.deref_session_ref() to resolve");
  // The node id goes into the same field that serialization_failed uses for the tag, so type_tag()
  // returns the node id for this kind of error.
  error.text_ = std::move(origin_node_id);
  return error;
}

// ---- registry ----

SessionRefRegistry::SessionRefRegistry() : store_(std::make_shared<rt::RwLock<Store>>()) {}

// Gives back the place an entry took in its owner's count; the map itself is left to the caller.
// Call it once per entry taken out, with the write lock held. A count of 2 drops to 1 and stays
// listed, while a count of 1 drops to 0 and its row is erased. Entries without an owner were not
// counted, so nothing changes for them.
void SessionRefRegistry::Store::forget(const RegistryEntry& entry) {
  if (!entry.owner) return;
  auto it = held.find(*entry.owner);
  if (it != held.end() && --it->second == 0) held.erase(it);
}

// Counts are kept in the shared store by owner text, so two handles made for the same text use up
// one count, though each checks it against its own limit. The list of added keys is new and empty
// for each handle. Calling this on a handle passes on the store but not that handle's owner or
// limit.
std::shared_ptr<SessionRefRegistry> SessionRefRegistry::share_for(std::string owner, std::size_t share) const {
  auto handle = std::make_shared<SessionRefRegistry>();
  handle->store_ = store_;
  handle->share_ = std::make_shared<Share>();
  handle->share_->owner = std::make_shared<const std::string>(std::move(owner));
  handle->share_->limit = share;
  return handle;
}

rt::Task<std::vector<std::pair<RegistryKey, SerializableRef>>> SessionRefRegistry::added_local_entries() {
  std::vector<std::pair<RegistryKey, SerializableRef>> entries;
  if (!share_) co_return entries;
  std::vector<RegistryKey> added;
  {
    // The list is copied so that the mutex is released before the await below. A suspended
    // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread that
    // locked it.
    std::lock_guard guard(share_->lock);
    added = share_->added;
  }
  auto store = co_await store_->read();
  for (const RegistryKey& key : added) {
    auto it = store->map.find(key);
    if (it == store->map.end() || it->second.remote || !(it->second.value || it->second.serializable)) continue;
    entries.emplace_back(key, it->second.serializable);
  }
  co_return entries;
}

// The limit checks, the counts and the map change happen under one write lock, so two concurrent
// inserts cannot both take the last place. The checks throw before anything is modified, so a
// refused insert leaves the store as it was.
rt::Task<RegistryKey> SessionRefRegistry::insert_entry(RegistryEntry entry, std::optional<RegistryKey> key) {
  RegistryKey chosen;
  {
    auto store = co_await store_->write();
    const RegistryKey fresh = key ? *key : RegistryKey::generate();
    auto existing = store->map.find(fresh);
    // Replacing an entry under its own key frees its place first.
    const bool replaces = existing != store->map.end();
    // Owners are compared by text, since separate handles hold separate strings. Replacing one's
    // own entry takes one off the count and adds one back, so both limits are skipped: an owner at
    // 5 of 5 may still replace one of its five.
    const bool same_owner = replaces && existing->second.owner && share_ && *existing->second.owner == *share_->owner;
    if (share_ && !same_owner) {
      auto held = store->held.find(*share_->owner);
      const std::size_t count = held == store->held.end() ? 0 : held->second;
      // With a limit of 3, a count of 2 passes and becomes 3, and the next insert is refused.
      // Taking over another owner's entry must pass this test too, but it skips the capacity test
      // below because the map does not grow.
      if (count >= share_->limit) throw SessionRefError::share_exceeded(*share_->owner, count, share_->limit);
      if (!replaces && store->map.size() >= REGISTRY_CAPACITY) {
        throw SessionRefError::share_exceeded(*share_->owner, count, share_->limit);
      }
    } else if (!replaces && store->map.size() >= REGISTRY_CAPACITY) {
      throw SessionRefError::capacity_exceeded(REGISTRY_CAPACITY);
    }
    // Must come before insert_or_assign, which overwrites the entry that `existing` points at and
    // with it the old owner.
    if (replaces) store->forget(existing->second);
    if (share_) {
      // The entry carries its owner so that a removal through any handle, or through the registry
      // itself, lowers the right count.
      entry.owner = share_->owner;
      ++store->held[*share_->owner];
    }
    store->map.insert_or_assign(fresh, std::move(entry));
    chosen = fresh;
  }
  if (share_) {
    // Reached only after a successful insertion, so refused keys are not recorded. The store lock
    // is already released, so the two locks are not nested.
    std::lock_guard guard(share_->lock);
    share_->added.push_back(chosen);
  }
  co_return chosen;
}

rt::Task<RegistryKey> SessionRefRegistry::insert(SessionValue value, RefLifetime lifetime) {
  RegistryEntry entry;
  entry.value = std::move(value);
  entry.lifetime = lifetime;
  return insert_entry(std::move(entry), std::nullopt);
}

rt::Task<RegistryKey> SessionRefRegistry::insert_remote(RemoteRefDescriptor descriptor, RefLifetime lifetime,
                                                        SessionValue value) {
  RegistryEntry entry;
  entry.remote = std::move(descriptor);
  entry.value = std::move(value);
  entry.lifetime = lifetime;
  return insert_entry(std::move(entry), std::nullopt);
}

rt::Task<void> SessionRefRegistry::restore_serializable(RegistryKey key, SerializableRef serializable) {
  RegistryEntry entry;
  // The stored type is SerializableRef itself, not the object's class as with insert_serializable.
  // A holder gets it back with get<SerializableRef>(); asking for the concrete class gives
  // nullptr.
  entry.value = SessionValue::of(std::make_shared<SerializableRef>(serializable));
  entry.serializable = std::move(serializable);
  co_await insert_entry(std::move(entry), key);
}

// An unknown key and an entry without a value both give an empty SessionValue; lifetime_of tells
// them apart. The returned handle shares the object, which outlives a later removal of the entry.
rt::Task<SessionValue> SessionRefRegistry::get(RegistryKey key) {
  auto store = co_await store_->read();
  auto it = store->map.find(key);
  co_return it == store->map.end() ? SessionValue() : it->second.value;
}

rt::Task<SerializableRef> SessionRefRegistry::get_serializable(RegistryKey key) {
  auto store = co_await store_->read();
  auto it = store->map.find(key);
  co_return it == store->map.end() ? nullptr : it->second.serializable;
}

rt::Task<std::vector<std::pair<RegistryKey, SerializableRef>>> SessionRefRegistry::serializable_entries() {
  auto store = co_await store_->read();
  std::vector<std::pair<RegistryKey, SerializableRef>> entries;
  entries.reserve(4);
  for (const auto& [key, entry] : store->map) {
    if (entry.serializable) entries.emplace_back(key, entry.serializable);
  }
  co_return entries;
}

rt::Task<std::optional<RemoteRefDescriptor>> SessionRefRegistry::get_remote(RegistryKey key) {
  auto store = co_await store_->read();
  auto it = store->map.find(key);
  co_return it == store->map.end() ? std::nullopt : it->second.remote;
}

rt::Task<bool> SessionRefRegistry::is_remote(RegistryKey key) {
  auto store = co_await store_->read();
  auto it = store->map.find(key);
  co_return it != store->map.end() && it->second.remote.has_value();
}

rt::Task<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> SessionRefRegistry::remote_entries() {
  auto store = co_await store_->read();
  std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> entries;
  for (const auto& [key, entry] : store->map) {
    if (entry.remote) entries.emplace_back(key, *entry.remote);
  }
  co_return entries;
}

rt::Task<std::optional<RefLifetime>> SessionRefRegistry::lifetime_of(RegistryKey key) {
  auto store = co_await store_->read();
  auto it = store->map.find(key);
  co_return it == store->map.end() ? std::nullopt : std::optional<RefLifetime>(it->second.lifetime);
}

// Counts less than the capacity check does, since that one uses the map's full size. With three
// local entries and two remote ones without a value, this returns 3 and drain returns 5.
rt::Task<std::size_t> SessionRefRegistry::len() {
  auto store = co_await store_->read();
  std::size_t count = 0;
  for (const auto& [key, entry] : store->map) count += entry.value ? 1 : 0;
  co_return count;
}

rt::Task<bool> SessionRefRegistry::is_empty() {
  auto store = co_await store_->read();
  for (const auto& [key, entry] : store->map) {
    if (entry.value) co_return false;
  }
  co_return true;
}

rt::Task<std::vector<RegistryKey>> SessionRefRegistry::keys() {
  auto store = co_await store_->read();
  std::vector<RegistryKey> keys;
  for (const auto& [key, entry] : store->map) {
    if (entry.value) keys.push_back(key);
  }
  co_return keys;
}

rt::Task<SessionValue> SessionRefRegistry::remove(RegistryKey key) {
  auto store = co_await store_->write();
  // Extracting the node keeps the entry alive outside the map, so its owner can still be read and
  // its value moved out.
  auto node = store->map.extract(key);
  if (node.empty()) co_return SessionValue();
  store->forget(node.mapped());
  co_return std::move(node.mapped().value);
}

rt::Task<std::size_t> SessionRefRegistry::drain() {
  Map drained;
  {
    auto store = co_await store_->write();
    // Both maps are emptied under one lock; otherwise owners would stay charged for entries that
    // are gone. This affects the entries of every handle on the store.
    drained.swap(store->map);
    store->held.clear();
  }
  // The entries (and the registry's share of each object) are released after the lock.
  co_return drained.size();
}

rt::Task<std::size_t> SessionRefRegistry::clear_on_context_drop(bool owns_registry) {
  if (!owns_registry) co_return 0;
  std::vector<RegistryKey> purge;
  {
    // The inner block releases the read lock before the write lock is awaited. Holding on to it
    // would leave this task waiting for itself.
    auto store = co_await store_->read();
    for (const auto& [key, entry] : store->map) {
      if (entry.lifetime == RefLifetime::UntilContextDrop || entry.lifetime == RefLifetime::UntilParentFinish) {
        purge.push_back(key);
      }
    }
  }
  std::size_t removed = 0;
  auto store = co_await store_->write();
  for (const RegistryKey& key : purge) {
    auto node = store->map.extract(key);
    // Another task may have removed the key between the two phases. If five keys were collected
    // and one has gone since, the result is 4.
    if (node.empty()) continue;
    store->forget(node.mapped());
    ++removed;
  }
  co_return removed;
}

// The comparison is on exact text, so `exclude` must hold the lower-case hyphenated form that
// to_string gives.
std::vector<std::string> key_texts_not_in(const std::vector<RegistryKey>& keys,
                                          const std::unordered_set<std::string>& exclude) {
  std::vector<std::string> texts;
  for (const RegistryKey& key : keys) {
    std::string text = key.to_string();
    if (!exclude.contains(text)) texts.push_back(std::move(text));
  }
  return texts;
}

Json texts_to_json_array(const std::vector<std::string>& texts) {
  Json::Array items;
  items.reserve(texts.size());
  for (const std::string& text : texts) items.emplace_back(text);
  return Json(std::move(items));
}

}  // namespace ploven::engine
