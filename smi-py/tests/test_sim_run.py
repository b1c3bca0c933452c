"""`tarvina-sim run`: commands run inside a simulated machine, as installed."""

from __future__ import annotations

import functools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from tarvina_sim import load_machine
from tarvina_sim.machine_file import EXAMPLES

TARVINA_SIM = Path(sys.executable).parent / "tarvina-sim"

pytestmark = pytest.mark.skipif(not TARVINA_SIM.exists(),
                                reason=f"tarvina-sim is not installed beside {sys.executable}")

# Run inside a machine: prints what the library reads there as JSON.
PROBE = """
import json, os, tarvina_smi
devices = {}
for d in tarvina_smi.list_devices():
    counters = d.performance_counter()
    devices[d.device_name()] = {
        "bdf": str(d.bdf()), "serial": d.serial(), "cores": d.core_num(), "numa_node": d.numa_node(),
        "firmware": [d.firmware_version().major(), d.firmware_version().metadata()],
        "peak": d.device_temperature().soc_peak(), "governor": repr(d.governor_profile()),
        "counters": {core: [c.cycle_count(), c.task_execution_cycle()] for core, c in counters.items()},
        "link_width": d.pcie_info().link_info().link_width_status(),
    }
disabled = [str(f.bdf()) for f in tarvina_smi.list_disabled_devices()]
print(json.dumps({"uid": os.getuid(), "devices": devices, "disabled": disabled}))
"""

MACHINE_FILE = """
cpu_packages = [0, 0, 1, 1]

[[functions]]
address = "0000:5e:00.0"
device_id = 2
numa_node = 1
link_width = 8

[functions.npu]
index = 3
cores = 2
serial = "SN-FROM-FILE"
firmware_version = "2.0.1, abc1234"
soc_peak_mc = 61_250
occupied = [1]  # only an occupied core's counters are read
counters = { 1 = [0x1000, 0x400] }
attrs = { npu_governor = "powersave\\n" }

[[functions]]
address = "0000:b1:00.0"
driver = false
"""


def tarvina_sim(*args: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(TARVINA_SIM), *args], capture_output=True, text=True, timeout=60, **kwargs)


def test_command_sees_the_machine_a_file_describes(tmp_path):
    machine = tmp_path / "machine.toml"
    machine.write_text(MACHINE_FILE)
    result = tarvina_sim("run", "--machine", str(machine), "--", sys.executable, "-c", PROBE)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen["devices"] == {"npu3": {
        "bdf": "0000:5e:00.0", "serial": "SN-FROM-FILE", "cores": 2, "numa_node": 1,
        "firmware": [2, "abc1234"], "peak": 61.25, "governor": "GovernorProfile.PowerSave",
        "counters": {"0": [0, 0], "1": [0x1000, 0x400]}, "link_width": 8,
    }}
    assert seen["disabled"] == ["0000:b1:00.0"]


@pytest.mark.parametrize("example", sorted(EXAMPLES.glob("*.toml")), ids=lambda path: path.name)
def test_shipped_examples_load_and_mount(sim, example):
    import tarvina_smi
    sim(load_machine(example))
    assert tarvina_smi.list_devices()


