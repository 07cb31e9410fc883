"""Fine-tuning from Python: the training datasets, and the training methods of ModelManager on tiny
random models written by tests/support/training_models.py (read from a local directory, no hub)."""

import asyncio
import json
import math
import os
import pathlib
import re
import struct
import subprocess
import sys
import threading
import weakref

import pytest

import ploven
from ploven import (
    DpoConfig,
    FullFineTuneConfig,
    JsonlDataset,
    KtoConfig,
    LoraConfig,
    ModelManager,
    OptimConfig,
    OrpoConfig,
    PreferenceJsonlDataset,
    RatedJsonlDataset,
    SchedulerConfig,
    SchedulerKind,
    SimpoConfig,
    TrainConfig,
    TrainCoreConfig,
    MixedPrecision,
)
from support.process_memory import reset_peak, status_kib

SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
TEMPLATE = ("{% for m in messages %}{{ m['role'] }} {{ m['content'] }} </s> {% endfor %}"
            "{% if add_generation_prompt %}assistant {% endif %}")


@pytest.fixture(scope="module")
def llama(tmp_path_factory):
    out = tmp_path_factory.mktemp("llama")
    subprocess.run([sys.executable if sys.executable.startswith("/usr/bin") else "/usr/bin/python3",
                    str(SUPPORT / "training_models.py"), "model", "llama", "f32", str(out)], check=True)
    return out


def write(path, rows):
    path.write_text("".join(json.dumps(r) + "\n" for r in rows))
    return str(path)


SFT_ROWS = [{"prompt": "w4 w5", "completion": " w6 w7 w8"}, {"prompt": "w9", "completion": " w10 w11"},
            {"messages": [{"role": "w12", "content": "w13"}, {"role": "assistant", "content": "w14 w15"}]}]
PREF_ROWS = [{"prompt": "w4 w5", "chosen": " w6 w7", "rejected": " w20 w21 w22"},
             {"prompt": "w9", "chosen": " w10", "rejected": " w30"}]
RATED_ROWS = [{"prompt": "w4 w5", "completion": " w6 w7", "label": True},
              {"prompt": "w9", "completion": " w30", "label": False}]


def sft_dataset(tmp_path, llama, rows=SFT_ROWS):
    return JsonlDataset.from_path(write(tmp_path / "sft.jsonl", rows), str(llama / "tokenizer.json"), TEMPLATE, 16,
                                  "cpu", 3)


def core(llama, out, **kw):
    kw.setdefault("max_steps", 3)
    return TrainCoreConfig(base_model_repo=str(llama), output_dir=str(out), batch_size=2, gradient_accumulation_steps=1,
                           max_seq_len=16, mixed_precision=MixedPrecision.NONE,
                           optim=OptimConfig(learning_rate=1e-2, gradient_clip=None),
                           scheduler=SchedulerConfig(kind=SchedulerKind.CONSTANT), **kw)


def lora():
    return LoraConfig(rank=4, alpha=8.0, target_modules=["q_proj", "v_proj"])


def run(awaitable_factory):
    async def body():
        return await awaitable_factory()
    return asyncio.run(body())


# ---- datasets ----


def test_dataset_from_path_checks_in_order(tmp_path, llama):
    tok = str(llama / "tokenizer.json")
    data = write(tmp_path / "d.jsonl", SFT_ROWS[:2])
    for cls in (JsonlDataset, RatedJsonlDataset, PreferenceJsonlDataset):
        with pytest.raises(ValueError, match=rf"^{cls.__name__}\.max_seq_len must be > 0$"):
            cls.from_path("/nope.jsonl", "/nope.json", max_seq_len=0)
        with pytest.raises(ValueError, match=r"^failed to load tokenizer from /nope\.json: "):
            cls.from_path("/nope.jsonl", "/nope.json", device="gpu")
    with pytest.raises(ValueError, match=r"^unrecognized device \"gpu\": expected 'cpu', 'cuda', 'cuda:N', or 'metal'$"):
        JsonlDataset.from_path(data, tok, device="gpu")
    with pytest.raises(ValueError, match=r"^unrecognized device \"metal:0\""):
        JsonlDataset.from_path(data, tok, device="metal:0")
    with pytest.raises(ValueError, match=r"^invalid CUDA device \"cuda:x\": expected 'cuda:N'$"):
        JsonlDataset.from_path(data, tok, device="cuda:x")
    with pytest.raises(ValueError, match=r"^failed to open CUDA device 1: "):
        JsonlDataset.from_path(data, tok, device="cuda:1")
    with pytest.raises(OverflowError):
        JsonlDataset.from_path(data, tok, pad_token_id=-1)
    with pytest.raises(OverflowError):
        JsonlDataset.from_path(data, tok, pad_token_id=2**32)
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        JsonlDataset.from_path(pathlib.Path(data), tok)
    assert len(JsonlDataset.from_path(data, tok, device="  CPU ")) == 2


