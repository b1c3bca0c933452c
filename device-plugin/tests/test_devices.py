"""The device list the kubelet is sent: one device per accelerator, its
health as the sampling layer checks it, and the list again whenever that
changes."""

from __future__ import annotations

import os
import time
from pathlib import Path

from tarvina_sim import Machine, Npu, PciFunction, clear_fault, set_fault

UUID0 = "00000000-0000-0000-0000-0000000000a0"
UUID1 = "00000000-0000-0000-0000-0000000000a1"
UUID2 = "00000000-0000-0000-0000-0000000000a2"
INTERVAL = 1.0  # seconds between health checks in these tests


def health(devices: dict) -> dict[str, str]:
    return {id: device.health for id, device in devices.items()}


def test_the_first_list_has_every_accelerator_with_its_numa_node(sim, plugin):
    sim(Machine([
        PciFunction("0000:51:00.0", numa_node=0, npu=Npu(0, uuid=UUID0)),
        PciFunction("0000:52:00.0", numa_node=1, npu=Npu(1, uuid=UUID1)),
        PciFunction("0000:53:00.0", numa_node=-1, npu=Npu(2, uuid=UUID2)),
        PciFunction("0000:54:00.0", driver=None),  # never enumerated: never listed
    ], cpu_packages=(0, 1)))
    devices = plugin().watch().next()
    assert health(devices) == {UUID0: "Healthy", UUID1: "Healthy", UUID2: "Healthy"}
    assert [node.ID for node in devices[UUID0].topology.nodes] == [0]
    assert [node.ID for node in devices[UUID1].topology.nodes] == [1]
    assert not devices[UUID2].HasField("topology")  # no NUMA node known


def test_an_unbound_device_turns_unhealthy_within_two_intervals_and_healthy_once_bound(sim, plugin):
    sim(PciFunction("0000:51:00.0", npu=Npu(0, uuid=UUID0)), PciFunction("0000:52:00.0", npu=Npu(1, uuid=UUID1)))
    watch = plugin("--health-interval", str(INTERVAL)).watch()
    assert health(watch.next()) == {UUID0: "Healthy", UUID1: "Healthy"}
    time.sleep(2.5 * INTERVAL)
    assert watch.lists.empty()  # nothing changed: nothing sent again

    driver = "/sys/bus/pci/devices/0000:52:00.0/driver"
    bound_to = os.readlink(driver)
    os.remove(driver)
    unbound = time.monotonic()
    assert health(watch.next(timeout=2 * INTERVAL)) == {UUID0: "Healthy", UUID1: "Unhealthy"}
    assert time.monotonic() - unbound < 2 * INTERVAL

    os.symlink(bound_to, driver)
    assert health(watch.next(timeout=2 * INTERVAL)) == {UUID0: "Healthy", UUID1: "Healthy"}


def test_a_device_that_leaves_stays_listed_unhealthy_and_one_that_appears_joins(sim, plugin):
    sim(PciFunction("0000:51:00.0", npu=Npu(0, uuid=UUID0)), PciFunction("0000:52:00.0", npu=Npu(1, uuid=UUID1)))
    # Without its management node npu1 is not enumerated, not even as disabled.
    node = next(Path("/sys/class").glob("*/zelk!npu1mgmt"))
    hidden = node.with_name("hidden")
    node.rename(hidden)
    watch = plugin("--health-interval", str(INTERVAL)).watch()
    assert health(watch.next()) == {UUID0: "Healthy"}

    hidden.rename(node)
    assert health(watch.until("npu1", lambda d: UUID1 in d)) == {UUID0: "Healthy", UUID1: "Healthy"}
    node.rename(hidden)
    assert health(watch.next()) == {UUID0: "Healthy", UUID1: "Unhealthy"}
    # Still listed, however many checks pass.
    time.sleep(2.5 * INTERVAL)
    assert watch.lists.empty()
    hidden.rename(node)
    assert health(watch.next()) == {UUID0: "Healthy", UUID1: "Healthy"}


def test_a_device_whose_check_does_not_return_in_time_is_unhealthy_until_it_answers(faults, sim, plugin):
    temperature = "/sys/bus/pci/devices/0000:51:00.0/hwmon/hwmon0/temp1_input"
    sim(Machine([PciFunction("0000:51:00.0", npu=Npu(0, uuid=UUID0)), PciFunction("0000:52:00.0", npu=Npu(1, uuid=UUID1))],
                faults={temperature: "block"}))
    started = plugin("--health-interval", str(INTERVAL))
    watch = started.watch()
    assert health(watch.next()) == {UUID0: "Unhealthy", UUID1: "Healthy"}
    clear_fault(temperature)
    assert health(watch.next(timeout=3 * INTERVAL)) == {UUID0: "Healthy", UUID1: "Healthy"}
    set_fault(temperature, "block")
    assert health(watch.next(timeout=3 * INTERVAL)) == {UUID0: "Unhealthy", UUID1: "Healthy"}
    clear_fault(temperature)
