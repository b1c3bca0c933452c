"""What a scrape shows: the families and their samples on machines of bound,
unbound, unresponsive and broken devices, checked by promtool and against
what each simulated machine holds."""

from __future__ import annotations

import subprocess

import pytest
from conftest import get
from exposition import parse, value, values
from tarvina_sim import Machine, Npu, PciFunction

HOSTILE_SERIAL = 'SN"\\x\ny\x1b'

RICH_MACHINE = Machine([
    # Bound and alive, thermal throttling with an unnamed bit (10) as well,
    # a counter past 2^53 and an identity that needs escaping.
    PciFunction("0000:51:00.0", npu=Npu(
        0, occupied=(0, 1), counters={0: (1000, 250), 1: (2**60 + 1, 5)}, memory={0: (8 << 30, 1 << 30)},
        throttle_mask=0x402, serial=HOSTILE_SERIAL, soc_peak_mc=71_500, power_uw=123_456_000,
        governor="powersave")),
    # Its driver unbound: published nodes, but nothing of the driver's is read.
    PciFunction("0000:52:00.0", driver=None, npu=Npu(1)),
    # Not alive, and two readings broken.
    PciFunction("0000:53:00.0", npu=Npu(2, alive=False, attrs={"throttle_reason": "garbage\n", "fw_version": "bad\n"})),
    # Bound but published nothing: not enumerated at all.
    PciFunction("0000:55:00.0", link_width=8),
])

EXPORTER_FAMILIES = {"tarvina_exporter_build_info", "tarvina_exporter_scrape_duration_seconds",
                     "tarvina_exporter_scrape_error"}


def test_promtool_accepts_a_rich_machine(sim, exporter):
    sim(RICH_MACHINE)
    text = exporter().scrape()
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
    assert check.returncode == 0 and check.stdout + check.stderr == "", check.stdout + check.stderr
    families = parse(text)
    assert all(f.type in {"gauge", "counter"} and f.help for f in families.values())
    assert {name for name, f in families.items() if f.type == "counter"} == {
        "tarvina_core_cycles_total", "tarvina_core_task_cycles_total"}


@pytest.mark.parametrize(("name", "labels", "expected"), [
    # Every function is up or down, so a device that drops out still alerts.
    ("tarvina_device_up", {"bdf": "0000:51:00.0"}, 1),
    ("tarvina_device_up", {"bdf": "0000:52:00.0"}, 0),
    ("tarvina_device_up", {"bdf": "0000:53:00.0"}, 0),
    ("tarvina_device_up", {"bdf": "0000:55:00.0"}, 0),
    ("tarvina_read_errors", {"bdf": "0000:51:00.0"}, 0),
    ("tarvina_read_errors", {"bdf": "0000:52:00.0"}, 0),
    ("tarvina_read_errors", {"bdf": "0000:53:00.0"}, 2),
    ("tarvina_temperature_celsius", {"bdf": "0000:51:00.0", "sensor": "soc_peak"}, 71.5),
    ("tarvina_temperature_celsius", {"bdf": "0000:51:00.0", "sensor": "ambient"}, 30),
    ("tarvina_power_watts", {"bdf": "0000:51:00.0"}, 123.456),
    ("tarvina_power_limit_watts", {"bdf": "0000:51:00.0"}, 300),
    ("tarvina_core_clock_hertz", {"bdf": "0000:51:00.0", "core": "7"}, 1e9),
    ("tarvina_core_occupied", {"bdf": "0000:51:00.0", "core": "1"}, 1),
    ("tarvina_core_occupied", {"bdf": "0000:51:00.0", "core": "2"}, 0),
    ("tarvina_core_cycles_total", {"bdf": "0000:51:00.0", "core": "0"}, 1000),
    ("tarvina_core_task_cycles_total", {"bdf": "0000:51:00.0", "core": "0"}, 250),
    ("tarvina_memory_total_bytes", {"bdf": "0000:51:00.0", "cores": "npu0pe0"}, 8 << 30),
    ("tarvina_memory_used_bytes", {"bdf": "0000:51:00.0", "cores": "npu0pe0"}, 1 << 30),
    ("tarvina_throttle_active", {"bdf": "0000:51:00.0", "reason": "thermal_slowdown"}, 1),
    ("tarvina_throttle_active", {"bdf": "0000:51:00.0", "reason": "hw_power_cap"}, 0),
    ("tarvina_throttle_active", {"bdf": "0000:51:00.0", "reason": "unknown"}, 1),
    ("tarvina_governor", {"bdf": "0000:51:00.0", "profile": "powersave"}, 1),
    ("tarvina_governor", {"bdf": "0000:51:00.0", "profile": "performance"}, 0),
    ("tarvina_pcie_link_speed_transfers_per_second", {"bdf": "0000:52:00.0"}, 16e9),
    ("tarvina_pcie_link_width_lanes", {"bdf": "0000:51:00.0"}, 16),
    ("tarvina_pcie_link_max_width_lanes", {"bdf": "0000:51:00.0"}, 16),
    ("tarvina_exporter_scrape_error", {}, 0),
])
def test_sample_values(sim, exporter, name, labels, expected):
    sim(RICH_MACHINE)
    assert value(parse(exporter().scrape()), name, **labels) == expected