def test_dataset_load_errors_and_length(tmp_path, llama):
    tok = str(llama / "tokenizer.json")
    empty = tmp_path / "empty.jsonl"
    empty.write_text("\n\n")
    with pytest.raises(ValueError, match=rf"^RatedJsonlDataset load failed: dataset error: rated jsonl file at {empty} contains zero examples$"):
        RatedJsonlDataset.from_path(str(empty), tok)
    bad = tmp_path / "bad.jsonl"
    bad.write_text(json.dumps(PREF_ROWS[0]) + "\n\n" + '{"prompt": "a"}\n')
    with pytest.raises(ValueError, match=rf"^PreferenceJsonlDataset load failed: dataset error: preference jsonl parse error at {bad}:3: missing field `chosen`"):
        PreferenceJsonlDataset.from_path(str(bad), tok)
    rows = tmp_path / "rows.jsonl"
    rows.write_text("\n".join(json.dumps(r) for r in SFT_ROWS) + "\n\n\n")
    assert len(JsonlDataset.from_path(str(rows), tok)) == 3
    assert len(RatedJsonlDataset.from_path(write(tmp_path / "r.jsonl", RATED_ROWS), tok)) == 2
    with pytest.raises(TypeError):
        JsonlDataset()
    # the begin and end tokens the template sees come from the configuration beside the tokenizer
    (tmp_path / "own").mkdir()
    (tmp_path / "own" / "tokenizer.json").write_bytes((llama / "tokenizer.json").read_bytes())
    config = tmp_path / "own" / "tokenizer_config.json"
    config.write_text('{"bos_token": 1}')
    with pytest.raises(ValueError, match=rf"^JsonlDataset load failed: dataset error: invalid tokenizer_config.json at "
                                         rf"{config}: bos_token must be a string or have a content string$"):
        JsonlDataset.from_path(str(rows), str(tmp_path / "own" / "tokenizer.json"))


# ---- training runs ----


def test_train_lora_delivers_events_and_writes_the_adapter(tmp_path, llama):
    events = []
    out = tmp_path / "adapter"
    config = TrainConfig(base_model_repo=str(llama), output_dir=str(out), lora=lora(), max_steps=3, batch_size=2,
                         max_seq_len=16, save_steps=2, mixed_precision=MixedPrecision.NONE,
                         optim=OptimConfig(learning_rate=1e-2))
    dataset = sft_dataset(tmp_path, llama)
    result = run(lambda: ModelManager().train_lora(config, dataset, events.append))
    config.max_steps = 1000  # the run copied its configuration
    kinds = [e.kind for e in events]
    assert kinds == ["started", "step_completed", "step_completed", "checkpoint_saved", "step_completed", "finished"]
    assert events[0].total_steps == 3 and events[0].step is None
    assert [e.step for e in events if e.kind == "step_completed"] == [0, 1, 2]
    steps = [e for e in events if e.kind == "step_completed"]
    assert all(e.elapsed_ms > 0 for e in steps)
    # The default cosine schedule over 3 steps: the full rate, then half a cosine down.
    assert [e.learning_rate for e in steps] == pytest.approx([1e-2, 1e-2 * 0.75, 1e-2 * 0.25])
    assert events[3].step == 2 and events[3].checkpoint_path == str(out / "step_2")
    assert events[-1].total_steps == 3 and events[-1].adapter_dir == str(out)
    assert events[-1].final_loss == events[-2].loss == result.final_loss
    assert result.adapter_dir == str(out) and result.total_steps == 3
    assert (out / "step_2" / "varmap.safetensors").exists() and (out / "step_2" / "metadata.json").exists()
    adapter = json.loads((out / "adapter_config.json").read_text())
    assert adapter["r"] == 4 and adapter["target_modules"] == ["q_proj", "v_proj"]
    assert adapter["base_model_name_or_path"] == str(llama)
    header_len = struct.unpack("<Q", (out / "adapter_model.safetensors").read_bytes()[:8])[0]
    names = json.loads((out / "adapter_model.safetensors").read_bytes()[8:8 + header_len])
    assert sorted(names) == sorted(f"base_model.model.model.layers.{i}.self_attn.{p}.lora_{s}.weight"
                                   for i in range(2) for p in ("q_proj", "v_proj") for s in "AB")


