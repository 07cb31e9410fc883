"""The Model class: subclass mode and its completion bridge, options and request building, the decorators,
middleware with Python layers, usage recording, provider defaults and structured extraction. Engine
models come from `ploven._testing.scripted_model` (answers from a script, records its requests)."""

import asyncio
import contextvars
import json
import logging

import pytest

import ploven
from ploven import (
    BaseProviderDefaults,
    CacheConfig,
    CachedModel,
    CacheMiddleware,
    CacheStrategy,
    ChatMessage,
    EmbeddingProviderDefaults,
    FallbackModel,
    LlmProviderDefaults,
    Middleware,
    MiddlewareStack,
    Model,
    ModelOptions,
    NoopUsageEmitter,
    ProviderDefaults,
    RetryConfig,
    RetryMiddleware,
    RetryModel,
    ToolDef,
    ToolDefinition,
    UsageEmitter,
    UsageRecordingModel,
    VideoProviderDefaults,
)

T = ploven._testing
QUICK = RetryConfig(max_retries=2, initial_delay_ms=1, max_delay_ms=2, jitter=False)


def reply(content="ok", **fields):
    return {"model": "scripted", "content": content, **fields}


def user(text="hi"):
    return [ChatMessage.user(text)]


class Echo(Model):
    """A subclass that records how it was called."""

    def __new__(cls, *args, **kwargs):
        return super().__new__(cls)

    def __init__(self, model_id="echo"):
        super().__init__(model_id=model_id)
        self.calls = []

    async def complete(self, messages, options=None):
        self.calls.append((messages, options))
        return {"model": self.model_id, "content": f"{len(messages)} messages"}


# ---- Model and ModelOptions ----


def test_model_pricing_is_a_model_pricing():
    priced = Model()
    priced.__init__(model_id="p", pricing=ploven.ModelPricing(input_per_million=1.0, output_per_million=2.0))
    assert priced.with_retry().model_id == "p"
    with pytest.raises(TypeError, match="pricing"):
        Model().__init__(pricing={"input_per_million": 1.0})


def test_model_construction_and_ids():
    plain = Model()
    assert plain.model_id == "" and repr(plain) == "Model(model_id='')"
    assert plain.with_retry().model_id == "subclass"
    echo = Echo()
    assert echo.model_id == "echo" and echo.with_cache().model_id == "echo"
    assert repr(echo.with_retry()) == "Model(model_id='echo')"
    explicit = Model()
    explicit.__init__(model_id="")
    assert explicit.with_retry().model_id == ""
    explicit.__init__(model_id="mock")
    explicit.__init__(context_length=8192)
    assert explicit.model_id == "", "a second __init__ replaces the configuration"
    with pytest.raises(TypeError):
        Model("x")
    with pytest.raises(OverflowError):
        Model(context_length=-1)
    with pytest.raises(TypeError, match="context_length"):
        Model(context_length="8k")
    scripted = T.scripted_model([reply()], model_id="m-1")
    scripted.__init__(model_id="other")
    assert scripted.model_id == "m-1"


def test_model_options_store_and_convert():
    options = ModelOptions(temperature=0.7, max_tokens=4294967295)
    assert options.temperature != 0.7 and abs(options.temperature - 0.7) < 1e-6
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            ModelOptions(max_tokens=bad)
    with pytest.raises(TypeError):
        ModelOptions(tools="abc")
    fmt = {"type": "json_object"}
    options = ModelOptions(response_format=fmt, tools=[])
    assert options.response_format is fmt and options.tools == []
    options.temperature = None
    assert options.temperature is None


async def test_requests_carry_the_options():
    model = T.scripted_model([reply()])
    tool = ToolDefinition(name="lookup", description="find", parameters={"type": "object"})
    await model.complete(user(), ModelOptions(temperature=0.5, tools=[tool], tool_choice="auto", model="x"))
    await model.complete(user())
    sent = T.scripted_requests(model)
    assert sent[0]["temperature"] == 0.5 and sent[0]["tool_choice"] == "auto" and sent[0]["model"] == "x"
    assert sent[0]["tools"][0]["name"] == "lookup"
    assert "temperature" not in sent[1] and sent[1]["tools"] == []


def lookup_tools():
    schema = {"type": "object", "properties": {"q": {"type": "string"}}}
    return [ToolDef(name="lookup", description="find", parameters=schema, handler=lambda args: args),
            ToolDefinition(name="define", description="explain", parameters=schema)]


async def test_tools_take_tool_defs_and_tool_definitions_and_give_the_same_objects_back():
    tools = lookup_tools()
    options = ModelOptions(tools=tools)
    assert all(back is given for back, given in zip(options.tools, tools)) and options.tools is not options.tools
    options.tools = tools[:1]
    assert options.tools[0] is tools[0]
    for bad in (["lookup"], [tools[0], {"name": "x"}]):
        with pytest.raises(TypeError, match="ToolDef"):
            ModelOptions(tools=bad)
    model = T.scripted_model([reply()])
    await model.complete(user(), ModelOptions(tools=tools))
    (sent,) = T.scripted_requests(model)
    assert [(t["name"], t["description"], t["parameters"]) for t in sent["tools"]] == [
        (t.name, t.description, t.parameters) for t in tools]


async def test_a_subclass_receives_its_tools_as_tool_defs():
    echo = Echo()
    await echo.with_retry().complete(user(), ModelOptions(tools=lookup_tools()))
    received = echo.calls[0][1].tools
    assert [type(t) for t in received] == [ToolDef, ToolDef]
    assert [(t.name, t.handler, t.is_exit) for t in received] == [("lookup", None, False), ("define", None, False)]


