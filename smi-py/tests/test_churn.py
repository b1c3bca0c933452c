"""The module while another process keeps changing the machine under it:
devices, nodes and attribute files come, go and are rewritten half-way,
while several threads enumerate and read. No call may crash, hang or give
anything but a result or one of the module's errors."""

from __future__ import annotations

import os
import random
import stat
import threading
import time
from pathlib import Path

import tarvina_smi
from hostile import HOSTILE_NUMBERS, KINDS, MEMORY_KIB, Hazard, exercise, remove, start_child
from tarvina_sim import Machine, Npu, PciFunction, make_char_device

# A few seconds in the suite; a minute in the long run of the generated tests.
SECONDS = 60.0 if os.environ.get("TARVINA_HYPOTHESIS") == "long" else 4.0
THREADS = 4

MACHINE = Machine([
    PciFunction("0000:51:00.0", npu=Npu(0, cores=4, occupied=(1,), memory={0: (1 << 30, 1 << 20)})),
    PciFunction("0000:3b:00.0", device_id=2, bridges=("0000:39:01.0", "0000:3a:00.0"), npu=Npu(1, cores=2),
                sriov_total_vfs=4),
    PciFunction("0000:3c:00.0", bridges=("0000:39:01.0", "0000:3a:01.0"), npu=Npu(2, cores=1)),
    PciFunction("0000:b1:00.0", driver=None),
], cpu_packages=(0, 0, 1, 1))


def snapshot(root: Path) -> dict[str, tuple[str, object]]:
    """Each entry of the tree by its path relative to `root`: its kind and
    what it takes to make it again."""
    entries = {}
    for top in ("sys", "dev/zelk"):
        for directory, dirs, files in os.walk(root / top):
            for name in (*dirs, *files):
                path = Path(directory, name)
                mode = path.lstat().st_mode
                if stat.S_ISLNK(mode):
                    entries[str(path.relative_to(root))] = "link", os.readlink(path)
                elif stat.S_ISDIR(mode):
                    entries[str(path.relative_to(root))] = "directory", None
                elif stat.S_ISCHR(mode):
                    entries[str(path.relative_to(root))] = "device", path.lstat().st_rdev
                else:
                    entries[str(path.relative_to(root))] = "file", path.read_bytes()
    return entries


def restore(root: Path, relative: str, entries: dict) -> None:
    """Make the entry as it was, with its parents and everything below it;
    an entry that was not there is removed."""
    parent = Path(relative).parent
    if str(parent) in entries and (not (root / parent).is_dir() or (root / parent).is_symlink()):
        restore(root, str(parent), entries)
    path = root / relative
    remove(path)
    if relative not in entries:
        return
    kind, what = entries[relative]
    if kind == "link":
        os.symlink(what, path)
    elif kind == "device":
        make_char_device(path, os.major(what), os.minor(what))
    elif kind == "file":
        path.write_bytes(what)
    else:
        path.mkdir()
        for below in sorted(entries):
            if Path(below).parent == Path(relative):
                restore(root, below, entries)


def churn(root: Path, entries: dict, seconds: float, seed: int, report) -> None:
    """Damage entries and make them again, at random, for `seconds`: files
    rewritten half-way or with hostile content, functions, nodes and device
    files removed and added, files turned into directories, links, FIFOs
    and endless devices, and back."""
    rng = random.Random(seed)
    paths = sorted(entries)
    damaged: list[str] = []
    changes = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if damaged and rng.random() < 0.5:
                restore(root, damaged.pop(rng.randrange(len(damaged))), entries)
            else:
                relative = rng.choice(paths)
                damage(root / relative, entries[relative], rng)
                damaged.append(relative)
                if rng.random() < 0.1:  # a device file no one expected
                    name = f"dev/zelk/npu{rng.randrange(4)}pe{rng.randrange(6)}"
                    make_char_device(root / name, 511, 200)
                    damaged.append(name)
            changes += 1
        except OSError:
            pass  # the readers write into the tree too: a path may be gone or changed
    report(f"changes {changes}")


def damage(path: Path, entry: tuple[str, object], rng: random.Random) -> None:
    kind, what = entry
    if kind == "file" and rng.random() < 0.5:
        # Rewritten in two steps, as a driver that fills a page in pieces:
        # a reader may see nothing, half, or all of it.
        # Whatever stands there now: non-blocking, so a FIFO left by an
        # earlier change fails instead of waiting for a reader.
        data = what if rng.random() < 0.5 else rng.choice(HOSTILE_NUMBERS).encode()
        fd = os.open(path, os.O_WRONLY | os.O_TRUNC | os.O_NONBLOCK)
        try:
            os.write(fd, data[:len(data) // 2])
            os.sched_yield()
            os.write(fd, data[len(data) // 2:])
        finally:
            os.close(fd)
    elif rng.random() < 0.2:
        Hazard("content", rng.randbytes(rng.randrange(12))).apply(path)
    else:
        Hazard(rng.choice(KINDS), b"/" * rng.randrange(3)).apply(path)


def read_all_the_time(devices, pci_devices, seconds: float, report) -> None:
    """Several threads calling everything at once until the time is up."""
    deadline = time.monotonic() + seconds
    rounds = [0] * THREADS

    def loop(number: int) -> None:
        while time.monotonic() < deadline:
            exercise(tarvina_smi, devices, pci_devices, 250_000, report, trace=False)
            rounds[number] += 1

    threads = [threading.Thread(target=loop, args=(number,)) for number in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    report(f"rounds {sum(rounds)}")


def test_calls_while_the_machine_changes(sim):
    root = sim(MACHINE)
    devices, pci_devices = tarvina_smi.list_devices(), tarvina_smi.list_pci_devices()
    assert len(devices) == 3
    entries = snapshot(root)
    seed = random.randrange(1 << 32)
    changer = start_child(lambda report: churn(root, entries, SECONDS, seed, report))
    readers = start_child(lambda report: read_all_the_time(devices, pci_devices, SECONDS, report))
    # Far beyond the time either needs, even under the sanitizers.
    read, changed = readers.collect(SECONDS + 60), changer.collect(SECONDS + 60)
    context = f"seed {seed}"
    assert read.status != "timeout", f"{context}: the readers were still calling after {read.seconds:.0f} s"
    assert (changed.status, changed.lines[-1:]) == ("exit 0", ["done"]), (context, changed)
    assert read.peak_kib < MEMORY_KIB, f"{context}: the readers took {read.peak_kib} KiB"
    faults = [line for line in read.lines if line.startswith("fault ")]
    assert not faults and read.status == "exit 0" and read.lines[-1:] == ["done"], (context, read.status, faults)
    changes = int(changed.lines[0].split()[1])
    rounds = int(next(line for line in read.lines if line.startswith("rounds ")).split()[1])
    assert changes > 100 and rounds > THREADS, (context, changes, rounds)
