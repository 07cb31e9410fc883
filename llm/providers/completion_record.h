#pragma once
// What the providers with wire formats of their own (Anthropic, Gemini) do with a reply once it is read:
// the completion span's fields and the response's price.

#include <chrono>

#include "llm/types/response.h"
#include "platform/tracing/tracing.h"

namespace ploven::llm::providers {

/// Records on `span` the whole milliseconds since `started`, the token counts when the response has usage
/// and its finish reason when it has one; sets the response's cost from the pricing registry (by the
/// model the response names) when it has usage and the model is priced.
void finish_completion(ModelResponse& response, const tracing::Span& span, std::chrono::steady_clock::time_point started);

}  // namespace ploven::llm::providers
