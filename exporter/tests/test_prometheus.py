"""End to end: a real Prometheus server scrapes the exporter inside a
simulated machine whose counters advance, and its query API answers with
what the machine holds."""

from __future__ import annotations

import os
import threading
import time
from pathlib import Path

from conftest import stop, wait_for
from tarvina_sim import Machine, Npu, PciFunction

CYCLES_PER_SECOND = 1_000_000_000
SERIAL = 'SN"\\1\n\x1b'


class AdvancingCounters:
    """Advances core 0 of npu0 at CYCLES_PER_SECOND, a quarter of the cycles
    on tasks, rewriting its "metrics" every few milliseconds; each file is
    replaced whole, so that no reader sees it half written."""

    def __init__(self, root: Path):
        self.node = root / "sys/class/zelk_mgmt/zelk!npu0pe0"
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self) -> None:
        start = time.monotonic()
        while not self.stopped.wait(0.005):
            cycles = 10**12 + int((time.monotonic() - start) * CYCLES_PER_SECOND)
            staged = self.node / ".metrics.new"
            staged.write_text(f"CycleCount: 0x{cycles:x}\nTaskCycleCount: 0x{cycles // 4:x}\n")
            os.replace(staged, self.node / "metrics")

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stopped.set()
        self.thread.join(timeout=10)


def by_labels(result: list[dict], *names: str) -> dict[tuple[str, ...], float]:
    return {tuple(r["metric"][n] for n in names): float(r["value"][1]) for r in result}


def test_prometheus_scrapes_what_the_machine_holds(sim, exporter, prometheus):
    root = sim(Machine([
        PciFunction("0000:51:00.0", npu=Npu(0, occupied=(0,), soc_peak_mc=61_250, ambient_mc=28_500,
                                            power_uw=87_500_000, serial=SERIAL)),
        PciFunction("0000:52:00.0", npu=Npu(1, soc_peak_mc=52_000, power_uw=40_000_000)),
    ]))
    running = exporter()
    with AdvancingCounters(root):
        server = prometheus([f"127.0.0.1:{running.port}"])
        wait_for("the target to be up", lambda: by_labels(server.query('up{job="tarvina"}')) == {(): 1.0})
        # irate needs two scrapes of the advancing counter.
        wait_for("three scrapes of the counter", lambda: server.query(
            'count_over_time(tarvina_core_cycles_total{core="0"}[1m]) >= 3'), interval=0.2)
        at = time.time()
        temperatures = by_labels(server.query("tarvina_temperature_celsius", at), "bdf", "sensor")
        power = by_labels(server.query("tarvina_power_watts", at), "bdf")
        cycles_rate = by_labels(server.query("irate(tarvina_core_cycles_total[1m])", at), "bdf", "core")
        utilisation = by_labels(server.query(
            "irate(tarvina_core_task_cycles_total[1m]) / irate(tarvina_core_cycles_total[1m])", at), "bdf", "core")
        serial = server.query('tarvina_device_info{bdf="0000:51:00.0"}', at)[0]["metric"]["serial"]

    assert temperatures == {("0000:51:00.0", "soc_peak"): 61.25, ("0000:51:00.0", "ambient"): 28.5,
                            ("0000:52:00.0", "soc_peak"): 52.0, ("0000:52:00.0", "ambient"): 30.0}
    assert power == {("0000:51:00.0",): 87.5, ("0000:52:00.0",): 40.0}
    # The writer rewrites every 5 ms and a scrape reads some ms after
    # Prometheus stamps it (more on a loaded machine, and the writer shares
    # the interpreter with the test): the rate over one second is within 10 %.
    (key, rate), = cycles_rate.items()
    assert key == ("0000:51:00.0", "0") and abs(rate / CYCLES_PER_SECOND - 1) < 0.1
    (key, share), = utilisation.items()
    assert abs(share - 0.25) < 1e-6
    assert serial == SERIAL

    assert stop(server.process) == 0
    assert stop(running.process) == 0
    assert "level=error" not in (Path(running.log_path).parent / "prometheus.log").read_text()
