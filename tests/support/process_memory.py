"""This process's memory as /proc shows it: fields of its status (VmRSS, VmHWM, RssAnon: its heaps, not the
model files it maps), and the resident part of its mappings of one file."""

import pathlib

import pytest


def status_kib(field: str) -> int:
    """The figure of `field` in /proc/self/status, in KiB; KeyError where the kernel does not show it."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak() -> None:
    """Starts this process's peak resident size (VmHWM) again from its present size."""
    pathlib.Path("/proc/self/clear_refs").write_text("5")


def peak_above_now() -> int:
    """How far, in bytes, the peak resident size since reset_peak stands above the present size."""
    return (status_kib("VmHWM") - status_kib("VmRSS")) * 1024


def anonymous_mib() -> float:
    """RssAnon of /proc/self/status in MiB; skips the test where the kernel does not show it."""
    try:
        return status_kib("RssAnon") / 1024
    except KeyError:
        pytest.skip("no RssAnon in /proc/self/status")


def mapped_kib(path) -> int:
    """The resident size, in KiB, of this process's mappings of the file at `path` (/proc/self/smaps)."""
    total, inside = 0, False
    for line in pathlib.Path("/proc/self/smaps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        if fields[0].endswith(":"):
            if inside and fields[0] == "Rss:":
                total += int(fields[1])
        else:  # a mapping's first line: range, access, offset, device, inode[, path]
            inside = len(fields) == 6 and fields[5] == str(path)
    return total

