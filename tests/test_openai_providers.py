"""The OpenAI-format provider classes against the mock provider server: construction (keys, options,
argument errors), complete and stream end to end, with_retry_config, http_client, model_id and reprs."""

import asyncio
import base64
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import ploven
from ploven import (
    AudioResult,
    AuthMethod,
    AzureOpenAiProvider,
    AzureOptions,
    BedrockOptions,
    BedrockProvider,
    ChatMessage,
    CohereProvider,
    CompletionStream,
    DeepSeekProvider,
    FireworksProvider,
    GroqProvider,
    MistralProvider,
    OpenAiCompatConfig,
    OpenAiCompatEmbeddingModel,
    OpenAiCompatProvider,
    OpenAiEmbeddingModel,
    OpenAiProvider,
    OpenRouterProvider,
    PerplexityProvider,
    Model,
    ModelOptions,
    ProviderOptions,
    RetryConfig,
    SpeechRequest,
    ToolDefinition,
    TogetherProvider,
    XaiProvider,
)

REPLY = {"model": "gpt-4o-2024-08-06", "choices": [{"message": {"content": "hello", "reasoning_content": "because",
                                                                 "citations": ["https://a"]},
                                                     "finish_reason": "stop"}],
         "usage": {"prompt_tokens": 1000, "completion_tokens": 500, "total_tokens": 1500}}
HOSTED = [(OpenRouterProvider, "openai/gpt-4.1"), (GroqProvider, "llama-3.3-70b-versatile"),
          (TogetherProvider, "meta-llama/Llama-3.3-70B-Instruct-Turbo"), (MistralProvider, "mistral-large-latest"),
          (DeepSeekProvider, "deepseek-chat"), (FireworksProvider, "accounts/fireworks/models/llama-v3p3-70b-instruct"),
          (PerplexityProvider, "sonar-pro"), (XaiProvider, "grok-3"), (CohereProvider, "command-a-08-2025")]


def reply(body, status=200, **extra):
    return {"status": status, "body": json.dumps(body) if not isinstance(body, str) else body, **extra}


def test_construction_model_ids_and_reprs():
    key = ProviderOptions(api_key="sk-secret")
    for cls, model in HOSTED:
        provider = cls(options=key)
        assert provider.model_id == model
        assert repr(provider) == f"{cls.__name__}(model_id='{model}')"
    assert XaiProvider(options=ProviderOptions(api_key="k", model="a'b")).__repr__() == "XaiProvider(model_id='a'b')"
    openai = OpenAiProvider(options=key)
    assert openai.model_id == "gpt-4.1" and repr(openai).startswith("<OpenAiProvider object")
    azure = AzureOpenAiProvider(options=AzureOptions("r", "d", api_key="k", model="ignored"))
    assert azure.model_id == "d" and repr(azure) == "AzureOpenAiProvider(model_id='d')"
    assert BedrockProvider(options=BedrockOptions("us-west-2", api_key="k")).model_id == \
        "anthropic.claude-sonnet-4-5-20250929-v1:0"
    config = OpenAiCompatConfig(provider_name='lo"cal', base_url="http://x", api_key="sk-secret", default_model="m")
    compat = OpenAiCompatProvider(config=config)
    assert compat.model_id == "m" and repr(compat) == "OpenAiCompatProvider(provider_name=\"lo\\\"cal\", model_id='m')"
    assert "sk-secret" not in repr(compat) + repr(config)
    assert repr(OpenAiEmbeddingModel(options=key)) == "OpenAiEmbeddingModel(model_id='text-embedding-3-small', dimensions=1536)"
    assert (OpenAiEmbeddingModel(options=ProviderOptions(api_key="k", model="m")).model_id,
            OpenAiEmbeddingModel(options=ProviderOptions(api_key="k", model="m"), dimensions=256).model_id) == \
        ("m", "text-embedding-3-small")
    compat_embedding = OpenAiCompatEmbeddingModel(config=config, model="e", dimensions=8)
    assert (compat_embedding.model_id, compat_embedding.dimensions) == ("e", 8)
    assert OpenAiProvider.__module__ == "builtins"


