"""A device stuck in a read: every scrape is answered within the scraper's
timeout with the other devices' samples, and the stuck device holds one
thread, however often it is scraped."""

from __future__ import annotations

import http.client
import os
import time

import pytest
import tarvina_smi
from conftest import wait_for
from exposition import parse, value
from tarvina_sim import Machine, Npu, PciFunction, clear_fault

TEMP0 = "/sys/bus/pci/devices/0000:51:00.0/hwmon/hwmon0/temp1_input"
MACHINE = [PciFunction("0000:51:00.0", npu=Npu(0)), PciFunction("0000:52:00.0", npu=Npu(1, soc_peak_mc=52_000))]


def threads(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


def timed_scrape(port: int, scrape_timeout: str | None) -> tuple[float, dict]:
    start = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"X-Prometheus-Scrape-Timeout-Seconds": scrape_timeout} if scrape_timeout else {}
    connection.request("GET", "/metrics", headers=headers)
    response = connection.getresponse()
    body = response.read().decode()
    connection.close()
    assert response.status == 200, body
    return time.monotonic() - start, parse(body)


def temperature(families: dict, bdf: str) -> float | None:
    return next((v for labels, v in families["tarvina_temperature_celsius"].samples
                 if labels == {"bdf": bdf, "sensor": "soc_peak"}), None)


def test_scrapes_answer_in_time_around_a_stuck_device(faults, sim, exporter):
    sim(Machine(MACHINE, faults={TEMP0: "block"}))
    running = exporter("--read-timeout", "0.5")
    idle = threads(running.process.pid)
    for i in range(20):
        # The scraper's own timeout, less half a second; without it, --read-timeout.
        seconds, families = timed_scrape(running.port, "1.5" if i % 2 else None)
        assert seconds < (1.5 if i % 2 else 0.5) + 0.1 - (0.5 if i % 2 else 0)
        assert temperature(families, "0000:51:00.0") is None
        assert temperature(families, "0000:52:00.0") == 52.0
        assert value(families, "tarvina_read_errors", bdf="0000:51:00.0") > 0
        assert value(families, "tarvina_read_errors", bdf="0000:52:00.0") == 0
    # The stuck reader is the one thread more than the idle server had; the
    # readers of the other device have returned.
    wait_for("the readers to return", lambda: threads(running.process.pid) == idle + 1, timeout=5)
    log = running.log()
    assert log.count("0000:51:00.0: temperature: io error: timed out after") == 1, log

    clear_fault(TEMP0)  # the read returns; the next scrape reads the device again
    wait_for("the temperature to return",
             lambda: temperature(timed_scrape(running.port, "1.5")[1], "0000:51:00.0") == 45.0, timeout=5)
    wait_for("the stuck reader to end", lambda: threads(running.process.pid) == idle, timeout=5)
    assert "0000:51:00.0: temperature: reads again" in running.log()


def test_a_short_delay_changes_nothing_but_the_time(faults, sim, exporter):
    sim(Machine(MACHINE, faults={TEMP0: "delay 0.3"}))
    running = exporter()
    seconds, families = timed_scrape(running.port, "2")
    assert seconds >= 0.3
    assert temperature(families, "0000:51:00.0") == 45.0
    assert value(families, "tarvina_read_errors", bdf="0000:51:00.0") == 0


@pytest.mark.parametrize("name", ["EIO", "ENODEV", "ETIMEDOUT", "EAGAIN", "EACCES"])
def test_a_failing_attribute_is_logged_with_the_library_s_error(faults, sim, exporter, name):
    sim(Machine(MACHINE, faults={TEMP0: f"errno {name}"}))
    with pytest.raises(tarvina_smi.IoError) as raised:
        tarvina_smi.list_devices()[0].device_temperature()
    running = exporter()
    families = timed_scrape(running.port, None)[1]
    assert temperature(families, "0000:51:00.0") is None
    assert value(families, "tarvina_read_errors", bdf="0000:51:00.0") == 1
    assert f"tarvina-exporter: 0000:51:00.0: temperature: {raised.value}\n" in running.log()
