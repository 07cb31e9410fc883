/*
 * Bytes enter through `feed`, which holds back a split character and appends the rest to a text
 * buffer; `next` cuts that buffer at blank lines and hands the lines to `from_line` until one
 * yields a chunk. Both sides share the buffer and the done flag: once a final chunk, an error or
 * an overlong event sets it, `feed` drops its input and `next` returns nothing. `finish` belongs
 * after the last `feed`, before the remaining chunks are drawn.
 */
#include "llm/providers/fal/fal_stream.h"

#include "platform/error/error.h"
#include "platform/codec/json.h"
#include "platform/codec/text.h"

namespace ploven::llm::providers {
namespace {

/// How many bytes at the end of `bytes` start a UTF-8 character that is not complete yet.
std::size_t incomplete_tail(std::string_view bytes) {
  // A UTF-8 character has at most four bytes, so an incomplete one has at most three of them here.
  const std::size_t look = bytes.size() < 3 ? bytes.size() : 3;
  for (std::size_t back = 1; back <= look; ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // With E2 82 at the end, `back` is 2 and `need` is 3, so 2 bytes are held back; once AC
    // follows, `back` is 3 and nothing is.
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

void FalPromptStreamParser::feed(std::string_view bytes) {
  if (done_) return;
  // The held-back bytes go in front of the new ones, so that a split character is whole again
  // before it is decoded.
  std::string data = std::move(carry_);
  carry_.clear();
  data.append(bytes);
  const std::size_t tail = incomplete_tail(data);
  carry_.assign(data, data.size() - tail, tail);
  data.resize(data.size() - tail);
  buffer_.append(codec::utf8_lossy(data));
}

void FalPromptStreamParser::finish() {
  if (!carry_.empty() && !done_) buffer_.append(codec::utf8_lossy(carry_));
  carry_.clear();
}

std::optional<StreamChunk> FalPromptStreamParser::next() {
  while (!done_) {
    const auto end = buffer_.find("\n\n");
    if (end == std::string::npos) {
      if (buffer_.size() > kMaxEvent) {
        done_ = true;
        buffer_.clear();
        throw ServiceError::request("fal sse read: event longer than " + std::to_string(kMaxEvent) + " bytes");
      }
      return std::nullopt;
    }
    const std::string event = buffer_.substr(0, end);
    // The event leaves the buffer before its lines are read, so a later call starts at the
    // following event even if a line throws.
    buffer_.erase(0, end + 2);
    std::string_view rest = event;
    while (true) {
      const auto newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto chunk = from_line(line)) return chunk;
      if (done_) return std::nullopt;
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline + 1);
    }
  }
  return std::nullopt;
}

std::optional<StreamChunk> FalPromptStreamParser::from_line(std::string_view line) {
  std::string_view payload;
  if (line.starts_with("data: ")) {
    payload = line.substr(6);
  } else if (line.starts_with("data:")) {
    payload = line.substr(5);
  } else {
    return std::nullopt;
  }
  payload = codec::trim_ascii_whitespace(payload);
  if (payload.empty() || payload == "[DONE]") return std::nullopt;
  codec::Json value;
  try {
    value = codec::parse_json(payload);
  } catch (const codec::JsonError&) {
    return std::nullopt;
  }
  if (!value.is_object() || value.as_object().empty()) return std::nullopt;
  const auto& object = value.as_object();
  if (const auto* error = object.find("error"); error != nullptr && error->is_string()) {
    // The state is set before the throw; otherwise a later call could go on reading events after
    // the error.
    done_ = true;
    buffer_.clear();
    throw ServiceError::request("fal: " + error->as_string());
  }
  const auto* output_member = object.find("output");
  const std::string empty;
  const std::string& output = output_member != nullptr && output_member->is_string() ? output_member->as_string() : empty;
  const auto* partial_member = object.find("partial");
  // A missing or non-boolean "partial" counts as true: the stream ends on an explicit false.
  const bool partial = partial_member == nullptr || !partial_member->is_bool() || partial_member->as_bool();
  StreamChunk chunk;
  // After "Hel", `emitted_` is 3; "Hello" then gives the delta "lo" and sets it to 5. It counts
  // bytes of the raw output, not of the repaired delta.
  if (emitted_ < output.size()) {
    // A cut that falls inside a character (an output that does not extend the text delivered) is
    // delivered with U+FFFD in place of the broken bytes.
    chunk.delta = codec::utf8_lossy(std::string_view(output).substr(emitted_));
    emitted_ = output.size();
  } else if (partial) {
    return std::nullopt;
  }
  if (!partial) {
    done_ = true;
    buffer_.clear();
    chunk.finish_reason = "stop";
  }
  return chunk;
}

}  // namespace ploven::llm::providers
