// Build-time generator: turns the pinned Unicode data package's general categories, White_Space and
// Alphabetic into
// the code point ranges of unicode_classes.h.
//
//   make_unicode_classes <Unicode data package dir> <output .cpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/regex/gen/generator.h"

namespace {

namespace fs = std::filesystem;

using ploven::generator::read_file;

// Per property, sorted [begin, end) code point ranges that never touch.
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The Unicode data package keeps each property's ranges as decodeRanges('<text>') in ranges.mjs: base64
// digits forming variable-length numbers (5, 10, 15 or 21 bits), read in pairs as (gap before the range,
// length - 1).
Ranges read_ranges(const fs::path& unicode, const std::string& property) {
  const fs::path file = unicode / property / "ranges.mjs";
  const std::string source = read_file(file);
  const std::string opening = "decodeRanges('";
  const std::size_t begin = source.find(opening);
  const std::size_t end = begin == std::string::npos ? begin : source.find('\'', begin + opening.size());
  if (end == std::string::npos) throw std::runtime_error("no decodeRanges('...') in " + file.string());
  const std::string_view text(source.data() + begin + opening.size(), end - begin - opening.size());
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::size_t at = 0;
  auto digit = [&]() -> std::uint32_t {
    if (at >= text.size()) throw std::runtime_error("truncated ranges in " + file.string());
    const std::size_t value = kDigits.find(text[at++]);
    if (value == std::string_view::npos) throw std::runtime_error("bad range digit in " + file.string());
    return static_cast<std::uint32_t>(value);
  };
  std::vector<std::uint32_t> numbers;
  while (at < text.size()) {
    std::uint32_t x = digit();
    const std::uint32_t extra = (x & 56) == 32 || (x & 56) == 40 ? 1 : (x & 56) == 48 ? 2 : (x & 56) == 56 ? 3 : 0;
    if (extra > 0) x &= extra == 1 ? 15 : 7;
    for (std::uint32_t i = 0; i < extra; ++i) x = x << 6 | digit();
    numbers.push_back(x);
  }
  Ranges ranges;
  std::int64_t previous_end = -1;
  for (std::size_t i = 1; i < numbers.size(); i += 2) {
    const std::int64_t first = previous_end + 1 + numbers[i - 1];
    previous_end = first + 1 + numbers[i];
    if (previous_end > 0x110000) throw std::runtime_error("a range past U+10FFFF in " + file.string());
    ranges.emplace_back(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(previous_end));
  }
  return ranges;
}

bool contains(const Ranges& ranges, std::uint32_t code_point) {
  for (const auto& [first, end] : ranges) {
    if (code_point >= first && code_point < end) return true;
  }
  return false;
}

// Every general category by its short and long names; White_Space, Alphabetic and Word (the library's \w)
// by their long names only (\p{s} is Symbol to the regular expression library).
constexpr std::pair<const char*, const char*> kClasses[] = {
    {"L", "Letter"}, {"LC", "Cased_Letter"}, {"Lu", "Uppercase_Letter"}, {"Ll", "Lowercase_Letter"},
    {"Lt", "Titlecase_Letter"}, {"Lm", "Modifier_Letter"}, {"Lo", "Other_Letter"}, {"M", "Mark"},
    {"Mn", "Nonspacing_Mark"}, {"Mc", "Spacing_Mark"}, {"Me", "Enclosing_Mark"}, {"N", "Number"},
    {"Nd", "Decimal_Number"}, {"Nl", "Letter_Number"}, {"No", "Other_Number"}, {"P", "Punctuation"},
    {"Pc", "Connector_Punctuation"}, {"Pd", "Dash_Punctuation"}, {"Ps", "Open_Punctuation"},
    {"Pe", "Close_Punctuation"}, {"Pi", "Initial_Punctuation"}, {"Pf", "Final_Punctuation"},
    {"Po", "Other_Punctuation"}, {"S", "Symbol"}, {"Sm", "Math_Symbol"}, {"Sc", "Currency_Symbol"},
    {"Sk", "Modifier_Symbol"}, {"So", "Other_Symbol"}, {"Z", "Separator"}, {"Zs", "Space_Separator"},
    {"Zl", "Line_Separator"}, {"Zp", "Paragraph_Separator"}, {"C", "Other"}, {"Cc", "Control"},
    {"Cf", "Format"}, {"Cs", "Surrogate"}, {"Co", "Private_Use"}, {"Cn", "Unassigned"},
    {"White_Space", "White_Space"}, {"Alphabetic", "Alphabetic"}, {"Word", "Word"}};

// The union of sets of ranges, sorted and merged.
Ranges joined(std::vector<const Ranges*> parts) {
  Ranges all;
  for (const Ranges* part : parts) all.insert(all.end(), part->begin(), part->end());
  std::sort(all.begin(), all.end());
  Ranges out;
  for (const auto& range : all) {
    if (!out.empty() && range.first <= out.back().second) {
      out.back().second = std::max(out.back().second, range.second);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

int run(const fs::path& unicode, const fs::path& out_file) {
  std::map<std::string, Ranges> by_name;
  for (const auto& [name, long_name] : kClasses) {
    const std::string key = name;
    if (key == "Word") continue;
    const bool binary = key == "White_Space" || key == "Alphabetic";
    by_name[key] = read_ranges(unicode, (binary ? "Binary_Property/" : "General_Category/") + std::string(long_name));
  }
  // The library's \w: Alphabetic, marks, decimal digits and connectors, and, as its table for the first
  // 256 code points has it, the superscripts ¹ ² ³ and the fractions ¼ ½ ¾.
  const Ranges latin1_extras = {{0xB2, 0xB4}, {0xB9, 0xBA}, {0xBC, 0xBF}};
  by_name["Word"] = joined({&by_name.at("Alphabetic"), &by_name.at("M"), &by_name.at("Nd"), &by_name.at("Pc"),
                            &latin1_extras});
  // A few facts no Unicode version changes, so that a misread package fails the build.
  const std::pair<const char*, std::uint32_t> facts[] = {
      {"Lu", 'A'}, {"Ll", 'z'}, {"N", '7'}, {"White_Space", ' '}, {"White_Space", 0x3000}, {"Lo", 0x4E2D},
      {"M", 0x301}, {"L", 'q'}, {"P", '!'}, {"S", '+'}, {"Cn", 0x378}, {"Alphabetic", 0x24B6}, {"Word", '_'}};
  for (const auto& [name, code_point] : facts) {
    if (!contains(by_name.at(name), code_point)) throw std::runtime_error("the Unicode data looks misread");
  }

  std::ostringstream out;
  out << "// Generated by make_unicode_classes from the Unicode data package; do not edit.\n"
         "#include \"platform/regex/unicode_classes.h\"\n\nnamespace ploven::regex::detail {\n\n"
         "const CodePointRange kUnicodeRanges[] = {";
  std::string index;
  std::size_t at = 0;
  for (const auto& [name, long_name] : kClasses) {
    const Ranges& ranges = by_name.at(name);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      out << (i % 6 == 0 ? "\n  " : "") << "{0x" << std::hex << ranges[i].first << ", 0x" << ranges[i].second
          << std::dec << "},";
    }
    index += "  {\"" + std::string(name) + "\", \"" + long_name + "\", " + std::to_string(at) + ", " +
             std::to_string(ranges.size()) + "},\n";
    at += ranges.size();
  }
  out << "\n};\n\nconst UnicodeClassRanges kUnicodeClasses[] = {\n" << index << "};\n"
      << "const std::size_t kUnicodeClassCount = " << std::size(kClasses) << ";\n\n}  // namespace ploven::regex::detail\n";

  ploven::generator::write_file(out_file, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return ploven::generator::main_with_two_paths(argc, argv, "make_unicode_classes",
                                                "<Unicode data package dir> <output .cpp>", run);
}
