"""scripts/check-python-layers: the check that keeps the includes of python/ to the layers its README lists
refuses what breaks them, on a small tree of its own (the checkout itself is checked by scripts/run-tests)."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check-python-layers"

README = """\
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
CLEAN = {
    "bind/ref.h": [],
    "convert.h": ["python/bind/ref.h"],
    "low/a.h": ["python/convert.h", "python/low/b.h", "engine/event.h", "b.h"],
    "low/b.h": [],
    "side/c.cpp": ["python/bind/ref.h"],
    "high/d.cpp": ["python/low/a.h", "python/side/c.h"],
    "lib.cpp": ["python/high/d.h", "python/convert.h"],
}


def write_tree(root, files):
    (root / "engine").mkdir()
    (root / "engine" / "event.h").write_text("")
    (root / "python").mkdir()
    (root / "python" / "README.md").write_text(README)
    for name, includes in files.items():
        path = root / "python" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{include}"\n' for include in includes))


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def test_a_tree_that_holds_the_layers_passes(tmp_path):
    write_tree(tmp_path, CLEAN)
    result = run_check(tmp_path)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    ("file", "include", "message"),
    [
        ("low/a.h", "python/high/d.h", "python/low/a.h:5: includes python/high/d.h: low/ (layer 3) may not include high/ (layer 4)"),
        ("convert.h", "python/low/b.h", "python/convert.h:2: includes python/low/b.h: python/ (layer 2) may not include low/ (layer 3)"),
        ("bind/ref.h", "python/convert.h", "bind/ (layer 1) may not include python/ (layer 2)"),
        ("side/c.cpp", "python/low/b.h", "side/ and low/ share layer 3, so neither may include the other"),
        ("high/d.cpp", "python/lib.cpp", "high/ (layer 4) may not include lib.cpp (layer 5)"),
        ("low/b.h", "python/newarea/e.h", "python/newarea/: no layer in python/README.md"),
        ("newarea/e.cpp", "python/bind/ref.h", "python/newarea/: no layer in python/README.md"),
        ("low/b.h", "../high/d.cpp", "low/ (layer 3) may not include high/ (layer 4)"),
    ],
    ids=["up", "core up", "bind up", "sibling", "assembly", "unplaced target", "unplaced source", "relative up"],
)
def test_an_include_that_breaks_the_layers_fails_the_check(tmp_path, file, include, message):
    files = {name: list(includes) for name, includes in CLEAN.items()}
    files.setdefault(file, []).append(include)
    write_tree(tmp_path, files)
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert message in result.stdout
