#pragma once
// The content stores over hosted file services: fal storage, the Gemini Files API, the OpenAI Files API
// and the Anthropic Files API (beta). Each takes its API key, an optional base URL (the service's public
// endpoint by default; tests point it at the mock server) and a shared HTTP client. Immutable after
// construction except for the Anthropic store's index of local ids; every operation may run from many
// tasks at once. No operation retries. Local files are read on the runtime's blocking pool.
//
// Safety: the key is never part of a debug description or an error; file ids placed in URL paths are
// percent-encoded as one segment; multipart file names with CR or LF are refused and quotes escaped;
// fal storage downloads only http(s) URLs and sends its key only on its own initiate call.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "llm/content/store.h"
#include "platform/http/http.h"

namespace ploven::llm::content {

/// What the stores over hosted file services share: the key, the service root (the base URL given, else
/// the service's public one) and the HTTP client, and the way the uploading stores take a body.
class FileServiceStore : public ContentStore {
 protected:
  FileServiceStore(std::string api_key, std::optional<std::string> base_url, std::string_view default_base_url,
                   std::shared_ptr<http::HttpClient> client);

  /// The root without its trailing slashes, then `path`.
  std::string endpoint(std::string_view path) const;

  /// How `put_uploaded` treats the bodies that are not uploaded.
  struct UploadRules {
    /// The store's name, which the errors start with.
    std::string_view store;
    /// The provider whose files are taken as they are.
    ProviderId own;
    /// The refusal of a URL body.
    std::string_view url_refusal;
    /// The refusal of another provider's file, after the store's name and the provider's name.
    std::string_view foreign_refusal;
  };
  /// `put` of a store that uploads whole bytes: a URL body is refused; a provider file of the store's own
  /// provider becomes a handle without a request, another's is refused; any other body is read whole (a
  /// local file off the runtime's workers, its name filling an absent display name) and uploaded.
  rt::Task<ContentHandle> put_uploaded(ContentBody body, ContentHint hint, const UploadRules& rules);
  /// Uploads whole bytes, described by `hint`.
  virtual rt::Task<ContentHandle> upload(std::vector<std::uint8_t> data, ContentHint hint) = 0;

  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<http::HttpClient> client_;
};

/// Content in fal's object storage: upload by an initiate call and a PUT to the pre-signed URL it
/// returns; the handle's id is the public file URL, which `resolve` hands out and the fetches download.
/// The service has no delete: `remove` logs a warning and succeeds.
class FalStorageStore final : public FileServiceStore {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://rest.alpha.fal.ai";
  /// `base_url` is used unchanged (a trailing "/" is kept).
  FalStorageStore(std::string api_key, std::optional<std::string> base_url, std::shared_ptr<http::HttpClient> client);

  std::string debug() const override;
  rt::Task<ContentHandle> put(ContentBody body, ContentHint hint) override;
  rt::Task<ImageSource> resolve(ContentHandle handle) override;
  rt::Task<std::vector<std::uint8_t>> fetch_bytes(ContentHandle handle) override;
  rt::Task<ByteStream> fetch_stream(ContentHandle handle) override;
  rt::Task<void> remove(ContentHandle handle) override;

 private:
  rt::Task<ContentHandle> upload(std::vector<std::uint8_t> data, ContentHint hint) override;
  rt::Task<ContentHandle> put_bytes(std::vector<std::uint8_t> data, ContentHint hint,
                                    std::optional<std::string> name);
  rt::Task<std::string> upload_file(std::string file_name, std::string content_type, std::vector<std::uint8_t> data);
};

/// Content in the Gemini Files API: one multipart/related upload; the handle's id is the file's URI,
/// which `resolve` hands out as a Gemini provider file. The service offers no download, so the fetches
/// are refused; `remove` deletes the file resource.
class GeminiFilesStore final : public FileServiceStore {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://generativelanguage.googleapis.com";
  GeminiFilesStore(std::string api_key, std::optional<std::string> base_url, std::shared_ptr<http::HttpClient> client);

  std::string debug() const override;
  rt::Task<ContentHandle> put(ContentBody body, ContentHint hint) override;
  rt::Task<ImageSource> resolve(ContentHandle handle) override;
  rt::Task<std::vector<std::uint8_t>> fetch_bytes(ContentHandle handle) override;
  rt::Task<void> remove(ContentHandle handle) override;

 private:
  rt::Task<ContentHandle> upload(std::vector<std::uint8_t> data, ContentHint hint) override;
  ServiceError status_error(const http::HttpResponse& response, const std::string& url) const;
};

/// Content in the OpenAI Files API (purpose "user_data"): one multipart/form-data upload; the handle's
/// id is the OpenAI file id. Keeps no records: any handle resolves to an OpenAI provider file.
class OpenAiFilesStore final : public FileServiceStore {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
  OpenAiFilesStore(std::string api_key, std::optional<std::string> base_url, std::shared_ptr<http::HttpClient> client);

  std::string debug() const override;
  rt::Task<ContentHandle> put(ContentBody body, ContentHint hint) override;
  rt::Task<ImageSource> resolve(ContentHandle handle) override;
  rt::Task<std::vector<std::uint8_t>> fetch_bytes(ContentHandle handle) override;
  rt::Task<ByteStream> fetch_stream(ContentHandle handle) override;
  rt::Task<void> remove(ContentHandle handle) override;

 private:
  rt::Task<ContentHandle> upload(std::vector<std::uint8_t> data, ContentHint hint) override;
  std::string file_url(const std::string& id) const;
  http::HttpHeaders auth() const;

  std::string purpose_ = "user_data";
};

/// Content in the Anthropic Files API (beta): one multipart/form-data upload. Handles carry local ids
/// ("ploven_..."), mapped to Anthropic file ids by an in-process index, so they work only with the store
/// object that issued them, while it lives.
class AnthropicFilesStore final : public FileServiceStore {
 public:
  static constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com/v1";
  static constexpr std::string_view kBetaHeader = "files-api-2025-04-14";
  AnthropicFilesStore(std::string api_key, std::optional<std::string> base_url, std::shared_ptr<http::HttpClient> client);

  std::string debug() const override;
  rt::Task<ContentHandle> put(ContentBody body, ContentHint hint) override;
  rt::Task<ImageSource> resolve(ContentHandle handle) override;
  rt::Task<std::vector<std::uint8_t>> fetch_bytes(ContentHandle handle) override;
  rt::Task<ByteStream> fetch_stream(ContentHandle handle) override;
  rt::Task<void> remove(ContentHandle handle) override;

 private:
  struct Uploaded;
  rt::Task<Uploaded> upload_file(std::vector<std::uint8_t> data, std::string file_name,
                                 std::optional<std::string> mime);
  rt::Task<ContentHandle> upload(std::vector<std::uint8_t> data, ContentHint hint) override;
  http::HttpHeaders headers() const;
  std::string lookup(const std::string& id) const;
  void insert(std::string id, std::string file_id);
  std::string file_url(const std::string& file_id) const;

  std::string beta_header_{kBetaHeader};
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::string> index_;
};

}  // namespace ploven::llm::content
