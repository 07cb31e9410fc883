#include "platform/valkey/url.h"

#include <gtest/gtest.h>

#include "platform/valkey/error.h"

namespace ploven::valkey {
namespace {

using Transport = ConnectionSettings::Transport;

TEST(ConnectionSettings, ParsesTcpUrls) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    std::int64_t database;
    std::optional<std::string> username, password;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380/0", "127.0.0.1", 6380, 0, {}, {}},
      {"redis://localhost", "localhost", 6379, 0, {}, {}},
      {"valkey://Cache.Example.com:7000/3", "cache.example.com", 7000, 3, {}, {}},
      {"redis://h/", "h", 6379, 0, {}, {}},
      {"redis://:s3cret@h:1/2", "h", 1, 2, {}, "s3cret"},
      {"redis://alice:p%40ss%3Aword@h", "h", 6379, 0, "alice", "p@ss:word"},
      {"redis://bob@h", "h", 6379, 0, "bob", {}},
      {"redis://[::1]:6390/1", "::1", 6390, 1, {}, {}},
      {"REDIS://h:1/5#fragment", "h", 1, 5, {}, {}},
      {"redis://h:1/2?password=s%20cret", "h", 1, 2, {}, "s cret"},
      {"redis://al@h?other=1&pass=pw", "h", 6379, 0, "al", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ConnectionSettings s = ConnectionSettings::parse(c.url);
    EXPECT_EQ(s.transport, Transport::Tcp);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.database, c.database);
    EXPECT_EQ(s.username, c.username);
    EXPECT_EQ(s.password, c.password);
  }
}

TEST(ConnectionSettings, ParsesUnixUrls) {
  ConnectionSettings s = ConnectionSettings::parse("redis+unix:///tmp/redis.sock?db=4&user=al&pass=p%20w");
  EXPECT_EQ(s.transport, Transport::Unix);
  EXPECT_EQ(s.socket_path, "/tmp/redis.sock");
  EXPECT_EQ(s.database, 4);
  EXPECT_EQ(s.username, "al");
  EXPECT_EQ(s.password, "p w");
  EXPECT_EQ(ConnectionSettings::parse("unix:/run/v.sock").socket_path, "/run/v.sock");
  EXPECT_EQ(ConnectionSettings::parse("valkey+unix:///run/v.sock").database, 0);
}

TEST(ConnectionSettings, RefusesWithFixedDescriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"not a url", "Redis URL did not parse"},
      {"", "Redis URL did not parse"},
      {"http://localhost:6379", "Redis URL did not parse"},
      {"redis://h:99999", "Redis URL did not parse"},
      {"redis://h:12ab", "Redis URL did not parse"},
      {"redis://bad host", "Redis URL did not parse"},
      {"rediss://h:6379", "can't connect with TLS, the feature is not enabled"},
      {"valkeys://h", "can't connect with TLS, the feature is not enabled"},
      {"redis://", "Missing hostname"},
      {"redis:h", "Missing hostname"},
      {"redis://h/abc", "Invalid database number"},
      {"redis+unix://", "Missing path"},
      {"unix://otherhost/tmp/s", "Missing path"},
      {"redis+unix:///tmp/s?db=x", "Invalid database number"},
      {"redis://0.0.0.0:6379", "Cannot connect to a wildcard address (0.0.0.0 or ::)"},
      {"redis://[::]:6379", "Cannot connect to a wildcard address (0.0.0.0 or ::)"},
      {"redis://%ff@h", "Username is not valid UTF-8 string"},
      {"redis://u:%c3%28@h", "Password is not valid UTF-8 string"},
      {"redis://h?password=%c3%28", "Password is not valid UTF-8 string"},
      {"redis://:a@h?password=b", "Password is given more than once"},
      {"redis://h?pass=a&password=b", "Password is given more than once"},
  };
  for (auto [url, description] : cases) {
    SCOPED_TRACE(url);
    try {
      ConnectionSettings::parse(url);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::InvalidClientConfig);
      EXPECT_EQ(e.description(), description);
      EXPECT_EQ(std::string(e.what()), std::string(description) + " - InvalidClientConfig");
    }
  }
}

TEST(ConnectionSettings, EndpointNeverShowsCredentials) {
  EXPECT_EQ(ConnectionSettings::parse("redis://u:secret@h:7/1").endpoint(), "h:7");
  EXPECT_EQ(ConnectionSettings::parse("redis://[::1]:7").endpoint(), "[::1]:7");
  EXPECT_EQ(ConnectionSettings::parse("unix:/s?pass=secret").endpoint(), "/s");
  EXPECT_NE(ConnectionSettings::parse("redis://:a@h").identity(), ConnectionSettings::parse("redis://:b@h").identity());
}

TEST(RedactUrl, HidesPasswords) {
  const std::pair<const char*, const char*> cases[] = {
      {"redis://user:secret@host:6379/0", "redis://user:***@host:6379/0"},
      {"redis://:secret@host", "redis://:***@host"},
      {"redis://:p@ss@host/1", "redis://:***@host/1"},
      {"redis://user@host", "redis://user@host"},
      {"redis://host:6379", "redis://host:6379"},
      {"redis+unix:///s?db=1&pass=secret&user=u", "redis+unix:///s?db=1&pass=***&user=u"},
      {"unix:/s?pass=secret", "unix:/s?pass=***"},
      {"redis://h/0?password=secret&x=1", "redis://h/0?password=***&x=1"},
      {"garbage", "garbage"},
  };
  for (auto [url, expected] : cases) EXPECT_EQ(redact_url(url), expected) << url;
}

}  // namespace
}  // namespace ploven::valkey
