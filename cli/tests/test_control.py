"""Settings, enabling and disabling, bad names and arguments, and how
failures reach the user: one line on stderr and a documented exit status."""

from __future__ import annotations

from pathlib import Path

import pytest

import tarvina_smi
from tarvina_sim import Machine, Npu, PciFunction

MACHINE = Machine([
    PciFunction("0000:51:00.0", npu=Npu(0)),
    PciFunction("0000:3b:00.0", driver=None, npu=Npu(1)),
    PciFunction("0000:b1:00.0", driver=None),
], drivers=("zelk",))


def test_set_writes_the_settings(sim, smi):
    sim(MACHINE)
    done = smi("set", "power-limit", "npu0", "275000")
    assert (done.returncode, done.stdout) == (0, "npu0 (0 0000:51:00.0): power limit set to 275000 mW\n")
    assert Path("/sys/kernel/debug/zelk/mgmt0/power_limit_mw").read_text() == "275000\n"
    assert smi("set", "governor", "0", "powersave").returncode == 0
    assert Path("/sys/class/zelk_mgmt/zelk!npu0mgmt/npu_governor").read_text().strip() == "powersave"


def test_disable_and_enable_write_the_binding_files(sim, smi):
    sim(MACHINE)
    assert smi("disable", "0000:51:00.0").stdout == "0000:51:00.0: disabled\n"
    assert Path("/sys/bus/pci/drivers/zelk/unbind").read_text() == "0000:51:00.0\n"
    # Nothing in the simulated kernel binds a driver, so the library reports it.
    done = smi("enable", "b1:00.0")
    assert (done.returncode, done.stderr) == (4, "tarvina-smi: device not available: 0000:b1:00.0\n")
    assert Path("/sys/bus/pci/drivers_probe").read_text() == "0000:b1:00.0\n"


@pytest.mark.parametrize("args, status, message", [
    (["info", "2"], 3, "device not found: no accelerator named 2"),
    (["info", "npu9"], 3, "device not found: no accelerator named npu9"),
    (["info", "0000:99:00.0"], 3, "device not found: no accelerator named 0000:99:00.0"),
    (["info", "bogus\x1b[0m"], 3, "device not found: no accelerator named bogus\\x1b[0m"),
    (["set", "governor", "npu2", "performance"], 3, "device not found: no accelerator named npu2"),
    (["enable", "0000:99:00.0"], 3, "device not found: PCI device 0000:99:00.0 not found"),
    # A function without a driver, named by address: found, but not available.
    (["info", "0000:b1:00.0"], 4, "device not available: 0000:b1:00.0"),
    (["set", "power-limit", "npu1", "1000"], 4, "device not available: 0000:3b:00.0"),
    # Any other failure of the library: its own message, status 1.
    (["set", "power-limit", "npu0", "1000"], 1,
     "io error: No such file or directory (os error 2) (/sys/kernel/debug/zelk/mgmt0/power_limit_mw)"),
])
def test_failures_print_the_librarys_message_and_their_status(sim, smi, args, status, message):
    root = sim(MACHINE)
    (root / "sys/kernel/debug/zelk/mgmt0/power_limit_mw").unlink()
    (root / "sys/kernel/debug/zelk/mgmt0").rmdir()
    done = smi(*args)
    assert (done.returncode, done.stdout, done.stderr) == (status, "", f"tarvina-smi: {message}\n")


def test_a_library_failure_without_the_pci_directory(sim, smi):
    root = sim(MACHINE)
    (root / "sys/bus/pci/devices").rename(root / "sys/bus/pci/elsewhere")
    for args in ([], ["--json"], ["topo"], ["info"], ["watch", "-n", "1", "-i", "0.01"]):
        done = smi(*args)
        assert (done.returncode, done.stdout) == (1, ""), args
        assert done.stderr == "tarvina-smi: io error: No such file or directory (os error 2) (/sys/bus/pci/devices)\n"


@pytest.mark.parametrize("args", [
    ["bogus"],
    ["--frobnicate"],
    ["info", "0", "1"],
    ["set"],
    ["set", "power-limit", "0"],
    ["set", "power-limit", "0", "-1"],
    ["set", "power-limit", "0", "12abc"],
    ["set", "power-limit", "0", "4294967296"],
    ["set", "governor", "0", "turbo"],
    ["watch", "-i", "0"],
    ["watch", "-i", "nan"],
    ["watch", "-n", "0"],
    ["--utilization-interval", "-1"],
    ["--utilization-interval", "inf"],
    ["--json", "set", "governor", "0", "performance"],
    ["disable", "51:00"],
])
def test_usage_errors_exit_2_with_a_usage_line(sim, smi, args):
    sim(MACHINE)
    done = smi(*args)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    first, *rest = done.stderr.splitlines()
    assert first.startswith("tarvina-smi: ")
    assert len(rest) <= 1 and all(line.startswith("Usage: ") for line in rest)
    assert Path("/sys/kernel/debug/zelk/mgmt0/power_limit_mw").read_text() == "300000\n"


def test_version_and_help(smi):
    assert smi("--version").stdout == f"tarvina-smi {tarvina_smi.__version__}\n"
    done = smi("--help")
    assert done.returncode == 0
    assert "3 device not found; 4 device not available" in done.stdout
