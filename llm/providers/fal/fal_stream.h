#pragma once
// The event stream of fal's prompt-string endpoints ("{path}/stream"): events cut at a blank line, each
// "data:" line a JSON object whose "output" is the whole text so far; deltas are cut from it by the
// count of bytes already delivered. A pure parser over the body's byte chunks; the provider feeds it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/types/response.h"

namespace ploven::llm::providers {

/// Not thread-safe: one consumer drives it.
class FalPromptStreamParser {
 public:
  /// The longest event kept while its end is awaited.
  static constexpr std::size_t kMaxEvent = std::size_t{64} << 20;

  /// Appends one chunk of the body (split anywhere, inside a UTF-8 character too). After the final event
  /// the bytes are dropped.
  void feed(std::string_view bytes);
  /// The body has ended: a character left incomplete becomes U+FFFD.
  void finish();
  /// The next chunk from the complete events received so far, or nothing. An "error" event, or an event
  /// that outgrows `kMaxEvent`, is thrown once as ServiceError::Request; nothing follows it.
  std::optional<StreamChunk> next();
  /// A final chunk or an error was delivered.
  bool done() const noexcept { return done_; }

 private:
  std::optional<StreamChunk> from_line(std::string_view line);

  std::string buffer_;
  std::string carry_;  // the start of a UTF-8 character whose other bytes have not arrived
  std::size_t emitted_ = 0;
  bool done_ = false;
};

}  // namespace ploven::llm::providers
