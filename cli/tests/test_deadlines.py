"""A device that stops answering: its readings time out and the command
still answers on time, every other device whole."""

from __future__ import annotations

import errno
import json
import os
import time

import pytest
import tarvina_smi
from tarvina_sim import Machine, Npu, PciFunction, set_fault

TEMP0 = "/sys/bus/pci/devices/0000:51:00.0/hwmon/hwmon0/temp1_input"  # npu0's peak temperature
MACHINE = [PciFunction("0000:51:00.0", npu=Npu(0)), PciFunction("0000:52:00.0", npu=Npu(1, soc_peak_mc=52_000))]
TIMED_OUT = "io error: timed out after 1 s (reading temperature)"


def hung_machine(sim) -> None:
    sim(Machine(MACHINE, faults={TEMP0: "block"}))


def timed(smi, *args: str):
    start = time.monotonic()
    result = smi("--timeout", "1", *args)
    return result, time.monotonic() - start


@pytest.mark.parametrize("view", [[], ["--utilization-interval", "0"], ["info"], ["info", "npu0"]])
def test_a_hung_device_times_out_in_the_views_and_the_rest_is_read(faults, sim, smi, view):
    hung_machine(sim)
    result, seconds = timed(smi, *view)
    assert result.returncode == 0, result.stderr
    assert seconds < 1.5
    lines = result.stdout.splitlines()
    if view[:1] == ["info"]:
        assert lines.count(f"    Peak                        N/A ({TIMED_OUT})") == 1
        if len(view) == 1:
            assert "    Peak                        52.0°C" in lines
    else:
        npu0, npu1 = (line for line in lines if " npu" in line)
        assert "alive  N/A     N/A      N/A " in npu0  # peak, ambient, power
        assert "52.0°C  30.0°C   75.0 W / 300 W" in npu1


def test_a_hung_device_times_out_in_json(faults, sim, smi):
    hung_machine(sim)
    result, seconds = timed(smi, "--json")
    assert result.returncode == 0 and seconds < 1.5
    npu0, npu1 = json.loads(result.stdout)["devices"]
    assert npu0["temperature_soc_peak_celsius"] is None
    assert npu0["temperature_soc_peak_celsius_error"] == TIMED_OUT
    # The device's reader is stuck: what it would have read after is not in either.
    assert npu0["power_watts_error"] == TIMED_OUT
    assert npu0["uuid"] and npu0["state"] == "alive"  # read before it hung
    assert npu1["temperature_soc_peak_celsius"] == 52.0 and not any(key.endswith("_error") for key in npu1)


def test_watch_does_not_read_a_stuck_device_again(faults, sim, smi):
    """Each reading keeps the deadline; the stuck device's cells say timed out
    at once, without a second reader piling up behind the first."""
    hung_machine(sim)
    result, seconds = timed(smi, "--json", "watch", "-n", "3", "-i", "0.2")
    assert result.returncode == 0, result.stderr
    # The first baseline waits out the timeout; the readings after it find the
    # device stuck and do not wait again.
    assert seconds < 1 + 3 * 0.2 + 0.5
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert [line["name"] for line in lines] == ["npu0", "npu1"] * 3
    for line in lines:
        if line["name"] == "npu0":
            assert line["temperature_soc_peak_celsius_error"] == TIMED_OUT
        else:
            assert line["temperature_soc_peak_celsius"] == 52.0


def test_a_short_delay_changes_nothing_but_the_time(faults, sim, smi):
    sim(Machine(MACHINE))
    before = smi("--json", "--utilization-interval", "0")
    set_fault(TEMP0, "delay 0.4")
    start = time.monotonic()
    after = smi("--json", "--utilization-interval", "0", "--timeout", "2")
    assert time.monotonic() - start >= 0.4
    assert (after.returncode, after.stdout) == (0, before.stdout)


@pytest.mark.parametrize("name", ["EIO", "ENODEV", "ETIMEDOUT", "EAGAIN", "EACCES"])
def test_a_failing_attribute_gives_the_library_s_error_in_every_view(faults, sim, smi, name):
    sim(Machine(MACHINE, faults={TEMP0: f"errno {name}"}))
    with pytest.raises(tarvina_smi.IoError) as raised:
        tarvina_smi.list_devices()[0].device_temperature()
    message = str(raised.value)
    assert f"{os.strerror(getattr(errno, name))} (os error {getattr(errno, name)})" in message
    npu0 = json.loads(smi("--json").stdout)["devices"][0]
    assert npu0["temperature_soc_peak_celsius_error"] == message
    assert npu0["power_watts"] == 75.0  # the rest of the device is read
    assert f"    Peak                        N/A ({message})" in smi("info", "npu0").stdout.splitlines()
    watched = json.loads(smi("--json", "watch", "-n", "1", "-i", "0.1").stdout.splitlines()[0])
    assert watched["temperature_soc_peak_celsius_error"] == message
