"""Hostile simulated machines, and a way to call every function and method
of the module on one without letting a hang or a crash take the tests down.

A hostile machine is a sound simulated machine whose tree is then damaged
in a few places: random bytes or text that is not UTF-8 in a file, numbers
far outside every width, empty files, a directory where a file belongs and
the reverse, dangling and looping links, FIFOs, sockets and character
devices that never end at the paths the library reads, and entries with odd
bytes in their names.
"""

from __future__ import annotations

import inspect
import os
import select
import shutil
import signal
import stat
import time
import traceback
from dataclasses import dataclass, field
from pathlib import Path

from hypothesis import strategies as st

from tarvina_sim import Machine, Npu, PciFunction, make_char_device
from texts import LINE_BREAKS, ODD, UNICODE_DIGITS

# Addresses of the functions a machine may have, with the bridges above each.
ADDRESSES = {
    "0000:51:00.0": (),
    "0000:3b:00.0": ("0000:39:01.0", "0000:3a:00.0"),
    "0000:3c:00.0": ("0000:39:01.0", "0000:3a:01.0"),
    "0001:02:1f.7": ("0001:00:02.0",),
}

# Texts that read as numbers to a careless parser, or nearly do.
HOSTILE_NUMBERS = (
    "-1", "-0", "+", "-", "0x", "0x-1", "-2147483649", "2147483648", "4294967296", "-4294967296",
    "18446744073709551615", "18446744073709551616", "0xffffffffffffffffffff", "9" * 400, "1e308", "1e-400",
    "nan", "-inf", "0.5", "1_000", " 1 2 ", "1\x00", "\uff11\uff12", "\u0663", "0\n" * 70000,
)


@dataclass(frozen=True)
class Hazard:
    """One kind of damage to the entry at a path."""
    kind: str
    data: bytes = b""
    name: bytes = b""  # the odd entry's name, for "sibling"

    def apply(self, path: Path) -> int | None:
        """Damage the entry; returns the descriptor of a FIFO's writer,
        which the caller keeps open as long as the damage should last."""
        if self.kind == "sibling":
            # An entry beside the path with an odd name: a copy of a file, a
            # character device, or a link back to the path.
            sibling = path.parent / os.fsdecode(self.name)
            if os.path.lexists(sibling):
                return
            if self.data == b"copy" and path.is_file() and not path.is_symlink():
                shutil.copyfile(path, sibling)
            elif self.data == b"device":
                make_char_device(sibling, 511, 7)
            else:
                os.symlink(path.name, sibling)
            return None
        remove(path)
        if self.kind == "content":
            path.write_bytes(self.data)
        elif self.kind == "directory":
            path.mkdir()
            (path / path.name).write_bytes(self.data)  # a file of the same name inside
        elif self.kind == "dangling link":
            os.symlink("nowhere/at/all", path)
        elif self.kind == "looping link":
            os.symlink(path.name, path)
        elif self.kind == "link to an ancestor":
            os.symlink("../" * (1 + self.data.count(b"/")), path)
        elif self.kind == "fifo":
            os.mkfifo(path)
        elif self.kind == "fifo with a writer":
            # A writer that wrote what it had and went quiet: a reader gets
            # that, then nothing ever again.
            os.mkfifo(path)
            writer = os.open(path, os.O_RDWR | os.O_NONBLOCK)
            os.write(writer, self.data)
            return writer
        elif self.kind == "socket":
            os.mknod(path, stat.S_IFSOCK | 0o666)
        elif self.kind == "zero":  # never ends
            make_char_device(path, 1, 5)
        elif self.kind == "urandom":  # never ends, and is not text
            make_char_device(path, 1, 9)
        elif self.kind == "null":
            make_char_device(path, 1, 3)
        # "removed" leaves nothing
        return None


def remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif os.path.lexists(path):
        path.unlink()


def entries(root: Path) -> list[Path]:
    """Every entry of the machine's tree, in a fixed order, without the
    nodes every /dev has."""
    found = []
    for top in ("sys", "dev/zelk"):
        for directory, dirs, files in os.walk(root / top):
            dirs.sort()
            found += [Path(directory, name) for name in (*dirs, *sorted(files))]
    return found


@dataclass
class HostileMachine:
    machine: Machine
    # (entry number, whether among files only, hazard)
    hazards: list[tuple[int, bool, Hazard]] = field(default_factory=list)

    def damage(self, root: Path) -> list[int]:
        """Damage the machine written at `root`: each hazard picks its entry
        among those there at the time, or among its regular files: the
        attributes the library reads. Returns the FIFO writers to close
        once done with the machine."""
        writers = []
        for pick, files_only, hazard in self.hazards:
            found = [path for path in entries(root) if not files_only or (path.is_file() and not path.is_symlink())]
            if found and (writer := hazard.apply(found[pick % len(found)])) is not None:
                writers.append(writer)
        return writers


