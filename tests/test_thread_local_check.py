"""scripts/check-thread-local-destructors refuses an object of the checkout's own code that registers a
thread-local destructor, on a small tree compiled here (the real build is checked by scripts/run-tests):
objects compiled from sources outside the checkout, or generated into the build folder, are not its to
refuse."""

import json
import pathlib
import shlex
import shutil
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check-thread-local-destructors"

WITH_DESTRUCTOR = "#include <vector>\nstd::vector<int>& numbers() { thread_local std::vector<int> kept; return kept; }\n"
TRIVIAL = "int& count() { thread_local int kept = 0; return kept; }\n"

pytestmark = pytest.mark.skipif(shutil.which("g++") is None or shutil.which("nm") is None,
                                reason="needs g++ and nm")


def build_tree(tmp_path, sources):
    """Compiles each `sources` entry (a path under tmp_path: text) into build/, as compile_commands.json
    lists it; returns the checkout (tmp_path/checkout) and the build folder (inside it)."""
    root = tmp_path / "checkout"
    build = root / "build"
    build.mkdir(parents=True)
    entries = []
    for index, (name, text) in enumerate(sorted(sources.items())):
        source = tmp_path / name
        source.parent.mkdir(parents=True, exist_ok=True)
        source.write_text(text)
        output = f"objects/{index}.o"
        (build / "objects").mkdir(exist_ok=True)
        arguments = ["g++", "-std=c++20", "-fPIC", "-c", str(source), "-o", output]
        subprocess.run(arguments, cwd=build, check=True)
        # CMake writes a command line; other generators write the arguments.
        entry = {"command": shlex.join(arguments)} if index % 2 == 0 else {"arguments": arguments}
        entries.append({"directory": str(build), "file": str(source), **entry})
    (build / "compile_commands.json").write_text(json.dumps(entries))
    return root, build


def run_check(root, build):
    return subprocess.run([sys.executable, str(SCRIPT), str(build), str(root)], capture_output=True, text=True)


def test_an_own_object_with_a_thread_local_destructor_fails_the_check_by_its_source(tmp_path):
    root, build = build_tree(tmp_path, {
        "checkout/area/cache.cpp": WITH_DESTRUCTOR,
        "checkout/area/count.cpp": TRIVIAL,
        "engine_library/outside.cpp": WITH_DESTRUCTOR,
        "checkout/build/generated.cpp": WITH_DESTRUCTOR,
    })
    result = run_check(root, build)
    assert result.returncode == 1, result.stdout
    refused = [line for line in result.stdout.splitlines() if "registers a thread-local destructor" in line]
    assert len(refused) == 1, result.stdout
    assert refused[0].startswith("area/cache.cpp: ") and "numbers()::kept" in refused[0]


def test_own_objects_without_one_pass(tmp_path):
    root, build = build_tree(tmp_path, {"checkout/area/count.cpp": TRIVIAL, "engine_library/outside.cpp": WITH_DESTRUCTOR})
    result = run_check(root, build)
    assert result.returncode == 0, result.stdout


def test_a_build_without_objects_of_the_checkout_fails(tmp_path):
    root, build = build_tree(tmp_path, {"engine_library/outside.cpp": WITH_DESTRUCTOR})
    result = run_check(root, build)
    assert result.returncode == 1
    assert "no object of the checkout's code" in result.stdout
