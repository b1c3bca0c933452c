"""The process that serves a mounted machine's faults (see fault.py).

Each faulted file of the machine is a FUSE file of its own (fuse.py) mounted
over it in the machine's namespace; the content comes from the machine's
tree under its root, which no such mount covers, so changes to the tree
show through. Requests to set, clear and list faults come as JSON lines on
a Unix socket (fault_control.py). The server runs until its standard input
closes: the process that mounted the machine has let it go, or died. It then
answers every waiting request and unmounts its files.

It runs in a process of its own, never in the one reading the files: a
reader may hold a lock (the Python GIL, for one) that the server would need.
One thread answers everything, so requests held back are just not answered
yet. A thread waiting in a read can be killed, as in a driver's killable
wait, but no other signal ends the wait: the kernel asks once to interrupt
the request, and the server lets it go only once the thread has SIGKILL
pending, which it checks again while the thread waits.
"""

from __future__ import annotations

import argparse
import errno
import fcntl
import json
import math
import os
import select
import signal
import socket
import stat
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

from .fault import Fault, check_path
from .fuse import READ, WRITE, WRITE_OUT, FuseFile, Request

# How often threads that were asked to be interrupted are looked at again.
INTERRUPTED_POLL_SECONDS = 0.1
CONTROL_TIMEOUT_SECONDS = 5
# How long files still open are served once the machine goes away.
DRAIN_SECONDS = 2


class Unavailable(Exception):
    """FUSE is missing or refused here."""


@dataclass
class Waiting:
    request: Request
    arrived: float
    interrupted: bool = False


@dataclass
class Faulted:
    """A file with a fault, or one whose fault was cleared while in use."""
    path: str  # as it was given
    file: FuseFile
    fault: Fault | None
    set_at: float
    waiting: list[Waiting] = field(default_factory=list)

    def fileno(self) -> int:
        return self.file.fd

    def due(self, waiting: Waiting) -> float:
        """When a waiting read or write is answered under the current fault."""
        fault = self.fault
        if fault is None or fault.kind == "errno":
            return -math.inf
        if fault.kind == "delay":
            return waiting.arrived + fault.seconds
        return math.inf if fault.seconds is None else self.set_at + fault.seconds

    def lifts_at(self) -> float:
        """When the fault clears itself: a `block SECONDS` when its time is up."""
        fault = self.fault
        if fault is not None and fault.kind == "block" and fault.seconds is not None:
            return self.set_at + fault.seconds
        return math.inf


