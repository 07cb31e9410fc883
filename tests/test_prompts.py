"""Prompt templates, the versioned registry and prompt files from Python."""

import pathlib

import pytest

import ploven
from ploven import PromptError, PromptFile, PromptRegistry, PromptTemplate, TemplateRole


def test_template_defaults_repr_and_variables():
    t = PromptTemplate("x")
    assert (t.name, t.version, t.role, t.description, t.variables) == ("unnamed", "1.0", TemplateRole.User, None, [])
    assert repr(t) == "PromptTemplate(name='unnamed', role='user', version='1.0')"
    empty = PromptTemplate("x", name="", version="")
    assert repr(empty) == "PromptTemplate(name='', role='user', version='')"
    t = PromptTemplate("{{b}} {{a}} {{b}}", role=TemplateRole.System, description="")
    assert t.variables == ["a", "b"] and t.variables is not t.variables
    assert t.role is TemplateRole.System and t.description == ""


@pytest.mark.parametrize("call", [
    lambda: PromptTemplate("x", role="user"),
    lambda: PromptTemplate("x", TemplateRole.User),
    lambda: PromptTemplate(1),
    lambda: PromptTemplate("x", name=1),
    lambda: TemplateRole(),
])
def test_template_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_template_role_members():
    assert repr(TemplateRole.Assistant) == str(TemplateRole.Assistant) == "TemplateRole.Assistant"
    assert int(TemplateRole.Assistant) == 2
    assert TemplateRole.User == 1 and TemplateRole.User == TemplateRole.User
    assert TemplateRole.User != "user" and TemplateRole.User != TemplateRole.System
    for action in (lambda: TemplateRole.User < TemplateRole.System, lambda: hash(TemplateRole.User)):
        with pytest.raises(TypeError):
            action()


def test_registry_versions_names_and_copies():
    registry = PromptRegistry()
    assert registry.list() == [] and repr(registry) == "PromptRegistry(templates=0)"
    for version in ("1.0", "2.0", "1.5"):
        registry.register("greet", PromptTemplate("v" + version, version=version))
    assert registry.get("greet").version == "2.0"
    assert repr(registry) == "PromptRegistry(templates=1)"
    template = PromptTemplate("Hi {{who}}")
    registry.register("b", template)
    assert template.name == "unnamed" and registry.get("b").name == "b"
    registry.register("B", template)
    registry.register("a", template)
    assert registry.list() == ["B", "a", "b", "greet"]
    assert registry.get("missing") is None
    assert registry.get("b") is not registry.get("b")


def test_prompt_error_class():
    assert PromptError.__module__ == "ploven" and PromptError.__name__ == "PromptException"
    assert issubclass(PromptError, ploven.PlovenError)


@pytest.mark.parametrize("suffix", ["yaml", "yml", "json"])
def test_files_round_trip(tmp_path, suffix):
    registry = PromptRegistry()
    registry.register("greet", PromptTemplate("Hello {{name}}!\n\ttab \"q\" caf\u00e9", role=TemplateRole.Assistant,
                                              description="d", version="1.10"))
    registry.register("greet", PromptTemplate("{{x}} starts with braces", version="1.9"))
    registry.register("plain", PromptTemplate("true", version="010"))
    path = tmp_path / f"prompts.{suffix}"
    assert registry.to_file(path) is None
    back = PromptRegistry.from_file(str(path))
    assert back.list() == ["greet", "plain"]
    latest = back.get("greet")
    assert (latest.version, latest.template, latest.role, latest.description) == (
        "1.9", "{{x}} starts with braces", TemplateRole.User, None)
    assert back.get("plain").template == "true" and back.get("plain").version == "010"
    assert PromptRegistry.from_file(path).list() == back.list()


def test_metadata_survives_get_register_and_to_file(tmp_path):
    source = tmp_path / "in.json"
    source.write_text('{"prompts": [{"name": "m", "role": "user", "template": "t", "metadata": {"owner": "team"}}]}')
    template = PromptRegistry.from_file(source).get("m")
    other = PromptRegistry()
    other.register("n", template)
    other.to_file(tmp_path / "out.json")
    assert '"owner": "team"' in (tmp_path / "out.json").read_text()


