#include "llm/keys/keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/testing/temp_dir.h"

namespace ploven::llm {
namespace {

using test_support::ScopedEnv;

// Answers for one provider name only, so that resolvers added by one test never answer another's
// lookups (the chain lives for the process and only grows).
class FixedResolver : public keys::KeyResolver {
 public:
  FixedResolver(std::string provider, std::optional<std::string> key, bool record_place = false)
      : provider_(std::move(provider)), key_(std::move(key)), record_place_(record_place) {}
  std::optional<std::string> resolve(std::string_view provider, const std::optional<std::string>& place) const override {
    if (provider != provider_) return std::nullopt;
    if (record_place_) seen_place = place;  // single-threaded tests only
    return key_;
  }
  mutable std::optional<std::string> seen_place;

 private:
  std::string provider_;
  std::optional<std::string> key_;
  bool record_place_;
};

// A provider name no earlier run of a test has used: resolvers stay in the chain for the process, so each
// run of a test (the binary may repeat them) answers a name of its own.
std::string fresh_provider(std::string_view test) {
  static std::atomic<int> runs{0};
  return "keys-test-" + std::string(test) + "-" + std::to_string(runs.fetch_add(1));
}

std::string auth_message(std::string_view provider, const std::optional<std::string>& explicit_key) {
  try {
    (void)resolve_api_key(provider, explicit_key);
  } catch (const ServiceError& error) {
    EXPECT_EQ(error.kind(), ServiceErrorKind::Auth);
    return error.what();
  }
  ADD_FAILURE() << "a key was found for " << provider;
  return {};
}

TEST(ProviderKeyVariables, TableLookup) {
  const struct {
    const char* provider;
    std::optional<std::string_view> variable;
  } cases[] = {
      {"bedrock", "AWS_ACCESS_KEY_ID"}, {"fal", "FAL_KEY"},      {"azure", "AZURE_OPENAI_API_KEY"},
      {"openai", "OPENAI_API_KEY"},     {"Groq", std::nullopt},  {" groq", std::nullopt},
      {"", std::nullopt},               {"OpenAI", std::nullopt}, {"openai_compat", std::nullopt},
      {"responses", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(env_var_for_provider(c.provider), c.variable) << c.provider;
  std::set<std::string_view> names;
  for (const ProviderEnvVar& row : kProviderEnvVars) {
    EXPECT_TRUE(names.insert(row.provider).second) << row.provider;
    EXPECT_EQ(env_var_for_provider(row.provider), row.variable);
  }
}

TEST(ResolveApiKey, ExplicitWinsAndEmptyExplicitCountsAsAbsent) {
  ScopedEnv env("OPENAI_API_KEY", "from-env");
  EXPECT_EQ(resolve_api_key("openai", "explicit"), "explicit");
  EXPECT_EQ(resolve_api_key("openai", ""), "from-env");
  EXPECT_EQ(resolve_api_key("openai", std::nullopt), "from-env");
}

TEST(ResolveApiKey, MissingKeyMessages) {
  ScopedEnv env("OPENAI_API_KEY", nullptr);
  EXPECT_EQ(auth_message("openai", ""),
            "authentication failed: no API key for openai: set the OPENAI_API_KEY environment variable or pass "
            "api_key in options");
  {
    ScopedEnv empty("OPENAI_API_KEY", "");
    EXPECT_EQ(auth_message("openai", std::nullopt),
              "authentication failed: no API key for openai: set the OPENAI_API_KEY environment variable or pass "
              "api_key in options");
  }
  {
    // Not valid UTF-8: counts as unset.
    ScopedEnv invalid("OPENAI_API_KEY", "\xff\xfe");
    EXPECT_NE(auth_message("openai", std::nullopt).find("set the OPENAI_API_KEY"), std::string::npos);
  }
  EXPECT_EQ(auth_message("openai_compat", std::nullopt),
            "authentication failed: no API key for openai_compat: pass api_key in options (no known environment "
            "variable for this provider)");
  // Matched exactly: "OpenAI" has no variable, even with OPENAI_API_KEY set.
  ScopedEnv set("OPENAI_API_KEY", "k");
  EXPECT_NE(auth_message("OpenAI", std::nullopt).find("no known environment variable"), std::string::npos);
}

TEST(ResolveApiKey, ChainOrderAndPlace) {
  const std::string provider = fresh_provider("chain-order");
  auto empty = std::make_shared<FixedResolver>(provider, "");
  auto first = std::make_shared<FixedResolver>(provider, "first", true);
  auto second = std::make_shared<FixedResolver>(provider, "second");
  keys::add_key_resolver(empty);
  keys::add_key_resolver(first);
  keys::add_key_resolver(second);
  // The empty answer is skipped; the first resolver added that answers wins; explicit beats the chain.
  EXPECT_EQ(resolve_api_key(provider, std::nullopt), "first");
  EXPECT_EQ(resolve_api_key(provider, ""), "first");
  EXPECT_EQ(resolve_api_key(provider, "explicit"), "explicit");
  keys::set_current_place("place-7");
  EXPECT_EQ(resolve_api_key(provider, std::nullopt), "first");
  EXPECT_EQ(first->seen_place, "place-7");
  keys::set_current_place(std::nullopt);
  EXPECT_EQ(resolve_api_key(provider, std::nullopt), "first");
  EXPECT_EQ(first->seen_place, std::nullopt);
}

TEST(ResolveApiKey, ChainBeatsEnvironmentAndEmptyAnswerFallsThrough) {
  // "fireworks" has a variable: a resolver answering it wins over the environment; one answering
  // empty leaves the decision to the environment. The resolvers answer only inside this test.
  struct Switch : keys::KeyResolver {
    std::optional<std::string> resolve(std::string_view provider, const std::optional<std::string>&) const override {
      if (provider != "fireworks" || !on) return std::nullopt;
      return key;
    }
    std::atomic<bool> on{false};
    std::string key;
  };
  auto resolver = std::make_shared<Switch>();
  keys::add_key_resolver(resolver);
  ScopedEnv env("FIREWORKS_API_KEY", "env-key");
  resolver->key = "chain-key";
  resolver->on = true;
  EXPECT_EQ(resolve_api_key("fireworks", std::nullopt), "chain-key");
  resolver->on = false;
  resolver->key = "";
  resolver->on = true;
  EXPECT_EQ(resolve_api_key("fireworks", std::nullopt), "env-key");
  resolver->on = false;
}

TEST(ResolveApiKey, ResolverMayChangeTheChainWhileCalled) {
  // A resolver that adds another resolver and sets the place while it runs: no lock is held.
  const std::string provider = fresh_provider("reentrant");
  struct Reentrant : keys::KeyResolver {
    explicit Reentrant(std::string p) : provider(std::move(p)) {}
    std::optional<std::string> resolve(std::string_view asked, const std::optional<std::string>&) const override {
      if (asked != provider) return std::nullopt;
      keys::add_key_resolver(std::make_shared<FixedResolver>(provider, "late"));
      keys::set_current_place(std::nullopt);
      return std::nullopt;
    }
    std::string provider;
  };
  keys::add_key_resolver(std::make_shared<Reentrant>(provider));
  // The chain was copied before the call: the resolver added during it answers only the next lookup.
  EXPECT_NE(auth_message(provider, std::nullopt).find("no known environment variable"), std::string::npos);
  EXPECT_EQ(resolve_api_key(provider, std::nullopt), "late");
}

TEST(ResolveApiKey, ConcurrentLookupsWhileTheChainGrows) {
  // Lookups on several threads while another thread appends resolvers and changes the place: every
  // lookup sees the first resolver's key (the later ones answer the same provider with other keys).
  const std::string provider = fresh_provider("concurrent");
  keys::add_key_resolver(std::make_shared<FixedResolver>(provider, "first"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      keys::add_key_resolver(std::make_shared<FixedResolver>(provider, "later-" + std::to_string(i)));
      keys::set_current_place("place-" + std::to_string(i));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      do {
        if (resolve_api_key(provider, std::nullopt) != "first") ++wrong;
      } while (!stop);
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  keys::set_current_place(std::nullopt);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ploven::llm
