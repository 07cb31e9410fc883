"""scripts/check-error-clears refuses a bare PyErr_Clear() in python/ outside the binding layer, each case on a
small tree of its own (the checkout itself is checked by scripts/run-tests)."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check-error-clears"

CLEAR = "  PyErr_Clear();\n"
# A tree the check accepts: clears in the binding layer, mentions in comments and strings, the named helper,
# and a file that still holds the one older bare clear it is allowed.
CLEAN = {
    "bind/error.cpp": CLEAR * 3,
    "types/a.cpp": "  clear_error_for_fallback();  // not PyErr_Clear(): KeyboardInterrupt goes on\n",
    "types/b.cpp": '  /* PyErr_Clear();\n  */ log("PyErr_Clear() is not called here");\n',
    "error.cpp": CLEAR,
}


# The checkout's own list of files that still hold older clears is empty; these cases give the list one
# entry, the file of CLEAN that holds one.
KNOWN = {"python/error.cpp": 1}
RUN_WITH_KNOWN = (
    "import runpy, sys; script = runpy.run_path(sys.argv.pop(1)); script['KNOWN'].update(eval(sys.argv.pop(1)));"
    " sys.exit(script['main']())"
)


def run_check(root, files):
    for name, text in files.items():
        path = root / "python" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    command = [sys.executable, "-c", RUN_WITH_KNOWN, str(SCRIPT), repr(KNOWN), str(root)]
    return subprocess.run(command, capture_output=True, text=True)


def test_a_tree_without_new_bare_clears_passes(tmp_path):
    result = run_check(tmp_path, CLEAN)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize(
    ("file", "text", "message"),
    [
        pytest.param("types/a.cpp", "x;\n" + CLEAR, "python/types/a.cpp:3: bare PyErr_Clear()", id="new file"),
        pytest.param("audio/b.h", "if (x) PyErr_Clear ();\n", "python/audio/b.h:1: bare PyErr_Clear()", id="header"),
        pytest.param("error.cpp", CLEAR + CLEAR, "python/error.cpp:2: bare PyErr_Clear()", id="one more than allowed"),
    ],
)
def test_a_bare_clear_outside_the_binding_layer_fails(tmp_path, file, text, message):
    files = dict(CLEAN)
    files[file] = files.get(file, "") + text
    result = run_check(tmp_path, files)
    assert result.returncode == 1
    assert message in result.stdout


def test_a_known_file_that_lost_its_clears_is_noted_but_passes(tmp_path):
    files = dict(CLEAN, **{"error.cpp": "  clear_error_for_fallback();\n"})
    result = run_check(tmp_path, files)
    assert result.returncode == 0
    assert "python/error.cpp: 0 bare PyErr_Clear() left of 1; lower its figure" in result.stdout