@pytest.mark.parametrize(
    "failure, exception, text",
    [
        ("timeout", TimeoutError, "timed out after 1500ms"),
        ("auth", ValueError, "authentication failed: bad key"),
        ("validation", ValueError, "invalid input: bad input"),
        ("http:500", RuntimeError, "LLM error: "),
    ],
)
async def test_engine_failures_map_to_python_exceptions(failure, exception, text):
    with pytest.raises(exception) as raised:
        await T.scripted_model([failure]).complete(user())
    assert str(raised.value).startswith(text)


async def test_argument_errors_raise_at_the_call():
    model = T.scripted_model([reply()])
    with pytest.raises(TypeError, match="messages"):
        model.complete("hello")
    with pytest.raises(TypeError, match="options"):
        model.complete(user(), options=42)
    with pytest.raises(NotImplementedError, match="subclass must override complete"):
        Model().complete(user())
    # A subclass-mode model refuses before it converts an option's value.
    unconvertible = ModelOptions(response_format={"schema": object()})
    with pytest.raises(TypeError):
        model.complete(user(), unconvertible)
    for call in (lambda m: m.complete(user(), unconvertible), lambda m: m.stream(user(), None, unconvertible)):
        with pytest.raises(NotImplementedError, match="^subclass must override (complete|stream)\\(\\)$"):
            call(Model())


def test_complete_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        T.scripted_model([reply()]).complete(user())


# ---- streaming ----


async def drain(stream):
    return [chunk async for chunk in stream]


def deltas(chunks):
    return [chunk.get("delta") for chunk in chunks]


async def test_model_stream_in_both_modes():
    model = T.scripted_model([reply("a b c")])
    stream = model.stream(user(), None, ModelOptions(temperature=0.5))
    assert isinstance(stream, ploven.CompletionStream)
    chunks = await drain(stream)
    assert deltas(chunks) == ["a ", "b ", "c"] and chunks[-1]["finish_reason"] == "stop"
    assert T.scripted_requests(model)[0]["temperature"] == 0.5
    seen = []
    assert await model.stream(messages=user(), on_chunk=seen.append) is None
    assert deltas(seen) == ["a ", "b ", "c"]
    assert deltas(await drain(model.stream(user(), on_chunk=None))) == ["a ", "b ", "c"]


async def test_model_stream_refusals_come_from_the_call():
    model = T.scripted_model([reply()])
    with pytest.raises(TypeError, match="messages"):
        model.stream("hello")
    with pytest.raises(TypeError, match="options"):
        model.stream(user(), options=42)
    for subclass in (Model(), Echo()):
        for on_chunk in (None, print):
            with pytest.raises(NotImplementedError, match="^subclass must override stream\\(\\)$"):
                subclass.stream(user(), on_chunk)
    assert T.scripted_requests(model) == []


def test_model_stream_iterator_needs_no_loop():
    model = T.scripted_model([reply()])
    assert isinstance(model.stream(user()), ploven.CompletionStream)
    with pytest.raises(RuntimeError):
        model.stream(user(), print)  # callback mode needs a running loop
    assert T.scripted_requests(model) == []


async def test_decorator_streams():
    flaky = T.scripted_model(["http:503", reply("x y")])
    for retrying in (RetryModel(flaky, QUICK), flaky.with_retry(QUICK)):
        assert deltas(await drain(retrying.stream(user()))) == ["x ", "y"], "the opening is retried"
    once = T.scripted_model(["http:503", "http:502", reply()])
    with pytest.raises(ploven.ProviderError):
        await drain(RetryModel(once, RetryConfig(max_retries=0)).stream(user()))
    with pytest.raises(RuntimeError, match="^scripted HTTP 502"):
        await RetryModel(once, RetryConfig(max_retries=0)).stream(user(), print)
    assert len(T.scripted_requests(once)) == 2

    primary = T.scripted_model(["auth"], model_id="primary")
    backup = T.scripted_model([reply("backup")], model_id="backup")
    with pytest.raises(ploven.AuthError):
        await drain(FallbackModel(primary, backup).stream(user()))
    assert T.scripted_requests(backup) == []
    limited = T.scripted_model(["rate_limited"], model_id="limited")
    seen = []
    assert await FallbackModel(limited, backup).stream(user(), seen.append) is None
    assert deltas(seen) == ["backup"]
    assert deltas(await drain(Model.with_fallback([limited, backup]).stream(user()))) == ["backup"]

    inner = T.scripted_model([reply("one"), reply("two"), reply("three"), reply("four")])
    cached = CachedModel(inner)
    assert (await cached.complete(user())).content == "one"
    assert deltas(await drain(cached.stream(user()))) == ["two"], "a stream is never served from the cache"
    assert deltas(await drain(inner.with_cache().stream(user()))) == ["three"]
    assert (await cached.complete(user())).content == "one"


async def test_decorated_subclass_models_cannot_stream_engine_side():
    for decorated in (RetryModel(Echo()), Echo().with_cache(), FallbackModel(Echo(), Echo())):
        with pytest.raises(ploven.UnsupportedError, match="call stream\\(\\) directly on the Python subclass"):
            await decorated.stream(user()).__anext__()
        with pytest.raises(RuntimeError, match="^unsupported: stream\\(\\) on a subclassed Model"):
            await decorated.stream(user(), print)


