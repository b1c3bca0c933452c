"""Faults of a simulated machine's files: reads that block, answer late or fail.

A read that blocks is made in another process: the module holds the GIL
while it reads, so a test reading a blocked file itself could never clear it.
"""

from __future__ import annotations

import errno
import json
import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tarvina_smi
from tarvina_sim import (
    FaultError,
    Machine,
    MachineFileError,
    Npu,
    PciFunction,
    clear_fault,
    list_faults,
    load_machine,
    mounted,
    set_fault,
)
from tarvina_sim.live import advance, live_npus

HWMON = "/sys/bus/pci/devices/0000:51:00.0/hwmon/hwmon0"
TEMP = f"{HWMON}/temp1_input"  # the peak temperature, 45.0 °C
MGMT = "/sys/class/zelk_mgmt/zelk!npu0mgmt"
THROTTLE = f"{MGMT}/throttle_reason"
NPU0 = PciFunction("0000:51:00.0", npu=Npu(0))

# Run in another process: reads a file whole, or the device's temperature
# through the module, and prints what came of it and how long it took.
READER = """
import json, os, sys, time
what = sys.argv[1]
start = time.monotonic()
try:
    if what == "temperature":
        import tarvina_smi
        device, = tarvina_smi.list_devices()
        start = time.monotonic()
        result = {"value": device.device_temperature().soc_peak()}
    else:
        with open(what, "rb") as file:
            result = {"value": file.read().decode()}
except Exception as e:
    result = {"error": str(e)}
result["seconds"] = time.monotonic() - start
print(json.dumps(result))
"""