def test_a_few_steps_reduce_the_loss(tmp_path, llama):
    losses = []
    dataset = sft_dataset(tmp_path, llama, SFT_ROWS[:2])
    config = TrainConfig(base_model_repo=str(llama), output_dir=str(tmp_path / "o"), lora=lora(), max_steps=12,
                         batch_size=2, max_seq_len=16, mixed_precision=MixedPrecision.NONE,
                         optim=OptimConfig(learning_rate=2e-2), scheduler=SchedulerConfig(kind=SchedulerKind.CONSTANT))
    run(lambda: ModelManager().train_lora(config, dataset, lambda e: losses.append(e.loss) if e.loss is not None else None))
    assert losses[-1] < losses[0] * 0.8, losses


@pytest.mark.parametrize("mode", ["QLoraQ4_0", "QLoraQ5_0", "QLoraQ8_0"])
def test_train_lora_on_a_quantized_base(tmp_path, llama, mode):
    losses = []
    out = tmp_path / "adapter"
    dataset = sft_dataset(tmp_path, llama, SFT_ROWS[:2])
    config = TrainConfig(base_model_repo=str(llama), output_dir=str(out), max_steps=12, batch_size=2, max_seq_len=16,
                         lora=LoraConfig(rank=4, alpha=8.0, target_modules=["q_proj", "v_proj", "gate_proj"],
                                         adapter_mode=mode),
                         mixed_precision=MixedPrecision.NONE, optim=OptimConfig(learning_rate=2e-2),
                         scheduler=SchedulerConfig(kind=SchedulerKind.CONSTANT))
    run(lambda: ModelManager().train_lora(config, dataset, lambda e: losses.append(e.loss) if e.loss is not None else None))
    assert losses[-1] < losses[0] * 0.8, losses
    header_len = struct.unpack("<Q", (out / "adapter_model.safetensors").read_bytes()[:8])[0]
    names = json.loads((out / "adapter_model.safetensors").read_bytes()[8:8 + header_len])
    assert len(names) == 12 and all(".lora_" in name for name in names)


def test_quantized_base_refusals(tmp_path, llama):
    dataset = sft_dataset(tmp_path, llama)

    def config(repo, mode):
        return TrainConfig(base_model_repo=str(repo), output_dir=str(tmp_path / "o"), max_steps=1, batch_size=1,
                           max_seq_len=16, mixed_precision=MixedPrecision.NONE,
                           lora=LoraConfig(rank=4, alpha=8.0, target_modules=["q_proj"], adapter_mode=mode))

    for arch, name in (("qwen2", "Qwen2"), ("mistral", "Mistral")):
        model = tmp_path / arch
        subprocess.run(["/usr/bin/python3", str(SUPPORT / "training_models.py"), "model", arch, "f32", str(model)],
                       check=True)
        message = (f"QLoRA on {name} not yet implemented (PR-Q phase 1 ships Llama only; Qwen2 + Mistral land in "
                   "phase 2)")
        with pytest.raises(RuntimeError, match=f": tensorkit error: {re.escape(message)}$"):
            run(lambda: ModelManager().train_lora(config(model, "QLoraQ8_0"), dataset))
    # Q4_K's blocks are 256 wide; the tiny llama's projections take 32 inputs.
    with pytest.raises(RuntimeError, match=r"quantization to q4_K needs rows of a multiple of 256 elements, got 32$"):
        run(lambda: ModelManager().train_lora(config(llama, "QLoraQ4K"), dataset))
    assert not (tmp_path / "o").exists()


