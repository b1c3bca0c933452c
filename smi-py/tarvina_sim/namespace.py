"""The private mount namespace a simulated machine is mounted in.

The library reads fixed absolute paths, so the simulated tree has to appear at
/sys and /dev themselves (see mount.py). The process first moves into a mount
namespace of its own whose mounts do not propagate back, so the host's /sys
and /dev stay untouched whatever is mounted here.

Root gets the mount namespace directly. Any other user gets it inside a user
namespace of its own, where it may mount tmpfs and bind mounts but may create
no device node other than 0:0: there `make_char_device` lets a 0:0 node stand
in for a driver's device file (the library looks only at the entry's type),
and binds the host's own node for /dev/null, /dev/zero and /dev/urandom.
"""

from __future__ import annotations

import ctypes
import errno
import os
import stat
import subprocess
from collections.abc import Callable, Sequence
from contextlib import ExitStack
from pathlib import Path
CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 0x2

# Host device nodes that can stand in for themselves where mknod is refused.
HOST_NODES = ("/dev/null", "/dev/zero", "/dev/urandom")


class NamespaceUnavailable(RuntimeError):
    """This process cannot host the simulated machine: it is not root and
    cannot enter a user namespace, or cannot mount there."""


_libc = ctypes.CDLL(None, use_errno=True)
_libc.unshare.argtypes = [ctypes.c_int]
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]

_entered = False
_host_namespace_fd: int | None = None  # the namespace we left, for run_outside()
_host_root_fd: int | None = None  # the host's /, for run_outside() from a user namespace
# The host's /dev/fuse, kept before a machine's /dev hides it, or why not.
_fuse_device: int | OSError | None = None


def unavailable(what: str, err: int, hint: str = "") -> NamespaceUnavailable:
    if not hint and err == errno.EPERM:
        hint = "run as root"
    return NamespaceUnavailable(
        f"the simulated machine needs a private mount namespace: {what}: "
        f"{os.strerror(err)}" + (f" ({hint})" if hint else ""))


def enter_private_namespace() -> None:
    """Move this process into a new mount namespace that shares nothing back:
    as root directly, as any other user inside a new user namespace.

    Idempotent. A process that runs threads cannot enter a user namespace,
    and only the calling thread would move anyway, so call it before starting
    any; subprocesses started afterwards inherit the namespace.
    """
    global _entered, _host_namespace_fd, _host_root_fd
    if _entered:
        return
    with ExitStack() as on_failure:
        host_fd = _open_namespace_fd()
        on_failure.callback(_close, host_fd)
        if os.geteuid() == 0:
            if _libc.unshare(CLONE_NEWNS) != 0:
                raise unavailable("unshare failed", ctypes.get_errno())
        else:
            root_fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            on_failure.callback(os.close, root_fd)
            _enter_user_namespace()
            _host_root_fd = root_fd
        # A new namespace copies the propagation of the old one; without this,
        # mounts made here would show up on the host when / is shared.
        if _libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            raise unavailable("making / private failed", ctypes.get_errno())
        on_failure.pop_all()
    _entered = True
    _keep_fuse_device()
    _host_namespace_fd = host_fd


def _keep_fuse_device() -> None:
    global _fuse_device
    try:
        # A path only: FUSE file systems are opened anew from it, with the
        # permissions of whoever opens it.
        _fuse_device = os.open("/dev/fuse", os.O_PATH | os.O_CLOEXEC)
    except OSError as e:
        _fuse_device = e


def fuse_device() -> int:
    """An O_PATH descriptor of the host's /dev/fuse, opened as the namespace
    was entered; raises the OSError of opening it. Open /proc/self/fd/N to
    get a FUSE connection."""
    enter_private_namespace()
    error = _fuse_device
    if isinstance(error, OSError):
        raise OSError(error.errno, error.strerror, error.filename)
    return error


def _enter_user_namespace() -> None:
    """Unshare a user and a mount namespace, the user and group mapped to themselves."""
    uid, gid = os.geteuid(), os.getegid()
    if _libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
        err = ctypes.get_errno()
        raise unavailable("cannot create a user namespace as an unprivileged user", err,
                           _user_namespace_hint(err))
    # An unprivileged process may map only its own IDs, and its group only
    # once it has given up setgroups().
    for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1\n"),
                       ("gid_map", f"{gid} {gid} 1\n")):
        try:
            Path("/proc/self", name).write_text(text)
        except OSError as e:
            raise unavailable(f"cannot write /proc/self/{name}", e.errno) from e