contents = st.one_of(
    st.sampled_from(HOSTILE_NUMBERS).map(str.encode),
    st.binary(max_size=64),
    st.text(st.sampled_from(ODD + "0123456789:.,x-"), max_size=16).map(lambda text: text.encode("utf-8", "surrogatepass")),
    st.just(b""),
    st.sampled_from((b"\xff", b"0\xc0\x80", b"\xed\xa0\x80", b"1\n\xfe")),  # never UTF-8
    st.sampled_from((b"x" * (1 << 20), b"1" * ((1 << 20) + 1))),  # at the read bound, and past it
)

odd_names = st.one_of(
    st.sampled_from((b"npu0\xff", b"zelk!npu1mgmt\n", b"npu" + UNICODE_DIGITS[0].encode(), b"\xc0", b" ",
                     b"0000:51:00.0\n", b"-", b"x" * 255, ("npu2pe" + LINE_BREAKS[-1]).encode())),
    # Any bytes a name may hold: all but the separator and NUL.
    st.lists(st.sampled_from([byte for byte in range(1, 256) if byte != ord("/")]), min_size=1, max_size=12)
    .map(bytes).filter(lambda name: name not in (b".", b"..")),
)

KINDS = ("removed", "directory", "dangling link", "looping link", "link to an ancestor", "fifo", "socket",
         "zero", "urandom", "null")

hazards = st.one_of(
    st.builds(Hazard, st.sampled_from(("fifo", "fifo with a writer", "zero", "urandom")),
              st.sampled_from((b"", b"0\n", b"1.2.3\n"))),
    st.builds(Hazard, st.just("content"), contents),
    st.builds(Hazard, st.sampled_from(KINDS), st.sampled_from((b"", b"/", b"//", b"///"))),
    st.builds(Hazard, st.just("sibling"), st.sampled_from((b"copy", b"device", b"link")), odd_names),
)


@st.composite
def functions(draw, address: str, index: int) -> PciFunction:
    npu = None
    if draw(st.sampled_from((True, True, True, False))):
        npu = draw(st.builds(
            Npu, index=st.just(index), cores=st.integers(0, 3), alive=st.booleans(), p2p=st.booleans(),
            clock_hz=st.sampled_from((0, 1_500_000_000, 2**32 - 1)),
            throttle_mask=st.integers(0, 2**32 - 1), soc_peak_mc=st.integers(-(2**63), 2**63 - 1),
            power_limit_mw=st.sampled_from((0, 300_000, 2**32 - 1)), power_uw=st.integers(-(2**63), 2**63 - 1)))
    if npu is not None and npu.cores:
        npu.counters = {0: (draw(st.integers(0, 2**64 - 1)), draw(st.integers(0, 2**64 - 1)))}
        npu.memory = {0: (draw(st.integers(0, 2**64 - 1)), draw(st.integers(0, 2**64 - 1)))}
    return PciFunction(
        address, device_id=draw(st.sampled_from((1, 1, 1, 2, 2, 3))), driver=draw(st.sampled_from(("zelk", "zelk", None))),
        numa_node=draw(st.sampled_from((0, 0, 0, 1, -1, 2**31, "x"))), bridges=draw(st.sampled_from(((), ADDRESSES[address]))),
        link_speed=draw(st.sampled_from(("16.0 GT/s PCIe", "2.5 GT/s", "Unknown", "64.0 GT/s PCIe", "1e999 GT/s"))),
        link_width=draw(st.sampled_from((16, 0, "x", 2**40))),
        sriov_total_vfs=draw(st.sampled_from((None, 0, 4, 2**32))), npu=npu)


@st.composite
def hostile_machines(draw) -> HostileMachine:
    addresses = draw(st.lists(st.sampled_from(sorted(ADDRESSES)), min_size=1, max_size=3, unique=True))
    machine = Machine([draw(functions(address, index)) for index, address in enumerate(addresses)],
                      cpu_packages=(0, 0, 1, 1))
    damage = draw(st.lists(st.tuples(st.integers(0, 10**6), st.sampled_from((True, True, False)), hazards),
                           min_size=1, max_size=10))
    return HostileMachine(machine, damage)


# ---- calling everything --------------------------------------------------

def calls(smi, devices, pci_devices, power_limit):
    """(name, call, errors it may raise besides the module's own) for every
    module function and every public method of every object they give,
    with arguments taken from the objects at hand."""
    yield "list_devices", smi.list_devices, ()
    yield "list_pci_devices", smi.list_pci_devices, ()
    yield "list_disabled_devices", smi.list_disabled_devices, ()
    yield "driver_info", smi.driver_info, ()
    for pci in pci_devices:
        yield "get_pci_device", lambda pci=pci: smi.get_pci_device(pci.bdf()), ()
    for device in devices:
        yield "Device.set_power_limit", lambda device=device: device.set_power_limit(power_limit), (OverflowError,)
        yield "Device.set_governor_profile", lambda device=device: device.set_governor_profile(
            smi.GovernorProfile.PowerSave), ()
    for thing in (*devices, *pci_devices):
        yield from methods(thing, devices)


SKIPPED = {"set_power_limit", "set_governor_profile"}  # given their arguments above


