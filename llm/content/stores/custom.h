#pragma once
// The content store whose operations are the user's callbacks: it forwards each operation to its callback
// and returns what the callback produces. `put`, `resolve` and `fetch_bytes` are required; without
// `fetch_stream` a stream is `fetch_bytes` as one chunk, without `delete` deleting does nothing. Holds no
// lock: callbacks must tolerate concurrent calls from any thread.

#include <functional>
#include <memory>
#include <string>

#include "llm/content/store.h"

namespace ploven::llm::content {

class CustomContentStore final : public ContentStore {
 public:
  using PutFn = std::function<rt::Task<ContentHandle>(ContentBody, ContentHint)>;
  using ResolveFn = std::function<rt::Task<ImageSource>(ContentHandle)>;
  using FetchBytesFn = std::function<rt::Task<std::vector<std::uint8_t>>(ContentHandle)>;
  using FetchStreamFn = std::function<rt::Task<ByteStream>(ContentHandle)>;
  using DeleteFn = std::function<rt::Task<void>(ContentHandle)>;

  class Builder {
   public:
    explicit Builder(std::string name) : name_(std::move(name)) {}
    Builder& put(PutFn f) { put_ = std::move(f); return *this; }
    Builder& resolve(ResolveFn f) { resolve_ = std::move(f); return *this; }
    Builder& fetch_bytes(FetchBytesFn f) { fetch_bytes_ = std::move(f); return *this; }
    Builder& fetch_stream(FetchStreamFn f) { fetch_stream_ = std::move(f); return *this; }
    Builder& remove(DeleteFn f) { delete_ = std::move(f); return *this; }
    /// Moves the callbacks into a new store. Throws ServiceError::Request "CustomContentStore::builder:
    /// missing `put` callback" (then `resolve`, `fetch_bytes`) for the first required one missing.
    std::shared_ptr<CustomContentStore> build();

   private:
    friend class CustomContentStore;
    std::string name_;
    PutFn put_;
    ResolveFn resolve_;
    FetchBytesFn fetch_bytes_;
    FetchStreamFn fetch_stream_;
    DeleteFn delete_;
  };

  static Builder builder(std::string name) { return Builder(std::move(name)); }

  const std::string& name() const noexcept { return callbacks_.name_; }
  std::string debug() const override;
  rt::Task<ContentHandle> put(ContentBody body, ContentHint hint) override;
  rt::Task<ImageSource> resolve(ContentHandle handle) override;
  rt::Task<std::vector<std::uint8_t>> fetch_bytes(ContentHandle handle) override;
  rt::Task<ByteStream> fetch_stream(ContentHandle handle) override;
  rt::Task<void> remove(ContentHandle handle) override;

  struct Key {};
  CustomContentStore(Key, Builder callbacks) : callbacks_(std::move(callbacks)) {}

 private:
  Builder callbacks_;
};

}  // namespace ploven::llm::content