def test_samples_left_out_and_kept(sim, exporter):
    sim(RICH_MACHINE)
    text = exporter().scrape()
    families = parse(text)
    # Counters only for occupied cores: a free core reads zeros, a false reset.
    assert {labels["core"] for labels, _ in families["tarvina_core_cycles_total"].samples} == {"0", "1"}
    # The exact integer, not a rounded double.
    assert f'tarvina_core_cycles_total{{bdf="0000:51:00.0",core="1"}} {2**60 + 1}\n' in text
    # Every known reason and both profiles are present, 0 or 1.
    assert len(values(families, "tarvina_throttle_active", bdf="0000:51:00.0")) == 10
    # The broken readings' samples are gone, the rest of that device stays.
    assert values(families, "tarvina_throttle_active", bdf="0000:53:00.0") == []
    assert value(families, "tarvina_power_watts", bdf="0000:53:00.0") == 75
    info = {labels["bdf"]: labels for labels, _ in families["tarvina_device_info"].samples}
    assert info["0000:53:00.0"]["firmware_version"] == "" and info["0000:53:00.0"]["driver_version"] == "2.1.0"
    assert info["0000:51:00.0"] == {
        "bdf": "0000:51:00.0", "device": "npu0", "uuid": info["0000:51:00.0"]["uuid"],
        "serial": HOSTILE_SERIAL, "product": "ZELK", "firmware_version": "1.7.3, 9f2c4e1", "driver_version": "2.1.0"}
    # Without its driver a device shows identity, link and no readings of the driver's files.
    for name in ("tarvina_temperature_celsius", "tarvina_power_watts", "tarvina_core_occupied"):
        assert values(families, name, bdf="0000:52:00.0") == []
    # A function that was not enumerated has only its up series.
    assert [name for name in families if values(families, name, bdf="0000:55:00.0")] == ["tarvina_device_up"]
    # Every per-device sample carries the address.
    assert all("bdf" in labels for name, f in families.items() if not name.startswith("tarvina_exporter_")
               for labels, _ in f.samples)


def test_machine_without_accelerators(sim, exporter):
    sim(Machine())
    families = parse(exporter().scrape())
    assert set(families) == EXPORTER_FAMILIES
    assert value(families, "tarvina_exporter_scrape_error") == 0
    assert 0 < value(families, "tarvina_exporter_scrape_duration_seconds") < 10
    assert value(families, "tarvina_exporter_build_info", version="2026.4.0") == 1


def test_unlistable_machine_is_an_exporter_metric_not_a_failed_scrape(sim, exporter):
    root = sim(Machine())
    (root / "sys/bus/pci/devices").rmdir()
    running = exporter()
    families = parse(running.scrape())
    assert set(families) == EXPORTER_FAMILIES
    assert value(families, "tarvina_exporter_scrape_error") == 1
    assert "list_pci_devices: io error: No such file or directory (os error 2) (/sys/bus/pci/devices)" in running.log()


@pytest.mark.parametrize(("path", "status", "text"), [
    ("/", 200, 'href="/metrics"'),
    ("/metrics", 200, "# TYPE tarvina_exporter_build_info gauge"),
    ("/metrics/", 404, ""),
    ("/index.html", 404, ""),
])
def test_paths(sim, exporter, path, status, text):
    sim(Machine())
    answer = get(exporter().url + path)
    assert answer[0] == status and text in answer[1]


def test_failures_are_logged_when_they_start_change_and_end(sim, exporter):
    root = sim(PciFunction("0000:51:00.0", npu=Npu(0, attrs={"throttle_reason": "garbage\n"})))
    throttle = root / "sys/class/zelk_mgmt/zelk!npu0mgmt/throttle_reason"
    running = exporter()

    def scrapes_then_log(count: int) -> list[str]:
        for _ in range(count):
            running.scrape()
        return running.log().splitlines()[1:]  # after the listening line

    first = "tarvina-exporter: 0000:51:00.0: throttle_reason: parse error: throttle_reason hex value: garbage"
    assert scrapes_then_log(3) == [first]
    throttle.write_text("\x1b[2J\n")  # a message from a file reaches the log escaped
    second = "tarvina-exporter: 0000:51:00.0: throttle_reason: parse error: throttle_reason hex value: \\x1b[2J"
    assert scrapes_then_log(2) == [first, second]
    throttle.write_text("0x00000000\n")
    assert scrapes_then_log(2) == [first, second, "tarvina-exporter: 0000:51:00.0: throttle_reason: reads again"]
