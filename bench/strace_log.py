"""Reading strace's log (run with -X raw, so constants are numbers) into
system calls, and writing them as a script for the replay program.

The traced process writes markers to /dev/null around the calls it makes:
"@@bench one NAME" before one call, "@@bench many NAME" before `count`
calls, "@@bench end NAME" after them. The first stretch is the sequence the
floor replays, the second gives the exact count per call by kind.
"""

from __future__ import annotations

import codecs
import re
from collections import Counter
from dataclasses import dataclass

MARK = b"@@bench "

# pid prefix (strace -f), name, arguments, result and an optional errno name.
_LINE = re.compile(r"(?:\d+ +)?([a-z0-9_]+)\((.*)\) += (-?\d+|0x[0-9a-f]+|\?)(?: (E[A-Z0-9]+))?.*")

# The calls the replay program performs, and for each the arguments it needs.
REPLAYED = frozenset({"openat", "open", "read", "pread64", "write", "close", "getdents64", "newfstatat",
                      "fstat", "statx", "readlink", "readlinkat", "fcntl", "lseek", "access", "faccessat",
                      "faccessat2", "getcwd"})

AT_FDCWD = -100


@dataclass
class Syscall:
    name: str
    args: list[str]
    result: int  # -1 on failure, whatever strace printed otherwise
    errno: str | None
    pid: int | None


def split_args(text: str) -> list[str]:
    """Split strace's argument list at top-level commas: quotes, braces,
    brackets and /* comments */ hold theirs."""
    args, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 1
        elif c in "{[(":
            depth += 1
        elif c in "}])":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


def parse_log(text: str) -> tuple[list[Syscall], int]:
    """The system calls in a log, and how many lines were not calls
    (strace's own notes, or calls interleaved between threads)."""
    calls, skipped = [], 0
    for line in text.splitlines():
        m = _LINE.fullmatch(line)
        if not m:
            skipped += 1
            continue
        pid = int(line.split()[0]) if line[0].isdigit() else None
        result = -1 if m[3] == "?" else int(m[3], 0)
        calls.append(Syscall(m[1], split_args(m[2]), result, m[4], pid))
    return calls, skipped


def string_arg(arg: str) -> bytes:
    """The bytes of a quoted argument ("...", possibly cut short with ...)."""
    quoted = arg[1:arg.rindex('"')]
    return codecs.escape_decode(quoted.encode("latin-1"))[0]


def number(arg: str) -> int:
    """A number as strace prints it raw: decimal, 0x hexadecimal or 0 octal."""
    arg = arg.split(" ")[0]  # "0x7ffc... /* 3 entries */"
    if arg.startswith(("0x", "-0x")):
        return int(arg, 16)
    if arg.startswith("0") and len(arg) > 1:
        return int(arg, 8)
    return int(arg)


def marker(call: Syscall) -> tuple[str, str] | None:
    """(what, name) of a marker write, or None."""
    if call.name != "write" or len(call.args) < 2 or not call.args[1].startswith('"'):
        return None
    data = string_arg(call.args[1])
    if not data.startswith(MARK):
        return None
    what, _, name = data[len(MARK):].decode().partition(" ")
    return what, name


@dataclass
class Traced:
    sequence: list[Syscall]  # one call
    counts: dict[str, float]  # per call, by kind


def split_marked(calls: list[Syscall], counts: dict[str, int]) -> dict[str, Traced]:
    """Cut a marked log into each named call's sequence and counts per call."""
    found: dict[str, Traced] = {}
    name, what, stretch = None, None, []
    for call in calls:
        mark = marker(call)
        if mark is None:
            stretch.append(call)
            continue
        if what == "one":
            found[name] = Traced(stretch, {})
        elif what == "many":
            per = Counter(c.name for c in stretch)
            found[name].counts = {kind: n / counts[name] for kind, n in sorted(per.items())}
        what, name = mark
        stretch = []
    return found


def replayable(sequence: list[Syscall]) -> tuple[list[Syscall], Counter]:
    """The calls of a sequence that the replay performs, and by kind those it
    cannot (memory management, signals, process start ...)."""
    main_pid = sequence[0].pid if sequence else None
    kept, dropped = [], Counter()
    for call in sequence:
        if call.name in REPLAYED and call.pid == main_pid:
            kept.append(call)
        else:
            dropped[call.name] += 1
    return kept, dropped


def _hex(data: bytes) -> str:
    return data.hex() if data else "-"


def script_line(call: Syscall) -> str:
    """One line of the replay script:
    KIND RESULT FD DIRFD A B PATH DATA (PATH and DATA in hex, "-" for none)."""
    a = call.args
    fd = dirfd = first = second = 0
    path = data = b""
    match call.name:
        case "openat":
            dirfd, path, first = number(a[0]), string_arg(a[1]), number(a[2])
            second = number(a[3]) if len(a) > 3 else 0
        case "open":
            dirfd, path, first = AT_FDCWD, string_arg(a[0]), number(a[1])
            second = number(a[2]) if len(a) > 2 else 0
        case "read" | "getdents64":
            fd, first = number(a[0]), number(a[2])
        case "pread64":
            fd, first, second = number(a[0]), number(a[2]), number(a[3])
        case "write":
            fd, data = number(a[0]), string_arg(a[1])
            data = data.ljust(number(a[2]), b"\0")  # strace cut it short
        case "close" | "fstat":
            fd = number(a[0])
        case "newfstatat":
            dirfd, path, first = number(a[0]), string_arg(a[1]), number(a[3])
        case "statx":
            dirfd, path, first, second = number(a[0]), string_arg(a[1]), number(a[2]), number(a[3])
        case "readlink":
            dirfd, path, first = AT_FDCWD, string_arg(a[0]), number(a[2])
        case "readlinkat":
            dirfd, path, first = number(a[0]), string_arg(a[1]), number(a[3])
        case "fcntl":
            fd, first = number(a[0]), number(a[1])
            second = number(a[2]) if len(a) > 2 else 0
        case "lseek":
            fd, first, second = number(a[0]), number(a[1]), number(a[2])
        case "access":
            dirfd, path, first = AT_FDCWD, string_arg(a[0]), number(a[1])
        case "faccessat" | "faccessat2":
            dirfd, path, first = number(a[0]), string_arg(a[1]), number(a[2])
            second = number(a[3]) if len(a) > 3 else 0
        case "getcwd":
            first = number(a[1])
        case _:
            raise ValueError(f"cannot replay {call.name}")
    return f"{call.name} {call.result} {fd} {dirfd} {first} {second} {_hex(path)} {_hex(data)}"


def write_script(sequences: dict[str, list[Syscall]]) -> str:
    """The replay script of named sequences: "seq NAME", then one line per call."""
    lines = []
    for name, sequence in sequences.items():
        lines.append(f"seq {name}")
        lines += (script_line(call) for call in sequence)
    return "\n".join(lines) + "\n"
