#include "llm/keys/keys.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/error/error.h"
#include "platform/codec/text.h"
#include "platform/runtime/fork.h"

namespace ploven::llm {

namespace {

struct Chain {
  std::shared_mutex lock;
  std::vector<std::shared_ptr<const keys::KeyResolver>> resolvers;
};

struct Place {
  std::shared_mutex lock;
  std::optional<std::string> value;
};

// Created on first use and kept to the end of the process, so that a resolver called during shutdown
// still finds them.
Chain& chain() {
  static Chain* instance = new Chain();
  return *instance;
}

Place& place() {
  static Place* instance = new Place();
  return *instance;
}

// Made as the module loads, their locks held across each fork (platform/runtime/fork.h): keys are
// resolved as providers are made, on whichever thread makes them.
[[maybe_unused]] const bool made_at_load = [] {
  rt::hold_lock_across_fork(chain().lock);
  rt::hold_lock_across_fork(place().lock);
  return true;
}();

}  // namespace

std::optional<std::string_view> env_var_for_provider(std::string_view provider) noexcept {
  for (const ProviderEnvVar& row : kProviderEnvVars) {
    if (row.provider == provider) return row.variable;
  }
  return std::nullopt;
}

std::string resolve_api_key(std::string_view provider, const std::optional<std::string>& explicit_key) {
  if (explicit_key && !explicit_key->empty()) return *explicit_key;

  // Copies taken under the read locks, released before any resolver runs: a resolver may itself add a
  // resolver or change the place.
  std::optional<std::string> current_place;
  {
    std::shared_lock guard(place().lock);
    current_place = place().value;
  }
  std::vector<std::shared_ptr<const keys::KeyResolver>> resolvers;
  {
    std::shared_lock guard(chain().lock);
    resolvers = chain().resolvers;
  }
  for (const auto& resolver : resolvers) {
    std::optional<std::string> key = resolver->resolve(provider, current_place);
    if (key && !key->empty()) return std::move(*key);
  }

  const std::optional<std::string_view> variable = env_var_for_provider(provider);
  if (!variable) {
    throw ServiceError::auth("no API key for " + codec::caller_text(provider) +
                            ": pass api_key in options (no known environment variable for this provider)");
  }
  const std::string name(*variable);
  if (const char* value = std::getenv(name.c_str()); value != nullptr) {
    const std::string_view text(value);
    if (!text.empty() && codec::is_valid_utf8(text)) return std::string(text);
  }
  throw ServiceError::auth("no API key for " + codec::caller_text(provider) + ": set the " + name +
                          " environment variable or pass api_key in options");
}

namespace keys {

void add_key_resolver(std::shared_ptr<const KeyResolver> resolver) {
  if (!resolver) return;
  std::unique_lock guard(chain().lock);
  chain().resolvers.push_back(std::move(resolver));
}

void set_current_place(std::optional<std::string> value) {
  std::unique_lock guard(place().lock);
  place().value = std::move(value);
}

}  // namespace keys
}  // namespace ploven::llm
