"""What a faulted attribute file does, as written in a machine file, to
`tarvina-sim fault set` and to `set_fault`:

    block            reads and writes wait until the fault is cleared
    block SECONDS    the same, and the fault clears itself SECONDS after it was set
    delay SECONDS    each read or write answers SECONDS late
    errno NAME       each read or write fails with that error (EIO, ENODEV,
                     ETIMEDOUT, EAGAIN, EACCES, ...); opening still succeeds

Only a regular file of the machine's /sys or /dev can be faulted.
"""

from __future__ import annotations

import errno
import math
from dataclasses import dataclass
from pathlib import PurePosixPath

SYNTAX = "block [SECONDS], delay SECONDS or errno NAME"


class FaultError(RuntimeError):
    """No machine to take the fault, or its fault server failed."""


class FaultsUnavailable(FaultError):
    """Faults cannot be served here: FUSE is missing or refused."""


@dataclass(frozen=True)
class Fault:
    kind: str  # "block", "delay" or "errno"
    seconds: float | None = None  # block: None until cleared
    error: int = 0  # errno: the error number

    @classmethod
    def parse(cls, text: str) -> Fault:
        words = text.split()
        kind, arguments = (words[0], words[1:]) if words else ("", [])
        if kind == "block" and len(arguments) <= 1:
            return cls("block", _seconds(arguments[0]) if arguments else None)
        if kind == "delay" and len(arguments) == 1:
            return cls("delay", _seconds(arguments[0]))
        if kind == "errno" and len(arguments) == 1:
            number = getattr(errno, arguments[0], None)
            if not arguments[0].startswith("E") or not isinstance(number, int):
                raise ValueError(f"unknown error name {arguments[0]!r}")
            return cls("errno", error=number)
        raise ValueError(f"{text!r} is no fault: expected {SYNTAX}")

    def __str__(self) -> str:
        if self.kind == "errno":
            return f"errno {errno.errorcode[self.error]}"
        return self.kind if self.seconds is None else f"{self.kind} {self.seconds:g}"


def check_path(path: str) -> str:
    """A faulted path as programs see it: absolute, in /sys or /dev."""
    parts = PurePosixPath(path).parts
    if len(parts) < 3 or parts[0] != "/" or parts[1] not in ("sys", "dev") or ".." in parts:
        raise ValueError(f"{path!r} is not a file of the machine's /sys or /dev")
    return path


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (0 < seconds < math.inf):
        raise ValueError(f"expected a number of seconds above 0, got {text!r}")
    return seconds
