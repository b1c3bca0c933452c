"""The three measurements of a call: its median wall time, its system calls
(strace) and its floor (the replay of those system calls)."""

from __future__ import annotations

import gc
import json
import statistics
import subprocess
import sys
import tempfile
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from time import perf_counter_ns

import strace_log

BENCH_DIR = Path(__file__).resolve().parent
STRACE = ["strace", "-f", "-qq", "-X", "raw", "-s", "65536", "-e", "signal=none"]

MIN_BATCHES = 5
MAX_BATCHES = 10_000
BATCH_NS = 1_000_000  # a batch takes about a millisecond


@dataclass
class Row:
    """One call on one machine: what the table and the plot show."""
    name: str
    kind: str
    devices: int
    ns: float | None = None  # median wall time per call
    floor_ns: float | None = None  # median time of the replayed system calls
    syscalls: dict[str, float] = field(default_factory=dict)  # per call, by kind
    not_replayed: dict[str, int] = field(default_factory=dict)  # by kind, in the replayed sequence
    differing: int = 0  # replayed calls whose result differed from the recording
    error: str | None = None

    @property
    def ratio(self) -> float | None:
        return self.ns / self.floor_ns if self.ns and self.floor_ns else None


def median_ns(fn, budget_ns: int) -> float:
    """Median time per call: after a warm-up call, batches of about a
    millisecond until the budget is spent, each timed whole; at least
    MIN_BATCHES, or 3 for a call slower than the whole budget."""
    start = perf_counter_ns()
    fn()
    one = max(perf_counter_ns() - start, 1)
    batch = max(1, BATCH_NS // one)
    least = MIN_BATCHES if one < budget_ns else 3
    samples = []
    deadline = perf_counter_ns() + budget_ns
    while len(samples) < least or (perf_counter_ns() < deadline and len(samples) < MAX_BATCHES):
        start = perf_counter_ns()
        for _ in range(batch):
            fn()
        samples.append((perf_counter_ns() - start) / batch)
    return statistics.median(samples)


def process_ns(argv: list[str], budget_ns: int) -> float:
    """Median wall time of a whole process, from start to exit, output discarded."""
    return median_ns(lambda: subprocess.run(argv, stdout=subprocess.DEVNULL, check=True), budget_ns)


def traced_counts(ns: float) -> int:
    """How many calls to count under strace: enough for a stable count,
    few for the slow ones (strace makes every system call far slower)."""
    return max(1, min(20, int(5_000_000 / ns)))


def trace_calls(rows: dict[str, Row], workdir: Path) -> dict[str, strace_log.Traced]:
    """Run the calls in a child under strace; the sequence and counts per call."""
    counts = {name: traced_counts(row.ns) for name, row in rows.items() if row.ns is not None}
    log = workdir / "calls.strace"
    subprocess.run([*STRACE, "-o", str(log), sys.executable, str(BENCH_DIR / "traced.py"), json.dumps(counts)],
                   check=True)
    calls, _ = strace_log.parse_log(log.read_text(encoding="latin-1"))
    return strace_log.split_marked(calls, counts)


def trace_process(argv: list[str], workdir: Path) -> list[strace_log.Syscall]:
    """Every system call of one run of a command, output discarded."""
    log = workdir / "command.strace"
    subprocess.run([*STRACE, "-o", str(log), *argv], stdout=subprocess.DEVNULL, check=True)
    return strace_log.parse_log(log.read_text(encoding="latin-1"))[0]


def replay(replay_bin: Path, sequences: dict[str, list[strace_log.Syscall]], budget_ns: int,
           workdir: Path) -> dict[str, tuple[float, int]]:
    """Time each sequence in the replay program: (median ns, differing results)."""
    script = workdir / "calls.replay"
    script.write_text(strace_log.write_script(sequences))
    out = subprocess.run([str(replay_bin), "--budget-ms", str(max(1, budget_ns // 1_000_000)), str(script)],
                         check=True, capture_output=True, text=True).stdout
    floors = {}
    for line in out.splitlines():
        name, ns, _, differing = line.split("\t")
        floors[name] = (float(ns), int(differing))
    return floors


def measure_calls(calls, devices: int, budget_ns: int, rounds: int, replay_bin: Path) -> list[Row]:
    """Time, trace and replay every call on the mounted machine.

    The budget is split into rounds, each timing every call and then every
    replay; a figure is the lowest of its rounds' medians, the round least
    disturbed by whatever else the machine was doing.
    """
    rows = {call.name: Row(call.name, call.kind, devices) for call in calls}
    for call in calls:
        try:
            call.fn()
        except Exception as e:  # a failing call is shown, not measured
            rows[call.name].error = f"{type(e).__name__}: {e}"
    working = [call for call in calls if rows[call.name].error is None]
    with tempfile.TemporaryDirectory(prefix="tarvina-bench-") as tmp:
        for _ in range(rounds):
            for call in working:
                rows[call.name].ns = _lowest(rows[call.name].ns, median_ns(call.fn, budget_ns // rounds))
        traced = trace_calls(rows, Path(tmp))
        sequences = {}
        for name, found in traced.items():
            kept, dropped = strace_log.replayable(found.sequence)
            rows[name].syscalls = found.counts
            rows[name].not_replayed = dict(dropped)
            if kept:
                sequences[name] = kept
        for _ in range(rounds):
            for name, (ns, differing) in replay(replay_bin, sequences, budget_ns // rounds, Path(tmp)).items():
                rows[name].floor_ns, rows[name].differing = _lowest(rows[name].floor_ns, ns), differing
    return list(rows.values())


def _lowest(known: float | None, new: float) -> float:
    return new if known is None else min(known, new)


def measure_command(name: str, argv: list[str], devices: int, budget_ns: int, rounds: int,
                    replay_bin: Path) -> Row:
    """A whole command as one call: its wall time, every system call of one
    run, and the replay program started to replay them, timed the same way."""
    row = Row(name, "command", devices)
    try:
        with tempfile.TemporaryDirectory(prefix="tarvina-bench-") as tmp:
            calls = trace_process(argv, Path(tmp))
            row.syscalls = {kind: float(n) for kind, n in sorted(Counter(c.name for c in calls).items())}
            kept, dropped = strace_log.replayable(calls)
            row.not_replayed = dict(dropped)
            script = Path(tmp, "command.replay")
            script.write_text(strace_log.write_script({name: kept}))
            floor = [str(replay_bin), "--once", name, str(script)]
            for _ in range(rounds):
                row.ns = _lowest(row.ns, process_ns(argv, budget_ns // rounds))
                row.floor_ns = _lowest(row.floor_ns, process_ns(floor, budget_ns // rounds))
    except (OSError, subprocess.CalledProcessError) as e:
        row.error = str(e)
    return row


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def resident_growth(fn, calls: int) -> int:
    """KiB of resident memory gained over `calls` calls, after a warm-up."""
    for _ in range(1000):
        fn()
    gc.collect()
    before = resident_kib()
    for _ in range(calls):
        fn()
    gc.collect()
    return resident_kib() - before
