"""Probes classes of `ploven` the way a careless caller would, to show that no call crashes the interpreter.

Run as `python3 class_probe.py EXPRESSION...`, each an expression naming a class (`ploven.Workflow`, or
`type(ploven.step())` for a class only reachable through what the module returns). Prints each case before running it, so a crash names
its case, and "probe done" at the end. Exceptions are expected and ignored: only a crash is a failure."""

import asyncio
import sys

import ploven

WRONG_ARGUMENTS = [(), (1,), (object(),), ("x",), (None, None), (b"x", 2.5, [], {})]
WRONG_KEYWORDS = [{"no_such_argument": 1}, {"name": 5}]
WRONG_RECEIVERS = [object(), 1, "x", None]
SKIPPED_ATTRIBUTES = {"__new__", "__init_subclass__", "__subclasshook__", "__class__", "__dict__", "__doc__",
                      "__module__", "__text_signature__", "__qualname__", "__name__", "__weakref__", "__del__",
                      "__getattribute__", "__setattr__", "__delattr__", "__init__", "__dir__", "__reduce__",
                      "__reduce_ex__", "__sizeof__", "__format__"}


def case(text):
    print(text, flush=True)


def attempt(function, *args, **kwargs):
    try:
        result = function(*args, **kwargs)
    except BaseException:  # noqa: BLE001 - a raised error of any kind is a pass; only a crash fails
        return None
    if asyncio.iscoroutine(result):
        result.close()
    elif isinstance(result, asyncio.Future):
        result.cancel()
    return result


def probe_instance(cls, instance):
    case(f"{cls.__qualname__}: repr/str/hash of a constructed instance")
    for function in (repr, str, hash, bool):
        attempt(function, instance)
    for name, member in vars(cls).items():
        if name in SKIPPED_ATTRIBUTES or not hasattr(member, "__get__") or callable(member):
            continue
        case(f"{cls.__qualname__}.{name}: read and write on a constructed instance")
        attempt(getattr, instance, name)
        attempt(setattr, instance, name, object())


def probe_class(cls):
    for args in WRONG_ARGUMENTS:
        case(f"{cls.__qualname__}{args!r}")
        instance = attempt(cls, *args)
        if type(instance) is cls and args == ():
            probe_instance(cls, instance)
    for kwargs in WRONG_KEYWORDS:
        case(f"{cls.__qualname__}(**{kwargs!r})")
        attempt(cls, **kwargs)
    case(f"{cls.__qualname__}.__new__({cls.__qualname__})")
    made = attempt(cls.__new__, cls)
    if type(made) is cls:
        for function in (repr, str, hash):
            case(f"{cls.__qualname__}: {function.__name__} of an instance made by __new__ alone")
            attempt(function, made)
    for name, member in vars(cls).items():
        if name in SKIPPED_ATTRIBUTES:
            continue
        for receiver in WRONG_RECEIVERS:
            case(f"{cls.__qualname__}.{name} with receiver {type(receiver).__name__}")
            if hasattr(member, "__get__") and not isinstance(member, (staticmethod, classmethod)):
                bound = attempt(member.__get__, receiver, type(receiver))
                if callable(bound):
                    attempt(bound)
            if callable(member):
                attempt(member, receiver)
                attempt(member, receiver, receiver)
        bound_to_class = attempt(getattr, cls, name)
        if callable(bound_to_class) and not isinstance(bound_to_class, type):
            for args in WRONG_ARGUMENTS[1:]:
                case(f"{cls.__qualname__}.{name}{args!r} through the class")
                attempt(bound_to_class, *args)


def resolve(expression):
    return eval(expression, {"ploven": ploven})  # noqa: S307 - the test's own expressions


def main(names):
    for name in names:
        probe_class(resolve(name))
    print("probe done", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
