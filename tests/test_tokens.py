"""Token counters from Python: the heuristic, the exact BPE counter and the subclassable base."""

import threading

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