async def test_streams_through_a_usage_recorder_are_recorded():
    sink = SyncSink()
    inner = T.scripted_model([reply("a b"), "auth"], model_id="wrapped")
    recorder = UsageRecordingModel(inner, sink, "label", run_id="12345678-1234-5678-1234-567812345678")
    model = recorder.as_model()
    assert deltas(await drain(model.stream(user()))) == ["a ", "b"]
    seen = []
    with pytest.raises(RuntimeError, match="^authentication failed"):
        await model.stream(user(), seen.append)
    assert seen == [] and len(sink.events) == 1, "a stream that fails to open emits nothing"
    event = sink.events[0]
    assert (event.provider, event.model, event.total_tokens, event.cost_usd) == ("label", "wrapped", 0, None)
    assert str(event.run_id) == "12345678-1234-5678-1234-567812345678"


# ---- the subclass completion bridge ----


class Scripted(Model):
    def __new__(cls, *args):
        return super().__new__(cls)

    def __init__(self, body):
        self.body = body

    complete = property(lambda self: self.body)


async def no_options(messages):
    return {"model": "one-arg", "content": str(len(messages))}


def plain(messages, options=None):
    return {"model": "plain"}


async def raising(messages, options=None):
    raise ValueError("boom")


async def without_model(messages, options=None):
    return {"content": "x"}


async def only_model(messages, options=None):
    return {"model": "only"}


@pytest.mark.parametrize(
    "body, outcome",
    [
        (no_options, "one-arg"),
        (only_model, "only"),
        (plain, "dispatch setup failed: TypeError: subclass complete() must be an async def returning a coroutine: "),
        (raising, "subclass complete() raised: ValueError: boom"),
        (without_model, "failed to decode subclass complete() result: ValueError: subclass complete() must return "
                        "ModelResponse or a compatible dict: "),
    ],
)
async def test_subclass_bridge(body, outcome):
    wrapped = Scripted(body).with_retry(RetryConfig(max_retries=0))
    try:
        response = await wrapped.complete(user())
    except RuntimeError as error:
        assert str(error).startswith("LLM error: subclass error: " + outcome)
    else:
        assert response.model == outcome


async def test_a_returned_response_the_subclass_keeps_stays_whole():
    # The bridge takes over a returned response that nothing else holds; one the subclass keeps (or hands
    # out again) must come through unchanged and stay unchanged where it is kept.
    inner = T.scripted_model([{"model": "inner", "content": "kept text"}] * 4)
    kept = []

    async def keeping(messages, options=None):
        response = await inner.complete(messages, options)
        kept.append(response)
        return response

    async def forwarding(messages, options=None):
        return await inner.complete(messages, options)

    for body in (keeping, forwarding, keeping):
        response = await Scripted(body).with_retry(RetryConfig(max_retries=0)).complete(user())
        assert (response.model, response.content) == ("inner", "kept text")
    assert [(r.model, r.content) for r in kept] == [("inner", "kept text")] * 2


async def test_subclass_receives_options_only_when_set():
    echo = Echo()
    wrapped = echo.with_retry()
    await wrapped.complete(user())
    await wrapped.complete(user(), ModelOptions(tool_choice={"name": "x"}))
    assert echo.calls[0][1] is None
    assert echo.calls[1][1].tool_choice == {"name": "x"}
    assert echo.calls[1][0][0].content == "hi"


async def test_a_subclass_answered_at_once_runs_in_its_own_task_within_the_call():
    # Forwarding to a model that answers without waiting, the whole call is over when `complete` returns:
    # the coroutine still ran as its own task, in a copy of the caller's context variables.
    caller = asyncio.current_task()
    inner = T.scripted_model([reply("inner")])
    seen = []

    async def forwarding(messages, options=None):
        task = asyncio.current_task()
        seen.append((task.get_name(), task is caller, REQUEST.get(None)))
        REQUEST.set("inside")
        return await inner.complete(messages, options)

    REQUEST.set("outside")
    pending = Scripted(forwarding).with_retry(QUICK).complete(user())
    assert pending.done()
    assert asyncio.current_task() is caller and REQUEST.get() == "outside"
    assert (await pending).content == "inner"
    assert seen == [("subclass complete()", False, "outside")]


async def test_a_subclass_that_waits_keeps_its_task_for_timeouts():
    async def timing_out(messages, options=None):
        try:
            async with asyncio.timeout(0.01):
                await asyncio.Event().wait()
        except TimeoutError:
            return {"model": "timed out", "content": asyncio.current_task().get_name()}

    async def suspending(messages, options=None):
        await asyncio.sleep(0)
        return {"model": "later", "content": asyncio.current_task().get_name()}

    for body, model in ((timing_out, "timed out"), (suspending, "later")):
        pending = Scripted(body).with_retry(QUICK).complete(user())
        assert not pending.done()
        response = await pending
        assert (response.model, response.content) == (model, "subclass complete()")


class OwnCallSoon(asyncio.SelectorEventLoop):
    def call_soon(self, callback, *args, context=None):
        return super().call_soon(callback, *args, context=context)


def with_task_factory():
    loop = asyncio.new_event_loop()
    loop.set_task_factory(lambda loop, coro, context=None: asyncio.Task(coro, loop=loop, context=context))
    return loop


@pytest.mark.parametrize("loop_factory", [OwnCallSoon, with_task_factory], ids=["own call_soon", "task factory"])
def test_a_subclass_on_a_loop_of_its_own_starts_on_the_next_turn(loop_factory):
    async def forwarding(messages, options=None):
        return {"model": asyncio.current_task().get_name()}

    async def main():
        pending = Scripted(forwarding).with_retry(QUICK).complete(user())
        assert not pending.done()
        return (await pending).model

    with asyncio.Runner(loop_factory=loop_factory) as runner:
        assert runner.run(main()) == "subclass complete()"


