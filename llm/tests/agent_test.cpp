// The agent loop against a scripted model: set-up of the offered tools, tool rounds, finish and exit
// tools, the round limit, tool errors, the concurrency limit and the events; the built-in tools and
// the tool message.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <variant>

#include "llm/agent/loop.h"
#include "llm/agent/tool.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace ploven::llm::agent {
namespace {

using codec::Json;
using codec::JsonObject;
using namespace std::chrono_literals;

// The arguments default to an empty object, for tests in which only the id and the tool's name
// matter.
ToolCall call(std::string id, std::string name, Json arguments = Json(JsonObject{})) {
  return ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// Usage and cost stay unset; a test that needs them sets them on the returned response.
ModelResponse calls(std::vector<ToolCall> tool_calls, std::optional<std::string> content = std::nullopt) {
  ModelResponse response;
  response.model = "scripted";
  response.content = std::move(content);
  response.tool_calls = std::move(tool_calls);
  return response;
}

// A reply without tool calls, which is what makes the loop stop asking the model.
ModelResponse answer(std::string text) {
  ModelResponse response;
  response.model = "scripted";
  response.content = std::move(text);
  return response;
}

// Answers from a script, one entry per call, and records every request.
class ScriptedModel final : public CompletionModel {
 public:
  using Reply = std::variant<ModelResponse, ServiceError>;
  // The script is copied into a deque so that replies can be taken from the front in order.
  explicit ScriptedModel(std::vector<Reply> script) : script_(script.begin(), script.end()) {}
  std::string model_id() const override { return "scripted"; }
  rt::Task<ModelResponse> complete(ModelRequest request) override {
    // The lambda confines the lock to recording the request and taking the next reply; the error
    // or response is delivered after the lock is released.
    Reply reply = [&] {
      std::lock_guard lock(mutex_);
      // Recorded before the script is checked, so a request beyond the script's end still shows up
      // in seen().
      seen_.push_back(std::move(request));
      // A loop that asks more often than the test planned gets an error, which ends the run
      // instead of reading from an empty queue.
      if (script_.empty()) return Reply(ServiceError::validation("script exhausted"));
      Reply next = std::move(script_.front());
      script_.pop_front();
      return next;
    }();
    // Because this function is a coroutine, the scripted error surfaces when the task is awaited,
    // inside the loop under test.
    if (auto* error = std::get_if<ServiceError>(&reply)) throw *error;
    co_return std::get<ModelResponse>(std::move(reply));
  }
  // Not a coroutine, so it throws at the call itself. A run that tried to stream would fail at
  // once.
  rt::Task<ChunkStreamPtr> stream(ModelRequest) override { throw ServiceError::unsupported("stream"); }
  // Returns a copy made under the lock, so a test can inspect the requests without holding on to
  // the model's state.
  std::vector<ModelRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<ModelRequest> seen_;
};

// A tool whose behaviour is a function of its arguments.
class FnTool final : public Tool {
 public:
  using Fn = std::function<rt::Task<ToolOutput>(Json)>;
  FnTool(std::string name, Fn fn, bool exit = false) : name_(std::move(name)), fn_(std::move(fn)), exit_(exit) {}
  ToolDefinition definition() const override { return {name_, "test tool " + name_, Json(JsonObject{})}; }
  rt::Task<ToolOutput> execute(Json arguments) override {
    // Counted before the function runs, so an execution that ends in an error is counted too.
    ++executed;
    // Hands on the function's own task. The closure stays in `fn_`, so a coroutine lambda can use
    // its captures for as long as the tool lives.
    return fn_(std::move(arguments));
  }
  bool is_exit() const override { return exit_; }
  // Atomic because calls of one round may run at the same time on different workers.
  std::atomic<int> executed{0};

 private:
  std::string name_;
  Fn fn_;
  bool exit_;
};

// The output's data equals the arguments and carries no override payload, so a test can predict
// the tool message from the call alone.
std::shared_ptr<FnTool> echo_tool(std::string name) {
  return std::make_shared<FnTool>(std::move(name), [](Json arguments) -> rt::Task<ToolOutput> {
    co_return ToolOutput{std::move(arguments), std::nullopt};
  });
}

// Keeps the model next to the events so that a test can look at the recorded requests once the run
// is over, including a run that threw.
struct Session {
  std::shared_ptr<ScriptedModel> model;
  std::vector<AgentEvent> events;
};

// Each run gets its own runtime with two workers and blocks until the loop ends; an error from the
// loop leaves through block_on. The callback appends to the events without a lock, so it relies on
// events being delivered one at a time.
AgentResult run(Session& r, std::vector<ChatMessage> messages, AgentConfig config) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  return runtime.block_on(run_loop(r.model, std::move(messages), std::move(config),
                                   [&r](AgentEvent event) -> rt::Task<void> {
                                     r.events.push_back(std::move(event));
                                     co_return;
                                   }));
}

// Makes events comparable as short strings: a call of "a" in round 0 becomes "called 0 a", and the
// end of round 1 without calls becomes "complete 1 false". Each event type has its own branch, so
// a new type needs one here as well.
std::string describe(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        const std::string i = std::to_string(e.iteration);
        if constexpr (std::is_same_v<E, agent_event::ToolCalled>) return "called " + i + " " + e.tool_call.name;
        if constexpr (std::is_same_v<E, agent_event::ToolResult>) return "result " + i + " " + e.tool_name;
        if constexpr (std::is_same_v<E, agent_event::ToolError>) return "error " + i + " " + e.tool_name + ": " + e.error;
        if constexpr (std::is_same_v<E, agent_event::IterationComplete>)
          return "complete " + i + (e.had_tool_calls ? " true" : " false");
      },
      event);
}

