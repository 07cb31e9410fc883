/*
 * Completes a response already read from its body: its figures go onto the span, and its price is
 * worked out from its token usage.
 */
#include "llm/providers/hosted/completion_record.h"

#include "llm/pricing/pricing.h"
#include "llm/providers/openai/openai_format.h"

namespace ploven::llm::providers {

void finish_completion(ModelResponse& response, const tracing::Span& span, std::chrono::steady_clock::time_point started) {
  span.record("duration_ms", elapsed_ms(started));
  if (response.usage) {
    span.record("prompt_tokens", response.usage->prompt_tokens);
    span.record("completion_tokens", response.usage->completion_tokens);
    span.record("total_tokens", response.usage->total_tokens);
    // Assigned whenever usage is present, replacing any earlier cost; without usage the cost is
    // left untouched.
    response.cost =
        pricing::completion_cost(response.model, response.usage->prompt_tokens, response.usage->completion_tokens);
  }
  if (response.finish_reason) span.record("finish_reason", *response.finish_reason);
}

}  // namespace ploven::llm::providers
