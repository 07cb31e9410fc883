"""The training configuration classes (defaults, conversions, constructor checks, copies of nested
records, unchecked assignment), the training enums, and the event and result classes the engine builds."""

import math

import pytest

import ploven
from ploven import (
    DistributedConfig, DpoConfig, FullFineTuneConfig, FullFineTuneResult, KtoConfig, LoraConfig, MixedPrecision,
    OptimConfig, OrpoConfig, SchedulerConfig, SchedulerKind, SimpoConfig, TrainConfig, TrainCoreConfig,
    TrainedAdapter, TrainingEvent,
)
from support.enums import assert_enum_refuses_order_hash_and_construction

REPO = {"base_model_repo": "org/base", "output_dir": "/tmp/out"}


def test_defaults_of_the_two_run_configurations():
    core, full = TrainCoreConfig(**REPO), TrainConfig(**REPO, lora=None, optim=None, scheduler=None)
    assert (core.batch_size, core.gradient_accumulation_steps, core.max_seq_len) == (1, 8, 1024)
    assert (full.batch_size, full.gradient_accumulation_steps, full.max_seq_len) == (4, 1, 2048)
    for config in (core, full):
        assert (config.max_steps, config.seed, config.device, config.eval_steps) == (1000, 42, None, None)
        assert config.mixed_precision is MixedPrecision.BF16
        assert config.scheduler.kind is SchedulerKind.COSINE and config.scheduler.warmup_steps == 0
        assert config.optim.learning_rate == 2e-4 and config.optim.gradient_clip == 1.0
    assert full.lora.rank == 16 and full.lora.target_modules == ["q_proj", "k_proj", "v_proj", "o_proj"]
    assert LoraConfig(target_modules=None).target_modules == LoraConfig().target_modules
    assert OptimConfig(gradient_clip=None).gradient_clip is None
    assert LoraConfig(dropout=-0.0).dropout == 0.0 and OptimConfig(weight_decay=-0.0).weight_decay == 0.0
    assert full.lora.adapter_mode == "Lora"
    assert [LoraConfig(adapter_mode=m).adapter_mode for m in ("QLoraQ4_0", "QLoraQ4K", "QLoraQ5_0", "QLoraQ8_0")] == [
        "QLoraQ4_0", "QLoraQ4K", "QLoraQ5_0", "QLoraQ8_0"]


def test_defaults_of_the_objectives():
    core = TrainCoreConfig(**REPO)
    dpo, kto = DpoConfig(core=core), KtoConfig(core=core)
    for config in (dpo, kto):
        assert config.beta == pytest.approx(0.1) and config.lora.rank == 16
        assert (config.reference_model_repo, config.reference_model_revision) == (None, None)
    assert dpo.label_smoothing == 0.0 and (kto.lambda_d, kto.lambda_u) == (1.0, 1.0)
    assert OrpoConfig(core=core).lambda_weight == pytest.approx(0.1)
    simpo = SimpoConfig(core=core, lora=None)
    assert (simpo.beta, simpo.gamma) == (2.0, 1.0) and simpo.lora.target_modules == LoraConfig().target_modules
    assert FullFineTuneConfig(core=core).gradient_checkpointing is False
    assert core.base_model_revision is None


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: LoraConfig(rank=0, alpha=0.0), "LoraConfig.rank must be > 0"),
        (lambda: LoraConfig(alpha=math.inf), "LoraConfig.alpha must be > 0"),
        (lambda: LoraConfig(alpha=1e39), "LoraConfig.alpha must be > 0"),
        (lambda: LoraConfig(dropout=1.0), "LoraConfig.dropout must be in [0.0, 1.0)"),
        (lambda: LoraConfig(target_modules=[]), "LoraConfig.target_modules must be non-empty"),
        (lambda: LoraConfig(adapter_mode="FullFineTune"),
         "LoraConfig.adapter_mode must be one of Lora, QLoraQ4_0, QLoraQ4K, QLoraQ5_0, QLoraQ8_0"),
        (lambda: LoraConfig(adapter_mode="qloraq8_0"),
         "LoraConfig.adapter_mode must be one of Lora, QLoraQ4_0, QLoraQ4K, QLoraQ5_0, QLoraQ8_0"),
        (lambda: OptimConfig(learning_rate=math.nan), "OptimConfig.learning_rate must be > 0"),
        (lambda: OptimConfig(beta2=1.0), "OptimConfig.beta1 / beta2 must be in [0.0, 1.0)"),
        (lambda: OptimConfig(epsilon=0), "OptimConfig.epsilon must be > 0"),
        (lambda: OptimConfig(weight_decay=-1), "OptimConfig.weight_decay must be >= 0"),
        (lambda: OptimConfig(gradient_clip=0.0), "OptimConfig.gradient_clip, when set, must be > 0"),
        (lambda: TrainConfig(base_model_repo="   ", output_dir="o"), "TrainConfig.base_model_repo must be non-empty"),
        (lambda: TrainCoreConfig(base_model_repo="   ", output_dir="o"), "TrainCoreConfig.base_model_repo must be non-empty"),
        (lambda: TrainCoreConfig(**REPO, max_seq_len=0), "TrainCoreConfig.max_seq_len must be > 0"),
        (lambda: TrainConfig(**REPO, gradient_accumulation_steps=0), "TrainConfig.gradient_accumulation_steps must be > 0"),
        (lambda: DpoConfig(core=TrainCoreConfig(**REPO), label_smoothing=0.51), "DpoConfig.label_smoothing must be in [0.0, 0.5]"),
        (lambda: KtoConfig(core=TrainCoreConfig(**REPO), lambda_u=-1), "KtoConfig.lambda_u must be >= 0"),
        (lambda: OrpoConfig(core=TrainCoreConfig(**REPO), lambda_weight=math.inf), "OrpoConfig.lambda_weight must be >= 0"),
        (lambda: SimpoConfig(core=TrainCoreConfig(**REPO), beta=0), "SimpoConfig.beta must be > 0"),
    ],
)
def test_constructor_checks(make, message):
    with pytest.raises(ValueError) as raised:
        make()
    assert str(raised.value) == message


