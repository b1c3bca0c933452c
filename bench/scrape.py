"""One scrape of tarvina-exporter as one call: the time a client waits for
/metrics, the exporter's system calls for the scrape (every thread, under
strace) and as the floor the replay of its worker's file-system calls."""

from __future__ import annotations

import signal
import subprocess
import tempfile
import time
import urllib.request
from collections import Counter
from contextlib import contextmanager
from pathlib import Path

import strace_log
from measure import STRACE, Row, describe_call, lowest, median_ns, parse_trace, replay

START_TIMEOUT_S = 10


@contextmanager
def running_exporter(binary: str, log: Path):
    """The exporter on a free loopback port, its log in `log`; yields the
    process and the URL of its metrics."""
    with log.open("w") as stderr:
        process = subprocess.Popen([binary, "--listen", "127.0.0.1:0"], stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        yield process, f"http://127.0.0.1:{_port(process, log)}/metrics"
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=30)


def _port(process: subprocess.Popen, log: Path) -> int:
    """The port from the exporter's first line, "... listening on http://127.0.0.1:PORT/metrics"."""
    deadline = time.monotonic() + START_TIMEOUT_S
    while time.monotonic() < deadline:
        first = log.read_text().partition("\n")
        if first[1]:
            return int(first[0].rsplit(":", 1)[1].split("/")[0])
        if process.poll() is not None:
            raise OSError(f"the exporter exited with status {process.returncode}: {log.read_text().strip()}")
        time.sleep(0.01)
    raise OSError("the exporter did not say where it listens")


def scrape(url: str) -> None:
    with urllib.request.urlopen(url, timeout=30) as response:
        response.read()


def trace_scrape(pid: int, url: str, log: Path) -> list[strace_log.Syscall]:
    """Every system call of every thread of the exporter during one scrape."""
    tracer = subprocess.Popen([*STRACE, "-o", str(log), "-p", str(pid)], stderr=subprocess.DEVNULL)
    # strace writes nothing before it is attached; an idle exporter waits in
    # accept or poll, so give it a moment to attach to every thread.
    time.sleep(0.5)
    scrape(url)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    return parse_trace(log)


def measure_scrape(name: str, binary: str, devices: int, budget_ns: int, rounds: int, replay_bin: Path) -> Row:
    row = Row(name, "scrape", devices)
    try:
        with tempfile.TemporaryDirectory(prefix="tarvina-bench-") as tmp, \
                running_exporter(binary, Path(tmp, "exporter.log")) as (process, url):
            scrape(url)  # warm up
            calls = trace_scrape(process.pid, url, Path(tmp, "scrape.strace"))
            row.syscalls = {kind: float(n) for kind, n in sorted(Counter(c.name for c in calls).items())}
            # The worker thread that read the machine made most of the file calls.
            worker = Counter(c.pid for c in calls if c.name == "openat").most_common(1)
            worker_calls = [c for c in calls if worker and c.pid == worker[0][0]]
            kept, dropped = strace_log.replayable(worker_calls)
            dropped.update(c.name for c in calls if not worker or c.pid != worker[0][0])
            row.not_replayed = dict(dropped)
            script = Path(tmp, "scrape.replay")
            script.write_text(strace_log.write_script({name: kept}))
            for _ in range(rounds):
                ns = median_ns(lambda: scrape(url), budget_ns // rounds)
                row.ns = lowest(row.ns, ns)
                floor, row.differing, first = replay(replay_bin, script, budget_ns // rounds)
                row.floor_ns = lowest(row.floor_ns, floor)
                row.round_ratios.append(ns / floor)
                row.first_difference = describe_call(kept, first)
    except (OSError, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        row.error = str(e)
    return row
