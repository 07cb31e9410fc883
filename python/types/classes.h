#pragma once
// The Python classes of the model layer's records: their type slots, and the conversions through which
// other classes take them as arguments (an instance, its value copied) and hand them out (a new
// instance around a copy). Interpreter lock held.

#include <vector>

#include "llm/types/request.h"
#include "llm/types/response.h"
#include "python/types/record.h"

namespace ploven::py {

extern TypeSlot role_type;
extern TypeSlot content_part_type;
extern TypeSlot chat_message_type;
extern TypeSlot model_response_type;
extern TypeSlot model_request_type;
extern TypeSlot artifact_type;
extern TypeSlot citation_type;
extern TypeSlot reasoning_trace_type;
extern TypeSlot finish_reason_type;
extern TypeSlot response_format_type;
extern TypeSlot tool_output_type;
extern TypeSlot llm_payload_type;
extern TypeSlot tool_call_type;
extern TypeSlot tool_definition_type;
extern TypeSlot message_content_type;
extern TypeSlot image_content_type;
extern TypeSlot audio_content_type;
extern TypeSlot video_content_type;
extern TypeSlot file_content_type;
extern TypeSlot image_source_type;
extern TypeSlot stream_chunk_type;
extern TypeSlot stream_chunk_event_type;
extern TypeSlot stream_complete_event_type;
extern TypeSlot media_type_type;
extern TypeSlot media_output_type;
extern TypeSlot generated_image_type;
extern TypeSlot generated_video_type;
extern TypeSlot generated_audio_type;
extern TypeSlot generated_3d_model_type;
extern TypeSlot request_timing_type;
extern TypeSlot token_usage_type;

template <>
struct PyConv<llm::ChatMessage> : InstanceConv<llm::ChatMessage, chat_message_type, "ChatMessage"> {};
template <>
struct PyConv<llm::ContentPart> : InstanceConv<llm::ContentPart, content_part_type, "ContentPart"> {};
template <>
struct PyConv<llm::ModelResponse> : InstanceConv<llm::ModelResponse, model_response_type, "ModelResponse"> {};
template <>
struct PyConv<llm::Artifact> : InstanceConv<llm::Artifact, artifact_type, "Artifact"> {};
template <>
struct PyConv<llm::Citation> : InstanceConv<llm::Citation, citation_type, "Citation"> {};
template <>
struct PyConv<llm::ReasoningTrace> : InstanceConv<llm::ReasoningTrace, reasoning_trace_type, "ReasoningTrace"> {};
template <>
struct PyConv<llm::FinishReason> : InstanceConv<llm::FinishReason, finish_reason_type, "FinishReason"> {};
template <>
struct PyConv<llm::ToolOutput> : InstanceConv<llm::ToolOutput, tool_output_type, "ToolOutput"> {};
template <>
struct PyConv<llm::LlmPayload> : InstanceConv<llm::LlmPayload, llm_payload_type, "LlmPayload"> {};
template <>
struct PyConv<llm::ToolCall> : InstanceConv<llm::ToolCall, tool_call_type, "ToolCall"> {};
template <>
struct PyConv<llm::ToolDefinition> : InstanceConv<llm::ToolDefinition, tool_definition_type, "ToolDefinition"> {};
template <>
struct PyConv<llm::MessageContent> : InstanceConv<llm::MessageContent, message_content_type, "MessageContent"> {};
template <>
struct PyConv<llm::ImageContent> : InstanceConv<llm::ImageContent, image_content_type, "ImageContent"> {};
template <>
struct PyConv<llm::AudioContent> : InstanceConv<llm::AudioContent, audio_content_type, "AudioContent"> {};
template <>
struct PyConv<llm::VideoContent> : InstanceConv<llm::VideoContent, video_content_type, "VideoContent"> {};
template <>
struct PyConv<llm::FileContent> : InstanceConv<llm::FileContent, file_content_type, "FileContent"> {};
template <>
struct PyConv<llm::ImageSource> : InstanceConv<llm::ImageSource, image_source_type, "ImageSource"> {};
template <>
struct PyConv<llm::StreamChunk> : InstanceConv<llm::StreamChunk, stream_chunk_type, "StreamChunk"> {};
template <>
struct PyConv<llm::MediaOutput> : InstanceConv<llm::MediaOutput, media_output_type, "MediaOutput"> {};
template <>
struct PyConv<llm::GeneratedImage> : InstanceConv<llm::GeneratedImage, generated_image_type, "GeneratedImage"> {};
template <>
struct PyConv<llm::GeneratedVideo> : InstanceConv<llm::GeneratedVideo, generated_video_type, "GeneratedVideo"> {};
template <>
struct PyConv<llm::GeneratedAudio> : InstanceConv<llm::GeneratedAudio, generated_audio_type, "GeneratedAudio"> {};
template <>
struct PyConv<llm::Generated3DModel> : InstanceConv<llm::Generated3DModel, generated_3d_model_type, "Generated3DModel"> {};
template <>
struct PyConv<llm::RequestTiming> : InstanceConv<llm::RequestTiming, request_timing_type, "RequestTiming"> {};
template <>
struct PyConv<llm::TokenUsage> : InstanceConv<llm::TokenUsage, token_usage_type, "TokenUsage"> {};
template <>
struct PyConv<llm::ModelRequest> : InstanceConv<llm::ModelRequest, model_request_type, "ModelRequest"> {};

/// A message-list argument: a sequence (not a str) of `ChatMessage` objects, copied in order; TypeError
/// naming the argument otherwise.
std::vector<llm::ChatMessage> extract_chat_messages(PyObject* value, ArgName where);
/// The messages of `value` as `extract_chat_messages` reads them, but not copied. The pointers stay
/// valid while `held` lives and no Python code runs: a list or tuple keeps its own items' messages, and
/// `held` shares those of any other iterable. Lock held.
std::vector<const llm::ChatMessage*> borrow_chat_messages(PyObject* value, ArgName where,
                                                          std::vector<std::shared_ptr<llm::ChatMessage>>& held);
/// A new list of new `ChatMessage` objects, one per message, in order.
Ref chat_messages_to_pylist(const std::vector<llm::ChatMessage>& messages);
/// A new list of new `ContentPart` objects.
Ref content_parts_to_pylist(const std::vector<llm::ContentPart>& parts);
/// A new list of new `Artifact` objects.
Ref artifacts_to_pylist(const std::vector<llm::Artifact>& artifacts);

/// The Python dict of a stream chunk: "delta", "tool_calls", "finish_reason", "reasoning_delta",
/// "citations", "artifacts", absent optional texts left out.
Ref stream_chunk_to_dict(const llm::StreamChunk& chunk);

/// Reads a model response handed back by Python code: a `ModelResponse` object is used as it is (its
/// value copied); anything else is read as a record (dict, Mapping or dataclass). A refusal is the
/// ValueError `prefix` followed by the reader's message.
llm::ModelResponse model_response_from_py(PyObject* value, std::string_view prefix);

/// The entries of the registration table's runs 16, 18, 30 and 33 (model-layer message and response
/// types), each in table order.
void add_message_type_entries(PyObject* module);
void add_content_type_entries(PyObject* module);
void add_media_type_entry(PyObject* module);
void add_generated_media_entries(PyObject* module);

}  // namespace ploven::py