def test_conversions_and_argument_errors():
    core = TrainCoreConfig(**REPO)
    assert DpoConfig(core=core, label_smoothing=0.5).label_smoothing == 0.5
    assert KtoConfig(core=core, lambda_d=0.0).lambda_d == 0.0
    with pytest.raises(OverflowError):
        LoraConfig(rank=-1)
    with pytest.raises(OverflowError):
        DistributedConfig(rank=0, world_size=1, peers=["a:1"], master_addr="a", master_port=70000)
    for make in (
        lambda: DistributedConfig(rank=0, world_size=1, peers="a:1", master_addr="a", master_port=1),
        lambda: SchedulerConfig(kind=None),
        lambda: TrainConfig(**REPO, mixed_precision=None),
        lambda: DpoConfig(),
        lambda: LoraConfig(16),
        lambda: SchedulerConfig(kind=2),
    ):
        with pytest.raises(TypeError):
            make()


def test_nested_records_are_copies_and_assignment_is_unchecked():
    core = TrainCoreConfig(**REPO)
    dpo = DpoConfig(core=core)
    core.max_steps = 5
    assert dpo.core.max_steps == 1000
    first, second = dpo.lora, dpo.lora
    assert first is not second
    first.rank = 2
    assert dpo.lora.rank == 16
    lora = LoraConfig()
    lora.rank = 0  # no constructor check on assignment
    dpo.lora = lora
    lora.rank = 3
    assert dpo.lora.rank == 0
    lora.target_modules = ("a", "b")
    assert lora.target_modules == ["a", "b"]
    lora.alpha = 1e39
    assert lora.alpha == math.inf
    core.eval_steps = None
    assert core.eval_steps is None
    for name in ("max_steps", "kind"):
        target = core if name == "max_steps" else SchedulerConfig()
        with pytest.raises(TypeError):
            setattr(target, name, None)
    with pytest.raises(TypeError):
        lora.target_modules = "q_proj"
    with pytest.raises(AttributeError, match="property has no deleter"):
        del dpo.beta
    full = FullFineTuneConfig(core=core, gradient_checkpointing=True)
    assert full.gradient_checkpointing is True


def test_enums():
    assert int(SchedulerKind.COSINE) == 2 and SchedulerKind.COSINE == 2 and SchedulerKind.COSINE != 2.0
    assert MixedPrecision.BF16 == True  # noqa: E712
    assert SchedulerKind.LINEAR != MixedPrecision.BF16
    assert SchedulerConfig().kind is SchedulerKind.COSINE
    assert_enum_refuses_order_hash_and_construction(SchedulerKind.LINEAR, SchedulerKind.COSINE)
    with pytest.raises(TypeError):
        {MixedPrecision.NONE: 1}
    assert repr(MixedPrecision.NONE) == "MixedPrecision.NONE"


def test_events_and_results():
    step = ploven._testing.training_event("step_completed", 3, 0.5, 0.0002, 12.5, None, None, None, None, None)
    assert repr(step) == (
        'TrainingEvent(kind="step_completed", step=Some(3), loss=Some(0.5), learning_rate=Some(0.0002), '
        "elapsed_ms=Some(12.5), total_steps=None, eval_loss=None, checkpoint_path=None, adapter_dir=None, "
        "final_loss=None)"
    )
    saved = ploven._testing.training_event("checkpoint_saved", 4, 1e-5, None, None, None, None, 'a"b\\ç', None, math.nan)
    assert 'loss=Some(1e-5)' in repr(saved) and 'checkpoint_path=Some("a\\"b\\\\ç")' in repr(saved)
    assert "final_loss=Some(NaN)" in repr(saved) and saved.checkpoint_path == 'a"b\\ç'
    assert ploven._testing.training_event("x", None, 0.1, *[None] * 7).loss == 0.10000000149011612
    adapter, full = ploven._testing.training_results("/out", 1.0, 7)
    assert repr(adapter) == 'TrainedAdapter(adapter_dir="/out", final_loss=1, total_steps=7)'
    assert repr(full) == 'FullFineTuneResult(output_dir="/out", final_loss=1, steps_completed=7)'
    assert "final_loss=0.00001" in repr(ploven._testing.training_results("/o", 1e-5, 1)[0])
    for cls in (TrainingEvent, TrainedAdapter, FullFineTuneResult):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        step.kind = "other"
