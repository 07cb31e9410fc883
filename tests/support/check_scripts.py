"""The project's source checks (scripts/check-*) run on small trees that tests write."""

import pathlib
import subprocess
import sys

SCRIPTS = pathlib.Path(__file__).resolve().parent.parent.parent / "scripts"


def run_check_on(script, root, files):
    """Writes `files` (relative name -> text) below `root` and runs scripts/`script` over it."""
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([sys.executable, str(SCRIPTS / script), str(root)], capture_output=True, text=True)
