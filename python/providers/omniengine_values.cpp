// The value classes of omniengine inference: `ChatRole`, `InferenceToolCall`, `InferenceChunk`,
// `InferenceResult` and `InferenceUsage`, twins of the llama.cpp ones with reasoning text and tool calls.
// Records are immutable and compare by identity.

#include "local/omniengine/values.h"
#include "python/add_classes.h"
#include "python/method_forms.h"
#include "python/providers/chunk_stream.h"
#include "python/providers/llamacpp_values.h"
#include "python/registry.h"
#include "python/types/record.h"

namespace ploven::py {

namespace {

const EnumSpec& role_spec() {
  // The members come from `chat_role_members()`, so this enum and its llama.cpp twin keep the same
  // names and numbers. The last value is `equals_int`, given by position.
  static const EnumSpec spec{"ChatRole",
                             "Chat message role for omniengine inference inputs.",
                             chat_role_members(),
                             true};
  return spec;
}

}  // namespace

// Has external linkage because the input classes convert their `role` field through this slot.
EnumSlot chat_role_type(&role_spec);
extern TypeSlot inference_tool_call_type;
extern TypeSlot inference_usage_type;

// These converters let the records be used as list elements and arguments. They have to precede
// the field lists below, where `tool_calls` first needs one.
template <>
struct PyConv<local::omniengine::InferenceToolCall>
    : InstanceConv<local::omniengine::InferenceToolCall, inference_tool_call_type, "InferenceToolCall"> {};
extern TypeSlot inference_chunk_type;
template <>
struct PyConv<local::omniengine::InferenceChunk> : InstanceConv<local::omniengine::InferenceChunk, inference_chunk_type, "InferenceChunk"> {};
template <>
struct PyConv<local::omniengine::InferenceUsage> : InstanceConv<local::omniengine::InferenceUsage, inference_usage_type, "InferenceUsage"> {};

namespace {

using local::omniengine::InferenceChunk;
using local::omniengine::InferenceResult;
using local::omniengine::InferenceToolCall;
using local::omniengine::InferenceUsage;

// Leaves out the arguments, which may be long. `debug_quoted` puts the id and the name in quoted
// form.
std::string tool_call_repr(const InferenceToolCall& r) {
  return "InferenceToolCall(id=" + codec::debug_quoted(r.id) + ", name=" + codec::debug_quoted(r.name) + ")";
}
std::string chunk_repr(const InferenceChunk& r) { return inference_chunk_repr("InferenceChunk", r); }
std::string usage_repr(const InferenceUsage& r) { return inference_usage_repr("InferenceUsage", r); }
std::string result_repr(const InferenceResult& r) { return inference_result_repr("InferenceResult", r); }

const RecordClass<InferenceToolCall>& tool_call_class() {
  using R = InferenceToolCall;
  // The arguments stay one JSON string; nothing here parses them, so malformed JSON from a model
  // is passed on unchanged.
  static const auto c = inference_record<R>(
      "InferenceToolCall", "A tool call returned by the omniengine engine.",
      {attr<&R::id>("id", "Provider-assigned call identifier."), attr<&R::name>("name", "Tool function name."),
       attr<&R::arguments>("arguments", "Tool arguments as a JSON string.")},
      &tool_call_repr);
  return c;
}

/// The text fields with the reasoning text and the tool calls between them.
std::vector<FieldDef<InferenceChunk>> omni_chunk_fields() {
  using R = InferenceChunk;
  // Starts from a copy of the shared fields, so the additions do not affect the llama.cpp chunk.
  std::vector<FieldDef<R>> fields = chunk_fields<R>();
  // Inserting at `begin() + 1` needs at least one shared field. With shared fields a and b the
  // order becomes a, `reasoning_delta`, `tool_calls`, b.
  fields.insert(fields.begin() + 1,
                {attr<&R::reasoning_delta>("reasoning_delta", "Incremental reasoning content.").or_default("None"),
                 list_attr<&R::tool_calls>("tool_calls", "Tool calls completed in this chunk.").or_default("None")});
  return fields;
}

const RecordClass<InferenceChunk>& chunk_class() {
  static const auto c = inference_record<InferenceChunk>(
      "InferenceChunk", "A single chunk from streaming omniengine inference.", omni_chunk_fields(), &chunk_repr);
  return c;
}

const RecordClass<InferenceUsage>& usage_class() {
  static const auto c = inference_record<InferenceUsage>(
      "InferenceUsage", "Token usage statistics from a omniengine inference call.", usage_fields<InferenceUsage>(),
      &usage_repr);
  return c;
}

/// The fields both families share, then the reasoning text and the tool calls.
std::vector<FieldDef<InferenceResult>> omni_result_fields() {
  using R = InferenceResult;
  // In contrast to the chunk, the extra fields go at the end, so the shared ones keep their
  // positions.
  std::vector<FieldDef<R>> fields = result_fields<R>();
  fields.push_back(attr<&R::reasoning_content>("reasoning_content",
                                               "Reasoning / chain-of-thought content, if the model exposes it.")
                       .or_default("None"));
  fields.push_back(list_attr<&R::tool_calls>("tool_calls", "Tool calls requested by the model.").or_default("None"));
  return fields;
}

const RecordClass<InferenceResult>& result_class() {
  static const auto c = inference_record<InferenceResult>(
      "InferenceResult", "Result of a single non-streaming omniengine inference call.", omni_result_fields(),
      &result_repr);
  return c;
}

}  // namespace

TypeSlot inference_tool_call_type(&record_class_spec<InferenceToolCall, tool_call_class>);
TypeSlot inference_chunk_type(&record_class_spec<InferenceChunk, chunk_class>);
TypeSlot inference_usage_type(&record_class_spec<InferenceUsage, usage_class>);
TypeSlot inference_result_type(&record_class_spec<InferenceResult, result_class>);

namespace {

/// An omniengine chunk stream: items already made (the engine that would make them is not part of
/// this system; the test hooks build streams from lists).
class ListSource final : public ChunkSource<InferenceChunk> {
 public:
  // Takes over the whole list, so the source does not depend on the caller's vector.
  explicit ListSource(std::vector<std::variant<InferenceChunk, std::string>> items) : items_(std::move(items)) {}
  // A coroutine that reads members through `this`, so the source must outlive the task it returns.
  rt::Task<std::optional<std::variant<InferenceChunk, std::string>>> next() override {
    // At the end the index no longer moves, so further calls keep giving an empty optional. With
    // two items, calls one and two deliver them and the third and later ones report the end.
    if (next_ == items_.size()) co_return std::nullopt;
    // Moves the item out and advances, so each item is delivered once and the source cannot be
    // replayed.
    co_return std::move(items_[next_++]);
  }

