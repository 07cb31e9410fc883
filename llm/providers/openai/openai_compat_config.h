#pragma once
// The configuration of a service that speaks the OpenAI wire format: its name, API root, key, default
// model, how the key is sent, static extra headers and query parameters, and whether it lists models.
// A plain value, copied whole by every provider or embedding model made from it. It has no printed form
// of its own: the key reaches no text.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ploven::llm {

/// How the key travels: "Authorization: Bearer <key>", a header of the configured name carrying the
/// key, "api-key: <key>", or "Authorization: Key <key>".
struct AuthMethod {
  enum class Kind : std::uint8_t { Bearer, ApiKeyHeader, AzureApiKey, KeyPrefix };
  Kind kind = Kind::Bearer;
  /// The header name of `ApiKeyHeader`; empty for the other kinds.
  std::string header_name;

  friend bool operator==(const AuthMethod&, const AuthMethod&) = default;
};

struct OpenAiCompatConfig {
  std::string provider_name;
  std::string base_url;
  std::string api_key;
  std::string default_model;
  /// Sent on every request after the key header, in list order.
  std::vector<std::pair<std::string, std::string>> extra_headers;
  /// Appended to every request URL, in list order.
  std::vector<std::pair<std::string, std::string>> query_params;
  AuthMethod auth_method;
  bool supports_model_listing = false;

  friend bool operator==(const OpenAiCompatConfig&, const OpenAiCompatConfig&) = default;
};

}  // namespace ploven::llm
