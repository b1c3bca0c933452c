"""tarvina-sim: a simulated machine from the shell.

    tarvina-sim [show [--machine FILE]]
    tarvina-sim run [--machine FILE] [--live] -- COMMAND [ARGS...]
    tarvina-sim fault set [--pid PID] PATH block [SECONDS]|delay SECONDS|errno NAME
    tarvina-sim fault clear [--pid PID] PATH
    tarvina-sim fault list [--pid PID]

`show` (the default) mounts the machine and prints what tarvina_smi finds on
it; `run` runs any command inside it and exits with the command's status.
The machine is the built-in example unless a TOML file describes another.
`fault` changes the faults of the machine of a running `run`: the one it is
called from inside, the one of process PID, or the only one.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time
from contextlib import ExitStack
from pathlib import Path

from .fault import SYNTAX, Fault, FaultError, FaultsUnavailable
from .fault_control import ENVIRONMENT, clear_fault, find_run, list_faults, run_socket, set_fault
from .live import advance, live_npus
from .machine import Machine
from .machine_file import EXAMPLES, MachineFileError, load_machine
from .mount import mounted
from .namespace import NamespaceUnavailable

EXAMPLE_MACHINE = load_machine(EXAMPLES / "example.toml")

# Exit statuses of tarvina-sim itself; `run` otherwise exits with the
# command's status, or 128 + N when a signal N ended the command.
EXIT_NO_RUN = 1  # fault: no run to take it
EXIT_USAGE = 2  # bad arguments, a bad machine file, or a fault or file the machine does not take
EXIT_NO_FAULTS = 124  # the machine's faults cannot be served: no FUSE
EXIT_NO_NAMESPACE = 125  # neither root nor a user namespace to mount the machine in
EXIT_CANNOT_RUN = 126  # the command exists but cannot be run
EXIT_NOT_FOUND = 127  # no such command

# How often a live machine moves on.
LIVE_INTERVAL_SECONDS = 0.1


def describe(tarvina_smi, device) -> None:
    """Print what the module reads of one device; a failure prints as its text."""
    print(repr(device))
    readings = {
        "firmware": device.firmware_version,
        "temperature": device.device_temperature,
        "power (W)": device.power_consumption,
        "power limit (mW)": device.power_limit,
        "core status": device.core_status,
        "clocks (MHz)": device.core_frequency,
        "governor": device.governor_profile,
        "throttle": device.throttle_reason,
        "memory": device.memory_usage,
        "pcie link": lambda: device.pcie_info().link_info(),
    }
    for name, read in readings.items():
        try:
            value = read()
        except tarvina_smi.SmiError as e:
            value = e
        print(f"  {name}: {value}")


def show() -> int:
    try:
        import tarvina_smi
    except ImportError as e:
        print(f"tarvina-sim: cannot import tarvina_smi ({e}); build the extension module "
              "and put it on PYTHONPATH", file=sys.stderr)
        return 1
    try:
        for function in tarvina_smi.list_pci_devices():
            print(repr(function))
        print(f"disabled: {tarvina_smi.list_disabled_devices()!r}")
        print(f"driver: {tarvina_smi.driver_info()}")
        devices = tarvina_smi.list_devices()
        for device in devices:
            describe(tarvina_smi, device)
        if devices:
            first, last = devices[0], devices[-1]
            print(f"{first.device_name()} to {last.device_name()}: {first.device_to_device_link_type(last)}, "
                  f"peer-to-peer {first.p2p_accessible(last)}")
    except BrokenPipeError:  # piped into a program that stopped reading
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    return 0


def run(command: list[str], machine: Machine, root: Path, live: bool, control: Path | None) -> int:
    """Run the command to its end and return its exit status."""
    # Looked up as a shell does: a directory of PATH we may not search is
    # passed over, not the reason to give up.
    program = command[0] if "/" in command[0] else shutil.which(command[0])
    if program is None or not os.path.lexists(program):
        return _fail(f"{command[0]}: command not found", EXIT_NOT_FOUND)
    # Ctrl-C and Ctrl-\ reach the command from the terminal: it decides
    # whether they end it. A request to end sent to us alone is passed on,
    # once the command has started if it comes sooner. Set before the start,
    # as handlers, unlike ignored signals, do not carry over to the command.
    child: subprocess.Popen | None = None
    early: list[int] = []

    def pass_on(signum: int, frame: object) -> None:
        if child is None:
            early.append(signum)
        else:
            child.send_signal(signum)
    for signum in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(signum, lambda signum, frame: None)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, pass_on)
    environment = dict(os.environ)
    if control is not None:
        environment[ENVIRONMENT] = str(control)
    try:
        child = subprocess.Popen(command, executable=program, env=environment)
    except OSError as e:
        return _fail(f"cannot run {command[0]}: {e.strerror}", EXIT_CANNOT_RUN)
    for request in early:
        child.send_signal(request)
    status = _wait_moving(child, machine, root) if live else child.wait()
    return status if status >= 0 else 128 - status


def _wait_moving(child: subprocess.Popen, machine: Machine, root: Path) -> int:
    """Wait for the child while the machine moves on every interval."""
    npus = live_npus(machine, root)
    scratch = root / "live"  # beside sys and dev on the same tmpfs, for renames
    scratch.mkdir()
    rng = random.Random()
    last = time.monotonic()
    while True:
        try:
            return child.wait(timeout=LIVE_INTERVAL_SECONDS)
        except subprocess.TimeoutExpired:
            now = time.monotonic()
            advance(npus, now - last, rng, scratch)
            last = now


def change_faults(args: argparse.Namespace) -> int:
    """tarvina-sim fault: talks to the machine's fault server, mounts nothing."""
    try:
        # A fault mistyped is told before a missing run.
        fault = Fault.parse(" ".join(args.fault)) if args.fault_action == "set" else None
        control = find_run(args.pid)
        if fault is not None:
            set_fault(args.path, fault, control)
        elif args.fault_action == "clear":
            clear_fault(args.path, control)
        else:
            for path, faulted in list_faults(control).items():
                print(f"{path}\t{faulted}")
    except FaultsUnavailable as e:
        return _fail(str(e), EXIT_NO_FAULTS)
    except FaultError as e:
        return _fail(str(e), EXIT_NO_RUN)
    except ValueError as e:
        return _fail(str(e), EXIT_USAGE)
    return 0