class Server:
    def __init__(self, root: Path, control: Path, device: int | None, device_error: str) -> None:
        self.root = root
        self.device = device  # an O_PATH descriptor of /dev/fuse, opened anew for each file
        self.device_error = device_error
        self.faulted: dict[str, Faulted] = {}  # by the path mounted over
        self.draining: list[Faulted] = []  # cleared, still open somewhere
        self.control = control
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        # One left by a server killed outright; the path is this machine's alone.
        control.unlink(missing_ok=True)
        self.listener.bind(str(control))
        os.chmod(control, 0o600)
        self.listener.listen()

    def run(self) -> None:
        while True:
            now = time.monotonic()
            self.settle(now)
            files = [*self.faulted.values(), *self.draining]
            ready, _, _ = select.select([sys.stdin, self.listener, *files], [], [], self.timeout(now))
            for source in ready:
                if source is sys.stdin:
                    if not os.read(sys.stdin.fileno(), 4096):
                        return
                elif source is self.listener:
                    self.take_request()
                else:
                    self.receive(source)
            self.let_go()

    def receive(self, faulted: Faulted) -> None:
        now = time.monotonic()
        while (request := faulted.file.receive()) is not None:
            if faulted.file.answer_plain(request):
                continue
            if request.opcode in (READ, WRITE):
                waiting = Waiting(request, now)
                if _asks_device(faulted.file, request):
                    faulted.waiting.append(waiting)
                else:
                    self.answer(faulted, waiting)
            else:
                unique = request.interrupted()
                for waiting in faulted.waiting:
                    if waiting.request.unique == unique:
                        waiting.interrupted = True

    def settle(self, now: float) -> None:
        """Answer what is due, and lift the faults whose time is up."""
        for faulted in list(self.faulted.values()):
            if faulted.lifts_at() <= now:
                self.clear_file(faulted)
        for faulted in [*self.faulted.values(), *self.draining]:
            for waiting in list(faulted.waiting):
                if faulted.due(waiting) <= now:
                    self.answer(faulted, waiting)
                elif waiting.interrupted and _being_killed(waiting.request.pid):
                    faulted.file.reply(waiting.request, error=errno.EINTR)
                    faulted.waiting.remove(waiting)

    def timeout(self, now: float) -> float | None:
        wakeups = [faulted.lifts_at() for faulted in self.faulted.values()]
        for faulted in self.faulted.values():
            for waiting in faulted.waiting:
                wakeups.append(faulted.due(waiting))
                if waiting.interrupted:
                    wakeups.append(now + INTERRUPTED_POLL_SECONDS)
        soonest = min(wakeups, default=math.inf)
        return None if soonest == math.inf else max(0.0, soonest - now)

    def answer(self, faulted: Faulted, waiting: Waiting) -> None:
        if waiting in faulted.waiting:
            faulted.waiting.remove(waiting)
        file, request = faulted.file, waiting.request
        if faulted.fault is not None and faulted.fault.kind == "errno" and _asks_device(file, request):
            file.reply(request, error=faulted.fault.error)
            return
        try:
            if request.opcode == READ:
                handle, offset, size = request.read()
                if _asks_device(file, request):
                    file.handles[handle] = _read_locked(file.backing)
                file.reply(request, file.handles[handle][offset:offset + size])
            else:
                _, offset, data = request.write()
                _write_locked(file.backing, offset, data)
                file.reply(request, WRITE_OUT.pack(len(data), 0))
        except OSError as e:
            file.reply(request, error=e.errno or errno.EIO)

    # --- requests on the control socket ------------------------------------

    def take_request(self) -> None:
        connection, _ = self.listener.accept()
        with connection:
            connection.settimeout(CONTROL_TIMEOUT_SECONDS)
            try:
                line = connection.makefile("rb").readline(65536)
                reply = self.handle(json.loads(line))
            except (OSError, ValueError) as e:  # the client went away or spoke nonsense
                reply = {"error": str(e)}
            try:
                connection.sendall(json.dumps(reply).encode() + b"\n")
            except OSError:
                pass  # the client went away

    def handle(self, message: object) -> dict:
        if not isinstance(message, dict):
            return {"error": "a request is a JSON object"}
        command = message.get("command")
        try:
            if command == "set":
                self.set(str(message["path"]), Fault.parse(str(message["fault"])))
            elif command == "clear":
                self.clear(str(message["path"]))
            elif command == "list":
                return {"faults": {f.path: str(f.fault) for f in self.faulted.values()}}
            else:
                return {"error": f"unknown command {command!r}"}
        except Unavailable as e:
            return {"error": str(e), "unavailable": True}
        except (KeyError, ValueError) as e:
            return {"error": str(e)}
        return {}

    def set(self, path: str, fault: Fault) -> None:
        target, backing = self.resolve(path)
        now = time.monotonic()
        faulted = self.faulted.get(target)
        if faulted is None:
            faulted = Faulted(path, self.mount(target, backing), fault, now)
            self.faulted[target] = faulted
        # Requests already waiting are judged by the new fault from now on.
        faulted.path, faulted.fault, faulted.set_at = path, fault, now
        self.settle(now)

    def clear(self, path: str) -> None:
        target, _ = self.resolve(path)
        if target in self.faulted:
            self.clear_file(self.faulted[target])

    def clear_file(self, faulted: Faulted) -> None:
        faulted.fault = None
        for waiting in list(faulted.waiting):
            self.answer(faulted, waiting)
        del self.faulted[faulted.file.target]
        faulted.file.detach()
        self.draining.append(faulted)

    def resolve(self, path: str) -> tuple[str, Path]:
        """The path a file is mounted over, and its file in the tree.

        Resolved in the tree under root, never under /sys: a path there may
        lead through a file this server is to answer for.
        """
        check_path(path)
        sys_and_dev = (self.root / "sys", self.root / "dev")
        backing = Path(os.path.realpath(self.root / path.lstrip("/")))
        if not any(backing.is_relative_to(top) for top in sys_and_dev):
            raise ValueError(f"{path}: leads out of the machine's /sys and /dev")
        try:
            mode = os.lstat(backing).st_mode
        except OSError as e:
            raise ValueError(f"{path}: {e.strerror}") from e
        if not stat.S_ISREG(mode):
            raise ValueError(f"{path}: not a regular file; faults go on attribute files")
        return "/" + str(backing.relative_to(self.root)), backing

    def mount(self, target: str, backing: Path) -> FuseFile:
        if self.device is None:
            raise Unavailable(f"FUSE is not available: {self.device_error}")
        try:
            fd = os.open(f"/proc/self/fd/{self.device}", os.O_RDWR | os.O_CLOEXEC | os.O_NONBLOCK)
        except OSError as e:
            raise Unavailable(f"FUSE is not available: cannot open /dev/fuse: {e.strerror}") from e
        try:
            return FuseFile(fd, target, backing)
        except OSError as e:
            os.close(fd)
            if e.errno in (errno.ENOENT, errno.ENOTDIR):  # gone meanwhile
                raise ValueError(f"{target}: {e.strerror}") from e
            raise Unavailable(f"FUSE is not available: cannot mount a FUSE file system: {e.strerror}") from e

    def let_go(self) -> None:
        """Close the files the kernel is done with: cleared ones no longer
        open, and any that someone else unmounted."""
        for gone in [f for f in self.faulted.values() if f.file.closed]:
            del self.faulted[gone.file.target]
            gone.file.close()
        for gone in [f for f in self.draining if f.file.closed]:
            gone.file.close()
            self.draining.remove(gone)

    def close(self) -> None:
        for faulted in list(self.faulted.values()):
            self.clear_file(faulted)
        # Readers just released read on to the end of their files; those
        # still open after that lose them.
        deadline = time.monotonic() + DRAIN_SECONDS
        while self.draining and (left := deadline - time.monotonic()) > 0:
            for faulted in select.select(self.draining, [], [], left)[0]:
                self.receive(faulted)
            self.settle(time.monotonic())
            self.let_go()
        for faulted in self.draining:
            faulted.file.close()
        self.listener.close()
        self.control.unlink(missing_ok=True)


