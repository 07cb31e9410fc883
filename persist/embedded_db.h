#pragma once
// One table of an LMDB database file, held open by this object alone.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ploven::persist {

/// An open database file with one table of byte-string keys and values, ordered bytewise.
/// Opening takes an exclusive lock on the file without waiting, so a second open (in this process or
/// another) fails at once; the lock goes with the object. Every write is one durable committed
/// transaction. Thread-safe: reads run alongside each other and alongside a write; writes run one at a
/// time (a writer waits for the running one). No call suspends. Failures throw PersistError (Database).
class EmbeddedDb {
 public:
  /// Opens the file at `path`, creating it with mode 0600 when it does not exist (its directory is not
  /// created), and creates `table` in it when missing.
  static EmbeddedDb open(const std::string& path, const std::string& table);

  EmbeddedDb(EmbeddedDb&&) noexcept;
  EmbeddedDb& operator=(EmbeddedDb&&) noexcept;
  ~EmbeddedDb();

  /// Stores `value` under `key`, replacing any old value, and commits.
  void put(std::string_view key, std::string_view value) const;
  /// The value under `key`, or nullopt.
  std::optional<std::string> get(std::string_view key) const;
  /// Removes `key` if present and commits (a full commit also when nothing was there).
  void remove(std::string_view key) const;
  /// Calls `visit` for every entry in ascending key order, all within one consistent read. The views
  /// are valid during the call only. An exception from `visit` ends the walk and propagates.
  void for_each(const std::function<void(std::string_view key, std::string_view value)>& visit) const;

 private:
  struct Handle;
  explicit EmbeddedDb(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace ploven::persist
