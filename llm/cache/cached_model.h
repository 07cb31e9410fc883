#pragma once
// The response cache: a completion model that answers repeated identical non-streaming requests from an
// in-memory table instead of calling the model it wraps, and the middleware that wraps a model in one.
//
// A request's key is its full key material: every request field that can change the answer, each present
// field under a tag of its own and with its length, so that an unset field and a set one never feed the
// same bytes. The table is keyed by that material itself (its 64-bit hash only places it in the map), so
// two requests share an entry only when their key material is byte-for-byte equal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "llm/cache/cache_config.h"
#include "llm/types/model.h"

namespace ploven::llm {

/// The key material of `request` for a wrapped model whose id is `model_id`: the effective model (the
/// request's `model`, else `model_id`), the messages (a message of a role and a text alone as those two,
/// any other as its JSON text), tools, temperature, max_tokens, top_p,
/// response_format, modalities, image_config, audio_config and tool_choice. Nothing when the messages
/// cannot be written as JSON (a file path that is not UTF-8): such a request is never cached.
std::optional<std::string> cache_key_material(const ModelRequest& request, std::string_view model_id);
/// The same for the settings of `settings` with `messages` in place of its own (which are ignored).
std::optional<std::string> cache_key_material(const ModelRequest& settings, std::span<const ChatMessage* const> messages,
                                              std::string_view model_id);

/// The 64-bit key a cache event reports for some key material (SipHash-1-3, all-zero key).
std::uint64_t cache_key_hash(std::string_view material);

/// A monotonic clock the cache reads; tests give it a fixed one.
using CacheClock = std::function<std::chrono::steady_clock::time_point()>;

/// Caches `complete` of the wrapped model; `stream` always passes through. Every CachedModel has its own
/// table, shared only by its copies of the pointer. Failures are never cached. Lookups share a reader
/// lock; a store holds the writer lock for one eviction and one insertion, and the lock is never held
/// while the wrapped model is called (concurrent misses of one key both call it; the later one stays).
/// Thread-safe.
class CachedModel final : public ModelWrapper<CompletionModel> {
 public:
  CachedModel(CompletionModelPtr inner, CacheConfig config, CacheClock clock = {});

  rt::Task<ModelResponse> complete(ModelRequest request) override;
  rt::Task<ChunkStreamPtr> stream(ModelRequest request) override { return inner_->stream(std::move(request)); }
  /// A fresh entry of this table (a miss goes on through `complete`, which stores what comes back).
  std::optional<ModelResponse> answer_at_once(const ModelRequest& settings,
                                              std::span<const ChatMessage* const> messages) const override;

  /// The first half of `complete`, which never waits: the fresh response the table holds for a request
  /// (`hit`), else the request's key material, if it has any, for `complete_missed`.
  struct Lookup {
    std::optional<ModelResponse> hit;
    std::optional<std::string> material;
  };
  Lookup look_up(const ModelRequest& request) const;
  /// The same for the settings of `settings` with `messages` in place of its own, so that a caller that
  /// holds the messages elsewhere copies them only after a miss.
  Lookup look_up(const ModelRequest& settings, std::span<const ChatMessage* const> messages) const;
  /// The second half, after a miss: calls the wrapped model and stores its response under `material`
  /// (nothing is stored without material, or when the call fails).
  rt::Task<ModelResponse> complete_missed(ModelRequest request, std::optional<std::string> material);

  const CacheConfig& config() const { return config_; }
  /// The number of entries held, fresh or expired.
  std::size_t size() const;

 private:
  struct Entry {
    ModelResponse response;
    std::chrono::steady_clock::time_point stored;
  };
  struct Table {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, Entry> entries;  // by full key material
  };

  std::optional<ModelResponse> lookup(const std::string& material) const;
  Lookup look_up_material(std::optional<std::string> material) const;
  void store(std::string material, const ModelResponse& response);

  CacheConfig config_;
  CacheClock clock_;
  std::shared_ptr<Table> table_;
};

/// Wraps any model it is given in a new CachedModel with its configuration and an empty table.
class CacheMiddleware {
 public:
  explicit CacheMiddleware(CacheConfig config) : config_(config) {}
  CompletionModelPtr wrap(CompletionModelPtr model) const {
    return std::make_shared<CachedModel>(std::move(model), config_);
  }
  const CacheConfig& config() const { return config_; }

 private:
  CacheConfig config_;
};

}  // namespace ploven::llm
