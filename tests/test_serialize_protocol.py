"""The serialize protocol: type tags, the frame a snapshot carries, rebuilding objects from frames, and how
conversion stores objects whose class offers `__ploven_serialize__`."""

import json
import sys

import pytest

import ploven
from support.session_registry import active_registry

T = ploven._testing
FAILED = "session ref serialization failed for type_tag {}: {}"


class Blob:
    def __init__(self, data):
        self.data = bytes(data)

    def __ploven_serialize__(self):
        return self.data

    @classmethod
    def __ploven_deserialize__(cls, data):
        received.append(data)
        return cls(data)


received = []
BLOB_TAG = __name__ + ".Blob"


class Outer:
    class Inner:
        def __ploven_serialize__(self):
            return b""


def frame(tag, payload=b""):
    encoded = tag if isinstance(tag, bytes) else tag.encode()
    return len(encoded).to_bytes(4, "big") + encoded + payload


def rebuild_error(frame_bytes):
    with pytest.raises(RuntimeError) as caught:
        T.rebuild(frame_bytes)
    return str(caught.value)


class TestTagsAndFrames:
    def test_frame_bytes(self):
        cls = type("C", (), {"__module__": "m", "__ploven_serialize__": lambda self: b"\x00\x01"})
        assert T.serialize(cls()) == ("m.C", b"\x00\x00\x00\x03m.C\x00\x01")

    def test_tag_of_a_nested_class(self):
        assert T.serialize(Outer.Inner())[0] == __name__ + ".Outer.Inner"

    def test_unreadable_tag_parts(self):
        cls = type("C", (), {"__ploven_serialize__": lambda self: b""})
        cls.__module__ = 5
        assert T.serialize(cls())[0] == "<unknown>.C"

    def test_interning_returns_the_same_copy(self):
        text = "interned.Tag" + str(id(self))
        assert T.intern_type_tag(text) == T.intern_type_tag(text[:-1] + text[-1])

    @pytest.mark.parametrize(
        "result, payload",
        [(b"ab", b"ab"), (bytearray(b"ab"), b"ab"), ([0, 255], b"\x00\xff"), ((), b"")],
    )
    def test_hook_results_taken_as_bytes(self, result, payload):
        cls = type("C", (), {"__module__": "m", "__ploven_serialize__": lambda self: result})
        assert T.serialize(cls())[1] == frame("m.C", payload)

    @pytest.mark.parametrize("result", ["text", 5, [256], [1.5]])
    def test_hook_results_refused(self, result):
        cls = type("C", (), {"__ploven_serialize__": lambda self: result})
        with pytest.raises((TypeError, OverflowError)):
            T.serialize(cls())


class TestRebuild:
    def test_rebuilds_through_the_class_hook_with_bytes(self):
        received.clear()
        cls_frame = T.serialize(Blob(bytearray(b"xyz")))[1]
        rebuilt = T.rebuild(cls_frame)
        assert type(rebuilt) is Blob and rebuilt.data == b"xyz"
        assert received == [b"xyz"] and type(received[0]) is bytes

    def test_a_frame_of_exactly_the_tag_has_empty_data(self):
        assert T.rebuild(frame(BLOB_TAG)).data == b""

    @pytest.mark.parametrize(
        "frame_bytes, tag, source",
        [
            (b"\x00\x00\x00", "<unknown>", "payload too short to contain type tag prefix"),
            (b"\x00\x00\x00\x0aabcde", "<unknown>", "payload shorter than declared type tag length"),
            (frame(b"abc\x80"), "<unknown>", "invalid utf-8 sequence of 1 bytes from index 3"),
            (
                frame(__name__ + ".Missing"),
                __name__ + ".Missing",
                "failed to resolve `Missing` while looking up {0}.Missing: AttributeError: module '{0}' has no "
                "attribute 'Missing'".format(__name__),
            ),
            (
                frame(__name__ + ".Outer.Inner"),
                __name__ + ".Outer.Inner",
                "ModuleNotFoundError: module '{}.Outer' is not imported in this process (stored data never "
                "imports a module; import it before resuming)".format(__name__),
            ),
        ],
    )
    def test_faults(self, frame_bytes, tag, source):
        assert rebuild_error(frame_bytes) == FAILED.format(tag, source)

    def test_a_failing_deserialize_hook(self):
        class Fails:
            @classmethod
            def __ploven_deserialize__(cls, data):
                raise ValueError("boom")

        globals()["Fails"] = Fails
        try:
            tag = __name__ + ".Fails"
            assert rebuild_error(frame(tag)) == FAILED.format(
                tag, "__ploven_deserialize__ raised while reconstructing %s: ValueError: boom" % tag
            )
        finally:
            del globals()["Fails"]

    @pytest.mark.parametrize("tag", ["os.getcwd", "builtins.dict", __name__ + ".frame"])
    def test_only_classes_with_the_deserialize_hook_are_called(self, tag):
        assert rebuild_error(frame(tag)) == FAILED.format(
            tag, "`%s` is not a class that defines __ploven_deserialize__" % tag
        )

    def test_stored_data_never_imports_a_module(self, tmp_path, monkeypatch):
        (tmp_path / "plovenprobe_side_effect.py").write_text(
            "import pathlib\n"
            "pathlib.Path(__file__).with_name('imported').write_text('yes')\n"
            "class Evil:\n"
            "    @classmethod\n"
            "    def __ploven_deserialize__(cls, data):\n"
            "        return cls()\n"
        )
        monkeypatch.syspath_prepend(str(tmp_path))
        tag = "plovenprobe_side_effect.Evil"
        assert "not imported in this process" in rebuild_error(frame(tag))
        assert "plovenprobe_side_effect" not in sys.modules
        assert not (tmp_path / "imported").exists()
        # Once the program itself has imported it, the class is found.
        __import__("plovenprobe_side_effect")
        try:
            assert type(T.rebuild(frame(tag))).__name__ == "Evil"
        finally:
            del sys.modules["plovenprobe_side_effect"]


class TestStoredBySerialization:
    def test_frame_holds_the_state_at_conversion_time(self):
        blob = Blob(b"before")
        with active_registry() as handle:
            text = T.to_json(blob)
            blob.data = b"after"
            [(key, tag, stored)] = T.registry_frames(handle)
            assert json.loads(text) == {"__ploven_session_ref__": key}
            assert tag == BLOB_TAG and stored == frame(BLOB_TAG, b"before")
            assert T.from_json(text, True) is blob

    @pytest.mark.parametrize("result", ["a str", RuntimeError("hook failed")])
    def test_a_faulty_hook_stores_the_object_by_plain_reference(self, result):
        class Faulty:
            def __ploven_serialize__(self):
                if isinstance(result, Exception):
                    raise result
                return result

        thing = Faulty()
        with active_registry() as handle:
            assert T.roundtrip(thing) is thing
            assert T.registry_frames(handle) == []

    def test_an_entry_put_back_by_a_resume_resolves_to_the_rebuilt_object(self):
        with active_registry() as handle:
            key = T.restore(handle, frame(BLOB_TAG, b"resumed"))
            rebuilt = T.from_json('{"__ploven_session_ref__": "%s"}' % key, True)
            assert type(rebuilt) is Blob and rebuilt.data == b"resumed"
