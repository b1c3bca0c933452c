"""tarvina-slurm-health-check as slurmd runs it, with almost no environment:
it drains the node while a device is unhealthy and resumes it from its own
drains only."""

from __future__ import annotations

import os
import subprocess
import time

from conftest import installed
from tarvina_sim import Machine, Npu, PciFunction, clear_fault, set_fault

INTERVAL = 2  # seconds between health checks
NODE_LINE = "CPUs=32 Boards=1 SocketsPerBoard=2 CoresPerSocket=16 ThreadsPerCore=1"  # a machine's default CPUs
TWO = Machine([PciFunction("0000:51:00.0", npu=Npu(0)), PciFunction("0000:52:00.0", npu=Npu(1))])
DRIVER = "/sys/bus/pci/devices/0000:52:00.0/driver"
TEMP1 = "/sys/bus/pci/devices/0000:51:00.0/hwmon/hwmon0/temp1_input"


def start(cluster, **settings):
    gres = subprocess.run([installed("tarvina-smi"), "slurm", "gres-conf"], capture_output=True, text=True,
                          check=True).stdout
    c = cluster(f"{NODE_LINE} Gres=npu:zelk:2", gres, **settings)
    c.wait_state("IDLE")
    return c


def wait_for(c, predicate, timeout: float) -> tuple[dict[str, str], float]:
    """The node once predicate(node) holds, and how long that took."""
    started = time.monotonic()
    while True:
        node = c.node()
        if predicate(node):
            return node, time.monotonic() - started
        assert time.monotonic() - started < timeout, f"node stayed {node.get('State')}: {node.get('Reason')}"
        time.sleep(0.1)


def drained(node) -> bool:
    return "DRAIN" in node.get("State", "")


def test_drains_and_resumes_the_node(machine, cluster):
    machine(TWO)
    c = start(cluster, HealthCheckProgram=installed("tarvina-slurm-health-check"), HealthCheckInterval=str(INTERVAL))
    bound_to = os.readlink(DRIVER)
    os.remove(DRIVER)
    node, took = wait_for(c, drained, 2 * INTERVAL + 1)
    reason = c.run("scontrol", "show", "node", c.node_name).stdout
    assert "Reason=tarvina: npu1 (0000:52:00.0): driver not bound [root@" in reason
    print(f"drained after {took:.1f} s")

    os.symlink(bound_to, DRIVER)
    # A resumed node is not responding until slurmctld's next ping.
    node, took = wait_for(c, lambda node: node["State"] == "IDLE", 2 * INTERVAL + 2)
    print(f"resumed after {took:.1f} s")


def test_a_drain_of_an_operators_stays(machine, cluster):
    machine(TWO)
    c = start(cluster, HealthCheckProgram=installed("tarvina-slurm-health-check"), HealthCheckInterval=str(INTERVAL))
    assert c.run("scontrol", "update", f"NodeName={c.node_name}", "State=DRAIN", "Reason=new DIMMs").returncode == 0
    time.sleep(2 * INTERVAL + 1)
    os.remove(DRIVER)  # nor is the operator's reason replaced by the devices'
    time.sleep(2 * INTERVAL + 1)
    shown = c.run("scontrol", "show", "node", c.node_name).stdout
    assert "State=IDLE+DRAIN" in shown and "Reason=new DIMMs [root@" in shown


def test_a_stuck_device_drains_within_the_timeout(machine, cluster, faults):
    """Run by hand, as an operator would: a reading stuck in the kernel is
    unhealthy after --timeout, and the program does not wait for it."""
    machine(TWO)
    c = start(cluster)
    set_fault(TEMP1, "block")
    try:
        started = time.monotonic()
        result = c.run(installed("tarvina-slurm-health-check"), "--timeout", "1", "--node", c.node_name)
        took = time.monotonic() - started
    finally:
        clear_fault(TEMP1)
    reason = "tarvina: npu0 (0000:51:00.0): timed out after 1 s (reading temperature)"
    assert (result.returncode, result.stdout, result.stderr) == (0, f"drained {c.node_name}: {reason}\n", ""), result.stderr
    assert took < 3
    assert c.node()["State"] == "IDLE+DRAIN"
    # Healthy again: resumed, and once resumed nothing more is done.
    assert c.run(installed("tarvina-slurm-health-check"), "--node", c.node_name).stdout == f"resumed {c.node_name}\n"
    assert c.run(installed("tarvina-slurm-health-check"), "--node", c.node_name).stdout == ""


def test_a_device_gone_from_the_bus(machine, cluster):
    """An accelerator that fell off the bus is no PCI function to check: the
    node has fewer than its Gres= says."""
    machine(TWO)
    c = start(cluster)
    check = [installed("tarvina-slurm-health-check"), "--node", c.node_name]
    function = "/sys/bus/pci/devices/0000:52:00.0"
    target = os.readlink(function)
    os.remove(function)
    result = c.run(*check)
    assert (result.returncode, result.stdout) == (0, f"drained {c.node_name}: tarvina: 1 of 2 npu not found\n")
    os.symlink(target, function)
    assert c.run(*check).stdout == f"resumed {c.node_name}\n"
