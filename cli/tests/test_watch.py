"""watch: readings on a fixed rhythm, clean stops, and utilisation from two
counter readings."""

from __future__ import annotations

import json
import signal
import subprocess
import time

import pytest

from tarvina_sim import Npu, PciFunction, set_pe_counters

TWO = (PciFunction("0000:51:00.0", npu=Npu(0, uuid="UUID-OF-NPU0")),
       PciFunction("0000:3b:00.0", npu=Npu(1, uuid="UUID-OF-NPU1", soc_peak_mc=70_000)))


def test_watch_prints_count_readings_on_time(sim, smi):
    sim(*TWO)
    interval = 0.25
    started = time.monotonic()
    done = smi("--json", "watch", "-n", "3", "-i", str(interval))
    took = time.monotonic() - started
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert [(line["name"], line["uuid"], line["schema_version"]) for line in lines] == \
        [("npu0", "UUID-OF-NPU0", 1), ("npu1", "UUID-OF-NPU1", 1)] * 3
    assert lines[1]["temperature_soc_peak_celsius"] == 70.0
    # Each reading is due at a multiple of the interval after the start; one
    # that overran (a loaded machine, a sanitized build) skips the slots it
    # missed instead of shifting the rhythm.
    elapsed = [line["elapsed_seconds"] for line in lines[::2]]
    slots = [int(seconds / interval) for seconds in elapsed]
    for k, (slot, seconds) in enumerate(zip(slots, elapsed), 1):
        assert slot >= k and slot * interval <= seconds < slot * interval + 0.1
    assert slots == sorted(set(slots))
    assert 3 * interval <= took < 3 * interval + 1


def test_watch_text_has_a_line_per_device_per_reading(sim, smi):
    sim(*TWO)
    heading, *lines = smi("watch", "-n", "2", "-i", "0.05").stdout.splitlines()
    assert heading.split()[:5] == ["Seconds", "#", "Name", "PCI", "address"]
    assert [line.split()[1:4] for line in lines] == [["0", "npu0", "0000:51:00.0"], ["1", "npu1", "0000:3b:00.0"]] * 2
    assert lines[1].index("70.0°C") == heading.index("Peak")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_watch_stops_cleanly_on_a_signal(sim, command, signum):
    sim(*TWO)
    with subprocess.Popen([command, "watch", "-i", "0.1"], stdout=subprocess.PIPE, text=True) as watch:
        assert watch.stdout.readline().startswith("Seconds")
        assert "npu0" in watch.stdout.readline()
        watch.send_signal(signum)
        assert watch.wait(timeout=2) == 0


def test_utilization_over_the_interval(sim, command):
    sim(PciFunction("0000:51:00.0", npu=Npu(0, cores=2, occupied=(0, 1), counters={0: (1000, 0), 1: (1000, 0)})))
    with subprocess.Popen([command, "--json", "--utilization-interval", "1.5"], stdout=subprocess.PIPE,
                          text=True) as table:
        time.sleep(0.5)  # the first reading is long done, the second one due in a second
        set_pe_counters(0, 0, 3000, 1000)  # half of the cycles since went to tasks
        set_pe_counters(0, 1, 3000, 2000)  # all of them
        device, = json.loads(table.communicate(timeout=5)[0])["devices"]
    assert device["utilization_percent"] == 75.0


@pytest.mark.parametrize("view", [[], ["info"], ["info", "npu0"]])
def test_utilization_interval_0_reads_once_without_utilization(sim, smi, view):
    sim(PciFunction("0000:51:00.0", npu=Npu(0, occupied=(0,))))
    done = smi("--json", "--utilization-interval", "0", *view)
    device, = json.loads(done.stdout)["devices"]
    device = device.get("telemetry", device)
    assert device["utilization_percent"] is None
    assert device["utilization_percent_error"] == "unexpected value: utilization not measured"
    assert device["power_watts"] == 75.0
