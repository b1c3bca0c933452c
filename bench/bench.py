"""The benchmark: every call of tarvina_smi on simulated machines of growing
size, against the floor of the system calls it makes. Run it through
scripts/bench, which builds what it needs; see the README's "Performance".
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import shlex
import shutil
import sys
import time
from dataclasses import asdict
from pathlib import Path

from tarvina_sim import enter_private_namespace, mounted

import report
from calls import SAMPLE, machine_calls, value_calls
from machines import machine
from measure import Row, measure_calls, measure_command, median_ns, resident_growth
from scrape import measure_scrape

DEFAULT_SIZES = "1,8,64,255"


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="scripts/bench",
        description="Times every call of tarvina_smi on simulated machines and compares it with the floor "
                    "of its system calls.")
    parser.add_argument("--sizes", default=DEFAULT_SIZES,
                        help=f"accelerators per machine, comma separated (default {DEFAULT_SIZES})")
    parser.add_argument("--budget-ms", type=int, default=200,
                        help="time spent timing each call, and again its replay (default 200)")
    parser.add_argument("--rounds", type=int, default=9,
                        help="rounds the budget is split into; each time is its lowest round's median, each "
                             "ratio the median of the rounds' ratios (default 9)")
    parser.add_argument("--rss-calls", type=int, default=100_000,
                        help=f"calls of each per-device read for the memory check, on {report.SMALL} "
                             "devices; 0 skips it (default 100000)")
    parser.add_argument("--only", metavar="REGEX", help="measure only the calls whose name matches")
    parser.add_argument("--command", action="append", default=[], metavar="NAME=COMMAND LINE",
                        help="also measure a whole command, e.g. 'tarvina-smi --json=tarvina-smi --json'")
    parser.add_argument("--quick", action="store_true",
                        help="a quick look: 1, 8 and 64 devices, 30 ms budgets, 10000 calls for memory")
    parser.add_argument("--keep-priority", action="store_true",
                        help="do not raise the benchmark's scheduling priority (nice -20), which keeps "
                             "other work on the machine from preempting the longer calls")
    parser.add_argument("--all-cpus", action="store_true",
                        help="do not keep the benchmark and its children on one CPU; on one, a call and its "
                             "replay meet the same caches and the scheduler moves neither")
    parser.add_argument("--report-only", action="store_true",
                        help="measure nothing: write the tables and the plot again from OUT/results.json")
    parser.add_argument("--replay", type=Path, default=Path("build/bench/replay"), help="the replay program")
    parser.add_argument("--out", type=Path, default=Path("bench/results"),
                        help="directory for results.txt, results.json and time_per_call.png (default bench/results)")
    args = parser.parse_args(argv)
    if args.quick:
        args.sizes, args.budget_ms, args.rss_calls = "1,8,64", 30, 10_000
    args.sizes = sorted({int(n) for n in args.sizes.split(",")})
    return args


def installed(program: str) -> str | None:
    """The project's program in this interpreter's environment, or on the PATH."""
    return shutil.which(program, path=f"{Path(sys.executable).parent}:{os.environ.get('PATH', '')}")


def commands(extra: list[str]) -> list[tuple[str, list[str]]]:
    """The commands measured: the project's own once they are installed, and any given."""
    found = []
    tool = installed("tarvina-smi")
    if tool:
        # Utilisation off: the command otherwise waits between two counter readings.
        found.append(("tarvina-smi --json", [tool, "--json", "--utilization-interval", "0"]))
    for given in extra:
        name, _, line = given.partition("=")
        found.append((name, shlex.split(line or name)))
    return found


SCRAPE = "tarvina-exporter scrape (HTTP)"

# The in-process call that does a command's library work, for the check of
# what the command adds over it; a command without one is not checked.
LIBRARY_OF = {"tarvina-smi --json": SAMPLE}


def wanted(calls, pattern: str | None):
    return [call for call in calls if pattern is None or re.search(pattern, call.name)]


def run(args: argparse.Namespace) -> tuple[list[Row], dict[str, int]]:
    import tarvina_smi

    budget_ns = args.budget_ms * 1_000_000
    rows: list[Row] = []
    rss: dict[str, int] = {}
    for devices in args.sizes:
        started = time.monotonic()
        with mounted(machine(devices)):
            calls = wanted(machine_calls(tarvina_smi), args.only)
            rows += measure_calls(calls, devices, budget_ns, args.rounds, args.replay)
            for name, argv in commands(args.command):
                rows.append(measure_command(name, argv, devices, budget_ns, args.rounds, args.replay))
            if exporter := installed("tarvina-exporter"):
                rows.append(measure_scrape(SCRAPE, exporter, devices, budget_ns, args.rounds, args.replay))
            if devices == args.sizes[0]:
                for call in wanted(value_calls(tarvina_smi), args.only):
                    rows.append(Row(call.name, "value", devices, ns=median_ns(call.fn, budget_ns // 4)))
            if devices == report.SMALL and args.rss_calls:
                for call in calls:
                    if call.kind == "device":
                        rss[call.name] = resident_growth(call.fn, args.rss_calls)
        print(f"{devices} devices measured in {time.monotonic() - started:.0f} s", file=sys.stderr)
    return rows, rss


def describe_host(args: argparse.Namespace) -> str:
    with open("/proc/cpuinfo") as info:
        cpu = next((line.split(":", 1)[1].strip() for line in info if line.startswith("model name")),
                   platform.machine())
    pinned = "" if args.all_cpus else f" (run on CPU {max(os.sched_getaffinity(0))} alone)"
    return f"{cpu}, {os.cpu_count()} CPUs{pinned}, Linux {platform.release()}, Python {platform.python_version()}"


def write_report(rows: list[Row], rss: dict[str, int], taken: dict, out: Path) -> None:
    """Print the tables and the targets; write them and the plot into `out`."""
    sizes = sorted({row.devices for row in rows})
    lines = [f"# tarvina_smi benchmark, {taken['when']}", "",
             f"Host: {taken['host']}.",
             f"Command: scripts/bench {shlex.join(taken['argv'])}".rstrip() + ".",
             "Times are medians per call (the lowest of the rounds' medians); the floor is the same system calls",
             "replayed by bench/replay.cpp, timed the same way. A ratio is the median over the rounds of a round's",
             "time over its floor's, the two timed one right after the other.", ""]
    lines += report.scaling_table(rows, sizes)
    for devices in sizes:
        lines += report.size_table(rows, devices)
    lines += report.value_table(rows)
    found = report.checks(rows, rss, taken["rss_calls"], LIBRARY_OF)
    lines += ["## Targets", ""] + [check.line() for check in found] + [""]
    text = "\n".join(lines)
    print(text)
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.txt").write_text(text)
    report.plot(rows, out / "time_per_call.png")
    print(f"written: {out}/results.txt, results.json, time_per_call.png", file=sys.stderr)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    saved = args.out / "results.json"
    if args.report_only:
        taken = json.loads(saved.read_text())
        write_report([Row(**row) for row in taken.pop("rows")], taken.pop("rss_kib"), taken, args.out)
        return 0
    # Both inherited by the traced and replaying children.
    if not args.keep_priority:
        os.setpriority(os.PRIO_PROCESS, 0, -20)
    if not args.all_cpus:
        os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    enter_private_namespace()
    rows, rss = run(args)
    taken = {"when": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "host": describe_host(args), "argv": argv,
             "rss_calls": args.rss_calls}
    args.out.mkdir(parents=True, exist_ok=True)
    saved.write_text(json.dumps({**taken, "rows": [asdict(row) for row in rows], "rss_kib": rss}, indent=1))
    write_report(rows, rss, taken, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