class LateAnswer:  # an awaitable that is no coroutine: nothing closes it when its task fails to start
    def __await__(self):
        yield
        return reply("late")


def test_a_task_made_and_then_refused_by_the_factory_runs_after_its_failure_was_answered():
    # A task scheduled by a factory that then fails (as asyncio's own does when registering the task
    # finds no memory) still runs its awaitable: the answer it came to, after the failure to start had
    # been sent, dereferenced the call already let go, and ended the process.
    made = []
    once = RetryConfig(max_retries=0, initial_delay_ms=1, max_delay_ms=2, jitter=False)

    def failing_factory(loop, coro, **kwargs):
        made.append(asyncio.Task(coro, loop=loop, **kwargs))
        raise MemoryError

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_task_factory(failing_factory)
        try:
            with pytest.raises(RuntimeError, match="MemoryError"):
                await Scripted(lambda messages, options=None: LateAnswer()).with_retry(once).complete(user())
        finally:
            loop.set_task_factory(None)
        await asyncio.wait(made)
        return len(made)

    assert asyncio.run(main()) == 1


@pytest.mark.parametrize("error", [SystemExit(3), KeyboardInterrupt()])
@pytest.mark.parametrize("is_async", [True, False], ids=["async def", "def"])
def test_a_subclass_that_stops_the_program_stops_it(error, is_async):
    if is_async:

        async def body(messages, options=None):
            raise error

    else:

        def body(messages, options=None):
            raise error

    async def main():
        await Scripted(body).with_retry(QUICK).complete(user())
        await asyncio.sleep(60)  # never reached

    with pytest.raises(type(error)) as raised:
        asyncio.run(asyncio.wait_for(main(), 60))
    assert raised.value is error


# ---- decorators ----


async def test_retry_and_fallback_decorators():
    flaky = T.scripted_model(["http:503", "rate_limited", reply("third")])
    assert (await RetryModel(flaky, QUICK).complete(user())).content == "third"
    once = T.scripted_model(["http:503", reply()])
    with pytest.raises(RuntimeError):
        await RetryModel(once, RetryConfig(max_retries=0)).complete(user())
    assert len(T.scripted_requests(once)) == 1

    primary = T.scripted_model(["auth"], model_id="primary")
    backup = T.scripted_model([reply("backup")], model_id="backup")
    chain = FallbackModel(primary, backup)
    assert chain.model_id == "primary" and repr(chain) == "FallbackModel(model_id='primary')"
    with pytest.raises(ValueError):
        await chain.complete(user())
    assert T.scripted_requests(backup) == []
    limited = T.scripted_model(["rate_limited"], model_id="limited")
    assert (await FallbackModel(limited, backup).complete(user())).content == "backup"
    assert (await Model.with_fallback((limited, backup)).complete(user())).content == "backup"
    with pytest.raises(RuntimeError, match="timed out|LLM error"):
        await FallbackModel(limited, T.scripted_model(["http:502"])).complete(user())

    with pytest.raises(ValueError, match="with_fallback requires at least one model"):
        Model.with_fallback([])
    with pytest.raises(TypeError, match="models"):
        Model.with_fallback("ab")
    with pytest.raises(TypeError, match="Model"):
        Model.with_fallback([primary, 42])
    with pytest.raises(TypeError, match="config"):
        primary.with_retry("x")
    with pytest.raises(TypeError, match="config"):
        primary.with_cache(RetryConfig())


async def test_cache_decorators():
    inner = T.scripted_model([reply("one"), reply("two"), reply("three"), reply("four"), reply("five")])
    cached = CachedModel(inner)
    assert repr(cached) == "CachedModel(model_id='scripted')"
    assert (await cached.complete(user())).content == "one"
    assert (await cached.as_model().complete(user())).content == "one", "as_model shares the cache"
    assert (await cached.complete(user(), ModelOptions(temperature=0.2))).content == "two"
    # Requests that differ only in tool_choice or response_format never share an answer.
    assert (await cached.complete(user(), ModelOptions(tool_choice="none"))).content == "three"
    assert (await cached.complete(user(), ModelOptions(response_format={"type": "json_object"}))).content == "four"
    assert (await CachedModel(inner).complete(user())).content == "five", "two caches share nothing"
    off = T.scripted_model([reply("a"), reply("b")])
    model = off.with_cache(CacheConfig(strategy=CacheStrategy.Off))
    assert [(await model.complete(user())).content for _ in range(2)] == ["a", "b"]


async def test_a_cache_hit_is_answered_at_once_and_a_miss_still_calls_the_model():
    inner = T.scripted_model([reply("one"), reply("two"), reply("three")])
    for cached in (inner.with_cache(), CachedModel(inner)):
        calls = len(T.scripted_requests(inner))
        miss = cached.complete(user())
        assert isinstance(miss, asyncio.Future)
        expected = (await miss).content
        assert len(T.scripted_requests(inner)) == calls + 1, "a miss calls the model"
        hit = cached.complete(user())
        assert isinstance(hit, asyncio.Future) and hit.done(), "a hit needs no turn of the loop"
        assert hit.result().content == expected
        assert len(T.scripted_requests(inner)) == calls + 1, "a hit calls no model"
        assert (await cached.complete(user())).content == expected
    assert (await inner.with_cache().complete(user(), ModelOptions(temperature=0.5))).content == "three"


