"""What a simulated machine is made of: PCI functions, and the accelerator
driver's view of those it is bound to.

`PciFunction` and `Npu` state what the kernel and the driver report; fields
left out take the defaults of a healthy device. tree.py lays them out as
files, machine.py puts them together into a `Machine`.
"""


from __future__ import annotations

import re
from dataclasses import dataclass, field, replace
from pathlib import Path
from uuid import UUID, uuid5

# PCI vendor ID of the accelerator maker. It must equal VENDOR_ID in the core
# library, which skips every function of any other vendor.
VENDOR_ID = 0x1E3A

DEVICE_ZELK = 1
DEVICE_ZELK_PLUS = 2

PCI_CLASS_ACCELERATOR = 0x120000  # processing accelerator
PCI_CLASS_BRIDGE = 0x060400  # PCI-to-PCI bridge

# Bridges above an accelerator belong to the platform, not to the accelerator
# maker; any vendor other than VENDOR_ID will do.
BRIDGE_VENDOR_ID = 0x1B7E
BRIDGE_DEVICE_ID = 0x0420

# The driver's class of management devices, under sys/class and under each
# function it manages.
MGMT_CLASS = "zelk_mgmt"

# The driver's debug tree, relative to sys.
DEBUG_TREE = "kernel/debug/zelk"

# Device numbers of the driver's character devices in /dev/zelk. Each
# accelerator has a block of minors: npu{N} takes the first one, which its
# management node's `dev` names, the other device files the next ones.
NPU_MAJOR = 511
MINORS_PER_NPU = 256
MAX_NPU_INDEX = 255

# The peer-to-peer device files of an accelerator, npu{N}dmar and one
# npu{N}ch{C}r per DMA channel, have a major of their own.
P2P_MAJOR = 510
P2P_CHANNELS = 8
P2P_MINORS_PER_NPU = 16

# Physical package of each CPU unless a Machine says otherwise: two sockets
# of 16 CPUs, numbered socket by socket.
DEFAULT_CPU_PACKAGES = (0,) * 16 + (1,) * 16

# Default device UUIDs are derived from the function's address in this
# namespace, so a device keeps its UUID whatever index it is given.
_UUID_NAMESPACE = UUID("6f1d2c3a-8b4e-4d5f-9a07-2c6e1b8d3f40")

_ADDRESS = re.compile(r"([0-9a-f]{4}):([0-9a-f]{2}):([0-1][0-9a-f])\.([0-7])")


def _check_address(address: str) -> str:
    if not _ADDRESS.fullmatch(address):
        raise ValueError(f"PCI address must look like 0000:51:00.0, got {address!r}")
    return address


