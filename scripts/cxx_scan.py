"""The C++ scanner of the source checks (scripts/check-*): C++ text with its comments and the insides of
its literals blanked out, so that a word in a comment or a string fools no check.

`code_only` keeps the text's length and its newlines, so that an offset into what it returns is an offset
into the file, and counting newlines gives the file's line. What it blanks:

- `//` comments up to the end of the line, a line continuation (a backslash just before the newline)
  carrying the comment on to the next line;
- `/* ... */` comments, which do not nest: the first `*/` ends one, and a `//` or `/*` inside is text;
- string literals (with an encoding prefix or not), their escapes and line continuations included, and
  raw strings `R"delim( ... )delim"` up to their own closing, whatever quotes or backslashes they hold;
- character literals (`'x'`, `'\\''`, `u8'a'`), while the digit separator of a number (`1'000`,
  `0x1'F`) is left alone.

The quotes stay (blanked to `"` ... `"` and `'` ... `'`), everything between them becomes spaces.

The scripts import it from their own folder (`scripts/`), whatever the working directory.
"""
from __future__ import annotations

import pathlib
import re

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}

# A raw string's opening: an optional encoding prefix, R, a quote, a delimiter of up to 16 characters, (.
_RAW_OPENING = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s"]{0,16})\(')


def _blank(text: str) -> str:
    """`text` with every character but a newline made a space."""
    return re.sub(r"[^\n]", " ", text)


def _starts_identifier(text: str, i: int) -> bool:
    """Whether the character before `i` would join an identifier or a number with what starts at `i`."""
    return i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")


def _in_number(text: str, i: int) -> bool:
    """Whether the `'` at `i` is a digit separator: the token it ends begins with a digit."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "'_."):
        j -= 1
    return j < i and text[j].isdigit()


def _quoted_end(text: str, i: int) -> int:
    """The offset just past the literal whose opening quote is at `i` (the line's end when it is not
    closed: a stray quote blanks no further than its line, line continuations aside)."""
    quote, j, n = text[i], i + 1, len(text)
    while j < n:
        c = text[j]
        if c == "\\":
            j += 2  # an escape, or a backslash-newline that continues the literal
        elif c == quote:
            return j + 1
        elif c == "\n":
            return j
        else:
            j += 1
    return n


def _line_comment_end(text: str, i: int) -> int:
    """The offset of the newline ending the `//` comment at `i`, continuation lines included."""
    n = len(text)
    while True:
        end = text.find("\n", i)
        if end < 0:
            return n
        # A backslash (spaces may follow it in practice: g++ takes it with a warning) continues the comment.
        if text[i:end].rstrip(" \t\r").endswith("\\"):
            i = end + 1
            continue
        return end


def code_only(text: str) -> str:
    """`text` with its comments and the insides of its literals replaced by spaces (see the module)."""
    out: list[str] = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            end = _line_comment_end(text, i)
            out.append(_blank(text[i:end]))
            i = end
        elif c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(_blank(text[i:end]))
            i = end
        elif c in "uULR" and not _starts_identifier(text, i) and (raw := _RAW_OPENING.match(text, i)):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = n if end < 0 else end + len(close)
            quote = text.index('"', i)
            out.append(text[i:quote + 1] + _blank(text[quote + 1:end - 1]) + ('"' if end - 1 > quote else ""))
            i = end
        elif c == "'" and _in_number(text, i):
            out.append(c)
            i += 1
        elif c in "\"'":
            end = _quoted_end(text, i)
            closed = end - i >= 2 and text[end - 1] == c
            out.append(c + _blank(text[i + 1:end - 1 if closed else end]) + (c if closed else ""))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def line_of(text: str, index: int) -> int:
    """The line (from 1) of the offset `index` of `text`."""
    return text.count("\n", 0, index) + 1


def cxx_files(root: pathlib.Path, folders: tuple[str, ...] = ("",)) -> list[pathlib.Path]:
    """The C++ files below each of `folders` of `root` (the whole of `root` by default), sorted."""
    found: set[pathlib.Path] = set()
    for folder in folders:
        found.update(p for p in (root / folder).rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())
    return sorted(found)
