"""GetPreferredAllocation: the set whose pairs are best connected, by link
type first, then peer-to-peer, then a shared NUMA node."""

from __future__ import annotations


import grpc
import pytest
from conftest import answer_bound
from tarvina_sim import Machine, Npu, PciFunction


def uuid(name: str) -> str:
    return f"00000000-0000-0000-0000-{ord(name):012x}"


def npu(name: str, address: str, bridges: tuple[str, ...], numa_node: int, p2p: bool = True) -> PciFunction:
    return PciFunction(address, bridges=bridges, numa_node=numa_node,
                       npu=Npu("ABCDEF".index(name), cores=1, uuid=uuid(name), p2p=p2p))


# Pairs under one switch are linked by a bridge: A-B (peer-to-peer, one
# NUMA node), C-D (one NUMA node, C without peer-to-peer files) and E-F
# (peer-to-peer, two NUMA nodes). Across switches the CPU sockets decide:
# Cpu on one socket (NUMA node N is package N), Interconnect between two.
SWITCHED = Machine([
    npu("A", "0000:3d:00.0", ("0000:3a:00.0", "0000:3b:00.0"), 0),
    npu("B", "0000:3e:00.0", ("0000:3a:00.0", "0000:3c:00.0"), 0),
    npu("C", "0000:5d:00.0", ("0000:5a:00.0", "0000:5b:00.0"), 1, p2p=False),
    npu("D", "0000:5e:00.0", ("0000:5a:00.0", "0000:5c:00.0"), 1),
    npu("E", "0000:7d:00.0", ("0000:7a:00.0", "0000:7b:00.0"), 0),
    npu("F", "0000:7e:00.0", ("0000:7a:00.0", "0000:7c:00.0"), 1),
])


@pytest.mark.parametrize("available, must, size, expected", [
    ("ABCDEF", "", 2, "AB"),   # three bridged pairs: peer-to-peer and the shared node decide
    ("CDEF", "", 2, "EF"),     # bridged pairs: peer-to-peer decides over the shared node
    ("ABDEF", "", 2, "AB"),    # bridged pairs with peer-to-peer: the shared node decides
    ("ABCDEF", "C", 2, "CD"),  # a bridge beats a socket, even without peer-to-peer
    ("AEF", "A", 2, "AE"),     # one socket beats the interconnect
    ("ABEF", "", 3, "ABE"),    # one bridge and two on one socket beat a bridge and two across
    ("ABCD", "AD", 2, "AD"),   # the devices that must be in are in
    ("ABCDEF", "", 6, "ABCDEF"),
])
def test_the_best_connected_set_is_preferred(sim, plugin, available, must, size, expected):
    sim(SWITCHED)
    started = plugin()
    chosen = started.prefer([uuid(n) for n in available], [uuid(n) for n in must], size)
    assert sorted(chosen) == sorted(uuid(n) for n in expected)


def test_every_container_request_gets_its_own_answer(sim, plugin):
    sim(SWITCHED)
    pb = (started := plugin()).api.pb
    request = pb.PreferredAllocationRequest(container_requests=[
        pb.ContainerPreferredAllocationRequest(available_deviceIDs=[uuid(n) for n in "CDEF"], allocation_size=2),
        pb.ContainerPreferredAllocationRequest(available_deviceIDs=[uuid(n) for n in "AEF"],
                                               must_include_deviceIDs=[uuid("A")], allocation_size=2),
    ])
    first, second = started.stub.GetPreferredAllocation(request).container_responses
    assert (sorted(first.deviceIDs), sorted(second.deviceIDs)) == \
        (sorted(map(uuid, "EF")), sorted(map(uuid, "AE")))


@pytest.mark.parametrize("available, must, size, message", [
    ("AB", "", 3, "allocation size 3 is not between the 0 devices that must be included and the 2 available"),
    ("AB", "AB", 1, "allocation size 1 is not between the 2 devices that must be included and the 2 available"),
    ("AB", "", -1, "allocation size -1 is not between the 0 devices that must be included and the 2 available"),
    ("AB", "C", 2, f'device "{uuid("C")}" must be included but is not available'),
    ("AZ", "", 1, f'unknown device "{uuid("Z")}"'),
])
def test_a_request_that_cannot_be_met_is_an_invalid_argument(sim, plugin, available, must, size, message):
    sim(SWITCHED)
    started = plugin()
    with pytest.raises(grpc.RpcError) as caught:
        started.prefer([uuid(n) for n in available], [uuid(n) for n in must], size)
    assert (caught.value.code(), caught.value.details()) == (grpc.StatusCode.INVALID_ARGUMENT, message)
    assert started.process.poll() is None


# 64 accelerators, 8 under each of 8 switches; switches 0-3 on NUMA node 0,
# 4-7 on node 1.
def big_machine() -> Machine:
    functions = []
    for switch in range(8):
        for port in range(8):
            bus = 0x10 + switch * 0x10
            functions.append(PciFunction(
                f"0000:{bus + port + 1:02x}:00.0", numa_node=switch // 4,
                bridges=(f"0000:{bus:02x}:00.0", f"0000:{bus:02x}:{port + 1:02x}.0"),
                npu=Npu(switch * 8 + port, cores=1, uuid=f"00000000-0000-0000-0000-{switch:06x}{port:06x}")))
    return Machine(functions)


def switch_of(id: str) -> int:
    return int(id[-12:-6], 16)


@pytest.mark.parametrize("must, size, switches", [
    ([], 8, 1),     # a whole switch
    ([], 16, 2),    # two switches on one socket
    ([5 * 8 + 3], 8, 1),
    ([], 32, 4),    # a whole socket
    ([1, 9], 16, 2),
])
def test_64_devices_are_answered_within_10_ms_with_whole_switches(sim, plugin, must, size, switches):
    sim(big_machine())
    started = plugin()
    devices = sorted(started.watch().next())
    assert len(devices) == 64
    timings, chosen = started.timed_prefer(devices, [devices[n] for n in must], size)
    assert min(timings) < answer_bound(), timings
    chosen = set(chosen)
    assert len(chosen) == size and {devices[n] for n in must} <= chosen
    by_switch = {switch_of(id) for id in chosen}
    assert len(by_switch) == switches
    assert len({switch // 4 for switch in by_switch}) == 1
    assert all(sum(switch_of(id) == s for id in chosen) == 8 for s in by_switch)
