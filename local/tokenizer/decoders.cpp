// Decoders: from token texts back to the text (byte-level, Metaspace, WordPiece, BPE suffixes, byte
// fallback, fuse, strip, replace, CTC, and sequences of them).

#include "local/tokenizer/stages.h"

namespace ploven::local::tokenizer::detail {

namespace {

// Turns the token texts of an encoded string back into readable text. Each decoder rewrites one
// shared vector of strings in place, and some of them change its length by joining, dropping or
// merging entries. `make_decoder` reads the "type" field of the JSON description and builds the
// matching class; a Sequence builds its children through the same function and runs them in order
// on the same vector. The decoders keep only settings fixed at construction, so no state passes
// from one decode call to the next.
void join_all(std::vector<std::string>& tokens) {
  std::string joined;
  for (const auto& token : tokens) joined += token;
  // An empty list also becomes one token, the empty string.
  tokens.assign(1, std::move(joined));
}

class ByteLevelDecoder final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    // Bytes of all tokens are gathered before any UTF-8 check, because one character may be split
    // between tokens: a token for byte C3 followed by one for A9 gives "é" only once they are
    // joined.
    std::string bytes;
    for (const auto& token : tokens) {
      for (std::size_t i = 0; i < token.size();) {
        std::size_t length = 0;
        const char32_t c = decode_utf8(token, i, length);
        const int byte = char_to_byte(c);
        if (byte >= 0) {
          bytes.push_back(static_cast<char>(byte));
        } else {
          // A character that stands for no byte is copied with its own UTF-8 bytes.
          bytes.append(token, i, length);
        }
        i += length;
      }
    }
    tokens.assign(1, valid_utf8(bytes));
  }
};

// Turns the replacement character back into spaces, token by token, so the number of tokens stays
// the same.
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(char32_t replacement, bool prepend) : prepend_(prepend) { encode_utf8(replacement, replacement_); }
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      const std::string& token = tokens[i];
      for (std::size_t at = 0; at < token.size();) {
        // The match is on the whole UTF-8 sequence of the replacement, three bytes for the default
        // U+2581, so the index must move by that size and not by one.
        if (token.compare(at, replacement_.size(), replacement_) == 0) {
          out.push_back(' ');
          at += replacement_.size();
        } else {
          out.push_back(token[at]);
          ++at;
        }
      }
      // With prepending on, the first token loses one leading space, the one the encoder put
      // there. Further spaces belong to the text: "▁▁a" becomes " a".
      if (i == 0 && prepend_ && !out.empty() && out[0] == ' ') out.erase(0, 1);
      tokens[i] = std::move(out);
    }
  }

 private:
  std::string replacement_;
  bool prepend_;
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again: "  ." with
  // the rule " ." to "." gives " .", not ".".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The rules run in this order, each on the result of the one before. They see a single token, so a
// pattern matches only if that token holds it in full.
void cleanup(std::string& text) {
  replace_all(text, " .", ".");
  replace_all(text, " ?", "?");
  replace_all(text, " !", "!");
  replace_all(text, " ,", ",");
  replace_all(text, " ' ", "'");
  replace_all(text, " n't", "n't");
  replace_all(text, " 'm", "'m");
  replace_all(text, " do not", " don't");
  replace_all(text, " 's", "'s");
  replace_all(text, " 've", "'ve");
  replace_all(text, " 're", "'re");
}

class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& token = tokens[i];
      // The first token gets neither treatment, as nothing precedes it. For the prefix "##", the
      // tokens "play", "##ing", "now" become "play", "ing", " now".
      if (i != 0) {
        if (token.starts_with(prefix_)) {
          token.erase(0, prefix_.size());
        } else {
          token.insert(0, 1, ' ');
        }
      }
      // This follows the space insertion because the rules look for that space: "." became " ."
      // above and is now "." again.
      if (cleanup_) cleanup(token);
    }
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // The suffix marks the end of a word, so it becomes a space except in the last token, which
      // would otherwise leave a trailing space: "lo</w>", "you</w>" gives "lo ", "you".
      replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
    }
  }

 private:
  std::string suffix_;
};

/// Runs of <0xXX> tokens become their bytes when those are UTF-8, else one U+FFFD per byte.
class ByteFallbackDecoder final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string bytes;
    std::size_t run = 0;
    // Ends the current run and does nothing if there is none. The run is judged as a whole: <0x41>
    // <0xFF> is not valid UTF-8, so it yields two U+FFFD and the "A" is not kept.
    auto flush = [&] {
      if (run == 0) return;
      if (codec::is_valid_utf8(bytes)) {
        out.push_back(bytes);
      } else {
        for (std::size_t k = 0; k < run; ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      bytes.clear();
      run = 0;
    };
    for (auto& token : tokens) {
      int byte = -1;
      // The size test comes first so that the indexed reads stay in range. Non-hex digits give -1,
      // which leaves a token such as "<0xZZ>" as plain text.
      if (token.size() == 6 && token.starts_with("<0x") && token[5] == '>') byte = hex_byte(token[3], token[4]);
      if (byte >= 0) {
        bytes.push_back(static_cast<char>(byte));
        ++run;
      } else {
        flush();
        out.push_back(std::move(token));
      }
    }
    // A run that reaches the end of the list has no following token to close it.
    flush();
    tokens = std::move(out);
  }

 private:
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  static int hex_byte(char hi, char lo) {
    const int h = hex(hi);
    const int l = hex(lo);
    // For example '4' and '1' give 4 * 16 + 1 = 65.
    return h < 0 || l < 0 ? -1 : h * 16 + l;
  }
};

