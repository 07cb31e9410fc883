"""Every program in examples/ runs as a user would run it: offline, to exit status 0, with nothing on standard
error, printing what it is meant to show. A new example is run too; its key lines go in KEY_LINES. The local-model
examples take a model's path: they run on the small random-weight models the suite writes, whose output is noise,
so only its form is checked."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from support import gguf_models, whisper_models

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# Lines each example must print, in this order (other lines may come between them); a regular expression
# where a value changes from run to run.
KEY_LINES = {
    "quickstart.py": [
        "progress: drafting a note about green tea",
        "the program approves the note",
        "result: {'published': 'Green tea tastes best brewed at 80 degrees.'}",
    ],
    "models.py": [
        "answer 1: your question has 8 tokens",
        "answer 2: your question has 8 tokens",
        "the model was called 2 times (one failure, one answer, one cache hit)",
    ],
    "agent.py": [
        'Pack for both: {"Lisbon": "sunny, 21 °C"}; {"Oslo": "snow, -3 °C"}',
        "1 tool round, 4 messages in the conversation",
    ],
    "memory_search.py": [
        re.compile(r"\d\.\d{3}  tea: Green tea tastes best brewed at 80 degrees\."),
        "stored: 3",
    ],
    "pipelines.py": [
        "stage outline: {'sections': ['origin', 'brewing'], 'topic': 'green tea'}",
        "stage write: {'brewing': 'The brewing of green tea is a long and very interesting story.', "
        "'origin': 'The origin of green tea is a long and very interesting story.'}",
        "3 snapshots saved",
        "resuming after: ['outline']",
        "resumed run ends with the same article: True",
        "article: The origin of green tea is a long and very interesting",
    ],
    "checkpoints.py": [
        "the run is checkpointed and stopped",
        "checkpoint note: waiting for 'approve', state {'note': 'Green tea tastes best brewed at 80 degrees.'}",
        "result: {'published': 'Green tea tastes best brewed at 80 degrees.'}",
        "checkpoints left: 0",
    ],
    "content.py": [
        "unnamed: image, image/png, 72 bytes",
        "notes.md: document, text/markdown, 24 bytes",
        "interview.wav: audio, audio/x-wav, 200012 bytes",
        "the image resolves to a file in content/",
        re.compile(r"audio streamed in \d+ chunks, 200012 bytes"),
        "notes: Steep for three minutes.",
        "the image is gone after delete",
        "audio/ogg is audio | .STL is three_d_model | .zip is archive",
    ],
    "providers.py": [
        "answer: Sencha, gyokuro and matcha.",
        re.compile(r"usage: 18 tokens, cost \$0\.0000\d\d"),
        "streamed in 7 chunks: Sencha|, |gyokuro| and |matcha|.| (finish reason: stop)",
        "a wrong key: authentication failed",
    ],
    "model_manager.py": [
        "loading sencha",
        "loading gyokuro",
        "unloading gyokuro",
        "loading matcha",
        "loaded: matcha, sencha",
        "used: 6 GiB of 8 GiB",
    ],
    "peers.py": [
        "connected: PlovenPeerClient(...)",
        "the peer runs no step 'tea.steep': True",
        "an unknown session reference: True",
        "released an unknown reference: False",
    ],
    "telemetry.py": [
        "progress: step 1 (ask) done",
        "progress: step 2 (reply) done",
        "result: Brew green tea at 80 degrees.",
        "usage: local/teacher-1: 9 + 7 tokens",
        "history of tutor: ['WorkflowStarted', 'StepDispatched', 'StepCompleted', 'StepDispatched', "
        "'StepCompleted', 'LlmCallCompleted', 'WorkflowCompleted']",
        "read back unchanged: True",
        "metrics endpoint: 200 text/plain",
    ],
}

# What an example shows on standard error on purpose: models.py's retry and the serving peer's unknown step are
# logged as warnings.
EXPECTED_STDERR = {
    "peers.py": re.compile(r'WARN ploven_peer::server: unknown step in invoke_sub_workflow step_id="tea\.steep"\n'),
    "models.py": re.compile(r"WARN ploven::retry: retrying after 10ms, attempt 1/3 .*the service is busy\"\n"),
}


# The examples that run a model from a path the user gives, and the lines they print: on random weights the
# form of each line, never its text.
LOCAL_KEY_LINES = {
    "local_chat.py": [
        re.compile(r"loaded .*tiny\.gguf"),
        re.compile(r"streamed \d+ pieces, finish reason: (stop|length)"),
    ],
    "local_embeddings.py": [
        "embedded 5 texts with Qdrant/all-MiniLM-L6-v2-onnx: 384 dimensions each",
        "every vector has unit length: True",
        *[re.compile(r"[+-]\d\.\d{3}  .+")] * 4,
    ],
    "local_transcription.py": [
        re.compile(r"transcribed jfk\.wav with the tiny model: \d+ segments, language en"),
        re.compile(r"text: .*"),
    ],
}


def matches(expected, line):
    return expected.fullmatch(line) is not None if isinstance(expected, re.Pattern) else expected == line


def missing_lines(expected, printed):
    """The expected lines not found in order among the printed ones."""
    rest = iter(printed)
    return [wanted for wanted in expected if not any(matches(wanted, line) for line in rest)]


def run_example(name, tmp_path, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONWARNINGS", "PLOVEN_LOG")}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)  # the module under test, as the suite imports it
    env["NO_COLOR"] = "1"
    env["PLOVEN_CACHE_DIR"] = str(tmp_path / "cache")  # nothing the example caches outlives the test
    return subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=env, cwd=tmp_path)


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.py") if p.name not in LOCAL_KEY_LINES))
def test_example_runs_offline(name, tmp_path):
    done = run_example(name, tmp_path)
    assert done.returncode == 0, done.stderr
    if name in EXPECTED_STDERR:
        assert EXPECTED_STDERR[name].fullmatch(re.sub(r"^\S+Z\s+", "", done.stderr)), done.stderr
    else:
        assert done.stderr == ""
    printed = done.stdout.splitlines()
    assert printed, "an example shows what it did"
    assert missing_lines(KEY_LINES.get(name, []), printed) == [], done.stdout


def local_model_arguments(name, root):
    """The arguments of a local-model example: small random-weight models written under `root`."""
    if name == "local_chat.py":
        try:
            return [gguf_models.write_tiny(root / "tiny.gguf")]
        except FileNotFoundError as missing:
            pytest.skip(str(missing))
    if name == "local_embeddings.py":
        repo = root / "models" / "Qdrant" / "all-MiniLM-L6-v2-onnx"
        support = pathlib.Path(__file__).resolve().parent / "support"
        subprocess.run([sys.executable, str(support / "onnx_bert.py"), str(repo / "model.onnx"), "--layers", "1",
                        "--heads", "6", "--intermediate", "384"], check=True)
        subprocess.run([sys.executable, str(support / "tokenizer_fixtures.py"), "wordpiece",
                        str(repo / "tokenizer.json")], check=True)
        return [root / "models"]
    if not whisper_models.jfk_wav().is_file():
        pytest.skip("jfk.wav is missing (scripts/install-deps)")
    return [whisper_models.write_tiny_model(root / "ggml-tiny.bin"), whisper_models.jfk_wav()]


@pytest.mark.parametrize("name", sorted(LOCAL_KEY_LINES))
def test_local_model_example_runs_on_a_model_path(name, tmp_path):
    assert (EXAMPLES / name).is_file()
    done = run_example(name, tmp_path, *local_model_arguments(name, tmp_path))
    if done.returncode != 0 and "not part of this build" in done.stderr:
        pytest.skip(done.stderr.strip().splitlines()[-1])
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert missing_lines(LOCAL_KEY_LINES[name], done.stdout.splitlines()) == [], done.stdout

