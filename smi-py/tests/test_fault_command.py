"""`tarvina-sim fault`: the faults of a running `tarvina-sim run` changed from
another shell and from inside it, as installed."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

TARVINA_SIM = Path(sys.executable).parent / "tarvina-sim"

pytestmark = pytest.mark.skipif(not TARVINA_SIM.exists(),
                                reason=f"tarvina-sim is not installed beside {sys.executable}")

TEMP = "/sys/bus/pci/devices/0000:51:00.0/hwmon/hwmon0/temp1_input"
THROTTLE = "/sys/class/zelk_mgmt/zelk!npu0mgmt/throttle_reason"

MACHINE_FILE = f"""
[[functions]]
address = "0000:51:00.0"
npu = {{ index = 0 }}

[faults]
"{THROTTLE}" = "errno EIO"
"""

# Inside the machine: waits for a line, then reads the temperature through
# the module and says how long that took.
PROBE = """
import json, sys, time, tarvina_smi
device, = tarvina_smi.list_devices()
print("ready", flush=True)
sys.stdin.readline()
start = time.monotonic()
peak = device.device_temperature().soc_peak()
print(json.dumps({"peak": peak, "seconds": time.monotonic() - start}))
"""


@pytest.fixture
def machine(tmp_path, faults) -> str:
    path = tmp_path / "machine.toml"
    path.write_text(MACHINE_FILE)
    return str(path)


@pytest.fixture
def environment(tmp_path) -> dict[str, str]:
    """Runs of this test's own, apart from any other run of this user's."""
    (tmp_path / "runs").mkdir()
    return {**{k: v for k, v in os.environ.items() if k != "TARVINA_SIM_FAULTS"}, "TMPDIR": str(tmp_path / "runs")}


def fault(*args: str, env: dict[str, str]) -> subprocess.CompletedProcess:
    return subprocess.run([str(TARVINA_SIM), "fault", *args], capture_output=True, text=True, timeout=30, env=env)


def test_faults_set_and_cleared_from_another_shell(machine, environment):
    run = subprocess.Popen([str(TARVINA_SIM), "run", "--machine", machine, "--", sys.executable, "-c", PROBE],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment)
    try:
        assert run.stdout.readline() == "ready\n"
        assert fault("set", "--pid", str(run.pid), TEMP, "block", env=environment).returncode == 0
        run.stdin.write("go\n")
        run.stdin.flush()
        with pytest.raises(subprocess.TimeoutExpired):
            run.wait(timeout=0.5)
        # The only run of the user is found without its process ID.
        listed = fault("list", env=environment)
        assert listed.stdout == f"{THROTTLE}\terrno EIO\n{TEMP}\tblock\n", listed.stderr
        assert fault("clear", "--pid", str(run.pid), TEMP, env=environment).returncode == 0
        stdout, _ = run.communicate(timeout=10)
    finally:
        run.kill()
        run.wait()
    assert run.returncode == 0
    seen = json.loads(stdout)
    assert seen["peak"] == 45.0 and seen["seconds"] >= 0.5
    # Nothing is left of the run: its socket, its fault server.
    assert list(Path(environment["TMPDIR"]).glob("*/*")) == []
    servers = [entry for entry in Path("/proc").glob("[0-9]*")
               if environment["TMPDIR"].encode() in _command_line(entry)]
    assert servers == []


def _command_line(process: Path) -> bytes:
    try:
        return (process / "cmdline").read_bytes()
    except OSError:
        return b""


def test_faults_set_and_cleared_from_inside(machine, environment):
    script = f"""
sim={TARVINA_SIM}
$sim fault set {TEMP} errno ETIMEDOUT
cat {TEMP}
echo "cat: $?"
$sim fault clear '{THROTTLE}'
cat '{THROTTLE}'
$sim fault list
"""
    start = time.monotonic()
    result = subprocess.run([str(TARVINA_SIM), "run", "--machine", machine, "--", "sh", "-c", script],
                            capture_output=True, text=True, timeout=30, env=environment)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"cat: 1\n0x00000000\n{TEMP}\terrno ETIMEDOUT\n"
    assert "Connection timed out" in result.stderr
    assert time.monotonic() - start < 10


@pytest.mark.parametrize("args, status, message", [
    (["set", TEMP, "block"], 1, "no tarvina-sim run is running"),
    (["set", "--pid", "1", TEMP, "block"], 1, "no tarvina-sim run with process ID 1"),
    (["clear", TEMP], 1, "no tarvina-sim run is running"),
    (["set", TEMP, "blok"], 2, "'blok' is no fault"),
    (["set", TEMP, "errno", "EBOGUS"], 2, "unknown error name 'EBOGUS'"),
])
def test_fault_fails_with_one_line(environment, args, status, message):
    result = fault(*args, env=environment)
    assert (result.returncode, result.stdout) == (status, "")
    assert result.stderr.startswith("tarvina-sim: ") and len(result.stderr.splitlines()) == 1
    assert message in result.stderr


def test_fault_on_a_file_the_machine_lacks(machine, environment):
    result = subprocess.run(
        [str(TARVINA_SIM), "run", "--machine", machine, "--",
         str(TARVINA_SIM), "fault", "set", "/sys/bus/pci/devices/0000:51:00.0/nothing", "block"],
        capture_output=True, text=True, timeout=30, env=environment)
    assert result.returncode == 2
    assert result.stderr == ("tarvina-sim: /sys/bus/pci/devices/0000:51:00.0/nothing: "
                             "No such file or directory\n")
