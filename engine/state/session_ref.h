#pragma once
// The session-reference registry: live objects of a run that have no JSON form (connections, model
// handles, Python objects), kept by RegistryKey with a lifetime policy, an optional way to serialize
// themselves for snapshots, and an optional descriptor saying they live on a peer node.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/uuid.h"
#include "platform/core/error.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/task.h"

namespace ploven::engine {

/// The most entries one registry holds.
inline constexpr std::size_t REGISTRY_CAPACITY = 10'000;

/// The key of a session reference: a random version-4 UUID. A plain value.
struct RegistryKey {
  codec::Uuid uuid;

  /// 16 bytes from the operating system's random source, as a version-4 UUID.
  static RegistryKey generate();
  /// The 36-character lower-case hyphenated form.
  std::string to_string() const { return uuid.to_string(); }
  /// "RegistryKey(<text>)".
  std::string debug() const { return "RegistryKey(" + to_string() + ")"; }

  friend bool operator==(const RegistryKey&, const RegistryKey&) = default;
};

struct RegistryKeyHash {
  std::size_t operator()(const RegistryKey& key) const noexcept { return std::hash<codec::Uuid>{}(key.uuid); }
};

/// How long an entry may live (one byte; the values are the stored ones).
enum class RefLifetime : std::uint8_t {
  UntilContextDrop = 0,  // the default; purged by clear_on_context_drop when the caller owns the registry
  UntilExplicitDrop = 1,
  UntilSnapshot = 2,
  UntilParentFinish = 3,
};

/// Says that the referenced object lives on another node. A plain value.
struct RemoteRefDescriptor {
  std::string type_tag;
  std::string origin_node_id;
  std::uint64_t created_at_epoch_ms = 0;

  codec::Json to_json() const;
  friend bool operator==(const RemoteRefDescriptor&, const RemoteRefDescriptor&) = default;
};

/// A map of descriptors as a JSON object keyed by key text.
codec::Json remote_descriptors_to_json(const std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>& entries);
/// Reads that object back. Throws WorkflowError (Serialization) for a key that is not a UUID ("UUID parsing
/// failed: ..."), or a descriptor with a missing or mistyped member; unknown members are ignored.
std::vector<std::pair<RegistryKey, RemoteRefDescriptor>> remote_descriptors_from_json(const codec::Json& value);

enum class SessionRefErrorKind : std::uint8_t { CapacityExceeded, SerializationFailed, KeyNotFound, RemoteRefNotResolved };

/// The registry's error. `what()` is the display text. Copyable.
class SessionRefError : public Error {
 public:
  static SessionRefError capacity_exceeded(std::size_t cap);
  /// A shared registry's refusal on behalf of `owner` (a text such as "workflow `w`"): its share of
  /// `share` entries is used up, or (`held` below `share`) the whole registry is full.
  static SessionRefError share_exceeded(const std::string& owner, std::size_t held, std::size_t share);
  static SessionRefError serialization_failed(std::string type_tag, std::exception_ptr source);
  static SessionRefError key_not_found(const RegistryKey& key);
  static SessionRefError remote_ref_not_resolved(const RegistryKey& key, std::string origin_node_id);

  SessionRefErrorKind kind() const noexcept { return kind_; }
  std::size_t cap() const noexcept { return cap_; }
  const std::string& type_tag() const noexcept { return text_; }
  std::exception_ptr source() const noexcept { return source_; }

 private:
  SessionRefError(SessionRefErrorKind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  SessionRefErrorKind kind_;
  std::size_t cap_ = 0;
  std::string text_;
  std::exception_ptr source_;
};

/// An object that can write itself into a snapshot. Implementations are shared between threads.
class SessionRefSerializable {
 public:
  virtual ~SessionRefSerializable() = default;
  /// The tag of the object's class; a resume finds the rebuilding function by it.
  virtual std::string ploven_type_tag() const = 0;
  /// The object's bytes; throws SessionRefError (SerializationFailed) when it cannot.
  virtual std::vector<std::uint8_t> ploven_serialize() const = 0;
};

/// A shared handle to a live object of any type, remembering its type so that a holder can recover a
/// typed view. Copying shares the object.
class SessionValue {
 public:
  SessionValue() = default;
  template <class T>
  static SessionValue of(std::shared_ptr<T> object) {
    return SessionValue(std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(object)),
                        typeid(T));
  }
  /// The object as a T, or nullptr when it holds another type (exact type identity).
  template <class T>
  std::shared_ptr<T> get() const noexcept {
    if (!object_ || *type_ != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(object_);
  }
  const std::type_info& type() const noexcept { return *type_; }
  const std::shared_ptr<void>& object() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  SessionValue(std::shared_ptr<void> object, const std::type_info& type) : object_(std::move(object)), type_(&type) {}
  std::shared_ptr<void> object_;
  const std::type_info* type_ = &typeid(void);
};

using SerializableRef = std::shared_ptr<const SessionRefSerializable>;

/// The value stored under a key.
struct RegistryEntry {
  std::optional<RemoteRefDescriptor> remote;
  SerializableRef serializable;
  SessionValue value;
  RefLifetime lifetime = RefLifetime::UntilContextDrop;
  /// Whose share of a shared registry the entry counts against; null for none.
  std::shared_ptr<const std::string> owner;
};

/// The registry of one run: a map behind one asynchronous read-write lock that serves waiters in arrival
/// order. Shared by reference count (std::shared_ptr); every operation may be awaited from any task, and
/// none holds the lock while awaiting anything else.
class SessionRefRegistry {
 public:
  SessionRefRegistry();
  SessionRefRegistry(const SessionRefRegistry&) = delete;
  SessionRefRegistry& operator=(const SessionRefRegistry&) = delete;

