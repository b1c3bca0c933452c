"""--granularity core: one plugin device per accessible core of each
accelerator, healthy as the accelerator is."""

from __future__ import annotations

import os

import pytest

from conftest import answer_bound, wait_for
from tarvina_sim import Npu, PciFunction

UUID0 = "00000000-0000-0000-0000-0000000000c0"
UUID1 = "00000000-0000-0000-0000-0000000000c1"
UUID = {"A": UUID0, "B": UUID1, "C": "00000000-0000-0000-0000-0000000000c2"}


def core_ids(text: str) -> list[str]:
    """The IDs of "A0-3 B1": cores 0-3 of A and core 1 of B, in that order."""
    ids = []
    for part in text.split():
        first, _, last = part[1:].partition("-")
        ids += [f"{UUID[part[0]]}-pe{k}" for k in range(int(first), int(last or first) + 1)]
    return ids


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


def test_a_core_gets_its_own_file_and_its_name(sim, plugin):
    two_npus(sim)
    started = plugin("--granularity", "core")
    container, = started.allocate([f"{UUID1}-pe2", f"{UUID0}-pe0"]).container_responses
    assert dict(container.envs) == {"TARVINA_VISIBLE_DEVICES": "npu1pe2,npu0pe0"}
    assert [d.host_path for d in container.devices] == ["/dev/zelk/npu1pe2", "/dev/zelk/npu0pe0"]
    assert list(container.cdi_devices) == []


# A (npu0) has four cores, fused as 0-1, 2-3 and 0-3; B (npu1) two,
# unfused. A container gets its cores' files, every fused range whose cores
# it all holds, and an accelerator's own file only when it holds every
# core: that file reaches all of them, the other containers' cores too.
@pytest.mark.parametrize("cores, shared", [
    ("A0", []),
    ("A1 A0", ["npu0pe0-1"]),
    ("A1 A2", []),
    ("A0 A1 A2", ["npu0pe0-1"]),
    ("A3 A1 A2 A0", ["npu0", "npu0pe0-1", "npu0pe2-3", "npu0pe0-3"]),
    ("B0 A2 A3", ["npu0pe2-3"]),
    ("B1 B0", ["npu1"]),
])
def test_a_container_gets_the_fused_files_its_cores_fill(sim, plugin, cores, shared):
    sim(PciFunction("0000:51:00.0", numa_node=0, npu=Npu(0, cores=4, uuid=UUID0, device_files=(
            "npu0", "npu0pe0", "npu0pe1", "npu0pe2", "npu0pe3", "npu0pe0-1", "npu0pe2-3", "npu0pe0-3"))),
        PciFunction("0000:52:00.0", numa_node=0, npu=Npu(1, cores=2, uuid=UUID1)))
    started = plugin("--granularity", "core")
    container, = started.allocate(core_ids(cores)).container_responses
    own = [f"/dev/zelk/npu{'AB'.index(c[0])}pe{c[1]}" for c in cores.split()]
    paths = [d.host_path for d in container.devices]
    assert paths[:len(own)] == own
    assert sorted(paths[len(own):]) == sorted(f"/dev/zelk/{name}" for name in shared)
    assert {d.permissions for d in container.devices} == {"rw"}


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


# A (8 cores, 0-3 fused) and B (2 cores) under one switch on NUMA node 0;
# C (2 cores) under another, on node 1: across the CPU sockets from both.
@pytest.mark.parametrize("available, must, size, expected", [
    ("A0-7", "", 4, "A0-3"),              # a fused group whole
    ("A0-7", "A4", 4, "A4-7"),            # contiguous, and no group broken (A1-4 would leave A0 alone)
    ("A1 A3 A4 A6", "A4", 2, "A3-4"),     # a contiguous pair
    ("A0 A2 A4-6", "", 3, "A4-6"),        # contiguous beats two cores of one group
    ("A7 C0-1", "", 2, "C0-1"),           # one accelerator beats two
    ("A6-7 B0-1 C0-1", "C0", 2, "C0-1"),
    ("A7 B0-1 C0-1", "", 3, "A7 B0-1"),   # beyond one accelerator, the bridged pair
    ("A7 B0-1 C0-1", "A7", 5, "A7 B0-1 C0-1"),
])
def test_cores_are_preferred_together_contiguous_and_best_connected(sim, plugin, available, must, size, expected):
    sim(PciFunction("0000:3d:00.0", bridges=("0000:3a:00.0", "0000:3b:00.0"), numa_node=0,
                    npu=Npu(0, cores=8, uuid=UUID0, device_files=(
                        "npu0", *(f"npu0pe{k}" for k in range(8)), "npu0pe0-3"))),
        PciFunction("0000:3e:00.0", bridges=("0000:3a:00.0", "0000:3c:00.0"), numa_node=0,
                    npu=Npu(1, cores=2, uuid=UUID1)),
        PciFunction("0000:7d:00.0", bridges=("0000:7a:00.0", "0000:7b:00.0"), numa_node=1,
                    npu=Npu(2, cores=2, uuid=UUID["C"])))
    started = plugin("--granularity", "core")
    assert sorted(started.prefer(core_ids(available), core_ids(must), size)) == sorted(core_ids(expected))


# 64 accelerators of two cores, 8 under each of 8 switches; switches 0-3 on
# NUMA node 0, 4-7 on node 1.
@pytest.mark.parametrize("must, size, accelerators", [
    ([], 2, 1),
    ([], 16, 8),     # a whole switch
    ([77], 3, 2),    # an accelerator whole, and one core beside it
    ([], 64, 32),    # a whole socket
])
def test_128_cores_are_answered_within_10_ms_with_whole_accelerators(sim, plugin, must, size, accelerators):
    functions = []
    for switch in range(8):
        bus = 0x10 + switch * 0x10
        for port in range(8):
            functions.append(PciFunction(
                f"0000:{bus + port + 1:02x}:00.0", numa_node=switch // 4,
                bridges=(f"0000:{bus:02x}:00.0", f"0000:{bus:02x}:{port + 1:02x}.0"),
                npu=Npu(switch * 8 + port, cores=2, uuid=f"00000000-0000-0000-0000-{switch:06x}{port:06x}")))
    sim(*functions)
    started = plugin("--granularity", "core")
    cores = sorted(started.watch().next())
    assert len(cores) == 128
    timings, chosen = started.timed_prefer(cores, [cores[n] for n in must], size)
    assert min(timings) < answer_bound(), timings
    chosen = set(chosen)
    assert len(chosen) == size and {cores[n] for n in must} <= chosen
    on = {id[:-4] for id in chosen}  # the accelerators' UUIDs
    assert len(on) == accelerators
    assert len({id[-12:-6] for id in on}) == -(-accelerators // 8)  # as few switches as hold them


def test_cores_fused_anew_are_preferred_anew(sim, plugin):
    sim(PciFunction("0000:51:00.0", numa_node=0, npu=Npu(0, cores=8, uuid=UUID0, device_files=(
        "npu0", *(f"npu0pe{k}" for k in range(8)), "npu0pe4-7"))))
    started = plugin("--granularity", "core", "--health-interval", "0.5")
    every = core_ids("A0-7")
    assert sorted(started.prefer(every, core_ids("A4"), 4)) == core_ids("A4-7")
    os.rename("/dev/zelk/npu0pe4-7", "/dev/zelk/npu0pe2-5")  # a device node still
    wait_for("cores 2-5 preferred", lambda: sorted(started.prefer(every, core_ids("A4"), 4)) == core_ids("A2-5"))
