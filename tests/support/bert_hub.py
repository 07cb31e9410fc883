"""A random-weight BERT (tests/support/bert_models.py, one layer) with a WordPiece tokenizer.json
(tests/support/tokenizer_fixtures.py) served as the repository org/bert by the mock hub
(tests/support/mock_hub.py), for the tensor-engine embedding model."""

import json
import subprocess
import sys
from pathlib import Path

SUPPORT = Path(__file__).parent
REPOSITORY = "org/bert"


def start(root: Path) -> tuple[str, subprocess.Popen]:
    """Writes the repository under `root` and starts the hub on it: (its endpoint, its process). The hub
    stops when its standard input closes (at the latest when this process ends)."""
    served = root / "served" / REPOSITORY
    served.mkdir(parents=True)
    subprocess.run([sys.executable, str(SUPPORT / "bert_models.py"), str(served), "--layers", "1", "--heads", "6",
                    "--intermediate", "384", "--no-onnx", "--no-gguf"], check=True)
    subprocess.run([sys.executable, str(SUPPORT / "tokenizer_fixtures.py"), "wordpiece",
                    str(served / "tokenizer.json")], check=True)
    hub = subprocess.Popen([sys.executable, str(SUPPORT / "mock_hub.py"), str(root / "served")], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
    return f"http://127.0.0.1:{json.loads(hub.stdout.readline())['hub']}", hub