  /// A handle on the same entries for one user of a shared registry (the runs of one caller of a peer
  /// server): everything it reads, removes or adds is shared with this registry, but the entries it adds
  /// count against `owner`, whose entries, added through any of its handles, may number at most `share`.
  /// The handle remembers the keys it added (`added_local_entries`).
  std::shared_ptr<SessionRefRegistry> share_for(std::string owner, std::size_t share) const;
  /// The entries added through this handle that still hold a value here (not descriptors of values on
  /// other nodes), in the order they were added, with their serializable form (null when they have none).
  /// Empty for a registry that is not a `share_for` handle.
  rt::Task<std::vector<std::pair<RegistryKey, SerializableRef>>> added_local_entries();

  /// Adds `value` under a fresh key. Throws SessionRefError (CapacityExceeded) when full.
  rt::Task<RegistryKey> insert(SessionValue value, RefLifetime lifetime);
  rt::Task<RegistryKey> insert_default(SessionValue value) { return insert(std::move(value), RefLifetime::UntilContextDrop); }
  /// Adds an object that can serialize itself; `value` and `serializable` both refer to it.
  template <class T>
  rt::Task<RegistryKey> insert_serializable(std::shared_ptr<T> object) {
    RegistryEntry entry;
    entry.serializable = object;
    entry.value = SessionValue::of(std::move(object));
    return insert_entry(std::move(entry), std::nullopt);
  }
  /// Adds an entry for an object that the peer node named in `descriptor` holds; `value`, when given, is
  /// a local stand-in for it. Throws SessionRefError (CapacityExceeded) when full.
  rt::Task<RegistryKey> insert_remote(RemoteRefDescriptor descriptor, RefLifetime lifetime, SessionValue value = {});
  /// Re-adds a serializable object under its snapshotted key (resume). Throws when full.
  rt::Task<void> restore_serializable(RegistryKey key, SerializableRef serializable);

  rt::Task<SessionValue> get(RegistryKey key);
  rt::Task<SerializableRef> get_serializable(RegistryKey key);
  rt::Task<std::vector<std::pair<RegistryKey, SerializableRef>>> serializable_entries();
  rt::Task<std::optional<RemoteRefDescriptor>> get_remote(RegistryKey key);
  rt::Task<bool> is_remote(RegistryKey key);
  rt::Task<std::vector<std::pair<RegistryKey, RemoteRefDescriptor>>> remote_entries();
  rt::Task<std::optional<RefLifetime>> lifetime_of(RegistryKey key);
  /// Entries that hold a value.
  rt::Task<std::size_t> len();
  rt::Task<bool> is_empty();
  rt::Task<std::vector<RegistryKey>> keys();
  /// Removes the entry; returns its value (empty when absent or valueless).
  rt::Task<SessionValue> remove(RegistryKey key);
  /// Removes every entry; returns how many there were (valueless ones too).
  rt::Task<std::size_t> drain();
  /// With `owns_registry`, removes the UntilContextDrop and UntilParentFinish entries and returns their
  /// number; without it removes nothing. Two phases (read, then write), so not atomic as a whole.
  rt::Task<std::size_t> clear_on_context_drop(bool owns_registry);

 private:
  using Map = std::unordered_map<RegistryKey, RegistryEntry, RegistryKeyHash>;
  /// The entries, and how many of them each owner holds (owners that hold none are not listed).
  struct Store {
    Map map;
    std::unordered_map<std::string, std::size_t> held;
    void forget(const RegistryEntry& entry);
  };
  /// What a `share_for` handle adds to the shared store.
  struct Share {
    std::shared_ptr<const std::string> owner;
    std::size_t limit = 0;
    std::mutex lock;                 // guards `added`; never held across an await
    std::vector<RegistryKey> added;  // in insertion order
  };
  rt::Task<RegistryKey> insert_entry(RegistryEntry entry, std::optional<RegistryKey> key);
  std::shared_ptr<rt::RwLock<Store>> store_;
  std::shared_ptr<Share> share_;
};

/// The text form of every key whose text is not in `exclude`, in list order.
std::vector<std::string> key_texts_not_in(const std::vector<RegistryKey>& keys,
                                          const std::unordered_set<std::string>& exclude);
/// The texts as a JSON array of strings, in order.
codec::Json texts_to_json_array(const std::vector<std::string>& texts);

}  // namespace ploven::engine
