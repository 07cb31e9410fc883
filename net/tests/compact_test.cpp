/*
 * Pins the compact encoding, the one-field envelope around it and the text made from a gRPC
 * status. The writer is checked against literal bytes, then against the reader in a round trip, so
 * an error made alike on both sides still shows up in the literal bytes. Malformed inputs run
 * through a table that pairs each with the error kind it must raise.
 */
#include "net/compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "net/grpc_base.h"
#include "net/tests/support/bytes.h"

namespace ploven::net {
namespace {

using testing::hex;
using testing::raw;

TEST(Compact, WritesTheDocumentedBytes) {
  CompactWriter load;  // a model load request: version 1, model id "m1"
  load.u32(1);
  load.string("m1");
  EXPECT_EQ(hex(load.data()), "01 02 6D 31");
  // 0A is the protobuf key of field 1 with wire type 2 (1 << 3 | 2), and 04 is the length of the
  // four bytes above.
  EXPECT_EQ(hex(encode_envelope(load.data())), "0A 04 01 02 6D 31");
  EXPECT_EQ(encode_envelope(""), "");  // proto3 leaves an empty field out

  CompactWriter hinted;  // 300 as a varint, an enumeration value 3 behind a presence byte
  // Varints carry seven bits per byte, lowest first, with the top bit set while more follow. 300
  // is 2 * 128 + 44, so 44 | 0x80 gives AC and then comes 02.
  hinted.u64(300);
  hinted.presence(true);
  hinted.u32(3);
  EXPECT_EQ(hex(hinted.data()), "AC 02 01 03");

  CompactWriter edges;
  // 32 bits fill four groups of seven and leave four bits, hence the last byte 0F; 64 bits fill
  // nine groups and leave one, hence 01.
  edges.u32(std::numeric_limits<std::uint32_t>::max());
  edges.u64(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(hex(edges.data()), "FF FF FF FF 0F FF FF FF FF FF FF FF FF FF 01");

  CompactWriter floats;
  // 1.0f has the bit pattern 0x3F800000, written low byte first.
  floats.f32(1.0f);
  EXPECT_EQ(hex(floats.data()), "00 00 80 3F");
}

// Values carry no tags or types, so the reads below must come in exactly the order of the writes.
TEST(Compact, RoundTripsEveryFieldKind) {
  const codec::Uuid id = codec::Uuid::parse("0123456789abcdef0123456789abcdef");
  CompactWriter writer;
  writer.u32(0);
  writer.u64(1ull << 63);
  writer.boolean(true);
  writer.f32(0.1f);
  writer.string("h\xC3\xA9llo");
  // The explicit length is needed because the first byte is NUL; built from the bare literal, the
  // string would be empty.
  writer.bytes(std::string("\0\xFF", 2));
  writer.uuid(id);
  writer.presence(false);
  const std::string bytes = std::move(writer).take() + "trailing";

  CompactReader reader(bytes);
  EXPECT_EQ(reader.u32(), 0u);
  EXPECT_EQ(reader.u64(), 1ull << 63);
  EXPECT_TRUE(reader.boolean());
  EXPECT_EQ(reader.f32(), 0.1f);
  EXPECT_EQ(reader.string(), "h\xC3\xA9llo");
  EXPECT_EQ(reader.bytes(), std::string("\0\xFF", 2));
  EXPECT_EQ(reader.uuid(), id);
  EXPECT_FALSE(reader.presence());
  EXPECT_EQ(reader.remaining(), 8u);  // bytes after the last field are left alone
}

TEST(Compact, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string input;
    std::function<void(CompactReader&)> read;
    CompactErrorKind kind;
  };
  // Each input isolates one rule. The fifth byte 0x10 would set bit 4 + 28 = 32, one beyond a u32.
  // The uuid rows show the order of checks: a wrong length with enough bytes behind it is
  // InvalidValue, but when bytes are missing the shortage is reported first. The huge count is
  // refused by count() itself, as no bytes follow it, so a caller cannot size a container from it.
  const std::vector<Case> cases = {
      {"u32 fifth byte above 0x0F", raw({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), [](auto& r) { r.u32(); },
       CompactErrorKind::VarintOverflow},
      {"u64 tenth byte above 1", raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       [](auto& r) { r.u64(); }, CompactErrorKind::VarintOverflow},
      {"varint that never ends", raw({0x80, 0x80}), [](auto& r) { r.u32(); }, CompactErrorKind::UnexpectedEnd},
      {"empty input", "", [](auto& r) { r.u32(); }, CompactErrorKind::UnexpectedEnd},
      {"bool byte 2", raw({2}), [](auto& r) { r.boolean(); }, CompactErrorKind::InvalidBool},
      {"option tag 2", raw({2}), [](auto& r) { r.presence(); }, CompactErrorKind::InvalidOptionTag},
      {"string cut short", raw({3, 'a'}), [](auto& r) { r.string(); }, CompactErrorKind::UnexpectedEnd},
      {"string not UTF-8", raw({1, 0xFF}), [](auto& r) { r.string(); }, CompactErrorKind::InvalidUtf8},
      {"uuid of 15 bytes", std::string(1, '\x0F') + std::string(16, 'x'), [](auto& r) { r.uuid(); },
       CompactErrorKind::InvalidValue},
      {"uuid of 17 bytes", std::string(1, '\x11') + std::string(17, 'x'), [](auto& r) { r.uuid(); },
       CompactErrorKind::InvalidValue},
      {"uuid of 15 bytes, cut short", std::string(1, '\x0F') + std::string(3, 'x'), [](auto& r) { r.uuid(); },
       CompactErrorKind::UnexpectedEnd},
      {"uuid of 16 bytes, cut short", std::string(1, '\x10') + std::string(15, 'x'), [](auto& r) { r.uuid(); },
       CompactErrorKind::UnexpectedEnd},
      {"huge count", raw({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), [](auto& r) { r.count(); }, CompactErrorKind::UnexpectedEnd},
      {"variant index 2 of 2", raw({2}), [](auto& r) { r.variant(2); }, CompactErrorKind::InvalidValue},
      {"f32 of 3 bytes", raw({0, 0, 0}), [](auto& r) { r.f32(); }, CompactErrorKind::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactReader reader(c.input);
    try {
      // The decoded value is dropped: returning at all is the failure.
      c.read(reader);
      ADD_FAILURE() << "no error";
    } catch (const CompactError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), describe(c.kind));
    }
  }
}

// In the first input 0x10 is the key of field 2 as a varint (2 << 3 | 0), 07 its value, and 0A 01
// 41 is field 1 holding "A".
TEST(Envelope, SkipsUnknownFieldsAndRefusesBrokenMessages) {
  // field 2 (varint 7) before field 1
  EXPECT_EQ(decode_envelope(raw({0x10, 0x07, 0x0A, 0x01, 0x41})), std::optional<std::string>("A"));
  // The counterpart of the encoder leaving an empty payload out: no bytes mean an empty payload,
  // not a broken message.
  EXPECT_EQ(decode_envelope(""), std::optional<std::string>(""));
  EXPECT_EQ(decode_envelope(raw({0x0A, 0x05, 0x41})), std::nullopt);  // length beyond the message
  EXPECT_EQ(decode_envelope(raw({0x00, 0x01})), std::nullopt);        // field number 0
  EXPECT_EQ(decode_envelope(raw({0x0F, 0x01})), std::nullopt);        // wire type 7
}

TEST(StatusText, NamesTheCodeAndQuotesTheMessage) {
  EXPECT_EQ(status_text({5, "session ref x not found"}),
            "code: 'Some requested entity was not found', message: \"session ref x not found\"");
  // An empty message drops the whole message part, not just the text between the quotes.
  EXPECT_EQ(status_text({16, ""}), "code: 'The request does not have valid authentication credentials'");
  EXPECT_EQ(status_text({2, "a\"b"}), "code: 'Unknown error', message: \"a\\\"b\"");
}

}  // namespace
}  // namespace ploven::net