def test_file_errors(tmp_path):
    with pytest.raises(PromptError, match=r"^validation error: unsupported file extension: .*out\.toml$"):
        PromptRegistry().to_file(tmp_path / "out.toml")
    assert not (tmp_path / "out.toml").exists()
    with pytest.raises(PromptError, match=r"^IO error: "):
        PromptRegistry.from_file(tmp_path / "missing.json")
    (tmp_path / "bad.yaml").write_text("prompts:\n  - name: g\n    template: hi\n")
    with pytest.raises(PromptError, match=r"^YAML parse error: missing field `role`"):
        PromptRegistry.from_file(tmp_path / "bad.yaml")
    (tmp_path / "alias.yaml").write_text("a: &a x\nprompts:\n  - {name: g, role: user, template: *a}\n")
    with pytest.raises(PromptError, match="aliases are not supported"):
        PromptRegistry.from_file(tmp_path / "alias.yaml")
    with pytest.raises(TypeError, match="path"):
        PromptRegistry.from_file(b"x.json")
    with pytest.raises(TypeError, match="path"):
        PromptRegistry.from_dir(3)


def test_from_dir_takes_prompt_files_only(tmp_path):
    (tmp_path / "a.yaml").write_text("prompts:\n  - {name: a, role: user, template: x}\n")
    (tmp_path / "b.json").write_text('{"prompts": [{"name": "b", "role": "system", "template": "y"}]}')
    (tmp_path / "notes.md").write_text("#")
    (tmp_path / "sub").mkdir()
    assert PromptRegistry.from_dir(tmp_path).list() == ["a", "b"]
    assert ploven.PromptRegistry().from_dir(str(tmp_path)).list() == ["a", "b"]


def test_reentrant_fspath_is_refused(tmp_path):
    registry = PromptRegistry()

    class Path:
        def __fspath__(self):
            registry.register("x", PromptTemplate("x"))
            return str(tmp_path / "p.json")

    with pytest.raises(RuntimeError, match="Already borrowed"):
        registry.to_file(Path())
    assert registry.list() == []


def test_prompt_file():
    t = PromptTemplate("{{a}}")
    assert repr(PromptFile()) == "PromptFile(prompts=0)"
    f = PromptFile([t, t])
    assert repr(f) == "PromptFile(prompts=2)"
    assert [p.variables for p in f.prompts] == [["a"], ["a"]]
    assert f.prompts[0] is not f.prompts[0]
    assert f.init() is None
    for bad in ("ab", {t}, [t, 1], {"a": t}):
        with pytest.raises(TypeError, match="prompts"):
            PromptFile(bad)


def test_classes_are_closed():
    for cls in (PromptTemplate, PromptRegistry, PromptFile):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        PromptTemplate("x").name = "y"


def test_render_returns_messages_in_the_templates_role():
    message = PromptTemplate("Hello {{name}}!").render(name="Alice")
    assert isinstance(message, ploven.ChatMessage)
    assert (message.role, message.content) == ("user", "Hello Alice!")
    assert PromptTemplate("s", role=TemplateRole.System).render().role == "system"
    assert PromptTemplate("a", role=TemplateRole.Assistant).render(extra="ignored").role == "assistant"


def test_render_errors():
    greet = PromptTemplate("Hi {{who}}", name="greet")
    with pytest.raises(TypeError, match="^variable 'count' must be a string, got int$"):
        greet.render(who="A", count=3)
    with pytest.raises(TypeError, match="^variable 'who' must be a string, got NoneType$"):
        greet.render(who=None)
    with pytest.raises(PromptError, match="^missing variable 'who' in template 'greet'$"):
        greet.render()
    registry = PromptRegistry()
    with pytest.raises(PromptError, match="^prompt 'missing' not found$"):
        registry.render("missing")
    with pytest.raises(TypeError, match="variable 'x' must be a string"):
        registry.render("missing", x=1)
    registry.register("greet", greet)
    assert registry.render("greet", who="Bo").content == "Hi Bo"
    assert registry.render(name="greet", who="Alice").content == "Hi Alice"
    with pytest.raises(TypeError):
        registry.render("greet", name="x")