async def test_a_cache_hit_is_answered_at_once_wherever_the_cache_sits_under_retry_and_fallback():
    fast = RetryConfig(max_retries=1, initial_delay_ms=0, jitter=False)
    for make in (lambda m: m.with_cache().with_retry(fast),
                 lambda m: Model.with_fallback([m.with_cache(), T.scripted_model([reply("other")])]),
                 lambda m: CachedModel(m).as_model().with_retry(fast).with_retry(fast)):
        inner = T.scripted_model([reply("one"), reply("two")])
        stack = make(inner)
        miss = stack.complete(user())
        assert (await miss).content == "one"
        assert len(T.scripted_requests(inner)) == 1, "a miss calls the model"
        hit = stack.complete(user())
        assert hit.done(), "the hit waited for a turn of the loop"
        assert hit.result().content == "one"
        assert len(T.scripted_requests(inner)) == 1, "a hit calls no model"
        assert (await stack.complete(user(), ModelOptions(temperature=0.5))).content == "two", "a miss still calls"


async def test_a_cache_miss_passes_the_callers_messages_and_options_on():
    # The lookup reads the caller's messages where they are; a miss hands the model copies of them.
    echo = Echo()
    cached = echo.with_cache()
    first = [ChatMessage.system("be brief"), ChatMessage.user("a"), ChatMessage.assistant("b")]
    assert (await cached.complete(first, ModelOptions(temperature=0.5))).content == "3 messages"
    assert (await cached.complete(list(first), ModelOptions(temperature=0.5))).content == "3 messages"
    assert (await cached.complete(first[:2])).content == "2 messages"
    assert len(echo.calls) == 2
    (messages, options), _ = echo.calls
    assert list(map(repr, messages)) == list(map(repr, first))
    assert abs(options.temperature - 0.5) < 1e-6
    with pytest.raises(TypeError, match="messages"):
        cached.complete([ChatMessage.user("a"), "b"])


def test_a_cached_model_still_needs_a_running_loop():
    cached = T.scripted_model([reply("one")]).with_cache()
    with pytest.raises(RuntimeError, match="no running event loop"):
        cached.complete(user())


async def test_a_cache_hit_is_a_done_future_of_the_running_loop_and_needs_one():
    cached = T.scripted_model([reply("one")]).with_cache()
    await cached.complete(user())
    hit = cached.complete(user())
    assert isinstance(hit, asyncio.Future) and hit.done()
    assert hit.get_loop() is asyncio.get_running_loop()
    assert (await hit).content == "one"
    with pytest.raises(RuntimeError, match="no running event loop"):
        await asyncio.to_thread(cached.complete, user())  # a hit too, on a thread that runs no loop


async def test_an_engine_call_answered_without_waiting_is_a_done_future():
    # No I/O: the provider answers while the call is made, success and failure alike.
    answered = T.scripted_model([reply("now")]).complete(user())
    assert isinstance(answered, asyncio.Future) and answered.done()
    assert answered.get_loop() is asyncio.get_running_loop()
    assert (await answered).content == "now"
    failed = T.scripted_model(["auth"]).complete(user())
    assert failed.done()
    with pytest.raises(ValueError, match="authentication failed"):
        await failed


async def test_an_engine_call_waiting_on_io_goes_on_and_its_cancel_aborts_it():
    # A provider that suspends on a real socket: the future stays pending until the server answers, and
    # cancelling it aborts the request (the server sees its connection closed).
    arrived = asyncio.Queue()

    async def serve(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        await reader.readexactly(length)
        await arrived.put((reader, writer))

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    url = f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}/v1/chat"
    try:
        call = T.http_json_model(url).complete(user())
        reader, writer = await arrived.get()
        assert not call.done()
        body = json.dumps(reply("late")).encode()
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
                     + str(len(body)).encode() + b"\r\n\r\n" + body)
        assert (await call).content == "late"
        writer.close()

        call = T.http_json_model(url).with_retry(QUICK).complete(user())
        reader, writer = await arrived.get()
        call.cancel()
        assert await asyncio.wait_for(reader.read(), 60) == b""
        with pytest.raises(asyncio.CancelledError):
            await call
        writer.close()
    finally:
        server.close()


# ---- middleware ----


class Recorder(Middleware):
    def __new__(cls, *args):
        return super().__new__(cls)

    def __init__(self, name, log):
        self.name, self.log = name, log

    async def apply(self, model, messages, options=None):
        self.log.append(self.name)
        response = await model.complete(messages, options)
        self.log.append("/" + self.name)
        return response


async def test_stack_order_with_python_and_engine_layers():
    log = []
    inner = T.scripted_model([reply("a"), reply("b")])
    stack = MiddlewareStack().layer(Recorder("A", log)).with_cache().layer(Recorder("B", log))
    assert len(stack) == 3 and repr(stack) == "MiddlewareStack(layers=3)"
    model = stack.apply(inner)
    assert (await model.complete(user())).content == "a"
    assert (await model.complete(user())).content == "a"
    assert log == ["A", "B", "/B", "/A", "A", "/A"], "the cache below A answers the second call"
    assert (await stack.apply(inner).complete(user())).content == "b", "each apply has its own cache"
    assert len(MiddlewareStack()) == 0


async def test_retry_layer_position_decides_what_it_retries():
    for order, applies in (("logging-first", 1), ("retry-first", 3)):
        log = []
        stack = MiddlewareStack()
        if order == "retry-first":
            stack.with_retry(QUICK)
        stack.layer(Recorder("L", log))
        if order == "logging-first":
            stack.with_retry(QUICK)
        inner = T.scripted_model(["rate_limited"])
        with pytest.raises(RuntimeError):
            await stack.apply(inner).complete(user())
        assert log.count("L") == applies, order
        assert len(T.scripted_requests(inner)) == 3


