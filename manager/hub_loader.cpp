#include "manager/hub_loader.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "model-cache/fetch.h"
#include "platform/error/error.h"
#include "platform/codec/json.h"
#include "platform/codec/text.h"

namespace ploven::manager {

namespace {


struct BuilderTable {
  std::mutex mutex;
  std::map<BackendHint, BackendBuilder> builders;
};

BuilderTable& builder_table() {
  static BuilderTable table;
  return table;
}

std::optional<BackendBuilder> builder_of(BackendHint backend) {
  BuilderTable& table = builder_table();
  std::lock_guard lock(table.mutex);
  auto it = table.builders.find(backend);
  if (it == table.builders.end()) return std::nullopt;
  return it->second;
}

ServiceError internal(const std::string& text) { return ServiceError::request("internal: " + text); }

/// The option's token, else `HF_TOKEN` when set and valid UTF-8 (empty counts as set), else none.
std::optional<std::string> find_token(const HubLoadOptions& options) {
  if (options.hf_token) return options.hf_token;
  const char* variable = std::getenv("HF_TOKEN");
  if (variable == nullptr) return std::nullopt;
  std::string value(variable);
  if (codec::utf8_lossy(value) != value) return std::nullopt;
  return value;
}

/// The hub client's defaults, with the options' cache folder and the token found (a token stored by the
/// hub client itself is used when none was found).
model_cache::hub::HubConfig hub_config(const HubLoadOptions& options, const std::optional<std::string>& token,
                                       const HubSite& site) {
  model_cache::hub::HubConfig config;
  try {
    config = model_cache::hub::HubConfig::for_user();
  } catch (const std::exception& error) {
    if (!options.cache_dir || !token) throw internal(std::string("model-hub build: ") + error.what());
  }
  if (options.cache_dir) config.cache_dir = *options.cache_dir;
  if (token) config.token = token;
  if (site.endpoint) config.endpoint = *site.endpoint;
  return config;
}

std::string reason_phrase(std::uint16_t status) {
  static const std::map<std::uint16_t, const char*> kPhrases = {
      {400, "Bad Request"},          {401, "Unauthorized"},       {402, "Payment Required"},
      {403, "Forbidden"},            {404, "Not Found"},          {405, "Method Not Allowed"},
      {406, "Not Acceptable"},       {408, "Request Timeout"},    {409, "Conflict"},
      {410, "Gone"},                 {413, "Payload Too Large"},  {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"},  {500, "Internal Server Error"},
      {501, "Not Implemented"},      {502, "Bad Gateway"},        {503, "Service Unavailable"},
      {504, "Gateway Timeout"},      {300, "Multiple Choices"},   {301, "Moved Permanently"},
      {302, "Found"},                {303, "See Other"},          {304, "Not Modified"},
      {307, "Temporary Redirect"},   {308, "Permanent Redirect"}, {451, "Unavailable For Legal Reasons"},
  };
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}

/// The hub's reply to the listing request, whatever its status. Errors name the repository, never the token.
rt::Task<model_cache::hub::ListingReply> request_listing(const model_cache::hub::HubClient& client, std::string repo,
                                                         std::string revision) {
  std::string failure;
  bool reading_body = false;
  try {
    model_cache::hub::RepoHandle handle{repo, revision};
    co_return co_await client.listing(std::move(handle));
  } catch (const model_cache::hub::HubBodyError& error) {
    failure = error.what();
    reading_body = true;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  throw internal((reading_body ? "model-hub read body for " : "model-hub request for ") + codec::quoted_value(repo) + ": " + failure);
}

/// The repository's file listing, asked with the hub client a store of the hub cache builds from `config`,
/// the settings the builders fetch with: one endpoint, token and transfer limits for the listing and the files.
rt::Task<std::vector<HubSibling>> fetch_listing(const model_cache::hub::HubConfig& config, const std::string& repo,
                                                const std::string& revision) {
  std::shared_ptr<const model_cache::hub::HubClient> client;
  try {
    client = model_cache::FileStore::in_hub_cache(model_cache::HubSettings{config}).ready().client();
  } catch (const std::exception& error) {
    throw internal(std::string("model-hub build: ") + error.what());
  }
  const model_cache::hub::ListingReply reply = co_await request_listing(*client, repo, revision);
  if (reply.status < 200 || reply.status > 299) {
    std::string text = "model-hub returned " + reason_phrase(reply.status) + " for repo " + codec::quoted_value(repo) + ": " + reply.body;
    if (reply.status >= 400 && reply.status <= 499) throw ServiceError::validation(std::move(text));
    throw internal(text);
  }
  try {
    co_return parse_model_info(reply.body);
  } catch (const codec::JsonError& error) {
    throw internal("failed to parse model-hub /api/models response for " + codec::quoted_value(repo) + ": " + error.what());
  }
}

std::uint64_t memory_estimate(const HubLoadOptions& options, BackendHint backend, const RepoFiles& files,
                              const std::string& repo) {
  if (options.memory_estimate_bytes) return *options.memory_estimate_bytes;
  if (auto estimate = estimate_weight_bytes(backend, files, options.gguf_file)) return *estimate;
  if (files.sizes_known) return round_up_to_mib(files.total_weight_bytes);
  throw ServiceError::validation("could not determine memory footprint for repo " + codec::quoted_value(repo) +
                                "; pass HfLoadOptions::memory_estimate_bytes explicitly");
}

ServiceError backend_not_built(BackendHint backend) {
  const std::string key(backend_key(backend));
  return ServiceError::unsupported("load_from_hf chose the " + key + " backend but the `" + key +
                                  "-provider` feature is not enabled on ploven-manager");
}

}  // namespace

void register_hub_backend(BackendHint backend, BackendBuilder builder) {
  BuilderTable& table = builder_table();
  std::lock_guard lock(table.mutex);
  table.builders.insert_or_assign(backend, std::move(builder));
}

rt::Task<BackendHint> load_from_hub(std::shared_ptr<ModelManager> manager, std::string id, std::string repo,
                                    HubLoadOptions options, HubSite site) {
  if (codec::trim_unicode_whitespace(repo).empty()) throw ServiceError::validation("repo id must not be empty");
  // The id becomes part of the request path: one that could step out of the listing route is refused.
  if (!model_cache::hub::is_plain_relative(repo)) {
    throw ServiceError::validation("repo id " + codec::debug_quoted(repo) + " is not a plain repository path");
  }
  const std::optional<std::string> token = find_token(options);
  const model_cache::hub::HubConfig config = hub_config(options, token, site);
  const std::vector<HubSibling> siblings = co_await fetch_listing(config, repo, options.revision.value_or("main"));
  const RepoFiles files = classify_repo_files(siblings);
  const BackendHint backend = choose_backend(options.backend_hint, options.gguf_file, files);
  const std::uint64_t estimate = memory_estimate(options, backend, files, repo);
  std::optional<BackendBuilder> builder;
  if (auto own = site.builders.find(backend); own != site.builders.end()) builder = own->second;
  if (!builder) builder = builder_of(backend);
  if (!builder) throw backend_not_built(backend);
  BackendRequest request{repo, options, files, config};
  BuiltModel built = co_await (*builder)(std::move(request));
  if (built.chat) {
    co_await manager->register_provider(std::move(id), std::move(built.chat), std::move(built.local), estimate,
                                        options.pool);
  } else {
    co_await manager->register_local(std::move(id), std::move(built.local), estimate, options.pool);
  }
  co_return backend;
}

}  // namespace ploven::manager