std::vector<std::string> describe(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const AgentEvent& event : events) out.push_back(describe(event));
  return out;
}

// Keeps the order, so the tests check where a tool is placed in the offer as well as whether it is
// there.
std::vector<std::string> names(const std::vector<ToolDefinition>& definitions) {
  std::vector<std::string> out;
  for (const ToolDefinition& d : definitions) out.push_back(d.name);
  return out;
}

std::vector<ChatMessage> hello() { return {ChatMessage::text(Role::User, "hello")}; }

TEST(AgentLoop, AnswerWithoutCallsEndsInRoundZeroWithHistoryUnchanged) {
  Session r{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{answer("hi")}), {}};
  AgentConfig config;
  config.system_prompt = "be brief";
  config.temperature = 0.5f;
  config.max_tokens = 64;
  const AgentResult result = run(r, hello(), config);
  EXPECT_EQ(result.response.content, "hi");
  EXPECT_EQ(result.iterations, 0u);
  // One message went in and two come out: the system prompt is put in front, and the final answer
  // is returned in the response but not added to the history.
  ASSERT_EQ(result.messages.size(), 2u);
  EXPECT_EQ(result.messages[0], ChatMessage::text(Role::System, "be brief"));
  EXPECT_EQ(describe(r.events), (std::vector<std::string>{"complete 0 false"}));
  const auto seen = r.model->seen();
  ASSERT_EQ(seen.size(), 1u);
  // No tool was configured, so the one offered is the exit tool that the loop adds by default.
  EXPECT_EQ(names(seen[0].tools), (std::vector<std::string>{"finish_workflow"}));
  EXPECT_EQ(seen[0].temperature, 0.5f);
  EXPECT_EQ(seen[0].max_tokens, 64u);
  // A setting left unset must reach the model unset, not as a zero.
  EXPECT_FALSE(seen[0].top_p);
  // The scripted reply had no usage or cost, and the totals stay empty rather than becoming zero.
  EXPECT_FALSE(result.total_usage);
  EXPECT_FALSE(result.total_cost);
  EXPECT_TRUE(result.timing.total_ms);
  EXPECT_FALSE(result.timing.queue_ms);
}

