#pragma once
// The backend that keeps entries in an Upstash database through its REST API: each Redis command is a
// JSON array POSTed to the REST URL (several at once to "{url}/pipeline"), with the same keys and
// entry values as the Valkey backend, so one store reads the same through either. No connection of its
// own and no transactions: every operation is one or two requests over the shared HTTP client.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/credentials.h"
#include "platform/http/http.h"
#include "memory/backend.h"
#include "platform/codec/json.h"

namespace ploven::memory {

class UpstashBackend final : public MemoryBackend {
 public:
  static constexpr std::string_view kDefaultPrefix = "ploven:memory:";

  /// `rest_url` loses its trailing "/" characters. The token goes only over https, or over plain http to
  /// a loopback host (a local test server): any other URL is refused with std::invalid_argument, and
  /// nothing is sent before the first operation.
  UpstashBackend(std::string rest_url, std::string rest_token, std::string prefix,
                 std::shared_ptr<http::HttpClient> client);

  const std::string& rest_url() const noexcept { return rest_url_; }
  const std::string& prefix() const noexcept { return prefix_; }

  rt::Task<void> put(StoredEntry entry) override;
  rt::Task<std::optional<StoredEntry>> get(std::string id) override;
  rt::Task<bool> remove(std::string id) override;
  rt::Task<std::vector<StoredEntry>> list() override;
  rt::Task<std::uint64_t> len() override;
  rt::Task<std::vector<StoredEntry>> search_by_bands(std::vector<std::string> bands, std::uint64_t limit) override;

  using Command = std::vector<std::string>;

 private:
  rt::Task<codec::Json> command(Command command) const;
  rt::Task<void> pipeline(std::vector<Command> commands) const;
  rt::Task<std::string> post(std::string url, std::string body) const;
  rt::Task<std::vector<StoredEntry>> fetch(std::vector<std::string> ids) const;

  std::string rest_url_;
  std::string rest_token_;
  http::RequestCredentials credentials_;  // what a reply may echo, kept out of errors
  std::string prefix_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace ploven::memory
