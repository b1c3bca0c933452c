"""Allocate: what a container needs of the devices the kubelet gave it, as
device files or as CDI devices, and the errors of a request it cannot
answer."""

from __future__ import annotations

import grpc
import pytest
from tarvina_sim import Npu, PciFunction

UUIDS = [f"00000000-0000-0000-0000-0000000000b{n}" for n in range(3)]


def three_npus(sim):
    sim(PciFunction("0000:51:00.0", npu=Npu(0, cores=2, uuid=UUIDS[0])),
        PciFunction("0000:52:00.0", npu=Npu(1, cores=1, uuid=UUIDS[1])),
        PciFunction("0000:53:00.0", npu=Npu(2, cores=2, uuid=UUIDS[2])))


def files_of(npu: int, cores: int) -> list[str]:
    return [f"/dev/zelk/npu{npu}"] + [f"/dev/zelk/npu{npu}pe{core}" for core in range(cores)]


def test_each_container_gets_its_devices_files_and_their_names_in_request_order(sim, plugin):
    three_npus(sim)
    first, second = plugin().allocate([UUIDS[2], UUIDS[0]], [UUIDS[1]]).container_responses
    assert dict(first.envs) == {"TARVINA_VISIBLE_DEVICES": "npu2,npu0"}
    assert dict(second.envs) == {"TARVINA_VISIBLE_DEVICES": "npu1"}
    assert sorted(device.host_path for device in first.devices) == sorted(files_of(2, 2) + files_of(0, 2))
    assert sorted(device.host_path for device in second.devices) == files_of(1, 1)
    for device in [*first.devices, *second.devices]:
        assert (device.container_path, device.permissions) == (device.host_path, "rw")
    assert not first.cdi_devices and not first.mounts


def test_in_cdi_mode_a_container_gets_cdi_devices_instead_of_files(sim, plugin):
    three_npus(sim)
    container, = plugin("--cdi").allocate([UUIDS[1], UUIDS[0]]).container_responses
    assert [device.name for device in container.cdi_devices] == [f"tarvina.dev/npu={UUIDS[1]}",
                                                                 f"tarvina.dev/npu={UUIDS[0]}"]
    assert not container.devices
    assert dict(container.envs) == {"TARVINA_VISIBLE_DEVICES": "npu1,npu0"}


@pytest.mark.parametrize("containers, message", [
    ([[UUIDS[0], "no-such-device"]], 'unknown device "no-such-device"'),
    ([[UUIDS[0]], ["npu1"]], 'unknown device "npu1"'),  # a name is not an ID
    ([[]], "a container request names no device"),
])
def test_a_request_it_cannot_answer_is_an_invalid_argument(sim, plugin, containers, message):
    three_npus(sim)
    started = plugin()
    with pytest.raises(grpc.RpcError) as caught:
        started.allocate(*containers)
    assert (caught.value.code(), caught.value.details()) == (grpc.StatusCode.INVALID_ARGUMENT, message)
    assert started.process.poll() is None