def test_construction_errors():
    with pytest.raises(TypeError):
        OpenAiProvider(ProviderOptions(api_key="k"))
    with pytest.raises(TypeError):
        AzureOpenAiProvider()
    with pytest.raises(TypeError):
        BedrockProvider(options=None)
    with pytest.raises(TypeError, match="options"):
        GroqProvider(options=AzureOptions("r", "d"))
    with pytest.raises(OverflowError):
        OpenAiEmbeddingModel(options=ProviderOptions(api_key="k"), dimensions=-1)
    with pytest.raises(TypeError):
        OpenAiCompatEmbeddingModel(config=OpenAiCompatConfig(provider_name="p", base_url="u", api_key="", default_model="m"),
                                   model="e")
    with pytest.raises(TypeError):
        class Sub(OpenAiProvider):  # noqa: F841
            pass
    with pytest.raises(AttributeError):
        OpenAiProvider(options=ProviderOptions(api_key="k")).model_id = "x"


def test_a_missing_key_is_an_auth_error(monkeypatch):
    monkeypatch.delenv("GROQ_API_KEY", raising=False)
    with pytest.raises(ploven.AuthError, match="no API key for groq: set the GROQ_API_KEY environment variable"):
        GroqProvider(options=ProviderOptions(api_key=""))
    monkeypatch.setenv("GROQ_API_KEY", "from-env")
    assert GroqProvider().model_id == "llama-3.3-70b-versatile"


def test_complete_end_to_end(mock):
    mock.script("POST", "/v1/chat/completions", reply(REPLY), reply("no such model", 404),
                reply("", 429, headers=[["retry-after", "2.5"]]), reply({"error": {"message": "bad"}}, 500))
    provider = OpenAiProvider(options=ProviderOptions(api_key="sk-test", base_url=mock.url("/v1")))

    async def main():
        response = await provider.complete([ChatMessage.user("hi")])
        assert response.content == "hello" and response.model == "gpt-4o-2024-08-06"
        assert response.cost == pytest.approx(0.0075)
        with pytest.raises(ploven.PlovenError, match="model not found: no such model"):
            await provider.complete((ChatMessage.user("hi"),), None)
        with pytest.raises(ploven.RateLimitError) as rate:
            await provider.complete(messages=[ChatMessage.user("hi")])
        with pytest.raises(ploven.ProviderError) as http:
            await provider.complete([ChatMessage.user("hi")])
        return rate.value, http.value

    _, http = asyncio.run(main())
    assert (http.provider, http.status, http.detail) == ("openai", 500, "bad")
    first = mock.log()[0]
    assert first.header("authorization") == "Bearer sk-test"
    assert json.loads(first.body) == {"messages": [{"content": "hi", "role": "user"}], "model": "gpt-4.1", "stream": False}


def test_lone_and_gathered_completions_answer_and_a_lone_one_cancels(mock):
    # A completion with none other of its provider in flight starts on the caller's thread; cancelled while
    # the server holds its reply it ends, and the calls after it, alone and gathered, are answered.
    mock.script("POST", "/v1/chat/completions", reply(REPLY, delay=60), *[reply(REPLY)] * 9)
    provider = OpenAiProvider(options=ProviderOptions(api_key="sk-test", base_url=mock.url("/v1")))

    async def main():
        held = asyncio.ensure_future(provider.complete([ChatMessage.user("hi")]))
        while not mock.log():
            await asyncio.sleep(0.01)
        held.cancel()
        with pytest.raises(asyncio.CancelledError):
            await held
        assert (await provider.complete([ChatMessage.user("hi")])).content == "hello"
        answers = await asyncio.gather(*(provider.complete([ChatMessage.user("hi")]) for _ in range(8)))
        assert [answer.content for answer in answers] == ["hello"] * 8

    asyncio.run(main())
    assert len(mock.log()) == 10


