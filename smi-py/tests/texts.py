"""Hypothesis strategies for texts near what a pattern accepts, and what the
library makes of an attribute file before any pattern sees it."""

from __future__ import annotations

import re
import unicodedata

from hypothesis import strategies as st

# Decimal digits beyond ASCII (\d matches them, no number conversion takes
# them), among them one of four UTF-8 bytes.
UNICODE_DIGITS = "\u0663\u06f5\u0967\u0e51\uff11\U0001d7ce\U0001fbf9"
# Numeric characters that are not decimal digits: \d must refuse them.
NOT_DIGITS = "\u00b2\u00bd\u2460\u0f33"
LINE_BREAKS = "\n\r\x0b\x0c\x85\u2028\u2029"
# Blanks, and \x1c, which Python's str.strip takes but White_Space does not hold.
BLANKS = " \t\u00a0\u3000\x1c"
ODD = UNICODE_DIGITS + NOT_DIGITS + LINE_BREAKS + BLANKS + "\x00\ufffd\ud800"

# The characters with the Unicode White_Space property: what the attribute
# reader trims.
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200b))) + \
    "\u2028\u2029\u202f\u205f\u3000"


@st.composite
def edited(draw, texts: st.SearchStrategy[str], alphabet: str) -> str:
    """A text of `texts` with up to three characters inserted, replaced or
    dropped, the new ones taken from `alphabet`."""
    text = draw(texts)
    for _ in range(draw(st.integers(0, 3))):
        at = draw(st.integers(0, len(text)))
        edit = draw(st.sampled_from(("insert", "replace", "drop")))
        new = "" if edit == "drop" else draw(st.sampled_from(alphabet))
        text = text[:at] + new + text[at + (edit != "insert"):]
    return text


# Numbers at the edges of the widths the library converts to.
EDGE_NUMBERS = ("0", "00", "007", "255", "256", "0255", "65535", "65536", "4294967295", "4294967296",
                "18446744073709551615", "18446744073709551616", "9" * 30)


@st.composite
def ascii_numbers(draw, texts: st.SearchStrategy[str]) -> str:
    """A text of `texts` with its digits made ASCII and each of its numbers
    replaced by a small one or one at the edge of a width."""
    text = "".join(str(unicodedata.decimal(c)) if c.isdecimal() else c for c in draw(texts))
    numbers = st.one_of(st.integers(0, 999).map(str), st.sampled_from(EDGE_NUMBERS))
    return re.sub(r"[0-9]+", lambda run: draw(numbers), text)


def near(pattern: str, alphabet: str, fullmatch: bool = True) -> st.SearchStrategy[str]:
    """Texts that `pattern` accepts, with ASCII digits or others, numbers
    at the edges of a width, a line break after them, a few edits, and runs
    of the pattern's own characters mixed with digits, line breaks and
    blanks of every kind."""
    alphabet += ODD + "0123456789"
    accepted = st.from_regex(pattern, fullmatch=fullmatch)
    numbered = ascii_numbers(accepted)
    return st.one_of(
        accepted, numbered, numbered, numbered, st.builds(str.__add__, st.one_of(accepted, numbered), st.sampled_from(LINE_BREAKS)),
        edited(st.one_of(accepted, numbered), alphabet),
        st.text(st.sampled_from(alphabet), max_size=24), st.text(max_size=12))


def read_attribute(path: str, data: bytes) -> str | tuple[str, str]:
    """The trimmed text of an attribute file holding `data`, or the error
    the reader reports as (exception class name, message)."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return "IoError", f"io error: stream did not contain valid UTF-8 ({path})"
    text = text.strip(WHITE_SPACE)
    if not text:
        return "ParseError", f"parse error: empty attribute: {path}"
    return text


def outcome(call) -> object:
    """What a call gives: its value, or the library's error as (class name, message)."""
    import tarvina_smi
    try:
        return call()
    except tarvina_smi.SmiError as e:
        return type(e).__name__, str(e)


def padded(texts: st.SearchStrategy[str]) -> st.SearchStrategy[str]:
    """`texts` with up to two blanks or line breaks on each side, as a file
    the reader trims may hold them."""
    pad = st.text(st.sampled_from(WHITE_SPACE + BLANKS), max_size=2)
    return st.builds(lambda before, text, after: before + text + after, pad, texts, pad)
