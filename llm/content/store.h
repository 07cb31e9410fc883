#pragma once
// The ContentStore interface: put content and get a handle, turn a handle into a media source a provider
// request can carry, read the bytes back whole or as a stream, look up metadata, delete. The values that
// cross it (bodies, hints, metadata) and the helpers the built-in stores share. Every operation may run
// from many tasks at once on one store shared by `std::shared_ptr`; failures are thrown as ServiceError.
// The caller keeps the store alive until an operation's task has finished.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/content/byte_stream.h"
#include "platform/error/error.h"
#include "llm/types/media_source.h"
#include "platform/runtime/task.h"

namespace ploven::llm::content {

/// What is handed to `put`; exactly one variant. A Stream body can be consumed once.
struct ContentBody {
  struct Bytes {
    std::vector<std::uint8_t> data;
  };
  struct Url {
    std::string url;
  };
  struct LocalPath {
    std::filesystem::path path;
  };
  struct ProviderFile {
    ProviderId provider = ProviderId::OpenAi;
    std::string id;
  };
  struct Stream {
    ByteStream stream;
    std::optional<std::uint64_t> size_hint;
  };
  enum class Kind : std::uint8_t { Bytes, Url, LocalPath, ProviderFile, Stream };
  using Variant = std::variant<Bytes, Url, LocalPath, ProviderFile, Stream>;
  Variant value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
};

/// The tags under which body variants are shown outside the engine.
inline constexpr std::array<std::string_view, 5> kContentBodyNames = {"bytes", "url", "local_path", "provider_file",
                                                                      "stream"};

/// Facts the caller already knows; every field optional.
struct ContentHint {
  std::optional<std::string> mime_type{};
  std::optional<ContentKind> kind_hint{};
  std::optional<std::string> display_name{};
  std::optional<std::uint64_t> byte_size{};
};

/// What `metadata` reports: a handle without its id.
struct ContentMetadata {
  ContentKind kind = ContentKind::Other;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> byte_size;
  std::optional<std::string> display_name;
  friend bool operator==(const ContentMetadata&, const ContentMetadata&) = default;
};

class ContentStore {
 public:
  virtual ~ContentStore() = default;

  /// The store's name and configuration; never a secret.
  virtual std::string debug() const = 0;
  virtual rt::Task<ContentHandle> put(ContentBody body, ContentHint hint) = 0;
  virtual rt::Task<ImageSource> resolve(ContentHandle handle) = 0;
  virtual rt::Task<std::vector<std::uint8_t>> fetch_bytes(ContentHandle handle) = 0;
  /// By default: `resolve`, then the handle's own fields.
  virtual rt::Task<ContentMetadata> metadata(ContentHandle handle);
  /// By default: `fetch_bytes` as one chunk (its error thrown before any stream exists).
  virtual rt::Task<ByteStream> fetch_stream(ContentHandle handle);
  virtual rt::Task<void> remove(ContentHandle handle) = 0;
};

/// "ploven_" and 16 lowercase hexadecimal digits of a random version-4 UUID (the 13th digit is "4").
std::string new_content_id();

/// ServiceError::Request "internal: {text}".
ServiceError internal_error(std::string_view text);

}  // namespace ploven::llm::content
