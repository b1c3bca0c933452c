"""The benchmark's table, its check against the targets, and its plot."""

from __future__ import annotations

from dataclasses import dataclass

from calls import SAMPLE
from measure import Row
from strace_log import REPLAYED

# The machine sizes the targets compare, and the targets themselves.
SMALL, LARGE = 8, 255
SCALING_LIMIT = 1.2  # per-device cost of a whole-machine call, LARGE vs SMALL
READ_FLOOR_LIMIT = 1.25  # a per-device read against its floor, at SMALL
LIST_FLOOR_LIMIT = 1.3  # list_devices() against its floor, at SMALL
COMMAND_OVERHEAD_MS = 2.0  # a command over the library calls it makes
RSS_LIMIT_KIB = 1024

# What the plot shows: whole-machine calls (and every command), and a handful of reads.
PLOTTED_MACHINE = ("list_devices()", "list_pci_devices()", SAMPLE)
PLOTTED_READS = ("Device.core_status()", "Device.performance_counter()", "Device.memory_usage()",
                 "Device.device_temperature()", "Device.firmware_version()", "Device.pcie_info()")


def us(ns: float | None) -> str:
    return "-" if ns is None else f"{ns / 1000:.2f}"


def count_text(n: float) -> str:
    return f"{n:.0f}" if n == int(n) else f"{n:.2f}"


def kinds_text(syscalls: dict[str, float]) -> str:
    """The file-system calls by kind; the others (process start, memory,
    signals) as one count."""
    shown = [f"{kind} {count_text(n)}" for kind, n in syscalls.items() if kind in REPLAYED]
    other = sum(n for kind, n in syscalls.items() if kind not in REPLAYED)
    return " ".join(shown + ([f"other {count_text(other)}"] if other else []))


def size_table(rows: list[Row], devices: int) -> list[str]:
    """The calls that reach the file system on one machine: time, floor,
    ratio and system calls per call."""
    lines = [f"## {devices} device{'s' if devices > 1 else ''}", "",
             f"{'call':44} {'us/call':>11} {'floor us':>11} {'ratio':>6} {'syscalls':>9}  by kind"]
    quiet = []
    for row in rows:
        if row.devices != devices or row.kind == "value":
            continue
        if row.error:
            lines.append(f"{row.name:44} failed: {row.error}")
            continue
        if not row.syscalls:
            quiet.append(row.name)
            continue
        ratio = "-" if row.ratio is None else f"{row.ratio:.2f}"
        notes = []
        if row.not_replayed:
            notes.append(f"{sum(row.not_replayed.values())} not replayed")
        if row.differing:
            notes.append(f"{row.differing} replayed results differed, first {row.first_difference}")
        note = f"  ({'; '.join(notes)})" if notes else ""
        lines.append(f"{row.name:44} {us(row.ns):>11} {us(row.floor_ns):>11} {ratio:>6} "
                     f"{count_text(sum(row.syscalls.values())):>9}  {kinds_text(row.syscalls)}{note}")
    if quiet:
        lines += ["", f"No system calls: {', '.join(quiet)}."]
    return lines + [""]


def scaling_table(rows: list[Row], sizes: list[int]) -> list[str]:
    """Time per call of every call against the number of devices, and the
    per-device cost of the whole-machine calls."""
    by_key = {(row.name, row.devices): row for row in rows}
    names = list(dict.fromkeys(row.name for row in rows if row.kind != "value"))
    header = "".join(f"{n:>12}" for n in sizes)
    lines = ["## Time per call (us) against the number of devices", "", f"{'call':44}{header}"]
    for name in names:
        cells = "".join(f"{us(getattr(by_key.get((name, n)), 'ns', None)):>12}" for n in sizes)
        lines.append(f"{name:44}{cells}")
    lines += ["", "Per device, for the whole-machine calls:", ""]
    for name in names:
        if by_key.get((name, sizes[0])) and by_key[(name, sizes[0])].kind in ("machine", "command", "scrape"):
            cells = "".join(f"{us(_per_device(by_key.get((name, n)))):>12}" for n in sizes)
            lines.append(f"{name:44}{cells}")
    return lines + [""]


def value_table(rows: list[Row]) -> list[str]:
    lines = ["## Methods of the value classes (no system calls)", "", f"{'call':44} {'us/call':>10}"]
    lines += [f"{row.name:44} {us(row.ns):>10}" for row in rows if row.kind == "value"]
    return lines + [""]