def _user_namespace_hint(err: int) -> str:
    if err == errno.EINVAL and _thread_count() > 1:
        return "the process already runs threads; enter the namespace before starting any"
    if err == errno.ENOSPC:
        return "the limit user.max_user_namespaces is reached"
    if err == errno.EPERM:
        return "this kernel or container does not allow unprivileged user namespaces; run as root"
    return ""


def _thread_count() -> int:
    try:
        status = Path("/proc/self/status").read_text()
    except OSError:
        return 1
    for line in status.splitlines():
        name, _, value = line.partition(":")
        if name == "Threads" and value.strip().isdigit():
            return int(value)
    return 1


def in_user_namespace() -> bool:
    """Whether this process entered its private namespace through a user
    namespace, where driver device files are 0:0 nodes standing in."""
    return _host_root_fd is not None


def _open_namespace_fd() -> int | None:
    try:
        return os.open("/proc/self/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None  # no /proc: run_outside() will not be available


def _close(fd: int | None) -> None:
    if fd is not None:
        os.close(fd)


def stand_in_char_device(path: Path, major: int, minor: int, mode: int) -> None:
    """Where only 0:0 device nodes can be made (a user namespace): bind the
    host's node of these numbers onto an empty file if it is one of
    HOST_NODES, else make a 0:0 node, which has the right type at least."""
    number = os.makedev(major, minor)
    for host_node in HOST_NODES:
        try:
            st = os.stat(host_node)
        except OSError:
            continue  # a host without it, ignoring
        if stat.S_ISCHR(st.st_mode) and st.st_rdev == number:
            Path(path).open("x").close()
            mount(host_node, Path(path), None, MS_BIND)
            return
    os.mknod(path, stat.S_IFCHR | mode, os.makedev(0, 0))
    os.chmod(path, mode)


def mount(source: str, target: Path, fstype: str | None, flags: int,
          data: str | None = None) -> None:
    """mount(2), failing as NamespaceUnavailable: the machine cannot be set up."""
    try:
        sys_mount(source, target, fstype, flags, data)
    except OSError as e:
        raise unavailable(f"mount {source} on {target} failed", e.errno) from e


def sys_mount(source: str, target: Path, fstype: str | None, flags: int,
              data: str | None = None) -> None:
    if _libc.mount(source.encode(), os.fsencode(target),
                   fstype.encode() if fstype else None, flags,
                   data.encode() if data else None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount failed: {os.strerror(err)}", str(target))


def umount(target: Path) -> None:
    """Detach the mount at target and whatever is mounted below it."""
    if _libc.umount2(os.fsencode(target), MNT_DETACH) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"umount failed: {os.strerror(err)}", str(target))


def run_outside(args: Sequence[str], **kwargs) -> subprocess.CompletedProcess:
    """Run a command in the mount namespace this process had before entering
    its private one, i.e. with the host's view of /sys and /dev.

    Takes the keyword arguments of subprocess.run. Uses nsenter; from a user
    namespace, which may not enter the host's namespace, it changes the
    command's root to the host's / instead, whose mounts are the host's.
    """
    if not _entered:
        return subprocess.run(list(args), **kwargs)
    if _host_root_fd is not None:
        # The child changes root before the descriptors are closed for exec.
        entry = _host_root_entry(_host_root_fd, kwargs.pop("cwd", None))
        return subprocess.run(list(args), preexec_fn=entry, **kwargs)
    if _host_namespace_fd is None:
        raise NamespaceUnavailable("the host's mount namespace was not kept (no /proc)")
    fd = _host_namespace_fd
    command = ["nsenter", f"--mount=/proc/self/fd/{fd}", "--", *args]
    return subprocess.run(command, pass_fds=(fd,), **kwargs)


def _host_root_entry(host_root: int, cwd: str | os.PathLike[str] | None) -> Callable[[], None]:
    """What a child runs before exec to see the host's tree (run_outside)."""
    directory = os.getcwd() if cwd is None else cwd

    def enter() -> None:
        os.fchdir(host_root)
        os.chroot(".")
        os.chdir(directory)
    return enter
