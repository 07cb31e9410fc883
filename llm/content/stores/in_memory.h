#pragma once
// The content store that keeps everything in process memory: inline bytes itself, and only the reference
// for URL, local-path and provider-file bodies (never fetching or reading what they point to). `resolve`
// gives inline content as base64. Everything is lost with the store. Thread-safe; its lock is held only
// for one map operation and the copy of a record.

#include <mutex>
#include <string>
#include <unordered_map>

#include "llm/content/store.h"

namespace ploven::llm::content {

class InMemoryContentStore final : public ContentStore {
 public:
  struct Inline {
    std::vector<std::uint8_t> bytes;
  };
  using Body = std::variant<Inline, source::Url, source::File, source::ProviderFile>;
  struct Record {
    Body body;
    ContentKind kind = ContentKind::Other;
    std::optional<std::string> mime_type;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> byte_size;
  };

  std::string debug() const override;
  rt::Task<ContentHandle> put(ContentBody body, ContentHint hint) override;
  rt::Task<ImageSource> resolve(ContentHandle handle) override;
  rt::Task<std::vector<std::uint8_t>> fetch_bytes(ContentHandle handle) override;
  rt::Task<ContentMetadata> metadata(ContentHandle handle) override;
  rt::Task<void> remove(ContentHandle handle) override;

 private:
  Record lookup(const std::string& id) const;

  mutable std::mutex lock_;
  std::unordered_map<std::string, Record> records_;
};

}  // namespace ploven::llm::content