TEST(AgentLoop, ToolRoundFeedsResultsBackWithTheToolNameAndSumsUsage) {
  ModelResponse first = calls({call("c1", "text", Json("plain")), call("c2", "obj", Json(JsonObject{{"k", 1}})),
                               call("c3", "missing")},
                              "thinking");
  // One below the largest 32-bit value, so adding the second reply's 5 prompt tokens would wrap
  // around. The total is expected to stop at the maximum, while the completion tokens add up
  // normally to 1 + 2 = 3.
  first.usage = TokenUsage{.prompt_tokens = std::numeric_limits<std::uint32_t>::max() - 1, .completion_tokens = 1};
  // A cost of zero is a known cost, unlike a missing one; the total is 0.0 + 0.25.
  first.cost = 0.0;
  ModelResponse second = answer("done");
  second.usage = TokenUsage{.prompt_tokens = 5, .completion_tokens = 2};
  second.cost = 0.25;
  Session r{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{first, second}), {}};
  AgentConfig config;
  config.tools = {echo_tool("text"), echo_tool("obj")};
  const AgentResult result = run(r, hello(), config);

  // Counts finished tool rounds: round 0 ran tools, and the answer arrived in round 1.
  EXPECT_EQ(result.iterations, 1u);
  ASSERT_TRUE(result.total_usage);
  EXPECT_EQ(result.total_usage->prompt_tokens, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(result.total_usage->completion_tokens, 3u);
  EXPECT_EQ(result.total_cost, 0.25);

  // The user's message, the assistant's message and three tool results make five. The closing
  // answer is not among them.
  ASSERT_EQ(result.messages.size(), 5u);
  const ChatMessage& assistant = result.messages[1];
  EXPECT_EQ(assistant.role, Role::Assistant);
  EXPECT_EQ(assistant.text(), "thinking");
  EXPECT_EQ(assistant.tool_calls.size(), 3u);
  const ChatMessage& text = result.messages[2];
  EXPECT_EQ(text.role, Role::Tool);
  EXPECT_EQ(text.tool_call_id, "c1");
  EXPECT_EQ(text.name, "text");
  EXPECT_EQ(text.text(), "plain");
  // A string output travels as the message text, so no structured result is attached.
  EXPECT_FALSE(text.tool_result);
  const ChatMessage& object = result.messages[3];
  EXPECT_EQ(object.name, "obj");
  // An object output leaves the text empty and is attached whole instead.
  EXPECT_EQ(object.text(), "");
  ASSERT_TRUE(object.tool_result);
  EXPECT_EQ(object.tool_result->data, Json(JsonObject{{"k", 1}}));
  // A call to a tool that does not exist is answered with an error object, so the model can
  // correct itself. The text lists the available tools in the order offered.
  const ChatMessage& unknown = result.messages[4];
  EXPECT_EQ(unknown.name, "missing");
  ASSERT_TRUE(unknown.tool_result);
  EXPECT_EQ(unknown.tool_result->data,
            Json(JsonObject{{"error", "tool error: unknown tool 'missing'; available tools: [text, obj, finish_workflow]"}}));

  // All calls of the round are announced before the first result. Results and errors then follow
  // in call order, and the round's completion comes last.
  EXPECT_EQ(describe(r.events),
            (std::vector<std::string>{
                "called 0 text", "called 0 obj", "called 0 missing", "result 0 text", "result 0 obj",
                "error 0 missing: tool error: unknown tool 'missing'; available tools: [text, obj, finish_workflow]",
                "complete 0 true", "complete 1 false"}));
  const auto seen = r.model->seen();
  ASSERT_EQ(seen.size(), 2u);
  // The second request was the last one, and its messages equal the returned history, which
  // confirms that nothing is added after the answer.
  EXPECT_EQ(seen[1].messages, result.messages);
}

TEST(AgentLoop, FinishCallEndsTheRunBeforeAnyToolRuns) {
  auto tool = echo_tool("a");
  Session r{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{
            calls({call("c1", "a"), call("c2", "finish_workflow", Json(JsonObject{{"result", 1}})),
                   call("c3", "finish", Json(JsonObject{{"answer", 42}}))})}),
        {}};
  AgentConfig config;
  config.tools = {tool};
  config.add_finish_tool = true;
  const AgentResult result = run(r, hello(), config);
  // The third call, "finish", decides the outcome even though an exit tool is called before it.
  // Its answer is the number 42, not a string, and the content is expected to be empty.
  EXPECT_EQ(result.response.content, "");
  EXPECT_EQ(result.response.finish_reason, "finish_tool");
  EXPECT_TRUE(result.response.tool_calls.empty());
  // The assistant message with the calls is not kept either: the history is exactly what was
  // passed in.
  EXPECT_EQ(result.messages, hello());
  EXPECT_EQ(result.iterations, 0u);
  EXPECT_EQ(tool->executed, 0);
  // The run stops before any event is sent, so there is not even a completion event for the round.
  EXPECT_TRUE(r.events.empty());
  // The added "finish" tool stands after the user's tools and before the exit tool.
  EXPECT_EQ(names(r.model->seen()[0].tools), (std::vector<std::string>{"a", "finish", "finish_workflow"}));
}