class TwoArguments(Middleware):
    async def apply(self, model, messages, options):
        return await model.complete(messages, options)


class Plain(Middleware):
    def apply(self, model, messages, options=None):
        return {"model": "plain"}


class ReturnsNumber(Middleware):
    async def apply(self, model, messages, options=None):
        return 42


class ReturnsDict(Middleware):
    async def apply(self, model, messages, options=None):
        return {"model": "from-dict", "content": "d"}


class NotCallable:
    apply = 5


@pytest.mark.parametrize(
    "layer, options, outcome",
    [
        (TwoArguments(), None, "dispatch setup failed: RuntimeError: Middleware.apply() raised before yielding a "
                               "coroutine: TypeError"),
        (TwoArguments(), ModelOptions(temperature=0.1), "ok"),
        (Plain(), None, "dispatch setup failed: TypeError: Middleware.apply() must be an async def returning a "
                        "coroutine: "),
        (ReturnsNumber(), None, "failed to decode Middleware.apply() result: ValueError: Middleware.apply() must "
                                "return ModelResponse or a compatible dict: "),
        (ReturnsDict(), None, "d"),
        (NotCallable(), None, "dispatch setup failed: RuntimeError: Middleware.apply() raised before yielding"),
        (Middleware(), None, "dispatch setup failed: RuntimeError: Middleware.apply() raised before yielding a "
                             "coroutine: NotImplementedError: Middleware subclass must override apply(model, messages, "
                             "options)"),
    ],
)
async def test_python_layer_contract(layer, options, outcome):
    model = MiddlewareStack().layer(layer).apply(T.scripted_model([reply()]))
    try:
        response = await model.complete(user(), options)
    except RuntimeError as error:
        assert str(error).startswith("LLM error: middleware error: " + outcome)
    else:
        assert response.content == outcome


def test_layer_refusals_and_layer_reprs():
    with pytest.raises(TypeError, match="layer\\(\\) expects a RetryMiddleware, CacheMiddleware"):
        MiddlewareStack().layer(42)
    assert repr(RetryMiddleware()) == "RetryMiddleware(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    assert repr(CacheMiddleware(CacheConfig(ttl_seconds=5))) == "CacheMiddleware(ttl_seconds=5, max_entries=1000)"
    with pytest.raises(TypeError, match="config"):
        RetryMiddleware(CacheConfig())
    with pytest.raises(TypeError, match="model"):
        CacheMiddleware().wrap(object())
    with pytest.raises(TypeError):
        Middleware(1)


# ---- usage recording ----


class AsyncSink(UsageEmitter):
    def __init__(self):
        self.events = []

    async def emit(self, event):
        await asyncio.sleep(0)
        self.events.append(event)


class SyncSink(UsageEmitter):
    def __init__(self):
        self.events = []

    def emit(self, event):
        self.events.append(event)


class RaisingSink(UsageEmitter):
    def emit(self, event):
        raise RuntimeError("sink down")


async def test_usage_events_reach_sync_and_async_emitters():
    usage = {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}
    for sink in (AsyncSink(), SyncSink()):
        inner = T.scripted_model([reply(usage=usage, cost=0.5), "http:500"], model_id="wrapped")
        recorder = UsageRecordingModel(inner, sink, "label", run_id="12345678-1234-5678-1234-567812345678")
        await recorder.complete(user(), ModelOptions(model="override"))
        assert len(sink.events) == 1, "the emit coroutine finished before complete returned"
        event = sink.events[0]
        assert (event.provider, event.model, event.total_tokens, event.cost_usd) == ("label", "wrapped", 7, 0.5)
        assert str(event.run_id) == "12345678-1234-5678-1234-567812345678"
        with pytest.raises(RuntimeError):
            await recorder.as_model().complete(user())
        assert len(sink.events) == 1, "a failed call emits nothing"
    assert repr(recorder) == "UsageRecordingModel(model_id='wrapped')"


async def test_usage_events_carry_the_registered_price_when_the_reply_has_no_cost():
    usage = {"prompt_tokens": 1000, "completion_tokens": 500, "total_tokens": 1500}
    sink = SyncSink()
    for model_id, given in (("gpt-4o", None), ("gpt-4o", 0.25), ("no-such-model", None)):
        inner = T.scripted_model([reply(usage=usage, cost=given) if given is not None else reply(usage=usage)],
                                 model_id=model_id)
        await UsageRecordingModel(inner, sink, "label").complete(user())
    await UsageRecordingModel(T.scripted_model([reply()], model_id="gpt-4o"), sink, "label").complete(user())
    # gpt-4o: $2.50 per million prompt tokens, $10 per million completion tokens.
    assert [event.cost_usd for event in sink.events] == [pytest.approx(0.0075), 0.25, None, None]


async def test_a_failing_emitter_never_fails_the_call(caplog):
    for sink in (RaisingSink(), UsageEmitter(), NoopUsageEmitter()):
        model = UsageRecordingModel(T.scripted_model([reply()]), sink, "x")
        assert (await model.complete(user())).content == "ok"
    with pytest.raises(TypeError, match="^expected NoopUsageEmitter or UsageEmitter subclass$"):
        UsageRecordingModel(T.scripted_model([reply()]), object(), "x")
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        UsageRecordingModel(T.scripted_model([reply()]), SyncSink(), "x", run_id="nope")
    assert repr(NoopUsageEmitter()) == "NoopUsageEmitter()" and NoopUsageEmitter().emit(1) is None


# ---- provider defaults ----


