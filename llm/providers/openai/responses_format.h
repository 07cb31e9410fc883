#pragma once
// The OpenAI Responses format's input items: one content part converted into an "input_text",
// "input_image", "input_file" or "input_audio" item, or dropped with a warning (target
// "ploven_llm::providers::responses_format") or a content report. Pure; never fails.

#include <optional>
#include <string_view>

#include "llm/types/content.h"
#include "platform/codec/json.h"

namespace ploven::llm::providers {

inline constexpr std::string_view kResponsesFormatTarget = "ploven_llm::providers::responses_format";

/// The item of one part; text parts take `text_type` ("input_text" or "output_text").
std::optional<codec::Json> openai_responses_content(const ContentPart& part, std::string_view text_type);
/// The "input_image" item of an image source; `media_type` is used for base64 data (default "image/png").
std::optional<codec::Json> responses_content_part(const ImageSource& source,
                                                  const std::optional<std::string>& media_type);

}  // namespace ploven::llm::providers
