#pragma once
// The steps of the agent loop (loop.cpp) that live in their own files: telling the observer, and a round
// of tool calls (tool_round.cpp).

#include <cstdint>
#include <vector>

#include "llm/agent/loop.h"

namespace ploven::llm::agent {

/// Tells the observer, if there is one, of an `Event` made of `fields`. The event is built in this frame:
/// no temporary of the caller's lives across the wait.
template <class Event, class... Fields>
rt::Task<void> tell(const AgentObserver& observer, const Fields&... fields) {
  if (!observer) co_return;
  AgentEvent event = Event{fields...};
  co_await observer(std::move(event));
}

/// Runs the round's tool calls together (at most `concurrency` at a time when it is set), tells the
/// observer of each call and its outcome, and appends the results to `history`. The error of a tool that
/// ends the run is thrown once it is reported; any other goes back to the model as the call's result.
rt::Task<void> run_tool_round(const ModelResponse& response, std::uint32_t iteration, const std::vector<ToolPtr>& tools,
                              std::size_t concurrency, std::vector<ChatMessage>& history,
                              const AgentObserver& observer);

}  // namespace ploven::llm::agent
