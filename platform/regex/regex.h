#pragma once
// Regular expressions over UTF-8 text, on Oniguruma (Ruby syntax, Unicode properties). A compiled
// expression is immutable; matching it from several threads at once is safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace ploven::regex {

/// One compiled expression.
class Regex {
 public:
  /// Compiles `pattern`; throws std::invalid_argument with the library's message when it does not compile.
  /// A `retry_limit` bounds the backtracking of each match `search` tries (for patterns that come from
  /// outside): a search that passes it throws RetryLimitExceeded. Zero means the library's default.
  explicit Regex(std::string_view pattern, std::uint64_t retry_limit = 0);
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

  /// Thrown by `search` when the expression backtracked more than its retry limit allows.
  struct RetryLimitExceeded : std::runtime_error {
    RetryLimitExceeded() : std::runtime_error("regular expression match limit exceeded") {}
  };

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
  std::uint64_t retry_limit_ = 0;
};

}  // namespace ploven::regex
