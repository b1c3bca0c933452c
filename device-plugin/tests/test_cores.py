"""--granularity core: one plugin device per accessible core of each
accelerator, healthy as the accelerator is."""

from __future__ import annotations

import os

import pytest

from tarvina_sim import Npu, PciFunction

UUID0 = "00000000-0000-0000-0000-0000000000c0"
UUID1 = "00000000-0000-0000-0000-0000000000c1"


def two_npus(sim, **npu1):
    sim(PciFunction("0000:51:00.0", numa_node=0, npu=Npu(0, cores=2, uuid=UUID0)),
        PciFunction("0000:52:00.0", numa_node=1, npu=Npu(1, cores=3, uuid=UUID1, **npu1)))


def test_each_accessible_core_is_a_device_of_its_own_resource(sim, plugin):
    # npu1pe1 has no device file: the core is not accessible, and npu1 is
    # unhealthy for the missing file.
    two_npus(sim, device_files=("npu1", "npu1pe0", "npu1pe2"))
    started = plugin("--granularity", "core")
    assert (started.registered.resource_name, started.registered.endpoint) == \
        ("tarvina.dev/npu-core", "tarvina-npu-core.sock")
    devices = started.watch().next()
    assert {id: d.health for id, d in devices.items()} == {
        f"{UUID0}-pe0": "Healthy", f"{UUID0}-pe1": "Healthy",
        f"{UUID1}-pe0": "Unhealthy", f"{UUID1}-pe2": "Unhealthy"}
    assert {id: [n.ID for n in d.topology.nodes] for id, d in devices.items()} == {
        f"{UUID0}-pe0": [0], f"{UUID0}-pe1": [0], f"{UUID1}-pe0": [1], f"{UUID1}-pe2": [1]}


@pytest.mark.parametrize("args, files, cdi", [
    ((), ["/dev/zelk/npu1pe2", "/dev/zelk/npu0pe0"], []),
    (("--cdi",), [], [f"tarvina.dev/npu-core={UUID1}-pe2", f"tarvina.dev/npu-core={UUID0}-pe0"]),
])
def test_a_core_gets_its_own_file_and_its_name(sim, plugin, args, files, cdi):
    two_npus(sim)
    started = plugin("--granularity", "core", *args)
    container, = started.allocate([f"{UUID1}-pe2", f"{UUID0}-pe0"]).container_responses
    assert dict(container.envs) == {"TARVINA_VISIBLE_DEVICES": "npu1pe2,npu0pe0"}
    assert [d.host_path for d in container.devices] == files
    assert [d.name for d in container.cdi_devices] == cdi


def test_cores_of_one_accelerator_are_preferred_together(sim, plugin):
    two_npus(sim)
    started = plugin("--granularity", "core")
    every = sorted(started.watch().next())
    assert sorted(started.prefer(every, [f"{UUID1}-pe1"], 3)) == [f"{UUID1}-pe{k}" for k in range(3)]
    assert sorted(started.prefer(every, [], 2)) == [f"{UUID0}-pe0", f"{UUID0}-pe1"]


def test_the_cores_of_an_unbound_accelerator_turn_unhealthy(sim, plugin):
    two_npus(sim)
    watch = plugin("--granularity", "core", "--health-interval", "0.5").watch()
    assert {d.health for d in watch.next().values()} == {"Healthy"}
    os.remove("/sys/bus/pci/devices/0000:51:00.0/driver")
    devices = watch.next(timeout=5)
    assert {id: d.health for id, d in devices.items() if d.health == "Unhealthy"} == {
        f"{UUID0}-pe0": "Unhealthy", f"{UUID0}-pe1": "Unhealthy"}
