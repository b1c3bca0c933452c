"""Setting and clearing the faults of a mounted machine (see fault.py).

    with mounted(machine):
        set_fault("/sys/class/zelk_mgmt/zelk!npu0mgmt/throttle_reason", "errno EIO")
        clear_fault("/sys/class/zelk_mgmt/zelk!npu0mgmt/throttle_reason")

A machine's faults are served by a process of its own (fault_server.py),
asked over a Unix socket. `mounted` starts it with the first fault, or at
once for `tarvina-sim run`, whose socket is named after its process ID in a
directory of the user's, so a shell outside finds it, and is handed to the
command it runs in TARVINA_SIM_FAULTS.
"""

from __future__ import annotations

import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from .fault import Fault, FaultError, FaultsUnavailable
from .namespace import fuse_device

# The socket of the machine whose `tarvina-sim run` started this process.
ENVIRONMENT = "TARVINA_SIM_FAULTS"

# How long a request may take; the server answers at once, whatever it holds back.
REQUEST_TIMEOUT_SECONDS = 30
STOP_TIMEOUT_SECONDS = 10


class FaultServer:
    """The fault server of one mounted machine, started on first use."""

    def __init__(self, root: Path, control: Path) -> None:
        self.root = root
        self.control = control
        self.process: subprocess.Popen | None = None

    def start(self) -> None:
        if self.process is not None:
            return
        try:
            device = fuse_device()
            arguments, keep = ["--fuse-fd", str(device)], (device,)
        except OSError as e:
            arguments, keep = ["--fuse-error", f"/dev/fuse: {e.strerror}"], ()
        # The server runs this same package; nothing preloaded into the
        # program under test is for it.
        environment = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        environment["PYTHONPATH"] = os.pathsep.join(
            [str(Path(__file__).resolve().parent.parent), *filter(None, [os.environ.get("PYTHONPATH")])])
        # A session of its own: a Ctrl-C at the terminal is for the program
        # under test. Ended by closing its standard input.
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tarvina_sim.fault_server", "--root", str(self.root),
             "--control", str(self.control), *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=keep, env=environment,
            start_new_session=True)
        line = self.process.stdout.readline().decode(errors="replace").strip()
        self.process.stdout.close()
        if line != "ready":
            self.stop()
            raise FaultError(f"the fault server did not start: {line or 'it exited'}")

    def stop(self) -> None:
        """Release every waiting reader, unmount the faulted files and end the server."""
        if self.process is None:
            return
        self.process.stdin.close()
        try:
            self.process.wait(timeout=STOP_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def set(self, path: str, fault: str | Fault) -> None:
        self.start()
        _ask(self.control, _set_request(path, fault))


# Machines this process mounted and has not let go yet, the innermost last.
_servers: list[FaultServer] = []


@contextmanager
def serving_faults(root: Path, control: Path | None = None) -> Iterator[FaultServer]:
    """Serve the faults of the machine whose tree is at root while in the
    block: at once on the socket `control`, or from the first fault on a
    socket beside the tree."""
    server = FaultServer(root, control or root / "faults.sock")
    if control is not None:
        server.start()
    _servers.append(server)
    try:
        yield server
    finally:
        _servers.remove(server)
        server.stop()


def set_fault(path: str, fault: str | Fault, control: str | Path | None = None) -> None:
    """Give a file of a mounted machine a fault, e.g. "block", "delay 0.5" or
    "errno EIO", in place of the one it had. The machine is the one whose
    fault server listens on `control`, else the last one this process
    mounted, else the one it runs in.

    Raises ValueError for a fault or a path the machine does not take,
    FaultsUnavailable where FUSE cannot be used, FaultError without a machine.
    """
    request = _set_request(path, fault)
    _ask(_machine(control), request)


def clear_fault(path: str, control: str | Path | None = None) -> None:
    """Take a file's fault away; reads and writes waiting on it are answered.
    A file without a fault is left as it is."""
    _ask(_machine(control), {"command": "clear", "path": path})


def list_faults(control: str | Path | None = None) -> dict[str, str]:
    """The faulted files of the machine, each with its fault."""
    return _ask(_machine(control), {"command": "list"})["faults"]


def _machine(control: str | Path | None) -> Path:
    if control is not None:
        return Path(control)
    if _servers:
        server = _servers[-1]
        server.start()
        return server.control
    if ENVIRONMENT in os.environ:
        return Path(os.environ[ENVIRONMENT])
    raise FaultError("no simulated machine: mount one, or run inside tarvina-sim run")


def _set_request(path: str, fault: str | Fault) -> dict:
    # Checked here, so that a mistyped fault is told without a machine.
    return {"command": "set", "path": path, "fault": str(Fault.parse(str(fault)))}


def _ask(control: Path, message: dict) -> dict:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(REQUEST_TIMEOUT_SECONDS)
        try:
            connection.connect(str(control))
            connection.sendall(json.dumps(message).encode() + b"\n")
            line = connection.makefile("rb").readline()
        except OSError as e:
            raise FaultError(f"the machine at {control} does not answer: {e.strerror or e}") from e
    if not line:
        raise FaultError(f"the machine at {control} closed the connection")
    reply = json.loads(line)
    if "error" in reply:
        raise (FaultsUnavailable if reply.get("unavailable") else ValueError)(reply["error"])
    return reply


# --- the machines of `tarvina-sim run` ---------------------------------------

def runs_directory() -> Path:
    """Where each `tarvina-sim run` of this user has its socket, made if missing."""
    directory = Path(tempfile.gettempdir(), f"tarvina-sim-{os.getuid()}")
    directory.mkdir(mode=0o700, exist_ok=True)
    st = directory.lstat()
    # Shared /tmp: another user's directory of this name must not be used.
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
        raise FaultError(f"{directory} is not a private directory of this user")
    return directory


def run_socket(pid: int) -> Path:
    return runs_directory() / f"{pid}.sock"


def find_run(pid: int | None = None) -> Path:
    """The socket of the run with that process ID; without one, of the run
    this process runs in, else of the only run of this user."""
    if pid is not None:
        control = run_socket(pid)
        if not control.exists():
            raise FaultError(f"no tarvina-sim run with process ID {pid}")
        return control
    if ENVIRONMENT in os.environ:
        return Path(os.environ[ENVIRONMENT])
    running = sorted(int(path.stem) for path in runs_directory().glob("*.sock")
                     if path.stem.isdigit() and Path("/proc", path.stem).exists())
    if not running:
        raise FaultError("no tarvina-sim run is running")
    if len(running) > 1:
        raise FaultError(f"tarvina-sim runs with process IDs {', '.join(map(str, running))}: name one with --pid")
    return run_socket(running[0])
