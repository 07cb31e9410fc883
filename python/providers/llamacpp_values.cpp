// The value classes of llama.cpp inference: `LlamaCppChatRole`, `LlamaCppChatMessageInput`,
// `LlamaCppInferenceChunk`, `LlamaCppInferenceResult`, `LlamaCppInferenceUsage`, and the asynchronous
// iterator `LlamaCppInferenceChunkStream` over a backend chunk stream. Records are immutable and compare
// by identity.

#include "python/providers/llamacpp_values.h"

#include "python/add_classes.h"
#include "python/providers/chunk_stream.h"

#include "platform/codec/float_text.h"
#include "platform/codec/text.h"
#include "platform/runtime/sync.h"
#include "python/bind/asyncio.h"
#include "python/method_forms.h"
#include "python/registry.h"
#include "python/types/record.h"

namespace ploven::py {

std::string optional_repr_text(const std::optional<std::string>& value) {
  return value ? "Some(" + codec::debug_quoted(*value) + ")" : "None";
}

std::string usage_repr_text(const char* name, std::uint32_t prompt, std::uint32_t completion, std::uint32_t total,
                            float seconds) {
  return std::string(name) + "(prompt=" + std::to_string(prompt) + ", completion=" + std::to_string(completion) +
         ", total=" + std::to_string(total) + ", time_sec=" + codec::format_float(seconds, codec::FloatLayout::Plain) +
         ")";
}

std::vector<EnumMember> chat_role_members() { return {{"System", 0}, {"User", 1}, {"Assistant", 2}, {"Tool", 3}}; }

const char* chat_role_member_name(local::chat::ChatRole role) {
  static const char* const names[] = {"System", "User", "Assistant", "Tool"};
  return names[static_cast<std::size_t>(role) & 3];
}

std::string result_repr_text(const char* name, const std::string& model, const std::string& finish_reason) {
  return std::string(name) + "(model=" + codec::debug_quoted(model) + ", finish_reason=" +
         codec::debug_quoted(finish_reason) + ")";
}

namespace {

using local::llamacpp::ChatMessageInput;
using local::llamacpp::ChatRole;
using local::llamacpp::InferenceChunk;
using local::llamacpp::InferenceResult;
using local::llamacpp::InferenceUsage;

const EnumSpec& role_spec() {
  static const EnumSpec spec{"LlamaCppChatRole",
                             "Chat message role for llama.cpp inference inputs.",
                             chat_role_members(),
                             true};
  return spec;
}

}  // namespace

EnumSlot llama_cpp_chat_role_type(&role_spec);
extern TypeSlot llama_cpp_inference_usage_type;

}  // namespace ploven::py