def test_preference_and_rated_objectives_train(tmp_path, llama):
    tok = str(llama / "tokenizer.json")
    pairs = PreferenceJsonlDataset.from_path(write(tmp_path / "p.jsonl", PREF_ROWS), tok, max_seq_len=16)
    rated = RatedJsonlDataset.from_path(write(tmp_path / "r.jsonl", RATED_ROWS), tok, max_seq_len=16)
    manager = ModelManager()
    runs = [
        ("dpo", lambda out: manager.train_dpo(DpoConfig(core=core(llama, out), lora=lora()), pairs)),
        ("orpo", lambda out: manager.train_orpo(OrpoConfig(core=core(llama, out), lora=lora()), pairs)),
        ("simpo", lambda out: manager.train_simpo(SimpoConfig(core=core(llama, out), lora=lora()), pairs)),
        ("kto", lambda out: manager.train_kto(KtoConfig(core=core(llama, out), lora=lora()), rated)),
    ]
    for name, start in runs:
        out = tmp_path / name
        result = run(lambda: start(out))
        assert result.total_steps == 3 and math.isfinite(result.final_loss), name
        assert (out / "adapter_model.safetensors").exists(), name


def test_dpo_with_the_base_as_reference_starts_at_log2(tmp_path, llama):
    tok = str(llama / "tokenizer.json")
    pairs = PreferenceJsonlDataset.from_path(write(tmp_path / "p.jsonl", PREF_ROWS), tok, max_seq_len=16)
    losses = []
    config = DpoConfig(core=core(llama, tmp_path / "o", max_steps=1), lora=lora())
    run(lambda: ModelManager().train_dpo(config, pairs, lambda e: losses.append(e.loss)))
    # LoRA B starts at zero: the policy equals the reference, h = 0.
    assert losses[1] == pytest.approx(math.log(2), abs=1e-6)


def test_fine_tune_writes_the_full_model(tmp_path, llama):
    out = tmp_path / "full"
    result = run(lambda: ModelManager().fine_tune(FullFineTuneConfig(core=core(llama, out, max_steps=2)),
                                                  sft_dataset(tmp_path, llama)))
    assert result.output_dir == str(out) and result.steps_completed == 2
    assert (out / "model.safetensors").exists() and not (out / "config.json").exists()


def test_a_base_model_converted_for_training_is_held_once(tmp_path, llama):
    """A bf16 base trained in f32 is copied weight by weight out of its mapped file, and each weight's pages
    of the file go as it is copied: the run's peak stands about one f32 copy of the weights above its start,
    not that and the file."""
    base = tmp_path / "wide"
    subprocess.run(["/usr/bin/python3", str(SUPPORT / "training_models.py"), "model", "llama", "bf16", str(base),
                    "--shape", "wide"], check=True)
    floats = 2 * (base / "model.safetensors").stat().st_size  # the f32 copies

    def train(model):
        config = TrainConfig(base_model_repo=str(model), output_dir=str(tmp_path / "out"), lora=lora(), max_steps=1,
                             batch_size=2, max_seq_len=16, mixed_precision=MixedPrecision.NONE,
                             optim=OptimConfig(learning_rate=1e-2))
        run(lambda: ModelManager().train_lora(config, sft_dataset(tmp_path, model, SFT_ROWS[:2])))

    train(llama)  # the first run in the process starts libtorch: the measured one is the second
    reset_peak()  # the peak starts again from here
    start = status_kib("VmRSS") * 1024
    train(base)
    grew = status_kib("VmHWM") * 1024 - start
    assert grew < 1.25 * floats, (grew, floats)


