/*
 * Checks the MessagePack writer and reader against literal bytes and against each other. Writer
 * tests fix the shortest marker for each size and lay out one complete snapshot; reader tests
 * cover decoding, key order, refusal texts, depth and skipping. Several inputs are decoded twice,
 * once ending exactly at the last byte and once with more bytes behind them, because a reader may
 * take different paths when plenty of input is left. Helpers build the inputs from hex pairs and
 * plain text.
 */
#include "platform/codec/msgpack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/codec/uuid.h"
#include "platform/testing/hex.h"

namespace ploven::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::hex;

// Gives the bare bytes with no marker or length, so callers must supply the string header
// themselves.
Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes encode(const Json& value) { return encode_msgpack(value); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Values from 0 up use the unsigned forms, so 128 is cc 80 and not a signed 16-bit form. Negative
// ones use the one-byte form down to -32 and then the narrowest signed width: -33 is d0 df, since
// 256 - 33 = 0xdf. Multi-byte values are big-endian, and 2.0 remains a double although it is
// whole.
TEST(MsgpackWriter, SmallestIntegerForms) {
  struct Case {
    Json value;
    const char* bytes;
  };
  const Case cases[] = {
      {Json(0), "00"},
      {Json(127), "7f"},
      {Json(128), "cc 80"},
      {Json(255), "cc ff"},
      {Json(256), "cd 01 00"},
      {Json(300), "cd 01 2c"},
      {Json(65535), "cd ff ff"},
      {Json(65536), "ce 00 01 00 00"},
      {Json(4294967295u), "ce ff ff ff ff"},
      {Json(4294967296ull), "cf 00 00 00 01 00 00 00 00"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "cf ff ff ff ff ff ff ff ff"},
      {Json(-1), "ff"},
      {Json(-32), "e0"},
      {Json(-33), "d0 df"},
      {Json(-128), "d0 80"},
      {Json(-129), "d1 ff 7f"},
      {Json(-32768), "d1 80 00"},
      {Json(-32769), "d2 ff ff 7f ff"},
      {Json(-2147483648LL), "d2 80 00 00 00"},
      {Json(-2147483649LL), "d3 ff ff ff ff 7f ff ff ff"},
      {Json(std::numeric_limits<std::int64_t>::min()), "d3 80 00 00 00 00 00 00 00"},
      {Json(2.0), "cb 40 00 00 00 00 00 00 00"},
      {Json(), "c0"},
      {Json(false), "c2"},
      {Json(true), "c3"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.value), hex(c.bytes)) << c.value.debug();
}

// Short lengths are packed into the marker: 0xa0 + 31 = 0xbf for a string and 0x90 + 15 = 0x9f for
// an array. One more element moves the length into bytes of its own, 32 to d9 20 and 16 to dc 00
// 10.
TEST(MsgpackWriter, SmallestLengthForms) {
  EXPECT_EQ(encode(Json(std::string(31, 'a')))[0], 0xbf);
  const Bytes s32 = encode(Json(std::string(32, 'a')));
  EXPECT_EQ(Bytes(s32.begin(), s32.begin() + 2), hex("d9 20"));
  const Bytes s256 = encode(Json(std::string(256, 'a')));
  EXPECT_EQ(Bytes(s256.begin(), s256.begin() + 3), hex("da 01 00"));
  const Bytes s65536 = encode(Json(std::string(65536, 'a')));
  EXPECT_EQ(Bytes(s65536.begin(), s65536.begin() + 5), hex("db 00 01 00 00"));

  EXPECT_EQ(encode(Json(Json::Array(15)))[0], 0x9f);
  const Bytes a16 = encode(Json(Json::Array(16)));
  EXPECT_EQ(Bytes(a16.begin(), a16.begin() + 3), hex("dc 00 10"));
  Json::Object sixteen;
  // The keys "a" to "p" must differ, since repeats would merge and leave fewer than the 16 entries
  // that need the longer header.
  for (int i = 0; i < 16; ++i) sixteen.insert_or_assign(std::string(1, static_cast<char>('a' + i)), Json(i));
  const Bytes m16 = encode(Json(sixteen));
  EXPECT_EQ(Bytes(m16.begin(), m16.begin() + 3), hex("de 00 10"));
  EXPECT_EQ(encode(Json(Json::Object{})), hex("80"));
  EXPECT_EQ(encode(Json(Json::Array{})), hex("90"));

  MsgpackWriter writer;
  // Binary has no packed form, so even an empty one takes two bytes. The headers and small bodies
  // add up to 2 + 4 + 3 = 9 bytes before the 256 of the last body.
  writer.write_binary({});
  writer.write_binary(Bytes{1, 2});
  writer.write_binary(Bytes(256, 7));
  const Bytes bins = std::move(writer).take();
  EXPECT_EQ(Bytes(bins.begin(), bins.begin() + 9), hex("c4 00 c4 02 01 02 c5 01 00"));
  EXPECT_EQ(bins.size(), 9u + 256u);
}

TEST(MsgpackWriter, ObjectsInKeyOrder) {
  EXPECT_EQ(encode(parse_json(R"({"n":1,"a":[true,null]})")), hex("82 a1 61 92 c3 c0 a1 6e 01"));
}

// The building blocks lay out the snapshot of the format's worked example byte for byte.
TEST(MsgpackWriter, WorkedSnapshotExample) {
  // A header states only a count and there is no closing call, so the caller must write exactly
  // that many entries after it. Here eight keys follow, each with its value, and they stay in call
  // order because nothing sorts them.
  MsgpackWriter w;
  w.write_map_header(8);
  w.write_string("version");
  w.write_unsigned(1);
  w.write_string("workflow_name");
  w.write_string("demo");
  w.write_string("run_id");
  const Uuid id = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  // Written as 16 raw bytes behind c4 10, not as the 36-character text.
  w.write_binary(id.bytes());
  w.write_string("timestamp");
  w.write_string("2024-05-06T07:08:09.250Z");
  w.write_string("context_state");
  w.write_map_header(2);
  w.write_string("count");
  // Each context value is a one-entry map whose key, "Json" or "Bytes", tells how the payload is
  // to be read.
  w.write_map_header(1);
  w.write_string("Json");
  w.write_json(Json(3));
  w.write_string("blob");
  w.write_map_header(1);
  w.write_string("Bytes");
  w.write_binary(Bytes{1, 2});
  w.write_string("collected_events");
  w.write_map_header(0);
  w.write_string("pending_events");
  w.write_array_header(1);
  w.write_map_header(3);
  w.write_string("event_type");
  w.write_string("Tick");
  w.write_string("data");
  w.write_json(parse_json(R"({"n":1})"));
  w.write_string("source_step");
  w.write_nil();
  w.write_string("metadata");
  w.write_map_header(1);
  w.write_string("workflow_name");
  w.write_json(Json("demo"));
  // Markers are in hex and text in ascii, so each length can be checked by eye: a7 is 0xa0 + 7 for
  // "version", and b8 is 0xa0 + 24 for the timestamp.
  const Bytes expected = concat({
      hex("88"), hex("a7"), ascii("version"), hex("01"), hex("ad"), ascii("workflow_name"), hex("a4"), ascii("demo"),
      hex("a6"), ascii("run_id"), hex("c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"), hex("a9"),
      ascii("timestamp"), hex("b8"), ascii("2024-05-06T07:08:09.250Z"), hex("ad"), ascii("context_state"), hex("82"),
      hex("a5"), ascii("count"), hex("81 a4"), ascii("Json"), hex("03"), hex("a4"), ascii("blob"), hex("81 a5"),
      ascii("Bytes"), hex("c4 02 01 02"), hex("b0"), ascii("collected_events"), hex("80"), hex("ae"),
      ascii("pending_events"), hex("91 83 aa"), ascii("event_type"), hex("a4"), ascii("Tick"), hex("a4"),
      ascii("data"), hex("81 a1 6e 01"), hex("ab"), ascii("source_step"), hex("c0"), hex("a8"), ascii("metadata"),
      hex("81 ad"), ascii("workflow_name"), hex("a4"), ascii("demo"),
  });
  const Bytes written = std::move(w).take();
  EXPECT_EQ(written.size(), 235u);
  EXPECT_EQ(written, expected);
}

TEST(MsgpackReader, JsonValues) {
  EXPECT_EQ(decode_msgpack(hex("c0")), Json());
  EXPECT_EQ(decode_msgpack(hex("d0 01")), Json(1));
  // The sender's signed marker does not survive: 1 sent as a signed byte gets the same kind as
  // Json(1).
  EXPECT_EQ(decode_msgpack(hex("d0 01")).kind(), Json::Kind::U64);
  EXPECT_EQ(decode_msgpack(hex("ff")), Json(-1));
  EXPECT_EQ(decode_msgpack(hex("cf ff ff ff ff ff ff ff ff")), Json(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(decode_msgpack(hex("ca 3d cc cc cd")), Json(0.10000000149011612));
  EXPECT_EQ(decode_msgpack(hex("cb 7f f8 00 00 00 00 00 00")), Json());  // NaN
  EXPECT_EQ(decode_msgpack(hex("ca 7f 80 00 00")), Json());              // infinity
  EXPECT_EQ(decode_msgpack(hex("82 a1 62 01 a1 61 02")), parse_json(R"({"a":2,"b":1})"));
  EXPECT_EQ(decode_msgpack(hex("82 a1 61 01 a1 61 02")), parse_json(R"({"a":2})"));  // later value wins
  // A binary key is accepted as text only after the first key; as the first key of a map it is
  // refused, as the refusal table shows.
  EXPECT_EQ(decode_msgpack(hex("82 a1 61 01 c4 01 62 02")), parse_json(R"({"a":1,"b":2})"));  // binary later key
  EXPECT_EQ(decode_msgpack(hex("91 c0 c1")), Json(Json::Array{Json()}));  // bytes after the item are ignored
}

TEST(MsgpackReader, IntegersOfEveryWidthAtTheEndOfTheInputAndBeforeMore) {
  struct Case {
    const char* bytes;
    Json value;
  };
  const Case cases[] = {
      {"cc ff", Json(255)},
      {"cd 12 34", Json(0x1234)},
      {"ce 89 ab cd ef", Json(0x89abcdefULL)},
      {"cf 80 00 00 00 00 00 00 01", Json(0x8000000000000001ULL)},
      {"d0 80", Json(-128)},
      {"d0 7f", Json(127)},
      {"d1 80 00", Json(-32768)},
      {"d2 ff ff ff fe", Json(-2)},
      {"d2 7f ff ff ff", Json(0x7fffffff)},
      {"d3 80 00 00 00 00 00 00 00", Json(std::numeric_limits<std::int64_t>::min())},
      {"d3 00 00 00 00 00 00 00 05", Json(5)},
  };
  for (const auto& c : cases) {
    // The value's last byte is also the last of the input, so a reader that loads a whole word at
    // once must not do so here.
    EXPECT_EQ(decode_msgpack(hex(c.bytes)), c.value) << c.bytes;
    // Followed by eight more elements, so that more than a word of input is left after the marker.
    const Bytes in_array = concat({hex("99"), hex(c.bytes), Bytes(8, 0xc0)});
    const Json decoded = decode_msgpack(in_array);
    EXPECT_EQ(decoded.as_array().front(), c.value) << c.bytes;
    // The kind is compared too: d0 7f arrives through a signed form and must still be U64.
    EXPECT_EQ(decoded.as_array().front().kind(), c.value.kind()) << c.bytes;
    EXPECT_EQ(decoded.as_array().size(), 9u);
  }
}

TEST(MsgpackReader, RoundTripsJson) {
  const Json value = parse_json(
      R"({"a":[0,127,128,-1,-33,-129,65536,-2147483649,18446744073709551615,2.0,0.1,-0.0],)"
      R"("b":{"c":"","d":"é😀","e":[[],{}]},"f":null,"g":true})");
  EXPECT_EQ(decode_msgpack(encode(value)), value);
  Json::Array large;
  // More than 65535 elements force the 32-bit array header. The numbers run from -7 to below
  // -400000, so they pass through the one-byte form and the 8, 16 and 32-bit signed forms, with
  // short strings in between.
  for (int i = 0; i < 70000; ++i) large.push_back(Json(i % 3 == 0 ? Json(std::to_string(i)) : Json(i * -7)));
  EXPECT_EQ(decode_msgpack(encode(Json(large))), Json(large));
}

TEST(MsgpackReader, ValuesReadOneAfterAnotherEachStartWhereTheLastEnded) {
  // A map holding an array and a string of more than sixteen bytes; then an array read after its header
  // was taken as an item; then an integer.
  const Bytes input = concat({hex("82 a1 61 93 01 cd 01 00 a1 7a a1 62 d9 14"), ascii("twenty bytes of text"),
                              hex("92 c3 81 a1 6b c0"), hex("07")});
  MsgpackReader reader(input);
  EXPECT_EQ(reader.read_json(), parse_json(R"({"a":[1,256,"z"],"b":"twenty bytes of text"})"));
  // Fourteen bytes of markers, keys and numbers plus the twenty bytes of text.
  EXPECT_EQ(reader.position(), 34u);
  // read_item consumes only the marker 92; passing the item to read_json then reads the two
  // elements, ending at 34 + 6 = 40.
  const MsgpackItem header = reader.read_item();
  EXPECT_EQ(reader.read_json(header), parse_json(R"([true,{"k":null}])"));
  EXPECT_EQ(reader.position(), 40u);
  EXPECT_EQ(reader.read_json(), Json(7));
  EXPECT_EQ(reader.remaining(), 0u);
}

// A map from (key, value) members as written, in that order and repeats included.
Bytes map_of(const std::vector<std::pair<std::string, Json>>& members) {
  // Written call by call because a Json object would sort the keys and merge repeats before they
  // reached the reader.
  MsgpackWriter writer;
  writer.write_map_header(members.size());
  for (const auto& [key, value] : members) {
    writer.write_string(key);
    writer.write_json(value);
  }
  return std::move(writer).take();
}

// The value decoded alone (its last bytes at the end of the input) and followed by twenty more bytes (the
// usual case, where short text is read sixteen bytes at a time) must be the same.
Json decoded_alone_and_before_more(const Bytes& bytes) {
  const Json alone = decode_msgpack(bytes);
  // The value becomes the first of two array elements, and the second is a string of 2 + 18 bytes.
  const Json followed = decode_msgpack(concat({hex("92"), bytes, hex("d9 12"), ascii("eighteen bytes ...")}));
  EXPECT_EQ(followed.as_array().front(), alone);
  return alone;
}

TEST(MsgpackReader, KeysInAnyOrderAndOfEveryShortLength) {
  using Members = std::vector<std::pair<std::string, Json>>;
  // The literal "\0" would convert to an empty string, so the length is given explicitly.
  const std::string nul(1, '\0');
  const std::vector<Members> cases = {
      {{"a", Json(1)}, {"b", Json(2)}, {"c", Json(3)}},
      {{"c", Json(1)}, {"b", Json(2)}, {"a", Json(3)}},
      {{"b", Json(1)}, {"b", Json(2)}, {"a", Json(3)}, {"b", Json(4)}},  // the later value wins, before and after sorting
      {{"", Json(1)}, {"", Json(2)}},
      {{"ab", Json(1)}, {"a", Json(2)}, {"abc", Json(3)}, {"a" + nul, Json(4)}, {"a" + nul + "b", Json(5)}, {"a", Json(6)}},
      {{nul, Json(1)}, {"", Json(2)}, {nul + nul, Json(3)}},
      {{"0123456789abcd", Json(1)}, {"0123456789abcde", Json(2)}, {"0123456789abcdef", Json(3)}, {"0123456789abcdf", Json(4)}},
      {{"0123456789abcdefghijklmnopqrstu", Json(1)}, {"z", Json(2)}, {"y", Json(3)}},  // a long key, then short ones
      {{"\x7f", Json(1)}, {"\u00e9", Json(2)}, {"\u00e8", Json(3)}, {"\u00e9t\u00e9", Json(4)}, {"\U0001F600", Json(5)}},
      {{"k", Json("")}, {"l", Json("fifteen bytes..")}, {"m", Json("sixteen bytes...")}, {"n", Json("\u00e9\u00e8")},
       {"o", Json("seven\u00e9")}, {"p", Json(nul + "x" + nul)}},
  };
  for (const Members& members : cases) {
    // The expected object comes from from_members, so the reader has to agree with the container
    // on order and on which repeat wins.
    const Json expected = Json(JsonObject::from_members(members));
    EXPECT_EQ(decoded_alone_and_before_more(map_of(members)), expected) << expected.debug();
  }
  // Every key of up to three bytes over a small alphabet, shuffled by a fixed step: the order found must
  // be the order of the bytes (zero and high bytes included), and each repeat keeps the later value.
  const std::string alphabet[] = {"", nul, "a", "b", "\u00e9"};
  std::vector<std::string> keys;
  for (const auto& x : alphabet) {
    for (const auto& y : alphabet) {
      for (const auto& z : alphabet) keys.push_back(x + y + z);
    }
  }
  Members shuffled;
  // There are 5 * 5 * 5 = 125 entries, some equal because the alphabet includes the empty string.
  // The step 37 shares no factor with 125, so each run of 125 visits every index once, and the
  // second run repeats them with larger values: index 37 gets 1 and later 126.
  for (std::size_t i = 0; i < 2 * keys.size(); ++i) shuffled.emplace_back(keys[(i * 37) % keys.size()], Json(i));
  EXPECT_EQ(decoded_alone_and_before_more(map_of(shuffled)), Json(JsonObject::from_members(shuffled)));
  Members sorted;
  // Iterating the finished object gives unique keys in order, so this last input arrives already
  // sorted.
  for (const auto& [key, value] : JsonObject::from_members(shuffled)) sorted.emplace_back(key, value);
  EXPECT_EQ(decoded_alone_and_before_more(map_of(sorted)), Json(JsonObject::from_members(sorted)));
}

// The index counts from the start of the text, not of the input: in the last case fourteen valid
// characters precede the bad byte. In the second, c3 is the last byte of its string and counts as
// incomplete although more input follows, so the check must not look past the declared length.
TEST(MsgpackReader, InvalidShortTextIsRefusedWithMoreInputAfterIt) {
  const struct {
    const char* bytes;
    const char* what;
  } cases[] = {
      {"81 a1 ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"81 a2 61 c3", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"82 a1 61 01 a4 62 ed a0 80", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"81 a1 61 a1 80", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"81 a1 61 af 30 31 32 33 34 35 36 37 38 39 61 62 63 64 c0",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 14"},
  };
  for (const auto& c : cases) {
    const Bytes followed = concat({hex(c.bytes), Bytes(24, 0xc0)});
    try {
      MsgpackReader reader(followed);
      reader.read_json();
      ADD_FAILURE() << "accepted " << c.bytes;
    } catch (const MsgpackError& e) {
      EXPECT_STREQ(e.what(), c.what) << c.bytes;
    }
  }
}

// The wording depends on what ran out: a missing marker, missing length or number bytes, or a body
// shorter than its declared length. A bad key is also reported differently when it is the first of
// its map. For invalid UTF-8, the count covers the bytes that were still a valid start: f0 90
// followed by 28 gives 2.
TEST(MsgpackReader, RefusalTexts) {
  struct Case {
    const char* bytes;
    const char* what;
  };
  const Case cases[] = {
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"d9", "IO error while reading data: failed to fill whole buffer"},
      {"cd 01", "IO error while reading data: failed to fill whole buffer"},
      {"a3 61 62", "IO error while reading data: unexpected end of file"},
      {"c5 00 10 01", "IO error while reading data: unexpected end of file"},
      {"92 01", "IO error while reading marker: failed to fill whole buffer"},
      {"c1", "wrong msgpack marker Reserved"},
      {"91 c1", "wrong msgpack marker Reserved"},
      {"c4 01 01", "invalid type: byte array, expected any valid JSON value"},
      {"d4 01 01", "invalid type: newtype struct, expected any valid JSON value"},
      {"81 01 02", "invalid type: integer `1`, expected a string key"},
      {"81 c4 01 61 02", "invalid type: byte array, expected a string key"},
      {"81 c0 02", "invalid type: unit value, expected a string key"},
      {"82 a1 61 01 c4 01 ff 02", "invalid value: byte array, expected a string"},
      {"82 a1 61 01 cb 3f f0 00 00 00 00 00 00 02", "invalid type: floating point `1.0`, expected a string"},
      {"a1 ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a3 61 e2 82", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"a3 e2 28 a1", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a4 f0 90 28 bc", "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"81 a1 ff 01", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    try {
      decode_msgpack(hex(c.bytes));
      ADD_FAILURE() << "accepted " << c.bytes;
    } catch (const MsgpackError& e) {
      EXPECT_STREQ(e.what(), c.what) << c.bytes;
    }
  }
}

TEST(MsgpackReader, DepthBudget) {
  // Each 0x91 opens an array of one element, and the nil fills the innermost.
  const auto nested = [](std::size_t levels) {
    Bytes bytes(levels, 0x91);
    bytes.push_back(0xc0);
    return bytes;
  };
  EXPECT_NO_THROW(decode_msgpack(nested(127)));
  EXPECT_THROW(
      {
        try {
          decode_msgpack(nested(128));
        } catch (const MsgpackError& e) {
          EXPECT_STREQ(e.what(), "depth limit exceeded");
          // Thrown on so that the surrounding EXPECT_THROW still sees it after the text has been
          // checked.
          throw;
        }
      },
      MsgpackError);
  // An extension spends the budget before it is refused.
  Bytes deep_ext(127, 0x91);
  // The 127 arrays use up the budget, so the extension fails on depth rather than with the invalid
  // type error it gets at the top level.
  for (std::uint8_t byte : {0xd4, 0x01, 0x00}) deep_ext.push_back(byte);
  try {
    decode_msgpack(deep_ext);
    FAIL();
  } catch (const MsgpackError& e) {
    EXPECT_STREQ(e.what(), "depth limit exceeded");
  }
}

TEST(MsgpackReader, HeadersClaimingMoreThanTheInputHoldFailWithoutReserving) {
  // A map and an array claiming 2^32 - 1 entries, and a string claiming 4 GiB, in a few bytes.
  for (const char* bytes : {"df ff ff ff ff", "dd ff ff ff ff 01", "db ff ff ff ff 61"}) {
    EXPECT_THROW(decode_msgpack(hex(bytes)), MsgpackError) << bytes;
  }
  const Bytes claim = hex("dd ff ff ff ff 01 02");
  MsgpackReader reader(claim);
  reader.read_item();
  // An element takes at least one byte, so with two bytes left after the header no more than two
  // can follow, whatever count is claimed. Capping the reservation this way keeps a five-byte
  // header from asking for billions of entries.
  EXPECT_EQ(reader.reservable(0xffffffff, 40), 2u);
}

TEST(MsgpackReader, MarkerNamesAndSkipping) {
  struct Case {
    const char* bytes;
    const char* name;
  };
  const Case cases[] = {{"05", "FixPos(5)"},   {"82 c0 c0 c0 c0", "FixMap(2)"}, {"93 c0 c0 c0", "FixArray(3)"},
                        {"a3 61 62 63", "FixStr(3)"}, {"c0", "Null"},     {"c2", "False"},
                        {"c4 00", "Bin8"},        {"cd 00 01", "U16"},      {"d0 01", "I8"},
                        {"d4 00 00", "FixExt1"},  {"d9 00", "Str8"},        {"de 00 00", "Map16"},
                        {"fb", "FixNeg(-5)"},     {"ca 00 00 00 00", "F32"}, {"c9 00 00 00 00 05", "Ext32"}};
  for (const auto& c : cases) {
    const Bytes input = hex(c.bytes);
    MsgpackReader reader(input);
    // read_item looks at the first marker only, while skip_value must pass over everything nested
    // in it. The map with nil keys, which read_json would refuse, can still be skipped.
    const MsgpackItem item = reader.read_item();
    EXPECT_EQ(item.marker_name(), c.name);
    MsgpackReader skipper(input);
    skipper.skip_value();
    EXPECT_EQ(skipper.remaining(), 0u) << c.bytes;
  }
  const Bytes invalid_text = hex("a2 ff fe");
  MsgpackReader skip_any(invalid_text);
  EXPECT_NO_THROW(skip_any.skip_value());  // skipped strings are not checked for UTF-8
}

}  // namespace
}  // namespace ploven::codec
