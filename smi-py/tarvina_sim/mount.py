"""Mounting a simulated machine over /sys and /dev.

    with mounted(machine) as root:
        ...  # /sys and /dev now show the machine; root holds its tree

The tree is written into a tmpfs of its own and bound over /sys and /dev of
this process's private mount namespace (namespace.py), so the host's are
never touched. The machine's faults are mounted over their files
(fault_control.py).
"""

from __future__ import annotations

import tempfile
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager
from pathlib import Path

from .fault_control import serving_faults
from .machine import Machine
from .namespace import MS_BIND, MS_REC, enter_private_namespace, mount, umount, unavailable


@contextmanager
def mounted(machine: Machine, control: Path | None = None) -> Iterator[Path]:
    """Write `machine` into a fresh tmpfs and mount it over /sys and /dev,
    with its faults.

    Yields the tmpfs root. On exit the original /sys and /dev of the
    namespace are back, and nothing of the faults is left. Enters the
    private namespace first, so it never mounts over the host's /sys.
    `control` is the socket for its faults, when others are to find it.

    Raises FaultsUnavailable for a machine with faults where FUSE cannot be
    used, ValueError for a fault on a file the machine does not have.
    """
    enter_private_namespace()
    root = Path(tempfile.mkdtemp(prefix="tarvina-sim-"))
    with ExitStack() as undo:
        undo.callback(root.rmdir)
        # A tmpfs of our own, so device nodes work whatever /tmp is mounted with.
        mount("tmpfs", root, "tmpfs", 0, "mode=0755")
        undo.callback(umount, root)
        try:
            machine.write(root)
        except PermissionError as e:
            raise unavailable(f"cannot create {e.filename}", e.errno) from e
        for name in ("sys", "dev"):
            target = Path("/", name)
            # Recursive, to take along the host nodes bound into the tree.
            mount(str(root / name), target, None, MS_BIND | MS_REC)
            undo.callback(umount, target)
        faults = undo.enter_context(serving_faults(root, control))
        for path, fault in machine.faults.items():
            faults.set(path, fault)
        yield root
