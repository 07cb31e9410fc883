"""Writes `ploven.pyi` from the stub records of the module and from the live module itself.

Run by `ploven_stubgen <module.so> <this file> <out.pyi>`, which imports `ploven` with the stub catalogue
attached and offers the reported entries as `_ploven_stub_records.entries()`. The records give the types; the
live objects give everything else, as `inspect` and `mypy.stubtest` see it: names, parameter kinds and
defaults, docstrings, bases, which classes Python code may subclass and which properties are writable.

Every public member must have a record and every record must match a member; otherwise the generator
lists what is missing or stray and fails, so a class added without its records stops the build.
"""

import builtins
import inspect
import sys
import types

HEADER = """\
# Type stubs of the `ploven` module, written by the stub generator (python/stubgen) from the stub
# records kept beside each class table. Do not edit: change the records and rebuild.
"""

# The descriptor type of a writable attribute whose setter takes a wider type than its getter returns:
# `name: _Attribute[<read>, <assigned>]`. Private to the stubs (the module has no such class).
DESCRIPTOR = "_Attribute"
DESCRIPTOR_LINES = [
    '_Read = typing.TypeVar("_Read", covariant=True)',
    '_Assigned = typing.TypeVar("_Assigned", contravariant=True)',
    "",
    "",
    f"class {DESCRIPTOR}(typing.Protocol[_Read, _Assigned]):",
    f'{" " * 4}"""An attribute that reads as `_Read` and is assigned any `_Assigned`."""',
    f"{' ' * 4}def __get__(self, instance: typing.Any, owner: typing.Any = None, /) -> _Read: ...",
    f"{' ' * 4}def __set__(self, instance: typing.Any, value: _Assigned, /) -> None: ...",
]

TPFLAGS_BASETYPE = 1 << 10
INDENT = "    "

# Dunders that `object` already declares with the same signature: stubs inherit them unless a record
# says otherwise.
FROM_OBJECT = {
    "__repr__", "__str__", "__hash__", "__eq__", "__ne__", "__getattribute__", "__setattr__",
    "__delattr__", "__init__", "__init_subclass__", "__format__", "__sizeof__", "__reduce__",
    "__reduce_ex__", "__dir__",
}
# Slots whose type never varies: written without a record.
FIXED_SLOTS = {
    "__int__": "builtins.int",
    "__index__": "builtins.int",
    "__float__": "builtins.float",
    "__len__": "builtins.int",
    "__bool__": "builtins.bool",
}
# Slots that the comparison slot always creates; they return NotImplemented unless the class orders
# its instances, which a record then states.
ORDERING = {"__lt__", "__le__", "__gt__", "__ge__"}
# Attributes of every class that are not members.
NOT_MEMBERS = {"__doc__", "__module__", "__dict__", "__weakref__", "__text_signature__", "__qualname__"}


class Problems:
    """The faults found while rendering, reported together at the end."""

    def __init__(self):
        self.items = []

    def add(self, where, text):
        self.items.append(f"{where}: {text}")


class Record:
    def __init__(self, raw):
        self.name, params, self.result, self.doc, self.is_value, self.omitted = raw
        params = [(*param, False, "")[:5] for param in params]  # keyword_only and default are optional
        self.params = {name: type_text for name, type_text, *_ in params}
        self.required = {name for name, _, required, *_ in params if required}
        # What a record states of a parameter that a runtime taking anything cannot show.
        self.keyword_only = {name for name, _, _, keyword_only, _ in params if keyword_only}
        self.defaults = {name: DefaultText(default) for name, _, _, _, default in params if default}


class DefaultText:
    """A default given as stub text by a record."""

    def __init__(self, text):
        self.text = text


def docstring(text, indent):
    """The lines of a triple-quoted docstring at `indent`."""
    text = inspect.cleandoc(text)
    escaped = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = escaped.split("\n")
    if len(lines) == 1:
        if escaped.endswith('"'):  # it would run into the closing quotes
            escaped = escaped[:-1] + '\\"'
        return [f'{indent}"""{escaped}"""']
    out = [f'{indent}"""{lines[0]}']
    out += [f"{indent}{line}" if line else "" for line in lines[1:]]
    out.append(f'{indent}"""')
    return out


