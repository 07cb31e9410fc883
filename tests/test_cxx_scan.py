"""scripts/cxx_scan.py, the scanner the source checks share: what it blanks in C++ text and what it leaves,
offsets and lines kept."""

import importlib.util
import pathlib

import pytest

_PATH = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "cxx_scan.py"
_spec = importlib.util.spec_from_file_location("cxx_scan", _PATH)
cxx_scan = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cxx_scan)


@pytest.mark.parametrize(
    ("text", "code"),
    [
        # Comments: to the line's end, a line continuation carrying one on; block comments do not nest.
        pytest.param("a; // b c\nd;", "a;       \nd;", id="line comment"),
        pytest.param("a; // b \\\nc; }\nd;", "a;       \n    \nd;", id="line comment continued"),
        pytest.param("a; // b \\  \nc;\nd;", "a;         \n  \nd;", id="continuation with spaces after"),
        pytest.param("a /* b /* c */ d */ e", "a              d */ e", id="block comments do not nest"),
        pytest.param("a /* // b */ c", "a            c", id="line comment inside a block one"),
        pytest.param("a // /* b\nc */ d", "a        \nc */ d", id="block opening inside a line comment"),
        pytest.param("a /* b\n c */ d", "a     \n      d", id="block comment over lines"),
        pytest.param("a /* never closed\nb", "a                \n ", id="unclosed block comment"),
        # Strings: escapes, comment marks and line continuations inside stay text of the literal.
        pytest.param('f("a\\"b // c", d);', 'f("         ", d);', id="escaped quote and comment mark"),
        pytest.param('f("a\\\nb}", c);', 'f("  \n  ", c);', id="string continued"),
        pytest.param('f(u8"x}", L"y{");', 'f(u8"  ", L"  ");', id="prefixed strings"),
        pytest.param('f("a);\ng(b);', 'f("   \ng(b);', id="unclosed string stops at its line"),
        # Raw strings: up to their own closing, quotes and backslashes inside.
        pytest.param('R"(a "b" \\)" c', 'R"         " c', id="raw string"),
        pytest.param('R"js(x )" y)js" z', 'R"            " z', id="raw string with delimiter"),
        pytest.param('u8R"(a\n// b\n)" c', 'u8R"  \n    \n " c', id="prefixed raw string over lines"),
        pytest.param('fooR"(x)"', 'fooR"   "', id="an identifier before a quote is no raw string"),
        # Character literals, and digit separators that are none.
        pytest.param("c = '\"'; d = '}';", "c = ' '; d = ' ';", id="quote and brace as characters"),
        pytest.param("c = '\\''; d;", "c = '  '; d;", id="escaped apostrophe"),
        pytest.param("c = u8'a' + L'b';", "c = u8' ' + L' ';", id="prefixed characters"),
        pytest.param("n = 1'000'000 + 0x1'F; c = 'x';", "n = 1'000'000 + 0x1'F; c = ' ';", id="digit separators"),
    ],
)
def test_code_only_blanks_comments_and_literals(text, code):
    assert cxx_scan.code_only(text) == code
    assert len(cxx_scan.code_only(text)) == len(text)


def test_offsets_keep_their_lines():
    text = 'a; /* one\ntwo */ b; // three \\\nfour\nR"(five\nsix)" c; "seven\nd;'
    code = cxx_scan.code_only(text)
    assert [line.strip() for line in code.split("\n")] == ["a;", "b;", "", 'R"', '" c; "', "d;"]
    assert cxx_scan.line_of(code, code.index("d;")) == 6
