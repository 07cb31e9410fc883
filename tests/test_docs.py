"""The Python examples of README.md and of every page in docs/ run as written: each ```python block runs as a
script of its own with Debian's interpreter and the built module, to exit status 0 without a traceback, and
prints what its comments promise (a `print(...)  # <Python literal>` line must print that value). Hosted
providers answer from the mock provider server (tests/support/readme_prelude.py points their options at it).
A block that reads local files names them in the line `<!-- test files: model.gguf, clip.wav -->` right above
its fence, and the test writes them (small random-weight models, a recording) where the block looks. A block
that needs what a test run does not have (a hub, a control plane, a model of real size) is marked by the line
`<!-- not run: <reason> -->` there instead; it must still parse. Links between the pages lead to files that
exist."""

import ast
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from support import gguf_models, whisper_models

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("PLOVEN_BUILD_DIR", ROOT / "build")) / "python"
PRELUDE = pathlib.Path(__file__).resolve().parent / "support" / "readme_prelude.py"
NOT_RUN = re.compile(r"<!--\s*not run:\s*(?P<reason>.+?)\s*-->")
TEST_FILES = re.compile(r"<!--\s*test files:\s*(?P<files>.+?)\s*-->")

# The files a block may name, each written into the block's working folder (the model cache's folder is
# PLOVEN_CACHE_DIR=cache there).
WRITERS = {
    "model.gguf": lambda folder: gguf_models.write_tiny(folder / "model.gguf"),
    "clip.wav": lambda folder: shutil.copyfile(whisper_models.jfk_wav(), folder / "clip.wav"),
    "ggml-tiny.bin": lambda folder: whisper_models.write_cache(folder / "cache" / "models"),
}


def python_blocks(text):
    """(id, code, reason not to run or None, files it reads) of every ```python block, the id from its section
    heading."""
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
            marker, files = NOT_RUN.search(previous), TEST_FILES.search(previous)
            blocks.append((f"{heading}@{index + 1}", "\n".join(lines[start:end]) + "\n",
                           marker.group("reason") if marker else None,
                           tuple(name.strip() for name in files.group("files").split(",")) if files else ()))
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
BLOCKS = [(f"{page.relative_to(ROOT)}:{name}", code, reason, files)
          for page in PAGES for name, code, reason, files in python_blocks(page.read_text())]
LINK = re.compile(r"\]\((?P<target>[^)#\s]+)(?:#[^)]*)?\)")


def local_links(text):
    """The targets of the page's Markdown links that lead to files of the repository, not to the web."""
    return [match.group("target") for match in LINK.finditer(text) if "://" not in match.group("target")]


def test_the_block_reader_finds_blocks_marks_and_promises():
    text = ("# A b\n```python\nprint(1)\n```\n## C\n<!-- not run: a fragment -->\n```python\nx\n```\n```sh\nls\n```\n"
            "<!-- test files: model.gguf, clip.wav -->\n```python\ny\n```\n")
    assert python_blocks(text) == [("a-b@2", "print(1)\n", None, ()), ("c@7", "x\n", "a fragment", ()),
                                   ("c@14", "y\n", None, ("model.gguf", "clip.wav"))]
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


@pytest.mark.parametrize("code", [code for _, code, _, _ in BLOCKS], ids=[name for name, _, _, _ in BLOCKS])
def test_the_example_parses(code):
    ast.parse(code)


@pytest.mark.parametrize("code, reason, files", [(code, reason, files) for _, code, reason, files in BLOCKS],
                         ids=[name for name, _, _, _ in BLOCKS])
def test_the_example_runs(code, reason, files, mock, tmp_path):
    if reason is not None:
        pytest.skip(reason)
    for name in files:
        try:
            WRITERS[name](tmp_path)
        except FileNotFoundError as missing:  # the llama.cpp tree or whisper.cpp's sample (scripts/install-deps)
            pytest.skip(f"{name} cannot be written (scripts/install-deps): {missing}")
    script = tmp_path / "example.py"
    script.write_text(PRELUDE.read_text() + "\n\n# ---- the example ----\n" + code)
    environment = {key: value for key, value in os.environ.items() if not key.startswith("PLOVEN_")}
    environment.update(PYTHONPATH=str(BUILD), PLOVEN_README_BASE_URL=mock.url("/v1"), OPENAI_API_KEY="sk-readme",
                       ANTHROPIC_API_KEY="sk-readme", NO_COLOR="1", PLOVEN_CACHE_DIR=str(tmp_path / "cache"))
    result = subprocess.run(["/usr/bin/python3", str(script)], cwd=tmp_path, env=environment, capture_output=True,
                            text=True, timeout=300)
    if result.returncode != 0 and "not part of this build" in result.stderr:
        pytest.skip(result.stderr.strip().splitlines()[-1])
    assert result.returncode == 0 and "Traceback" not in result.stderr, result.stdout + result.stderr
    printed = iter(result.stdout.splitlines())
    for line in promised_output(code):
        assert any(seen == line for seen in printed), f"the example never printed {line!r}:\n{result.stdout}"