def default_text(value):
    """How a default is written: the value itself when it is a plain literal, else `...`."""
    if isinstance(value, DefaultText):
        return value.text
    if value is None or isinstance(value, (bool, int, float)):
        return repr(value)
    if isinstance(value, str) and len(value) <= 40:
        return repr(value)
    return "..."


def parameter_list(parameters, record, receiver):
    """The rendered parameters: `receiver` (self/cls) first, then each parameter with its type."""
    parts = [receiver] if receiver else []
    positional_only_open = False
    keyword_marker_needed = True
    for parameter in parameters:
        kind = parameter.kind
        if kind is inspect.Parameter.POSITIONAL_ONLY:
            positional_only_open = True
        elif positional_only_open:
            parts.append("/")
            positional_only_open = False
        type_text = record.params[parameter.name]
        if kind is inspect.Parameter.VAR_POSITIONAL:
            parts.append(f"*{parameter.name}: {type_text}")
            keyword_marker_needed = False
            continue
        if kind is inspect.Parameter.VAR_KEYWORD:
            parts.append(f"**{parameter.name}: {type_text}")
            continue
        if kind is inspect.Parameter.KEYWORD_ONLY and keyword_marker_needed:
            parts.append("*")
            keyword_marker_needed = False
        text = f"{parameter.name}: {type_text}"
        if parameter.default is not inspect.Parameter.empty and parameter.name not in record.required:
            text += f" = {default_text(parameter.default)}"
        parts.append(text)
    if positional_only_open:
        parts.append("/")
    return ", ".join(parts)


def check_params(where, parameters, record, problems):
    """Every parameter typed by the record, and nothing else; False when they differ."""
    names = [p.name for p in parameters]
    missing = [n for n in names if n not in record.params]
    stray = [n for n in record.params if n not in names]
    if missing:
        problems.add(where, f"no type for parameter(s) {', '.join(missing)}")
    if stray:
        problems.add(where, f"record types parameter(s) {', '.join(stray)} that the signature "
                            f"({', '.join(names) or 'none'}) does not have")
    return not missing and not stray


def accepts_anything(parameters):
    """Whether the runtime signature is `(*args, **kwargs)`, as a slot such as `__call__` reports it."""
    kinds = [p.kind for p in parameters]
    return kinds == [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD]


def function_lines(name, parameters, records, receiver, decorators, doc, indent, where, problems):
    """A `def` per record (overloads when there are several), with the docstring on the first."""
    out = []
    for index, record in enumerate(records):
        if record.is_value:
            problems.add(where, "record is an attribute, but the member is callable")
            continue
        if accepts_anything(parameters) and not any(p.name in record.params for p in parameters):
            # The runtime takes anything: the record's parameters are the documented ones.
            parameters = [
                inspect.Parameter(n, inspect.Parameter.KEYWORD_ONLY if n in record.keyword_only
                                  else inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                  default=record.defaults.get(n, inspect.Parameter.empty))
                for n in record.params
            ]
        if not check_params(where, parameters, record, problems):
            continue
        if not record.result:
            problems.add(where, "record has no result type")
            continue
        if len(records) > 1:
            out.append(f"{indent}@typing.overload")
        out += [f"{indent}{d}" for d in decorators]
        params = parameter_list(parameters, record, receiver)
        text = record.doc or (doc if index == 0 else "")
        head = f"{indent}def {name}({params}) -> {record.result}:"
        if text:
            out.append(head)
            out += docstring(text, indent + INDENT)
        else:
            out.append(head + " ...")
    return out


def signature_of(obj, where, problems, drop_first):
    try:
        parameters = list(inspect.signature(obj).parameters.values())
    except (TypeError, ValueError):
        problems.add(where, "has no text signature (start its docstring with \"name(params)\\n--\\n\\n\")")
        return None
    return parameters[1:] if drop_first else parameters


