"""ggml's log in a process that uses several engines on it (whisper.cpp, the tensor engine, llama.cpp):
whichever started first, a failed llama.cpp load gives llama.cpp's own reason and ggml prints nothing.
Each order runs in a fresh interpreter, since an engine's start-up is once per process. Model files are
written at test time (tests/support/)."""

import itertools
import os
import subprocess
import sys
import textwrap

import pytest

import ploven
from support import gguf_models, tensorkit_models, whisper_models

if not hasattr(ploven, "_testing"):
    pytest.skip("needs the test hooks (PLOVEN_TESTING=1 and a build with PLOVEN_TEST_HOOKS)", allow_module_level=True)

LLAMA_REASON = "llamacpp error: llama.cpp model load failed: llama_model_load_from_file_impl: failed to load model"

SCRIPT = textwrap.dedent("""
    import asyncio, sys, ploven
    from ploven import LlamaCppOptions, LlamaCppProvider, WhisperCppProvider, WhisperModel, WhisperOptions

    order, broken, whisper_cache, tensorkit_dir, tiny = sys.argv[1].split(","), *sys.argv[2:6]

    async def use(engine):
        if engine == "whisper":
            provider = WhisperCppProvider(options=WhisperOptions(model=WhisperModel.Tiny, cache_dir=whisper_cache))
            await provider.load()
        elif engine == "tensor":
            ploven._testing.use_stand_in_tokenizer()
            options = ploven.TensorkitLlmOptions(model_id=tensorkit_dir, context_length=256)
            await ploven.TensorkitLlmProvider(options=options).load()
        else:
            await LlamaCppProvider(options=LlamaCppOptions(model_path=tiny)).load()

    async def main():
        for engine in order:
            await use(engine)
        try:
            await LlamaCppProvider(options=LlamaCppOptions(model_path=broken)).load()
        except ploven.LlamaCppError as error:
            print(error)

    asyncio.run(main())
""")


@pytest.fixture(scope="module")
def engines(tmp_path_factory):
    if not whisper_models.jfk_wav().is_file():
        pytest.skip("whisper.cpp's files are missing (scripts/install-deps)")
    root = tmp_path_factory.mktemp("ggml-log")
    try:
        tensorkit = tensorkit_models.write_gguf_dir(root, "tensorkit")
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    try:
        tiny = gguf_models.write_tiny(root / "tiny.gguf")
    except FileNotFoundError as missing:
        pytest.skip(str(missing))
    broken = root / "broken.gguf"
    broken.write_bytes(b"GGUF" + b"\x03\x00\x00\x00" + b"\xff" * 24)  # a GGUF header that claims absurd counts
    return {"broken": str(broken), "whisper": str(whisper_models.write_cache(root / "whisper")), "tensor": str(tensorkit),
            "tiny": str(tiny)}


# Each order of the three engines' first loads (llama.cpp's of a sound model), then the broken load.
@pytest.mark.parametrize("order", [",".join(p) for p in itertools.permutations(["whisper", "tensor", "llama"])])
def test_a_failed_llama_load_gives_llama_cpps_reason_whatever_ran_before(engines, order):
    env = dict(os.environ, PLOVEN_TESTING="1", PYTHONPATH=os.path.dirname(os.path.abspath(ploven.__file__)))
    done = subprocess.run([sys.executable, "-c", SCRIPT, order, engines["broken"], engines["whisper"], engines["tensor"],
                           engines["tiny"]],
                          env=env, capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == LLAMA_REASON
    # Messages that no load asked for go to tracing, not to the terminal.
    assert "gguf" not in done.stderr and "llama_model_load" not in done.stderr, done.stderr[-3000:]
