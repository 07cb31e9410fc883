// The Python classes of streamed completions: `StreamChunk` (one chunk, with its dict form), and the two
// plain event records `StreamChunkEvent` and `StreamCompleteEvent`.

#include "llm/types/response_codec.h"
#include "python/types/classes.h"
#include "python/types/record_writer.h"

namespace ploven::py {

namespace {

using llm::StreamChunk;

// Describes the library's own chunk type directly, with no wrapper struct: the attributes are
// member pointers into llm::StreamChunk, so renaming or retyping a member there has to be followed
// here.
const RecordClass<StreamChunk>& stream_chunk_class() {
  using C = StreamChunk;
  // Designated initialisers must follow the order in which RecordClass declares its members, so a
  // new entry cannot be put just anywhere. The repr lists the text delta and the finish reason and
  // leaves the other attributes out.
  static const RecordClass<C> c{
      .name = "StreamChunk",
      .doc = "One chunk of a streaming completion response: a text delta plus any tool calls, reasoning\n"
             "deltas, citations or artifacts that landed in the chunk; the finish reason is set on the\n"
             "terminal chunk.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&C::delta>("delta", "Incremental text content from this chunk, if any.").or_default("None"),
                 list_attr<&C::tool_calls>("tool_calls", "Tool invocations completed in this chunk.").or_default("None"),
                 attr<&C::finish_reason>("finish_reason", "Finish reason on the terminal chunk.").or_default("None"),
                 attr<&C::reasoning_delta>("reasoning_delta",
                                           "Reasoning text delta (Anthropic thinking, R1 reasoning_content, o-series).")
                     .or_default("None"),
                 attr<&C::citations>("citations", "Citations completed in this chunk.").read_only(),
                 attr<&C::artifacts>("artifacts", "Artifacts completed in this chunk.").read_only()},
      .repr = {repr_of<&C::delta>("delta"), repr_of<&C::finish_reason>("finish_reason")},
  };
  return c;
}

/// A workflow-side record of one streamed chunk.
struct ChunkEvent {
  // Neither the delta nor the model is optional, and neither gets a default below; an absent
  // finish reason is the one gap this record can express.
  std::string delta;
  std::string model;
  std::optional<std::string> finish_reason;
};

const RecordClass<ChunkEvent>& chunk_event_class() {
  // The repr puts the model first, although the delta is the first attribute. The order of .repr
  // is independent of the order of .fields.
  static const RecordClass<ChunkEvent> c{
      .name = "StreamChunkEvent",
      .doc = "The workflow event emitted for each incremental chunk of a streaming completion. Steps that\n"
             "bridge model streaming into the workflow event stream publish one per chunk, so that\n"
             "consumers can follow the progress.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&ChunkEvent::delta>("delta", "The incremental text content from this chunk."),
                 attr<&ChunkEvent::model>("model", "The model that produced this chunk."),
                 attr<&ChunkEvent::finish_reason>("finish_reason", "Finish reason set on the final chunk, if applicable.")
                     .or_default("None")},
      .repr = {repr_of<&ChunkEvent::model>("model"), repr_of<&ChunkEvent::delta>("delta")},
  };
  return c;
}

/// A workflow-side record of a finished stream.
struct CompleteEvent {
  // Holds the whole response, which can be long; the repr therefore goes through
  // append_text_length and prints a size in its place.
  std::string full_text;
  std::string model;
  // Empty means that no usage was given, which differs from a usage whose counters are zero.
  std::optional<llm::TokenUsage> usage;
};

// Appends to the text built so far instead of returning a string, as the repr table expects of a
// custom entry. size() counts bytes and not characters: "abc" adds 3, while a UTF-8 "é" adds 2.
void append_text_length(std::string& out, const CompleteEvent& event) { out += std::to_string(event.full_text.size()); }

const RecordClass<CompleteEvent>& complete_event_class() {
  // The full_text_len entry pairs a label with a function, where the model entry is made from a
  // member pointer. The label is not an attribute: Python code reads full_text and takes its
  // length itself.
  static const RecordClass<CompleteEvent> c{
      .name = "StreamCompleteEvent",
      .doc = "The workflow event emitted once a streaming completion has finished, carrying the\n"
             "concatenated full text, optional usage and the model id.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&CompleteEvent::full_text>("full_text", "The full concatenated text of the streamed response."),
                 attr<&CompleteEvent::model>("model", "The model that produced the response."),
                 attr<&CompleteEvent::usage>("usage", "Token usage statistics, if reported by the provider.")
                     .or_default("None")},
      .repr = {repr_of<&CompleteEvent::model>("model"), {"full_text_len", &append_text_length}},
  };
  return c;
}

}  // namespace

// The slot gets the address of a function and not a finished spec. The tables are function-local
// statics, complete whenever they are first asked for, so they do not depend on the order in which
// globals are initialised.
TypeSlot stream_chunk_type(&record_class_spec<StreamChunk, stream_chunk_class>);
TypeSlot stream_chunk_event_type(&record_class_spec<ChunkEvent, chunk_event_class>);
TypeSlot stream_complete_event_type(&record_class_spec<CompleteEvent, complete_event_class>);

// Works from the C++ chunk and needs no StreamChunk instance. The dict does not go through the
// attribute table above, so a change to that table leaves the dict as it is.
Ref stream_chunk_to_dict(const llm::StreamChunk& chunk) { return to_py_value(chunk); }

}  // namespace ploven::py