def methods(thing, devices):
    """Every public method of `thing` that takes no argument or another
    object of its kind (another device for a device, the object itself
    otherwise)."""
    for name in dir(thing):
        method = getattr(thing, name)
        if name.startswith("_") or name in SKIPPED or not callable(method):
            continue
        parameters = list(inspect.signature(method).parameters)
        label = f"{type(thing).__name__}.{name}"
        if not parameters:
            yield label, method, ()
        elif parameters in (["other"], ["prev"]):
            for other in (devices if type(thing).__name__ == "Device" else (thing,)):
                yield label, lambda method=method, other=other: method(other), ()


def look_into(smi, value, depth=0):
    """Render a result and call every method of what it holds, as a caller
    would; returns what is not a plain value or one of the module's objects."""
    if isinstance(value, (bool, int, float, str, type(None))):
        return None
    if isinstance(value, (list, dict)):
        items = [*value.items()] if isinstance(value, dict) else value
        for item in items:
            for part in (item if isinstance(value, dict) else (item,)):
                if (strange := look_into(smi, part, depth)) is not None:
                    return strange
        return None
    if type(value).__module__ != "builtins" or not hasattr(smi, type(value).__name__):
        return value
    repr(value), str(value)
    if depth < 2 and type(value).__name__ not in ("Device", "PciDevice"):
        for _, method, _ in methods(value, ()):
            try:
                if (strange := look_into(smi, method(), depth + 1)) is not None:
                    return strange
            except smi.SmiError:
                pass
    return None


PREFIXES = {"UnknownArchError": "unknown architecture: ", "ParseError": "parse error: ", "IoError": "io error: ",
            "DeviceNotAvailableError": "device not available: ", "DeviceNotFoundError": "device not found: ",
            "UnexpectedValueError": "unexpected value: "}


def exercise(smi, devices, pci_devices, power_limit, report, trace=True):
    """Make every call; report each one's name before it starts (when
    tracing) and every result or error that the module may not give."""
    for name, call, allowed in calls(smi, devices, pci_devices, power_limit):
        if trace:
            report(f"call {name}")
        try:
            strange = look_into(smi, call())
            if strange is not None:
                report(f"fault {name} returned {type(strange)!r}")
        except smi.SmiError as e:
            kind = type(e).__name__
            if kind not in PREFIXES or not str(e).startswith(PREFIXES[kind]) or e.args != (str(e),):
                report(f"fault {name} raised {kind}: {e!r}")
        except (MemoryError, *allowed):
            pass
        except BaseException as e:  # noqa: B036 - whatever it is, it is a fault
            report(f"fault {name} raised {type(e).__name__}: {e}\n{traceback.format_exc()}")


# Far above what the interpreter, the module and the sanitizers' shadow
# memory take, and far below what reading an endless file without bound takes.
MEMORY_KIB = 1 << 20


@dataclass
class ChildRun:
    lines: list[str]
    status: str  # "exit N", "signal N" or "timeout"
    seconds: float
    peak_kib: int  # the most memory the child held, what it shared with the parent included

    @property
    def last_call(self) -> str:
        return next((line for line in reversed(self.lines) if line.startswith("call ")), "none")


@dataclass
class Child:
    """A forked child that runs a body and reports lines through a pipe."""
    pid: int
    pipe: int
    start: float

    def collect(self, timeout: float) -> ChildRun:
        """Read what the child reports until it ends, killing it if it is
        still running `timeout` seconds after it started."""
        data = b""
        timed_out = False
        while True:
            left = timeout - (time.monotonic() - self.start)
            if left <= 0 or not select.select([self.pipe], [], [], left)[0]:
                timed_out = True
                os.kill(self.pid, signal.SIGKILL)
                break
            chunk = os.read(self.pipe, 65536)
            if not chunk:
                break
            data += chunk
        os.close(self.pipe)
        _, wait_status, usage = os.wait4(self.pid, 0)
        if timed_out:
            status = "timeout"
        elif os.WIFSIGNALED(wait_status):
            status = f"signal {os.WTERMSIG(wait_status)}"
        else:
            status = f"exit {os.WEXITSTATUS(wait_status)}"
        return ChildRun(data.decode(errors="replace").splitlines(), status, time.monotonic() - self.start,
                        usage.ru_maxrss)


def start_child(body) -> Child:
    """Fork a child that runs body(report), each reported line going to the
    parent, then "done"; it exits with 1 if the body raises."""
    read_end, write_end = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            out = os.fdopen(write_end, "w", buffering=1)
            body(lambda line: out.write(line.replace("\n", "\n  ") + "\n"))
            out.write("done\n")
            out.flush()
            status = 0
        except BaseException:  # noqa: B036 - reported by the exit status
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(write_end)
    return Child(pid, read_end, start)


def run_in_child(body, timeout: float) -> ChildRun:
    """Run body(report) in a forked child and collect what it reports; a
    child still running after `timeout` seconds is killed."""
    return start_child(body).collect(timeout)