def _fail(message: str, status: int) -> int:
    print(f"tarvina-sim: {message}", file=sys.stderr)
    return status


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="tarvina-sim",
        description="Run programs against a simulated zelk machine, mounted over /sys and /dev "
                    "in a private mount namespace (a user namespace when not root).",
        epilog=f"exit status: run exits with the command's (128+N when signal N ended it); "
               f"{EXIT_USAGE} bad arguments or machine file, {EXIT_NO_FAULTS} the machine's faults "
               f"cannot be served (no FUSE), {EXIT_NO_NAMESPACE} no namespace "
               f"to mount the machine in, {EXIT_CANNOT_RUN} command not runnable, "
               f"{EXIT_NOT_FOUND} command not found")
    commands = parser.add_subparsers(dest="action", required=True, metavar="{show,run,fault}")
    machine_help = "TOML file describing the machine (default: the built-in example)"
    show_parser = commands.add_parser("show", help="show what the library finds on the machine (the default)")
    show_parser.add_argument("--machine", metavar="FILE", help=machine_help)
    run_parser = commands.add_parser("run", help="run a command inside the machine",
                                     usage="tarvina-sim run [-h] [--machine FILE] [--live] -- COMMAND [ARGS...]")
    run_parser.add_argument("--machine", metavar="FILE", help=machine_help)
    run_parser.add_argument("--live", action="store_true",
                            help="advance counters and let sensors drift while the command runs")
    run_parser.add_argument("command", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    fault_parser = commands.add_parser(
        "fault", help="make a file of a running machine block, answer late or fail",
        description="Set, clear or list the faults of the machine of a running tarvina-sim run: "
                    "the one this is run inside, the one of process PID, or the only one. "
                    f"A fault is {SYNTAX}.",
        epilog=f"exit status: 0 done, {EXIT_NO_RUN} no such run, {EXIT_USAGE} bad fault or file, "
               f"{EXIT_NO_FAULTS} FUSE not available")
    fault_actions = fault_parser.add_subparsers(dest="fault_action", required=True)
    pid_help = "the process ID of the tarvina-sim run"
    set_parser = fault_actions.add_parser("set", help="give a file a fault, in place of the one it had")
    set_parser.add_argument("--pid", type=int, help=pid_help)
    set_parser.add_argument("path", metavar="PATH", help="the file, as programs in the machine see it")
    set_parser.add_argument("fault", metavar="FAULT", nargs="+", help=SYNTAX)
    clear_parser = fault_actions.add_parser("clear", help="take a file's fault away, releasing its readers")
    clear_parser.add_argument("--pid", type=int, help=pid_help)
    clear_parser.add_argument("path", metavar="PATH")
    list_parser = fault_actions.add_parser("list", help="the faulted files, each with its fault")
    list_parser.add_argument("--pid", type=int, help=pid_help)
    args = parser.parse_args(argv or ["show"])
    if args.action == "run":
        if args.command[:1] == ["--"]:
            args.command = args.command[1:]
        if not args.command:
            run_parser.error("a command to run is needed")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    if args.action == "fault":
        return change_faults(args)
    try:
        machine = load_machine(args.machine) if args.machine else EXAMPLE_MACHINE
    except MachineFileError as e:
        return _fail(str(e), EXIT_USAGE)
    source = args.machine or "the built-in machine"
    with ExitStack() as stack:
        try:
            # A run listens for faults from the start, for shells outside.
            control = run_socket(os.getpid()) if args.action == "run" else None
            root = stack.enter_context(mounted(machine, control))
        except NamespaceUnavailable as e:
            return _fail(str(e), EXIT_NO_NAMESPACE)
        except FaultsUnavailable as e:
            return _fail(f"{source}: its faults cannot be served: {e}", EXIT_NO_FAULTS)
        except ValueError as e:  # functions that clash, found as the tree is laid out
            return _fail(f"{source}: {e}", EXIT_USAGE)
        except (OSError, FaultError) as e:  # no temporary directory to mount the tree on, for one
            return _fail(f"cannot set up the simulated machine: {e}", EXIT_NO_NAMESPACE)
        status = run(args.command, machine, root, args.live, control) if args.action == "run" else show()
    return status


if __name__ == "__main__":
    sys.exit(main())
