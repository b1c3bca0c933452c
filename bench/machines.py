"""Simulated machines of any size, laid out as large accelerator servers are.

Every accelerator has 8 cores, half of them occupied: on every fourth
accelerator cores 0-3 are fused for one job (a device file npu{N}pe0-3 and one
allocation of four cores' memory), on the others cores 1, 3, 5 and 7 each run
a job of their own. Devices alternate between the two device IDs and the two
sockets; some have SR-IOV functions, some report throttling.

PCI addresses: 32 accelerators per PCI domain (segment), so 255 fit in 8
domains. In each domain, pairs of accelerators alternate between sitting
directly on a root bus and behind one of four switches (root port, switch
upstream port, one downstream port per accelerator): 16 of each, and a
machine of any size is half one, half the other, so that its cost per
device compares with a larger machine's. Every machine also has one accelerator function without a
driver (for list_disabled_devices and enable) and one function of another
vendor, which the library must skip.
"""

from __future__ import annotations

from tarvina_sim import DEVICE_ZELK, DEVICE_ZELK_PLUS, Machine, Npu, PciFunction

CORES = 8
PER_DOMAIN = 32
PER_SWITCH = 4

# One core's share of device memory, by device ID: what an idle core owns.
CORE_SHARE = {DEVICE_ZELK: 6_375_342_080, DEVICE_ZELK_PLUS: 9_596_567_552}


def address(index: int) -> tuple[str, tuple[str, ...]]:
    """PCI address of the index-th accelerator and the bridges above it."""
    domain, slot = divmod(index, PER_DOMAIN)
    pair, member = divmod(slot, 2)
    place = pair // 2 * 2 + member  # its number among the domain's accelerators placed alike
    if pair % 2 == 0:
        return f"{domain:04x}:{0x10 + place:02x}:00.0", ()
    switch, port = divmod(place, PER_SWITCH)
    upstream_bus = 0x40 + switch * 0x10
    bridges = (
        f"{domain:04x}:{0x30 + switch:02x}:00.0",  # root port
        f"{domain:04x}:{upstream_bus:02x}:00.0",  # switch upstream port
        f"{domain:04x}:{upstream_bus + 1:02x}:{port:02x}.0",  # downstream port
    )
    return f"{domain:04x}:{upstream_bus + 2 + port:02x}:00.0", bridges


def npu(index: int, device_id: int) -> Npu:
    share = CORE_SHARE[device_id]
    counters = {core: (1_000_000 * (core + 1), 400_000 * core) for core in range(CORES)}
    if index % 4 == 0:
        occupied = (0, 1, 2, 3)
        memory = {core: (4 * share, share + core * 2**20) for core in occupied}
        names = (f"npu{index}", *(f"npu{index}pe{core}" for core in range(CORES)), f"npu{index}pe0-3")
    else:
        occupied = (1, 3, 5, 7)
        memory = {core: (share, 2**30 + core) for core in occupied}
        names = None  # npu{N} and one file per core
    return Npu(index, cores=CORES, occupied=occupied, memory=memory, counters=counters,
               device_files=names, governor="performance" if index % 3 else "powersave",
               throttle_mask=0x42 if index % 5 == 0 else 0, soc_peak_mc=45_000 + index * 100)


def machine(devices: int) -> Machine:
    """A machine with `devices` accelerators bound to the driver, node indices 0 to devices-1."""
    if not 1 <= devices <= 255:  # node indices are 8-bit, and 255 domains' worth is plenty
        raise ValueError(f"a machine holds 1 to 255 accelerators, not {devices}")
    functions = []
    for index in range(devices):
        where, bridges = address(index)
        device_id = DEVICE_ZELK_PLUS if index % 2 else DEVICE_ZELK
        functions.append(PciFunction(where, device_id, numa_node=index // PER_DOMAIN % 2, bridges=bridges,
                                     sriov_total_vfs=8 if index % 8 == 3 else None,
                                     npu=npu(index, device_id)))
    functions.append(PciFunction("00ff:01:00.0", DEVICE_ZELK, driver=None))
    functions.append(PciFunction("00ff:02:00.0", device_id=0x0042, vendor_id=0x1AF5, driver=None))
    return Machine(functions)