@pytest.mark.parametrize("command, status, stdout", [
    (["sh", "-c", "echo inside; exit 0"], 0, "inside\n"),
    (["sh", "-c", "exit 7"], 7, ""),
    (["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM, ""),
    (["sh", "-c", "kill -KILL $$"], 128 + signal.SIGKILL, ""),
    (["tarvina-no-such-command"], 127, ""),
    ([os.devnull], 126, ""),  # exists, cannot be executed
])
def test_exit_status_is_the_commands(command, status, stdout):
    result = tarvina_sim("run", "--", *command)
    assert (result.returncode, result.stdout) == (status, stdout), result.stderr


def test_termination_request_is_passed_to_the_command():
    child = subprocess.Popen(
        [str(TARVINA_SIM), "run", "--", "sh", "-c", 'trap "exit 42" TERM; echo ready; while :; do sleep 0.1; done'],
        stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        child.send_signal(signal.SIGTERM)
        assert child.wait(timeout=10) == 42
    finally:
        child.kill()
        child.wait()


# Reads npu0 twice some time apart, the metrics file of core 0 over and over
# in between, and reports what moved, whether any read saw a file half written
# and whether the file was replaced (a new inode) rather than written over.
LIVE_PROBE = """
import json, os, re, time, tarvina_smi
METRICS = "/sys/class/zelk_mgmt/zelk!npu0pe0/metrics"
npu0 = next(d for d in tarvina_smi.list_devices() if d.device_name() == "npu0")
before, inode = npu0.performance_counter(), os.stat(METRICS).st_ino
whole = re.compile(rb"CycleCount: 0x[0-9a-f]+\\nTaskCycleCount: 0x[0-9a-f]+\\n")
peaks, reads, torn = set(), 0, 0
end = time.monotonic() + 1.6
while time.monotonic() < end:
    for _ in range(100):  # as fast as can be, to catch a write in progress
        with open(METRICS, "rb") as f:
            torn += not whole.fullmatch(f.read())
    reads += 100
    peaks.add(npu0.device_temperature().soc_peak())
after = npu0.performance_counter()
print(json.dumps({
    "cycles": after[0].cycle_count() - before[0].cycle_count(),
    "busy": after[0].utilization_since(before[0]),
    "peaks": len(peaks), "reads": reads, "torn": torn, "replaced": os.stat(METRICS).st_ino != inode}))
"""


@pytest.mark.parametrize("live", [False, True])
def test_live_machine_moves_while_the_command_runs(live):
    result = tarvina_sim("run", *(["--live"] if live else []), "--", sys.executable, "-c", LIVE_PROBE)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    assert seen["torn"] == 0 and seen["reads"] > 100
    if not live:
        assert (seen["cycles"], seen["peaks"], seen["replaced"]) == (0, 1, False)
        return
    # A core clocked at 1 GHz for well over a second, and in use.
    assert seen["cycles"] >= 10**9
    assert 0.5 < seen["busy"] <= 1
    assert seen["peaks"] > 1 and seen["replaced"]


@pytest.mark.parametrize("content, message", [
    ("[[functions]\n", "not valid TOML"),
    ('[[functions]]\naddress = "0000:51:00.0"\ncolour = "red"\n',
     "functions[0].colour: no such field of PciFunction"),
    ("[[functions]]\ndevice_id = 1\n", "functions[0].address: missing"),
    ('[[functions]]\naddress = "51:00.0"\n', "functions[0]: PCI address must look like 0000:51:00.0"),
    ('[[functions]]\naddress = "0000:51:00.0"\n[functions.npu]\ncores = "8"\n',
     "functions[0].npu.cores: expected an integer, got the string '8'"),
    ('[[functions]]\naddress = "0000:51:00.0"\n[functions.npu]\nalive = 1\n',
     "functions[0].npu.alive: expected true or false, got the number 1"),
    ('[[functions]]\naddress = "0000:51:00.0"\n[functions.npu]\ncounters = { 0 = [1] }\n',
     "functions[0].npu.counters.0: expected 2 items, got 1"),
    ('[[functions]]\naddress = "0000:51:00.0"\n[functions.npu]\ncounters = { first = [1, 2] }\n',
     "functions[0].npu.counters.first: the key must be a core number"),
    ('[[functions]]\naddress = "0000:51:00.0"\nnpu = { cores = 2, occupied = [2] }\n',
     "functions[0].npu: npu0 has 2 cores, no core 2"),
    ('cpu_packages = 0\n', "cpu_packages: expected an array, got the number 0"),
    # Found only as the tree is laid out.
    ('[[functions]]\naddress = "0000:51:00.0"\n[[functions]]\naddress = "0000:51:00.0"\n',
     "PCI function 0000:51:00.0 is listed twice"),
    (None, "cannot read"),
])
def test_bad_machine_file_fails_with_one_line(tmp_path, content, message):
    machine = tmp_path / "machine.toml"
    if content is not None:
        machine.write_text(content)
    result = tarvina_sim("run", "--machine", str(machine), "--", "echo", "ran")
    assert (result.returncode, result.stdout) == (2, "")
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("tarvina-sim: ") and str(machine) in result.stderr
    assert message in result.stderr


def as_nobody(command: list[str]) -> list[str]:
    """The command run as user nobody (as it is, when we are not root)."""
    if os.geteuid() != 0:
        return command
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]


@pytest.fixture
def unprivileged():
    """as_nobody, once user nobody can run this venv's interpreter and import the module."""
    check = subprocess.run(as_nobody([sys.executable, "-c", "import tarvina_smi, tarvina_sim"]),
                           capture_output=True, text=True, cwd="/")
    if check.returncode != 0:
        pytest.skip(f"user nobody cannot use {sys.executable}: {check.stderr.strip()}")
    return as_nobody


@functools.cache
def user_namespaces_allowed() -> bool:
    """Whether as_nobody's user may create a user namespace here: a container's
    seccomp profile, a sysctl or AppArmor may refuse it."""
    attempt = "import ctypes, sys; sys.exit(ctypes.CDLL(None).unshare(0x10000000))"  # CLONE_NEWUSER
    return subprocess.run(as_nobody([sys.executable, "-c", attempt]), cwd="/").returncode == 0


def assert_refused(result: subprocess.CompletedProcess) -> None:
    """tarvina-sim's answer where it finds no namespace to mount the machine in."""
    assert (result.returncode, result.stdout) == (125, ""), result.stderr
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("tarvina-sim: ")
    assert "cannot create a user namespace as an unprivileged user" in result.stderr


def test_unprivileged_user_runs_a_machine(unprivileged):
    script = f"""
{PROBE}
npu0 = tarvina_smi.list_devices()[0]
npu0.set_power_limit(250_000)
print(open("/sys/kernel/debug/zelk/mgmt0/power_limit_mw").read().strip())
print(open("/dev/zero", "rb").read(4).hex())
"""
    result = subprocess.run(unprivileged([str(TARVINA_SIM), "run", "--", sys.executable, "-c", script]),
                            capture_output=True, text=True, timeout=60, cwd="/")
    if not user_namespaces_allowed():
        assert_refused(result)
        return
    assert result.returncode == 0, result.stderr
    probe, limit, zeros = result.stdout.splitlines()
    seen = json.loads(probe)
    assert seen["uid"] != 0 and sorted(seen["devices"]) == ["npu0", "npu1"]
    assert (limit, zeros) == ("250000", "00000000")


def test_threads_started_before_entering_are_named(unprivileged):
    # A user namespace cannot be entered by a process that runs threads.
    script = """
import sys, threading, time
threading.Thread(target=time.sleep, args=(5,), daemon=True).start()
from tarvina_sim.__main__ import main
sys.exit(main(["run", "--", "true"]))
"""
    result = subprocess.run(unprivileged([sys.executable, "-c", script]),
                            capture_output=True, text=True, timeout=60, cwd="/")
    assert_refused(result)
    # A refusal of user namespaces altogether may come before the kernel
    # looks at the threads, and is named instead.
    if user_namespaces_allowed():
        assert "runs threads" in result.stderr, result.stderr


FAULTED_MACHINE = """
[[functions]]
address = "0000:51:00.0"
npu = { index = 0 }

[faults]
"/sys/bus/pci/devices/0000:51:00.0/hwmon/hwmon0/temp1_input" = "block"
"""


@pytest.fixture
def readable_by_all():
    """readable_by_all(text): a file of that text that any user may read."""
    directory = Path(tempfile.mkdtemp(prefix="tarvina-sim-test-"))
    directory.chmod(0o755)

    def write(text: str) -> str:
        path = directory / "machine.toml"
        path.write_text(text)
        path.chmod(0o644)
        return str(path)
    yield write
    shutil.rmtree(directory)


def test_faults_where_fuse_is_refused(unprivileged, readable_by_all):
    # Here /dev/fuse is root's alone: a machine with faults is not run
    # without them, one without runs and refuses them while it runs.
    machine = readable_by_all(FAULTED_MACHINE)
    with_faults = subprocess.run(unprivileged([str(TARVINA_SIM), "run", "--machine", machine, "--", "echo", "ran"]),
                                 capture_output=True, text=True, timeout=60, cwd="/")
    set_later = subprocess.run(
        unprivileged([str(TARVINA_SIM), "run", "--", "sh", "-c",
                      f"{TARVINA_SIM} fault set /sys/bus/pci/drivers_probe block; echo status $?"]),
        capture_output=True, text=True, timeout=60, cwd="/")
    if not user_namespaces_allowed():
        assert_refused(with_faults)
        assert_refused(set_later)
        return
    if with_faults.returncode == 0:
        pytest.skip("user nobody may use FUSE here")
    assert (with_faults.returncode, with_faults.stdout) == (124, ""), with_faults.stderr
    assert with_faults.stderr == (f"tarvina-sim: {machine}: its faults cannot be served: "
                                  "FUSE is not available: cannot open /dev/fuse: Permission denied\n")
    assert (set_later.returncode, set_later.stdout) == (0, "status 124\n")
    assert set_later.stderr == "tarvina-sim: FUSE is not available: cannot open /dev/fuse: Permission denied\n"
