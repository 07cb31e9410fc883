/*
 * Decodes the server-sent events of one streamed Anthropic reply. The data of an event is parsed
 * by its "type" tag into a variant of small records, and on_event then visits that variant to
 * produce at most one chunk. Text and thinking are passed on as they arrive, whereas a tool call
 * is gathered in `open_` from its start event through its input fragments and released when its
 * block stops. A second piece of state remembers whether a stop reason was already sent, so that
 * the end of the message does not add another. Events must therefore be fed in order to the same
 * decoder.
 */
#include "llm/providers/anthropic/anthropic_format.h"

#include <type_traits>
#include <utility>

#include "llm/providers/hosted/sse.h"
#include "platform/codec/text.h"
#include "platform/error/error.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

using codec::Json;

// ---- stream events ----

namespace {

namespace event {
struct MessageStartPayload {
  std::optional<std::string> model;
  std::optional<AnthropicUsage> usage;
};
struct TextStart {
  std::string text;
};
// Carries no input: the arguments follow as InputJsonDelta fragments.
struct ToolUseStart {
  std::string id;
  std::string name;
};
struct ThinkingStart {
  std::string thinking;
};
struct RedactedThinkingStart {
  std::string data;
};
// The opening of a content block. The alternatives stand in the same order as kBlockStartNames.
struct BlockStart {
  std::variant<TextStart, ToolUseStart, ThinkingStart, RedactedThinkingStart> value;
};
struct TextDelta {
  std::string text;
};
// A piece of a tool call's input. It may be cut anywhere, so one piece need not be valid JSON by
// itself.
struct InputJsonDelta {
  std::string partial_json;
};
struct ThinkingDelta {
  std::string thinking;
};
// Listed so that a signature event is recognised when it arrives; it yields no chunk.
struct SignatureDelta {
  std::string signature;
};
// One increment of an open block. The alternatives stand in the same order as kBlockDeltaNames.
struct BlockDelta {
  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta> value;
};
// The stop reason is optional, and only an event that has one produces a finish chunk.
struct MessageDeltaPayload {
  std::optional<std::string> stop_reason;
};
struct MessageDeltaUsage {
  std::uint32_t output_tokens = 0;
};
struct ErrorPayload {
  std::string message;
};

struct MessageStart {
  MessageStartPayload message;
};
struct ContentBlockStart {
  std::uint32_t index = 0;
  BlockStart content_block;
};
struct ContentBlockDelta {
  std::uint32_t index = 0;
  BlockDelta delta;
};
struct ContentBlockStop {
  std::uint32_t index = 0;
};
struct MessageDelta {
  MessageDeltaPayload delta;
  std::optional<MessageDeltaUsage> usage;
};
// Records without fields: for this event and the next, the tag alone is the whole message.
struct MessageStop {};
struct Ping {};
// A failure reported by the service inside the stream, after the HTTP status has already been
// accepted. on_event turns it into an exception.
struct Error {
  ErrorPayload error;
};
// A whole event. A default-constructed one holds MessageStart, the first alternative, so it must
// be filled by a successful read before it is visited.
struct StreamEvent {
  std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta, MessageStop, Ping, Error>
      value;
};

using codec::field;
using codec::Presence;
using codec::record;

// These overloads describe how each record is read. They sit in the namespace of their types,
// where argument-dependent lookup through std::type_identity can find them. Each description is a
// function-local static, built on first use and then shared by reference. A field marked Defaulted
// may be missing from the JSON; the others are required.
const auto& record_spec(std::type_identity<MessageStartPayload>) {
  static const auto spec = record<MessageStartPayload>(
      "struct MessageStartPayload", field("model", &MessageStartPayload::model, Presence::Defaulted),
      field("usage", &MessageStartPayload::usage, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<TextStart>) {
  static const auto spec =
      record<TextStart>("struct variant ContentBlockStartPayload::Text", field("text", &TextStart::text));
  return spec;
}
const auto& record_spec(std::type_identity<ToolUseStart>) {
  static const auto spec = record<ToolUseStart>("struct variant ContentBlockStartPayload::ToolUse",
                                                field("id", &ToolUseStart::id), field("name", &ToolUseStart::name));
  return spec;
}
// The opening text may be absent, in which case it stays empty and on_event sends no chunk for it.
const auto& record_spec(std::type_identity<ThinkingStart>) {
  static const auto spec = record<ThinkingStart>("struct variant ContentBlockStartPayload::Thinking",
                                                 field("thinking", &ThinkingStart::thinking, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<RedactedThinkingStart>) {
  static const auto spec = record<RedactedThinkingStart>("struct variant ContentBlockStartPayload::RedactedThinking",
                                                         field("data", &RedactedThinkingStart::data, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<TextDelta>) {
  static const auto spec =
      record<TextDelta>("struct variant ContentBlockDeltaPayload::TextDelta", field("text", &TextDelta::text));
  return spec;
}
const auto& record_spec(std::type_identity<InputJsonDelta>) {
  static const auto spec = record<InputJsonDelta>("struct variant ContentBlockDeltaPayload::InputJsonDelta",
                                                  field("partial_json", &InputJsonDelta::partial_json));
  return spec;
}
const auto& record_spec(std::type_identity<ThinkingDelta>) {
  static const auto spec = record<ThinkingDelta>("struct variant ContentBlockDeltaPayload::ThinkingDelta",
                                                 field("thinking", &ThinkingDelta::thinking));
  return spec;
}
const auto& record_spec(std::type_identity<SignatureDelta>) {
  static const auto spec = record<SignatureDelta>("struct variant ContentBlockDeltaPayload::SignatureDelta",
                                                  field("signature", &SignatureDelta::signature));
  return spec;
}
const auto& record_spec(std::type_identity<MessageDeltaPayload>) {
  static const auto spec = record<MessageDeltaPayload>(
      "struct MessageDeltaPayload", field("stop_reason", &MessageDeltaPayload::stop_reason, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<MessageDeltaUsage>) {
  static const auto spec =
      record<MessageDeltaUsage>("struct MessageDeltaUsage", field("output_tokens", &MessageDeltaUsage::output_tokens));
  return spec;
}
const auto& record_spec(std::type_identity<ErrorPayload>) {
  static const auto spec = record<ErrorPayload>("struct StreamErrorPayload", field("message", &ErrorPayload::message));
  return spec;
}
const auto& record_spec(std::type_identity<MessageStart>) {
  static const auto spec =
      record<MessageStart>("struct variant StreamEvent::MessageStart", field("message", &MessageStart::message));
  return spec;
}
const auto& record_spec(std::type_identity<ContentBlockStart>) {
  static const auto spec =
      record<ContentBlockStart>("struct variant StreamEvent::ContentBlockStart", field("index", &ContentBlockStart::index),
                                field("content_block", &ContentBlockStart::content_block));
  return spec;
}
const auto& record_spec(std::type_identity<ContentBlockDelta>) {
  static const auto spec =
      record<ContentBlockDelta>("struct variant StreamEvent::ContentBlockDelta", field("index", &ContentBlockDelta::index),
                                field("delta", &ContentBlockDelta::delta));
  return spec;
}
const auto& record_spec(std::type_identity<ContentBlockStop>) {
  static const auto spec =
      record<ContentBlockStop>("struct variant StreamEvent::ContentBlockStop", field("index", &ContentBlockStop::index));
  return spec;
}
const auto& record_spec(std::type_identity<MessageDelta>) {
  static const auto spec =
      record<MessageDelta>("struct variant StreamEvent::MessageDelta", field("delta", &MessageDelta::delta),
                           field("usage", &MessageDelta::usage, Presence::Defaulted));
  return spec;
}
const auto& record_spec(std::type_identity<MessageStop>) {
  static const auto spec = record<MessageStop>("struct variant StreamEvent::MessageStop");
  return spec;
}
const auto& record_spec(std::type_identity<Ping>) {
  static const auto spec = record<Ping>("struct variant StreamEvent::Ping");
  return spec;
}
const auto& record_spec(std::type_identity<Error>) {
  static const auto spec = record<Error>("struct variant StreamEvent::Error", field("error", &Error::error));
  return spec;
}

// The order must match the alternatives of BlockStart: the names are plain strings, and nothing
// else here pairs a name with its type. When adding a block kind, extend both at the same
// position.
constexpr std::array<std::string_view, 4> kBlockStartNames = {"text", "tool_use", "thinking", "redacted_thinking"};
constexpr codec::TagSpec kBlockStartTag{"internally tagged enum ContentBlockStartPayload", "type", kBlockStartNames};
constexpr std::array<std::string_view, 4> kBlockDeltaNames = {"text_delta", "input_json_delta", "thinking_delta",
                                                              "signature_delta"};
constexpr codec::TagSpec kBlockDeltaTag{"internally tagged enum ContentBlockDeltaPayload", "type", kBlockDeltaNames};
// Paired by position with the alternatives of StreamEvent, in the same way as the two lists above.
constexpr std::array<std::string_view, 8> kEventNames = {"message_start",       "content_block_start",
                                                         "content_block_delta", "content_block_stop",
                                                         "message_delta",       "message_stop",
                                                         "ping",                "error"};
constexpr codec::TagSpec kEventTag{"internally tagged enum StreamEvent", "type", kEventNames};

// These three overloads let a tagged union be read as a nested value: a StreamEvent holding a
// content_block_start reads its block through this one, which picks the alternative by the inner
// "type".
template <class Source>
void read_into(Source& in, BlockStart& out) {
  codec::read_union(in, out.value, kBlockStartTag);
}
template <class Source>
void read_into(Source& in, BlockDelta& out) {
  codec::read_union(in, out.value, kBlockDeltaTag);
}
template <class Source>
void read_into(Source& in, StreamEvent& out) {
  codec::read_union(in, out.value, kEventTag);
}
}  // namespace event

// Each of these three helpers fills a single field, so a chunk tells its reader by the field that
// is set whether it carries an ending, text or reasoning.
StreamChunk finish_chunk(std::string reason) {
  StreamChunk chunk;
  chunk.finish_reason = std::move(reason);
  return chunk;
}

StreamChunk delta_chunk(std::string text) {
  StreamChunk chunk;
  chunk.delta = std::move(text);
  return chunk;
}

StreamChunk reasoning_chunk(std::string text) {
  StreamChunk chunk;
  chunk.reasoning_delta = std::move(text);
  return chunk;
}

// Marked noreturn so that the visitor's error branch, which has a return type to satisfy, can end
// with this call.
[[noreturn]] void stream_error(std::string message) {
  throw ServiceError::completion(CompletionErrorKind::stream(std::move(message)));
}

// The arguments of a finished tool_use block: its fragments read as one JSON document, or null.
Json tool_arguments(std::string_view fragments) {
  try {
    // Parsed only once the block has stopped, because the fragments form a document only when
    // joined. A parse failure does not end the stream: the call is still delivered, with null
    // arguments.
    return codec::parse_json(fragments);
  } catch (const codec::JsonError&) {
    return Json();
  }
}

}  // namespace

std::optional<StreamChunk> AnthropicStreamDecoder::on_event(std::string_view /*event*/, std::string_view data) {
  const std::string_view payload = codec::trim_unicode_whitespace(data);
  // Blank data is not an error; it is skipped before the parser could reject it.
  if (payload.empty()) return std::nullopt;
  event::StreamEvent parsed;
  try {
    // Parsing finishes before any member is touched, so a malformed event leaves the open tool
    // calls and the stop flag as they were, and the next event can be handled normally.
    parsed = codec::read_json_text<event::StreamEvent>(payload);
  } catch (const codec::JsonError& e) {
    // Logged with the payload as well as thrown, since the exception carries only the reader's
    // message.
    PLOVEN_EVENT(tracing::Level::Warn, kAnthropicTarget, "failed to parse Anthropic SSE event", {"error", e.what()},
                 {"data", payload});
    stream_error(std::string("failed to parse SSE event: ") + e.what());
  }

  return std::visit(
      [&](auto& ev) -> std::optional<StreamChunk> {
        using E = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<E, event::MessageStart>) {
          // Cleared at the start of a message, so that a stop reason from an earlier one cannot
          // suppress this one's ending.
          stop_reason_given_ = false;
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, event::ContentBlockStart>) {
          auto& block = ev.content_block.value;
          if (auto* tool = std::get_if<event::ToolUseStart>(&block)) {
            // Nothing is sent yet: the id and name wait here, with empty arguments, until the
            // block stops.
            open_.push_back(PendingToolUse{std::move(tool->id), std::move(tool->name), {}});
          } else if (auto* thinking = std::get_if<event::ThinkingStart>(&block)) {
            if (!thinking->thinking.empty()) return reasoning_chunk(std::move(thinking->thinking));
          } else if (std::holds_alternative<event::RedactedThinkingStart>(block)) {
            // A visible placeholder stands in for the reasoning; the block's data is not
            // forwarded.
            return reasoning_chunk("[redacted]");
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, event::ContentBlockDelta>) {
          auto& delta = ev.delta.value;
          if (auto* text = std::get_if<event::TextDelta>(&delta)) return delta_chunk(std::move(text->text));
          if (auto* thinking = std::get_if<event::ThinkingDelta>(&delta)) return reasoning_chunk(std::move(thinking->thinking));
          if (auto* fragment = std::get_if<event::InputJsonDelta>(&delta)) {
            // Fragments join the tool call opened last, which relies on blocks arriving one after
            // another, each stopped before the next begins. The pieces {"city": and "Oslo"} add up
            // to {"city":"Oslo"}. With no call open, a fragment is ignored.
            if (!open_.empty()) open_.back().arguments += fragment->partial_json;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, event::ContentBlockStop>) {
          // Text and thinking blocks also send a stop but put nothing in `open_`, so with no tool
          // call pending there is nothing to release.
          if (open_.empty()) return std::nullopt;
          // Moved out before pop_back destroys the element; the chunk is then built from this
          // local value.
          PendingToolUse done = std::move(open_.back());
          open_.pop_back();
          StreamChunk chunk;
          chunk.tool_calls.push_back(ToolCall{std::move(done.id), std::move(done.name), tool_arguments(done.arguments)});
          return chunk;
        } else if constexpr (std::is_same_v<E, event::MessageDelta>) {
          if (!ev.delta.stop_reason) return std::nullopt;
          // Remembered for message_stop, which normally follows and would otherwise send a second
          // finish chunk.
          stop_reason_given_ = true;
          return finish_chunk(std::move(*ev.delta.stop_reason));
        } else if constexpr (std::is_same_v<E, event::MessageStop>) {
          // The message's own stop reason ("tool_use", "max_tokens", ...) stays the last one given.
          if (stop_reason_given_) return std::nullopt;
          // Reached when the message ended without stating a reason, so the reader still gets
          // exactly one ending for it.
          return finish_chunk("end_turn");
        } else if constexpr (std::is_same_v<E, event::Ping>) {
          return std::nullopt;
        } else {
          // The last alternative, Error: the service's message passes through cut_raw_body and is
          // thrown. No member changes, so the decoder's state is the same as before the event.
          stream_error(cut_raw_body(std::move(ev.error.message)));
        }
      },
      parsed.value);
}

}  // namespace ploven::llm::providers
