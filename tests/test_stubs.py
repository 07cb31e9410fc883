"""The type stubs: the generated `ploven.pyi` carries the annotations the interface fixes, the generator
refuses a module entry or member without its stub record (and a record that matches nothing), and the typed
sample that `mypy --strict` checks against the stubs runs. `scripts/run-tests` runs `mypy.stubtest` and
`mypy --strict` themselves."""

import ast
import importlib.util
import os
import pathlib
import subprocess
import sys
import types

import pytest

import ploven

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("PLOVEN_BUILD_DIR", ROOT / "build"))


def load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def stub_defs():
    """Every `def` of the stubs by "Class.member" (or "function"); the first one of overloads."""
    tree = ast.parse((BUILD / "python" / "ploven.pyi").read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    found.setdefault(f"{node.name}.{member.name}", member)
        elif isinstance(node, ast.FunctionDef):
            found.setdefault(node.name, node)
    return found


def annotation(definition, parameter=None):
    if parameter is None:
        return ast.unparse(definition.returns)
    params = definition.args.args + definition.args.kwonlyargs
    return ast.unparse(next(p for p in params if p.arg == parameter).annotation)


AWAITABLE = "typing.Awaitable[{}]"


@pytest.mark.parametrize("member, parameter, expected", [
    ("WorkflowHandler.result", None, AWAITABLE.format("WorkflowResult")),
    ("_EventStream.__anext__", None, AWAITABLE.format("Event")),
    ("WorkflowCheckpoint.__new__", "pending_events", "typing.Optional[builtins.list[PersistedEvent]]"),
    ("WorkflowCheckpoint.__new__", None, "WorkflowCheckpoint"),
    ("WorkflowCheckpoint.pending_events", None, "builtins.list[PersistedEvent]"),
    ("EmbeddedDbCheckpointStore.load", None, AWAITABLE.format("typing.Optional[WorkflowCheckpoint]")),
    ("ValkeyCheckpointStore.list", None, AWAITABLE.format("builtins.list[WorkflowCheckpoint]")),
    ("ValkeyCheckpointStore.connect", None, AWAITABLE.format("ValkeyCheckpointStore")),
    ("EmbeddedDbCheckpointStore.save", None, AWAITABLE.format("None")),
    ("PipelineHandler.cost_total_usd", None, AWAITABLE.format("builtins.float")),
    ("PipelineHandler.pause", None, AWAITABLE.format("PipelineSnapshot")),
    ("PipelineHandler.progress", None, "typing.Optional[ProgressSnapshot]"),
    ("_PipelineEventStream.__aiter__", None, "_PipelineEventStream"),
    ("_PipelineEventStream.__anext__", None, AWAITABLE.format("PipelineEvent")),
    ("Pipeline.run", None, AWAITABLE.format("PipelineResult")),
    ("Pipeline.start", None, AWAITABLE.format("PipelineHandler")),
    ("Pipeline.resume", "snapshot", "PipelineSnapshot"),
    ("PipelineBuilder.build", None, "Pipeline"),
    ("PipelineBuilder.on_persist_json", None, "PipelineBuilder"),
    ("PipelineSnapshot.from_json", None, "PipelineSnapshot"),
    ("SubPipelineStep.from_executable", None, "SubPipelineStep"),
    ("WorkflowBuilder.add_subpipeline_step", "step", "SubPipelineStep"),
    ("ParallelStage.__new__", "branches", "typing.Sequence[Stage]"),
    ("ParallelStage.__new__", "join_strategy", "typing.Optional[JoinStrategy]"),
    ("ParallelSubWorkflowsStep.__new__", "join_strategy", "typing.Optional[JoinStrategy]"),
    ("PipelineResult.stage_results", None, "builtins.list[StageResult]"),
    ("PipelineSnapshot.completed_stages", None, "builtins.list[StageResult]"),
    ("PipelineSnapshot.active_snapshots", None, "builtins.list[ActiveWorkflowSnapshot]"),
    ("SessionRefRegistry.keys", None, "builtins.list[RegistryKey]"),
    ("SessionRefRegistry.aremote_entries", None,
     AWAITABLE.format("builtins.list[builtins.tuple[RegistryKey, RemoteRefDescriptor]]")),
])
def test_the_stubs_carry_the_annotations_of_the_interface(stub_defs, member, parameter, expected):
    assert annotation(stub_defs[member], parameter) == expected


def test_the_stubs_carry_the_docstrings(stub_defs):
    docs = {name: ast.get_docstring(definition) or "" for name, definition in stub_defs.items()}
    assert docs["WorkflowCheckpoint.__new__"].startswith("Construct a new workflow checkpoint.\n\nArgs:")
    assert docs["PersistedEvent.__new__"] == "Construct a new persisted event."
    assert docs["EmbeddedDbCheckpointStore.__new__"] == "Create or open a embeddeddb-backed store at ``path``."
    assert docs["Context.get"] == ploven.Context.get.__doc__
    assert docs["WorkflowHandler.snapshot"] == ploven.WorkflowHandler.snapshot.__doc__
    module = ast.parse((BUILD / "python" / "ploven.pyi").read_text())
    assert ast.get_docstring(module) == ploven.__doc__ == "The top-level Python module for `Ploven`."


EAGER_CALLS = """
import asyncio
from ploven import ChatMessage, Model, OpenAiProvider, Workflow

async def fine(model: Model, provider: OpenAiProvider, workflow: Workflow) -> None:
    messages = [ChatMessage.user("hi")]
    await model.complete(messages)
    await asyncio.gather(provider.complete(messages), asyncio.ensure_future(workflow.run()))

def refused(model: Model, provider: OpenAiProvider) -> None:
    asyncio.run(model.complete([ChatMessage.user("hi")]))  # refused
    asyncio.get_event_loop().create_task(provider.complete([]))  # refused
"""


def test_awaitables_are_not_typed_as_coroutines(tmp_path):
    """The module's awaitables exist once called and need a running loop then: mypy refuses them where a
    coroutine is required (asyncio.run, create_task) and accepts them where any awaitable will do."""
    sample = tmp_path / "eager.py"
    sample.write_text(EAGER_CALLS)
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir",
                             str(tmp_path / "cache"), str(sample)], env=dict(os.environ, MYPYPATH=str(BUILD / "python")),
                            capture_output=True, text=True, timeout=600)
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    refused = [str(number) for number, line in enumerate(EAGER_CALLS.splitlines(), 1) if line.endswith("# refused")]
    assert [line.split(":")[1] for line in errors] == refused, result.stdout
    assert all("Coroutine" in line for line in errors), result.stdout


