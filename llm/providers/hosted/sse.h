#pragma once
// The server-sent-event reader that every streaming provider shares. It takes the body of a streaming
// response as it arrives, in byte chunks split anywhere (inside a line, inside a UTF-8 character), and
// gives back one event per "data: " line:
//  - the body is decoded as UTF-8 once; an incomplete character at the end of a chunk waits for the
//    next chunk, and only truly invalid bytes become U+FFFD;
//  - a line ends at a line feed; it is trimmed of Unicode white space at both ends (so a CR LF ending
//    reads like LF, and a lone CR does not end a line);
//  - "data: " (with the blank) starts an event whose payload is the rest of the line, trimmed; each
//    data line is one event of its own; a "data:" without the blank is ignored;
//  - "event:" names the events that follow until the next blank line; "id:" sets the id carried from
//    then on; comment lines (a leading ":"), blank lines and every other line give nothing;
//  - text after the last line feed when the body ends is never parsed.
// The reader keeps an offset into its buffer rather than moving the rest forward after every line, so a
// large buffer costs linear time. Not thread-safe: one consumer drives it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace ploven::llm::providers {

/// One server-sent event: the payload of one data line and the name and id in force for it.
struct SseEvent {
  /// The value of the last "event:" line since the last blank line; empty when there was none.
  std::string event;
  /// The payload of the data line, trimmed.
  std::string data;
  /// The value of the last "id:" line seen so far, if any.
  std::optional<std::string> id;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

/// A line longer than the reader's bound (the line is dropped and reading resumes after its line feed).
class SseLineTooLong : public ploven::Error {
 public:
  explicit SseLineTooLong(std::size_t limit);
};

class SseReader {
 public:
  /// The longest line kept while its line feed is awaited.
  static constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 20;

  explicit SseReader(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  /// Appends one chunk of the body.
  void feed(std::string_view bytes);
  /// The next event from the complete lines received so far, or nothing until more arrives. Throws
  /// SseLineTooLong once for a line that outgrows the bound; the next call goes on after it.
  std::optional<SseEvent> next();
  /// `feed` followed by every event then complete.
  std::vector<SseEvent> feed_events(std::string_view bytes);

  /// Bytes received and not yet consumed as whole lines (the partial last line, a held-back character).
  std::size_t pending_bytes() const noexcept { return text_.size() - pos_ + carry_.size(); }

 private:
  void append_text(std::string_view bytes);
  void compact();

  std::string text_;        // decoded text; [pos_, end) not yet consumed
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // text_[pos_, scanned_) holds no line feed
  std::string carry_;        // the start of a UTF-8 character whose other bytes have not arrived
  bool skipping_ = false;    // dropping the rest of an over-long line
  std::size_t max_line_;
  std::string event_;
  std::optional<std::string> id_;
};

}  // namespace ploven::llm::providers
