// Build-time generator: turns the tiktoken package's encoder files (pattern, special tokens, base64 ranks)
// and its model-to-encoding table into the counter's static tables, and platform/regex's Unicode class
// tables into the character-class table of the hand-written scanners and the explicit classes of the
// patterns (both at the reference counter's Unicode version).
//
//   make_token_tables <tiktoken package dir> <output dir>
//
// Writes <output dir>/ranks_<name>.bin, token_tables.S (which embeds them) and token_tables.cpp.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "llm/tokens/bpe_hash.h"
#include "llm/tokens/char_class.h"
#include "platform/codec/base64.h"
#include "platform/codec/json.h"
#include "platform/regex/gen/generator.h"
#include "platform/regex/unicode_classes.h"

namespace {

namespace fs = std::filesystem;
using ploven::codec::Json;
using namespace ploven::llm::tokens;

using ploven::generator::read_file;
using ploven::generator::write_file;

struct Encoder {
  std::string pattern;
  std::vector<std::string> specials;           // in the file's order
  std::vector<std::pair<std::string, std::uint32_t>> ranks;  // token bytes, rank
};

const Json& member(const Json& object, std::string_view key) {
  const Json* value = object.as_object().find(key);
  if (value == nullptr) throw std::runtime_error("missing key " + std::string(key));
  return *value;
}

// The package's rank text: lines of "! <first rank> <base64 token> <base64 token> ...", ranks consecutive.
Encoder read_encoder(const fs::path& file) {
  const Json doc = ploven::codec::parse_json(read_file(file));
  Encoder encoder;
  encoder.pattern = member(doc, "pat_str").as_string();
  for (const auto& [text, id] : member(doc, "special_tokens").as_object()) {
    (void)id;
    encoder.specials.push_back(text);
  }
  std::istringstream lines(member(doc, "bpe_ranks").as_string());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string marker;
    std::uint64_t rank = 0;
    words >> marker >> rank;
    std::string token;
    while (words >> token) {
      const std::vector<std::uint8_t> bytes = ploven::codec::base64_decode_strict(token);
      encoder.ranks.emplace_back(std::string(bytes.begin(), bytes.end()), static_cast<std::uint32_t>(rank++));
    }
  }
  if (encoder.ranks.empty()) throw std::runtime_error("no ranks in " + file.string());
  return encoder;
}

std::string rank_table(const Encoder& encoder) {
  std::uint32_t slot_count = 1;
  while (slot_count < encoder.ranks.size() * 2 + 1) slot_count <<= 1;
  std::vector<std::uint64_t> slots(slot_count, 0);
  std::string bytes;
  for (const auto& [token, rank] : encoder.ranks) {
    if (token.empty() || token.size() > kMaxTokenLength) throw std::runtime_error("token length out of range");
    const std::size_t offset = bytes.size();
    bytes += token;
    if (bytes.size() > kMaxTokenBytes) throw std::runtime_error("token bytes exceed the table's offsets");
    auto* data = reinterpret_cast<const unsigned char*>(token.data());
    std::uint32_t index = static_cast<std::uint32_t>(token_hash(data, token.size())) & (slot_count - 1);
    while (slots[index] != 0) {
      const std::uint64_t slot = slots[index];
      const std::size_t length = (slot >> 24) & 0xFF;
      if (length == token.size() && bytes.compare(slot & 0xFFFFFF, length, token) == 0) {
        throw std::runtime_error("a token is listed twice");
      }
      index = (index + 1) & (slot_count - 1);
    }
    slots[index] = (static_cast<std::uint64_t>(rank) + 1) << 32 | static_cast<std::uint64_t>(token.size()) << 24 | offset;
  }
  RankTableHeader header{kRankTableMagic, static_cast<std::uint32_t>(encoder.ranks.size()), slot_count,
                         static_cast<std::uint32_t>(bytes.size())};
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(reinterpret_cast<const char*>(slots.data()), slots.size() * sizeof(std::uint64_t));
  out += bytes;
  return out;
}