# ---- the generator's refusals ----

def record(name, params=(), result="builtins.int", is_value=False):
    return (name, [(p, t, False) for p, t in params], result, "", is_value, False)


USAGE_FIELDS = ["prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_input_tokens",
                "audio_input_tokens", "audio_output_tokens"]


def usage_records(leave_out=None, extra=()):
    fields = [f for f in USAGE_FIELDS if f != leave_out]
    methods = [record("zero", result="TokenUsage"), record("add", [("other", "TokenUsage")], "TokenUsage")]
    return ([record("__new__", [(f, "builtins.int") for f in USAGE_FIELDS], result="")] +
            [record(f, is_value=True) for f in fields] + methods + list(extra))


@pytest.mark.parametrize("entries, problem", [
    ([], "TokenUsage: added to the module without stub records"),
    ([("TokenUsage", "class", usage_records(leave_out="total_tokens"), "", [])],
     "TokenUsage.total_tokens: property has no stub record"),
    ([("TokenUsage", "class", usage_records(extra=[record("bogus", is_value=True)]), "", [])],
     "TokenUsage.bogus: record matches no member of the class"),
    ([("TokenUsage", "class", [r for r in usage_records() if r[0] != "__new__"], "", [])],
     "TokenUsage.__new__: the class can be constructed but has no constructor record"),
    ([("TokenUsage", "class", usage_records()[:1] + [record("prompt_tokens")] + usage_records()[2:], "", [])],
     "TokenUsage.prompt_tokens: a property takes one stub::attr record"),
    ([("intern_event_type", "function", [record("", [("text", "builtins.str")], "builtins.str")], "", [])],
     "intern_event_type: no type for parameter(s) name"),
    ([("intern_event_type", "function", [], "", [])],
     "intern_event_type: function has no signature record"),
])
def test_the_generator_refuses_what_the_records_do_not_cover(entries, problem):
    render = load(ROOT / "python" / "stubgen" / "render.py", "stub_render")
    module = types.ModuleType("fake")
    name = entries[0][0] if entries else "TokenUsage"
    module.__all__ = [name]
    setattr(module, name, getattr(ploven, name))
    problems = render.Problems()
    render.render(module, entries, [], problems)
    assert any(item.startswith(problem) for item in problems.items), problems.items


