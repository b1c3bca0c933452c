"""What the benchmark calls: every function of tarvina_smi and every method
of Device and PciDevice, each as a zero-argument callable on a mounted machine.

Shared by the timing process and the process run under strace, so both make
exactly the same calls. Methods of the value classes (Bdf.bus(),
VersionInfo.major() ...) only read fields and are timed in their own short
table, once.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass


@dataclass(frozen=True)
class Call:
    name: str
    fn: Callable[[], object]
    # "machine": a whole-machine call, its cost is divided by the devices for
    # the per-device cost; "device": one device's reading; "setting": a write.
    kind: str


SAMPLE = "every reading of every device"

# Methods of Device that read one device, in the order the table shows them.
DEVICE_READS = (
    "bdf", "device_id", "vendor_id", "uuid", "serial", "core_num", "numa_node", "dev_node_index", "arch",
    "product_name", "device_name", "major", "minor", "firmware_version", "liveness", "core_status",
    "core_frequency", "tcp_frequency", "governor_profile", "throttle_reason", "device_temperature",
    "power_consumption", "power_limit", "performance_counter", "memory_usage", "device_files", "pcie_info",
)


# What the command's sampling layer reads of every device for one refresh.
SAMPLED = (
    "liveness", "firmware_version", "major", "minor", "device_files", "core_status", "core_frequency",
    "governor_profile", "throttle_reason", "device_temperature", "power_consumption", "power_limit",
    "performance_counter", "memory_usage", "pcie_info",
)


def sample_machine(smi) -> None:
    """Every reading of every device, as one refresh of the command reads
    them through the library; a reading that fails is skipped."""
    devices = smi.list_devices()
    smi.driver_info()
    smi.list_disabled_devices()
    for device in devices:
        for name in SAMPLED:
            try:
                getattr(device, name)()
            except smi.SmiError:
                pass


def machine_calls(smi) -> list[Call]:
    """Every call for one mounted machine. The device read is the one in the
    middle of list_devices(); the peer for the two-device calls is the first."""
    devices = smi.list_devices()
    device, peer = devices[len(devices) // 2], devices[0]
    function = smi.get_pci_device(device.bdf())
    disabled = smi.list_disabled_devices()[0]
    profile = device.governor_profile()
    limit = device.power_limit()

    def enable_refused() -> None:
        # Nothing binds on the simulated machine: the probe is written, and
        # the check after it reports the device as unavailable.
        try:
            disabled.enable()
        except smi.DeviceNotAvailableError:
            pass

    calls = [
        Call("list_devices()", smi.list_devices, "machine"),
        Call("list_pci_devices()", smi.list_pci_devices, "machine"),
        Call("list_disabled_devices()", smi.list_disabled_devices, "machine"),
        Call("driver_info()", smi.driver_info, "machine"),
        Call("get_pci_device(bdf)", lambda: smi.get_pci_device(device.bdf()), "machine"),
        Call(SAMPLE, lambda: sample_machine(smi), "machine"),
    ]
    calls += [Call(f"Device.{name}()", getattr(device, name), "device") for name in DEVICE_READS]
    calls += [
        Call("Device.p2p_accessible(peer)", lambda: device.p2p_accessible(peer), "device"),
        Call("Device.device_to_device_link_type(peer)", lambda: device.device_to_device_link_type(peer), "device"),
        Call("Device.set_power_limit(mw)", lambda: device.set_power_limit(limit), "setting"),
        Call("Device.set_governor_profile(p)", lambda: device.set_governor_profile(profile), "setting"),
        Call("PciDevice.bdf()", function.bdf, "device"),
        Call("PciDevice.device_id()", function.device_id, "device"),
        Call("PciDevice.vendor_id()", function.vendor_id, "device"),
        Call("PciDevice.disable()", function.disable, "setting"),
        Call("PciDevice.enable() refused", enable_refused, "setting"),
    ]
    return calls


def value_calls(smi) -> list[Call]:
    """Every method of the value classes, on values read from a mounted machine."""
    device = smi.list_devices()[0]
    counter = device.performance_counter()[0]
    info = device.pcie_info()
    values = {
        "Bdf": device.bdf(),
        "DeviceCoreRange": smi.DeviceCoreRange("npu0pe0-3"),
        "DeviceFile": device.device_files()[0],
        "VersionInfo": smi.driver_info(),
        "DeviceTemperature": device.device_temperature(),
        "MemoryInfo": next(iter(device.memory_usage().values())),
        "PePerformanceCounter": counter,
        "PcieInfo": info,
        "PcieDeviceInfo": info.device_info(),
        "PcieLinkInfo": info.link_info(),
        "SriovInfo": info.sriov_info(),
        "PcieRootComplexInfo": info.root_complex_info(),
    }
    with_argument = {"duration_since": counter, "utilization_since": counter}
    calls = [
        Call("Bdf(text)", lambda: smi.Bdf("0000:51:00.0"), "value"),
        Call("DeviceCoreRange(text)", lambda: smi.DeviceCoreRange("npu3pe0-3"), "value"),
        Call("DeviceCoreRange.new(n, a, b)", lambda: smi.DeviceCoreRange.new(3, 0, 3), "value"),
    ]
    for class_name, value in values.items():
        for name in sorted(vars(type(value))):
            if name.startswith("_") or name == "new":
                continue
            method = getattr(value, name)
            if name in with_argument:
                argument = with_argument[name]
                calls.append(Call(f"{class_name}.{name}(prev)", lambda m=method, a=argument: m(a), "value"))
            else:
                calls.append(Call(f"{class_name}.{name}()", method, "value"))
    return calls
