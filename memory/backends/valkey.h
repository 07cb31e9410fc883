#pragma once
// The backend that keeps entries in a Valkey (Redis-protocol) server: one JSON value per entry, a set
// of every id and one set of ids per band key, all under one key prefix.

#include <chrono>
#include <memory>
#include <string>

#include "memory/backend.h"
#include "platform/valkey/url.h"

namespace ploven::memory {

/// Keys: {prefix}entry:{id} (the entry's JSON text), {prefix}ids (set of ids), {prefix}bands:{band}
/// (set of ids). Every operation opens a connection of its own (connect and handshake within 1 s, each
/// reply within 500 ms) and closes it when it ends; `put` and the removal of `remove` are MULTI/EXEC
/// transactions. Immutable once shared; holds no lock.
class ValkeyBackend final : public MemoryBackend {
 public:
  static constexpr std::string_view kDefaultPrefix = "ploven:memory:";
  static constexpr std::chrono::milliseconds kConnectTimeout{1000};
  static constexpr std::chrono::milliseconds kResponseTimeout{500};

  /// Parses `url`; opens nothing. Throws valkey::Error (InvalidClientConfig) for a URL it cannot use.
  explicit ValkeyBackend(std::string_view url);

  /// Replaces the key prefix as a whole (any text, the empty one included). Before sharing only.
  void set_prefix(std::string prefix) { prefix_ = std::move(prefix); }
  const std::string& prefix() const noexcept { return prefix_; }

  rt::Task<void> put(StoredEntry entry) override;
  rt::Task<std::optional<StoredEntry>> get(std::string id) override;
  rt::Task<bool> remove(std::string id) override;
  rt::Task<std::vector<StoredEntry>> list() override;
  rt::Task<std::uint64_t> len() override;
  rt::Task<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands, std::uint64_t limit) override;

 private:
  std::string prefix_{kDefaultPrefix};
  valkey::ConnectionSettings settings_;
};

}  // namespace ploven::memory