// A C++ string literal; every byte outside plain printable ASCII as a three-digit octal escape.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

// Sorted [begin, end) code point ranges that never touch.
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

bool contains(const Ranges& ranges, std::uint32_t code_point) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(code_point, 0xFFFFFFFFu));
  return it != ranges.begin() && code_point < std::prev(it)->second;
}

// The classes the patterns name, as \p{...} names, plus "s" for \s (White_Space): platform/regex's
// tables, which the patterns of tokenizer.json files are compiled with too.
struct UnicodeClasses {
  std::map<std::string, Ranges> by_name;

  UnicodeClasses() {
    for (const char* name : {"L", "Lu", "Lt", "Ll", "Lm", "Lo", "M", "N"}) by_name[name] = ranges_of(name);
    by_name["s"] = ranges_of("White_Space");
  }

  static Ranges ranges_of(const char* name) {
    Ranges out;
    for (const ploven::regex::CodePointRange& range : ploven::regex::unicode_class(name)) {
      out.emplace_back(range.first, range.end);
    }
    if (out.empty()) throw std::runtime_error(std::string("no Unicode class ") + name);
    return out;
  }

  const Ranges& at(const std::string& name) const {
    const auto it = by_name.find(name);
    if (it == by_name.end()) throw std::runtime_error("a pattern names the unknown class " + name);
    return it->second;
  }

  CharClass classify(std::uint32_t cp) const {
    if (cp == '\r' || cp == '\n') return CharClass::Newline;
    if (contains(at("s"), cp)) return CharClass::Space;
    if (contains(at("N"), cp)) return CharClass::Number;
    if (contains(at("Lu"), cp) || contains(at("Lt"), cp)) return CharClass::LetterUpper;
    if (contains(at("Ll"), cp)) return CharClass::LetterLower;
    if (contains(at("Lm"), cp) || contains(at("Lo"), cp)) return CharClass::LetterOther;
    if (contains(at("M"), cp)) return CharClass::Mark;
    return CharClass::Other;
  }
};

// The members of a bracket expression that match exactly `ranges`.
std::string bracket_members(const Ranges& ranges) {
  std::string out;
  char buffer[32];
  for (const auto& [first, end] : ranges) {
    if (end - first == 1) {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}", first);
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", first, end - 1);
    }
    out += buffer;
  }
  return out;
}

// The pattern with every \p{...}, \s and \S spelled out as explicit code point ranges, so that the regular
// expression library classifies characters by the same Unicode version as the hand-written scanners
// rather than by its own, older tables.
std::string with_explicit_classes(std::string_view pattern, const UnicodeClasses& classes) {
  std::string out;
  bool in_bracket = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      std::string members;
      bool negated = false;
      if (next == 'p' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
        const std::size_t close = pattern.find('}', i);
        if (close == std::string_view::npos) throw std::runtime_error("unclosed \\p{ in a pattern");
        members = bracket_members(classes.at(std::string(pattern.substr(i + 2, close - i - 2))));
        i = close;
      } else if (next == 's' || next == 'S') {
        members = bracket_members(classes.at("s"));
        negated = next == 'S';
        if (negated && in_bracket) throw std::runtime_error("\\S inside a bracket expression");
      } else {
        out += c;
        out += next;
        continue;
      }
      out += in_bracket ? members : (negated ? "[^" : "[") + members + "]";
      continue;
    }
    if (c == '[') {
      if (in_bracket) throw std::runtime_error("nested bracket expressions in a pattern");
      in_bracket = true;
    } else if (c == ']' && in_bracket) {
      in_bracket = false;
    }
    out += c;
  }
  return out;
}