@dataclass
class Npu:
    """The accelerator driver's view of one PCI function it is bound to.

    Fields left None take defaults from the function, see `resolved`.
    """
    index: int = 0  # device node index N, in names like "npu0"
    cores: int = 8
    busname: str | None = None  # default: the function's address
    uuid: str | None = None  # default: derived from the function's address
    serial: str | None = None  # default: derived from the function's address
    # Names of the character devices in /dev/zelk; default "npu{N}" and
    # "npu{N}pe{K}" for every core K. An empty tuple creates none.
    device_files: tuple[str, ...] | None = None
    # Whether the peer-to-peer device files exist, see `p2p_file_names`.
    p2p: bool = True
    # What the management node reports; `attrs` can replace any of these files
    # with arbitrary content.
    alive: bool = True  # device_state: 0 when alive, 1 otherwise
    occupied: tuple[int, ...] = ()  # cores taken by a user, in pe_occupancy
    firmware_version: str = "1.7.3, 9f2c4e1"  # fw_version
    driver_version: str = "2.1.0"  # version: the driver's, the same on every node
    clock_hz: int = 1_000_000_000  # npu_clocks: every core's clock
    governor: str = "performance"  # npu_governor
    throttle_mask: int = 0  # throttle_reason, written as 0x%08x
    power_limit_mw: int = 300_000  # power_limit_mw in the node's debug directory, power1_max in hwmon
    # The hardware-monitor sensors, in the kernel's units.
    soc_peak_mc: int = 45_000  # millidegrees Celsius
    ambient_mc: int = 30_000
    power_uw: int = 75_000_000  # microwatts
    # Per-core readings by core number; cores left out read zero. The counters
    # are (CycleCount, TaskCycleCount) in "metrics", the memory (dram_capacity,
    # dram_usage) in "alloc_status", in bytes. A test advances the counters of
    # a mounted machine with `set_pe_counters`.
    counters: dict[int, tuple[int, int]] = field(default_factory=dict)
    memory: dict[int, tuple[int, int]] = field(default_factory=dict)
    # Extra or overriding files of the management node, written last and
    # verbatim (bytes allow non-UTF-8 content).
    attrs: dict[str, str | bytes] = field(default_factory=dict)
    # Files of the per-core nodes, by core number, written verbatim.
    core_attrs: dict[int, dict[str, str | bytes]] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if not 0 <= self.index <= MAX_NPU_INDEX:
            raise ValueError(f"NPU index must be 0..{MAX_NPU_INDEX}, got {self.index}")
        if self.cores < 0:
            raise ValueError(f"npu{self.index} cannot have {self.cores} cores")
        stray = sorted(core for core in (*self.core_attrs, *self.occupied, *self.counters, *self.memory)
                       if not 0 <= core < self.cores)
        if stray:
            raise ValueError(f"npu{self.index} has {self.cores} cores, no core {stray[0]}")
        if self.device_files is not None:
            if isinstance(self.device_files, str):  # ("npu0") instead of ("npu0",)
                raise TypeError("device_files takes a sequence of names, not one string")
            self.device_files = tuple(self.device_files)
            if len(set(self.device_files)) != len(self.device_files):
                raise ValueError(f"npu{self.index} lists a device file twice: {self.device_files}")
        # Minors past the block would belong to the next accelerator.
        if len(set(self.device_file_names()) - {self.name}) >= MINORS_PER_NPU:
            raise ValueError(f"npu{self.index} has more device files than its {MINORS_PER_NPU} minors")

    @property
    def name(self) -> str:
        return f"npu{self.index}"

    @property
    def mgmt_name(self) -> str:
        """Name of the management node, e.g. "zelk!npu0mgmt"."""
        return f"zelk!{self.name}mgmt"

    @property
    def debug_name(self) -> str:
        """Name of the node's directory in the driver's debug tree, e.g. "mgmt0"."""
        return f"mgmt{self.index}"

    def core_name(self, core: int) -> str:
        """Name of a core's node, e.g. "zelk!npu0pe3"."""
        return f"zelk!{self.name}pe{core}"

    def resolved(self, address: str) -> Npu:
        """A copy with every None field given its default for the function at `address`."""
        return replace(
            self,
            busname=address if self.busname is None else self.busname,
            uuid=str(uuid5(_UUID_NAMESPACE, address)) if self.uuid is None else self.uuid,
            serial=_default_serial(address) if self.serial is None else self.serial,
            device_files=self.device_file_names(),
        )

    def device_file_names(self) -> tuple[str, ...]:
        if self.device_files is not None:
            return self.device_files
        return (self.name, *(f"{self.name}pe{core}" for core in range(self.cores)))

    def p2p_file_names(self) -> tuple[str, ...]:
        """The peer-to-peer device files, "npu{N}dmar" and "npu{N}ch0r" to
        "npu{N}ch7r"; none when `p2p` is false."""
        if not self.p2p:
            return ()
        return (f"{self.name}dmar", *(f"{self.name}ch{channel}r" for channel in range(P2P_CHANNELS)))

    @property
    def device_number(self) -> tuple[int, int]:
        """(major, minor) of npu{N}, which the management node's `dev` names."""
        return NPU_MAJOR, self.index * MINORS_PER_NPU

    def device_numbers(self) -> dict[str, tuple[int, int]]:
        """(major, minor) of each device file: npu{N} has `device_number`,
        the others the minors after it, in the order listed."""
        major, first = self.device_number
        names = self.device_file_names()
        numbers = {self.name: (major, first)} if self.name in names else {}
        others = (name for name in names if name != self.name)
        numbers.update((name, (major, first + 1 + i)) for i, name in enumerate(others))
        return numbers


def _default_serial(address: str) -> str:
    """A serial number unique to the address: "SN000051000" for 0000:51:00.0."""
    return "SN" + re.sub(r"[:.]", "", address).upper()


@dataclass
class PciFunction:
    address: str  # full form "0000:51:00.0"
    device_id: int = DEVICE_ZELK  # other values allowed, to test rejection
    vendor_id: int = VENDOR_ID
    driver: str | None = "zelk"  # bound driver; None = no "driver" link
    numa_node: int | str = 0
    # The CPUs that "local_cpus" names. Default: those in the package whose
    # number is numa_node (one NUMA node per socket), or every CPU when no
    # package has that number. attrs["local_cpus"] replaces the file itself.
    local_cpus: tuple[int, ...] | None = None
    bridges: tuple[str, ...] = ()  # PCI bridges above the function, root port first
    # The PCIe link as the kernel writes it: speeds with their unit, widths in
    # lanes (a str width is written as it is).
    link_speed: str = "16.0 GT/s PCIe"  # current_link_speed
    link_width: int | str = 16  # current_link_width
    max_link_speed: str = "16.0 GT/s PCIe"
    max_link_width: int | str = 16
    # SR-IOV virtual functions the function supports; None for a function
    # without the capability, which has no sriov_* files at all.
    sriov_total_vfs: int | None = None
    sriov_enabled_vfs: int = 0  # of those, how many are enabled (sriov_numvfs)
    # Extra or overriding attribute files, written last and verbatim
    # (bytes allow non-UTF-8 content).
    attrs: dict[str, str | bytes] = field(default_factory=dict)
    npu: Npu | None = None  # None: the driver published nothing for this function

    def __post_init__(self) -> None:
        _check_address(self.address)
        self.bridges = tuple(_check_address(b) for b in self.bridges)

    @property
    def root_complex(self) -> str:
        """Name of the root-complex directory under sys/devices, e.g. "pci0000:51"."""
        domain = self.address[:4]
        bus = (self.bridges[0] if self.bridges else self.address)[5:7]
        return f"pci{domain}:{bus}"

    def device_path(self) -> Path:
        """The function's directory relative to sys/devices."""
        return Path(self.root_complex, *self.bridges, self.address)


