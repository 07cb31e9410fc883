"""Batch completion's Python values: BatchConfig and BatchResult."""

import pytest

from ploven import BatchConfig, BatchResult


def test_batch_config_reads_back_and_prints():
    assert BatchConfig().concurrency == 0
    assert BatchConfig(concurrency=2**64 - 1).concurrency == 2**64 - 1
    assert repr(BatchConfig(concurrency=8)) == "BatchConfig(concurrency=8)"
    unlimited = BatchConfig.unlimited()
    assert unlimited.concurrency == 0 and repr(unlimited) == "BatchConfig(concurrency=0)"
    with pytest.raises(AttributeError):
        unlimited.concurrency = 3


@pytest.mark.parametrize("value, error", [(None, TypeError), ("3", TypeError), (1.5, TypeError), (-1, OverflowError),
                                          (2**64, OverflowError)])
def test_batch_config_refuses_what_is_no_count(value, error):
    with pytest.raises(error) as caught:
        BatchConfig(concurrency=value)
    if error is TypeError:
        assert str(caught.value).startswith("argument 'concurrency': ")


def test_batch_result_is_made_only_by_a_batch():
    with pytest.raises(TypeError):
        BatchResult()
