"""The writer of a simulated machine's tree: root/sys and root/dev laid out
the way the Linux kernel presents them, so the library can be run against it
once the tree is mounted over /sys and /dev (see mount.py). A function given
an `Npu` also gets what the accelerator driver publishes for it: management
and per-core class devices and the nodes in /dev/zelk.

The machine's CPUs, each a thread of a core in a physical package, appear
under sys/devices/system/cpu with the topology files that tools such as hwloc
read, each package is a NUMA node under sys/devices/system/node, and every PCI
function has a "local_cpus" mask of the CPUs close to it
(`PciFunction.local_cpus`).

Nothing in the tree reacts to a write. "bus/pci/drivers_probe" and each
driver's "bind" and "unbind" are plain files that keep the last text written
to them, so a test reads back what the library wrote, and a function keeps
its "driver" link, or its lack of one, whatever was written. A test plays the
kernel by changing the tree itself: before a call (remove the function's
"driver" link, or the driver's directory, to have it unbound) or after it
(read what was written, then bind or unbind). A bind that has to happen
during the write itself can be had by pointing both drivers_probe and the
function's "driver" link at one missing file: the write creates the file,
and from then on the link resolves.
"""

from __future__ import annotations

import errno
import os
import stat
from collections.abc import Sequence
from pathlib import Path

from .model import (
    BRIDGE_DEVICE_ID,
    BRIDGE_VENDOR_ID,
    DEBUG_TREE,
    MGMT_CLASS,
    P2P_MAJOR,
    P2P_MINORS_PER_NPU,
    PCI_CLASS_ACCELERATOR,
    PCI_CLASS_BRIDGE,
    Npu,
    PciFunction,
)
from .namespace import in_user_namespace, stand_in_char_device


def write_tree(root: Path, functions: Sequence[PciFunction], drivers: Sequence[str],
               cpu_packages: Sequence[int], cpu_cores: Sequence[int]) -> None:
    """Write a machine's tree into root/sys and root/dev."""
    sysfs = Path(root, "sys")
    dev = Path(root, "dev")
    _write_sysfs_skeleton(sysfs)
    _write_cpus(sysfs, cpu_packages, cpu_cores)
    _write_dev(dev)
    _write_pci(sysfs, functions, drivers, cpu_packages)
    _write_npus(sysfs, dev, functions)


# --- sysfs ---------------------------------------------------------------

# Directories that exist on every machine even when nothing is in them.
_SYSFS_DIRS = (
    "bus/pci/devices",
    "bus/pci/drivers",
    "class",
    f"class/{MGMT_CLASS}",
    "kernel/debug",
    "devices/system/cpu",
    "devices/system/node",
)


def _write_sysfs_skeleton(sysfs: Path) -> None:
    for name in _SYSFS_DIRS:
        (sysfs / name).mkdir(parents=True, exist_ok=True)
    # The library writes addresses here to make the kernel re-probe a
    # function; tests read back what was written.
    (sysfs / "bus/pci/drivers_probe").touch()


def _write_pci(sysfs: Path, functions: Sequence[PciFunction], drivers: Sequence[str],
               cpu_packages: Sequence[int]) -> None:
    placed: dict[str, Path] = {}  # address -> directory, to catch clashes
    bus_numbers = _bridge_bus_numbers(functions)
    for function in functions:
        if function.address in placed:
            raise ValueError(f"PCI function {function.address} is listed twice")
        _write_bridges(sysfs, function, placed, bus_numbers)
        device_dir = sysfs / "devices" / function.device_path()
        placed[function.address] = device_dir
        _write_function(device_dir, function)
        _write_local_cpus(device_dir, function, cpu_packages)
        _relative_symlink(sysfs / "bus/pci/devices" / function.address, device_dir)
        if function.driver is not None:
            _bind_driver(sysfs, device_dir, function)
    for driver in drivers:
        _write_driver_dir(sysfs, driver)


