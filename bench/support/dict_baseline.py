"""The plain-dict baseline of the benchmarks that time a step's context values: a set and a get of one key
of a dict, in the same process."""

import time


def dict_set_get_seconds(operations):
    """The seconds `operations` rounds of setting and then reading one key of a fresh dict take."""
    values = {}
    start = time.perf_counter()
    for i in range(operations):
        values["k"] = i
        values["k"]
    return time.perf_counter() - start
