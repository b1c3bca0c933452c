"""Measures what one scrape of tarvina-exporter costs on simulated machines
of 8 and 64 accelerators: the time the exporter takes to read the machine
(its own tarvina_exporter_scrape_duration_seconds), the time a client waits
for the whole answer, the system calls per scrape (strace -c) and the
exporter's resident memory.

    sudo build/venv/bin/python exporter/bench/scrape_cost.py [EXPORTER]

Needs root (the simulated machine's mount namespace) and strace.
"""

from __future__ import annotations

import gzip
import re
import shutil
import signal
import statistics
import subprocess
import sys
import sysconfig
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "smi-py"))

from tarvina_sim import Machine, Npu, PciFunction, mounted  # noqa: E402

SCRAPES = 200
STRACED_SCRAPES = 50


def machine(devices: int) -> Machine:
    """Accelerators of 8 cores, two of them occupied, on buses 0x10 up."""
    return Machine([
        PciFunction(f"0000:{0x10 + i:02x}:00.0", npu=Npu(i, occupied=(0, 1), counters={0: (10**9, 10**8), 1: (10**9, 0)},
                                                        memory={0: (8 << 30, 1 << 30)}))
        for i in range(devices)])


def scrape(url: str) -> str:
    with urllib.request.urlopen(url, timeout=30) as response:
        return response.read().decode()


def rss_kib(pid: int) -> tuple[int, int]:
    status = Path(f"/proc/{pid}/status").read_text()
    return tuple(int(re.search(rf"{key}:\s+(\d+) kB", status)[1]) for key in ("VmRSS", "VmHWM"))


def measure(binary: str, devices: int) -> dict[str, float]:
    with mounted(machine(devices)):
        process = subprocess.Popen([binary, "--listen", "127.0.0.1:0"], stderr=subprocess.PIPE, text=True)
        try:
            port = int(process.stderr.readline().rsplit(":", 1)[1].split("/")[0])
            url = f"http://127.0.0.1:{port}/metrics"
            text = scrape(url)  # warm up
            own, waited = [], []
            for _ in range(SCRAPES):
                start = time.perf_counter()
                text = scrape(url)
                waited.append(time.perf_counter() - start)
                own.append(float(re.search(r"^tarvina_exporter_scrape_duration_seconds (\S+)$", text, re.M)[1]))
            rss, hwm = rss_kib(process.pid)
            calls = syscalls_per_scrape(process.pid, url)
            return {"devices": devices, "bytes": len(text), "gzip": len(gzip.compress(text.encode())),
                    "series": text.count("\n") - 2 * text.count("# TYPE"),
                    "read_ms": 1000 * statistics.median(own), "http_ms": 1000 * statistics.median(waited),
                    "syscalls": calls, "rss_kib": rss, "hwm_kib": hwm}
        finally:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=30)


def syscalls_per_scrape(pid: int, url: str) -> float:
    """System calls of every thread of the exporter over STRACED_SCRAPES scrapes."""
    trace = subprocess.Popen(["strace", "-f", "-c", "-p", str(pid)], stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)  # strace attaches
    for _ in range(STRACED_SCRAPES):
        scrape(url)
    trace.send_signal(signal.SIGINT)
    report = trace.communicate(timeout=30)[1]
    total = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)", report, re.M)
    return int(total[1]) / STRACED_SCRAPES


def main() -> None:
    binary = sys.argv[1] if len(sys.argv) > 1 else shutil.which("tarvina-exporter", path=sysconfig.get_path("scripts"))
    print("devices  series  bytes   gzipped  read ms  HTTP ms  syscalls/scrape  RSS KiB  peak RSS KiB")
    for devices in (0, 8, 64):
        r = measure(binary, devices)
        print(f"{r['devices']:>7}  {r['series']:>6}  {r['bytes']:>6}  {r['gzip']:>7}  {r['read_ms']:>7.2f}  {r['http_ms']:>7.2f}  "
              f"{r['syscalls']:>15.0f}  {r['rss_kib']:>7}  {r['hwm_kib']:>12}")


if __name__ == "__main__":
    main()