def start_reader(what: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", READER, what], stdout=subprocess.PIPE, text=True)


def assert_waits(reader: subprocess.Popen, seconds: float = 0.5) -> None:
    with pytest.raises(subprocess.TimeoutExpired):
        reader.wait(timeout=seconds)


def outcome(reader: subprocess.Popen) -> dict:
    stdout, _ = reader.communicate(timeout=10)
    return json.loads(stdout)


def timed_read(path: str) -> tuple[bytes | int, float]:
    """What one open and read of a file give (its bytes, or the errno of the
    read), and the seconds they took."""
    start = time.monotonic()
    fd = os.open(path, os.O_RDONLY)
    try:
        data: bytes | int = os.read(fd, 4096)
    except OSError as e:
        data = e.errno
    finally:
        os.close(fd)
    return data, time.monotonic() - start


@pytest.fixture
def npu0(sim, faults):
    """npu0 mounted, for faults set while it runs."""
    return sim(NPU0)


def test_blocked_read_waits_until_cleared_while_the_rest_reads(npu0):
    set_fault(TEMP, "block")
    reader = start_reader("temperature")
    assert_waits(reader)
    # Meanwhile the rest of the tree, and of the same device, reads at once.
    device, = tarvina_smi.list_devices()
    assert device.power_consumption() == 75.0
    assert timed_read(f"{HWMON}/temp2_input")[0] == b"30000\n"
    assert list_faults() == {TEMP: "block"}
    clear_fault(TEMP)
    assert outcome(reader)["value"] == 45.0
    assert list_faults() == {}
    assert timed_read(TEMP)[0] == b"45000\n"


def test_block_for_seconds_answers_then_lifts(npu0):
    set_fault(TEMP, "block 0.6")
    data, seconds = timed_read(TEMP)
    assert data == b"45000\n" and 0.5 <= seconds < 1.5
    assert list_faults() == {}
    assert timed_read(TEMP)[1] < 0.3


def test_delay_is_paid_once_per_read_from_the_start(npu0):
    set_fault(TEMP, "delay 0.4")
    # Read in two parts: the second goes on from what the first was told.
    start = time.monotonic()
    with open(TEMP, "rb") as file:
        parts = file.read(2), file.read()
    assert parts == (b"45", b"000\n")
    assert 0.4 <= time.monotonic() - start < 0.75
    # Through the module: the peak temperature is late, the ambient is not.
    device, = tarvina_smi.list_devices()
    start = time.monotonic()
    assert device.device_temperature().soc_peak() == 45.0
    assert 0.4 <= time.monotonic() - start < 0.75


@pytest.mark.parametrize("name", ["EIO", "ENODEV", "ETIMEDOUT", "EAGAIN", "EACCES"])
def test_errno_fails_the_read_not_the_open(npu0, name):
    number = getattr(errno, name)
    set_fault(THROTTLE, f"errno {name}")
    assert timed_read(THROTTLE)[0] == number
    device, = tarvina_smi.list_devices()
    with pytest.raises(tarvina_smi.SmiError, match=os.strerror(number)):
        device.throttle_reason()
    assert device.governor_profile() == tarvina_smi.GovernorProfile.Performance


def test_a_new_fault_judges_the_reads_already_waiting(npu0):
    set_fault(THROTTLE, "block")
    reader = start_reader(THROTTLE)
    assert_waits(reader)
    set_fault(THROTTLE, "errno EIO")
    assert outcome(reader)["error"].startswith(f"[Errno {errno.EIO}]")


def test_writes_meet_the_fault_and_land_in_the_tree(npu0):
    set_fault(f"{MGMT}/npu_governor", "delay 0.4")
    device, = tarvina_smi.list_devices()
    start = time.monotonic()
    device.set_governor_profile(tarvina_smi.GovernorProfile.PowerSave)
    assert time.monotonic() - start >= 0.4
    clear_fault(f"{MGMT}/npu_governor")
    assert Path(MGMT, "npu_governor").read_text().strip() == "powersave"


# A reader that ignores SIGTERM, waiting in a read of the blocked file in its
# main thread or, having left that thread stuck there, exiting.
STUCK = """
import signal, sys, threading, time
signal.signal(signal.SIGTERM, lambda signum, frame: print("handled", flush=True))
read = lambda: open(sys.argv[1], "rb").read()
if sys.argv[2] == "exit":
    threading.Thread(target=read, daemon=True).start()
    time.sleep(0.3)
else:
    read()
"""


@pytest.mark.parametrize("how", ["killed", "exit"])
def test_a_thread_waiting_in_a_read_is_killable(npu0, how):
    set_fault(TEMP, "block")
    reader = subprocess.Popen([sys.executable, "-c", STUCK, TEMP, how], stdout=subprocess.PIPE, text=True)
    if how == "exit":
        assert reader.wait(timeout=3) == 0
    else:
        assert_waits(reader)
        reader.send_signal(signal.SIGTERM)
        assert_waits(reader)  # as in a driver's killable wait: no handler runs
        reader.kill()
        assert reader.wait(timeout=3) == -signal.SIGKILL
        assert reader.stdout.read() == ""
    assert list_faults() == {TEMP: "block"}


@pytest.mark.parametrize("path, message", [
    (f"{HWMON}/temp9_input", "No such file or directory"),
    (HWMON, "not a regular file"),
    ("/dev/zelk/npu0", "not a regular file"),
    ("/dev/stdin", "leads out of the machine"),
    ("/proc/self/status", "not a file of the machine's /sys or /dev"),
    ("sys/bus/pci/drivers_probe", "not a file of the machine's /sys or /dev"),
])
def test_a_fault_goes_only_on_a_file_of_the_machine(npu0, path, message):
    with pytest.raises(ValueError, match=message):
        set_fault(path, "block")


@pytest.mark.parametrize("fault, message", [
    ("blok", "is no fault"),
    ("delay", "is no fault"),
    ("block 1 2", "is no fault"),
    ("delay -1", "above 0"),
    ("delay nan", "above 0"),
    ("errno EBOGUS", "unknown error name"),
    ("errno errorcode", "unknown error name"),
])
def test_a_fault_is_written_as_documented(npu0, fault, message):
    with pytest.raises(ValueError, match=message):
        set_fault(TEMP, fault)
    with pytest.raises(ValueError, match=message):
        Machine(faults={TEMP: fault})


def test_changes_to_the_tree_show_through_a_faulted_file(npu0, faults):
    machine = Machine([NPU0])
    set_fault(TEMP, "delay 0.1")
    backing = npu0 / "sys/devices/pci0000:51/0000:51:00.0/hwmon/hwmon0/temp1_input"
    backing.write_text("50000\n")
    assert timed_read(TEMP)[0] == b"50000\n"
    # As tarvina-sim run --live moves it: it cannot rename over a mount point.
    scratch = npu0 / "live"
    scratch.mkdir()
    npus = live_npus(machine, npu0)
    rng = random.Random(1)
    seen = [b"50000\n"]
    for _ in range(3):
        advance(npus, 0.5, rng, scratch)
        seen.append(timed_read(TEMP)[0])
        assert seen[-1] == backing.read_bytes()
    assert len(set(seen)) == len(seen), seen


MACHINE_FILE = f"""
[[functions]]
address = "0000:51:00.0"
npu = {{ index = 0 }}

[faults]
"{THROTTLE}" = "errno ETIMEDOUT"
"{TEMP}" = "delay 0.3"
"""


def test_machine_file_states_faults(sim, faults, tmp_path):
    (tmp_path / "machine.toml").write_text(MACHINE_FILE)
    sim(load_machine(tmp_path / "machine.toml"))
    assert timed_read(THROTTLE)[0] == errno.ETIMEDOUT
    data, seconds = timed_read(TEMP)
    assert data == b"45000\n" and 0.3 <= seconds < 0.8
    assert list_faults() == {THROTTLE: "errno ETIMEDOUT", TEMP: "delay 0.3"}


@pytest.mark.parametrize("table, message", [
    ('"/sys/x" = "slow"', "faults: 'slow' is no fault"),
    ('"sys/x" = "block"', "faults: 'sys/x' is not a file"),
    ('"/sys/x" = 2', "faults./sys/x: expected a string, got the number 2"),
])
def test_machine_file_with_bad_faults(tmp_path, table, message):
    (tmp_path / "machine.toml").write_text(f"[faults]\n{table}\n")
    with pytest.raises(MachineFileError, match=message):
        load_machine(tmp_path / "machine.toml")


def test_a_fault_on_a_missing_file_fails_the_mount(sim_namespace, faults):
    with pytest.raises(ValueError, match="temp9_input: No such file"):
        with mounted(Machine([NPU0], faults={f"{HWMON}/temp9_input": "block"})):
            pass
    assert "fuse.tarvina-sim" not in Path("/proc/self/mountinfo").read_text()


def fault_servers(root: Path) -> list[int]:
    """The fault server processes of the machine at root."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            command = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"tarvina_sim.fault_server" in command and os.fsencode(root) in command:
            found.append(int(entry.name))
    return found


def test_leaving_the_machine_releases_readers_and_leaves_nothing(sim_namespace, faults):
    with mounted(Machine([NPU0], faults={TEMP: "block"})) as root:
        reader = start_reader(TEMP)
        assert_waits(reader)
        servers = fault_servers(root)
        assert len(servers) == 1
    assert outcome(reader)["value"] == "45000\n"
    assert fault_servers(root) == [] and not Path("/proc", str(servers[0])).exists()
    assert "fuse.tarvina-sim" not in Path("/proc/self/mountinfo").read_text()
    with pytest.raises(FaultError, match="no simulated machine"):
        list_faults()
