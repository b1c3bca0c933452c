"""A mounted machine that moves: counters advance and sensors drift.

`live_npus` finds what can move in a written tree, `advance` moves it on by
some seconds. Each file is written whole beside the tree and renamed over the
old one, so a reader sees the old content or the new, never a mix (a faulted
file, see fault_server.py, is rewritten in place under a lock). Files a
machine states verbatim (`attrs`, `core_attrs`) and files the running program
removed are left alone, as are the devices that are not alive.
"""

from __future__ import annotations

import errno
import fcntl
import os
import random
from dataclasses import dataclass, field
from pathlib import Path

from .machine import Machine
from .model import MGMT_CLASS
from .tree import metrics_text

# How busy a core is, on average: in use by a job, or idle.
OCCUPIED_LOAD = 0.8
IDLE_LOAD = 0.02
# Degrees Celsius the peak sensor rises from idle to full load.
HEATING_MC = 20_000


@dataclass
class LiveCore:
    metrics: Path
    cycle_count: int
    task_cycle_count: int
    mean_load: float
    load: float


@dataclass
class LiveNpu:
    clock_hz: int
    cores: list[LiveCore]
    # Sensor file -> its value as the machine states it, in the kernel's units.
    sensors: dict[Path, int] = field(default_factory=dict)
    power_cap_uw: int = 0


def live_npus(machine: Machine, root: Path) -> list[LiveNpu]:
    """What moves in `machine` as written under root/sys."""
    npus = []
    for function in machine.functions:
        npu = function.npu
        if npu is None or not npu.alive:
            continue
        device_dir = root / "sys/devices" / function.device_path()
        cores = []
        for core in range(npu.cores):
            if "metrics" in npu.core_attrs.get(core, {}):
                continue
            cycle_count, task_cycle_count = npu.counters.get(core, (0, 0))
            mean = OCCUPIED_LOAD if core in npu.occupied else IDLE_LOAD
            cores.append(LiveCore(device_dir / MGMT_CLASS / npu.core_name(core) / "metrics",
                                  cycle_count, task_cycle_count, mean, mean))
        hwmon = f"hwmon/hwmon{npu.index}"
        stated = {"temp1_input": npu.soc_peak_mc, "temp2_input": npu.ambient_mc,
                  "power1_average": npu.power_uw}
        sensors = {device_dir / hwmon / name: value for name, value in stated.items()
                   if f"{hwmon}/{name}" not in function.attrs}
        npus.append(LiveNpu(npu.clock_hz, cores, sensors, npu.power_limit_mw * 1000))
    return npus


def advance(npus: list[LiveNpu], seconds: float, rng: random.Random, scratch: Path) -> None:
    """Move every device on by `seconds`; scratch is a directory on the
    tree's file system for the files being written."""
    for npu in npus:
        for core in npu.cores:
            # A random walk that keeps returning to the core's mean load.
            core.load += 0.3 * (core.mean_load - core.load) + rng.gauss(0, 0.05)
            core.load = min(max(core.load, 0.0), 1.0)
            cycles = round(npu.clock_hz * seconds)
            core.cycle_count = (core.cycle_count + cycles) % 2**64
            core.task_cycle_count = (core.task_cycle_count + round(cycles * core.load)) % 2**64
            _replace(core.metrics, metrics_text(core.cycle_count, core.task_cycle_count), scratch)
        load = sum(core.load for core in npu.cores) / len(npu.cores) if npu.cores else 0.0
        for path, stated in npu.sensors.items():
            _replace(path, f"{_drifted(path.name, stated, load, npu.power_cap_uw, rng)}\n", scratch)


def _drifted(name: str, stated: int, load: float, power_cap_uw: int, rng: random.Random) -> int:
    """A sensor reading near its stated value: the peak temperature and the
    power rise with the load (the stated values are those of a device that
    is idle), the ambient temperature only wanders."""
    if name == "temp1_input":
        return round(stated + HEATING_MC * load + rng.gauss(0, 300))
    if name == "power1_average":
        drawn = stated * (1 + load) * rng.uniform(0.97, 1.03)
        return max(0, round(min(drawn, power_cap_uw) if power_cap_uw > 0 else drawn))
    return round(stated + rng.gauss(0, 200))


def _replace(path: Path, text: str, scratch: Path) -> None:
    if not path.is_file():
        return  # removed or replaced by the program under test, ignoring
    staged = scratch / path.name
    staged.write_text(text)
    try:
        os.replace(staged, path)
    except OSError as e:
        staged.unlink()
        if e.errno == errno.EBUSY:
            _write_in_place(path, text)
        # else the directory went away meanwhile, ignoring


def _write_in_place(path: Path, text: str) -> None:
    """Rewrite a faulted file, which is a mount point and so cannot be
    renamed over. Its fault server reads it under a shared lock, so it never
    sees the file half written either."""
    fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.ftruncate(fd, 0)
        os.write(fd, text.encode())
    finally:
        os.close(fd)
