"""scripts/check-area-layers: the check that keeps the includes between areas to the layers DEVELOPERS.md
lists refuses what breaks them, on a small tree of its own (the checkout itself is checked by
scripts/run-tests)."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check-area-layers"

DEVELOPERS = """\
## Another section

| 1 | `ignored/` | a table outside the section is not read |

## Layers between areas

| layer | areas | what |
|---|---|---|
| 1 | `base/core/`, `base/text/` | two siblings |
| 2 | `base/net/`, `engine/` | above them |
| 3 | `engine/extra/` | nested in a lower area, placed above it |

## After
"""

# Each file's includes, in a tree that holds the layers: down, within an area, from the area's tests,
# relative to the file itself, and to headers outside the checkout.
CLEAN = {
    "base/core/error.h": ["<vector>", "missing/outside.h"],
    "base/text/text.h": [],
    "base/net/net.h": ["base/core/error.h", "base/text/text.h", "net_detail.h"],
    "base/net/net_detail.h": [],
    "engine/run.cpp": ["engine/run.h", "base/text/text.h"],
    "engine/run.h": [],
    "engine/tests/run_test.cpp": ["engine/run.h", "../run.h"],
    "engine/extra/more.cpp": ["engine/run.h", "base/core/error.h"],
}


def write_tree(root, files):
    (root / "DEVELOPERS.md").write_text(DEVELOPERS)
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f"#include {i}\n" if i.startswith("<") else f'#include "{i}"\n' for i in includes))


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def test_a_tree_that_holds_the_layers_passes(tmp_path):
    write_tree(tmp_path, CLEAN)
    result = run_check(tmp_path)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    ("file", "include", "message"),
    [
        ("base/core/error.h", "base/net/net.h", "base/core/error.h:3: includes base/net/net.h: base/core/ (layer 1) may not include base/net/ (layer 2)"),
        ("base/text/text.h", "base/core/error.h", "base/text/ and base/core/ share layer 1, so neither may include the other"),
        ("engine/run.h", "engine/extra/more.cpp", "engine/ (layer 2) may not include engine/extra/ (layer 3)"),
        ("engine/tests/run_test.cpp", "engine/extra/more.cpp", "engine/ (layer 2) may not include engine/extra/ (layer 3)"),
        ("base/net/net.h", "../../engine/run.h", "base/net/ and engine/ share layer 2"),
        ("engine/run.h", "tools/gen.h", "tools: holds C++ files but no area of DEVELOPERS.md's layer table"),
        ("ignored/a.cpp", "engine/run.h", "ignored: holds C++ files but no area"),
    ],
    ids=["up", "sibling", "nested area above", "tests belong to their area", "relative", "unplaced target", "unplaced source"],
)
def test_an_include_that_breaks_the_layers_fails_the_check(tmp_path, file, include, message):
    files = {name: list(includes) for name, includes in CLEAN.items()}
    files.setdefault(file, []).append(include)
    if include.startswith("tools/"):
        files[include] = []  # a header that exists, in a folder the table does not place
    write_tree(tmp_path, files)
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert message in result.stdout