std::string char_class_tables(const UnicodeClasses& classes) {
  // A block is the classes of 256 code points; of fixed size, which also spares g++ 12 a false
  // -Wstringop-overread on comparing keys of unknown length.
  using Block = std::array<std::uint8_t, 256>;
  std::vector<std::uint16_t> block_of(0x1100);
  std::vector<Block> blocks;
  std::map<Block, std::uint16_t> known;
  for (std::uint32_t block = 0; block < 0x1100; ++block) {
    Block block_classes{};
    for (std::uint32_t low = 0; low < 256; ++low) {
      block_classes[low] = static_cast<std::uint8_t>(classes.classify(block << 8 | low));
    }
    auto [it, inserted] = known.emplace(block_classes, static_cast<std::uint16_t>(blocks.size()));
    if (inserted) blocks.push_back(block_classes);
    block_of[block] = it->second;
  }
  std::ostringstream out;
  out << "const std::uint16_t kCharClassBlocks[0x1100] = {";
  for (std::size_t i = 0; i < block_of.size(); ++i) out << (i % 32 == 0 ? "\n  " : "") << block_of[i] << ",";
  out << "\n};\nconst std::uint8_t kCharClassTable[] = {";
  std::size_t n = 0;
  for (const auto& block : blocks) {
    for (std::uint8_t c : block) out << (n++ % 64 == 0 ? "\n  " : "") << static_cast<int>(c) << ",";
  }
  out << "\n};\n";
  return out.str();
}

// The special tokens of o200k_harmony: those of o200k_base, the conversation markers, and the reserved
// range up to 201087.
std::vector<std::string> harmony_specials(const std::vector<std::string>& base) {
  std::vector<std::string> specials = base;
  for (const char* name : {"<|startoftext|>", "<|return|>", "<|constrain|>", "<|channel|>", "<|start|>", "<|end|>",
                           "<|message|>", "<|call|>"}) {
    specials.emplace_back(name);
  }
  for (int id : {200000, 200001, 200004, 200009, 200010, 200011}) specials.push_back("<|reserved_" + std::to_string(id) + "|>");
  for (int id = 200013; id < 201088; ++id) specials.push_back("<|reserved_" + std::to_string(id) + "|>");
  std::sort(specials.begin(), specials.end());
  specials.erase(std::unique(specials.begin(), specials.end()), specials.end());
  return specials;
}

struct Output {
  std::string name;
  std::string ranks_symbol;
  std::string pattern;
  std::vector<std::string> specials;
};

const char* const kEncodingFiles[] = {"gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base"};

// Writes each distinct rank set once (ranks_<name>.bin plus token_tables.S, which embeds them) and returns, for
// every encoding file, the symbol of its table; encodings that share ranks point at the same table.
std::map<std::string, std::string> write_rank_tables(const std::map<std::string, Encoder>& files,
                                                     const fs::path& out_dir) {
  std::map<std::string, std::string> ranks_symbol;  // encoding file -> symbol of its table
  std::string assembly = "# Generated by make_token_tables; do not edit.\n\t.section .rodata\n";
  for (const auto& [name, encoder] : files) {
    std::string shared;
    for (const auto& [other, symbol] : ranks_symbol) {
      if (files.at(other).ranks == encoder.ranks) shared = symbol;
    }
    if (!shared.empty()) {
      ranks_symbol[name] = shared;
      continue;
    }
    const std::string symbol = "ploven_bpe_ranks_" + name;
    const fs::path bin = out_dir / ("ranks_" + name + ".bin");
    write_file(bin, rank_table(encoder));
    ranks_symbol[name] = symbol;
    assembly += "\t.balign 8\n\t.globl " + symbol + "\n\t.hidden " + symbol + "\n" + symbol + ":\n\t.incbin \"" +
                bin.string() + "\"\n\t.globl " + symbol + "_end\n\t.hidden " + symbol + "_end\n" + symbol + "_end:\n";
  }
  assembly += "\t.section .note.GNU-stack,\"\",@progbits\n";
  write_file(out_dir / "token_tables.S", assembly);
  return ranks_symbol;
}

