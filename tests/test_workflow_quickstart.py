"""The quick-start example runs as a newcomer would run it: all its steps, the streamed progress and the
answered approval."""

import os
import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


def test_quickstart_runs_to_its_result():
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)  # the module under test, as the suite imports it
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120, env=env)
    assert (done.returncode, done.stderr) == (0, "")  # no warning reaches the newcomer either
    assert done.stdout.splitlines() == [
        "progress: drafting a note about green tea",
        "progress: please approve: 'Green tea tastes best brewed at 80 degrees.'",
        "the program approves the note",
        "result: {'published': 'Green tea tastes best brewed at 80 degrees.'}",
    ]
