#pragma once
// The content store that keeps content as files in one directory, its root. Bytes and streamed bodies are
// written to new files under the root (named by the content id and an extension, mode 0600); a
// local-path body is registered in place, by reference to the caller's file, which the store never
// deletes. An in-memory index maps ids to files; a new store over the same root starts empty. File work
// runs on the runtime's blocking pool, except the reads of `fetch_stream` that the page cache answers at
// once. Thread-safe; the index lock is held for one map operation (and, in
// `remove`, the removal of a file the store wrote).

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "llm/content/store.h"

namespace ploven::llm::content {

class LocalFileContentStore final : public ContentStore {
 public:
  /// Creates `root` and its missing parents. Throws ServiceError::Request
  /// "LocalFileContentStore: failed to create root '{}': {}", and "LocalFileContentStore: root '{}': path
  /// contains a NUL character" for a root holding a NUL byte (shown as "\0" in the text).
  explicit LocalFileContentStore(std::filesystem::path root);

  const std::filesystem::path& root() const noexcept { return root_; }

  std::string debug() const override;
  rt::Task<ContentHandle> put(ContentBody body, ContentHint hint) override;
  rt::Task<ImageSource> resolve(ContentHandle handle) override;
  rt::Task<std::vector<std::uint8_t>> fetch_bytes(ContentHandle handle) override;
  rt::Task<ByteStream> fetch_stream(ContentHandle handle) override;
  rt::Task<void> remove(ContentHandle handle) override;

  /// The most a chunk of `fetch_stream` holds: one read's worth. The stream holds one chunk at a time.
  static constexpr std::size_t kChunkSize = 4096;

 private:
  struct IndexEntry {
    std::filesystem::path path;
    bool written_here = false;  // a file the store wrote under its root (deleted with its entry)
  };

  std::filesystem::path lookup(const std::string& id) const;
  void insert(std::string id, IndexEntry entry);
  /// A fresh id and the path under the root it names (nothing is created).
  std::pair<std::string, std::filesystem::path> new_entry(const std::optional<std::string>& mime,
                                                          const std::optional<std::string>& display_name) const;

  rt::Task<ContentHandle> put_bytes(std::vector<std::uint8_t> data, ContentHint hint);
  rt::Task<ContentHandle> put_path(std::filesystem::path path, ContentHint hint);
  rt::Task<ContentHandle> put_stream(ByteStream stream, ContentHint hint);

  std::filesystem::path root_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, IndexEntry> index_;
};

}  // namespace ploven::llm::content
