"""The Python examples of README.md and of every page in docs/ run as written: each ```python block runs as a
script of its own with Debian's interpreter and the built module, to exit status 0 without a traceback, and
prints what its comments promise (a `print(...)  # <Python literal>` line must print that value). Hosted
providers answer from the mock provider server (tests/support/readme_prelude.py points their options at it).
A block that needs what a test run does not have (a model file, a hub, a control plane) is marked by the line
`<!-- not run: <reason> -->` right above its fence; it must still parse. Links between the pages lead to
files that exist."""

import ast
import os
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("PLOVEN_BUILD_DIR", ROOT / "build")) / "python"
PRELUDE = pathlib.Path(__file__).resolve().parent / "support" / "readme_prelude.py"
NOT_RUN = re.compile(r"<!--\s*not run:\s*(?P<reason>.+?)\s*-->")


def python_blocks(text):
    """(id, code, reason not to run or None) of every ```python block, the id from its section heading."""
    blocks, heading, lines = [], "top", text.splitlines()
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.startswith("#") and not line.startswith("#!"):
            heading = line.lstrip("#").strip().lower().replace(" ", "-")
        if line.strip() == "```python":
            start = index + 1
            end = next(i for i in range(start, len(lines)) if lines[i].strip() == "```")
            previous = lines[index - 1] if index else ""
            marker = NOT_RUN.search(previous)
            blocks.append((f"{heading}@{index + 1}", "\n".join(lines[start:end]) + "\n",
                           marker.group("reason") if marker else None))
            index = end
        index += 1
    return blocks


def promised_output(code):
    """The lines the block's `print(...)  # <literal>` comments promise, in order."""
    promised = []
    for line in code.splitlines():
        statement, _, comment = line.partition("  #")
        if not statement.strip().startswith("print(") or not comment.strip():
            continue
        try:
            promised.append(str(ast.literal_eval(comment.strip())))
        except (ValueError, SyntaxError):
            continue  # a comment in words
    return promised


PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCKS = [(f"{page.relative_to(ROOT)}:{name}", code, reason)
          for page in PAGES for name, code, reason in python_blocks(page.read_text())]
LINK = re.compile(r"\]\((?P<target>[^)#\s]+)(?:#[^)]*)?\)")


def local_links(text):
    """The targets of the page's Markdown links that lead to files of the repository, not to the web."""
    return [match.group("target") for match in LINK.finditer(text) if "://" not in match.group("target")]


def test_the_block_reader_finds_blocks_marks_and_promises():
    text = "# A b\n```python\nprint(1)\n```\n## C\n<!-- not run: a fragment -->\n```python\nx\n```\n```sh\nls\n```\n"
    assert python_blocks(text) == [("a-b@2", "print(1)\n", None), ("c@7", "x\n", "a fragment")]
    code = 'print(a)  # "TEA"\n    print(b)   # {\'k\': [1]}\nprint(c)  # each chunk is a dict\nx = 1  # 5\n'
    assert promised_output(code) == ["TEA", "{'k': [1]}"]
    assert local_links("[a](docs/a.md), [b](b.md#part), [web](https://x.org/c.md), [c](../c.md)") == \
        ["docs/a.md", "b.md", "../c.md"]


def test_every_page_is_read_and_linked_from_the_front_page():
    assert len(PAGES) > 1 and all(page.read_text().startswith("# ") for page in PAGES)
    front = set(local_links(PAGES[0].read_text()))
    assert [page.name for page in PAGES[1:] if f"docs/{page.name}" not in front] == []


@pytest.mark.parametrize("page", PAGES, ids=[str(page.relative_to(ROOT)) for page in PAGES])
def test_the_links_of_a_page_lead_to_files(page):
    missing = [target for target in local_links(page.read_text()) if not (page.parent / target).exists()]
    assert missing == []


@pytest.mark.parametrize("code", [code for _, code, _ in BLOCKS], ids=[name for name, _, _ in BLOCKS])
def test_the_example_parses(code):
    ast.parse(code)


@pytest.mark.parametrize("code, reason", [(code, reason) for _, code, reason in BLOCKS],
                         ids=[name for name, _, _ in BLOCKS])
def test_the_example_runs(code, reason, mock, tmp_path):
    if reason is not None:
        pytest.skip(reason)
    script = tmp_path / "example.py"
    script.write_text(PRELUDE.read_text() + "\n\n# ---- the example ----\n" + code)
    environment = {key: value for key, value in os.environ.items() if not key.startswith("PLOVEN_")}
    environment.update(PYTHONPATH=str(BUILD), PLOVEN_README_BASE_URL=mock.url("/v1"), OPENAI_API_KEY="sk-readme",
                       ANTHROPIC_API_KEY="sk-readme", NO_COLOR="1")
    result = subprocess.run(["/usr/bin/python3", str(script)], cwd=tmp_path, env=environment, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0 and "Traceback" not in result.stderr, result.stdout + result.stderr
    printed = iter(result.stdout.splitlines())
    for line in promised_output(code):
        assert any(seen == line for seen in printed), f"the example never printed {line!r}:\n{result.stdout}"