class ClassRenderer:
    """The stub of one class: its members in table order, each typed from its record."""

    def __init__(self, name, cls, records, writable, names_of, problems):
        self.name, self.cls, self.names_of, self.problems = name, cls, names_of, problems
        self.writable = set(writable)
        self.records = {}
        for raw in records:
            record = Record(raw)
            self.records.setdefault(record.name, []).append(record)
        self.used = set()

    def where(self, member):
        return f"{self.name}.{member}"

    def base(self, base):
        name = base_name(base, self.names_of)
        if name is None:
            self.problems.add(self.name, f"base class {base.__qualname__} is neither a class of the module nor a "
                                         "builtin: register it too")
            return "builtins.object"
        return name

    def take(self, member):
        self.used.add(member)
        return self.records.get(member)

    def render(self):
        cls = self.cls
        out = []
        if not cls.__flags__ & TPFLAGS_BASETYPE:
            out.append("@typing.final")
        bases = [self.base(b) for b in cls.__bases__ if b is not object]
        out.append(f"class {self.name}({', '.join(bases)}):" if bases else f"class {self.name}:")
        body = []
        if cls.__doc__:
            body += docstring(cls.__doc__, INDENT)
        for member, value in vars(cls).items():
            if member not in NOT_MEMBERS:
                body += self.member(member, value)
        for member in self.records:
            if member not in self.used:
                self.problems.add(self.where(member), "record matches no member of the class")
        out += body or [f"{INDENT}..."]
        return out

    def member(self, member, value):
        where = self.where(member)
        if member == "__new__":
            return self.constructor(where)
        if member in FROM_OBJECT and member not in self.records:
            return []
        records = self.records.get(member)
        if records and records[0].omitted:
            self.used.add(member)
            return []
        if isinstance(value, staticmethod):
            function = value.__func__
            return self.callable(member, signature_of(function, where, self.problems, False), None,
                                 ["@staticmethod"], function.__doc__)
        if isinstance(value, types.ClassMethodDescriptorType):
            bound = getattr(self.cls, member)
            return self.callable(member, signature_of(bound, where, self.problems, False), "cls",
                                 ["@classmethod"], value.__doc__)
        if isinstance(value, types.MethodDescriptorType):
            return self.callable(member, signature_of(value, where, self.problems, True), "self", [],
                                 value.__doc__)
        if isinstance(value, types.WrapperDescriptorType):
            return self.slot(member, value)
        if isinstance(value, (types.GetSetDescriptorType, types.MemberDescriptorType)):
            return self.property(member, value)
        if isinstance(value, self.cls):
            return self.class_attribute(member, self.name)
        if value is None and member == "__hash__":
            return []  # unhashable: `object` already allows that in the stubs
        records = self.records.get(member)
        if records and records[0].is_value:
            return self.class_attribute(member, records[0].result)
        self.problems.add(where, f"a {type(value).__name__} that the generator cannot describe; add a record")
        return []

    def constructor(self, where):
        records = self.take("__new__")
        if not records:
            self.problems.add(where, "the class can be constructed but has no constructor record "
                                     "(stub::constructor)")
            return []
        parameters = signature_of(self.cls, where, self.problems, False)
        if parameters is None:
            return []
        result = "typing.Self" if self.cls.__flags__ & TPFLAGS_BASETYPE else self.name
        for record in records:
            record.result = record.result or result
        return function_lines("__new__", parameters, records, "cls", [], "", INDENT, where, self.problems)

    def callable(self, member, parameters, receiver, decorators, doc):
        where = self.where(member)
        records = self.take(member)
        if not records:
            self.problems.add(where, "method has no stub record (stub::method)")
            return []
        if parameters is None:
            return []
        return function_lines(member, parameters, records, receiver, decorators, doc or "", INDENT, where,
                              self.problems)

    def slot(self, member, value):
        where = self.where(member)
        records = self.take(member)
        if records:
            parameters = signature_of(value, where, self.problems, True)
            if parameters is None:
                return []
            return function_lines(member, parameters, records, "self", [], "", INDENT, where, self.problems)
        if member in FIXED_SLOTS:
            return [f"{INDENT}def {member}(self) -> {FIXED_SLOTS[member]}: ..."]
        if member in FROM_OBJECT or member in ORDERING:
            return []
        self.problems.add(where, "slot has no stub record (stub::method)")
        return []

    def property(self, member, value):
        where = self.where(member)
        records = self.take(member)
        if not records:
            self.problems.add(where, "property has no stub record (stub::attr)")
            return []
        record = records[0]
        if not record.is_value or len(records) > 1:
            self.problems.add(where, "a property takes one stub::attr record")
            return []
        doc = record.doc or value.__doc__
        assigned = record.params.get("value", record.result)
        if member in self.writable and assigned != record.result:
            # A setter that takes more than the getter gives (any sequence, read back as a list): mypy
            # checks an assignment to a property against its getter, but honours a descriptor's __set__.
            out = [f"{INDENT}{member}: {DESCRIPTOR}[{record.result}, {assigned}]"]
            if doc:
                out += docstring(doc, INDENT)
            return out
        out = [f"{INDENT}@property"]
        head = f"{INDENT}def {member}(self) -> {record.result}:"
        if doc:
            out.append(head)
            out += docstring(doc, INDENT * 2)
        else:
            out.append(head + " ...")
        if member in self.writable:
            out.append(f"{INDENT}@{member}.setter")
            out.append(f"{INDENT}def {member}(self, value: {assigned}) -> None: ...")
        return out

    def class_attribute(self, member, type_text):
        """`member: typing.ClassVar[...]`, typed by its record if it has one, else as the class itself."""
        records = self.take(member)
        if records:
            type_text = records[0].result
        return [f"{INDENT}{member}: typing.ClassVar[{type_text}]"]


