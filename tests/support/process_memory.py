"""This process's anonymous resident memory (its heaps, not the model files it maps), read from /proc."""

import pytest


def anonymous_mib() -> float:
    """RssAnon of /proc/self/status in MiB; skips the test where the kernel does not show it."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    pytest.skip("no RssAnon in /proc/self/status")