def _per_device(row: Row | None) -> float | None:
    return row.ns / row.devices if row and row.ns else None


@dataclass
class Check:
    passed: bool | None  # None: not measured in this run
    text: str

    def line(self) -> str:
        verdict = {True: "PASS", False: "FAIL", None: "n/a "}[self.passed]
        return f"{verdict}  {self.text}"


def _at_most(value: float | None, limit: float, text: str) -> Check:
    if value is None:
        return Check(None, f"{text}: not measured")
    return Check(value <= limit, f"{text}: {value:.2f} (at most {limit})")


def checks(rows: list[Row], rss: dict[str, int], rss_calls: int,
           library_of: dict[str, str]) -> list[Check]:
    """The targets, checked on this run's figures. library_of maps a command to
    the in-process call that does its library work, where one is named."""
    by_key = {(row.name, row.devices): row for row in rows}
    found = []
    for row in rows:
        if row.devices == SMALL and (row.name == "list_devices()" or row.kind == "command"):
            large_row = by_key.get((row.name, LARGE))
            small, large = _per_device(row), _per_device(large_row)
            growth = large / small if large and small else None
            check = _at_most(growth, SCALING_LIMIT, f"{row.name} per-device cost, {LARGE} vs {SMALL} devices")
            # The kernel's own cost per file grows with the tree (caches), so
            # the floor's growth tells how much of it the library could avoid.
            if growth and row.floor_ns and large_row and large_row.floor_ns:
                check.text += f"; its floor's: {large_row.floor_ns / row.floor_ns * SMALL / LARGE:.2f}"
            found.append(check)
    for row in rows:
        if row.devices != SMALL:
            continue
        if row.name == "list_devices()":
            found.append(_at_most(row.ratio, LIST_FLOOR_LIMIT, f"{row.name} against its floor, {SMALL} devices"))
        elif row.kind == "device" and row.floor_ns:
            found.append(_at_most(row.ratio, READ_FLOOR_LIMIT, f"{row.name} against its floor, {SMALL} devices"))
        elif row.kind == "command" and row.name in library_of:
            library = by_key.get((library_of[row.name], SMALL))
            over = (row.ns - library.ns) / 1e6 if library and library.ns and row.ns else None
            found.append(_at_most(over, COMMAND_OVERHEAD_MS,
                                  f"{row.name} over the same readings in-process, ms, {SMALL} devices"))
    if rss:
        name, kib = max(rss.items(), key=lambda item: item[1])
        found.append(Check(kib <= RSS_LIMIT_KIB, f"resident memory after {rss_calls} calls of each of {len(rss)} "
                                                 f"reads, largest growth (KiB), {name}: {kib:+d} "
                                                 f"(at most {RSS_LIMIT_KIB})"))
    else:
        found.append(Check(None, "resident memory after calls of each read: "
                                 f"not measured (needs {SMALL} devices and --rss-calls)"))
    return found


def plot(rows: list[Row], path) -> None:
    """Time per call against the number of devices: whole-machine calls and
    commands on the left, reads of one device on the right; the floor dashed."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    commands = list(dict.fromkeys(row.name for row in rows if row.kind in ("command", "scrape")))
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5.5))
    for axes, names, unit, scale in ((left, (*PLOTTED_MACHINE, *commands), "ms", 1e6),
                                     (right, PLOTTED_READS, "us", 1e3)):
        for name in names:
            series = sorted((row.devices, row.ns, row.floor_ns) for row in rows if row.name == name and row.ns)
            if not series:
                continue
            devices = [s[0] for s in series]
            line, = axes.plot(devices, [s[1] / scale for s in series], marker="o", label=name)
            floors = [(d, f / scale) for d, _, f in series if f]
            if floors:
                axes.plot(*zip(*floors), linestyle="--", color=line.get_color(), alpha=0.6)
        axes.set_xscale("log")
        axes.set_yscale("log")
        axes.set_xticks(sorted({row.devices for row in rows}), labels=map(str, sorted({row.devices for row in rows})))
        axes.set_xlabel("accelerators on the machine")
        axes.set_ylabel(f"time per call ({unit})")
        axes.grid(True, which="both", alpha=0.3)
        if axes.lines:
            axes.legend(fontsize="small")
    left.set_title("whole machine (dashed: system-call floor)")
    right.set_title("one device (dashed: system-call floor)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