// Useful inside a Sequence: stages after it see the whole text as one token, so a Strip then acts
// on the ends of the text and not of each token.
class FuseDecoder final : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override { join_all(tokens); }
};

class StripDecoder final : public Decoder {
 public:
  StripDecoder(char32_t content, std::size_t start, std::size_t stop) : start_(start), stop_(stop) {
    encode_utf8(content, content_);
  }
  void decode(std::vector<std::string>& tokens) const override {
    for (auto& token : tokens) {
      // Removes at most `start_` copies and stops early at the first other character; the next
      // line does the same at the end.
      for (std::size_t k = 0; k < start_ && token.starts_with(content_); ++k) token.erase(0, content_.size());
      for (std::size_t k = 0; k < stop_ && token.ends_with(content_); ++k) token.resize(token.size() - content_.size());
    }
  }

 private:
  std::string content_;
  std::size_t start_;
  std::size_t stop_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(const codec::Json& pattern, std::string content)
      : pattern_(pattern, "decoder Replace.pattern"), content_(std::move(content)) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (auto& token : tokens) {
      std::string out;
      std::size_t last = 0;
      pattern_.each(token, [&](std::size_t b, std::size_t e) {
        // Offsets refer to the unchanged token, so the matches must come in ascending order
        // without overlap, or `b - last` would wrap.
        out.append(token, last, b - last);
        out += content_;
        last = e;
      });
      out.append(token, last);
      token = std::move(out);
    }
  }

 private:
  Pattern pattern_;
  std::string content_;
};

/// CTC output (one token per audio frame): repeats collapse, the padding token goes, the word delimiter
/// becomes a space.
class CtcDecoder final : public Decoder {
 public:
  CtcDecoder(std::string pad, std::string delimiter, bool cleanup)
      : pad_(std::move(pad)), delimiter_(std::move(delimiter)), cleanup_(cleanup) {}
  void decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // Compares the raw input tokens, which is why the loop edits a copy. Padding separates real
      // repeats: "l", "<pad>", "l" keeps both letters, while "l", "l" keeps one.
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      std::string token = tokens[i];
      // An empty pattern matches everywhere and would keep `replace_all` from ending.
      if (!pad_.empty()) replace_all(token, pad_, "");
      if (cleanup_) {
        cleanup(token);
        // Delimiters become spaces after the cleanup, so the cleanup rules cannot remove these
        // spaces. With cleanup off the delimiter stays in the text.
        if (!delimiter_.empty()) replace_all(token, delimiter_, " ");
      }
      if (!token.empty()) out.push_back(std::move(token));
    }
    tokens = std::move(out);
  }

 private:
  std::string pad_;
  std::string delimiter_;
  bool cleanup_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> stages) : stages_(std::move(stages)) {}
  void decode(std::vector<std::string>& tokens) const override {
    // The order matters, since each stage reads what the previous one left in `tokens`.
    for (const auto& stage : stages_) stage->decode(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> stages_;
};

}  // namespace

std::unique_ptr<Decoder> make_decoder(const codec::Json& json) {
  const auto& object = as_object(json, "decoder");
  const std::string type = string_field(object, "type", "decoder");
  const std::string where = "decoder " + type;
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace") {
    bool prepend = bool_field(object, "add_prefix_space", where, true);
    // When both fields are present, "prepend_scheme" decides over "add_prefix_space"; any value
    // but "never" counts as prepending.
    if (optional_field(object, "prepend_scheme") != nullptr) {
      prepend = string_field(object, "prepend_scheme", where) != "never";
    }
    return std::make_unique<MetaspaceDecoder>(char_field(object, "replacement", where, U'\u2581'), prepend);
  }
  if (type == "WordPiece") {
    return std::make_unique<WordPieceDecoder>(string_field(object, "prefix", where, "##"),
                                              bool_field(object, "cleanup", where, true));
  }
  if (type == "BPEDecoder") return std::make_unique<BpeDecoder>(string_field(object, "suffix", where, "</w>"));
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    // Both counts default to 0, which strips nothing.
    return std::make_unique<StripDecoder>(char_field(object, "content", where, U' '),
                                          unsigned_field(object, "start", where, 0, kMaxLength),
                                          unsigned_field(object, "stop", where, 0, kMaxLength));
  }
  if (type == "Replace") {
    return std::make_unique<ReplaceDecoder>(field(object, "pattern", where), string_field(object, "content", where));
  }
  if (type == "CTC") {
    return std::make_unique<CtcDecoder>(string_field(object, "pad_token", where, "<pad>"),
                                        string_field(object, "word_delimiter_token", where, "|"),
                                        bool_field(object, "cleanup", where, true));
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Decoder>> stages;
    // Stages are built recursively, so a Sequence may hold another, and an unsupported type at any
    // depth fails the whole load.
    for (const auto& stage : as_array(field(object, "decoders", where), where)) stages.push_back(make_decoder(stage));
    return std::make_unique<SequenceDecoder>(std::move(stages));
  }
  throw TokenizerError::format("unsupported decoder type " + type);
}

}  // namespace ploven::local::tokenizer::detail