 private:
  std::vector<std::variant<InferenceChunk, std::string>> items_;
  // The index of the next item to deliver; it never exceeds the size of the list.
  std::size_t next_ = 0;
};

using OmniStreamClass = ChunkStreamClass<InferenceChunk, inference_chunk_type, exc::OmniengineError>;

const ClassSpec& stream_spec() {
  // The first string is the name of the stream class, the last the name of the element type it
  // yields.
  static const ClassSpec spec = OmniStreamClass::spec(
      "InferenceChunkStream",
      "Async iterator over streamed omniengine inference chunks.\n\n"
      "Implements the ``__aiter__`` / ``__anext__`` protocol, so it is consumed with ``async for``; it\n"
      "yields ``InferenceChunk`` objects and ends with StopAsyncIteration once the engine stream is\n"
      "exhausted.",
      "InferenceChunk");
  return spec;
}

}  // namespace

TypeSlot inference_chunk_stream_type(&stream_spec);

// Converts the complete sequence before the stream exists, so a wrong item fails in this call and
// not later during iteration.
Ref inference_chunk_stream_from_items(PyObject* items) {
  std::vector<std::variant<InferenceChunk, std::string>> values;
  for (const Ref& item : extract_sequence(items, {"inference_chunk_stream", "items"})) {
    // Strings are picked out first, because the other branch accepts `InferenceChunk` objects
    // only. The C++ type given to `emplace_back` then selects the alternative of the variant, and
    // the order of mixed items is kept.
    if (PyUnicode_Check(item.get())) {
      values.emplace_back(extract_string(item.get(), {"inference_chunk_stream", "items"}));
    } else {
      values.emplace_back(PyConv<InferenceChunk>::from_py(item.get(), {"inference_chunk_stream", "items"}));
    }
  }
  // Ownership of the source passes to the stream object.
  return OmniStreamClass::into_py(inference_chunk_stream_type.get(), std::make_unique<ListSource>(std::move(values)));
}

// The enum goes in before the classes. The classes follow in the order of this list, which differs
// from the order of their definitions.
void add_omniengine_value_entries(PyObject* module) {
  module_add_enum(module, chat_role_type);
  module_add_classes(module, {&inference_chunk_type, &inference_chunk_stream_type, &inference_result_type,
                              &inference_tool_call_type, &inference_usage_type});
}

}  // namespace ploven::py
