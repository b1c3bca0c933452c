"""A reader of the Prometheus text format, as strict as the tests need: every
sample of a family stands after its HELP and TYPE lines, and label values are
unescaped."""

from __future__ import annotations

import re
from dataclasses import dataclass, field

_SAMPLE = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)",?')
_UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


@dataclass
class Family:
    help: str
    type: str
    samples: list[tuple[dict[str, str], float]] = field(default_factory=list)


def parse(text: str) -> dict[str, Family]:
    """The families of an exposition by name; an AssertionError on any line
    that breaks the format."""
    families: dict[str, Family] = {}
    current: str | None = None
    pending_help: tuple[str, str] | None = None
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, text_ = line[7:].split(" ", 1)
            assert name not in families, f"family {name} appears twice"
            pending_help = (name, text_)
        elif line.startswith("# TYPE "):
            name, type_ = line[7:].split(" ")
            assert pending_help and pending_help[0] == name, f"TYPE of {name} without HELP before it"
            families[name] = Family(pending_help[1], type_)
            current = name
        else:
            match = _SAMPLE.fullmatch(line)
            assert match, f"not a sample: {line!r}"
            name, labels, value = match.groups()
            assert name == current, f"sample {name} outside its family"
            families[name].samples.append((_labels(labels or ""), float(value)))
    return families


def _labels(text: str) -> dict[str, str]:
    labels: dict[str, str] = {}
    pos = 0
    while pos < len(text):
        match = _LABEL.match(text, pos)
        assert match, f"bad labels at {text[pos:]!r}"
        labels[match[1]] = re.sub(r'\\[\\"n]', lambda m: _UNESCAPE[m[0]], match[2])
        pos = match.end()
    return labels


def values(families: dict[str, Family], name: str, **match: str) -> list[float]:
    """The values of the samples of `name` whose labels include `match`."""
    family = families.get(name)
    if family is None:
        return []
    return [value for labels, value in family.samples if match.items() <= labels.items()]


def value(families: dict[str, Family], name: str, **match: str) -> float:
    """The value of the one sample of `name` whose labels include `match`."""
    found = values(families, name, **match)
    assert len(found) == 1, f"{name} {match}: {len(found)} samples"
    return found[0]