// The encodings the tables serve: one per encoding file, plus o200k_harmony (o200k_base's ranks and pattern
// with the harmony special tokens).
std::vector<Output> encodings_of(std::map<std::string, Encoder>& files,
                                 std::map<std::string, std::string>& ranks_symbol, const UnicodeClasses& classes) {
  std::vector<Output> outputs;
  for (const char* name : kEncodingFiles) {
    outputs.push_back({name, ranks_symbol[name], with_explicit_classes(files[name].pattern, classes),
                       files[name].specials});
  }
  outputs.push_back({"o200k_harmony", ranks_symbol["o200k_base"], with_explicit_classes(files["o200k_base"].pattern, classes),
                     harmony_specials(files["o200k_base"].specials)});
  return outputs;
}

// The extern declarations of the embedded rank tables, each symbol once.
void write_rank_externs(std::ostringstream& cpp, const std::map<std::string, std::string>& ranks_symbol) {
  std::vector<std::string> symbols;
  for (const auto& [name, symbol] : ranks_symbol) symbols.push_back(symbol);
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  cpp << "extern \"C\" {\n";
  for (const auto& symbol : symbols) {
    cpp << "extern const unsigned char " << symbol << "[];\nextern const unsigned char " << symbol << "_end[];\n";
  }
  cpp << "}\n\n";
}

void write_encodings(std::ostringstream& cpp, const std::vector<Output>& outputs) {
  cpp << "namespace ploven::llm::tokens::generated {\nnamespace {\n";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    cpp << "const char* const kSpecials" << i << "[] = {";
    for (const auto& special : outputs[i].specials) cpp << "\n  " << literal(special) << ",";
    cpp << "\n};\n";
  }
  cpp << "}  // namespace\n\nconst EncodingData kEncodings[] = {\n";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& o = outputs[i];
    cpp << "  {" << literal(o.name) << ", " << o.ranks_symbol << ", " << o.ranks_symbol << "_end,\n   "
        << literal(o.pattern) << ",\n   kSpecials" << i << ", " << o.specials.size() << "},\n";
  }
  cpp << "};\nconst std::size_t kEncodingCount = " << outputs.size() << ";\n\n";
}

void write_model_encodings(std::ostringstream& cpp, const fs::path& package) {
  const Json models = ploven::codec::parse_json(read_file(package / "model_to_encoding.json"));
  cpp << "const ModelEncoding kModelEncodings[] = {\n";
  for (const auto& [model, encoding] : models.as_object()) {
    cpp << "  {" << literal(model) << ", " << literal(encoding.as_string()) << "},\n";
  }
  cpp << "};\nconst std::size_t kModelEncodingCount = " << models.as_object().size() << ";\n\n}  // namespace ploven::llm::tokens::generated\n";
}

int run(const fs::path& package, const fs::path& out_dir) {
  fs::create_directories(out_dir);
  const UnicodeClasses classes;
  const fs::path encoders = package / "encoders";
  std::map<std::string, Encoder> files;
  for (const char* name : kEncodingFiles) files[name] = read_encoder(encoders / (std::string(name) + ".json"));
  std::map<std::string, std::string> ranks_symbol = write_rank_tables(files, out_dir);
  const std::vector<Output> outputs = encodings_of(files, ranks_symbol, classes);

  std::ostringstream cpp;
  cpp << "// Generated by make_token_tables from the tiktoken package; do not edit.\n"
         "#include <cstdint>\n#include \"llm/tokens/char_class.h\"\n#include \"llm/tokens/generated.h\"\n\n";
  write_rank_externs(cpp, ranks_symbol);
  cpp << "namespace ploven::llm::tokens::detail {\n" << char_class_tables(classes) << "}\n\n";
  write_encodings(cpp, outputs);
  write_model_encodings(cpp, package);
  write_file(out_dir / "token_tables.cpp", cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return ploven::generator::main_with_two_paths(argc, argv, "make_token_tables", "<tiktoken package dir> <output dir>",
                                                run);
}
