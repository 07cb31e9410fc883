"""The value conversion's cost, against baselines measured in the same run.

Ours: `py_to_json` of a Python value into the engine's JSON value, and `json_to_py` of that value back
(the JSON text is parsed once, outside the timing).
Baselines: the standard library's C-accelerated `json.dumps` and `json.loads` of the same data, which
do comparable work (a walk of the same objects, and building the same Python objects).
Payloads: one small event-sized dict, and a list of 10,000 such dicts.
Goals: each direction at least as fast as its baseline (ratio >= 1).
No forms to add: the conversions are synchronous, with no awaitable form and no callback.

Needs the private test hooks: run with PLOVEN_TESTING=1 (set here when unset)."""

import json
import os
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
import ploven  # noqa: E402

hooks = ploven._testing

SMALL = {
    "user": "alice",
    "count": 42,
    "score": 0.75,
    "tags": ["a", "b", "c"],
    "nested": {"ok": True, "items": [1, 2, 3, 4, 5], "none": None},
    "message": "hello, w\u00f6rld",
}
LARGE = [dict(SMALL, count=i) for i in range(10_000)]


def best_seconds(action, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        began = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - began)
    return best


def compare(label, ours, baseline):
    ours_s = best_seconds(ours)
    base_s = best_seconds(baseline)
    print(f"{label:<34} ours {ours_s * 1e3:9.2f} ms  baseline {base_s * 1e3:9.2f} ms  ratio {base_s / ours_s:5.2f}x")


def main():
    for name, value, times in (("small dict", SMALL, 100_000), ("10,000 dicts", LARGE, 10)):
        text = json.dumps(value)
        compare(f"to JSON, {name} x{times}", lambda: hooks.to_json_times(value, times),
                lambda: [json.dumps(value) for _ in range(times)])
        compare(f"to Python, {name} x{times}", lambda: hooks.from_json_times(text, times),
                lambda: [json.loads(text) for _ in range(times)])


if __name__ == "__main__":
    main()
