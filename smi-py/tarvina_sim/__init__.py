"""A simulated zelk machine: a /sys and /dev tree mounted in a private mount namespace.

    machine = Machine([PciFunction("0000:51:00.0", npu=Npu(0))])
    with mounted(machine) as root:
        ...  # /sys and /dev now show the simulated machine

`load_machine` reads a machine from a TOML file; the command `tarvina-sim`
(this package's __main__) runs programs inside one. `set_fault` and
`clear_fault` make a file of a mounted machine block, answer late or fail.
Standard library only.
"""

from .fault import FaultError, FaultsUnavailable
from .fault_control import clear_fault, list_faults, set_fault
from .machine import Machine
from .machine_file import MachineFileError, load_machine
from .model import (
    BRIDGE_DEVICE_ID,
    BRIDGE_VENDOR_ID,
    DEBUG_TREE,
    DEVICE_ZELK,
    DEVICE_ZELK_PLUS,
    MGMT_CLASS,
    MINORS_PER_NPU,
    NPU_MAJOR,
    PCI_CLASS_ACCELERATOR,
    PCI_CLASS_BRIDGE,
    VENDOR_ID,
    Npu,
    PciFunction,
)
from .mount import mounted
from .namespace import NamespaceUnavailable, enter_private_namespace, in_user_namespace, run_outside
from .tree import make_char_device, set_pe_counters

__all__ = [
    "BRIDGE_DEVICE_ID",
    "BRIDGE_VENDOR_ID",
    "DEBUG_TREE",
    "DEVICE_ZELK",
    "DEVICE_ZELK_PLUS",
    "MGMT_CLASS",
    "MINORS_PER_NPU",
    "NPU_MAJOR",
    "PCI_CLASS_ACCELERATOR",
    "PCI_CLASS_BRIDGE",
    "VENDOR_ID",
    "FaultError",
    "FaultsUnavailable",
    "Machine",
    "MachineFileError",
    "NamespaceUnavailable",
    "Npu",
    "PciFunction",
    "clear_fault",
    "enter_private_namespace",
    "in_user_namespace",
    "list_faults",
    "load_machine",
    "make_char_device",
    "mounted",
    "run_outside",
    "set_fault",
    "set_pe_counters",
]
