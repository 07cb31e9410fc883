"""Agent runs, batch completion and the blocking model wrapper against scripted models
(`ploven._testing.scripted_model`) and `Model` subclasses."""

import asyncio
import contextvars
import os
import subprocess
import sys
import textwrap
import threading
import types

import pytest

import ploven
from ploven import (AgentConfig, BatchConfig, BlockingModel, ChatMessage, Model, ModelOptions, RetryConfig, ToolDef,
                    ToolOutput, complete_batch, run_agent, run_agent_with_callback)
from support.at_once import run_at_once

T = ploven._testing


def reply(content="ok", **fields):
    return {"model": "scripted", "content": content, **fields}


def calls(*items):
    return reply(None, tool_calls=[{"id": f"c{i}", "name": name, "arguments": args} for i, (name, args) in
                                   enumerate(items)])


def user(text="hi"):
    return [ChatMessage.user(text)]


def tool(name, handler, is_exit=False):
    return ToolDef(name=name, description=f"tool {name}", parameters={"type": "object"}, handler=handler,
                   is_exit=is_exit)


class Recorder:
    def __init__(self):
        self.events = []

    def __call__(self, event):
        self.events.append(event)

    def kinds(self):
        return [(e.kind, e.iteration, e.tool_name) for e in self.events]


# ---- run_agent ----


async def test_tool_rounds_with_sync_and_async_handlers():
    async def lookup(args):
        await asyncio.sleep(0)
        return {"found": args["q"]}

    model = T.scripted_model([
        calls(("echo", {"text": "a"}), ("lookup", {"q": "b"}), ("nothing", {}), ("both", {})),
        reply("done", cost=0.5),
    ])
    tools = [tool("echo", lambda args: args["text"]), tool("lookup", lookup), tool("nothing", lambda args: None),
             tool("both", lambda args: ToolOutput(data={"x": 1}, llm_override=ploven.LlmPayload.text("short")))]
    result = await run_agent(model, user(), tools=tools, system_prompt="sys")
    assert result.response.content == "done" and result.iterations == 1 and result.total_cost == 0.5
    assert repr(result) == "AgentResult(iterations=1, cost=Some(0.5))"
    messages = result.messages
    assert [m.role for m in messages] == ["system", "user", "assistant", "tool", "tool", "tool", "tool"]
    echo, found, nothing, both = messages[3:]
    assert (echo.name, echo.tool_call_id, echo.content) == ("echo", "c0", "a")
    assert found.name == "lookup" and found.tool_result.data == {"found": "b"}
    assert nothing.content == "" and nothing.tool_result is None
    assert both.tool_result.data == {"x": 1} and both.tool_result.llm_override is not None
    assert result.messages is not result.messages
    sent = T.scripted_requests(model)
    assert [t["name"] for t in sent[0]["tools"]] == ["echo", "lookup", "nothing", "both", "finish_workflow"]


async def test_handler_exception_reaches_the_caller_unchanged():
    error = ValueError("bad input")

    def broken(args):
        raise error

    recorder = Recorder()
    model = T.scripted_model([calls(("broken", {})), reply("never")])
    with pytest.raises(ValueError) as caught:
        await run_agent_with_callback(model, user(), tools=[tool("broken", broken)], config=AgentConfig(),
                                      callback=recorder)
    assert caught.value is error
    assert recorder.kinds() == [("tool_called", 0, None), ("tool_error", 0, "broken")]
    failed = recorder.events[1]
    assert failed.error == "caller error: tool handler: bad input"
    assert failed.result == {"error": "caller error: tool handler: bad input"}
    assert failed.tool_call is None and failed.had_tool_calls is None


class NoTasksForDrivers:
    """A task factory that refuses every awaitable that is not a plain coroutine: the module's own task
    around a handler's coroutine cannot be made."""

    def __call__(self, loop, coro, **kwargs):
        if not isinstance(coro, types.CoroutineType):
            raise RuntimeError("no task for you")
        return asyncio.Task(coro, loop=loop, **kwargs)


async def raising_handler(args):
    raise KeyError("k")


async def unconvertible_handler(args):
    return object()


class LooksLikeACoroutineFunction:
    """What `inspect.iscoroutinefunction` takes for a coroutine function (it carries one's code), whose
    call returns a plain value."""

    __name__ = "looks_async"
    __code__ = raising_handler.__code__
    __defaults__ = None
    __kwdefaults__ = None
    __annotations__ = {}

    def __call__(self, args):
        return 42


