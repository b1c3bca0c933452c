"""Run by the benchmark under strace, on the machine it has mounted: makes
each call with markers around it (see strace_log.py).

    traced.py '{"list_devices()": 20, ...}'

The argument names the calls to make and how many to count for each.
"""

from __future__ import annotations

import json
import os
import sys

import tarvina_smi

from calls import machine_calls
from strace_log import MARK


def main() -> int:
    counts = json.loads(sys.argv[1])
    null = os.open("/dev/null", os.O_WRONLY | os.O_CLOEXEC)

    def mark(what: str, name: str) -> None:
        os.write(null, MARK + f"{what} {name}".encode())

    for call in machine_calls(tarvina_smi):
        if call.name not in counts:
            continue
        call.fn()  # first use: whatever the interpreter sets up once
        mark("one", call.name)
        call.fn()
        mark("many", call.name)
        for _ in range(counts[call.name]):
            call.fn()
        mark("end", call.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
