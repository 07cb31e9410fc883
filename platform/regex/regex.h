#pragma once
// Regular expressions over UTF-8 text, on Oniguruma (Ruby syntax, Unicode properties). A compiled
// expression is immutable; matching it from several threads at once is safe.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace ploven::regex {

/// One compiled expression.
class Regex {
 public:
  /// Compiles `pattern`; throws std::invalid_argument with the library's message when it does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  /// Length of the match anchored at `text + at`, or nullopt. Look-arounds see the whole [text, text + size).
  std::optional<std::size_t> match_at(const unsigned char* text, std::size_t size, std::size_t at) const noexcept;

  /// A match found by `search`: the whole match and its first capture group, as byte ranges.
  struct Match {
    std::size_t begin;
    std::size_t end;
    std::size_t group_begin;
    std::size_t group_end;
  };
  /// The leftmost match at or after `from`.
  std::optional<Match> search(std::string_view text, std::size_t from) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace ploven::regex