def base_name(base, names_of):
    """How the stubs name a base class: its name in the module, or "builtins.<name>"; None otherwise."""
    if id(base) in names_of:
        return names_of[id(base)]
    if base.__module__ == "builtins" and getattr(builtins, base.__name__, None) is base:
        return f"builtins.{base.__name__}"
    return None


def render_function(name, function, records, problems):
    records = [Record(raw) for raw in records]
    if not records:
        problems.add(name, "function has no signature record (stub::function)")
        return []
    parameters = signature_of(function, name, problems, False)
    if parameters is None:
        return []
    return function_lines(name, parameters, records, None, [], function.__doc__ or "", "", name, problems)


def render_exception(name, cls, names_of, problems):
    base = base_name(cls.__base__, names_of)
    if base is None:
        problems.add(name, f"base class {cls.__base__.__qualname__} is not a class of the module: register it too")
    return [f"class {name}({base or 'builtins.Exception'}): ..."]


def render(module, entries, imports, problems):
    """The stub text of `module` from its reported `entries`; faults go to `problems`."""
    entries = {entry[0]: entry for entry in entries}
    names_of = {id(getattr(module, name)): name for name in module.__all__}
    imports = sorted(set(imports) | {"builtins", "typing"})
    lines = [HEADER.rstrip("\n")]
    if module.__doc__:
        lines += docstring(module.__doc__, "")  # the module's own, first statement of the stubs
    lines += [f"import {module}" for module in imports]
    lines.append("")
    lines.append("__all__ = [")
    lines += [f'{INDENT}"{name}",' for name in module.__all__]
    lines.append("]")
    lines.append("")
    lines += DESCRIPTOR_LINES
    for name in module.__all__:
        entry = entries.get(name)
        value = getattr(module, name)
        if entry is None:
            problems.add(name, "added to the module without stub records: use the registry form for it "
                               "(module_add_class, module_add_function, module_add_constant, ...)")
            continue
        _, kind, records, constant_type, writable = entry
        if kind == "class":
            block = ClassRenderer(name, value, records, writable, names_of, problems).render()
        elif kind == "function":
            block = render_function(name, value, records, problems)
        elif kind == "exception":
            block = render_exception(name, value, names_of, problems)
        else:
            block = [f"{name}: {constant_type}"]
        lines.append("")
        if kind in ("class", "exception"):
            lines.append("")
        lines += block
    return "\n".join(lines) + "\n"


def main():
    import _ploven_stub_records as catalogue  # offered by ploven_stubgen
    import ploven

    output = sys.argv[1]
    problems = Problems()
    text = render(ploven, catalogue.entries(), catalogue.imports(), problems)
    if problems.items:
        print("ploven_stubgen: the stub records do not match the module:", file=sys.stderr)
        for item in problems.items:
            print(f"  {item}", file=sys.stderr)
        sys.exit(1)
    with open(output, "w", encoding="utf-8") as stub:
        stub.write(text)


if __name__ == "__main__":
    main()
