#pragma once
// The Unicode character classes of regular expressions at the version of the pinned Unicode data package
// (16.0, the token counter's reference version), generated at build time. Oniguruma's own tables are
// older (6.9.8 knows Unicode 14.0), so a character assigned since is no letter or symbol to it; patterns
// compiled with their classes spelled out from these ranges, the token counter's and those of
// tokenizer.json files alike, classify every character by one version. Static data; thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ploven::regex {

/// The code points [first, end).
struct CodePointRange {
  std::uint32_t first;
  std::uint32_t end;
};

/// The sorted ranges of a general category ("L", "Letter", "so", "Other_Symbol"; names compare ignoring
/// case, spaces, underscores and hyphens), of "White_Space", "Alphabetic", or "Word" (what Oniguruma's \w
/// matches: Alphabetic, marks, decimal digits, connector punctuation, and U+00B2, U+00B3, U+00B9 and
/// U+00BC to U+00BE); empty for a name the tables do not have.
std::span<const CodePointRange> unicode_class(std::string_view name);

/// `pattern` with each \p{..}, \P{..} and \p{^..} that names a class of `unicode_class`, and each \s, \w,
/// \d and their complements \S, \W, \D (White_Space, Word, Nd), spelled out as a bracket expression of the
/// class's code point ranges; the rest of the pattern, other
/// property names included, stays as it is. Inside a bracket expression the class becomes a nested one,
/// which the library joins with its other members.
std::string with_explicit_classes(std::string_view pattern);

namespace detail {
struct UnicodeClassRanges {
  const char* short_name;  // "Lu"; White_Space, Alphabetic and Word have only their long names
  const char* long_name;   // "Uppercase_Letter"
  std::uint32_t first;     // the index of its first range in kUnicodeRanges
  std::uint32_t count;     // the number of ranges
};
extern const CodePointRange kUnicodeRanges[];
extern const UnicodeClassRanges kUnicodeClasses[];
extern const std::size_t kUnicodeClassCount;
}  // namespace detail

}  // namespace ploven::regex