TEST(AgentLoop, ExitToolEndsTheRunWithItsArgumentsAsMetadata) {
  auto tool = echo_tool("a");
  const Json arguments(JsonObject{{"result", Json(Json::Array{Json(1), Json(2)})}});
  Session r{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{
            calls({call("c1", "a"), call("c2", "finish_workflow", arguments)})}),
        {}};
  AgentConfig config;
  config.tools = {tool};
  const AgentResult result = run(r, hello(), config);
  // The arguments hold no "summary", so there is no content at all; the arguments themselves are
  // returned as metadata.
  EXPECT_FALSE(result.response.content);
  EXPECT_EQ(result.response.finish_reason, "exit_tool");
  EXPECT_EQ(result.response.metadata, arguments);
  EXPECT_EQ(tool->executed, 0);
  // Unlike a "finish" call, an exit call leaves the assistant message in the history with both its
  // calls, but no tool results follow it.
  ASSERT_EQ(result.messages.size(), 2u);
  EXPECT_EQ(result.messages[1].tool_calls.size(), 2u);
  // The call of "a" came first in the reply, yet neither runs nor produces an event; the events
  // concern the exit tool alone.
  EXPECT_EQ(describe(r.events),
            (std::vector<std::string>{"called 0 finish_workflow", "result 0 finish_workflow", "complete 0 true"}));

  // With a summary, and under a custom name.
  Session named{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{
                calls({call("c1", "done", Json(JsonObject{{"result", 1}, {"summary", "all good"}}))})}),
            {}};
  AgentConfig renamed;
  // The exit tool can be renamed, and a "summary" among its arguments then becomes the response's
  // content.
  renamed.finish_tool_name = "done";
  EXPECT_EQ(run(named, hello(), renamed).response.content, "all good");
}

TEST(AgentLoop, OfferedToolsFollowTheFinishSettings) {
  struct Case {
    bool add_finish;
    bool no_finish;
    std::optional<std::string> name;
    std::vector<std::string> expected;
  };
  // The rows with the names "a" and "finish" cover clashes: if a tool of that name is already in
  // the list, no second one is added. In the third row, turning the exit tool off leaves just the
  // user's tool.
  const std::vector<Case> cases = {
      {false, false, std::nullopt, {"a", "finish_workflow"}},
      {true, false, std::nullopt, {"a", "finish", "finish_workflow"}},
      {false, true, std::nullopt, {"a"}},
      {false, false, "a", {"a"}},
      {true, false, "finish", {"a", "finish"}},
      {false, false, "custom", {"a", "custom"}},
  };
  // Only the offer matters here, so the model answers at once and the first recorded request is
  // compared.
  for (const Case& c : cases) {
    Session r{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{answer("x")}), {}};
    AgentConfig config;
    config.tools = {echo_tool("a")};
    config.add_finish_tool = c.add_finish;
    config.no_finish_tool = c.no_finish;
    config.finish_tool_name = c.name;
    run(r, hello(), config);
    EXPECT_EQ(names(r.model->seen()[0].tools), c.expected) << c.add_finish << c.no_finish;
  }
}

TEST(AgentLoop, UserToolTakesTheFinishWorkflowNameAndRuns) {
  auto tool = echo_tool("finish_workflow");
  Session r{std::make_shared<ScriptedModel>(
            std::vector<ScriptedModel::Reply>{calls({call("c1", "finish_workflow")}), answer("x")}),
        {}};
  AgentConfig config;
  config.tools = {tool};
  // One finished round shows that the call was treated as an ordinary tool call: an exit tool
  // would have ended the run in round 0.
  EXPECT_EQ(run(r, hello(), config).iterations, 1u);
  EXPECT_EQ(tool->executed, 1);
}

TEST(AgentLoop, FinishWithoutTheFinishToolIsAnUnknownTool) {
  Session r{std::make_shared<ScriptedModel>(
            std::vector<ScriptedModel::Reply>{calls({call("c1", "finish", Json(JsonObject{{"answer", "x"}}))}), answer("y")}),
        {}};
  const AgentResult result = run(r, hello(), AgentConfig{});
  EXPECT_EQ(result.response.content, "y");
  // Event 0 announces the call and event 1 carries the error. The list of available tools names
  // just the default exit tool, since "finish" is offered only when asked for.
  EXPECT_EQ(describe(r.events)[1], "error 0 finish: tool error: unknown tool 'finish'; available tools: [finish_workflow]");
}

