"""The busy half of a benchmark: other processes keep every core of the machine busy while it lives.

    with busy_load():
        ...  # measured beside the load

The load is one spinning process per usable CPU, started before the block and killed after it, so that
both sides of a comparison meet the same load when they alternate inside one block.
"""

import contextlib
import os
import subprocess
import sys
import time

SPIN = "while True: pass"


@contextlib.contextmanager
def busy_load(processes=None):
    count = processes or len(os.sched_getaffinity(0))
    spinners = [subprocess.Popen([sys.executable, "-c", SPIN], stdin=subprocess.DEVNULL) for _ in range(count)]
    try:
        time.sleep(0.5)  # the spinners are running when the first measurement starts
        yield count
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()


def conditions(argv=None):
    """The conditions to measure: ("quiet", None) and, unless --quiet-only, ("busy", busy_load)."""
    argv = sys.argv if argv is None else argv
    out = [("quiet", contextlib.nullcontext)]
    if "--quiet-only" not in argv:
        out.append(("busy", busy_load))
    return out
