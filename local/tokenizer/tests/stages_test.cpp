// The stages one by one on small inputs: normalizers (text and where each byte came from), pre-tokenizers
// (the words they cut), and decoders.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/tokenizer/stages.h"
#include "platform/codec/json.h"

namespace ploven::local::tokenizer::detail {
namespace {

// Builds a piece as if the text had just come in, one append per character, so that the bytes of a
// character share its whole range. For "ﬁ B" the ranges are 0..3, 3..4 and 4..5.
Piece input(std::string_view text) {
  Piece piece;
  for (std::size_t i = 0; i < text.size();) {
    // The length is read from the lead byte alone, so i must stand on the start of a character;
    // stepping by that length keeps it there.
    const std::size_t length = utf8_length(static_cast<unsigned char>(text[i]));
    append(piece, text.substr(i, length), {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + length)});
    i += length;
  }
  return piece;
}

// Builds the stage from its JSON and runs it on a fresh piece. The size check holds for every case
// that passes through here: a piece has exactly one origin per byte of text, even after bytes were
// added or dropped.
std::string normalize(std::string_view json, std::string_view text, std::vector<Span>* origin = nullptr) {
  Piece piece = input(text);
  make_normalizer(codec::parse_json(json))->normalize(piece);
  EXPECT_EQ(piece.origin.size(), piece.text.size());
  if (origin != nullptr) *origin = piece.origin;
  return piece.text;
}

// The texts are C strings, so a case ends at its first NUL byte and cannot contain one.
struct NormalizerCase {
  const char* json;
  const char* text;
  const char* expected;
};

TEST(Normalizers, RewriteTheText) {
  // In the first BertNormalizer case the tab becomes a space, U+0007 is dropped, and each Chinese
  // character gets a space on both sides, hence two between the neighbours. With strip_accents
  // null the accents follow lowercase: é turns into e there, but stays in the case with lowercase
  // false. The Nmt literal is split after \x01 because b is a hex digit and would be read as part
  // of the escape.
  const NormalizerCase cases[] = {
      {R"({"type":"NFC"})", "e\u0301 \u212b", "\u00e9 \u00c5"},
      // Marks in canonical order (U+0332 of class 220 before U+1AC1 of 230), as Unicode has it; the
      // tokenizers library leaves this text as it came.
      {R"({"type":"NFC"})", "a\u1ac1\u0332", "a\u0332\u1ac1"},
      {R"({"type":"NFD"})", "\u00e9", "e\u0301"},
      {R"({"type":"NFKC"})", "\ufb01 \uff21\u2460", "fi A1"},
      {R"({"type":"NFKD"})", "\u00bd", "1\u20442"},
      {R"({"type":"Lowercase"})", "HeLLo \u00c9T\u00c9 \u0130", "hello \u00e9t\u00e9 i\u0307"},
      {R"({"type":"StripAccents"})", "e\u0301a\u0300", "ea"},
      {R"({"type":"Strip","strip_left":true,"strip_right":false})", " \u3000 a b  ", "a b  "},
      {R"({"type":"Strip"})", "\t a b \n", "a b"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "ab", "\u2581ab"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "", ""},
      {R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"})", "a b  c", "a\u2581b\u2581\u2581c"},
      {R"({"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "})", "a  b     c d", "a b c d"},
      {R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})",
       "H\u00e9llo\tW\u00f6rld\x07\u4e2d\u6587!", "hello world \u4e2d  \u6587 !"},
      {R"({"type":"BertNormalizer","lowercase":false})", "H\u00e9llo", "H\u00e9llo"},
      {R"({"type":"Sequence","normalizers":[{"type":"NFKC"},{"type":"Lowercase"}]})", "\uff21B", "ab"},
      {R"({"type":"ByteLevel"})", "a b", "a\u0120b"},
      {R"({"type":"Nmt"})", "a\x01" "b\tc\u200bd\ufeff", "ab c d "},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.json, c.text), c.expected) << c.json << " on " << c.text;
}

TEST(Normalizers, KeepWhereEachByteCameFrom) {
  std::vector<Span> origin;
  // "ﬁ" (3 bytes at 0..3) becomes "fi": both bytes come from 0..3; "B" at 4 stays at 4..5.
  EXPECT_EQ(normalize(R"({"type":"NFKC"})", "\ufb01 B", &origin), "fi B");
  // Stops the test on a wrong size, since the lines below index up to origin[3].
  ASSERT_EQ(origin.size(), 4u);
  EXPECT_EQ(origin[0].begin, 0u);
  EXPECT_EQ(origin[1].end, 3u);
  EXPECT_EQ(origin[3].begin, 4u);
  EXPECT_EQ(origin[3].end, 5u);
  // A replacement carries the range of what it replaced.
  EXPECT_EQ(normalize(R"({"type":"Replace","pattern":{"String":"xx"},"content":"y"})", "axxb", &origin), "ayb");
  // In "axxb" the match covers bytes 1..3, so the single "y" takes that whole range, and "b" after
  // it still points at byte 3 although it now stands at byte 2.
  EXPECT_EQ(origin[1].begin, 1u);
  EXPECT_EQ(origin[1].end, 3u);
  EXPECT_EQ(origin[2].begin, 3u);
}

