"""Makes the freshly built module importable: tests run against the build tree, not an installed copy."""

import os
import pathlib
import sys

_root = pathlib.Path(__file__).resolve().parent.parent
_build = pathlib.Path(os.environ.get("PLOVEN_BUILD_DIR", _root / "build")) / "python"
if _build.is_dir():
    sys.path.insert(0, str(_build))
