#pragma once
// The memory store: texts become stored entries with similarity hashes, kept in a backend, and are
// found again by hash similarity.

#include <atomic>
#include <memory>

#include "llm/types/model.h"
#include "memory/backend.h"

namespace ploven::memory {

/// A store over a backend, with an embedding model (`search` by ELID and embedding SimHash) or without
/// one (local mode: `search_local` by text SimHash only). Immutable but for the vector dimension it
/// learns from the model's first answer (and then holds every answer to); holds no lock: concurrent
/// operations meet only in the backend. Failures are thrown as MemoryError; backend errors pass
/// unchanged.
class Memory final : public MemoryStore {
 public:
  Memory(llm::EmbeddingModelPtr embedder, MemoryBackendPtr backend)
      : backend_(std::move(backend)), embedder_(std::move(embedder)) {}
  static std::shared_ptr<Memory> create(llm::EmbeddingModelPtr embedder, MemoryBackendPtr backend) {
    return std::make_shared<Memory>(std::move(embedder), std::move(backend));
  }
  static std::shared_ptr<Memory> local(MemoryBackendPtr backend) {
    return std::make_shared<Memory>(nullptr, std::move(backend));
  }

  rt::Task<std::vector<std::string>> add(std::vector<MemoryEntry> entries) const override;
  rt::Task<std::vector<MemoryResult>> search(std::string query, std::uint64_t limit,
                                             std::optional<codec::Json> metadata_filter) const override;
  rt::Task<std::vector<MemoryResult>> search_local(std::string query, std::uint64_t limit,
                                                   std::optional<codec::Json> metadata_filter) const override;
  rt::Task<std::optional<StoredEntry>> get(std::string id) const override;
  rt::Task<bool> remove(std::string id) const override;
  rt::Task<std::uint64_t> len() const override;

  const MemoryBackendPtr& backend() const noexcept { return backend_; }
  bool has_embedder() const noexcept { return embedder_ != nullptr; }

 private:
  rt::Task<std::vector<std::string>> add_entries(std::vector<MemoryEntry> entries) const;
  rt::Task<std::vector<MemoryResult>> search_entries(std::string query, std::uint64_t limit,
                                                     std::optional<codec::Json> metadata_filter) const;
  rt::Task<std::vector<MemoryResult>> search_local_entries(std::string query, std::uint64_t limit,
                                                           std::optional<codec::Json> metadata_filter) const;
  /// The model's vectors for `texts`, one per text, all of the memory's dimension.
  rt::Task<std::vector<std::vector<float>>> embed(std::vector<std::string> texts) const;
  void check_dimension(std::size_t dimension) const;

  MemoryBackendPtr backend_;
  llm::EmbeddingModelPtr embedder_;
  mutable std::atomic<std::size_t> dimension_{0};  // 0 until the model's first vector
};

/// Whether an entry's metadata matches a filter: objects match member by member (the filter's members
/// must be in the value and match), everything else by JSON equality (1 and 1.0 differ).
bool metadata_matches(const codec::Json& value, const codec::Json& filter);

}  // namespace ploven::memory
