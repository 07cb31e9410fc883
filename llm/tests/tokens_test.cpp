/*
 * Holds the token counters to answers reached another way: golden counts from a JSON file, counts
 * that a node program makes during the run, the Pattern splitter and the plain merge. Tests of
 * whole texts go through Encoding::find and count; those of the splitters compare the pieces;
 * those of the byte pair counters work on a RankTable and raw bytes. The random inputs come from
 * generators with fixed seeds, so a failure repeats. Further tests cover tables and caches met by
 * several threads or vocabularies, and the lookups by model name.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "llm/tokens/bpe.h"
#include "llm/tokens/encoding.h"
#include "llm/tokens/generated.h"
#include "llm/tokens/models.h"
#include "platform/codec/json.h"
#include "platform/testing/run_fixture.h"

namespace ploven::llm::tokens {
namespace {

using codec::Json;

std::string read_file(const std::string& path) {
  // Binary, so that line ends reach the counter unchanged; a file that can't be opened reads as an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parsed on first use and kept for the whole run. The order matters, since the golden counts are
// matched by index, and the texts must stay in place because joined_corpus compares their
// addresses.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    const Json doc = codec::parse_json(read_file(PLOVEN_TOKEN_TEST_DATA "/token_corpus.json"));
    for (const Json& text : doc.as_object().find("texts")->as_array()) out.push_back(text.as_string());
    return out;
  }();
  return texts;
}

const Json& golden() {
  static const Json doc = codec::parse_json(read_file(PLOVEN_TOKEN_TEST_DATA "/token_golden.json"));
  return doc;
}

std::string joined_corpus() {
  std::string all;
  for (const auto& text : corpus()) {
    // The address check puts a newline before every text but the first, even while the result is
    // still empty: "" and "a" join to "\na", where testing for emptiness alone would give "a".
    if (!all.empty() || &text != &corpus().front()) all += '\n';
    all += text;
  }
  return all;
}

// The parameter is the name of an encoding, which is also its key in the golden file.
class GoldenCounts : public testing::TestWithParam<std::string> {};

TEST_P(GoldenCounts, EveryCorpusTextCountsAsTheReferenceCounterDoes) {
  const Encoding* encoding = Encoding::find(GetParam());
  ASSERT_NE(encoding, nullptr);
  const Json& expected = *golden().as_object().find(GetParam());
  const auto& counts = expected.as_object().find("texts")->as_array();
  // Fatal, because the loop below indexes both lists with the same i.
  ASSERT_EQ(counts.size(), corpus().size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(encoding->count(corpus()[i]), counts[i].as_u64()) << "text " << i << ": " << corpus()[i];
  }
  // The joined text is checked apart from the sum, as pieces may run across the newlines between
  // texts.
  EXPECT_EQ(encoding->count(joined_corpus()), expected.as_object().find("joined")->as_u64());
}

INSTANTIATE_TEST_SUITE_P(Encodings, GoldenCounts,
                         testing::Values("gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base",
                                         "o200k_harmony"));

// Texts of characters drawn from every class the patterns tell apart, and from anywhere in Unicode.
std::vector<std::string> random_texts(std::size_t count) {
  const std::u32string pool =
      U"aAzZsStTrReEvVmMlLdD\u017f'\u2019 \t\r\n\u00a0\u3000\u2028\u0085/\\.,;:!?-_()[]{}<>|\"#$%&*+=@^`~"
      U"0123456789\u0663\uff11\u00b2\u00bd\u2160\u0300\u0301\u0308\u093f\u20dd\u01c5\u1f88\u02b0\u30fc\u4e2d"
      U"\u3042\u05d0\u0645\uc548\u00e9\u00c9\u03a9\u03c9\u0416\u0436\U0001F600\U0001F3FD\u200d\ufe0f\u200b";
  // The numbers are reduced with % and not by a standard distribution, whose results may differ
  // between libraries, so the seed gives the same texts everywhere.
  std::mt19937 random(25);
  std::vector<std::string> texts;
  for (std::size_t t = 0; t < count; ++t) {
    std::string text;
    const std::size_t length = 1 + random() % 40;
    for (std::size_t i = 0; i < length; ++i) {
      char32_t c = pool[random() % pool.size()];
      // About one character in four is replaced by an arbitrary code point, to reach characters
      // the pool doesn't list.
      if (random() % 4 == 0) {
        // Surrogates are drawn again, since they have no valid UTF-8 form.
        do c = static_cast<char32_t>(random() % 0x110000);
        while (c >= 0xD800 && c < 0xE000);
      }
      if (c < 0x80) {
        text += static_cast<char>(c);
      } else if (c < 0x800) {
        // Two bytes hold 5 + 6 bits: U+00E9 becomes C3 A9.
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        // Three bytes hold 4 + 6 + 6 bits: U+4E2D becomes E4 B8 AD.
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        // Four bytes hold 3 + 6 + 6 + 6 bits: U+1F600 becomes F0 9F 98 80.
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

class HandScanner : public testing::TestWithParam<std::string> {};

TEST_P(HandScanner, CutsThePiecesThePatternCuts) {
  const Encoding* encoding = Encoding::find(GetParam());
  ASSERT_NE(encoding, nullptr);
  // An encoding that already splits by Pattern would be compared with itself, and the test would
  // prove nothing.
  ASSERT_NE(encoding->splitter(), Splitter::Pattern);
  std::vector<std::string> texts = corpus();
  texts.push_back(joined_corpus());
  for (auto& text : random_texts(40000)) texts.push_back(std::move(text));
  std::size_t mismatches = 0;
  for (const auto& text : texts) {
    const auto fast = encoding->pieces(text, encoding->splitter());
    const auto reference = encoding->pieces(text, Splitter::Pattern);
    // The counter rises only for texts that differ, and only the first five are printed; the check
    // after the loop reports the total.
    if (fast != reference && ++mismatches <= 5) {
      ADD_FAILURE() << "pieces differ for: " << testing::PrintToString(text);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Only encodings whose own splitter is not Pattern belong here, as the test asserts.
INSTANTIATE_TEST_SUITE_P(Encodings, HandScanner, testing::Values("cl100k_base", "o200k_base"));

// The reference counter's counts on probes of every assigned code point, made by node from the pinned
// packages when the test runs: three lines (the probed ranges, the probes' suffixes, one count per probe).
struct ReferenceProbes {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // inclusive
  std::vector<std::string> suffixes;
  std::string counts;  // '0' + count, code point by code point, suffix by suffix
};

// The reads must follow the order in which the program writes its lines. Without output all three
// fields stay empty, which the caller checks before using them.
ReferenceProbes reference_probes(const std::string& encoding) {
  const std::string output = test_support::run_program("node", {PLOVEN_TOKEN_TEST_DATA "/code_point_counts.mjs",
                                                                  PLOVEN_TIKTOKEN_DIR, PLOVEN_UNICODE_DATA_DIR, encoding})
                                 .out;
  std::istringstream lines(output);
  std::string ranges, suffixes;
  ReferenceProbes probes;
  std::getline(lines, ranges);
  std::getline(lines, suffixes);
  std::getline(lines, probes.counts);
  std::istringstream words(ranges);
  for (std::string range; words >> range;) {
    // The bounds are hexadecimal: "41-5a" gives 0x41 to 0x5A. In a word without a dash, dash + 1
    // wraps to 0, so both ends become the same code point.
    const std::size_t dash = range.find('-');
    probes.ranges.emplace_back(std::stoul(range.substr(0, dash), nullptr, 16), std::stoul(range.substr(dash + 1), nullptr, 16));
  }
  std::istringstream suffix_words(suffixes);
  // Suffixes are split at white space, so none can be empty or contain a space.
  for (std::string suffix; suffix_words >> suffix;) probes.suffixes.push_back(suffix);
  return probes;
}

// Encodes one code point with the same bit layout as random_texts. It doesn't reject surrogates,
// so the probed ranges decide what is encoded.
std::string utf8(std::uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    // U+31798, for example, becomes F0 B1 9E 98.
    out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return out;
}

class EveryCodePoint : public testing::TestWithParam<std::string> {};

// Classes from Unicode tables older than the reference's move piece boundaries: "\U00031798'd" (a letter
// of CJK Extension I) is 5 tokens, not 6. The pattern path is checked too, against the hand scanners.
TEST_P(EveryCodePoint, CountsAsTheReferenceCounterDoes) {
  const Encoding& encoding = *Encoding::find(GetParam());
  const ReferenceProbes probes = reference_probes(GetParam());
  // Fatal, so that a failed run of node is reported as such and not as a flood of mismatches.
  ASSERT_GT(probes.ranges.size(), 100u) << "node could not run the reference counter";
  ASSERT_FALSE(probes.suffixes.empty());
  std::size_t probe = 0;
  std::size_t mismatches = 0;
  for (const auto& [first, last] : probes.ranges) {
    // Both ends are inclusive. Code points run outside and suffixes inside because that is the
    // order of the counts, with probe as the running index.
    for (std::uint32_t c = first; c <= last; ++c) {
      for (const std::string& suffix : probes.suffixes) {
        // Checked before each read, as fewer counts than probes would otherwise be read past the
        // end.
        ASSERT_LT(probe, probes.counts.size());
        const std::string text = utf8(c) + suffix;
        const std::size_t expected = static_cast<std::size_t>(probes.counts[probe++] - '0');
        bool same = encoding.count(text) == expected;
        // Where the encoding has a splitter of its own, its pieces must equal the Pattern's too;
        // equal counts alone could hide a different cut.
        if (encoding.splitter() != Splitter::Pattern) {
          same = same && encoding.pieces(text, encoding.splitter()) == encoding.pieces(text, Splitter::Pattern);
        }
        if (!same && ++mismatches <= 5) {
          ADD_FAILURE() << "U+" << std::hex << c << std::dec << " + \"" << suffix << "\": " << encoding.count(text)
                        << " tokens, the reference counts " << expected;
        }
      }
    }
  }
  // Counts left over would mean that the two sides walked different probes, even if each
  // comparison had passed.
  EXPECT_EQ(probe, probes.counts.size());
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(probe, 2 * 280000u);  // every assigned code point but the surrogates, private use included
}

INSTANTIATE_TEST_SUITE_P(Encodings, EveryCodePoint, testing::Values("r50k_base", "cl100k_base", "o200k_base"));

// The two counting methods agree on pieces of every kind: runs of one character (where ties between equal
// pairs decide), of a few, CJK text, digits and bytes from anywhere.
TEST(Bpe, BacktrackingCountsAsMergingDoes) {
  // Characters are drawn byte by byte, so the multibyte alphabets also give broken sequences. The
  // counters take raw bytes, not valid text.
  const std::vector<std::string> alphabets = {"a", "ab", " a", "0123456789", "aAbB_-=", "\u4e2d\u6587\u7684\u662f",
                                               "\xe4\xb8\xad\xe6\x96", "\u00e9\u00e8e\u0301", "=", "\xff\xfe\x80"};
  std::mt19937 random(39);
  for (const char* name : {"r50k_base", "cl100k_base", "o200k_base"}) {
    const RankTable& ranks = Encoding::find(name)->ranks();
    for (int round = 0; round < 600; ++round) {
      const std::string& alphabet = alphabets[round % alphabets.size()];
      // Every third round allows up to 3000 bytes, the others up to 200, which keeps the slower
      // long pieces a minority.
      const std::size_t length = 1 + random() % (round % 3 == 0 ? 3000 : 200);
      std::string piece;
      for (std::size_t i = 0; i < length; ++i) piece += alphabet[random() % alphabet.size()];
      // There are ten alphabets, so every fifth round uses the first or the sixth: a run of "a",
      // or of the first byte of the CJK alphabet.
      if (round % 5 == 0) piece = std::string(length, alphabet[0]);
      const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
      ASSERT_EQ(bpe_token_count_backtracking(ranks, bytes, piece.size()),
                bpe_token_count_merging(ranks, bytes, piece.size()))
          << name << ": " << testing::PrintToString(piece);
    }
  }
}

// A random three-byte character (a lead byte E0..EF and two continuation bytes).
std::string random_three_byte_char(std::mt19937& random) {
  // The elements of a braced list are evaluated left to right, so the seed gives the same bytes
  // with every compiler. Not every result is valid UTF-8: E0 80 80 can come up too.
  return std::string{static_cast<char>(0xE0 | random() % 16), static_cast<char>(0x80 | random() % 64),
                     static_cast<char>(0x80 | random() % 64)};
}

// The tokens of `ranks` that cross a boundary between three-byte characters, completed to whole characters
// with random bytes.
std::vector<std::string> tokens_crossing_characters(const RankTable& ranks, std::mt19937& random) {
  const auto is_continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // Matches E0 to EF only, so the leads of two- and four-byte characters don't count.
  const auto is_lead = [](unsigned char b) { return (b & 0xF0) == 0xE0; };
  const auto random_char = [&] { return random_three_byte_char(random); };
  std::vector<std::string> crossing;
  ranks.for_each_token([&](const unsigned char* bytes, std::size_t length, Rank) {
    bool crosses = false;
    // A crossing is a continuation byte directly followed by a three-byte lead, anywhere inside
    // the token.
    for (std::size_t cut = 1; cut < length; ++cut) crosses |= is_continuation(bytes[cut - 1]) && is_lead(bytes[cut]);
    if (!crosses) return;
    std::string token(reinterpret_cast<const char*>(bytes), length);
    // Counts the continuation bytes at the start, which belong to a character whose lead lies
    // before the token. More than two can't end a three-byte character.
    std::size_t head = 0;
    while (head < token.size() && is_continuation(static_cast<unsigned char>(token[head]))) ++head;
    if (head > 2) return;
    // Supplies the missing front: with two leading continuation bytes only a lead is added, with
    // one a lead and a continuation byte.
    if (head > 0) token = random_char().substr(0, 3 - head) + token;
    // Walks back over the trailing continuation bytes, so that last ends just after the final byte
    // that isn't one; that byte must be a three-byte lead.
    std::size_t last = token.size();
    while (last > 0 && is_continuation(static_cast<unsigned char>(token[last - 1]))) --last;
    if (last == 0 || !is_lead(static_cast<unsigned char>(token[last - 1]))) return;
    const std::size_t tail = token.size() - last;
    if (tail > 2) return;
    // Fills up the last character: a bare lead (tail 0) gets two bytes, and a complete one (tail
    // 2) gets the empty rest. A token 98 E4 thus becomes six bytes, two at the front and two at
    // the end being random.
    token += random_char().substr(1 + tail);
    if (token.size() % 3 != 0) return;  // other characters too: not a piece the cut applies to throughout
    // A length divisible by three could still come from a mix of other characters, so a lead is
    // required at every third byte.
    for (std::size_t at = 0; at < token.size(); at += 3) {
      if (!is_lead(static_cast<unsigned char>(token[at]))) return;
    }
    crossing.push_back(std::move(token));
  });
  return crossing;
}

// Pieces of three-byte characters are counted in parts, cut where no token crosses from one character into
// the next. Held to the merge on what makes the cut hard to find: every token of each vocabulary that runs
// from one such character into the next (completed to whole characters when it starts or ends inside one),
// strung together and between their characters in new pairs or others, maybe after a space; and every
// three-byte character alone.
TEST(Bpe, PiecesOfThreeByteCharactersCountAsMergingDoes) {
  std::mt19937 random(57);
  const auto random_char = [&] { return random_three_byte_char(random); };
  for (const char* name : {"r50k_base", "p50k_base", "cl100k_base", "o200k_base"}) {
    const RankTable& ranks = Encoding::find(name)->ranks();
    const std::vector<std::string> crossing = tokens_crossing_characters(ranks, random);
    // Makes sure the vocabulary has tokens that exercise the cut, and that the draws below never
    // take a remainder by zero.
    ASSERT_GT(crossing.size(), 3u) << name;
    std::vector<std::string> chars;  // the characters of those tokens, to meet in new pairs
    for (const std::string& token : crossing) {
      for (std::size_t at = 0; at + 3 <= token.size(); at += 3) chars.push_back(token.substr(at, 3));
    }
    // Compares the counter with the merge for one piece. The ASSERT leaves only this lambda, which
    // is why the loops ask HasFatalFailure after each call.
    const auto check = [&](const std::string& piece) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
      PieceCounter counter(ranks);
      ASSERT_EQ(counter.count(bytes, piece.size()), bpe_token_count_merging(ranks, bytes, piece.size()))
          << name << ": " << testing::PrintToString(piece);
    };
    // One round in four starts with a space; then one to six elements follow, each a crossing
    // token, a character out of one, or a random character.
    for (int round = 0; round < 4000; ++round) {
      std::string piece = round % 4 == 0 ? " " : "";
      const std::size_t elements = 1 + random() % 6;
      for (std::size_t i = 0; i < elements; ++i) {
        switch (random() % 3) {
          case 0: piece += crossing[random() % crossing.size()]; break;
          case 1: piece += chars[random() % chars.size()]; break;
          default: piece += random_char();
        }
      }
      check(piece);
      if (HasFatalFailure()) return;
    }
    // 16 leads × 64 × 64 continuations make 65536 characters. The index is split into 4, 6 and 6
    // bits: 0x4E2D gives E4 B8 AD.
    for (std::uint32_t index = 0; index < 65536; ++index) {
      check({static_cast<char>(0xE0 | index >> 12), static_cast<char>(0x80 | ((index >> 6) & 0x3F)),
             static_cast<char>(0x80 | (index & 0x3F))});
      if (HasFatalFailure()) return;
    }
  }
}

// The tables for three-byte characters are made when a vocabulary first meets one: threads that all meet
// them at once on a new rank table each get the counts of the merge.
TEST(Bpe, ThreeByteCharacterTablesFromManyThreadsAtOnce) {
  // The raw data is looked up to build a separate RankTable, because the one behind Encoding::find
  // may already have met such characters in an earlier test.
  const generated::EncodingData* data = nullptr;
  for (std::size_t i = 0; i < generated::kEncodingCount; ++i) {
    if (std::string_view(generated::kEncodings[i].name) == "cl100k_base") data = &generated::kEncodings[i];
  }
  ASSERT_NE(data, nullptr);
  const RankTable ranks(data->ranks_begin, data->ranks_end);
  const std::string piece = "\u6211\u4eec\u7684\u4e2d\u6587\u662f\u4ec0\u4e48\u610f\u601d";
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  // The expected count comes from the merge, so it doesn't rest on the counter the threads are
  // about to run.
  const std::size_t expected = bpe_token_count_merging(ranks, bytes, piece.size());
  std::vector<std::size_t> counts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The index is captured by value, since the loop goes on changing it. Each thread writes its
    // own element of a vector already at full size, so the writes need no lock.
    threads.emplace_back([&, i] { counts[i] = bpe_token_count(ranks, bytes, piece.size()); });
  }
  // All threads are joined before the counts are read and before ranks and piece, which they hold
  // by reference, go away.
  for (auto& thread : threads) thread.join();
  for (const std::size_t count : counts) EXPECT_EQ(count, expected);
}

// The counts a thread keeps for recent pieces are the counts: pieces that share a slot of the cache and
// differ in one byte (first, middle or last; every kept length) take turns, in several vocabularies at once
// (more than a thread keeps caches for), and each count is the merge's.
TEST(Bpe, RecentPieceCountsStayExact) {
  const std::vector<std::string> names = {"gpt2", "r50k_base", "p50k_base", "cl100k_base", "o200k_base"};
  std::mt19937 random(7);
  for (std::size_t length = 3; length <= 24; ++length) {
    // For length 3 these are bytes 0, 1 and 2; for length 24 they are bytes 0, 12 and 23.
    for (std::size_t changed : {std::size_t{0}, length / 2, length - 1}) {
      const auto slot = [](const std::string& piece) {
        // Has to compute the same index as the cache, one of 32768 slots taken from the hash. With
        // another formula the pairs would no longer collide, and the test would pass without
        // testing anything.
        return (token_hash(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) >> 20) & 32767;
      };
      std::string first;
      std::string second;
      // Draws pairs until both land in one slot, which takes some 32768 tries on average if the
      // hash spreads evenly.
      do {
        first.clear();
        for (std::size_t i = 0; i < length; ++i) first += static_cast<char>(random() & 0xFF);
        second = first;
        // Flipping one bit guarantees that the pieces differ in this byte and nowhere else, so a
        // cache that compared too few bytes would return the other's count.
        second[changed] = static_cast<char>(second[changed] ^ 0x20);
      } while (slot(first) != slot(second));
      // From the second round on, each piece can meet an entry left by its partner or by another
      // vocabulary.
      for (int round = 0; round < 4; ++round) {
        for (const std::string& name : names) {
          const RankTable& ranks = Encoding::find(name)->ranks();
          PieceCounter counter(ranks);
          for (const std::string& piece : {first, second}) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
            ASSERT_EQ(counter.count(bytes, piece.size()), bpe_token_count_merging(ranks, bytes, piece.size()))
                << name << ": " << testing::PrintToString(piece);
          }
        }
      }
    }
  }
}

// A special token counts as one only if its whole text is present. Without the closing ">" it is
// ordinary text of several tokens, and adjacent special tokens count one each.
TEST(Encoding, SpecialTokensCountOnceAndOnlyWhenWhole) {
  const Encoding& cl100k = *Encoding::find("cl100k_base");
  EXPECT_EQ(cl100k.count("<|endoftext|>"), 1u);
  EXPECT_EQ(cl100k.count("<|endoftext|><|fim_prefix|>"), 2u);
  EXPECT_GT(cl100k.count("<|endoftext|"), 1u);
  EXPECT_EQ(cl100k.count(""), 0u);
  // o200k_harmony: the o200k ranks with its own special tokens.
  EXPECT_EQ(Encoding::find("o200k_harmony")->count("<|start|>"), 1u);
  // The same text is special in one encoding and plain in the other, so the special tokens belong
  // to the encoding and not to the ranks.
  EXPECT_GT(Encoding::find("o200k_base")->count("<|start|>"), 1u);
}

TEST(Encoding, BytesThatAreNotUtf8CountAsReplacementCharacters) {
  const Encoding& cl100k = *Encoding::find("cl100k_base");
  // The literal is split because "\xffb" would be read as one hexadecimal escape.
  EXPECT_EQ(cl100k.count("a\xff" "b"), cl100k.count("a\uFFFD" "b"));
  // Two bytes of an unfinished three-byte character become one replacement character, not one for
  // each byte.
  EXPECT_EQ(cl100k.count("\xe4\xb8"), cl100k.count("\uFFFD"));
}

TEST(Encoding, UnknownNamesAreNotShipped) {
  // Names must match in full; a shortened one gives a null pointer, not the nearest encoding.
  EXPECT_EQ(Encoding::find("cl100k"), nullptr);
  EXPECT_EQ(Encoding::names().size(), 7u);
}

// Equal pointers show that all threads got the same object, and equal counts that each could use
// it as soon as find returned.
TEST(Encoding, FirstUseFromManyThreadsBuildsOneTable) {
  std::vector<const Encoding*> seen(8);
  std::vector<std::size_t> counts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      seen[i] = Encoding::find("p50k_edit");
      counts[i] = seen[i]->count("Hello, world! <|fim_middle|>");
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(counts[i], counts[0]);
  }
}

TEST(Models, EncodingOfEachKindOfName) {
  struct Case {
    const char* model;
    const char* encoding;  // nullptr: unknown
  };
  // A name starting with "ft:" is resolved by the part up to the next colon, or to the end if
  // there is none; an unknown base stays unknown. Case matters, so "GPT-4" is not found.
  const Case cases[] = {
      {"gpt-4o", "o200k_base"},
      {"gpt-4o-mini", "o200k_base"},
      {"gpt-4o-2099-01-01", "o200k_base"},  // prefix "gpt-4o-" before "gpt-4-"
      {"gpt-4", "cl100k_base"},
      {"gpt-4-0125-preview", "cl100k_base"},
      {"gpt-4-some-future", "cl100k_base"},
      {"gpt-3.5-turbo", "cl100k_base"},
      {"gpt-3.5", "cl100k_base"},
      {"gpt-35-turbo-16k", "cl100k_base"},
      {"gpt-4.1-mini", "o200k_base"},
      {"o1", "o200k_base"},
      {"o3-mini-high", "o200k_base"},
      {"o4-mini-2025-04-16", "o200k_base"},
      {"gpt-5-chat-latest", "o200k_base"},
      {"gpt-oss-120b", "o200k_harmony"},
      {"text-davinci-003", "p50k_base"},
      {"text-davinci-edit-001", "p50k_edit"},
      {"davinci", "r50k_base"},
      {"gpt2", "gpt2"},
      {"gpt-2", "gpt2"},
      {"text-embedding-3-small", "cl100k_base"},
      {"ft:gpt-3.5-turbo:org::id", "cl100k_base"},
      {"ft:gpt-4o-mini-2024-07-18:org:name:id", "o200k_base"},
      {"ft:davinci-002:org::id", "cl100k_base"},
      {"ft:gpt-4o", "o200k_base"},
      {"ft:unknown-model:org::id", nullptr},
      {"no-such-model", nullptr},
      {"GPT-4", nullptr},
      {"", nullptr},
      {"claude-3-opus", nullptr},
  };
  for (const Case& c : cases) {
    const auto encoding = encoding_for_model(c.model);
    if (c.encoding == nullptr) {
      EXPECT_FALSE(encoding.has_value()) << c.model;
    } else {
      ASSERT_TRUE(encoding.has_value()) << c.model;
      EXPECT_EQ(*encoding, c.encoding) << c.model;
      // The name found must also be one that Encoding::find can load, not just a plausible string.
      EXPECT_NE(Encoding::find(*encoding), nullptr) << c.model;
    }
  }
}

TEST(Models, EveryPublishedNameHasAShippedEncoding) {
  // Keeps the loop from passing on an empty or cut-down table.
  ASSERT_GT(generated::kModelEncodingCount, 100u);
  for (std::size_t i = 0; i < generated::kModelEncodingCount; ++i) {
    const char* model = generated::kModelEncodings[i].model;
    const auto encoding = encoding_for_model(model);
    ASSERT_TRUE(encoding.has_value()) << model;
    EXPECT_NE(Encoding::find(*encoding), nullptr) << model;
    // Counting a word also proves that the encoding's ranks can be used, beyond its name being
    // listed.
    EXPECT_NE(Encoding::find(*encoding)->count("hello"), 0u) << model;
  }
}

TEST(Models, ContextWindowsByFirstMatchingSubstring) {
  // The substring may stand anywhere, as in "my-o4-model", and the order decides when several fit:
  // "gpt-4o-o3" gets 128000 and not the window of o3. Names that match nothing, the empty one
  // included, get 128000, and so does "GPT-4.1", as case matters.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"gpt-4.1", 1048576},      {"gpt-4.1-mini", 1048576}, {"GPT-4.1", 128000},
      {"gpt-4o-mini", 128000},   {"gpt-4o-o3", 128000},     {"o3-mini", 200000},
      {"my-o4-model", 200000},   {"claude-3-opus", 200000}, {"claude-sonnet-4", 200000},
      {"gemini-2.5-pro", 1048576}, {"gemini-2.0-flash", 1048576}, {"gemini-1.5-pro", 128000},
      {"gpt-4", 128000},         {"", 128000},
  };
  for (const auto& [model, size] : cases) EXPECT_EQ(context_window(model), size) << model;
}

TEST(Models, EstimateRoundsUpAndSaturates) {
  // 13 / 3.5 is about 3.71 and rounds up to 4; 8 / 4.0 is exactly 2 and stays 2.
  EXPECT_EQ(estimate_tokens(13, 3.5), 4u);
  EXPECT_EQ(estimate_tokens(0, 3.5), 0u);
  EXPECT_EQ(estimate_tokens(6, 3.5), 2u);
  EXPECT_EQ(estimate_tokens(8, 4.0), 2u);
  // Dividing by zero gives infinity, which saturates at the largest value, while 0 / 0 is not a
  // number and gives 0.
  EXPECT_EQ(estimate_tokens(1, 0.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(estimate_tokens(0, 0.0), 0u);
  // Negative quotients and those that are not a number become 0, since converting them to an
  // unsigned integer has no defined result.
  EXPECT_EQ(estimate_tokens(5, -1.0), 0u);
  EXPECT_EQ(estimate_tokens(5, std::nan("")), 0u);
  // 5 / 1e-300 is finite but far beyond 64 bits, so the limit must hold for large finite values as
  // well as for infinity.
  EXPECT_EQ(estimate_tokens(5, 1e-300), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace ploven::llm::tokens
