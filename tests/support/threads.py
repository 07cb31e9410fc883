"""The most threads the process had at once while a block ran (read from /proc/self/task by a watcher thread)."""

import contextlib
import os
import threading


def thread_count():
    return len(os.listdir("/proc/self/task"))


@contextlib.contextmanager
def peak_threads():
    """Yields a one-item list that holds, once the block has ended, the highest thread count seen during it
    (the watcher's own thread included)."""
    peak = [thread_count()]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], thread_count())

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield peak
    finally:
        stop.set()
        watcher.join()