@pytest.mark.parametrize("method", ["train_lora", "fine_tune", "train_orpo"])
def test_cancelling_the_awaitable_stops_the_run_before_its_next_step(tmp_path, llama, method):
    out = tmp_path / "out"
    dataset = (sft_dataset(tmp_path, llama) if method != "train_orpo" else
               PreferenceJsonlDataset.from_path(write(tmp_path / "p.jsonl", PREF_ROWS), str(llama / "tokenizer.json"),
                                                max_seq_len=16))
    configs = {
        "train_lora": lambda: TrainConfig(base_model_repo=str(llama), output_dir=str(out), lora=lora(), max_steps=20,
                                          batch_size=2, max_seq_len=16, save_steps=1,
                                          mixed_precision=MixedPrecision.NONE, optim=OptimConfig(learning_rate=1e-2)),
        # Without checkpoints: the loop itself stops, and the output is not written.
        "fine_tune": lambda: FullFineTuneConfig(core=core(llama, out, max_steps=20)),
        "train_orpo": lambda: OrpoConfig(core=core(llama, out, max_steps=20), lora=lora()),
    }
    seen = []
    resume = threading.Event()  # holds the run inside its first step's event until the cancel has returned
    released = threading.Event()  # the run let go of its progress callable: it has ended

    async def body():
        loop = asyncio.get_running_loop()
        pending = {}

        class Progress:
            def __call__(self, event):
                seen.append(event.kind)
                if event.kind == "step_completed":
                    loop.call_soon_threadsafe(pending["future"].cancel)
                    resume.wait(60)

        progress = Progress()
        weakref.finalize(progress, released.set)
        pending["future"] = getattr(ModelManager(), method)(configs[method](), dataset, progress)
        del progress
        with pytest.raises(asyncio.CancelledError):
            await pending["future"]
        resume.set()
        assert await asyncio.to_thread(released.wait, 60)

    asyncio.run(body())
    # The step after the cancel never ran, and neither the checkpoint of the first (train_lora saves every
    # step) nor the output was written; nothing of a save under way is left over either.
    assert seen == ["started", "step_completed"]
    left = sorted(p.name for p in out.iterdir()) if out.exists() else []
    assert left == []


def test_run_failures_map_to_python_exceptions(tmp_path, llama, caplog):
    dataset = sft_dataset(tmp_path, llama)
    manager = ModelManager()

    def lora_config(**kw):
        return TrainConfig(base_model_repo=str(llama), output_dir=str(tmp_path / "o"), lora=lora(), max_steps=2,
                           batch_size=1, max_seq_len=16, mixed_precision=MixedPrecision.NONE, **kw)

    config = lora_config()
    config.max_steps = 0
    with pytest.raises(ValueError, match=r"^invalid input: training: max_steps must be > 0$"):
        run(lambda: manager.train_lora(config, dataset))
    with pytest.raises(ValueError, match=r"^invalid input: unknown training device 'tpu' \(want one of: cpu, cuda\[:N\], metal\[:N\]\)$"):
        run(lambda: manager.train_lora(lora_config(device="tpu"), dataset))
    with pytest.raises(ValueError, match=r"^invalid input: training device 'cuda:x' has non-numeric index 'x': "):
        run(lambda: manager.train_lora(lora_config(device="cuda:x"), dataset))
    with pytest.raises(ValueError, match=r"^invalid input: training: gradient checkpointing not implemented"):
        run(lambda: manager.fine_tune(FullFineTuneConfig(core=core(llama, tmp_path / "f"), gradient_checkpointing=True),
                                      dataset))
    with pytest.raises(RuntimeError, match=r"^LLM error: request failed: internal: training error: model load failed: "):
        run(lambda: manager.train_lora(TrainConfig(base_model_repo=str(tmp_path / "missing-dir-as-repo"),
                                                   output_dir=str(tmp_path / "o"), lora=lora(), max_steps=1), dataset))

    def raising(event):
        raise KeyError("stop")

    out = tmp_path / "cancelled"
    with pytest.raises(RuntimeError, match=r"^LLM error: compute error: job cancelled$") as stopped:
        run(lambda: manager.train_lora(TrainConfig(base_model_repo=str(llama), output_dir=str(out), lora=lora(),
                                                   max_steps=2, max_seq_len=16), dataset, raising))
    assert isinstance(stopped.value.__cause__, KeyError) and stopped.value.__cause__.args == ("stop",)
    assert not out.exists()  # stopped at "started": nothing written
    with pytest.raises(RuntimeError, match=r"^LLM error: compute error: job cancelled$"):
        run(lambda: manager.train_lora(lora_config(), dataset, object()))  # not callable: cancels at the first event

    with pytest.raises(TypeError, match=r"^argument 'config': "):
        manager.train_lora(FullFineTuneConfig(core=core(llama, tmp_path)), dataset)
    pairs = PreferenceJsonlDataset.from_path(write(tmp_path / "p.jsonl", PREF_ROWS), str(llama / "tokenizer.json"))
    with pytest.raises(TypeError, match=r"^argument 'dataset': "):
        manager.train_lora(lora_config(), pairs)
    with pytest.raises(TypeError, match=r"^argument 'config': "):
        manager.train_orpo(DpoConfig(core=core(llama, tmp_path), lora=lora()), pairs)
    with pytest.raises(TypeError, match=r"^argument 'dataset': "):
        manager.train_kto(KtoConfig(core=core(llama, tmp_path), lora=lora()), pairs)