def test_lone_completions_on_loops_of_several_threads_each_end_on_their_own_loop(mock):
    # A lone completion is read on the thread of the loop that awaits it: loops on other threads, each
    # with lone completions of their own on one shared provider and on providers of their own, get every
    # answer on their own loop, also when a loop closes with a completion still waiting on the server.
    mock.script("POST", "/v1/chat/completions", *[reply(REPLY)] * 200)
    shared = OpenAiProvider(options=ProviderOptions(api_key="sk-test", base_url=mock.url("/v1")))
    failures = []

    def run_loop():
        own = OpenAiProvider(options=ProviderOptions(api_key="sk-test", base_url=mock.url("/v1")))

        async def main():
            loop = asyncio.get_running_loop()
            for provider in (own, shared) * 10:
                future = provider.complete([ChatMessage.user("hi")])
                assert asyncio.isfuture(future) and future.get_loop() is loop
                assert (await future).content == "hello"
            own.complete([ChatMessage.user("hi")])  # left waiting as the loop closes

        try:
            asyncio.run(main())
        except BaseException as error:  # noqa: BLE001 (reported by the test's thread)
            failures.append(error)

    threads = [threading.Thread(target=run_loop) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []

    async def once():
        return await shared.complete([ChatMessage.user("hi")])

    assert asyncio.run(once()).content == "hello"


def epoll_sets():
    """The epoll sets this process holds open (each loop's selector, the HTTP client's, a watch's)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventpoll]"
        except OSError:
            pass  # the listing's own descriptor
    return count


def test_a_loop_watching_for_its_lone_replies_keeps_one_watch_and_gives_it_back(mock):
    # A lone completion's reply is read on the loop's thread, which watches the client's sockets for it: one
    # watch at a time, and none left once the loop is gone, also where it closes with a reply still to come
    # (each such loop on a provider of its own, kept, whose client's set stays open).
    mock.script("POST", "/v1/chat/completions", *[reply(REPLY)] * 51, *[reply(REPLY), reply(REPLY, delay=0.3)] * 20)
    options = ProviderOptions(api_key="sk-test", base_url=mock.url("/v1"))

    async def in_turn(provider, count, leave_one=False):
        for _ in range(count):
            assert (await provider.complete([ChatMessage.user("hi")])).content == "hello"
        if leave_one:
            provider.complete([ChatMessage.user("hi")])  # its reply comes after the loop closed
        return len(asyncio.get_running_loop()._selector.get_map())

    provider = OpenAiProvider(options=options)
    asyncio.run(in_turn(provider, 1))
    sets = epoll_sets()
    assert asyncio.run(in_turn(provider, 50)) <= 3  # the loop's own pipe, the bridge's reader and one watch
    kept = [OpenAiProvider(options=options) for _ in range(20)]
    for each in kept:
        asyncio.run(in_turn(each, 1, leave_one=True))
    assert epoll_sets() == sets + len(kept)


def test_a_loop_that_cannot_watch_descriptors_gets_its_replies_the_usual_way(mock):
    # A loop whose add_reader refuses the watch is asked once; its completions come through the reactor.
    mock.script("POST", "/v1/chat/completions", *[reply(REPLY)] * 10)
    provider = OpenAiProvider(options=ProviderOptions(api_key="sk-test", base_url=mock.url("/v1")))
    asked = []

    class NoWatches(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            if getattr(callback, "__name__", "") == "_readable":
                asked.append(fd)
                raise NotImplementedError("this loop watches no descriptors")
            return super().add_reader(fd, callback, *args)

    async def in_turn():
        return [(await provider.complete([ChatMessage.user("hi")])).content for _ in range(10)]

    loop = NoWatches()
    try:
        assert loop.run_until_complete(in_turn()) == ["hello"] * 10
    finally:
        loop.close()
    assert len(asked) == 1


# Loops on select() (selectors.SelectSelector), which takes only descriptors below 1024 (one above is
# registered without a complaint, and every select() after raises), in a process that holds more than 1024
# open: a child process, whose limit is raised and whose table is filled. Both loops are made while the
# table is low; the first has had its bridge made then too, the second has not. The requests made after
# the table filled go through a provider made then, whose client's sockets the loop has not watched yet.
SELECT_LOOPS = textwrap.dedent(
    """
    import asyncio, json, os, resource, selectors, signal, sys, threading
    import ploven
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    options = ploven.ProviderOptions(api_key="k", base_url=sys.argv[1])

    async def ask(count, provider):
        return [(await provider.complete([ploven.ChatMessage.user("hi")])).content for _ in range(count)]

    async def at_once(count, provider):
        replies = await asyncio.gather(*(provider.complete([ploven.ChatMessage.user("hi")]) for _ in range(count)))
        return [reply.content for reply in replies]

    async def woken_as_before():  # the loop's self-pipe still brings signals and other threads' callbacks
        loop, got = asyncio.get_running_loop(), asyncio.Event()
        loop.add_signal_handler(signal.SIGUSR1, lambda: loop.call_soon(got.set))
        os.kill(os.getpid(), signal.SIGUSR1)
        await got.wait()
        got.clear()
        threading.Thread(target=loop.call_soon_threadsafe, args=(got.set,)).start()
        await got.wait()
        return "woken"

    def outcome(loop, coroutine):
        try:
            return loop.run_until_complete(coroutine)
        except Exception as error:
            return "%s: %s" % (type(error).__name__, error)

    bridged, fresh = (asyncio.SelectorEventLoop(selectors.SelectSelector()) for _ in range(2))
    first = ploven.OpenAiProvider(options=options)
    seen = {"first": outcome(bridged, ask(1, first))}
    held = []

    def fill():  # every descriptor below 1100 taken
        held.append(os.open("/dev/null", os.O_RDONLY))
        while held[-1] < 1100:
            held.append(os.open("/dev/null", os.O_RDONLY))

    fill()
    provider = ploven.OpenAiProvider(options=options)
    seen["bridged"] = outcome(bridged, ask(5, provider))
    seen["bridged timer"] = outcome(bridged, asyncio.sleep(0.001, "ran"))
    seen["watched high"] = [fd for fd in bridged._selector.get_map() if fd >= 1024]
    fill()
    seen["fresh"] = outcome(fresh, ask(3, provider))
    seen["fresh, at once"] = outcome(fresh, at_once(20, provider))
    seen["fresh, signal and thread"] = outcome(fresh, woken_as_before())
    seen["fresh timer"] = outcome(fresh, asyncio.sleep(0.001, "ran"))
    # its own self-pipe alone: the bridge's wake-up and the watch are numbered too high for select()
    seen["fresh watches"] = [key.fd == fresh._ssock.fileno() for key in fresh._selector.get_map().values()]
    for fd in held:
        os.close(fd)
    seen["fresh, table low again"] = outcome(fresh, ask(2, provider))
    fresh.close()
    print(json.dumps(seen))
    """
)


def test_a_loop_on_select_in_a_process_holding_many_descriptors_keeps_working(mock):
    # select() cannot take a descriptor above 1023: the loop watches for no reply through one (its replies
    # come the usual way), and a bridge whose wake-up would be one wakes the loop through the loop's own
    # self-pipe instead, so that neither loop breaks, timers included.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))
    done = subprocess.run([sys.executable, "-c", SELECT_LOOPS, mock.url("/v1")], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])
    answer = "Sencha, gyokuro and matcha."
    assert seen == {"first": [answer], "bridged": [answer] * 5, "bridged timer": "ran", "watched high": [],
                    "fresh": [answer] * 3, "fresh, at once": [answer] * 20, "fresh, signal and thread": "woken",
                    "fresh timer": "ran", "fresh watches": [True], "fresh, table low again": [answer] * 2}


def test_complete_argument_errors_come_from_the_call():
    provider = OpenAiProvider(options=ProviderOptions(api_key="k", base_url="http://127.0.0.1:1"))
    for messages in ("hi", [{"role": "user"}], 3):
        with pytest.raises(TypeError, match="messages"):
            provider.complete(messages)
    with pytest.raises(TypeError, match="options"):
        provider.stream([ChatMessage.user("hi")], options=3)
    with pytest.raises(RuntimeError):
        provider.complete([ChatMessage.user("hi")])  # no running event loop: nothing is sent
    assert isinstance(provider.stream([]), CompletionStream)  # no loop needed


def test_model_options_travel_in_every_class_request(mock):
    body = 'data: {"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n'
    compat = OpenAiCompatConfig(provider_name="local", base_url=mock.url("/v1"), api_key="k", default_model="m")
    providers = [
        ("/v1/chat/completions", OpenAiProvider(options=ProviderOptions(api_key="k", base_url=mock.url("/v1")))),
        ("/v1/chat/completions", GroqProvider(options=ProviderOptions(api_key="k", base_url=mock.url("/v1")))),
        ("/v1/chat/completions", OpenAiCompatProvider(config=compat)),
        ("/openai/deployments/d/chat/completions",
         AzureOpenAiProvider(options=AzureOptions("r", "d", api_key="k", base_url=mock.url("")))),
    ]
    options = ModelOptions(temperature=0.5, max_tokens=10, top_p=0.25, model="override", tool_choice="required",
                           tools=[ToolDefinition(name="lookup", description="find", parameters={"type": "object"})])
    for path, provider in providers:
        mock.script("POST", path, reply(REPLY), {"status": 200, "body": body})

    async def main():
        for _, provider in providers:
            assert (await provider.complete([ChatMessage.user("hi")], options)).content == "hello"
            chunks = [chunk async for chunk in provider.stream([ChatMessage.user("hi")], options=options)]
            assert [c.get("delta") for c in chunks] == ["a"]

    asyncio.run(main())
    log = mock.log()
    assert len(log) == 2 * len(providers)
    for entry in log:
        sent = json.loads(entry.body)
        assert (sent["temperature"], sent["top_p"], sent["tool_choice"]) == (0.5, 0.25, "required"), entry.path
        assert [tool["function"]["name"] for tool in sent["tools"]] == ["lookup"]
        assert 10 in (sent.get("max_tokens"), sent.get("max_completion_tokens"))
        if "deployments" not in entry.path:  # Azure's deployment names the model
            assert sent["model"] == "override"
    with pytest.raises(TypeError, match="options"):
        providers[0][1].complete([ChatMessage.user("hi")], ProviderOptions())


def test_stream_end_to_end_with_splits_inside_characters(mock):
    events = [{"choices": [{"delta": {"content": "caf\u00e9 "}}]},
              {"choices": [{"delta": {"content": "\U0001F600"}, "finish_reason": "length"}]}]
    body = "".join(f"data: {json.dumps(e, ensure_ascii=False)}\n\n" for e in events) + "data: [DONE]\n\n"
    raw = body.encode()
    cuts = sorted({raw.index("é".encode()) + 1, raw.index("\U0001F600".encode()) + 2, 5, len(raw) - 3})
    mock.script("POST", "/v1/chat/completions", {"status": 200, "body": body, "split": cuts}, reply("", 401))
    config = OpenAiCompatConfig(provider_name="local", base_url=mock.url("/v1"), api_key="k", default_model="m",
                                auth_method=AuthMethod.KeyPrefix, query_params=[("a", "1")])
    provider = OpenAiCompatProvider(config=config)

    async def main():
        chunks = [chunk async for chunk in provider.stream([ChatMessage.user("hi")])]
        assert [c.get("delta") for c in chunks] == ["caf\u00e9 ", "\U0001F600"]
        assert chunks[-1]["finish_reason"] == "length"  # [DONE] after a real finish adds no "stop"
        failing = provider.stream([ChatMessage.user("hi")])
        with pytest.raises(ploven.AuthError):
            await failing.__anext__()
        with pytest.raises(StopAsyncIteration):
            await failing.__anext__()

    asyncio.run(main())
    first = mock.log()[0]
    assert first.header("authorization") == "Key k" and first.query == "a=1"


def test_with_retry_config_and_http_client(mock):
    mock.script("POST", "/v1/chat/completions", reply(REPLY))
    provider = GroqProvider(options=ProviderOptions(api_key="k", base_url=mock.url("/v1")))
    retrying = provider.with_retry_config(RetryConfig(max_retries=5))
    assert type(retrying) is GroqProvider and retrying is not provider
    assert retrying.model_id == provider.model_id
    handle = provider.http_client()
    assert handle is not provider.http_client()
    with pytest.raises(TypeError):
        provider.with_retry_config(None)

    async def main():
        return await retrying.complete([ChatMessage.user("hi")])

    assert asyncio.run(main()).reasoning is not None  # the extended reply form of the compatible services
    embedding = OpenAiEmbeddingModel(options=ProviderOptions(api_key="k"))
    assert type(embedding.with_retry_config(RetryConfig())) is OpenAiEmbeddingModel


def test_a_provider_retry_config_is_only_recorded_and_model_with_retry_retries(mock):
    """`with_retry_config` records the provider-level policy; a direct call is still one request. A `Model`
    with `with_retry` makes the same call again after a server error."""
    options = ProviderOptions(api_key="k", base_url=mock.url("/v1"))
    mock.script("POST", "/v1/chat/completions", reply("", 500), reply(REPLY), reply("", 500), reply(REPLY))
    recorded = OpenAiProvider(options=options).with_retry_config(RetryConfig(max_retries=3, initial_delay_ms=0))
    retrying = Model.openai(options=options).with_retry(RetryConfig(max_retries=3, initial_delay_ms=0, jitter=False))

    async def main():
        with pytest.raises(ploven.ProviderError):
            await recorded.complete([ChatMessage.user("hi")])
        assert len(mock.log()) == 1
        assert (await recorded.complete([ChatMessage.user("hi")])).content == "hello"
        assert len(mock.log()) == 2
        assert (await retrying.complete([ChatMessage.user("hi")])).content == "hello"

    asyncio.run(main())
    assert len(mock.log()) == 4


def test_stream_callback_mode_over_a_provider(mock):
    body = "".join(f'data: {{"choices":[{{"delta":{{"content":"{t}"}}}}]}}\n\n' for t in ("a", "b", "c")) + "data: [DONE]\n\n"
    mock.script("POST", "/v1/chat/completions", {"status": 200, "body": body, "split": [7, 40]}, reply("", 500))
    provider = OpenAiProvider(options=ProviderOptions(api_key="k", base_url=mock.url("/v1")))
    seen = []

    async def main():
        assert await ploven._testing.stream_with_callback(provider, [ChatMessage.user("hi")], seen.append) is None
        with pytest.raises(RuntimeError, match="^openai HTTP 500 at "):
            await ploven._testing.stream_with_callback(provider, [ChatMessage.user("hi")], seen.append)

    asyncio.run(main())
    assert [c.get("delta") for c in seen] == ["a", "b", "c", None]
    assert seen[-1]["finish_reason"] == "stop"


FACTORIES = [("openai", "gpt-4.1", "OPENAI_API_KEY"), ("anthropic", "claude-sonnet-4-5-20250929", "ANTHROPIC_API_KEY"),
             ("gemini", "gemini-2.5-flash", "GEMINI_API_KEY"), ("perplexity", "sonar-pro", "PERPLEXITY_API_KEY"),
             ("cohere", "command-a-08-2025", "COHERE_API_KEY"), ("xai", "grok-3", "XAI_API_KEY"),
             ("together", "meta-llama/Llama-3.3-70B-Instruct-Turbo", "TOGETHER_API_KEY"),
             ("mistral", "mistral-large-latest", "MISTRAL_API_KEY"), ("groq", "llama-3.3-70b-versatile", "GROQ_API_KEY"),
             ("openrouter", "openai/gpt-4.1", "OPENROUTER_API_KEY"), ("deepseek", "deepseek-chat", "DEEPSEEK_API_KEY"),
             ("fireworks", "accounts/fireworks/models/llama-v3p3-70b-instruct", "FIREWORKS_API_KEY")]


@pytest.mark.parametrize("name, model_id, variable", FACTORIES)
def test_hosted_factories(monkeypatch, name, model_id, variable):
    factory = getattr(Model, name)
    monkeypatch.delenv(variable, raising=False)
    for options in (None, ProviderOptions(api_key="")):
        with pytest.raises(ploven.AuthError, match=f"^no API key for {name}: set the {variable} environment variable "
                                                   "or pass api_key in options$"):
            factory(options=options)
    model = factory(options=ProviderOptions(api_key="k"))
    assert type(model) is Model and model.model_id == model_id and repr(model) == f"Model(model_id='{model_id}')"
    assert factory(options=ProviderOptions(api_key="k", model="m")).model_id == "m"
    monkeypatch.setenv(variable, "from-env")
    assert factory().model_id == factory(options=None).model_id == model_id
    model.__init__(model_id="x")
    assert model.model_id == model_id, "__init__ leaves a factory-made model unchanged"
    with pytest.raises(TypeError):
        factory(ProviderOptions(api_key="k"))
    with pytest.raises(TypeError, match="options"):
        factory(options=AzureOptions("r", "d"))


def test_fal_factory(monkeypatch):
    monkeypatch.delenv("FAL_KEY", raising=False)
    with pytest.raises(ploven.AuthError, match="^no API key for fal: set the FAL_KEY environment variable"):
        Model.fal()
    assert Model.fal(options=ploven.FalOptions(api_key="k")).model_id == "anthropic/claude-sonnet-4.5"
    assert Model.fal(options=ploven.FalOptions(api_key="k", model="m")).model_id == "m"
    with pytest.raises(TypeError, match="options"):
        Model.fal(options=ProviderOptions(api_key="k"))


def test_azure_and_bedrock_factories_need_their_options(monkeypatch):
    monkeypatch.delenv("AWS_ACCESS_KEY_ID", raising=False)
    for factory in (Model.azure, Model.bedrock):
        for call in (lambda: factory(), lambda: factory(options=None), lambda: factory(options=ProviderOptions())):
            with pytest.raises(TypeError):
                call()
    assert Model.azure(options=AzureOptions("r", "deploy", api_key="k")).model_id == "deploy"
    assert Model.bedrock(options=BedrockOptions("us-west-2", api_key="k")).model_id == \
        "anthropic.claude-sonnet-4-5-20250929-v1:0"
    with pytest.raises(ploven.AuthError, match="^no API key for bedrock: set the AWS_ACCESS_KEY_ID"):
        Model.bedrock(options=BedrockOptions("us-west-2"))


def test_factory_models_complete_and_stream_through_their_provider(mock):
    body = 'data: {"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n'
    mock.script("POST", "/v1/chat/completions", reply(REPLY), {"status": 200, "body": body}, reply(REPLY))
    options = ProviderOptions(api_key="sk-test", base_url=mock.url("/v1"))
    model = Model.openai(options=options).with_retry(RetryConfig(max_retries=0))

    async def main():
        assert (await model.complete([ChatMessage.user("hi")])).content == "hello"
        assert [c.get("delta") async for c in model.stream([ChatMessage.user("hi")])] == ["a"]
        assert (await Model.groq(options=options).complete([ChatMessage.user("hi")])).content == "hello"

    asyncio.run(main())
    log = mock.log()
    assert [json.loads(entry.body)["model"] for entry in log] == ["gpt-4.1", "gpt-4.1", "llama-3.3-70b-versatile"]
    assert log[0].header("authorization") == "Bearer sk-test"


def test_text_to_speech_against_the_mock(mock):
    audio = bytes(range(256)) * 3
    mock.script("POST", "/v1/audio/speech",
                {"status": 200, "headers": [["content-type", "audio/ogg"]], "body_b64": base64.b64encode(audio).decode()},
                {"status": 200, "body": "ID3"}, reply("", 401), reply({"error": {"message": "bad voice"}}, 400))
    provider = OpenAiProvider(options=ProviderOptions(api_key="sk-test", base_url=mock.url("/v1/")))
    full = SpeechRequest(text="hello", voice="nova", speed=1.25, model="tts-1-hd", language="fr",
                         voice_url="https://v", parameters={"model": "x", "voice": "y", "instructions": "calm"})
    bare = SpeechRequest(text="hi")

    async def main():
        result = await provider.text_to_speech(full)
        second = await provider.text_to_speech(request=bare)
        with pytest.raises(ploven.AuthError, match="authentication failed"):
            await provider.text_to_speech(bare)
        with pytest.raises(ploven.ProviderError) as http:
            await provider.text_to_speech(bare)
        return result, second, http.value

    result, second, http = asyncio.run(main())
    assert isinstance(result, AudioResult) and len(result.audio) == 1 and result.cost is None
    clip = result.audio[0]
    assert (base64.b64decode(clip.media.base64), clip.media.media_type, clip.media.file_size) == (audio, "audio/ogg", 768)
    assert (clip.duration_seconds, clip.sample_rate, clip.channels) == (None, None, None)
    assert base64.b64decode(second.audio[0].media.base64) == b"ID3"
    assert (http.provider, http.status, http.detail) == ("openai", 400, "bad voice")
    log = mock.log()
    assert [entry.path for entry in log] == ["/v1/audio/speech"] * 4
    assert log[0].header("authorization") == "Bearer sk-test"
    assert json.loads(log[0].body) == {"model": "tts-1-hd", "input": "hello", "voice": "nova", "response_format": "mp3",
                                       "speed": 1.25, "voice_url": "https://v", "instructions": "calm"}
    assert json.loads(log[1].body) == {"model": "tts-1", "input": "hi", "voice": "alloy", "response_format": "mp3"}


def test_text_to_speech_takes_only_a_speech_request():
    provider = OpenAiProvider(options=ProviderOptions(api_key="k"))
    for argument, text in [({"text": "hi"}, "'dict' object is not an instance of 'SpeechRequest'"),
                           (None, "'None' is not an instance of 'SpeechRequest'")]:
        with pytest.raises(TypeError, match=f"argument 'request': {text}"):
            provider.text_to_speech(argument)
    with pytest.raises(TypeError):
        provider.text_to_speech()
    assert not hasattr(GroqProvider(options=ProviderOptions(api_key="k")), "text_to_speech")
