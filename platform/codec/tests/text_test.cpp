#include "platform/codec/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/codec/read_errors.h"

namespace ploven::codec {
namespace {

TEST(Utf8, FaultsNameTheFirstBadSequence) {
  struct Case {
    std::string bytes;
    const char* fault;  // nullptr: valid
  };
  const Case cases[] = {
      {"", nullptr},
      {"plain ascii text that is longer than sixteen bytes", nullptr},
      {"é😀θ\xef\xbf\xbf", nullptr},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},        // overlong
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // a surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x90\x28\xbc", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x90\x8c\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
      {"0123456789abcdef0123456789\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 26"},
  };
  for (const auto& c : cases) {
    const auto fault = find_utf8_fault(c.bytes);
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault.has_value()) << c.bytes;
    } else {
      ASSERT_TRUE(fault.has_value()) << c.fault;
      EXPECT_EQ(fault->describe(), c.fault);
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.fault == nullptr) << c.bytes;
  }
}

TEST(Utf8, FastCheckAgreesWithTheFaultFinder) {
  // Every string of up to three bytes drawn from bytes around the sequence boundaries: at the start, and
  // after an ASCII run at offsets that put it across the boundary of two 16- or 32-byte blocks with ASCII
  // blocks after it (the vector check skips ASCII blocks, but not one that follows a block ending
  // mid-sequence), and anywhere in a text shorter than a block (read in overlapping pieces). Every way of
  // checking is held to the fault finder's answer.
  const unsigned char interesting[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                       0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  const std::string ascii_after(33, 'y');
  for (unsigned char a : interesting) {
    for (unsigned char b : interesting) {
      for (unsigned char c : interesting) {
        const std::string bytes{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        std::vector<std::string> texts{bytes, bytes.substr(0, 2) + "\x80", std::string(17, 'x') + bytes};
        for (std::size_t offset : {13, 14, 15, 29, 30, 31, 45, 46, 47}) texts.push_back(std::string(offset, 'x') + bytes + ascii_after);
        // Shorter than a block: the bytes at the start, the middle and the end of every length.
        for (std::size_t ascii = 1; ascii <= 12; ++ascii) {
          for (std::size_t before : {std::size_t{0}, ascii / 2, ascii}) {
            texts.push_back(std::string(before, 'x') + bytes + std::string(ascii - before, 'x'));
          }
        }
        for (const std::string& text : texts) {
          const bool valid = !find_utf8_fault(text).has_value();
          EXPECT_EQ(utf8_well_formed(text), valid) << int(a) << " " << int(b) << " " << int(c) << " in " << text.size();
          EXPECT_EQ(is_valid_utf8(text), valid) << int(a) << " " << int(b) << " " << int(c) << " in " << text.size();
          for (int vector_bytes : {0, 16, 32}) {
            EXPECT_EQ(detail::utf8_well_formed_by(vector_bytes, text), valid)
                << vector_bytes << ": " << int(a) << " " << int(b) << " " << int(c) << " in " << text.size();
          }
          if (text.size() <= 15) {
            unsigned char padded[16] = {};
            std::memcpy(padded, text.data(), text.size());
            EXPECT_EQ(short_utf8_well_formed(padded, text.size()), valid)
                << "padded: " << int(a) << " " << int(b) << " " << int(c) << " in " << text.size();
          }
        }
      }
    }
  }
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xe2\x82\x28"), "\xEF\xBF\xBD(");
  EXPECT_EQ(utf8_lossy("ok\xf0\x9f\x98"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("é"), "é");
}

TEST(DebugQuoted, EscapesLikeTheDebugForm) {
  EXPECT_EQ(debug_quoted("plain"), "\"plain\"");
  EXPECT_EQ(debug_quoted("q\"b\\ n\n r\r t\t z"), R"("q\"b\\ n\n r\r t\t z")");
  EXPECT_EQ(debug_quoted(std::string("nul\0", 4)), R"("nul\0")");
  EXPECT_EQ(debug_quoted("bell\x07 esc\x1b del\x7f"), R"("bell\u{7} esc\u{1b} del\u{7f}")");
  EXPECT_EQ(debug_quoted("it's é θ 😀"), "\"it's é θ 😀\"");
  EXPECT_EQ(debug_quoted("nbsp\u00a0zwsp\u200b"), R"("nbsp\u{a0}zwsp\u{200b}")");
  EXPECT_EQ(debug_quoted("e\u0301"), R"("e\u{301}")");  // a combining mark is escaped
  EXPECT_EQ(found::string("a\"b"), R"(string "a\"b")");
}

TEST(CutReplyText, KeepsWholeCharactersAndCountsWhatIsCut) {
  EXPECT_EQ(cut_reply_text(std::string(kReplyTextLimit, 'a')), std::string(kReplyTextLimit, 'a'));
  EXPECT_EQ(cut_reply_text("abc", 2), "ab ... [truncated 1 bytes]");
  EXPECT_EQ(cut_reply_text("a\u00e9", 2), "a ... [truncated 2 bytes]");           // the limit inside a character
  EXPECT_EQ(cut_reply_text("\U0001F600x", 3), " ... [truncated 5 bytes]");         // a character wider than the limit
  EXPECT_EQ(cut_reply_text("\xff\xff\xff", 1), "\xff ... [truncated 2 bytes]");     // bytes that are no UTF-8
  // A run of continuation bytes (no UTF-8) is cut through after three steps back, not stepped over whole.
  EXPECT_EQ(cut_reply_text("a" + std::string(10, '\x80'), 8), "a\x80\x80\x80\x80 ... [truncated 6 bytes]");
}

TEST(Utf8CutPoint, StepsBackToACharacterStartAtMostThreeBytes) {
  const struct {
    std::string text;
    std::size_t limit;
    std::size_t cut;
  } cases[] = {
      {"abc", 5, 3},           {"abc", 3, 3},        {"abc", 2, 2},
      {"a\u00e9", 2, 1},       {"\U0001F600x", 3, 0}, {"\U0001F600x", 4, 4},
      {"\u20ac\u20ac", 4, 3},  {"", 0, 0},           {"a" + std::string(10, '\x80'), 8, 5},
      {std::string(10, '\x80'), 2, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_cut_point(c.text, c.limit), c.cut) << debug_quoted(c.text) << " / " << c.limit;
  EXPECT_EQ(cut_with_mark("a\u00e9b", 2), "a ... [truncated 3 bytes]");
  EXPECT_EQ(cut_with_mark("a\u00e9b", 4), "a\u00e9b");
}

TEST(CallerText, QuotedFormsCutTheValueInsideTheirMarks) {
  const std::string whole(kReplyTextLimit, 'a');
  const std::string marked = std::string(kReplyTextLimit - 1, 'a') + " ... [truncated 3 bytes]";
  const std::string longer = std::string(kReplyTextLimit - 1, 'a') + "\u00e9" + "b";  // the limit inside a character
  EXPECT_EQ(caller_text(whole), whole);
  EXPECT_EQ(caller_text(longer), marked);
  EXPECT_EQ(caller_text(longer), cut_reply_text(longer));
  EXPECT_EQ(quoted_value(longer), "'" + marked + "'");
  EXPECT_EQ(quoted_value("x", '`'), "`x`");
  EXPECT_EQ(debug_quoted_value(longer), "\"" + marked + "\"");
  EXPECT_EQ(debug_quoted_value("a\"b"), R"("a\"b")");
}

TEST(Excerpt, CutsLongValuesAtWholeCharacters) {
  EXPECT_EQ(excerpt(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(excerpt(std::string(201, 'a')), std::string(200, 'a') + "\u2026");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00e9";  // two bytes each
  EXPECT_EQ(excerpt(wide), wide.substr(0, 400) + "\u2026");
  const std::string message = found::string(std::string(5'000'000, 'x'));
  EXPECT_EQ(message, "string \"" + std::string(200, 'x') + "\u2026\"");
  const std::string_view expected[] = {"a"};
  EXPECT_LT(unknown_field(std::string(100'000, 'y'), expected).size(), 300u);
}

TEST(ReadErrors, MessageShapes) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"Manual", "InputRequired"};
  constexpr std::string_view three[] = {"Json", "Bytes", "Native"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("manual", two), "unknown variant `manual`, expected `Manual` or `InputRequired`");
  EXPECT_EQ(unknown_variant("json", three), "unknown variant `json`, expected one of `Json`, `Bytes`, `Native`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `Manual` or `InputRequired`");
  EXPECT_EQ(struct_with_elements("StopEvent", 1), "struct StopEvent with 1 element");
  EXPECT_EQ(invalid_length(5, struct_with_elements("WorkflowCheckpoint", 6)),
            "invalid length 5, expected struct WorkflowCheckpoint with 6 elements");
  EXPECT_EQ(invalid_type(found::floating(1e20), "u32"), "invalid type: floating point `100000000000000000000.0`, expected u32");
  EXPECT_EQ(invalid_value(found::integer(std::int64_t{-1}), "u64"), "invalid value: integer `-1`, expected u64");
}

TEST(Trim, AsciiSetsLeaveEveryOtherByte) {
  struct Case {
    std::string_view text;
    std::string_view ascii;   // trim_ascii_whitespace
    std::string_view blanks;  // trim_blanks
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", "\n\v\f\r"},
      {" \ta b\t ", "a b", "a b"},
      {"\r\nkey\r\n", "key", "\r\nkey\r\n"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break spaces are not ASCII
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},  // NUL is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii_whitespace(c.text), c.ascii) << debug_quoted(c.text);
    EXPECT_EQ(trim_blanks(c.text), c.blanks) << debug_quoted(c.text);
  }
  EXPECT_EQ(trim_front(" \tx \r\n", kBlanks), "x \r\n");
  EXPECT_EQ(trim_back(" \tx \r\n", " \t\r\n"), " \tx");
  EXPECT_EQ(trim("--x-y--", "-"), "x-y");
}

TEST(Trim, UnicodeWhiteSpaceIsTheWhiteSpaceProperty) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"\xC2\xA0\xE3\x80\x80 x\t\xE2\x80\xA8", "x"},
      {"\u3000 a b\u2029", "a b"},
      {"\u0085\u1680\u2000\u200a\u202f\u205f x \u2028", "x"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\u200b", "\u200b"},          // a zero-width space is not white space
      {"\u180e x", "\u180e x"},      // nor is the Mongolian vowel separator
      {"\xff", "\xff"},              // an invalid byte is kept and ends the trimming
      {" \xE3\x80 ", "\xE3\x80"},  // a cut-off U+3000 is not white space
      {"\xC2 x", "\xC2 x"},          // a lead byte without its continuation
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},  // an overlong space
      {"x \xF0\x9F\x98\x80", "x \xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8\xE2\x80\xA8", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << debug_quoted(c.text);
  for (char32_t c = 0; c < 0x3001; ++c) {
    std::string text;
    append_utf8(text, c);
    if (c >= 0xD800 && c < 0xE000) continue;
    EXPECT_EQ(trim_unicode_whitespace(text).empty(), is_unicode_whitespace(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(ascii_lower("Content-Type \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(ascii_equals_ignoring_case("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(ascii_equals_ignoring_case("", ""));
  EXPECT_FALSE(ascii_equals_ignoring_case("ok", "ok "));
  EXPECT_FALSE(ascii_equals_ignoring_case("\xC3\x89", "\xC3\xA9"));  // not a Unicode case fold
  EXPECT_FALSE(ascii_equals_ignoring_case("[", "{"));                  // '[' is not a letter
}

TEST(Utf8DecoderTest, HoldsBackSplitCharactersAndReplacesBrokenOnes) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> out;
    std::string rest;
  };
  const Case cases[] = {
      {{"ab", "c"}, {"ab", "c"}, ""},
      {{"\xC3", "\xA9!"}, {"", "\xC3\xA9!"}, ""},                            // é over two pieces
      {{"\xF0\x9F", "\x98", "\x80x"}, {"", "", "\xF0\x9F\x98\x80x"}, ""},  // an emoji over three
      {{"a\xFF" "b"}, {"a\xEF\xBF\xBD" "b"}, ""},                          // never valid: U+FFFD
      {{"x\xE2\x82"}, {"x"}, "\xEF\xBF\xBD"},                               // cut off at the end
  };
  for (const Case& c : cases) {
    Utf8Decoder decoder;
    std::vector<std::string> out;
    for (const std::string& piece : c.pieces) out.push_back(decoder.push(piece));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(decoder.finish(), c.rest);
  }
}

}  // namespace
}  // namespace ploven::codec
