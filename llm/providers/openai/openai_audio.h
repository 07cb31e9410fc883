#pragma once
// The OpenAI speech endpoint's wire format: the request body of a `SpeechRequest` and the `AudioResult`
// made of the returned bytes. Pure; the provider adds the transport.

#include <cstdint>
#include <optional>
#include <string_view>

#include "llm/types/compute.h"

namespace ploven::llm::providers {

/// {"input", "model" (else "tts-1"), "response_format": "mp3", "speed" (when set), "voice" (else
/// "alloy"), "voice_url" (when set)}, then the members of an object `parameters` that the body lacks.
codec::Json openai_speech_body(const SpeechRequest& request);
/// Adds to `body` every member of `extra` whose key it lacks, when both are objects; otherwise nothing.
void merge_missing_members(codec::Json& body, const codec::Json& extra);
/// One clip of the body's bytes in base64, typed by `content_type` ("audio/mpeg" when the reply had
/// none), with `file_size` the byte count and `total_ms` the elapsed time.
AudioResult openai_speech_result(std::optional<std::string_view> content_type, std::string_view body,
                                 std::uint64_t elapsed_ms);

}  // namespace ploven::llm::providers
