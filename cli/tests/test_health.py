"""`health`: a line per accelerator PCI function, status 5 when any is
unhealthy, and a device that recovers is healthy at the next check."""

from __future__ import annotations

import json
import os

import pytest
from tarvina_sim import Machine, Npu, PciFunction, clear_fault

HEALTHY = PciFunction("0000:51:00.0", npu=Npu(0))
TEMP1 = "/sys/bus/pci/devices/0000:52:00.0/hwmon/hwmon1/temp1_input"


@pytest.mark.parametrize(("second", "blocked", "line"), [
    (PciFunction("0000:52:00.0", npu=Npu(1)), None, "0000:52:00.0  npu1  healthy"),
    (PciFunction("0000:52:00.0", driver=None), None, "0000:52:00.0  -     unhealthy: driver not bound"),
    (PciFunction("0000:52:00.0"), None, "0000:52:00.0  -     unhealthy: not enumerated"),
    (PciFunction("0000:52:00.0", npu=Npu(1, alive=False)), None, "0000:52:00.0  npu1  unhealthy: not alive"),
    (PciFunction("0000:52:00.0", npu=Npu(1, device_files=("npu1", "npu1pe0", "npu1pe2"))), None,
     "0000:52:00.0  npu1  unhealthy: device files missing"),
    (PciFunction("0000:52:00.0", npu=Npu(1, alive=False, device_files=tuple(f"npu1pe{k}" for k in range(8)))), None,
     "0000:52:00.0  npu1  unhealthy: not alive; device files missing"),
    # Heat and throttling are the alerts' business, not health's.
    (PciFunction("0000:52:00.0", npu=Npu(1, soc_peak_mc=105_000, throttle_mask=0x2)), None,
     "0000:52:00.0  npu1  healthy"),
    (PciFunction("0000:52:00.0", npu=Npu(1)), TEMP1,
     "0000:52:00.0  npu1  unhealthy: timed out after 1 s (reading temperature)"),
])
def test_each_kind_of_fault(request, sim, smi, second, blocked, line):
    if blocked:
        request.getfixturevalue("faults")
    sim(Machine([HEALTHY, second], faults={blocked: "block"} if blocked else {}))
    result = smi("health", "--timeout", "1")
    assert result.stdout.splitlines() == ["0000:51:00.0  npu0  healthy", line]
    assert result.returncode == (0 if line.endswith("  healthy") else 5), result.stderr


def test_json_and_recovery(faults, sim, smi):
    """Nothing latches: the device that timed out and the one whose driver
    was unbound are healthy again at the next check once they recover."""
    sim(Machine([HEALTHY, PciFunction("0000:52:00.0", npu=Npu(1))], faults={TEMP1: "block"}))
    driver = "/sys/bus/pci/devices/0000:51:00.0/driver"
    bound_to = os.readlink(driver)
    os.remove(driver)
    result = smi("--json", "health", "--timeout", "1")
    assert result.returncode == 5
    doc = json.loads(result.stdout)
    assert list(doc) == ["schema_version", "devices"] and doc["schema_version"] == 1
    npu0, npu1 = doc["devices"]
    assert npu0 == {"bdf": "0000:51:00.0", "name": "npu0", "uuid": npu0["uuid"], "healthy": False,
                    "reasons": ["driver not bound"]}
    assert npu1["healthy"] is False and npu1["reasons"] == ["timed out after 1 s (reading temperature)"]

    os.symlink(bound_to, driver)
    clear_fault(TEMP1)
    result = smi("--json", "health", "--timeout", "1")
    assert result.returncode == 0
    assert [(d["name"], d["healthy"], d["reasons"]) for d in json.loads(result.stdout)["devices"]] == [
        ("npu0", True, []), ("npu1", True, [])]


def test_no_accelerators_is_healthy(sim, smi):
    sim(Machine())
    result = smi("health")
    assert (result.returncode, result.stdout) == (0, "No accelerators found.\n")
    assert json.loads(smi("--json", "health").stdout)["devices"] == []
