"""The command line of the fixture scripts that write their files at one path from one seed:
`script.py OUT [--seed N]`, described by the first line of the script's docstring."""

import argparse
from typing import Callable


def run(doc: str, write: Callable[[str, int], object]) -> None:
    """Reads the command line and calls `write(out, seed)`; the seed is 0 unless given."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    write(args.out, args.seed)