TEST(AgentLoop, RoundLimitForcesAFinalRequestWithoutTools) {
  auto tool = echo_tool("a");
  Session r{std::make_shared<ScriptedModel>(
            std::vector<ScriptedModel::Reply>{calls({call("c1", "a")}), calls({call("c2", "a")})}),
        {}};
  AgentConfig config;
  config.tools = {tool};
  // Round 0 runs the tool once and uses up the limit. The next request offers no tools, and the
  // call that the scripted model makes all the same is not executed.
  config.max_iterations = 1;
  const AgentResult result = run(r, hello(), config);
  EXPECT_EQ(result.iterations, 1u);
  EXPECT_EQ(tool->executed, 1);
  EXPECT_EQ(result.response.tool_calls.size(), 1u);  // ignored
  const auto seen = r.model->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].tools.empty());
  // The final request still carries the full history: the user's message, the assistant's call and
  // the tool's result.
  EXPECT_EQ(seen[1].messages.size(), 3u);

  Session zero{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{answer("z")}), {}};
  AgentConfig none;
  // With a limit of zero the first request is already the final one, so no tools are offered and
  // no events are sent.
  none.max_iterations = 0;
  const AgentResult direct = run(zero, hello(), none);
  EXPECT_EQ(direct.iterations, 0u);
  EXPECT_TRUE(zero.events.empty());
  EXPECT_TRUE(zero.model->seen()[0].tools.empty());
}

TEST(AgentLoop, ModelErrorsEndTheRun) {
  Session r{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{ServiceError::timeout(7)}), {}};
  try {
    run(r, hello(), AgentConfig{});
    FAIL() << "no error";
  } catch (const ServiceError& error) {
    // The error's kind must survive the way through the loop and the runtime, so that a caller can
    // still tell a timeout from other failures.
    EXPECT_EQ(error.kind(), ServiceErrorKind::Timeout);
  }
  EXPECT_TRUE(r.events.empty());
}

TEST(AgentLoop, ToolErrorsAreFedBackUnlessTheyCarryACallersError) {
  auto failing = std::make_shared<FnTool>("bad", [](Json) -> rt::Task<ToolOutput> {
    throw ServiceError::tool("broken");
    // Never reached, but it makes the lambda a coroutine: the error is then raised when the task
    // is awaited and not when the tool is called.
    co_return ToolOutput{};
  });
  auto raising = std::make_shared<FnTool>("raise", [](Json) -> rt::Task<ToolOutput> {
    // Carries a foreign exception as a pointer, the kind of error that must reach the caller
    // instead of the model.
    throw ServiceError::caller("tool handler: bad input", std::nullopt,
                              std::make_exception_ptr(std::runtime_error("bad input")));
    co_return ToolOutput{};
  });
  Session fed{std::make_shared<ScriptedModel>(
              std::vector<ScriptedModel::Reply>{calls({call("c1", "bad")}), answer("recovered")}),
          {}};
  AgentConfig config;
  config.tools = {failing, raising};
  const AgentResult result = run(fed, hello(), config);
  EXPECT_EQ(result.response.content, "recovered");
  // The tool result is the last message because the answer "recovered" is not added to the
  // history. The error's text stands under the key "error".
  EXPECT_EQ(result.messages.back().tool_result->data, Json(JsonObject{{"error", "tool error: broken"}}));

  Session ended{std::make_shared<ScriptedModel>(
                std::vector<ScriptedModel::Reply>{calls({call("c1", "raise"), call("c2", "bad")}), answer("never")}),
            {}};
  try {
    run(ended, hello(), config);
    FAIL() << "no error";
  } catch (const ServiceError& error) {
    // The error arrives with its text intact and is not turned into a tool result.
    EXPECT_STREQ(error.what(), "caller error: tool handler: bad input");
  }
  // Both calls were announced, but after the first one's error nothing follows: no event for "bad"
  // and no completion of the round.
  EXPECT_EQ(describe(ended.events), (std::vector<std::string>{"called 0 raise", "called 0 bad",
                                                              "error 0 raise: caller error: tool handler: bad input"}));
  // The second scripted reply was never asked for, so the run ended within its first round.
  EXPECT_EQ(ended.model->seen().size(), 1u);
}

