// Build-time generator: turns the tiktoken package's encoder files (pattern, special tokens, base64 ranks)
// and its model-to-encoding table into the counter's static tables, and the regular-expression library's
// Unicode properties into the character-class table of the hand-written scanners.
//
//   make_token_tables <package dir> <output dir>
//
// Writes <output dir>/ranks_<name>.bin, token_tables.S (which embeds them) and token_tables.cpp.

#include <oniguruma.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "llm/tokens/bpe_hash.h"
#include "llm/tokens/char_class.h"
#include "platform/codec/base64.h"
#include "platform/codec/json.h"

namespace {

namespace fs = std::filesystem;
using ploven::codec::Json;
using namespace ploven::llm::tokens;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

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

CharClass classify(OnigEncoding enc, OnigCodePoint cp, const std::map<std::string, int>& ctypes) {
  auto has = [&](const char* name) { return ONIGENC_IS_CODE_CTYPE(enc, cp, static_cast<unsigned>(ctypes.at(name))) != 0; };
  if (cp == '\r' || cp == '\n') return CharClass::Newline;
  if (ONIGENC_IS_CODE_CTYPE(enc, cp, ONIGENC_CTYPE_SPACE)) return CharClass::Space;
  if (has("N")) return CharClass::Number;
  if (has("Lu") || has("Lt")) return CharClass::LetterUpper;
  if (has("Ll")) return CharClass::LetterLower;
  if (has("Lm") || has("Lo")) return CharClass::LetterOther;
  if (has("M")) return CharClass::Mark;
  return CharClass::Other;
}

std::string char_class_tables() {
  OnigEncoding enc = ONIG_ENCODING_UTF8;
  onig_initialize(&enc, 1);
  std::map<std::string, int> ctypes;
  for (const char* name : {"N", "Lu", "Lt", "Ll", "Lm", "Lo", "M"}) {
    const auto* p = reinterpret_cast<const OnigUChar*>(name);
    const int ctype = ONIGENC_PROPERTY_NAME_TO_CTYPE(enc, const_cast<OnigUChar*>(p),
                                                     const_cast<OnigUChar*>(p + std::char_traits<char>::length(name)));
    if (ctype < 0) throw std::runtime_error(std::string("unknown Unicode property ") + name);
    ctypes[name] = ctype;
  }
  std::vector<std::uint16_t> block_of(0x1100);
  std::vector<std::vector<std::uint8_t>> blocks;
  std::map<std::vector<std::uint8_t>, std::uint16_t> known;
  for (std::uint32_t block = 0; block < 0x1100; ++block) {
    std::vector<std::uint8_t> classes(256);
    for (std::uint32_t low = 0; low < 256; ++low) {
      classes[low] = static_cast<std::uint8_t>(classify(enc, block << 8 | low, ctypes));
    }
    auto [it, inserted] = known.emplace(classes, static_cast<std::uint16_t>(blocks.size()));
    if (inserted) blocks.push_back(classes);
    block_of[block] = it->second;
  }
  onig_end();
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

int run(const fs::path& package, const fs::path& out_dir) {
  fs::create_directories(out_dir);
  const fs::path encoders = package / "encoders";
  // Rank sets, each written once; encodings that share ranks point at the same table.
  std::map<std::string, Encoder> files;
  for (const char* name : {"gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base"}) {
    files[name] = read_encoder(encoders / (std::string(name) + ".json"));
  }
  std::map<std::string, std::string> ranks_symbol;  // encoding file -> symbol of its table
  std::string assembly = "# Generated by make_token_tables; do not edit.\n\t.section .rodata\n";
  for (const auto& [name, encoder] : files) {
    std::string shared;
    for (const auto& [other, symbol] : ranks_symbol) {
      if (files[other].ranks == encoder.ranks) shared = symbol;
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

  std::vector<Output> outputs;
  for (const char* name : {"gpt2", "r50k_base", "p50k_base", "p50k_edit", "cl100k_base", "o200k_base"}) {
    outputs.push_back({name, ranks_symbol[name], files[name].pattern, files[name].specials});
  }
  outputs.push_back({"o200k_harmony", ranks_symbol["o200k_base"], files["o200k_base"].pattern,
                     harmony_specials(files["o200k_base"].specials)});

  std::ostringstream cpp;
  cpp << "// Generated by make_token_tables from the tiktoken package; do not edit.\n"
         "#include <cstdint>\n#include \"llm/tokens/char_class.h\"\n#include \"llm/tokens/generated.h\"\n\n";
  std::vector<std::string> symbols;
  for (const auto& [name, symbol] : ranks_symbol) symbols.push_back(symbol);
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  cpp << "extern \"C\" {\n";
  for (const auto& symbol : symbols) {
    cpp << "extern const unsigned char " << symbol << "[];\nextern const unsigned char " << symbol << "_end[];\n";
  }
  cpp << "}\n\nnamespace ploven::llm::tokens::detail {\n" << char_class_tables() << "}\n\n";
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
  const Json models = ploven::codec::parse_json(read_file(package / "model_to_encoding.json"));
  cpp << "const ModelEncoding kModelEncodings[] = {\n";
  for (const auto& [model, encoding] : models.as_object()) {
    cpp << "  {" << literal(model) << ", " << literal(encoding.as_string()) << "},\n";
  }
  cpp << "};\nconst std::size_t kModelEncodingCount = " << models.as_object().size() << ";\n\n}  // namespace ploven::llm::tokens::generated\n";
  write_file(out_dir / "token_tables.cpp", cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_token_tables <tiktoken package dir> <output dir>\n");
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_token_tables: %s\n", e.what());
    return 1;
  }
}