# A program whose progress callable raises at the first step; it reports what the awaitable raised.
RAISING_PROGRESS_CHILD = r'''
import asyncio, sys
from ploven import JsonlDataset, LoraConfig, MixedPrecision, ModelManager, TrainConfig
llama, rows, out, what = sys.argv[1:5]
dataset = JsonlDataset.from_path(rows, llama + "/tokenizer.json", None, 16, "cpu", 3)
config = TrainConfig(base_model_repo=llama, output_dir=out, lora=LoraConfig(rank=4, alpha=8.0, target_modules=["q_proj"]),
                     max_steps=3, batch_size=1, max_seq_len=16, mixed_precision=MixedPrecision.NONE)

def progress(event):
    if event.kind == "step_completed":
        if what == "exit":
            sys.exit(3)
        if what == "interrupt":
            raise KeyboardInterrupt
        raise ValueError("loss too high")

async def main():
    try:
        await ModelManager().train_lora(config, dataset, progress)
    except Exception as error:
        print(type(error).__name__, error, "|", repr(error.__cause__))

asyncio.run(main())
print("went on")
'''


@pytest.mark.parametrize("what, status, printed", [
    ("value", 0, "RuntimeError LLM error: compute error: job cancelled | ValueError('loss too high')\nwent on\n"),
    ("exit", 3, ""),  # SystemExit as itself: the program ends with its status
    ("interrupt", -2, ""),  # KeyboardInterrupt as itself: Python ends the program by SIGINT
])
def test_what_a_progress_callable_raises_is_what_the_awaitable_raises(tmp_path, llama, what, status, printed):
    rows = write(tmp_path / "rows.jsonl", [{"prompt": "w4 w5", "completion": " w6 w7"}])
    done = subprocess.run(["/usr/bin/python3", "-c", RAISING_PROGRESS_CHILD, str(llama), rows, str(tmp_path / "o"), what],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.returncode, done.stdout) == (status, printed), done.stderr
    if what == "interrupt":
        assert done.stderr.rstrip().endswith("KeyboardInterrupt"), done.stderr


def test_a_run_removes_the_temporaries_a_killed_run_left(tmp_path, llama):
    out = tmp_path / "out"
    out.mkdir()
    gone = subprocess.Popen(["/usr/bin/python3", "-c", ""])
    gone.wait()  # a writer that has ended
    live = os.getpid()  # this test's process: a live writer
    left = [f".model.safetensors.{gone.pid}-00000000000000aa.tmp", f".step_2.{gone.pid}-00000000000000bb.tmp"]
    kept = [f".adapter_model.safetensors.{live}-00000000000000cc.tmp", "notes.txt"]
    for name in left + kept:
        (out / name).write_bytes(b"x")
    (out / left[1]).unlink()
    (out / left[1] / "inside").mkdir(parents=True)
    run(lambda: ModelManager().train_lora(TrainConfig(base_model_repo=str(llama), output_dir=str(out), lora=lora(),
                                                      max_steps=1, batch_size=1, max_seq_len=16,
                                                      mixed_precision=MixedPrecision.NONE),
                                          sft_dataset(tmp_path, llama)))
    assert sorted(p.name for p in out.iterdir()) == sorted(kept + ["adapter_config.json", "adapter_model.safetensors"])
