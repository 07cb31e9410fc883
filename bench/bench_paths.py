"""The import path of a benchmark run as `python3 bench/<name>_bench.py`: the module built in build/python
(or $PLOVEN_BUILD_DIR/python) comes first when it is there, else the one on PYTHONPATH is used; tests/ goes
before it, for the support package that writes the benchmarks' models. Import this before ploven."""

import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

_build = pathlib.Path(os.environ.get("PLOVEN_BUILD_DIR", ROOT / "build"))
if (_build / "python").is_dir():
    sys.path.insert(0, str(_build / "python"))
sys.path.insert(0, str(ROOT / "tests"))


def engine_threads():
    """The thread count the project's engines take where none is configured: half the CPUs of the
    process's affinity mask, at least 1 and at most 8. A benchmark's reference side takes it too, so that
    under `taskset` or a container's cpuset both sides run as many threads (`os.cpu_count()` counts every
    CPU of the host)."""
    return min(8, max(1, len(os.sched_getaffinity(0)) // 2))