@pytest.mark.parametrize("handler, factory, raised, prefix", [
    (raising_handler, None, KeyError, "caller error: async tool handler: "),
    # Not awaitable: it cannot be made the future, and the tool is not taken to have run.
    (LooksLikeACoroutineFunction(), None, TypeError, "caller error: async tool handler future construction: "),
    (unconvertible_handler, None, TypeError, "caller error: async tool handler result conversion: "),
    (raising_handler, NoTasksForDrivers(), RuntimeError,
     "caller error: async tool handler future construction: no task for you"),
])
async def test_async_handler_failures_name_their_stage_and_end_the_run(handler, factory, raised, prefix):
    loop = asyncio.get_running_loop()
    recorder = Recorder()
    model = T.scripted_model([calls(("broken", {})), reply("never")])
    loop.set_task_factory(factory)
    try:
        with pytest.raises(raised):
            await run_agent_with_callback(model, user(), tools=[tool("broken", handler)], config=AgentConfig(),
                                          callback=recorder)
    finally:
        loop.set_task_factory(None)
    assert recorder.kinds() == [("tool_called", 0, None), ("tool_error", 0, "broken")]
    assert recorder.events[-1].error.startswith(prefix)


async def handler_that_is_never_reached(args):
    return "never"


@pytest.mark.parametrize("handler, context", [
    (handler_that_is_never_reached, "async tool handler future construction"),
    (lambda args: "never", "tool handler"),
])
async def test_a_failure_of_the_road_to_python_ends_the_run(handler, context):
    # The tools were given no event loop to call their handlers on: the road itself fails, and that ends
    # the run instead of going back to the model as the tool's answer.
    model = T.scripted_model([calls(("t", {})), reply("asked again")])
    with pytest.raises(ploven.PlovenError) as raised:
        await T.agent_run_without_tool_loop(model, user(), [tool("t", handler)])
    assert str(raised.value) == f"{context}: no event loop was captured for this task"
    assert len(T.scripted_requests(model)) == 1


async def test_events_and_failing_callbacks():
    model_script = [calls(("echo", {"text": "x"}), ("ghost", {})), reply("done")]
    recorder = Recorder()
    result = await run_agent_with_callback(T.scripted_model(model_script), user(), tools=[tool("echo", lambda a: a)],
                                           config=AgentConfig(), callback=recorder)
    assert recorder.kinds() == [("tool_called", 0, None), ("tool_called", 0, None), ("tool_result", 0, "echo"),
                                ("tool_error", 0, "ghost"), ("iteration_complete", 0, None),
                                ("iteration_complete", 1, None)]
    called = recorder.events[0]
    assert called.tool_call.name == "echo" and repr(called) == "AgentEvent(kind=tool_called, iteration=0)"
    assert recorder.events[3].error == ("tool error: unknown tool 'ghost'; available tools: [echo, finish_workflow]")
    assert [e.had_tool_calls for e in recorder.events[4:]] == [True, False]

    seen = []

    def raising(event):
        seen.append(event.kind)
        raise RuntimeError("observer broke")

    for callback in (raising, 42):
        again = await run_agent_with_callback(T.scripted_model(model_script), user(),
                                              tools=[tool("echo", lambda a: a)], config=AgentConfig(),
                                              callback=callback)
        assert again.response.content == result.response.content and again.iterations == result.iterations
    assert len(seen) == 6