def _write_cpus(sysfs: Path, cpu_packages: Sequence[int], cpu_cores: Sequence[int]) -> None:
    """The CPUs present, the package and core of each with the CPUs that
    share them, and one NUMA node per package."""
    cpu_dir = sysfs / "devices/system/cpu"
    count = len(cpu_packages)
    everything = cpu_list(range(count))
    _write_attrs(cpu_dir, {"possible": everything, "online": everything, "present": everything})
    packages = {package: [cpu for cpu in range(count) if cpu_packages[cpu] == package] for package in cpu_packages}
    for cpu, package in enumerate(cpu_packages):
        threads = [other for other in packages[package] if cpu_cores[other] == cpu_cores[cpu]]
        topology = {"physical_package_id": f"{package}\n", "die_id": "0\n", "core_id": f"{cpu_cores[cpu]}\n"}
        for name, cpus in (("core_cpus", threads), ("thread_siblings", threads),
                           ("package_cpus", packages[package]), ("core_siblings", packages[package]),
                           ("die_cpus", packages[package])):
            topology[name] = cpu_mask(cpus, count)
            topology[f"{name}_list"] = cpu_list(cpus)
        attrs = {f"topology/{name}": text for name, text in topology.items()}
        if cpu > 0:  # the kernel cannot take CPU 0 offline, so it has no switch
            attrs["online"] = "1\n"
        _write_attrs(cpu_dir / f"cpu{cpu}", attrs)
    node_dir = sysfs / "devices/system/node"
    nodes = cpu_list(packages)
    _write_attrs(node_dir, {"possible": nodes, "online": nodes, "has_cpu": nodes})
    for package, cpus in packages.items():
        _write_attrs(node_dir / f"node{package}", {"cpumap": cpu_mask(cpus, count), "cpulist": cpu_list(cpus)})


def cpu_list(cpus) -> str:
    """Numbers as the kernel lists them: ascending ranges, "0-3,8,10-11"."""
    ranges: list[list[int]] = []
    for cpu in sorted(set(cpus)):
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in ranges) + "\n"


def _write_local_cpus(device_dir: Path, function: PciFunction, cpu_packages: Sequence[int]) -> None:
    """The function's "local_cpus" mask, unless its attrs hold the file."""
    if "local_cpus" in function.attrs:
        return  # written verbatim with the other attrs
    count = len(cpu_packages)
    cpus = function.local_cpus
    if cpus is None:
        near = [cpu for cpu, package in enumerate(cpu_packages) if package == function.numa_node]
        cpus = near or range(count)
    stray = sorted(cpu for cpu in cpus if not 0 <= cpu < count)
    if stray:
        raise ValueError(f"{function.address} is local to CPU {stray[0]}, the machine has {count} CPUs")
    _write_attrs(device_dir, {"local_cpus": cpu_mask(cpus, count)})