def test_defaults_records():
    assert repr(BaseProviderDefaults()) == "BaseProviderDefaults(has_before_request=false)"
    assert repr(BaseProviderDefaults(5)) == "BaseProviderDefaults(has_before_request=true)"
    empty = ProviderDefaults(tools=None)
    assert repr(empty) == ("ProviderDefaults(has_system_prompt=false, tools_len=0, has_response_format=false, "
                           "has_before_model=false)")
    assert ProviderDefaults(system_prompt="").system_prompt == ""
    with pytest.raises(TypeError):
        ProviderDefaults(tools="abc")
    base = BaseProviderDefaults(before_request="hook")
    video = VideoProviderDefaults(base=base, before=7)
    base.before_request = None
    assert video.base.before_request == "hook" and video.before == 7
    assert repr(VideoProviderDefaults(base=base)) == "VideoProviderDefaults(has_before=false)"
    assert repr(EmbeddingProviderDefaults(base=BaseProviderDefaults(1))) == "EmbeddingProviderDefaults()"
    with pytest.raises(TypeError, match="base"):
        VideoProviderDefaults(base=1)
    bag = ProviderDefaults(response_format={"type": "json_object"})
    bag.before_completion = "hook"
    assert bag.before_model == "hook"
    bag.response_format["extra"] = 1
    assert bag.response_format == {"type": "json_object", "extra": 1}
    tools = bag.tools
    tools.append(ToolDefinition(name="t", description="d", parameters={}))
    assert bag.tools == [] and bag.tools is not bag.tools
    with pytest.raises(TypeError):
        bag.base = None
    with pytest.raises(TypeError):
        bag.tools = None
    with pytest.raises(AttributeError, match="property has no deleter"):
        del bag.system_prompt
    with pytest.raises(AttributeError):
        bag.before_model = 1

    class Mine(ProviderDefaults):
        pass

    assert isinstance(Mine(system_prompt="x"), Mine)


class RaisingId(Model):
    @property
    def model_id(self):
        raise RuntimeError("no id")


def test_llm_provider_defaults_builders():
    inner = T.scripted_model([reply()], model_id="m")
    wrapped = LlmProviderDefaults(inner)
    assert repr(wrapped) == "LlmProviderDefaults(model_id=m)" and wrapped.provider_id is None
    prompted = wrapped.with_system_prompt("be brief")
    assert prompted.defaults.system_prompt == "be brief" and wrapped.defaults.system_prompt is None
    assert prompted.inner is inner and wrapped.inner is inner
    first = [ToolDefinition(name="a", description="", parameters={})]
    second = [ToolDefinition(name="b", description="", parameters={})]
    chained = prompted.with_tools(first).with_tools(second)
    assert [tool.name for tool in chained.defaults.tools] == ["b"]
    with pytest.raises(TypeError):
        wrapped.with_system_prompt(None)
    with pytest.raises(TypeError, match="inner"):
        LlmProviderDefaults(object())
    assert repr(LlmProviderDefaults(RaisingId())) == "LlmProviderDefaults(model_id=)"


class Schema:
    @staticmethod
    def model_json_schema():
        return {"type": "object", "properties": {"a": {"type": "integer"}}}

    @staticmethod
    def model_validate(value):
        if "a" not in value:
            raise KeyError("a")
        return ("validated", value)


async def test_extract_into_a_typed_object():
    inner = T.scripted_model([reply('{"a": 1, "__x": 2}')])
    defaults = LlmProviderDefaults(inner, ProviderDefaults(system_prompt="sys", tools=[ToolDefinition(name="t", description="", parameters={})]))
    assert await defaults.extract(Schema, [ChatMessage.assistant("a"), ChatMessage.system("late")]) == (
        "validated", {"a": 1, "__x": 2})
    sent = T.scripted_requests(inner)[0]
    assert [m["role"] for m in sent["messages"]] == ["system", "assistant", "system"]
    assert sent["tools"] == []
    assert sent["response_format"] == {
        "type": "json_schema", "json_schema": {"name": "Schema", "schema": Schema.model_json_schema(), "strict": True}}
    await defaults.extract(Schema, [])
    assert len(T.scripted_requests(inner)[1]["messages"]) == 1


@pytest.mark.parametrize(
    "content, exception, text",
    [
        ("```json\n{}\n```", ValueError, "extract(): provider response was not valid JSON: "),
        (None, ValueError, "extract(): provider response was not valid JSON: "),
        ('{"b": 1}', ValueError, "schema.model_validate() raised: KeyError: 'a'"),
        # a failed completion raises the PlovenError family, not Model.complete's built-in exceptions
        ("auth", ploven.AuthError, "bad key"),
        ("timeout", ploven.TimeoutError, "timed out after 1500ms"),
        ("http:500", ploven.ProviderError, "scripted HTTP 500 at https://api.test/v1: {}"),
    ],
)
async def test_extract_failures(content, exception, text):
    scripted = content if content in ("auth", "timeout", "http:500") else {"model": "m", "content": content}
    defaults = LlmProviderDefaults(T.scripted_model([scripted]))
    with pytest.raises(exception) as raised:
        await defaults.extract(Schema, user())
    assert str(raised.value).startswith(text)
    if content is None:
        assert str(raised.value).endswith("raw content: ")
    if exception is ploven.ProviderError:
        assert raised.value.status == 500


