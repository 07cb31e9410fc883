#include "platform/valkey/protocol.h"

#include <gtest/gtest.h>

#include "platform/valkey/error.h"

namespace ploven::valkey {
namespace {

TEST(EncodeCommand, WritesAnArrayOfBulkStrings) {
  std::string_view args[] = {"SET", "k", std::string_view("a\0b", 3)};
  EXPECT_EQ(encode_command(args), std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\na\0b\r\n", 29));
  std::string_view empty[] = {"GET", ""};
  EXPECT_EQ(encode_command(empty), "*2\r\n$3\r\nGET\r\n$0\r\n\r\n");
}

std::vector<Reply> read_all(ReplyReader& reader, std::string_view bytes, size_t chunk) {
  std::vector<Reply> replies;
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    reader.feed(std::span<const char>(bytes.data() + i, std::min(chunk, bytes.size() - i)));
    while (auto reply = reader.next()) replies.push_back(std::move(*reply));
  }
  return replies;
}

TEST(ReplyReader, ReadsEveryReplyKindWhateverTheChunking) {
  std::string_view wire =
      "+OK\r\n-ERR bad\r\n:-42\r\n$5\r\nab\r\nc\r\n$-1\r\n*2\r\n$1\r\n0\r\n*2\r\n$3\r\nk:1\r\n$3\r\nk:2\r\n*0\r\n";
  std::vector<Reply> expected = {
      Reply::status("OK"),
      Reply::error("ERR bad"),
      Reply::integer(-42),
      Reply::bulk("ab\r\nc"),
      Reply(),
      Reply::array({Reply::bulk("0"), Reply::array({Reply::bulk("k:1"), Reply::bulk("k:2")})}),
      Reply::array({}),
  };
  for (size_t chunk : {size_t{1}, size_t{3}, wire.size()}) {
    ReplyReader reader;
    EXPECT_EQ(read_all(reader, wire, chunk), expected) << "chunk " << chunk;
  }
}

TEST(ReplyReader, RefusesWhatIsNotTheProtocol) {
  ReplyReader reader;
  reader.feed(std::span<const char>("?what\r\n", 7));
  EXPECT_THROW(reader.next(), Error);
  EXPECT_THROW(reader.feed(std::span<const char>("+OK\r\n", 5)), Error);
}

TEST(ReplyReader, BoundsReplySize) {
  ReplyReader small(64);
  std::string claim = "$1000000\r\n" + std::string(80, 'x');
  EXPECT_THROW(small.feed(claim), Error);

  ReplyReader arrays(300);
  std::string lie = "*1000000\r\n";
  arrays.feed(lie);
  try {
    arrays.next();
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::Protocol);
  }

  ReplyReader many(64);
  for (int i = 0; i < 100; ++i) {
    many.feed(std::span<const char>("+OK\r\n", 5));
    ASSERT_TRUE(many.next().has_value());  // the bound is per reply, not per connection
  }
}

}  // namespace
}  // namespace ploven::valkey
