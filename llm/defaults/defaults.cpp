/*
 * Rewrites a completion request from a provider's bag, then moves it into the wrapped model.
 * Complete and stream calls await the same routine on their own by-value request, so an exception
 * from a hook leaves the coroutine before the inner model is called.
 */
#include "llm/defaults/defaults.h"

#include <algorithm>

namespace ploven::llm {

namespace defaults {

rt::Task<void> apply_completion_defaults(const ProviderDefaults& bag, ModelRequest& request) {
  if (bag.base.before_request) {
    codec::Json object = completion_request_json(request);
    // The hook edits only `object`; the request is assigned after the read-back succeeds, so a
    // throw from either step leaves it unchanged.
    co_await bag.base.before_request->run("complete", object);
    request = completion_request_from_json(object);
  }
  if (bag.system_prompt) {
    const bool has_system = std::any_of(request.messages.begin(), request.messages.end(),
                                        [](const ChatMessage& message) { return message.role == Role::System; });
    if (!has_system) request.messages.insert(request.messages.begin(), ChatMessage::text(Role::System, *bag.system_prompt));
  }
  for (const ToolDefinition& tool : bag.tools) {
    // Checked against the growing list, so the request's own tool wins and a name repeated in the
    // bag is added once: request {a} with bag {a, b, b} ends as {a, b}.
    const bool present = std::any_of(request.tools.begin(), request.tools.end(),
                                     [&](const ToolDefinition& held) { return held.name == tool.name; });
    if (!present) request.tools.push_back(tool);
  }
  if (bag.response_format && !request.response_format) request.response_format = bag.response_format;
  if (bag.before_model) co_await bag.before_model->run(request);
}

}  // namespace defaults

rt::Task<ModelResponse> LlmProviderDefaults::complete(ModelRequest request) {
  co_await defaults::apply_completion_defaults(defaults_, request);
  co_return co_await inner_->complete(std::move(request));
}

rt::Task<ChunkStreamPtr> LlmProviderDefaults::stream(ModelRequest request) {
  co_await defaults::apply_completion_defaults(defaults_, request);
  co_return co_await inner_->stream(std::move(request));
}

}  // namespace ploven::llm
