/*
 * Turns body chunks into events in two stages. `feed` decodes bytes into `text_`, holding an
 * unfinished character in `carry_`; `next` then consumes `text_` line by line, keeping the event
 * name and id between calls. Callers drain `next` until it returns nothing, then feed again.
 */
#include "llm/providers/hosted/sse.h"

#include <cstring>

#include "platform/codec/text.h"

namespace ploven::llm::providers {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of an incomplete character at the end of `bytes` that later bytes could still complete.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t size = bytes.size();
  // A UTF-8 character has at most four bytes, so an unfinished one leaves at most three. For "A"
  // E2 82 the loop skips 82, stops at E2 and returns 2.
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[size - back]);
    if (is_continuation(byte)) continue;
    if (byte < 0xC0) return 0;
    const auto fault = codec::find_utf8_fault(bytes.substr(size - back));
    return fault && fault->valid_up_to == 0 && fault->error_length == 0 ? back : 0;
  }
  return 0;
}

}  // namespace

SseLineTooLong::SseLineTooLong(std::size_t limit)
    : ploven::Error("server-sent event line longer than " + std::to_string(limit) + " bytes") {}

void SseReader::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!carry_.empty()) {
    // Moved out first because `append_text` assigns `carry_` while still reading the bytes it was
    // given.
    std::string joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    append_text(joined);
    return;
  }
  append_text(bytes);
}

void SseReader::append_text(std::string_view bytes) {
  compact();
  if (codec::is_valid_utf8(bytes)) {
    text_.append(bytes);
    return;
  }
  // Only the tail is held back; faults before it can't be mended by later bytes and are replaced
  // at once.
  const std::size_t held = incomplete_tail(bytes);
  const std::string_view whole = bytes.substr(0, bytes.size() - held);
  if (codec::is_valid_utf8(whole)) {
    text_.append(whole);
  } else {
    text_ += codec::utf8_lossy(whole);
  }
  carry_.assign(bytes.substr(bytes.size() - held));
}

void SseReader::compact() {
  // Consumed text is dropped only once it outweighs what remains, so each byte moves O(1) times.
  if (pos_ == 0 || pos_ < text_.size() - pos_) return;
  text_.erase(0, pos_);
  // `scanned_` is never below `pos_`, so this can't wrap.
  scanned_ -= pos_;
  pos_ = 0;
}

std::optional<SseEvent> SseReader::next() {
  for (;;) {
    const char* data = text_.data();
    const void* found = scanned_ < text_.size() ? std::memchr(data + scanned_, '\n', text_.size() - scanned_) : nullptr;
    if (found == nullptr) {
      // Remembers the searched part, so a long line arriving in many chunks is not rescanned from
      // its start.
      scanned_ = text_.size();
      const std::size_t pending = text_.size() - pos_;
      if (skipping_) {
        pos_ = scanned_ = text_.size();
        return std::nullopt;
      }
      if (pending > max_line_) {
        pos_ = scanned_ = text_.size();
        // Set before the throw, so the next call discards the rest of the line up to its line feed
        // instead of parsing it.
        skipping_ = true;
        throw SseLineTooLong(max_line_);
      }
      return std::nullopt;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    const std::string_view raw(data + pos_, lf - pos_);
    pos_ = scanned_ = lf + 1;
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    const std::string_view line = codec::trim_unicode_whitespace(raw);
    if (line.empty()) {
      event_.clear();
      continue;
    }
    if (line.front() == ':') continue;
    // The line is already trimmed, so "data: " with nothing after it has become "data:" and yields
    // no event.
    if (line.starts_with("data: ")) {
      return SseEvent{event_, std::string(codec::trim_unicode_whitespace(line.substr(6))), id_};
    }
    if (line.starts_with("event:")) {
      event_ = codec::trim_unicode_whitespace(line.substr(6));
    } else if (line.starts_with("id:")) {
      id_ = std::string(codec::trim_unicode_whitespace(line.substr(3)));
    }
  }
}

std::vector<SseEvent> SseReader::feed_events(std::string_view bytes) {
  feed(bytes);
  std::vector<SseEvent> events;
  while (auto event = next()) events.push_back(std::move(*event));
  return events;
}

}  // namespace ploven::llm::providers
