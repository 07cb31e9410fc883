"""Progress and usage events: ProgressKind, ProgressEvent, Modality, UsageEvent and ProgressSnapshot."""

import re
import uuid

import pytest

import ploven
from ploven import Modality, ProgressEvent, ProgressKind, ProgressSnapshot, UsageEvent


def test_progress_kind_members_are_cached_and_compare_with_ints():
    assert [int(m) for m in (ProgressKind.Pipeline, ProgressKind.Workflow, ProgressKind.SubWorkflow, ProgressKind.Stage)] == [0, 1, 2, 3]
    assert ProgressKind.Workflow is ProgressKind.Workflow
    assert ProgressKind.Workflow == 1 and ProgressKind.Workflow != "Workflow"
    assert repr(ProgressKind.SubWorkflow) == "ProgressKind.SubWorkflow"
    with pytest.raises(TypeError):
        hash(ProgressKind.Workflow)
    with pytest.raises(TypeError):
        ProgressKind()
    with pytest.raises(TypeError):
        ProgressKind.Stage < ProgressKind.Pipeline


def test_progress_event_defaults_and_repr():
    event = ProgressEvent(kind=ProgressKind.Stage, current=2, label="x")
    assert (event.total, event.percent, event.current, event.label) == (None, None, 2, "x")
    assert event.kind is ProgressKind.Stage
    assert uuid.UUID(event.run_id).version == 4 and len(event.run_id) == 36
    assert repr(event) == 'ProgressEvent(kind=Stage, current=2, total=None, label="x")'
    full = ProgressEvent(kind=ProgressKind.Pipeline, current=7, total=5, percent=33.3, label='a"b',
                         run_id="0123456789ABCDEF0123456789abcdef")
    assert repr(full) == 'ProgressEvent(kind=Pipeline, current=7, total=Some(5), label="a\\"b")'
    assert full.percent == 33.29999923706055
    assert full.run_id == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(AttributeError):
        full.current = 1


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"current": -1}, OverflowError, "^out of range integral type conversion attempted$"),
        ({"current": 4294967296}, OverflowError, "^out of range integral type conversion attempted$"),
        ({"current": "2"}, TypeError, "^argument 'current': "),
        ({"total": 2.0}, TypeError, "^argument 'total': "),
        ({"percent": "x"}, TypeError, "^argument 'percent': "),
        ({"kind": 3}, TypeError, "kind"),
        ({"label": 5}, TypeError, "^argument 'label': "),
        ({"run_id": "abc"}, ValueError, "^invalid run_id: "),
        ({"run_id": 5}, TypeError, "^argument 'run_id': "),
        ({"colour": 1}, TypeError, "unexpected keyword argument 'colour'"),
    ],
)
def test_progress_event_refusals(changes, error, message):
    arguments = dict(kind=ProgressKind.Stage, current=1, label="x") | changes
    with pytest.raises(error, match=message):
        ProgressEvent(**arguments)
    with pytest.raises(TypeError):
        ProgressEvent(ProgressKind.Stage, 1, label="x")  # keyword-only


def test_modality_alternatives_equality_and_repr():
    fixed = {
        "Llm": Modality.llm(), "Embedding": Modality.embedding(), "ImageGen": Modality.image_gen(),
        "AudioTts": Modality.audio_tts(), "AudioStt": Modality.audio_stt(), "Video": Modality.video(),
        "ThreeD": Modality.three_d(), "BackgroundRemoval": Modality.background_removal(),
    }
    for name, modality in fixed.items():
        assert (modality.kind, modality.custom_label, modality.is_custom()) == (name, None, False)
        assert repr(modality) == f"Modality.{name}"
    assert Modality() == Modality.llm() and Modality.llm() != Modality.video()
    empty = Modality.custom("")
    assert (empty.kind, empty.custom_label, empty.is_custom()) == ("Custom", "", True)
    assert Modality.custom("ocr") == Modality.custom("ocr") and Modality.custom("ocr") != Modality.custom("OCR")
    assert repr(Modality.custom('a"b')) == 'Modality.Custom("a\\"b")'
    assert Modality.llm() != "Llm"
    with pytest.raises(TypeError):
        Modality.llm() < Modality.video()
    with pytest.raises(TypeError):
        hash(Modality())
    with pytest.raises(TypeError):
        Modality.custom()


def test_usage_event_defaults_and_repr():
    event = UsageEvent(provider="openai", model="gpt-4o")
    assert event.modality == Modality.llm()
    counters = ("prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_input_tokens",
                "audio_input_tokens", "audio_output_tokens", "image_count", "latency_ms")
    assert [getattr(event, name) for name in counters] == [0] * len(counters)
    assert (event.audio_seconds, event.video_seconds, event.cost_usd) == (0.0, 0.0, None)
    assert uuid.UUID(event.run_id).version == 4
    assert repr(event).endswith("modality=Llm, total_tokens=0, cost_usd=None)")
    custom = UsageEvent(provider="p", model="m", modality=Modality.custom("ocr"), total_tokens=7, cost_usd=1,
                        latency_ms=2**64 - 1, audio_seconds=1)
    assert repr(custom) == 'UsageEvent(provider="p", model="m", modality=Custom("ocr"), total_tokens=7, cost_usd=Some(1.0))'
    assert custom.modality is not custom.modality and custom.modality == Modality.custom("ocr")
    assert custom.latency_ms == 2**64 - 1 and custom.audio_seconds == 1.0
    for cost, text in [(0.0012, "0.0012"), (1.5e-5, "1.5e-5"), (1e16, "1e16")]:
        assert repr(UsageEvent(provider="p", model="m", cost_usd=cost)).endswith(f"cost_usd=Some({text}))")


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"audio_seconds": None}, TypeError, "^argument 'audio_seconds': "),
        ({"prompt_tokens": 4294967296}, OverflowError, "^out of range integral type conversion attempted$"),
        ({"prompt_tokens": 2**70}, OverflowError, "^out of range integral type conversion attempted$"),
        ({"latency_ms": -1}, OverflowError, "^out of range integral type conversion attempted$"),
        ({"latency_ms": 2**64}, OverflowError, "^out of range integral type conversion attempted$"),
        ({"modality": "Llm"}, TypeError, "modality"),
        ({"provider": None}, TypeError, "^argument 'provider': "),
        ({"run_id": "nope"}, ValueError, "^invalid run_id: "),
    ],
)
def test_usage_event_refusals(changes, error, message):
    with pytest.raises(error, match=message):
        UsageEvent(**(dict(provider="p", model="m") | changes))


def test_usage_event_copies_its_modality_and_takes_none_cost():
    modality = Modality.custom("x")
    event = UsageEvent(provider="p", model="m", modality=modality, cost_usd=None)
    assert event.cost_usd is None and event.modality == modality


def test_progress_snapshot_is_engine_made_and_shows_two_decimals():
    with pytest.raises(TypeError):
        ProgressSnapshot()
    make = ploven._testing.progress_snapshot
    assert repr(make(2, 5, 40.0)) == "ProgressSnapshot(current_stage_index=2, total_stages=5, percent=40.00)"
    snapshot = make(1, 3, 12.345, "s")
    assert repr(snapshot).endswith("percent=12.35)")
    assert (snapshot.current_stage_index, snapshot.total_stages, snapshot.current_stage_name) == (1, 3, "s")
    assert snapshot.percent == pytest.approx(12.345, rel=1e-6)
