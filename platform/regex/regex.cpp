/*
 * Compiles a UTF-8 pattern with Oniguruma and runs anchored matches or forward searches with the
 * result. The constructor initialises the library before compiling, and both matching methods then
 * use the compiled object it leaves behind.
 */
#include "platform/regex/regex.h"

#include <oniguruma.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace ploven::regex {

namespace {

void initialise_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

struct Regex::Compiled {
  OnigRegex regex = nullptr;
  ~Compiled() {
    if (regex != nullptr) onig_free(regex);
  }
};

Regex::Regex(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  initialise_library();
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int status = onig_new(&compiled_->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                              ONIG_SYNTAX_ONIGURUMA, &info);
  if (status != ONIG_NORMAL) {
    // The destructor of Compiled runs when this throw unwinds; a null pointer leaves it nothing to
    // free.
    compiled_->regex = nullptr;
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, status, &info);
    throw std::invalid_argument(reinterpret_cast<const char*>(message));
  }
}

// Defaulted here, where Compiled is complete, because unique_ptr must be able to delete it. A
// moved-from Regex holds null and must not be matched with.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<std::size_t> Regex::match_at(const unsigned char* text, std::size_t size, std::size_t at) const noexcept {
  const int length = onig_match(compiled_->regex, text, text + size, text + at, nullptr, ONIG_OPTION_NONE);
  // Negative covers library errors as well as a mismatch; search throws on the former. Zero is a
  // valid, empty match.
  if (length < 0) return std::nullopt;
  return static_cast<std::size_t>(length);
}

std::optional<Regex::Match> Regex::search(std::string_view text, std::size_t from) const {
  OnigRegion* region = onig_region_new();
  if (region == nullptr) throw std::bad_alloc();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = begin + text.size();
  const int at = onig_search(compiled_->regex, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
  std::optional<Match> match;
  if (at >= 0) {
    // Register 0 is the whole match. In "xab", a(b) gives 1, 3, 2, 3; ab has no group, so the
    // whole range repeats as 1, 3, 1, 3.
    match = Match{static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0]),
                  static_cast<std::size_t>(region->num_regs > 1 ? region->beg[1] : region->beg[0]),
                  static_cast<std::size_t>(region->num_regs > 1 ? region->end[1] : region->end[0])};
  }
  // Freed before the throw below, so the error path releases it too.
  onig_region_free(region, 1);
  if (at < 0 && at != ONIG_MISMATCH) throw std::runtime_error("regular expression search failed");
  return match;
}

}  // namespace ploven::regex