def _asks_device(file: FuseFile, request: Request) -> bool:
    """Whether a request reaches the device, and so meets its fault: every
    write, and as with an attribute file, a read at offset 0; the reads after
    it go on through what the device said then."""
    if request.opcode != READ:
        return True
    handle, offset, _ = request.read()
    return offset == 0 or file.handles.get(handle) is None


def _being_killed(pid: int) -> bool:
    """Whether a thread has SIGKILL pending: it is being killed, or its
    process is exiting, and it cannot go until its request is answered."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return True  # gone, or not to be looked at: let it go
    kill = 1 << (signal.SIGKILL - 1)
    for line in status.splitlines():
        name, _, value = line.partition(":")
        if name in ("SigPnd", "ShdPnd") and int(value, 16) & kill:
            return True
    return False


# A tarvina-sim run --live rewrites files by renaming new ones over them; a
# faulted file is a mount point, which cannot be renamed over, so live writes
# it in place under an exclusive lock, and a read here takes the shared one.

def _read_locked(path: Path) -> bytes:
    with open(path, "rb") as file:
        fcntl.flock(file, fcntl.LOCK_SH)
        return file.read()


def _write_locked(path: Path, offset: int, data: bytes) -> None:
    """A write at offset 0 replaces the content, as a store to an attribute does."""
    fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        if offset == 0:
            os.ftruncate(fd, 0)
        os.pwrite(fd, data, offset)
    finally:
        os.close(fd)


def main() -> None:
    parser = argparse.ArgumentParser(prog="tarvina_sim.fault_server")
    parser.add_argument("--root", type=Path, required=True)
    parser.add_argument("--control", type=Path, required=True)
    parser.add_argument("--fuse-fd", type=int)
    parser.add_argument("--fuse-error", default="")
    args = parser.parse_args()
    # Ended by its parent closing our standard input; a SIGTERM still unmounts.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    try:
        server = Server(args.root, args.control, args.fuse_fd, args.fuse_error)
    except OSError as e:
        print(f"cannot listen on {args.control}: {e.strerror}", flush=True)
        sys.exit(1)
    try:
        print("ready", flush=True)
        server.run()
    finally:
        server.close()


if __name__ == "__main__":
    main()