def cpu_mask(cpus, cpu_count: int) -> str:
    """A CPU mask as the kernel prints it for a machine of cpu_count CPUs:
    groups of 32 CPUs as 8 hex digits, the most significant group first and
    only as wide as the CPUs it covers, e.g. "ffff,00000000" for CPUs 32-47
    of 48."""
    bits = sum(1 << cpu for cpu in set(cpus))
    groups = [f"{bits >> shift & 0xFFFFFFFF:08x}" for shift in range(32 * ((cpu_count - 1) // 32), -1, -32)]
    width = -(-(cpu_count % 32 or 32) // 4)
    groups[0] = groups[0][-width:]
    return ",".join(groups) + "\n"


def _write_npus(sysfs: Path, dev: Path, functions: Sequence[PciFunction]) -> None:
    by_index: dict[int, str] = {}  # NPU index -> address, to catch clashes
    for function in functions:
        if function.npu is None:
            continue
        index = function.npu.index
        if index in by_index:
            raise ValueError(f"npu{index} is given to both {by_index[index]} and {function.address}")
        by_index[index] = function.address
        # Written whether or not a driver link exists, so a test can also
        # describe nodes a driver left behind.
        _write_npu(sysfs, dev, function)


def _write_npu(sysfs: Path, dev: Path, function: PciFunction) -> None:
    """Write the driver's class devices for a function and its device files.

    The kernel places class devices under their parent device and links them
    from the class directory; the management node and the per-core nodes
    share one directory under the function.
    """
    npu = function.npu.resolved(function.address)
    class_dir = sysfs / "class" / MGMT_CLASS
    nodes_dir = sysfs / "devices" / function.device_path() / MGMT_CLASS
    major, minor = npu.device_number

    mgmt = nodes_dir / npu.mgmt_name
    mgmt.mkdir(parents=True)
    _write_attrs(mgmt, {
        "uevent": "",
        "busname": f"{npu.busname}\n",
        "device_uuid": f"{npu.uuid}\n",
        "device_sn": f"{npu.serial}\n",
        "dev": f"{major}:{minor}\n",
        "device_state": "0\n" if npu.alive else "1\n",
        "pe_occupancy": "".join("1\n" if core in npu.occupied else "0\n" for core in range(npu.cores)),
        "fw_version": f"{npu.firmware_version}\n",
        "version": f"{npu.driver_version}\n",
        "npu_clocks": f"{npu.clock_hz}\n" * npu.cores,
        "npu_governor": f"{npu.governor}\n",
        "throttle_reason": f"0x{npu.throttle_mask:08x}\n",
    })
    _write_attrs(mgmt, npu.attrs)
    _relative_symlink(class_dir / mgmt.name, mgmt)

    # The driver's debug tree takes the settings that have no management attribute.
    debug = sysfs / DEBUG_TREE / npu.debug_name
    debug.mkdir(parents=True)
    _write_attrs(debug, {"power_limit_mw": f"{npu.power_limit_mw}\n"})

    _write_hwmon(sysfs, function, npu)

    for core in range(npu.cores):
        node = nodes_dir / npu.core_name(core)
        node.mkdir()
        dram_capacity, dram_usage = npu.memory.get(core, (0, 0))
        _write_attrs(node, {
            "uevent": "",
            "metrics": metrics_text(*npu.counters.get(core, (0, 0))),
            "alloc_status": (f"dram_capacity: 0x{dram_capacity:x}\ndram_usage: 0x{dram_usage:x}\n"
                             "shared_capacity: 0x0\nshared_usage: 0x0\n"),
        })
        _write_attrs(node, npu.core_attrs.get(core, {}))
        _relative_symlink(class_dir / node.name, node)

    for name, (major, minor) in npu.device_numbers().items():
        path = dev / "zelk" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        make_char_device(path, major, minor)
    _write_p2p_files(dev / "zelk", npu)


def _write_hwmon(sysfs: Path, function: PciFunction, npu: Npu) -> None:
    """The driver's hardware monitor, hwmon{N} for npu{N}: labelled sensors
    under the function's "hwmon", linked from sys/class/hwmon."""
    hwmon = sysfs / "devices" / function.device_path() / "hwmon" / f"hwmon{npu.index}"
    hwmon.mkdir(parents=True)
    _write_attrs(hwmon, {
        "name": "zelk\n",
        "temp1_label": "PEAK\n",
        "temp1_input": f"{npu.soc_peak_mc}\n",
        "temp2_label": "AMBIENT\n",
        "temp2_input": f"{npu.ambient_mc}\n",
        "power1_label": "RMS_TOTAL\n",
        "power1_average": f"{npu.power_uw}\n",
        "power1_max": f"{npu.power_limit_mw * 1000}\n",
    })
    (sysfs / "class/hwmon").mkdir(exist_ok=True)
    _relative_symlink(sysfs / "class/hwmon" / hwmon.name, hwmon)


def metrics_text(cycle_count: int, task_cycle_count: int) -> str:
    """A core's "metrics" file holding these counters."""
    return f"CycleCount: 0x{cycle_count:x}\nTaskCycleCount: 0x{task_cycle_count:x}\n"


def set_pe_counters(npu_index: int, core: int, cycle_count: int, task_cycle_count: int,
                    sys: str | Path = "/sys") -> None:
    """Rewrite one core's counters on a mounted machine, as the device
    advancing them between two readings."""
    node = Path(sys, "class", MGMT_CLASS, f"zelk!npu{npu_index}pe{core}")
    (node / "metrics").write_text(metrics_text(cycle_count, task_cycle_count))


def _bridge_bus_numbers(functions: Sequence[PciFunction]) -> dict[str, tuple[int, int]]:
    """The secondary and subordinate bus number of every bridge above the functions.

    A bridge's secondary bus is the one right below it (the bus of the next
    bridge or of the function), its subordinate bus the highest one anywhere
    below it. So a root port above a lone endpoint spans one bus, and a
    switch's upstream port spans its internal bus and those below it.
    """
    numbers: dict[str, tuple[int, int]] = {}
    for function in functions:
        chain = (*function.bridges, function.address)
        for depth, bridge in enumerate(function.bridges):
            below = [int(address[5:7], 16) for address in chain[depth + 1:]]
            secondary, subordinate = numbers.get(bridge, (below[0], below[0]))
            numbers[bridge] = (min(secondary, below[0]), max(subordinate, *below))
    return numbers


def _write_bridges(sysfs: Path, function: PciFunction, placed: dict[str, Path],
                   bus_numbers: dict[str, tuple[int, int]]) -> None:
    """Create the bridge directories above a function; functions may share them."""
    parent = sysfs / "devices" / function.root_complex
    for bridge in function.bridges:
        bridge_dir = parent / bridge
        if placed.setdefault(bridge, bridge_dir) != bridge_dir:
            raise ValueError(f"PCI address {bridge} is placed at two points of the tree")
        if not bridge_dir.is_dir():
            bridge_dir.mkdir(parents=True)
            _write_attrs(bridge_dir, {
                "vendor": f"0x{BRIDGE_VENDOR_ID:04x}\n",
                "device": f"0x{BRIDGE_DEVICE_ID:04x}\n",
                "class": f"0x{PCI_CLASS_BRIDGE:06x}\n",
                # Written in decimal, as the kernel does.
                "secondary_bus_number": f"{bus_numbers[bridge][0]}\n",
                "subordinate_bus_number": f"{bus_numbers[bridge][1]}\n",
            })
            # The kernel lists bridges among the PCI devices too.
            _relative_symlink(sysfs / "bus/pci/devices" / bridge, bridge_dir)
        parent = bridge_dir


def _write_function(device_dir: Path, function: PciFunction) -> None:
    device_dir.mkdir(parents=True)
    _write_attrs(device_dir, {
        "vendor": f"0x{function.vendor_id:04x}\n",
        "device": f"0x{function.device_id:04x}\n",
        "class": f"0x{PCI_CLASS_ACCELERATOR:06x}\n",
        "numa_node": f"{function.numa_node}\n",
        "subsystem_vendor": f"0x{function.vendor_id:04x}\n",
        "subsystem_device": f"0x{function.device_id:04x}\n",
        "revision": "0x01\n",
        "current_link_speed": f"{function.link_speed}\n",
        "current_link_width": f"{function.link_width}\n",
        "max_link_speed": f"{function.max_link_speed}\n",
        "max_link_width": f"{function.max_link_width}\n",
    })
    if function.sriov_total_vfs is not None:
        _write_attrs(device_dir, {
            "sriov_totalvfs": f"{function.sriov_total_vfs}\n",
            "sriov_numvfs": f"{function.sriov_enabled_vfs}\n",
        })
    _write_attrs(device_dir, function.attrs)


def _bind_driver(sysfs: Path, device_dir: Path, function: PciFunction) -> None:
    driver_dir = _write_driver_dir(sysfs, function.driver)
    _relative_symlink(driver_dir / function.address, device_dir)
    _relative_symlink(device_dir / "driver", driver_dir)


def _write_driver_dir(sysfs: Path, driver: str) -> Path:
    driver_dir = sysfs / "bus/pci/drivers" / driver
    driver_dir.mkdir(exist_ok=True)
    for name in ("bind", "unbind", "new_id"):
        (driver_dir / name).touch()
    return driver_dir


# --- /dev ----------------------------------------------------------------

_DEV_NODES = {"null": (1, 3), "zero": (1, 5), "urandom": (1, 9)}

# Standard links, so shells and tools started inside the namespace behave.
_DEV_LINKS = {
    "fd": "/proc/self/fd",
    "stdin": "/proc/self/fd/0",
    "stdout": "/proc/self/fd/1",
    "stderr": "/proc/self/fd/2",
}


def _write_dev(dev: Path) -> None:
    dev.mkdir(parents=True, exist_ok=True)
    (dev / "zelk").mkdir()  # the accelerator driver's nodes, see _write_npu
    for name, (major, minor) in _DEV_NODES.items():
        make_char_device(dev / name, major, minor)
    for name, target in _DEV_LINKS.items():
        os.symlink(target, dev / name)


def _write_p2p_files(zelk: Path, npu: Npu) -> None:
    """The accelerator's peer-to-peer device files, each on its own minor of P2P_MAJOR."""
    first = npu.index * P2P_MINORS_PER_NPU
    for offset, name in enumerate(npu.p2p_file_names()):
        make_char_device(zelk / name, P2P_MAJOR, first + offset)


def make_char_device(path: Path, major: int, minor: int, mode: int = 0o666) -> None:
    """Create a character device node (needs CAP_MKNOD; in a user namespace
    a stand-in is made, see namespace.stand_in_char_device)."""
    try:
        os.mknod(path, stat.S_IFCHR | mode, os.makedev(major, minor))
    except OSError as e:
        if e.errno == errno.EPERM and in_user_namespace():
            stand_in_char_device(path, major, minor, mode)
            return
        e.filename = str(path)  # os.mknod leaves it out of the error
        raise
    os.chmod(path, mode)  # mknod's mode is cut by the umask


# --- helpers -------------------------------------------------------------

def _write_attrs(directory: Path, attrs: dict[str, str | bytes]) -> None:
    for name, value in attrs.items():
        data = value if isinstance(value, bytes) else value.encode()
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)  # names like "power/state"
        path.write_bytes(data)


def _relative_symlink(link: Path, target: Path) -> None:
    """Link with a relative target, as sysfs does, so it resolves wherever the tree is mounted."""
    os.symlink(os.path.relpath(target, link.parent), link)
