"""`tarvina-smi slurm gres-conf` against what Slurm and hwloc make of the
same machine: slurmd must accept every line, and the cores must be the ones
hwloc (which slurmd asks) numbers the device's CPUs."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import installed
from tarvina_sim import Machine, Npu, PciFunction

# Two sockets of four cores of two threads, numbered as Linux numbers them:
# every core's first thread, then every core's second.
CPU_PACKAGES = ((0,) * 4 + (1,) * 4) * 2
CPU_CORES = (0, 1, 2, 3) * 4
NODE_LINE = "CPUs=16 Boards=1 SocketsPerBoard=2 CoresPerSocket=4 ThreadsPerCore=2"

# Two ZELKs on one root port of socket 0, a ZELK+ on socket 1, and a ZELK
# local to every CPU without peer-to-peer files. The addresses are not in
# the order of the names.
MACHINE = Machine([
    PciFunction("0000:5e:00.0", numa_node=1, device_id=2, npu=Npu(1)),
    PciFunction("0000:3c:00.0", bridges=("0000:3a:00.0",), npu=Npu(0)),
    PciFunction("0000:3b:00.0", bridges=("0000:3a:00.0",), npu=Npu(2)),
    PciFunction("0000:b1:00.0", numa_node=-1, npu=Npu(3, p2p=False)),
], cpu_packages=CPU_PACKAGES, cpu_cores=CPU_CORES)

# In PCI address order within each type, the types in the order of their
# first device: the order in which slurmd keeps them. Links: 7 behind one
# bridge with peer-to-peer, 5 across sockets with it, 2 on one socket
# without it, 1 across sockets without it.
GRES_CONF = """\
# This node's line in slurm.conf takes Gres=npu:zelk:3,npu:zelk_plus:1 (and GresTypes=npu)
Name=npu Type=zelk File=/dev/zelk/npu2 Cores=0-3 Links=-1,7,2,5
Name=npu Type=zelk File=/dev/zelk/npu0 Cores=0-3 Links=7,-1,2,5
Name=npu Type=zelk File=/dev/zelk/npu3 Cores=0-7 Links=2,2,-1,1
Name=npu Type=zelk_plus File=/dev/zelk/npu1 Cores=4-7 Links=5,5,1,-1
"""


def gres_conf(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([installed("tarvina-smi"), "slurm", "gres-conf", *args],
                          capture_output=True, text=True, timeout=30)


def hwloc_cores(cpus: str) -> str:
    """The logical numbers hwloc gives the cores of these CPUs ("0-3,8-11"), with
    every CPU counted, as slurmd counts them, and not only those this
    host's cgroup allows."""
    out = subprocess.run(["hwloc-calc", "--whole-system", "--physical-input", "--logical-output", "--intersect", "core",
                          *(f"pu:{cpu_range}" for cpu_range in cpus.split(","))],
                         env=dict(os.environ, HWLOC_COMPONENTS="-x86"),
                         capture_output=True, text=True, check=True).stdout.strip()
    numbers = [int(n) for n in out.split(",")]
    return f"{numbers[0]}-{numbers[-1]}" if numbers == list(range(numbers[0], numbers[-1] + 1)) else out


def test_lines_agree_with_hwloc_and_slurmd(machine, cluster):
    machine(MACHINE)
    result = gres_conf()
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == GRES_CONF
    # The cores are hwloc's, whatever the CPUs' numbering.
    assert [hwloc_cores(cpus) for cpus in ("0-3,8-11", "4-7,12-15", "0-15")] == ["0-3", "4-7", "0-7"]

    gres = re.search(r"Gres=(\S+)", result.stdout).group(1)
    c = cluster(f"{NODE_LINE} Gres={gres}", result.stdout)
    shown = c.run("slurmd", "-G", "-N", c.node_name)
    assert shown.returncode == 0, shown.stderr
    # slurmd's Index is the number in the file's name, not the line's place.
    accepted = [(m["file"], m["cores"], m["links"]) for m in re.finditer(
        r"Gres Name=npu Type=\S+ Count=1 Index=\d+ ID=\d+ File=(?P<file>\S+) Cores=(?P<cores>\S+) "
        r"CoreCnt=16 Links=(?P<links>\S+)", shown.stderr)]
    assert accepted == re.findall(r"File=(\S+) Cores=(\S+) Links=(\S+)", GRES_CONF)
    node = c.wait_state("IDLE")
    assert node["Gres"].startswith("npu:zelk:3(S:0-1),npu:zelk_plus:1(S:1)"), node["Gres"]


def test_a_device_without_its_file_is_left_out(machine):
    machine(MACHINE)
    os.remove("/dev/zelk/npu0")
    result = gres_conf()
    assert result.returncode == 0
    assert result.stderr == ("tarvina-smi: npu0: left out: io error: No such file or directory (os error 2) "
                             "(/dev/zelk/npu0)\n")
    assert result.stdout.splitlines() == [
        "# This node's line in slurm.conf takes Gres=npu:zelk:2,npu:zelk_plus:1 (and GresTypes=npu)",
        "Name=npu Type=zelk File=/dev/zelk/npu2 Cores=0-3 Links=-1,2,5",
        "Name=npu Type=zelk File=/dev/zelk/npu3 Cores=0-7 Links=2,-1,1",
        "Name=npu Type=zelk_plus File=/dev/zelk/npu1 Cores=4-7 Links=5,1,-1",
    ]


def test_no_accelerators_and_no_json(machine):
    machine(Machine())
    result = gres_conf()
    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr == "tarvina-smi: no accelerator to describe: no gres.conf lines\n"
    assert subprocess.run([installed("tarvina-smi"), "--json", "slurm", "gres-conf"],
                          capture_output=True, text=True).returncode == 2


def remove_all(name):
    def edit():
        for cpu in range(16):
            os.remove(f"/sys/devices/system/cpu/cpu{cpu}/topology/{name}")
    return edit


def take_offline():
    # As the kernel shows CPUs 0-3 offline: no topology, not in "online".
    Path("/sys/devices/system/cpu/online").write_text("4-15\n")
    for cpu in range(4):
        shutil.rmtree(f"/sys/devices/system/cpu/cpu{cpu}/topology")


@pytest.mark.parametrize("edit, cores, stderr", [
    # Kernels before core_cpus_list and die_cpus_list.
    (remove_all("core_cpus_list"), "Cores=4-7", ""),
    (remove_all("die_cpus_list"), "Cores=4-7", ""),
    (take_offline, "Cores=0-3",
     "tarvina-smi: CPUs 0-3 are offline: Cores= may not be Slurm's numbering until they are online\n"),
    (lambda: Path("/sys/devices/system/cpu/cpu5/topology/physical_package_id").write_text("x\n"), None,
     "tarvina-smi: no Cores=: parse error: invalid physical_package_id: 'x'\n"),
])
def test_cores_from_what_the_kernel_has(machine, edit, cores, stderr):
    machine(Machine([PciFunction("0000:51:00.0", numa_node=1, npu=Npu(0))], cpu_packages=CPU_PACKAGES,
                    cpu_cores=CPU_CORES))
    edit()
    result = gres_conf()
    assert (result.returncode, result.stderr) == (0, stderr)
    line = result.stdout.splitlines()[1]
    assert line == "Name=npu Type=zelk File=/dev/zelk/npu0" + (f" {cores}" if cores else "") + " Links=-1"
