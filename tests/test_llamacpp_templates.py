"""Chat templates that run away, in tiny GGUF models written at test time (tests/support/gguf_models.py):
recursion, deep nesting, endless loops and values that grow without end. Each model is loaded and asked
for a completion through LlamaCppProvider in a child interpreter with a time and an address-space limit;
the template fails cleanly, is logged, and the prompt is built as ChatML, as for a model without one."""

import asyncio
import os
import resource
import subprocess
import sys

import pytest

from ploven import ChatMessage, LlamaCppOptions, LlamaCppProvider, ModelOptions
from support import gguf_models

CHILD = """
import asyncio, sys, ploven
async def main():
    p = ploven.LlamaCppProvider(options=ploven.LlamaCppOptions(model_path=sys.argv[1], context_length=512))
    await p.load()
    print("loaded", flush=True)
    r = await p.complete([ploven.ChatMessage.user("hi")], ploven.ModelOptions(max_tokens=2))
    print("prompt tokens", r.usage.prompt_tokens, flush=True)
asyncio.run(main())
"""

UNUSABLE = "the model's chat template is unusable; prompts are built as ChatML"
FAILED = "the chat template failed; the prompt is built as ChatML"

HOSTILE = {
    "recursive macro": ("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", FAILED, "recurses too deeply"),
    "5000 nested parentheses": ("{{ " + "(" * 5000 + "1" + ")" * 5000 + " }}", UNUSABLE, "nests more than"),
    "20000 nested ifs": ("{% if true %}" * 20000 + "x" + "{% endif %}" * 20000, UNUSABLE, "nests more than"),
    "nested range loops": ("{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}x",
                           FAILED, "range of"),
    "range(10**8)": ("{% for i in range(100000000) %}{% endfor %}{{ messages[0]['content'] }}", FAILED, "range of"),
    "string repetition": ("{{ 'a' * 4000000000 }}", FAILED, "a value larger than"),
    "set doubling": ("{% set s = 'ab' %}{% for i in range(40) %}{% set s = s + s %}{% endfor %}{{ s }}", FAILED,
                     "a value larger than"),
    "a list holding itself": ("{% set l = [] %}{% set _ = l.append(l) %}{{ l }}", FAILED, "inside itself"),
}


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def run_child(model):
    env = dict(os.environ, PLOVEN_LOG="warn", NO_COLOR="1", PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", CHILD, str(model)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=limit_memory)


@pytest.fixture(scope="module")
def chatml_tokens(tmp_path_factory):
    """The prompt tokens of "hi" in ChatML: what a model without a template is prompted with."""
    root = tmp_path_factory.mktemp("plain")
    try:
        plain = gguf_models.write_tiny(root / "plain.gguf", template=False)
    except FileNotFoundError as missing:
        pytest.skip(str(missing))

    async def count():
        p = LlamaCppProvider(options=LlamaCppOptions(model_path=str(plain), context_length=512))
        return (await p.complete([ChatMessage.user("hi")], ModelOptions(max_tokens=2))).usage.prompt_tokens

    return asyncio.run(count())


def test_runaway_templates_fall_back_to_chatml_with_a_log_line(tmp_path, chatml_tokens):
    children = {}
    for k, (name, (template, _, _)) in enumerate(HOSTILE.items()):
        model = gguf_models.write_tiny(tmp_path / f"m{k}.gguf", chat_template=template)
        children[name] = run_child(model)
    failures = []
    for name, child in children.items():
        try:
            out, err = child.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            failures.append(f"{name}: no answer in 120 s")
            continue
        _, message, reason = HOSTILE[name]
        logged = [line for line in err.splitlines() if message in line]
        if child.returncode != 0 or f"prompt tokens {chatml_tokens}" not in out or not logged:
            failures.append(f"{name}: exit {child.returncode}, {out!r}, {err[-600:]!r}")
        elif reason not in logged[0]:
            failures.append(f"{name}: logged {logged[0]!r}")
    assert not failures, "\n".join(failures)
