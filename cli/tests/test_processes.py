"""processes: who holds the device files open, read from /proc."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from tarvina_sim import Machine, Npu, PciFunction

# Holds a device file open (with O_PATH: nothing drives a simulated node)
# until its stdin closes.
HOLDER = """
import os, sys
fds = [os.open(path, os.O_PATH) for path in sys.argv[1:]]
print("ready", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def holder():
    """holder(*paths): a child process holding the paths open; closed at teardown."""
    children = []

    def start(*paths: str) -> subprocess.Popen:
        child = subprocess.Popen([sys.executable, "-c", HOLDER, *paths], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        children.append(child)
        assert child.stdout.readline() == "ready\n"
        return child
    yield start
    for child in children:
        child.stdin.close()
        child.wait(timeout=5)


def test_processes_lists_holders_of_device_files(sim, smi, holder):
    sim(Machine([PciFunction("0000:51:00.0", npu=Npu(0)), PciFunction("0000:3b:00.0", npu=Npu(1))]))
    child = holder("/dev/zelk/npu1pe3", "/dev/zelk/npu1dmar", "/dev/null")
    doc = json.loads(smi("--json", "processes").stdout)
    assert doc["uninspected_processes"] == 0
    mine, = [p for p in doc["processes"] if p["pid"] == child.pid]
    assert mine["device_files"] == ["/dev/zelk/npu1dmar", "/dev/zelk/npu1pe3"]
    assert mine["devices"] == [{"index": 1, "name": "npu1", "bdf": "0000:3b:00.0"}]
    assert mine["user"] == "root" and mine["command"].startswith(sys.executable)
    text = smi("processes").stdout
    assert f"{child.pid}  root  1 npu1 0000:3b:00.0  /dev/zelk/npu1dmar /dev/zelk/npu1pe3" in text


def test_processes_says_so_when_none_hold_a_file(sim, smi):
    sim(PciFunction("0000:51:00.0", npu=Npu(0)))
    assert smi("processes").stdout == "No process holds an accelerator device file open.\n"


def test_processes_says_what_another_user_cannot_see(sim, command, holder):
    sim(PciFunction("0000:51:00.0", npu=Npu(0)))
    holder("/dev/zelk/npu0")
    done = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", command,
                           "processes"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "No process holds an accelerator device file open."
    assert lines[1].endswith("of other users could not be inspected; run as root to see them.")