TEST(AgentLoop, ToolConcurrencyBoundsExecutionsAndKeepsCallOrder) {
  // Zero means no limit, so all eight calls may run together; one forces them into sequence, and
  // three lies between the two.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    std::mutex mutex;
    int in_flight = 0, peak = 0;
    std::vector<std::string> started;
    // The lambda captures the loop's local variables by reference. That works because run() blocks
    // until the loop has ended, before these variables go out of scope.
    auto tool = std::make_shared<FnTool>("slow", [&](Json arguments) -> rt::Task<ToolOutput> {
      {
        std::lock_guard lock(mutex);
        started.push_back(arguments.as_string());
        // The count and the peak change under one lock, so the peak is the true highest number of
        // calls in flight.
        peak = std::max(peak, ++in_flight);
      }
      // Each tool stays until as many run as the limit allows (or every call has started), so the peak
      // is reached whatever the machine's load; a loop that broke the limit would run more at once.
      const int allowed = limit == 0 ? 8 : static_cast<int>(limit);
      // Bounds the wait: if the loop ran fewer calls at once than allowed, the tools would give up
      // after ten seconds and the test would fail on the peak instead of hanging.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        {
          std::lock_guard lock(mutex);
          // The second condition releases the last calls. With a limit of 3, the final ones may
          // never see three in flight, because no further call is left to start.
          if (in_flight >= allowed || started.size() == 8) break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        // Suspends the coroutine instead of blocking its thread. The runtime has two workers, so
        // blocking waits could never bring three or eight calls in flight together.
        co_await rt::sleep(100us);
      }
      {
        std::lock_guard lock(mutex);
        --in_flight;
      }
      co_return ToolOutput{std::move(arguments), std::nullopt};
    });
    std::vector<ToolCall> round;
    std::vector<std::string> ids;
    // Each call's argument is its own id, so both the start order and the results can be compared
    // with `ids` directly.
    for (int k = 0; k < 8; ++k) {
      ids.push_back("c" + std::to_string(k));
      round.push_back(call(ids.back(), "slow", Json(ids.back())));
    }
    Session r{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{calls(round), answer("ok")}), {}};
    AgentConfig config;
    config.tools = {tool};
    config.tool_concurrency = limit;
    const AgentResult result = run(r, hello(), config);
    EXPECT_EQ(peak, limit == 0 ? 8 : static_cast<int>(limit)) << limit;
    // The start order is checked for a limit of one alone, since with more calls at a time the
    // order in which they begin is not fixed.
    if (limit == 1) {
      EXPECT_EQ(started, ids);
    }
    std::vector<std::string> fed;
    // Starts at 2 to skip the user's message and the assistant's. The results must be in call
    // order for every limit, whatever order the tools ended in.
    for (std::size_t k = 2; k < result.messages.size(); ++k) fed.push_back(*result.messages[k].text());
    EXPECT_EQ(fed, ids) << limit;
  }
}

TEST(AgentLoop, AReplyAskingForMoreToolCallsThanTheBoundRunsNone) {
  // Tests the bound itself, one above it and a far larger count: 256 calls run, while 257 and
  // 20000 are refused.
  for (const std::size_t count : {kMaxToolCallsPerRound, kMaxToolCallsPerRound + 1, std::size_t{20000}}) {
    auto tool = echo_tool("t");
    std::vector<ToolCall> round;
    for (std::size_t k = 0; k < count; ++k) round.push_back(call("c" + std::to_string(k), "t"));
    Session r{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{calls(round), answer("ok")}), {}};
    AgentConfig config;
    config.tools = {tool};
    // Exactly at the bound the round is still allowed, and every one of its calls must have run.
    if (count == kMaxToolCallsPerRound) {
      EXPECT_EQ(run(r, hello(), config).response.content, "ok");
      EXPECT_EQ(tool->executed, static_cast<int>(count));
      continue;
    }
    try {
      run(r, hello(), config);
      // Records the failure without leaving the test, so the remaining counts are still tried.
      ADD_FAILURE() << count << " calls ran";
    } catch (const ServiceError& error) {
      // The number 256 is written out in the expected text, so a change of the constant needs a
      // change here too.
      EXPECT_EQ(std::string(error.what()), "completion error: invalid response: the model asked for " +
                                               std::to_string(count) + " tool calls in one round; at most 256 are run");
    }
    // The refusal covers the whole round and comes before any work: no tool has run and no call
    // has been announced.
    EXPECT_EQ(tool->executed, 0);
    EXPECT_TRUE(r.events.empty());
  }
}

