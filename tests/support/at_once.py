"""Calls run at the same time on threads of their own, with what they raised gathered for the test."""

import threading


def run_at_once(calls, timeout=60):
    """Runs each of `calls` (callables without arguments) on a thread of its own, all started before any is
    waited for; each thread is waited for up to `timeout` seconds and must have ended by then. Hands back
    the exceptions the calls raised (none when all went well)."""
    failures = []

    def guarded(call):
        try:
            call()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            failures.append(error)

    threads = [threading.Thread(target=guarded, args=(call,)) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout)
    assert not any(thread.is_alive() for thread in threads), "a call was still running when the time was up"
    return failures