std::vector<std::string> words(std::string_view json, std::string_view text) {
  std::vector<std::string> out;
  // PieceSink keeps only a pointer to the lambda. Both the lambda and the stage are temporaries
  // that live to the end of this full expression, which covers the whole split call.
  make_pre_tokenizer(codec::parse_json(json))->split(input(text), [&](Piece&& word) { out.push_back(word.text); });
  return out;
}

struct PreTokenizerCase {
  const char* json;
  const char* text;
  std::vector<std::string> expected;
};

TEST(PreTokenizers, CutWords) {
  const std::string dash = R"({"String":"-"})";
  // Writes the JSON of a Split stage: split("Removed") gives
  // {"type":"Split","pattern":{"String":"-"},"behavior":"Removed","invert":false}.
  auto split = [&](const char* behavior, bool invert = false) {
    return std::string(R"({"type":"Split","pattern":)") + dash + R"(,"behavior":")" + behavior + R"(","invert":)" +
           (invert ? "true" : "false") + "}";
  };
  // The table below stores bare pointers from c_str(), so these strings are named locals that
  // outlive it; pointers into temporaries would dangle before the loop reads them.
  const std::string removed = split("Removed");
  const std::string isolated = split("Isolated");
  const std::string previous = split("MergedWithPrevious");
  const std::string next = split("MergedWithNext");
  const std::string contiguous = split("Contiguous");
  // In "a-b--c" the pattern matches three separate dashes, at 1..2, 3..4 and 4..5. The behaviors
  // differ in where a match goes: dropped, a word of its own, joined to the word on its left or
  // right, or, for Contiguous, joined to a neighbouring match, which gives "--". With invert the
  // digits count as the text to keep, and the letters between them are removed. In the ByteLevel
  // case é is two bytes, so it comes out as two characters of the alphabet.
  const PreTokenizerCase cases[] = {
      {removed.c_str(), "a-b--c", {"a", "b", "c"}},
      {isolated.c_str(), "a-b--c", {"a", "-", "b", "-", "-", "c"}},
      {previous.c_str(), "a-b--c", {"a-", "b-", "-", "c"}},
      {next.c_str(), "a-b--c", {"a", "-b", "-", "-c"}},
      {contiguous.c_str(), "a-b--c", {"a", "-", "b", "--", "c"}},
      {R"({"type":"Split","pattern":{"Regex":"\\d+"},"behavior":"Removed","invert":true})", "ab12cd345", {"12", "345"}},
      {R"({"type":"Whitespace"})", "Hello, world!! ok", {"Hello", ",", "world", "!!", "ok"}},
      {R"({"type":"WhitespaceSplit"})", " Hello,\u3000world\n", {"Hello,", "world"}},
      {R"({"type":"Punctuation"})", "a,b\u3002c", {"a", ",", "b", "\u3002", "c"}},
      {R"({"type":"Digits","individual_digits":true})", "a123b", {"a", "1", "2", "3", "b"}},
      {R"({"type":"Digits","individual_digits":false})", "a123b4", {"a", "123", "b", "4"}},
      {R"({"type":"BertPreTokenizer"})", "Hello, my-friend!", {"Hello", ",", "my", "-", "friend", "!"}},
      {R"({"type":"CharDelimiterSplit","delimiter":"|"})", "a|b||c", {"a", "b", "c"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})", "Hey  you",
       {"\u2581Hey", "\u2581", "\u2581you"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":false})", "Hey you", {"Hey", "\u2581you"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":false})", "a b", {"\u2581a\u2581b"}},
      {R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})", "Hi there's 42",
       {"\u0120Hi", "\u0120there", "'s", "\u012042"}},
      {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})", "\u00e9 x", {"\u00c3\u00a9\u0120x"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
       "ab12 c", {"ab", "1", "2", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.json, c.text), c.expected) << c.json << " on " << c.text;
}

