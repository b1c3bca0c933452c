"""Calls every function and method of tarvina_smi many times on a simulated
machine and prints, per call, how far resident memory, the interpreter's
allocated blocks and the reference counts of the module's shared objects moved.

    build/venv/bin/python scripts/leak_loops.py [CALLS]

A leak shows as growth that scales with CALLS; a few pages of noise do not.
"""

from __future__ import annotations

import gc
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "smi-py"))

from tarvina_sim import Machine, Npu, PciFunction, enter_private_namespace, mounted  # noqa: E402

MACHINE = Machine([
    PciFunction("0000:51:00.0", npu=Npu(0, occupied=(0, 1), memory={0: (1 << 30, 1 << 29)})),
    PciFunction("0000:3b:00.0", device_id=2, bridges=("0000:39:01.0", "0000:3a:00.0"), npu=Npu(1)),
    PciFunction("0000:b1:00.0", driver=None),
    # A device whose readings fail, so the error paths are looped too.
    PciFunction("0000:5e:00.0", npu=Npu(2, attrs={"fw_version": b"\xff", "npu_clocks": "", "dev": "x"})),
])


def resident_kib() -> int:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def calls(smi):
    first, second, broken = sorted(smi.list_devices(), key=lambda device: device.device_name())
    pci = smi.get_pci_device(smi.Bdf("0000:b1:00.0"))
    counter = first.performance_counter()[0]
    yield "list_devices", smi.list_devices
    yield "list_pci_devices", smi.list_pci_devices
    yield "get_pci_device", lambda: smi.get_pci_device(smi.Bdf("0000:51:00.0"))
    yield "list_disabled_devices", smi.list_disabled_devices
    yield "driver_info", smi.driver_info
    for name in ("uuid", "serial", "arch", "product_name", "device_name", "firmware_version", "major",
                 "minor", "device_temperature", "power_consumption", "power_limit", "core_status",
                 "core_frequency", "tcp_frequency", "governor_profile", "liveness", "throttle_reason",
                 "performance_counter", "device_files", "memory_usage", "pcie_info"):
        yield f"Device.{name}", getattr(first, name)
        yield f"Device.{name} (failing)", getattr(broken, name)
    yield "Device.set_power_limit", lambda: first.set_power_limit(150_000)
    yield "Device.set_governor_profile", lambda: first.set_governor_profile(smi.GovernorProfile.PowerSave)
    yield "Device.p2p_accessible", lambda: first.p2p_accessible(second)
    yield "Device.device_to_device_link_type", lambda: first.device_to_device_link_type(second)
    yield "PciDevice.bdf", pci.bdf
    yield "PePerformanceCounter.utilization_since", lambda: counter.utilization_since(counter)
    yield "Bdf", lambda: hash(smi.Bdf("0000:51:00.0"))
    yield "Bdf (failing)", lambda: smi.Bdf("0000:51:00")
    yield "DeviceCoreRange", lambda: repr(smi.DeviceCoreRange("npu0pe0-3"))
    yield "DeviceCoreRange (failing)", lambda: smi.DeviceCoreRange("npu0pe3-1")


def shared_objects(smi):
    """Objects the module creates once: their reference counts must not drift."""
    objects = [getattr(smi, name) for name in smi.__all__ if isinstance(getattr(smi, name), type)]
    for enum in (smi.CoreStatus, smi.GovernorProfile, smi.LinkType, smi.ThrottleReason, smi.Arch):
        objects += [value for value in vars(enum).values() if type(value) is enum]
    return objects


def reference_counts(objects) -> list[int]:
    return [sys.getrefcount(obj) for obj in objects]


def main() -> int:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    enter_private_namespace()
    with mounted(MACHINE):
        import tarvina_smi as smi
        shared = shared_objects(smi)
        print(f"{'call':44} {'calls':>7} {'RSS KiB':>8} {'blocks':>7} {'refs':>5}")
        worst = 0
        for name, call in calls(smi):
            def run(times: int) -> None:
                for _ in range(times):
                    try:
                        call()
                    except smi.SmiError:
                        pass
            run(1000)  # warm-up: first-use objects and allocator pools
            gc.collect()
            rss, blocks = resident_kib(), sys.getallocatedblocks()
            refs = reference_counts(shared)
            run(count)
            gc.collect()
            grown_rss, grown_blocks = resident_kib() - rss, sys.getallocatedblocks() - blocks
            drift = sum(abs(after - before) for after, before in zip(reference_counts(shared), refs))
            worst = max(worst, grown_rss, grown_blocks, drift)
            print(f"{name:44} {count:>7} {grown_rss:>8} {grown_blocks:>7} {drift:>5}")
    print(f"largest growth over {count} calls: {worst} (KiB, blocks or references)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
