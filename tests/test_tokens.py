"""Token counters from Python: the heuristic, the exact BPE counter and the subclassable base."""

import os
import subprocess
import sys
import threading
import time

import pytest

import ploven
from ploven import EstimateCounter, TiktokenCounter, TokenCounter


def test_estimate_tokens_counts_utf8_bytes():
    assert ploven.estimate_tokens("Hello, world!") == 4
    assert ploven.estimate_tokens("") == 0
    assert ploven.estimate_tokens("\u4e2d\u6587") == 2
    assert ploven.estimate_tokens("x", context_size=5) == 1
    with pytest.raises(OverflowError):
        ploven.estimate_tokens("x", context_size=-1)


def test_estimate_counter():
    assert EstimateCounter(chars_per_token=4).count_tokens("abcdefgh") == 2
    assert EstimateCounter().context_size() == 128000
    zero = EstimateCounter(chars_per_token=0)
    assert zero.count_tokens("a") == 2**64 - 1 and zero.count_tokens("") == 0
    assert EstimateCounter(chars_per_token=-1.0).count_tokens("abc") == 0
    assert isinstance(EstimateCounter(), TokenCounter)
    with pytest.raises(OverflowError):
        EstimateCounter(-1)
    with pytest.raises(TypeError, match="chars_per_token"):
        EstimateCounter(chars_per_token="3")
    with pytest.raises(TypeError, match="context_size"):
        EstimateCounter(1.5)


@pytest.mark.parametrize("model, size", [("gpt-4.1-mini", 1048576), ("gpt-4o-mini", 128000), ("gpt-4", 128000),
                                         ("o3-mini", 200000), ("ft:gpt-3.5-turbo:org::id", 128000)])
def test_tiktoken_context_sizes(model, size):
    counter = TiktokenCounter(model=model)
    assert counter.context_size() == size
    assert isinstance(counter, TokenCounter)


def test_tiktoken_counts_like_the_reference():
    # Counts of the reference counter for these texts.
    assert TiktokenCounter(model="gpt-4").count_tokens("Hello, world!") == 4
    assert TiktokenCounter(model="gpt-4o").count_tokens("You are helpful.") == 4
    assert TiktokenCounter(model="gpt-4").count_tokens("<|endoftext|>") == 1
    assert TiktokenCounter(model="gpt-4o").count_tokens("") == 0


def test_tiktoken_unknown_model():
    with pytest.raises(ploven.UnsupportedError) as raised:
        TiktokenCounter(model="no-such-model")
    assert str(raised.value) == ("Unknown model for token counting: no-such-model: "
                                 "No tokenizer found for model no-such-model")
    with pytest.raises(TypeError):
        TiktokenCounter("gpt-4")
    with pytest.raises(TypeError, match="model"):
        TiktokenCounter(model=4)