namespace ploven::py {

template <>
struct PyConv<ChatRole> : EnumConv<ChatRole, llama_cpp_chat_role_type, "LlamaCppChatRole"> {};
template <>
struct PyConv<InferenceUsage>
    : InstanceConv<InferenceUsage, llama_cpp_inference_usage_type, "LlamaCppInferenceUsage"> {};

namespace {

std::string message_repr(const ChatMessageInput& m) {
  return "LlamaCppChatMessageInput(role=" + std::string(chat_role_member_name(m.role)) +
         ", text_len=" + std::to_string(m.text.size()) + ")";
}

std::string chunk_repr(const InferenceChunk& c) { return inference_chunk_repr("LlamaCppInferenceChunk", c); }
std::string usage_repr(const InferenceUsage& u) { return inference_usage_repr("LlamaCppInferenceUsage", u); }
std::string result_repr(const InferenceResult& r) { return inference_result_repr("LlamaCppInferenceResult", r); }

Ref message_create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

const RecordClass<ChatMessageInput>& message_class() {
  using R = ChatMessageInput;
  static const RecordClass<R> c{
      .name = "LlamaCppChatMessageInput",
      .value_name = "value",
      .doc = "A single chat message for llama.cpp inference.\n\n"
             "llama.cpp messages are text-only; multimodal inputs are not supported by\nthis backend.",
      .construct = Construct::KeywordOnly,
      .fields = {attr<&R::role>("role", "The role that produced this message."),
                 attr<&R::text>("text", "The textual content of the message.")},
      .repr_text = &message_repr,
      .methods = {static_method<message_create>(
          "create", "create(role, text)\n--\n\nBuild a chat message via the typed factory on the underlying type.")},
      .stub = {stub::method("create", {{"role", stub::own("LlamaCppChatRole")}, {"text", stub::str()}},
                            stub::own("LlamaCppChatMessageInput"))},
  };
  return c;
}

const RecordClass<InferenceChunk>& chunk_class() {
  static const auto c = inference_record<InferenceChunk>(
      "LlamaCppInferenceChunk", "A single chunk from streaming llama.cpp inference.", chunk_fields<InferenceChunk>(),
      &chunk_repr);
  return c;
}

const RecordClass<InferenceUsage>& usage_class() {
  static const auto c = inference_record<InferenceUsage>(
      "LlamaCppInferenceUsage", "Token usage statistics from a llama.cpp inference call.", usage_fields<InferenceUsage>(),
      &usage_repr);
  return c;
}

const RecordClass<InferenceResult>& result_class() {
  static const auto c = inference_record<InferenceResult>("LlamaCppInferenceResult",
                                                          "Result of a single non-streaming llama.cpp inference call.",
                                                          result_fields<InferenceResult>(), &result_repr);
  return c;
}

}  // namespace

TypeSlot llama_cpp_chat_message_input_type(&record_class_spec<ChatMessageInput, message_class>);
TypeSlot llama_cpp_inference_chunk_type(&record_class_spec<InferenceChunk, chunk_class>);
TypeSlot llama_cpp_inference_usage_type(&record_class_spec<InferenceUsage, usage_class>);
TypeSlot llama_cpp_inference_result_type(&record_class_spec<InferenceResult, result_class>);

namespace {

constexpr Param kCreateParams[] = {{"role"}, {"text"}};
constexpr Signature kCreateSignature("create", kCreateParams);

Ref message_create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Bound<2> bound = bind<2>(kCreateSignature, args, nargs, kwnames);
  ChatMessageInput message{PyConv<ChatRole>::from_py(bound[0], {nullptr, "role"}),
                           PyConv<std::string>::from_py(bound[1], {nullptr, "text"})};
  return wrap(llama_cpp_chat_message_input_type.get(), std::make_shared<ChatMessageInput>(std::move(message)));
}

// ---- LlamaCppInferenceChunkStream ----

/// The llama.cpp backend's stream as a chunk source: a failure becomes its display text.
class LlamaCppSource final : public ChunkSource<InferenceChunk> {
 public:
  explicit LlamaCppSource(local::llamacpp::ChunkReceiver receiver) : receiver_(std::move(receiver)) {}
  rt::Task<std::optional<std::variant<InferenceChunk, std::string>>> next() override {
    std::optional<local::llamacpp::StreamItem> item = co_await receiver_.next();
    if (!item) co_return std::nullopt;
    if (auto* error = std::get_if<local::llamacpp::LlamaCppError>(&*item)) co_return std::string(error->what());
    co_return std::get<InferenceChunk>(std::move(*item));
  }

 private:
  local::llamacpp::ChunkReceiver receiver_;
};

using LlamaCppStreamClass = ChunkStreamClass<InferenceChunk, llama_cpp_inference_chunk_type, exc::LlamaCppError>;

const ClassSpec& stream_spec() {
  static const ClassSpec spec = LlamaCppStreamClass::spec(
      "LlamaCppInferenceChunkStream",
      "Async iterator over streamed llama.cpp inference chunks.\n\n"
      "Implements the ``__aiter__`` / ``__anext__`` protocol, so it is consumed with ``async for``; it\n"
      "yields ``LlamaCppInferenceChunk`` objects and ends with StopAsyncIteration once the engine stream\n"
      "is exhausted.",
      "LlamaCppInferenceChunk");
  return spec;
}

}  // namespace

TypeSlot llama_cpp_inference_chunk_stream_type(&stream_spec);

Ref llama_cpp_chunk_stream_into_py(local::llamacpp::ChunkReceiver receiver) {
  return LlamaCppStreamClass::into_py(llama_cpp_inference_chunk_stream_type.get(),
                                      std::make_unique<LlamaCppSource>(std::move(receiver)));
}

void register_llama_cpp_stream_end_conversion() {
  register_error_converter([](const std::exception& error) {
    if (dynamic_cast<const ChunkStreamExhausted*>(&error) == nullptr) return false;
    PyErr_SetString(PyExc_StopAsyncIteration, "stream exhausted");
    return true;
  });
}

void add_llama_cpp_value_entries(PyObject* module) {
  module_add_enum(module, llama_cpp_chat_role_type);
  module_add_classes(module, {&llama_cpp_chat_message_input_type, &llama_cpp_inference_chunk_type,
                              &llama_cpp_inference_chunk_stream_type, &llama_cpp_inference_result_type,
                              &llama_cpp_inference_usage_type});
}

}  // namespace ploven::py
