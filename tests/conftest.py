"""Makes the freshly built module importable: tests run against the build tree, not an installed copy.

PLOVEN_TESTING=1 makes the module add its private test hooks as `ploven._testing` (outside `__all__`);
only a test build has them (CMake option PLOVEN_TEST_HOOKS), never the installed module."""

import os
import pathlib
import sys

os.environ.setdefault("PLOVEN_TESTING", "1")

_root = pathlib.Path(__file__).resolve().parent.parent
_build = pathlib.Path(os.environ.get("PLOVEN_BUILD_DIR", _root / "build")) / "python"
if _build.is_dir():
    sys.path.insert(0, str(_build))
