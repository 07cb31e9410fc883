#pragma once
// The Python checkpoint-store classes: `CheckpointStore` (the base class for stores written in Python),
// `EmbeddedDbCheckpointStore` and `ValkeyCheckpointStore` (over the engine stores; neither derives from
// the base class). Interpreter lock held throughout.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "persist/valkey_store.h"
#include "python/bind/class.h"

namespace ploven::py {

extern TypeSlot checkpoint_store_type;
extern TypeSlot embedded_db_store_type;
extern TypeSlot valkey_store_type;

/// The awaitable of `ValkeyCheckpointStore.connect` with keys under `key_prefix` (the tests keep their
/// keys apart with it); resolves to a new `ValkeyCheckpointStore`.
Ref connect_valkey_store(std::string url, std::optional<std::uint64_t> ttl_seconds, std::string key_prefix,
                         std::chrono::milliseconds response_timeout = persist::ValkeyCheckpointStore::kDefaultResponseTimeout);

}  // namespace ploven::py
