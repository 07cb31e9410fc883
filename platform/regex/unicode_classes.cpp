/*
 * Looks up Unicode classes by loosely compared name in static tables, and rewrites patterns so
 * that class escapes become explicit code point ranges. The rewriter makes one left-to-right pass:
 * each escape is either replaced through the lookup or copied unchanged.
 */
#include "platform/regex/unicode_classes.h"

#include <cstdio>

namespace ploven::regex {

namespace {

// Names compare as the library compares them: ignoring case, spaces, underscores and hyphens.
std::string loose(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == ' ' || c == '_' || c == '-') continue;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

const detail::UnicodeClassRanges* find_class(std::string_view name) {
  const std::string wanted = loose(name);
  for (std::size_t i = 0; i < detail::kUnicodeClassCount; ++i) {
    const detail::UnicodeClassRanges& c = detail::kUnicodeClasses[i];
    if (loose(c.short_name) == wanted || loose(c.long_name) == wanted) return &c;
  }
  return nullptr;
}

// The class as a bracket expression.
std::string bracket(const detail::UnicodeClassRanges& c, bool negated) {
  std::string out = negated ? "[^" : "[";
  char buffer[32];
  // Table ranges exclude their end while bracket ranges include it: [0x41, 0x5B) is written
  // \x{41}-\x{5A}, and the single-point [0xAA, 0xAB) is written \x{AA}.
  for (const CodePointRange& range : std::span(detail::kUnicodeRanges + c.first, c.count)) {
    if (range.end - range.first == 1) {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}", range.first);
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", range.first, range.end - 1);
    }
    out += buffer;
  }
  return out + "]";
}

}  // namespace

std::span<const CodePointRange> unicode_class(std::string_view name) {
  const detail::UnicodeClassRanges* c = find_class(name);
  if (c == nullptr) return {};
  return {detail::kUnicodeRanges + c->first, c->count};
}

std::string with_explicit_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone backslash at the end of the pattern is copied too, leaving its handling to the
    // library.
    if (pattern[i] != '\\' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char next = pattern[i + 1];
    // The library's own shorthands: \s, \w and \d, and their complements.
    const char* shorthand = next == 's' || next == 'S'   ? "White_Space"
                            : next == 'w' || next == 'W' ? "Word"
                            : next == 'd' || next == 'D' ? "Nd"
                                                         : nullptr;
    if (shorthand != nullptr) {
      // The lookup is dereferenced unchecked, so the tables must contain White_Space, Word and Nd.
      // An upper-case letter selects the complement.
      out += bracket(*find_class(shorthand), next >= 'A' && next <= 'Z');
      ++i;
      continue;
    }
    if ((next == 'p' || next == 'P') && i + 2 < pattern.size() && pattern[i + 2] == '{') {
      const std::size_t close = pattern.find('}', i + 3);
      if (close != std::string_view::npos) {
        std::string_view name = pattern.substr(i + 3, close - i - 3);
        bool negated = next == 'P';
        if (name.starts_with('^')) {
          // The two negations cancel: \P{^Lu} comes out as the plain class, \p{^Lu} as the negated
          // one.
          negated = !negated;
          name.remove_prefix(1);
        }
        if (const detail::UnicodeClassRanges* c = find_class(name)) {
          out += bracket(*c, negated);
          // The loop's increment then steps past the closing brace.
          i = close;
          continue;
        }
      }
    }
    // Any other escape, with the character it escapes, as it stands.
    out += pattern[i];
    // Both characters are consumed together, so in \\d the second backslash cannot start a \d
    // escape. For an unknown property name only \p is copied here; the braces and name follow as
    // ordinary characters.
    out += next;
    ++i;
  }
  return out;
}

}  // namespace ploven::regex