TEST(AgentLoop, ConcurrencyAboveTheSemaphoreCapacityIsRefused) {
  Session r{std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Reply>{answer("x")}), {}};
  AgentConfig config;
  // One more than a semaphore can hold. The run must fail before the model is asked, as the empty
  // list of requests shows.
  config.tool_concurrency = rt::Semaphore::kMaxPermits + 1;
  EXPECT_THROW(run(r, hello(), config), ServiceError);
  EXPECT_TRUE(r.model->seen().empty());
}

TEST(AgentTools, BuiltInsEchoTheirArgumentsAndDescribeThemselves) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 1});
  const Json arguments(JsonObject{{"answer", 3}, {"extra", Json(Json::Array{})}});
  FinishTool finish;
  FinalResultTool final_result;
  // Both tools return their arguments unchanged, including a field such as "extra" that is not the
  // answer.
  EXPECT_EQ(runtime.block_on(finish.execute(arguments)), (ToolOutput{arguments, std::nullopt}));
  EXPECT_EQ(runtime.block_on(final_result.execute(arguments)), (ToolOutput{arguments, std::nullopt}));
  // "finish" ends a run without being an exit tool: the loop gives it a finish reason of its own,
  // "finish_tool" instead of "exit_tool".
  EXPECT_FALSE(finish.is_exit());
  EXPECT_TRUE(final_result.is_exit());
  EXPECT_EQ(FinalResultTool("done").definition().name, "done");
  const ToolDefinition f = finish.definition();
  EXPECT_EQ(f.name, "finish");
  EXPECT_EQ(f.parameters.as_object().find("required")->as_array(), Json::Array{Json("answer")});
  const ToolDefinition r = final_result.definition();
  EXPECT_EQ(r.name, "finish_workflow");
  const Json& result_schema = *r.parameters.as_object().find("properties")->as_object().find("result");
  // In JSON Schema a property without "type" accepts a value of any type, so the result can be an
  // object, a list or a plain value.
  EXPECT_FALSE(result_schema.as_object().contains("type"));

  std::vector<ToolPtr> tools = {std::make_shared<FinishTool>(), std::make_shared<FinalResultTool>()};
  EXPECT_EQ(join_tool_names(tools), "finish, finish_workflow");
  // An empty list gives an empty string, with no stray separator.
  EXPECT_EQ(join_tool_names({}), "");
  // The failure comes back as the outcome's ServiceError alternative and is not thrown, so the
  // caller decides whether to feed it to the model or end the run.
  const ToolOutcome unknown = runtime.block_on(execute_tool_call(call("c", "x"), nullptr, tools, nullptr));
  EXPECT_STREQ(std::get<ServiceError>(unknown).what(),
               "tool error: unknown tool 'x'; available tools: [finish, finish_workflow]");
}

TEST(AgentTools, ToolMessageCarriesTextOrTheWholeOutput) {
  const LlmPayload override_payload{payload::Text{"for the model"}};
  struct Case {
    ToolOutput output;
    std::string text;
    bool attached;
  };
  // A null output gives an empty message and a string becomes its text. An object or a number is
  // attached whole with the text left empty. The last row is a string with an override payload: it
  // is attached as well, since text alone would lose the payload.
  const std::vector<Case> cases = {
      {{Json(), std::nullopt}, "", false},
      {{Json("words"), std::nullopt}, "words", false},
      {{Json(JsonObject{{"a", 1}}), std::nullopt}, "", true},
      {{Json(2), std::nullopt}, "", true},
      {{Json("words"), override_payload}, "", true},
  };
  for (const Case& c : cases) {
    const ChatMessage message = tool_result_message("id", "name", c.output);
    EXPECT_EQ(message.role, Role::Tool);
    EXPECT_EQ(message.tool_call_id, "id");
    EXPECT_EQ(message.name, "name");
    EXPECT_EQ(message.text(), c.text);
    EXPECT_EQ(message.tool_result.has_value(), c.attached);
    // The optional is read only where a result is expected, and it must equal the complete output,
    // override included.
    if (c.attached) {
      EXPECT_EQ(*message.tool_result, c.output);
    }
  }
}

}  // namespace
}  // namespace ploven::llm::agent