def test_counters_share_one_table_across_threads():
    results = []

    def count():
        results.append(TiktokenCounter(model="gpt-4o").count_tokens("\u4f60\u597d\uff0c\u4e16\u754c\uff01" * 50))

    threads = [threading.Thread(target=count) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(set(results)) == 1


def test_a_long_count_lets_other_threads_run():
    # Another thread sees the count in progress. The switch interval is made long, so that a lock held
    # through the count is not handed over the moment the count returns: the other thread then only runs
    # while the counter has given the lock up.
    counter = TiktokenCounter(model="gpt-4o")
    line = "The quick brown fox jumps over the lazy dog. \u4f60\u597d\u4e16\u754c\n"
    text = line * 40_000
    expected = counter.count_tokens(line) * 40_000
    state = {"counting": False, "seen": False}
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if state["counting"]:
                state["seen"] = True
            time.sleep(0)  # gives the lock up at once, each turn

    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for _ in range(10):  # one sighting is enough
            state["counting"] = True
            assert counter.count_tokens(text) == expected
            state["counting"] = False
            if state["seen"]:
                break
    finally:
        stop.set()
        watcher.join()
        sys.setswitchinterval(interval)
    assert state["seen"]


def test_a_long_piece_is_counted_in_memory_near_its_size():
    # One piece of 8 MiB (no space, letter or digit boundary in it): merging it pair by pair took 20 bytes
    # per byte; the count must grow the process by less than the text's own size.
    # The peak is read as VmHWM: getrusage's figure also counts the parent's, shared with a child started
    # by vfork before it runs this program, and would hide the growth.
    program = (
        "import ploven\n"
        "def peak():\n"
        "    with open('/proc/self/status') as status:\n"
        "        return next(int(line.split()[1]) for line in status if line.startswith('VmHWM:'))\n"
        "counter = ploven.TiktokenCounter(model='gpt-4o')\n"
        "counter.count_tokens('warm up the tables ' + 'b' * 100000)\n"
        "text = 'a' * (8 << 20)\n"
        "before = peak()\n"
        "count = counter.count_tokens(text)\n"
        "print(count, peak() - before)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))  # the module under test, as the suite imports it
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=True, env=env)
    count, growth_kib = map(int, result.stdout.split())
    assert count > (8 << 20) // 64
    assert growth_kib < 8 << 10


def test_base_counter_methods_are_abstract():
    base = TokenCounter()
    with pytest.raises(NotImplementedError, match=r"^subclass must override count_tokens\(\)$"):
        base.count_tokens("x")
    with pytest.raises(TypeError):
        base.count_tokens(1)
    with pytest.raises(NotImplementedError, match=r"^subclass must override context_size\(\)$"):
        base.context_size()
    with pytest.raises(TypeError):
        TokenCounter(1)

    class Words(TokenCounter):
        def count_tokens(self, text):
            return len(text.split())

    assert Words().count_tokens("a b c") == 3

    class WithInit(TokenCounter):
        def __init__(self, ratio):
            self.ratio = ratio

    with pytest.raises(TypeError):
        WithInit(2)

    class WithNew(WithInit):
        def __new__(cls, ratio):
            return super().__new__(cls)

    assert WithNew(2).ratio == 2


def test_concrete_counters_are_closed():
    for cls in (EstimateCounter, TiktokenCounter):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def chat():
    return [ploven.ChatMessage.system("You are helpful."), ploven.ChatMessage.user("Hello!")]


def test_message_counts():
    assert ploven.count_message_tokens([]) == 3
    assert ploven.count_message_tokens(chat()) == 18
    assert ploven.count_message_tokens(chat(), context_size=10) == 18
    image = ploven.ChatMessage.user_parts(parts=[ploven.ContentPart.image_url(url="u")])
    assert ploven.count_message_tokens([image]) == 7
    assert EstimateCounter(context_size=10).remaining_tokens(chat()) == 0
    assert EstimateCounter().remaining_tokens(chat()) == 128000 - 18
    # The reference counter: system 1, user 1, "You are helpful." 4, "Hello!" 2.
    assert TiktokenCounter(model="gpt-4o").count_message_tokens(chat()) == 3 + (3 + 1 + 4) + (3 + 1 + 2)
    assert TiktokenCounter(model="gpt-3.5-turbo").count_message_tokens(chat()) == 3 + (4 + 1 + 4) + (4 + 1 + 2)
    assert TiktokenCounter(model="gpt-4o").count_message_tokens(()) == 3
    assert TiktokenCounter(model="gpt-4o").remaining_tokens([]) == 128000 - 3


def test_message_name_is_not_counted_but_call_id_is():
    counter = TiktokenCounter(model="gpt-4o")
    parts = [ploven.ContentPart.text(text="42")]
    short = ploven.ChatMessage.tool_result_parts(call_id="c1", name="f", parts=parts)
    long = ploven.ChatMessage.tool_result_parts(call_id="c1", name="a much longer tool name than before", parts=parts)
    assert counter.count_message_tokens([short]) == counter.count_message_tokens([long])
    other_id = ploven.ChatMessage.tool_result_parts(call_id="call_abcdef_123456", name="f", parts=parts)
    assert counter.count_message_tokens([other_id]) > counter.count_message_tokens([short])


@pytest.mark.parametrize("bad", ["text", [1], 3, {ploven.ChatMessage.user("x")}])
def test_message_arguments_are_checked(bad):
    for call in (ploven.count_message_tokens, TiktokenCounter(model="gpt-4").count_message_tokens,
                 EstimateCounter().remaining_tokens, TokenCounter().count_message_tokens):
        with pytest.raises(TypeError):
            call(bad)


def test_base_remaining_tokens_does_not_use_the_subclass():
    class Partial(TokenCounter):
        def count_message_tokens(self, messages):
            return 1

        def context_size(self):
            return 10

    with pytest.raises(NotImplementedError, match=r"^subclass must override count_message_tokens\(\)$"):
        Partial().remaining_tokens([])


def test_chat_window_budget_and_eviction():
    window = ploven.ChatWindow(4096)
    assert (len(window), window.token_count(), window.remaining_tokens()) == (0, 3, 4093)
    assert repr(window) == "ChatWindow(messages=0, tokens=3)" and not window
    for message in chat():
        window.add(message)
    assert (window.token_count(), window.remaining_tokens()) == (18, 4078)
    assert ploven.ChatWindow(2).remaining_tokens() == 0

    small = ploven.ChatWindow(10)
    small.add(ploven.ChatMessage.user("hello"))
    assert small.token_count() == 9
    small.add(ploven.ChatMessage.user("hi"))
    assert [m.content for m in small.messages()] == ["hi"] and small.token_count() == 8

    tiny = ploven.ChatWindow(5)
    tiny.add(ploven.ChatMessage.user("hi"))
    assert len(tiny) == 0
    tiny.add(ploven.ChatMessage.system("a long system prompt"))
    tiny.add(ploven.ChatMessage.user("x"))
    assert [m.role for m in tiny.messages()] == ["system"] and tiny.remaining_tokens() == 0
    tiny.clear()
    assert tiny.token_count() == 3


def test_chat_window_copies_and_argument_errors():
    window = ploven.ChatWindow(100)
    window.add(ploven.ChatMessage.user("\u00e9" * 7))
    assert window.token_count() == 3 + 4 + 4
    listed = window.messages()
    listed.clear()
    assert len(window) == 1 and window.messages()[0] is not window.messages()[0]
    with pytest.raises(TypeError, match="message"):
        window.add("hello")
    assert len(window) == 1
    with pytest.raises(OverflowError):
        ploven.ChatWindow(-1)
    for bad in (1.5, "10"):
        with pytest.raises(TypeError, match="max_tokens"):
            ploven.ChatWindow(bad)
    zero = ploven.ChatWindow(0)
    zero.add(ploven.ChatMessage.system("s"))
    zero.add(ploven.ChatMessage.user("u"))
    assert [m.role for m in zero.messages()] == ["system"]
