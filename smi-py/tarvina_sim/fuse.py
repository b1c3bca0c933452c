"""One regular file served through FUSE, mounted right over the file it stands in for.

Each file is a FUSE file system of its own whose root is the file itself, so
mounting it names no path inside a FUSE file system and never waits on the
server making the mount. Opened files use direct I/O and attributes are valid
for no time, so every read, write and stat reaches the server.

`FuseFile.answer_plain` answers the requests a plain file gets (stat, open,
close); reads, writes and interrupts are left to the caller, which may answer
them later. Requests a plain file never gets are refused with ENOSYS, which
the kernel remembers. Structures and numbers are those of linux/fuse.h.
"""

from __future__ import annotations

import errno
import itertools
import os
import struct
from dataclasses import dataclass
from pathlib import Path

from .namespace import sys_mount, umount

FORGET = 2
GETATTR = 3
SETATTR = 4
OPEN = 14
READ = 15
WRITE = 16
STATFS = 17
RELEASE = 18
FLUSH = 25
INIT = 26
INTERRUPT = 36
DESTROY = 38
BATCH_FORGET = 42

FOPEN_DIRECT_IO = 1
MS_NOSUID = 0x2
MS_NODEV = 0x4

# The newest protocol minor this file knows; the kernel speaks the older of
# its own and this one.
PROTOCOL_MINOR = 31
MAX_WRITE = 16384

# The kernel let go of the file system: ENODEV once it is unmounted and no
# longer in use, ECONNABORTED when the connection was aborted instead (an
# unmount while a request is still open can do that).
_GONE = (errno.ENODEV, errno.ECONNABORTED)
BUFFER = 65536  # a request with MAX_WRITE bytes and its headers fits

IN_HEADER = struct.Struct("<IIQQIIIHH")  # len opcode unique nodeid uid gid pid extlen padding
OUT_HEADER = struct.Struct("<IiQ")  # len error unique
INIT_IN = struct.Struct("<II")  # major minor
INIT_OUT = struct.Struct("<IIIIHHIIHHI28x")
ATTR_OUT = struct.Struct("<QII" "QQQQQQIIIIIIIIII")  # validity, then struct fuse_attr
OPEN_OUT = struct.Struct("<QII")  # fh open_flags padding
RELEASE_IN = struct.Struct("<Q")  # fh
READ_IN = struct.Struct("<QQI")  # fh offset size
WRITE_IN = struct.Struct("<QQIIQII")  # fh offset size write_flags lock_owner flags padding
WRITE_OUT = struct.Struct("<II")
INTERRUPT_IN = struct.Struct("<Q")  # unique of the interrupted request
STATFS_OUT = struct.Struct("<QQQQQIIII24x")

_NO_REPLY = (FORGET, BATCH_FORGET, INTERRUPT)


@dataclass
class Request:
    opcode: int
    unique: int
    pid: int  # the thread that made it, 0 when outside our PID namespace
    body: bytes

    def read(self) -> tuple[int, int, int]:
        """fh, offset and size of a READ."""
        return READ_IN.unpack_from(self.body)

    def write(self) -> tuple[int, int, bytes]:
        """fh, offset and data of a WRITE."""
        fh, offset, size, *_ = WRITE_IN.unpack_from(self.body)
        return fh, offset, self.body[WRITE_IN.size:WRITE_IN.size + size]

    def interrupted(self) -> int:
        """The unique of the request an INTERRUPT is about."""
        return INTERRUPT_IN.unpack_from(self.body)[0]


class FuseFile:
    """A FUSE file system over `target` whose one file shows `backing`.

    `device` is an open /dev/fuse, now this file system's own.
    """

    def __init__(self, device: int, target: str, backing: Path) -> None:
        self.fd = device
        self.target = target
        self.backing = backing
        self.closed = False  # the kernel let go of the file system
        # Open files: handle -> what the last read at offset 0 found.
        self.handles: dict[int, bytes | None] = {}
        self._handle_numbers = itertools.count(1)
        mode = os.lstat(backing).st_mode
        options = (f"fd={device},rootmode={mode:o},user_id={os.getuid()},group_id={os.getgid()},"
                   "default_permissions,allow_other")
        sys_mount("tarvina-sim", Path(target), "fuse.tarvina-sim", MS_NOSUID | MS_NODEV, options)

    def fileno(self) -> int:
        return self.fd

    def receive(self) -> Request | None:
        """The next request, or None when there is none now."""
        try:
            data = os.read(self.fd, BUFFER)
        except BlockingIOError:
            return None
        except OSError as e:
            # ENOENT: a request ended before we read it.
            if e.errno in (errno.EINTR, errno.ENOENT):
                return None
            if e.errno in _GONE:
                self.closed = True
                return None
            raise
        length, opcode, unique, _, _, _, pid, _, _ = IN_HEADER.unpack_from(data)
        return Request(opcode, unique, pid, data[IN_HEADER.size:length])

    def reply(self, request: Request, payload: bytes = b"", error: int = 0) -> None:
        if error:
            payload = b""
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, request.unique) + payload)
        except OSError as e:
            if e.errno in _GONE:
                self.closed = True
            elif e.errno != errno.ENOENT:  # ENOENT: the request no longer waits
                raise

    def answer_plain(self, request: Request) -> bool:
        """Answer a request that does not read or write the file, and say
        whether it was one."""
        opcode = request.opcode
        if opcode in (READ, WRITE, INTERRUPT):
            return False
        if opcode in _NO_REPLY:
            return True
        if opcode == INIT:
            major, minor = INIT_IN.unpack_from(request.body)
            self.reply(request, INIT_OUT.pack(7, min(minor, PROTOCOL_MINOR), 0, 0, 0, 0, MAX_WRITE, 1,
                                              0, 0, 0))
        elif opcode in (GETATTR, SETATTR):
            # A size or mode set is taken and ignored, as by an attribute
            # file: a write at offset 0 replaces the content (see Server).
            self._reply_attributes(request)
        elif opcode == OPEN:
            handle = next(self._handle_numbers)
            self.handles[handle] = None
            self.reply(request, OPEN_OUT.pack(handle, FOPEN_DIRECT_IO, 0))
        elif opcode == RELEASE:
            self.handles.pop(RELEASE_IN.unpack_from(request.body)[0], None)
            self.reply(request)
        elif opcode in (FLUSH, DESTROY):
            self.reply(request)
        elif opcode == STATFS:
            self.reply(request, STATFS_OUT.pack(0, 0, 0, 1, 0, 4096, 255, 4096, 0))
        else:
            self.reply(request, error=errno.ENOSYS)
        return True

    def _reply_attributes(self, request: Request) -> None:
        try:
            st = os.lstat(self.backing)
        except OSError as e:
            self.reply(request, error=e.errno or errno.EIO)
            return
        seconds = [ns // 10**9 for ns in (st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns)]
        nanoseconds = [ns % 10**9 for ns in (st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns)]
        self.reply(request, ATTR_OUT.pack(0, 0, 0, st.st_ino, st.st_size, st.st_blocks, *seconds, *nanoseconds,
                                          st.st_mode, st.st_nlink, st.st_uid, st.st_gid, 0, 4096, 0))

    def detach(self) -> None:
        """Unmount; files still open keep being served until closed."""
        try:
            umount(Path(self.target))
        except OSError:
            pass  # unmounted already, by someone else

    def close(self) -> None:
        os.close(self.fd)