// The patterns' classes are those of the token counter's Unicode version (16.0), not the regular expression
// library's (14.0): U+13CAA (an Egyptian hieroglyph of 16.0) is a letter, U+1FAE8 (an emoji of 15.0) a symbol,
// U+16D70 (a Kirat Rai digit of 16.0) a digit.
TEST(PreTokenizers, ClassifyCharactersAtTheCountersUnicodeVersion) {
  auto split = [](const char* regex, const char* behavior) {
    // The expression passes through to_json_string, which adds the quotes and escapes the
    // backslashes, so the raw literals below can be written as plain regular expressions: \d+
    // becomes "\\d+" in the JSON.
    return std::string(R"({"type":"Split","pattern":{"Regex":)") + codec::to_json_string(codec::Json(regex)) +
           R"(},"behavior":")" + behavior + R"(","invert":false})";
  };
  // The expected cut depends on U+13CAA being a letter: it then matches \p{L}+ by itself, and "["
  // is left to lead "g". Were it no letter, the branch for symbols would take it together with
  // "[", giving two different words.
  const std::string llama3 = split(
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
      "Isolated");
  const std::string symbols = split(R"([^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*|\s+(?!\S)|\s+)", "Isolated");
  const std::string not_lo = split(R"(\p{^Lo}+)", "Removed");
  // The matches here are "a" and "b". The space and the emoji between them are excluded from the
  // class, and Isolated keeps that unmatched stretch as one word, " \U0001fae8".
  const std::string long_name = split(R"([^\s\p{other_symbol}]+)", "Isolated");
  const std::string negated = split(R"(\P{Letter}+)", "Removed");
  const std::string escaped = split(R"(\\p{L})", "Removed");
  const std::string digits = split(R"(\d+)", "Isolated");
  const PreTokenizerCase cases[] = {
      {llama3.c_str(), "\U00013caa[g", {"\U00013caa", "[g"}},
      {symbols.c_str(), "so shaken \U0001fae8!!", {"so", " shaken", " \U0001fae8!!"}},
      {not_lo.c_str(), "x\U00013caay", {"\U00013caa"}},
      {long_name.c_str(), "a \U0001fae8b", {"a", " \U0001fae8", "b"}},
      {negated.c_str(), "a\U0001fae8 \U00013caab", {"a", "\U00013caab"}},
      // An escaped backslash is no class.
      {escaped.c_str(), "a\\p{L}b", {"a", "b"}},
      // \w and \d too: a letter and digits of 16.0 (Kirat Rai); ² stays a word character, as the library
      // has it.
      {R"({"type":"Whitespace"})", "a\U00013caab x\u00b2 c", {"a\U00013caab", "x\u00b2", "c"}},
      {digits.c_str(), "a\U00016d70\U00016d71b", {"a", "\U00016d70\U00016d71", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.json, c.text), c.expected) << c.json << " on " << c.text;
}

// The tokens are taken by value because decode rewrites them in place, while the table's own
// vectors are const. Only the joined text is compared, so a decoder may merge or empty tokens
// freely.
std::string decode(std::string_view json, std::vector<std::string> tokens) {
  make_decoder(codec::parse_json(json))->decode(tokens);
  std::string out;
  for (const auto& token : tokens) out += token;
  return out;
}

struct DecoderCase {
  const char* json;
  std::vector<std::string> tokens;
  const char* expected;
};

TEST(Decoders, RebuildTheText) {
  // In the Sequence case, Fuse runs before Strip, so one space comes off the front of the joined
  // text and the space before "x" survives; the three bytes E2 82 AC make €, and the lone E2 at
  // the end becomes U+FFFD. CTC merges equal neighbours before it drops the padding: "l", "l",
  // pad, "l" gives "ll", and two delimiters give one space. BPEDecoder turns the suffix into a
  // space except on the last token.
  const DecoderCase cases[] = {
      {R"({"type":"ByteLevel"})", {"\u0120Hello", "\u0120w\u00c3\u00b6rld"}, " Hello w\u00f6rld"},
      {R"({"type":"ByteLevel"})", {"\u00c3"}, "\ufffd"},  // half a character
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always"})", {"\u2581Hey", "\u2581you"}, "Hey you"},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never"})", {"\u2581Hey"}, " Hey"},
      {R"({"type":"WordPiece","prefix":"##","cleanup":true})", {"un", "##aff", "##able", ",", "isn", "'", "t", "it", "?"},
       "unaffable, isn ' t it?"},
      {R"({"type":"BPEDecoder","suffix":"</w>"})", {"hel", "lo</w>", "world</w>"}, "hello world"},
      {R"({"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"\u2581"},"content":" "},{"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]})",
       {"\u2581Hi", "<0xE2>", "<0x82>", "<0xAC>", "\u2581x", "<0xE2>"}, "Hi\u20ac x\ufffd"},
      {R"({"type":"CTC","pad_token":"<pad>","word_delimiter_token":"|","cleanup":true})",
       {"<pad>", "h", "h", "e", "<pad>", "l", "l", "<pad>", "l", "o", "|", "|", "w", "o", "<pad>", "r", "l", "d", "<pad>", "!"},
       "hello world!"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.json, c.tokens), c.expected) << c.json;
}

}  // namespace
}  // namespace ploven::local::tokenizer::detail
