"""The include-layer checks refuse what breaks the layers, each on a small tree of its own (the checkout
itself is checked by scripts/run-tests): scripts/check-area-layers keeps the includes between areas to the
layers DEVELOPERS.md lists, scripts/check-python-layers keeps those of python/ to the layers its README
lists."""

import pathlib
import subprocess
import sys

import pytest

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent / "scripts"

AREA_DEVELOPERS = """\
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
AREA_CLEAN = {
    "base/core/error.h": ["<vector>", "missing/outside.h"],
    "base/text/text.h": [],
    "base/net/net.h": ["base/core/error.h", "base/text/text.h", "net_detail.h"],
    "base/net/net_detail.h": [],
    "engine/run.cpp": ["engine/run.h", "base/text/text.h"],
    "engine/run.h": [],
    "engine/tests/run_test.cpp": ["engine/run.h", "../run.h"],
    "engine/extra/more.cpp": ["engine/run.h", "base/core/error.h"],
}


def write_area_tree(root, files):
    (root / "DEVELOPERS.md").write_text(AREA_DEVELOPERS)
    for name, includes in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f"#include {i}\n" if i.startswith("<") else f'#include "{i}"\n' for i in includes))


PYTHON_README = """\
| layer | folders | what |
|---|---|---|
| 1 | `bind/` | binding |
| 2 | `python/` | core |
| 3 | `low/`, `side/` | two siblings |
| 4 | `high/` | above them |
| 5 | `lib.cpp` | assembly |
"""

# Each file's includes, in a tree that holds the layers: down, within a folder, root-relative to another
# area of the checkout, and relative to the file itself.
PYTHON_CLEAN = {
    "bind/ref.h": [],
    "convert.h": ["python/bind/ref.h"],
    "low/a.h": ["python/convert.h", "python/low/b.h", "engine/event.h", "b.h"],
    "low/b.h": [],
    "side/c.cpp": ["python/bind/ref.h"],
    "high/d.cpp": ["python/low/a.h", "python/side/c.h"],
    "lib.cpp": ["python/high/d.h", "python/convert.h"],
}


def write_python_tree(root, files):
    (root / "engine").mkdir()
    (root / "engine" / "event.h").write_text("")
    (root / "python").mkdir()
    (root / "python" / "README.md").write_text(PYTHON_README)
    for name, includes in files.items():
        path = root / "python" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{include}"\n' for include in includes))


# Each check: its script, the writer of its tree and the tree that holds its layers.
CHECKS = {
    "area": ("check-area-layers", write_area_tree, AREA_CLEAN),
    "python": ("check-python-layers", write_python_tree, PYTHON_CLEAN),
}


def run_check(check, root, files):
    script, write_tree, _ = CHECKS[check]
    write_tree(root, files)
    return subprocess.run([sys.executable, str(SCRIPTS / script), str(root)], capture_output=True, text=True)


@pytest.mark.parametrize("check", sorted(CHECKS))
def test_a_tree_that_holds_the_layers_passes(tmp_path, check):
    result = run_check(check, tmp_path, CHECKS[check][2])
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    ("check", "file", "include", "message"),
    [
        pytest.param("area", "base/core/error.h", "base/net/net.h", "base/core/error.h:3: includes base/net/net.h: base/core/ (layer 1) may not include base/net/ (layer 2)", id="area: up"),
        pytest.param("area", "base/text/text.h", "base/core/error.h", "base/text/ and base/core/ share layer 1, so neither may include the other", id="area: sibling"),
        pytest.param("area", "engine/run.h", "engine/extra/more.cpp", "engine/ (layer 2) may not include engine/extra/ (layer 3)", id="area: nested area above"),
        pytest.param("area", "engine/tests/run_test.cpp", "engine/extra/more.cpp", "engine/ (layer 2) may not include engine/extra/ (layer 3)", id="area: tests belong to their area"),
        pytest.param("area", "base/net/net.h", "../../engine/run.h", "base/net/ and engine/ share layer 2", id="area: relative"),
        pytest.param("area", "engine/run.h", "tools/gen.h", "tools: holds C++ files but no area of DEVELOPERS.md's layer table", id="area: unplaced target"),
        pytest.param("area", "ignored/a.cpp", "engine/run.h", "ignored: holds C++ files but no area", id="area: unplaced source"),
        pytest.param("python", "low/a.h", "python/high/d.h", "python/low/a.h:5: includes python/high/d.h: low/ (layer 3) may not include high/ (layer 4)", id="python: up"),
        pytest.param("python", "convert.h", "python/low/b.h", "python/convert.h:2: includes python/low/b.h: python/ (layer 2) may not include low/ (layer 3)", id="python: core up"),
        pytest.param("python", "bind/ref.h", "python/convert.h", "bind/ (layer 1) may not include python/ (layer 2)", id="python: bind up"),
        pytest.param("python", "side/c.cpp", "python/low/b.h", "side/ and low/ share layer 3, so neither may include the other", id="python: sibling"),
        pytest.param("python", "high/d.cpp", "python/lib.cpp", "high/ (layer 4) may not include lib.cpp (layer 5)", id="python: assembly"),
        pytest.param("python", "low/b.h", "python/newarea/e.h", "python/newarea/: no layer in python/README.md", id="python: unplaced target"),
        pytest.param("python", "newarea/e.cpp", "python/bind/ref.h", "python/newarea/: no layer in python/README.md", id="python: unplaced source"),
        pytest.param("python", "low/b.h", "../high/d.cpp", "low/ (layer 3) may not include high/ (layer 4)", id="python: relative up"),
    ],
)
def test_an_include_that_breaks_the_layers_fails_the_check(tmp_path, check, file, include, message):
    files = {name: list(includes) for name, includes in CHECKS[check][2].items()}
    files.setdefault(file, []).append(include)
    if include.startswith("tools/"):
        files[include] = []  # a header that exists, in a folder the table does not place
    result = run_check(check, tmp_path, files)
    assert result.returncode == 1
    assert message in result.stdout


def test_a_row_left_behind_by_a_move_fails_the_area_check(tmp_path):
    files = {name: list(includes) for name, includes in AREA_CLEAN.items() if not name.startswith("engine/extra/")}
    result = run_check("area", tmp_path, files)
    assert result.returncode == 1
    assert "engine/extra/: an area of DEVELOPERS.md's layer table that holds no C++ file" in result.stdout