def test_a_raising_observer_is_logged_as_a_warning():
    script = textwrap.dedent("""
        import asyncio, ploven
        from ploven import AgentConfig, ChatMessage, run_agent_with_callback
        def callback(event):
            raise RuntimeError("observer broke")
        model = ploven._testing.scripted_model([{"model": "m", "content": "done"}])
        async def main():
            return await run_agent_with_callback(model, [ChatMessage.user("hi")], tools=[], config=AgentConfig(),
                                                 callback=callback)
        print(asyncio.run(main()).response.content)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)), PLOVEN_TESTING="1",
               PLOVEN_LOG="warn", NO_COLOR="1")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done"
    assert "agent observer raised: RuntimeError: observer broke" in done.stderr


async def test_exit_and_finish_tools():
    called = []
    exit_tool = tool("stop", lambda args: called.append(args), is_exit=True)
    result = await run_agent(T.scripted_model([calls(("stop", {"result": 1, "summary": "s"}))]), user(),
                             tools=[exit_tool])
    assert called == [] and result.response.content == "s" and result.response.finish_reason == "exit_tool"

    finished = await run_agent(T.scripted_model([calls(("finish", {"answer": 7}))]), user(), tools=[],
                               add_finish_tool=True)
    assert finished.response.content == "" and finished.response.finish_reason == "finish_tool"

    model = T.scripted_model([reply()])
    await run_agent(model, user(), tools=[ploven.finish_workflow_tool()])
    assert [t["name"] for t in T.scripted_requests(model)[0]["tools"]] == ["finish_workflow"]

    renamed = T.scripted_model([reply()])
    await run_agent_with_callback(renamed, user(), tools=[], callback=None,
                                  config=AgentConfig(finish_tool_name="done", add_finish_tool=True))
    assert [t["name"] for t in T.scripted_requests(renamed)[0]["tools"]] == ["finish", "done"]


# Limits beyond 32 bits are kept whole: 2**32 + 1 is no limit of one.
@pytest.mark.parametrize("limit, peak", [(0, 6), (1, 1), (2, 2), (2**32, 6), (2**32 + 1, 6)])
async def test_tool_concurrency_bounds_async_handlers(limit, peak):
    state = {"now": 0, "peak": 0, "order": []}
    full = asyncio.Event()  # set once `peak` handlers run at once; each waits for it, so the peak is reached

    async def slow(args):
        state["now"] += 1
        state["peak"] = max(state["peak"], state["now"])
        state["order"].append(args["i"])
        if state["now"] == peak:
            full.set()
        await full.wait()
        await asyncio.sleep(0)
        state["now"] -= 1
        return args["i"]

    model = T.scripted_model([calls(*[("slow", {"i": i}) for i in range(6)]), reply("done")])
    # bounded so that a limit taken smaller than given fails the test instead of waiting for ever
    result = await asyncio.wait_for(run_agent(model, user(), tools=[tool("slow", slow)], tool_concurrency=limit), 120)
    assert state["peak"] == peak and state["order"] == list(range(6))
    assert [m.tool_result.data for m in result.messages[2:]] == list(range(6))


# More plain handlers than cores + 4 (and than 32) block at once: each runs on a thread of its own, so all
# of them reach the barrier; queued behind one another they would break it at its timeout.
async def test_blocking_plain_handlers_of_a_round_all_run_at_once():
    count = 40
    barrier = threading.Barrier(count, timeout=60)

    def meet(args):
        barrier.wait()
        return args["i"]

    model = T.scripted_model([calls(*[("meet", {"i": i}) for i in range(count)]), reply("done")])
    result = await asyncio.wait_for(run_agent(model, user(), tools=[tool("meet", meet)], tool_concurrency=0), 120)
    assert [m.tool_result.data for m in result.messages[2:]] == list(range(count))
    assert not barrier.broken


class Echo(Model):
    def __new__(cls, *args, **kwargs):
        return super().__new__(cls)

    def __init__(self):
        super().__init__(model_id="echo")

    async def complete(self, messages, options=None):
        return {"model": "echo", "content": f"{len(messages)} messages"}


async def test_python_subclass_model_runs_the_loop():
    result = await run_agent(Echo(), user(), tools=[])
    assert result.response.content == "1 messages"


async def test_model_errors_end_the_run_as_the_model_layer_raises_them():
    with pytest.raises(ploven.RateLimitError):
        await run_agent(T.scripted_model(["rate_limited"]), user(), tools=[])


async def test_run_argument_errors():
    model = T.scripted_model([reply()])
    with pytest.raises(TypeError, match="argument 'tools'"):
        run_agent(model, user(), tools=None)
    with pytest.raises(TypeError):
        run_agent(model, user())
    with pytest.raises(TypeError, match="argument 'messages'"):
        run_agent(model, "hi", tools=[])
    with pytest.raises(TypeError, match="argument 'model'"):
        run_agent(object(), user(), tools=[])
    with pytest.raises(TypeError, match="argument 'config'"):
        run_agent_with_callback(model, user(), tools=[], config=None, callback=None)
    with pytest.raises(OverflowError):
        run_agent(model, user(), tools=[], max_tokens=2**32)


def test_run_agent_needs_a_running_loop_after_its_arguments():
    model = T.scripted_model([reply()])
    with pytest.raises(RuntimeError):
        run_agent(model, user(), tools=())
    with pytest.raises(TypeError, match="argument 'max_iterations'"):
        run_agent(model, user(), tools=(), max_iterations=None)


# ---- complete_batch ----


async def test_batch_keeps_order_and_isolates_failures():
    model = T.scripted_model([reply("a", cost=0.5, usage={"prompt_tokens": 1, "completion_tokens": 2,
                                                           "total_tokens": 3}),
                              "rate_limited",
                              reply("c", cost=0.25, usage={"prompt_tokens": 1, "completion_tokens": 1,
                                                            "total_tokens": 2}),
                              reply("d")])
    result = await complete_batch(model, [user("1"), user("2"), user("3"), user("4")], concurrency=1,
                                  options=ModelOptions(temperature=0.5))
    assert [r.content if r else None for r in result.responses] == ["a", None, "c", "d"]
    assert [e is None for e in result.errors] == [True, False, True, True]
    assert (result.success_count, result.failure_count, len(result)) == (3, 1, 4)
    assert result.total_cost == 0.75 and result.total_usage.total_tokens == 5
    assert repr(result) == "BatchResult(total=4, succeeded=3, failed=1, cost=Some(0.75))"
    assert result.responses[0] is not result.responses[0]
    sent = T.scripted_requests(model)
    assert [s["messages"][0]["content"] for s in sent] == ["1", "2", "3", "4"]
    assert all(s["temperature"] == 0.5 for s in sent)


async def test_batch_edges():
    empty = await complete_batch(T.scripted_model([reply()]), [], concurrency=2**61)
    assert (len(empty), empty.responses, empty.errors, empty.total_usage, empty.total_cost) == (0, [], [], None, None)
    assert repr(empty) == "BatchResult(total=0, succeeded=0, failed=0, cost=None)"
    failed = await complete_batch(T.scripted_model(["timeout"]), [user(), user()],
                                  config=BatchConfig(concurrency=2), concurrency=8)
    assert failed.failure_count == 2 and failed.total_cost is None
    assert failed.errors[0].startswith("timed out after ")
    model = T.scripted_model([reply()])
    with pytest.raises(ploven.ValidationError):
        await complete_batch(model, [user()], concurrency=2**61)
    assert T.scripted_requests(model) == []
    tuples = await complete_batch(model, (tuple(user()),))
    assert tuples.success_count == 1


@pytest.mark.parametrize("kwargs, error, name", [
    ({"requests": "hi"}, TypeError, "requests"),
    ({"requests": ["hi"]}, TypeError, "requests"),
    ({"requests": [[{"role": "user"}]]}, TypeError, "requests"),
    ({"config": 3}, TypeError, "config"),
    ({"concurrency": None}, TypeError, "concurrency"),
    ({"concurrency": -1, "config": BatchConfig()}, OverflowError, None),
    ({"options": {}}, TypeError, "options"),
])
async def test_batch_argument_errors(kwargs, error, name):
    args = {"requests": [user()], **kwargs}
    with pytest.raises(error) as caught:
        complete_batch(T.scripted_model([reply()]), **args)
    if name:
        assert str(caught.value).startswith(f"argument '{name}': ")


# ---- BlockingModel ----


def thread_names():
    names = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.add(comm.read().strip())
        except FileNotFoundError:  # the thread ended since the listing
            pass
    return names


def test_blocking_model_from_plain_threads():
    model = BlockingModel(T.scripted_model([reply("sync")], model_id="m'1"))
    assert repr(model) == "BlockingModel(model_id='m'1')" and model.model_id == "m'1"
    assert not isinstance(model, Model)
    messages = user()
    results = []
    threads = [threading.Thread(target=lambda: results.append(model.complete(messages, None).content))
               for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == ["sync", "sync"]
    assert messages[0].content == "hi"
    assert "ploven-blocking" in thread_names()


def test_blocking_model_whose_task_locals_find_no_memory_raises_memory_error():
    # The call's task found no memory to set its task locals as it started: it ended before its outcome
    # could be handed over, and the calling thread waited for it for ever.
    model = BlockingModel(T.scripted_model([reply("after")]))
    outcome = []

    def call():
        try:
            outcome.append(model.complete(user()))
        except BaseException as error:
            outcome.append(error)

    T.refuse_task_local_scopes(1)
    try:
        caller = threading.Thread(target=call, daemon=True)
        caller.start()
        caller.join(60)
    finally:
        T.refuse_task_local_scopes(0)
    assert not caller.is_alive(), "the call never returned"
    assert len(outcome) == 1 and isinstance(outcome[0], MemoryError), outcome
    assert model.complete(user()).content == "after"


def test_blocking_model_over_a_python_model():
    model = BlockingModel(Echo())
    assert model.complete(user() + user()).content == "2 messages"


CALLER_VAR = contextvars.ContextVar("caller_var", default="unset")


class ReadsCallerVar(Model):
    def __new__(cls, *args, **kwargs):
        return super().__new__(cls)

    def __init__(self):
        super().__init__(model_id="reads")

    async def complete(self, messages, options=None):
        return {"model": "reads", "content": CALLER_VAR.get()}


def test_blocking_model_calls_that_wait_and_calls_that_do_not_from_many_threads():
    # A plain scripted call ends on the calling thread; a retried one waits on the runtime's timer and ends on
    # a worker; a Python model waits on the calling thread's private loop. Mixed on several threads at once,
    # every call gets its own answer and none is left waiting.
    retry = RetryConfig(max_retries=1, initial_delay_ms=1, jitter=False)
    instant = BlockingModel(T.scripted_model([reply("instant")]))
    python_model = BlockingModel(ReadsCallerVar())
    results = {}

    def calls(n):
        CALLER_VAR.set(f"thread {n}")
        got = []
        for i in range(30):
            waits = BlockingModel(T.scripted_model(["http:503", reply(f"{n}.{i}")]).with_retry(retry))
            got += [instant.complete(user()).content, waits.complete(user()).content,
                    python_model.complete(user()).content]
        results[n] = got

    assert not run_at_once([lambda n=n: calls(n) for n in range(6)], timeout=120)
    for n in range(6):
        assert results[n] == [text for i in range(30) for text in ("instant", f"{n}.{i}", f"thread {n}")]


def test_a_threads_private_loop_closes_as_the_thread_ends():
    # Each thread's blocking calls wait on an asyncio loop of its own. It closes as the thread ends, its
    # descriptors with it, rather than when the cyclic collector finds it (whose finalizer, run after the
    # loop's sockets had closed, printed "Invalid file descriptor: -1"); the main thread's closes at exit.
    code = textwrap.dedent("""
        import asyncio, gc, os, threading
        from ploven import BlockingModel, ChatMessage, Model

        class Sleeps(Model):
            def __new__(cls, *args, **kwargs):
                return super().__new__(cls)

            def __init__(self):
                super().__init__(model_id="sleeps")

            async def complete(self, messages, options=None):
                await asyncio.sleep(0)
                return {"model": "sleeps", "content": "ok"}

        model = BlockingModel(Sleeps())
        messages = [ChatMessage.user("hi")]
        gc.disable()
        before = len(os.listdir("/proc/self/fd"))
        for _ in range(5):
            thread = threading.Thread(target=lambda: model.complete(messages))
            thread.start()
            thread.join()
        print(len(os.listdir("/proc/self/fd")) - before)
        print(model.complete(messages).content)
    """)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "ok"]
    assert done.stderr == ""


def test_blocking_model_answers_a_cache_hit_without_calling_the_model():
    scripted = T.scripted_model([reply("first"), reply("second")])
    model = BlockingModel(scripted.with_cache())
    assert [model.complete(user("q")).content for _ in range(3)] == ["first"] * 3
    assert model.complete(user("other")).content == "second"
    assert len(T.scripted_requests(scripted)) == 2


@pytest.mark.parametrize("failure, exception, text", [
    ("timeout", TimeoutError, "timed out after "),
    ("auth", ValueError, "authentication failed: "),
    ("rate_limited", RuntimeError, "LLM error: "),
])
def test_blocking_model_errors(failure, exception, text):
    with pytest.raises(exception) as caught:
        BlockingModel(T.scripted_model([failure])).complete(user())
    assert str(caught.value).startswith(text)


def test_blocking_model_argument_errors():
    with pytest.raises(TypeError):
        BlockingModel(object())
    model = BlockingModel(T.scripted_model([reply()]))
    with pytest.raises(TypeError):
        model.complete("hi")
    with pytest.raises(TypeError):
        model.complete([ChatMessage.user("a"), "b"])


async def test_blocking_model_refuses_a_running_loop():
    with pytest.raises(RuntimeError, match="blocks its thread"):
        BlockingModel(T.scripted_model([reply()])).complete(user())
