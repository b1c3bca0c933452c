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
    first_difference: str | None = None  # the first of them
    error: str | None = None
    # Each round's median over its floor's, timed one right after the other.
    round_ratios: list[float] = field(default_factory=list)

    @property
    def ratio(self) -> float | None:
        """The median of the rounds' ratios: a round and its floor meet the
        same state of the machine, which a slow spell elsewhere in the run
        does not skew."""
        if self.round_ratios:
            return statistics.median(self.round_ratios)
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


def trace_calls(counts: dict[str, int], workdir: Path) -> dict[str, strace_log.Traced]:
    """Run the calls in a child under strace, counting counts[name] calls of
    each; the sequence of one call and the counts per call."""
    log = workdir / "calls.strace"
    subprocess.run([*STRACE, "-o", str(log), sys.executable, str(BENCH_DIR / "traced.py"), json.dumps(counts)],
                   check=True)
    return strace_log.split_marked(parse_trace(log), counts)


def trace_process(argv: list[str], workdir: Path) -> list[strace_log.Syscall]:
    """Every system call of one run of a command, output discarded."""
    log = workdir / "command.strace"
    subprocess.run([*STRACE, "-o", str(log), *argv], stdout=subprocess.DEVNULL, check=True)
    return parse_trace(log)


def parse_trace(log: Path) -> list[strace_log.Syscall]:
    calls, skipped = strace_log.parse_log(log.read_text(encoding="latin-1"))
    if skipped:
        print(f"{log.name}: {skipped} lines of strace's log were not system calls; "
              "their calls are missing from the counts", file=sys.stderr)
    return calls


def replay(replay_bin: Path, script: Path, budget_ns: int) -> tuple[float, int, int]:
    """Time the one sequence of a script in the replay program: median ns,
    how many results differed from the recording and the position of the first."""
    out = subprocess.run([str(replay_bin), "--budget-ms", str(max(1, budget_ns // 1_000_000)), str(script)],
                         check=True, capture_output=True, text=True).stdout
    _, ns, _, differing, first = out.split("\t")
    return float(ns), int(differing), int(first)


def measure_calls(calls, devices: int, budget_ns: int, rounds: int, replay_bin: Path) -> list[Row]:
    """Time, trace and replay every call on the mounted machine.

    The budget is split into rounds; in each, every call is timed and right
    after it its replay, so both meet the same load. A time is the lowest of
    its rounds' medians, the round least disturbed by whatever else the
    machine was doing; a ratio is the median of the rounds' own ratios.
    """
    rows = {call.name: Row(call.name, call.kind, devices) for call in calls}
    counts = {}
    for call in calls:
        try:
            start = perf_counter_ns()
            call.fn()
            counts[call.name] = traced_counts(perf_counter_ns() - start)
        except Exception as e:  # a failing call is shown, not measured
            rows[call.name].error = f"{type(e).__name__}: {e}"
    with tempfile.TemporaryDirectory(prefix="tarvina-bench-") as tmp:
        scripts, replayed = {}, {}
        for name, found in trace_calls(counts, Path(tmp)).items():
            replayed[name], dropped = strace_log.replayable(found.sequence)
            rows[name].syscalls = found.counts
            rows[name].not_replayed = dict(dropped)
            if replayed[name]:
                scripts[name] = Path(tmp, f"{len(scripts)}.replay")
                scripts[name].write_text(strace_log.write_script({name: replayed[name]}))
        for _ in range(rounds):
            for call in calls:
                row = rows[call.name]
                if row.error:
                    continue
                ns = median_ns(call.fn, budget_ns // rounds)
                row.ns = lowest(row.ns, ns)
                if call.name in scripts:
                    floor, row.differing, first = replay(replay_bin, scripts[call.name], budget_ns // rounds)
                    row.floor_ns = lowest(row.floor_ns, floor)
                    row.round_ratios.append(ns / floor)
                    row.first_difference = describe_call(replayed[call.name], first)
    return list(rows.values())


def describe_call(calls: list[strace_log.Syscall], position: int) -> str | None:
    if position < 0:
        return None
    call = calls[position]
    return f"{call.name}({', '.join(call.args)[:80]}) = {call.result}"


def lowest(known: float | None, new: float) -> float:
    return new if known is None else min(known, new)


def measure_command(name: str, argv: list[str], devices: int, budget_ns: int, rounds: int,
                    replay_bin: Path) -> Row:
    """A whole command as one call: the wall time of its process, every
    system call of one run, and as the floor the start of a small process
    (the replay program with nothing to do) plus the replay of those calls."""
    row = Row(name, "command", devices)
    try:
        with tempfile.TemporaryDirectory(prefix="tarvina-bench-") as tmp:
            calls = trace_process(argv, Path(tmp))
            row.syscalls = {kind: float(n) for kind, n in sorted(Counter(c.name for c in calls).items())}
            kept, dropped = strace_log.replayable(calls)
            row.not_replayed = dict(dropped)
            script, idle = Path(tmp, "command.replay"), Path(tmp, "idle.replay")
            script.write_text(strace_log.write_script({name: kept}))
            idle.write_text(strace_log.write_script({"idle": []}))
            for _ in range(rounds):
                ns = process_ns(argv, budget_ns // rounds)
                row.ns = lowest(row.ns, ns)
                start = process_ns([str(replay_bin), "--once", "idle", str(idle)], budget_ns // rounds)
                replayed, row.differing, first = replay(replay_bin, script, budget_ns // rounds)
                row.floor_ns = lowest(row.floor_ns, start + replayed)
                row.round_ratios.append(ns / (start + replayed))
                row.first_difference = describe_call(kept, first)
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
