"""The abstract model bases and typed tools."""

import asyncio
import inspect

import pytest

import ploven
from ploven import ImageModel, LocalModel, ModelRegistry, StructuredOutput, Tool, TypedTool

CASES = [
    (LocalModel, "load", ()), (LocalModel, "unload", ()), (LocalModel, "is_loaded", ()),
    (LocalModel, "memory_bytes", ()), (LocalModel, "device", ()),
    (ModelRegistry, "list_models", ()), (ModelRegistry, "get_model", ("id",)),
    (ImageModel, "generate_image", ("r",)), (ImageModel, "upscale_image", ("r",)),
    (Tool, "definition", ()), (Tool, "execute", ({},)), (StructuredOutput, "extract", ([],)),
]


@pytest.mark.parametrize("cls, name, args", CASES)
def test_every_base_method_raises_until_overridden(cls, name, args):
    method = getattr(cls(), name)
    with pytest.raises(NotImplementedError, match=rf"^subclass must override {name}\(\)$"):
        method(*args)
    assert inspect.signature(getattr(cls, name)).parameters.keys() >= {"self"}
    with pytest.raises(TypeError):
        getattr(cls, name)(object(), *args)


def test_parameters_by_keyword_and_missing():
    with pytest.raises(NotImplementedError):
        ModelRegistry().get_model(_model_id="x")
    with pytest.raises(TypeError, match="_messages"):
        StructuredOutput().extract()


def test_bases_take_no_arguments_and_subclass():
    with pytest.raises(TypeError):
        LocalModel(1)

    class Path(LocalModel):
        def __init__(self, path):
            self.path = path

    with pytest.raises(TypeError):
        Path("/models/x")

    class Loaded(LocalModel):
        def load(self):
            return "ok"

    model = Loaded()
    assert model.load() == "ok" and isinstance(model, LocalModel)
    with pytest.raises(NotImplementedError):
        model.unload()


class FakeModel:
    """The surface of a Pydantic v2 model class that typed tools use."""

    def __init__(self, **fields):
        if set(fields) != {"a", "b"}:
            raise ValueError("a and b are required")
        self.a, self.b = fields["a"], fields["b"]

    @classmethod
    def model_json_schema(cls):
        return {"type": "object", "title": "FakeModel", "properties": {"b": {"type": "integer"}, "a": {"type": "integer"}},
                "required": ["a", "b"]}

    def model_dump(self):
        return {"a": self.a, "b": self.b}


def test_typed_tool_schema_handler_and_exit():
    def add(args):
        return args.a + args.b

    tool = TypedTool(name="add", description="Add", args_model=FakeModel, handler=add)
    assert tool.parameters == FakeModel.model_json_schema()
    assert list(tool.parameters) == sorted(tool.parameters)
    assert repr(tool) == 'TypedTool(name="add")'
    assert tool.handler is tool.handler and tool.handler is not add
    assert tool.handler({"a": 1, "b": 2}) == 3
    with pytest.raises(ValueError):
        tool.handler(None)
    with pytest.raises(ValueError):
        tool.handler({})
    exit_tool = tool.exit_tool(True)
    assert exit_tool.is_exit and not tool.is_exit and exit_tool.handler is tool.handler
    assert not exit_tool.exit_tool(False).is_exit


def test_typed_tool_async_handler_and_model_dump():
    async def echo(args):
        return args

    tool = TypedTool(name="echo", description="d", args_model=FakeModel, handler=echo)
    assert inspect.iscoroutinefunction(tool.handler)
    assert asyncio.run(tool.handler({"a": 1, "b": 2})) == {"a": 1, "b": 2}
    plain = TypedTool(name="p", description="d", args_model=FakeModel, handler=lambda args: [args.a])
    assert plain.handler({"a": 5, "b": 0}) == [5]


async def test_typed_tool_as_tool_def_and_typed_tool_simple_feed_the_agent():
    tool = TypedTool(name="add", description="Add", args_model=FakeModel, handler=lambda args: f"{args.a + args.b}")
    definition = tool.as_tool_def()
    assert isinstance(definition, ploven.ToolDef)
    assert (definition.name, definition.description, definition.is_exit) == ("add", "Add", False)
    assert definition.handler is tool.handler and definition.parameters == tool.parameters
    assert tool.exit_tool(True).as_tool_def().is_exit
    simple = ploven.typed_tool_simple(name="add", description="Add", args_model=FakeModel,
                                      handler=lambda args: args.a * args.b, is_exit=True)
    assert isinstance(simple, ploven.ToolDef) and simple.is_exit and simple.handler({"a": 2, "b": 3}) == 6
    with pytest.raises(TypeError, match="^argument 'name': 'int' object is not an instance of 'str'$"):
        ploven.typed_tool_simple(name=1, description="d", args_model=FakeModel, handler=print)

    replies = [{"model": "m", "content": None, "tool_calls": [{"id": "c", "name": "add", "arguments": {"a": 2, "b": 5}}]},
               {"model": "m", "content": "done"}]
    result = await ploven.run_agent(ploven._testing.scripted_model(replies), [ploven.ChatMessage.user("add")],
                                    tools=[definition])
    assert result.response.content == "done" and "7" in str(result.messages[2].content)


@pytest.mark.parametrize("kwargs, error", [
    ({"args_model": FakeModel(a=1, b=2)}, TypeError),
    ({"args_model": int}, AttributeError),
    ({"is_exit": 1}, TypeError),
    ({"name": 3}, TypeError),
])
def test_typed_tool_errors(kwargs, error):
    arguments = dict(name="t", description="d", args_model=FakeModel, handler=print)
    arguments.update(kwargs)
    with pytest.raises(error):
        TypedTool(**arguments)
    with pytest.raises(TypeError):
        TypedTool("t", "d", FakeModel, print)


def test_structured_response():
    data = {"b": 1, "a": [1, 2]}
    response = ploven.StructuredResponse(data=data, model="gpt-4o")
    assert (response.usage, response.cost, response.timing, response.metadata, response.reasoning) == (None,) * 5
    assert response.citations == [] and response.artifacts == []
    assert response.data == data and response.data is not response.data
    assert repr(response) == 'StructuredResponse(model="gpt-4o")'
    full = ploven.StructuredResponse(data=[1], model="m", usage=ploven.TokenUsage(prompt_tokens=3), cost=2,
                                     metadata={"k": "v"})
    assert (full.usage.prompt_tokens, full.cost, full.metadata) == (3, 2.0, {"k": "v"})
    assert full.usage is not full.usage
    assert ploven.StructuredResponse(data=None, model="m", metadata=None).metadata is None
    with pytest.raises(AttributeError):
        response.model = "x"


@pytest.mark.parametrize("kwargs, name", [({"usage": {"prompt_tokens": 1}}, "usage"), ({"cost": "x"}, "cost"),
                                          ({"timing": 5}, "timing"), ({"model": 1}, "model")])
def test_structured_response_argument_errors(kwargs, name):
    arguments = dict(data={}, model="m")
    arguments.update(kwargs)
    with pytest.raises(TypeError, match=name):
        ploven.StructuredResponse(**arguments)
    with pytest.raises(TypeError):
        type("Sub", (ploven.StructuredResponse,), {})
