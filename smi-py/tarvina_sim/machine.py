"""A whole simulated machine: its PCI functions, its CPUs, the loaded drivers
and the files that fail.

    machine = Machine([PciFunction("0000:51:00.0", npu=Npu(0))],
                      faults={"/sys/bus/pci/devices/0000:51:00.0/hwmon/hwmon0/temp1_input": "block"})
    machine.write(root)  # root/sys and root/dev, see tree.py

mount.py mounts one over /sys and /dev, with its faults (fault.py).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from .fault import Fault, check_path
from .model import DEFAULT_CPU_PACKAGES, PciFunction
from .tree import write_tree


@dataclass
class Machine:
    functions: list[PciFunction] = field(default_factory=list)
    # Drivers whose directory exists even with nothing bound to them (a loaded
    # driver that claimed no function); drivers of bound functions are added.
    drivers: tuple[str, ...] = ()
    # Physical package (socket) of each CPU, CPU 0 first.
    cpu_packages: tuple[int, ...] = DEFAULT_CPU_PACKAGES
    # Core of each CPU within its package: CPUs of one package with the same
    # core are that core's hardware threads. Default: every CPU is a core of
    # its own, numbered from 0 in each package in CPU order.
    cpu_cores: tuple[int, ...] | None = None
    # Files that fail from the start, by their path as programs see it, e.g.
    # "/sys/class/zelk_mgmt/zelk!npu0mgmt/throttle_reason": "errno EIO".
    faults: dict[str, str] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self.cpu_packages = tuple(self.cpu_packages)
        if not self.cpu_packages or any(package < 0 for package in self.cpu_packages):
            raise ValueError(f"a machine needs CPUs, each in a package >= 0, got {self.cpu_packages}")
        if self.cpu_cores is None:
            self.cpu_cores = tuple(self.cpu_packages[:cpu].count(package) for cpu, package in enumerate(self.cpu_packages))
        self.cpu_cores = tuple(self.cpu_cores)
        if len(self.cpu_cores) != len(self.cpu_packages) or any(core < 0 for core in self.cpu_cores):
            raise ValueError(f"cpu_cores: one core >= 0 for each of the {len(self.cpu_packages)} CPUs, "
                             f"got {self.cpu_cores}")
        for path, fault in self.faults.items():
            try:
                check_path(path)
                Fault.parse(fault)
            except ValueError as e:
                raise ValueError(f"faults: {e}") from e

    def write(self, root: Path) -> None:
        """Write the machine's tree into root/sys and root/dev."""
        write_tree(root, self.functions, self.drivers, self.cpu_packages, self.cpu_cores)