def test_complete_records_render_without_problems():
    render = load(ROOT / "python" / "stubgen" / "render.py", "stub_render")
    module = types.ModuleType("fake")
    module.__all__ = ["TokenUsage"]
    module.TokenUsage = ploven.TokenUsage
    problems = render.Problems()
    text = render.render(module, [("TokenUsage", "class", usage_records(), "", [])], [], problems)
    assert problems.items == []
    assert "    def __new__(cls, *, prompt_tokens: builtins.int = 0," in text


# ---- the typed sample ----

async def test_the_typed_sample_runs(tmp_path):
    sample = load(ROOT / "tests" / "typing" / "typed_usage.py", "typed_usage")
    outcome = await sample.main(tmp_path)
    assert outcome["workflow"] == {"n": 2, "seen": 1, "label": "counting", "has_cache": True}
    assert outcome["snapshot"][1] is True
    assert outcome["checkpoints"] == ["counting", "counting"]
    final, resumed = outcome["pipeline"]
    assert final == resumed


def test_the_provider_subclass_sample_runs():
    sample = load(ROOT / "tests" / "typing" / "provider_subclasses.py", "provider_subclasses")
    ids = sample.main()
    assert ids[:11] == [None] * 11 and ids[11:14] == ["vectors", "echo", "v"]


# ---- docstrings, compared whole ----

RETRY_CONFIG_RECORDED = (
    "Set the provider-level default retry config.\n\nReturns a new provider sharing the same HTTP client and other\n"
    "settings, with the given retry config recorded as its provider-level\ndefault. No call of ploven reads it: a "
    "provider call is one request;\nfor retries, call through a `Model` with `with_retry`.")


@pytest.mark.parametrize("owner, member, expected", [
    ("AsyncByteIter", "__aiter__", "Return ``self``; the iterator is its own async iterator."),
    ("AsyncByteIter", "__anext__",
     "Return an awaitable that resolves to the next chunk as ``bytes``, or raises\n``StopAsyncIteration`` when the "
     "underlying stream is exhausted; errors of the source stream surface as\nthe module's error type."),
    ("RetryModel", "stream", "Stream a chat completion, retrying the initial connection on\ntransient failures."),
    ("FallbackModel", "stream",
     "Stream a chat completion against the primary provider, falling\nback to the secondary on retryable failures "
     "during the initial\nconnection."),
    ("FalEmbeddingModel", "embed",
     "Embed one or more texts.\n\nArgs:\n    texts: A list of strings to embed.\n\nReturns:\n    An EmbeddingResponse "
     "with embeddings, model, usage, and cost."),
    ("FalProvider", "with_retry_config", "Set the provider-level default retry config."),
    ("AnthropicProvider", "with_retry_config", RETRY_CONFIG_RECORDED),
    ("DiffusionOptions", None,
     "Options for the local diffusion-engine image generation backend.\n\nExample:\n```text\n >>> opts = "
     "DiffusionOptions(model_id=\"stabilityai/stable-diffusion-2-1\", width=768, height=768)\n >>> provider = "
     "DiffusionProvider(options=opts)\n```"),
])
def test_docstrings(owner, member, expected):
    target = getattr(ploven, owner)
    assert (getattr(target, member) if member else target).__doc__ == expected


@pytest.mark.parametrize("member, expected", [
    ("OpenAiEmbeddingModel.__new__",
     "Create a new OpenAI embedding model.\n\nArgs:\n    options: Optional [`ProviderOptions`] with api_key, base_url, "
     "model.\n    model: Model id override (default: ``\"text-embedding-3-small\"``).\n    dimensions: Output "
     "dimensionality (default: 1536)."),
    ("OpenAiCompatProvider.__new__", "Create a new OpenAI-compatible provider.\n\nArgs:\n    config: A fully-specified "
     "[`OpenAiCompatConfig`]."),
    *[(f"{name}.__new__", "Create a new provider.\n\nArgs:\n    options: Optional [`ProviderOptions`] with api_key, "
       "base_url, model.") for name in ("AnthropicProvider", "GeminiProvider", "OpenAiProvider")],
])
def test_stub_argument_docs(stub_defs, member, expected):
    assert ast.get_docstring(stub_defs[member]) == expected