async def test_extract_refuses_a_schema_before_calling_the_model():
    inner = T.scripted_model([reply("{}")])
    with pytest.raises(TypeError, match="^schema must be a pydantic BaseModel subclass exposing model_json_schema"):
        LlmProviderDefaults(inner).extract(object(), user())

    class Unconvertible:
        @staticmethod
        def model_json_schema():
            return {"x": object()}

    with pytest.raises(ValueError, match="^failed to convert pydantic schema to JSON: "):
        LlmProviderDefaults(inner).extract(Unconvertible, user())
    assert T.scripted_requests(inner) == []


async def test_python_request_hooks_run_where_a_provider_applies_the_bag():
    seen = []

    async def before_request(operation, request):
        seen.append((operation, [m["role"] for m in request["messages"]], len(request["tools"])))
        request["temperature"] = 0.25

    async def before_model(request):
        seen.append(("typed", [m["role"] for m in request["messages"]], len(request["tools"])))
        request["max_tokens"] = 7

    inner = T.scripted_model([reply()])
    bag = ProviderDefaults(base=BaseProviderDefaults(before_request), system_prompt="sys",
                           tools=[ToolDefinition(name="t", description="", parameters={})], before_model=before_model)
    assert (await T.complete_with_defaults(inner, bag, user())).content == "ok"
    assert seen == [("complete", ["user"], 0), ("typed", ["system", "user"], 1)]
    sent = T.scripted_requests(inner)[0]
    assert (sent["temperature"], sent["max_tokens"], len(sent["messages"])) == (0.25, 7, 2)

    async def failing(operation, request):
        raise LookupError("hook down")

    async def drop_tools(operation, request):
        del request["tools"]

    for hook, text in ((failing, "LookupError: hook down"), (drop_tools, "serialization error: missing field `tools`")):
        with pytest.raises(RuntimeError, match=text) as raised:
            await T.complete_with_defaults(inner, ProviderDefaults(base=BaseProviderDefaults(hook)), user())
        if hook is failing:
            assert isinstance(raised.value.__cause__, LookupError)
    assert len(T.scripted_requests(inner)) == 1, "a failed hook keeps the request from the model"


class Layer(Model):
    """A subclass that forwards to another model, noting the context it runs in."""

    def __new__(cls, *args):
        return super().__new__(cls)

    def __init__(self, inner, seen):
        super().__init__(model_id="layer")
        self.inner, self.seen = inner, seen

    async def complete(self, messages, options=None):
        self.seen.append((REQUEST.get(None), asyncio.get_running_loop()))
        return await self.inner.complete(messages, options)


REQUEST = contextvars.ContextVar("request")


async def test_nested_subclasses_answer_on_the_callers_loop_in_its_context():
    # Two subclass layers behind engine decorators (both forms): each layer's coroutine runs on the caller's loop
    # with the caller's context variables, one call at a time and many gathered, and failures of the innermost
    # come back.
    loop = asyncio.get_running_loop()
    seen = []
    inner = T.scripted_model([reply("a")])
    chain = RetryModel(Layer(Layer(inner, seen).with_retry(QUICK), seen), QUICK)

    async def tagged(tag):
        REQUEST.set(tag)
        return (await chain.complete(user())).content

    assert await tagged("one") == "a"
    assert seen == [("one", loop)] * 2
    seen.clear()
    assert await asyncio.gather(*(tagged(i) for i in range(8))) == ["a"] * 8
    assert sorted(tag for tag, _ in seen) == sorted(list(range(8)) * 2)
    assert all(where is loop for _, where in seen)

    failing = Layer(Layer(T.scripted_model(["auth"]), []), []).with_retry(QUICK)
    with pytest.raises(RuntimeError, match="subclass complete\\(\\) raised"):
        await failing.complete(user())


async def test_cancelling_a_completion_cancels_the_subclass_coroutine():
    started, cancelled = asyncio.Event(), asyncio.Event()

    class Hanging(Model):
        async def complete(self, messages, options=None):
            started.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                cancelled.set()
                raise

    call = asyncio.ensure_future(Hanging().with_retry().complete(user()))
    await started.wait()
    call.cancel()
    await cancelled.wait()
    with pytest.raises(asyncio.CancelledError):
        await call


async def test_extract_names_the_format_after_the_schema():
    inner = T.scripted_model([reply('{"a": 1}')])
    await LlmProviderDefaults(inner).extract(Schema(), user())
    assert T.scripted_requests(inner)[0]["response_format"]["json_schema"]["name"] == "Extracted"


async def test_role_bags_run_their_python_hooks_under_the_roles_operation_name():
    from ploven import AudioMusicProviderDefaults

    seen = []

    async def before_request(operation, request):
        seen.append(operation)
        request.pop("model")
        request["unknown"] = 1

    async def before(request):
        seen.append(sorted(request))
        request["prompt"] += " (edited)"

    video = VideoProviderDefaults(base=BaseProviderDefaults(before_request), before=before)
    result = await T.apply_role_defaults(video, "text_to_video", {"prompt": "a cat", "model": "m", "duration": 2.0})
    assert result == {"prompt": "a cat (edited)", "duration": 2.0}
    assert seen == ["text_to_video", ["duration", "prompt"]]

    async def drop_prompt(operation, request):
        del request["prompt"]

    music = AudioMusicProviderDefaults(base=BaseProviderDefaults(drop_prompt), before=before)
    with pytest.raises(RuntimeError, match="serialization error: missing field `prompt`"):
        await T.apply_role_defaults(music, "generate_music", {"prompt": "x"})
    assert await T.apply_role_defaults(VideoProviderDefaults(), "text_to_video", {"prompt": "x"}) == {"prompt": "x"}
    with pytest.raises(TypeError, match="bag"):
        T.apply_role_defaults(ProviderDefaults(), "x", {"prompt": "x"})
