"""Model-layer records from Python dicts to compact JSON, against `json.dumps` of the same dicts in the same run.

Ours: a 100-message conversation with 10 tool schemas, given as Python dicts, read into typed and validated
records (messages, content parts, media sources, tool calls and results, tool definitions) and written as
the compact canonical JSON text. Baselines: the standard library's C-accelerated `json.dumps` of the same
dicts, with its default layout and with compact separators; it only walks the objects, checks nothing and
keeps no record.
Goal: ours at least as fast as `json.dumps` (ratio >= 1). No forms to add: the reader is synchronous only.

On a busy machine every figure stretches alike; the ratios hold better than the times. The load average is
printed with the figures.

Needs the private test hooks: run with PLOVEN_TESTING=1 (set here when unset)."""

import json
import os
import time

os.environ.setdefault("PLOVEN_TESTING", "1")
import ploven  # noqa: E402

hooks = ploven._testing

TEXT = ("Could you look up the latest figures for the quarterly report and compare them with last year's? "
        "Please keep the answer short, and cite where each number comes from.")


def tool_schema(i):
    return {
        "name": f"tool_{i}",
        "description": f"Tool number {i}: searches the internal knowledge base and returns matching documents.",
        "parameters": {
            "type": "object",
            "properties": {
                "query": {"type": "string", "description": "What to search for."},
                "limit": {"type": "integer", "minimum": 1, "maximum": 50, "default": 10},
                "filters": {"type": "object", "properties": {"year": {"type": "integer"},
                                                             "tags": {"type": "array", "items": {"type": "string"}}}},
            },
            "required": ["query"],
        },
    }


def message(i):
    kind = i % 5
    if kind == 0:
        return {"role": "user", "content": f"{TEXT} ({i})"}
    if kind == 1:
        return {"role": "assistant", "content": "", "tool_calls": [
            {"id": f"call_{i}", "name": f"tool_{i % 10}", "arguments": {"query": "quarterly report", "limit": 5}}]}
    if kind == 2:
        return {"role": "tool", "content": "", "tool_call_id": f"call_{i - 1}",
                "tool_result": {"data": {"documents": [{"id": d, "title": f"Report {d}", "score": 0.5 + d / 10}
                                                       for d in range(3)]}}}
    if kind == 3:
        return {"role": "user", "content": [
            {"type": "text", "text": "And what does this chart show?"},
            {"type": "image", "source": {"type": "base64", "data": "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ"},
             "media_type": "image/png"}]}
    return {"role": "assistant", "content": f"The figures rose by {i} percent [1]. " * 3}


REQUEST = {"messages": [message(i) for i in range(100)], "tools": [tool_schema(i) for i in range(10)]}


def best_seconds(actions, times=100, rounds=15):
    """The best time per call of each action; the actions take turns, so that a load that comes and goes
    on a busy machine falls on all of them alike."""
    best = [float("inf")] * len(actions)
    for _ in range(rounds):
        for i, action in enumerate(actions):
            began = time.perf_counter()
            for _ in range(times):
                action()
            best[i] = min(best[i], (time.perf_counter() - began) / times)
    return best


def main():
    ours, default, compact = best_seconds([
        lambda: hooks.read_record("ModelRequest", REQUEST),
        lambda: json.dumps(REQUEST),
        lambda: json.dumps(REQUEST, separators=(",", ":"), ensure_ascii=False),
    ])
    size = len(hooks.read_record("ModelRequest", REQUEST))
    print(f"load average {os.getloadavg()[0]:.1f}; conversation of 100 messages and 10 tool schemas, "
          f"{size} bytes of JSON")
    print(f"{'dicts -> records -> compact JSON':<42} {ours * 1e6:8.1f} us")
    print(f"{'json.dumps (default)':<42} {default * 1e6:8.1f} us   ratio {default / ours:5.2f}x")
    print(f"{'json.dumps (compact, ensure_ascii=False)':<42} {compact * 1e6:8.1f} us   ratio {compact / ours:5.2f}x")


if __name__ == "__main__":
    main()
