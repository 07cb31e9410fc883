"""The order in which the module body adds its names between `__version__` and the PlovenError family, read
from the one list the module itself is built from (python/registration_order.inc): run by run, each run one
area's stretch of names. Names of areas not built yet are in it too; the module skips them.
tests/test_module.py checks `ploven.__all__` against it."""

import pathlib
import re

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "python" / "registration_order.inc"
LITERAL = re.compile(r'"([^"\\]*)"')


def read_order(path=SOURCE):
    """The names of the list in order: the string literals of each line, its `//` comment left out."""
    names = []
    for line in path.read_text(encoding="utf-8").splitlines():
        names.extend(LITERAL.findall(line.split("//", 1)[0]))
    return names


REGISTRATION_ORDER = read_order()
