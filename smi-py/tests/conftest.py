"""Fixtures that give each test a simulated machine mounted over /sys and /dev,
and the finding of installed programs, for the programs' suites too."""

from __future__ import annotations

import os
import shutil
import sys
import sysconfig
import tempfile
from contextlib import ExitStack
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings
from hypothesis.configuration import set_hypothesis_home_dir

# Import the simulated machine from the source tree.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tarvina_sim import FaultsUnavailable, Machine, NamespaceUnavailable, Npu, PciFunction  # noqa: E402
from tarvina_sim import enter_private_namespace, mounted  # noqa: E402

# Generated cases: a modest number per test, since the suite also runs under
# the sanitizers; no deadline, as a simulated machine is slow to mount and a
# sanitized call slow to run; nothing saved in the tree. TARVINA_HYPOTHESIS=long
# tries many more.
_GENERATED = dict(deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("default", max_examples=300, **_GENERATED)
settings.register_profile("long", max_examples=20000, **_GENERATED)
settings.load_profile(os.environ.get("TARVINA_HYPOTHESIS", "default"))
# Its cache of Unicode tables goes outside the tree too.
set_hypothesis_home_dir(os.path.join(tempfile.gettempdir(), "tarvina-hypothesis"))


def installed(program: str) -> str:
    """The program `pip install` put beside this interpreter, or the one the
    variable named after it names (TARVINA_SMI for tarvina-smi,
    TARVINA_EXPORTER, ...: a sanitized build)."""
    variable = program.upper().replace("-", "_")
    if variable in os.environ:
        return os.path.abspath(os.environ[variable])
    found = shutil.which(program, path=sysconfig.get_path("scripts"))
    if found is None:
        pytest.fail(f"{program} is not installed in {sysconfig.get_path('scripts')}")
    return found


@pytest.fixture(scope="session")
def sim_namespace() -> None:
    """Enter the private mount namespace once per session (inside a user
    namespace when not root) and check that a machine can be mounted in it.

    When either is impossible the skip is cached with the fixture, so every
    test that needs it is skipped with the same reason.
    """
    try:
        enter_private_namespace()
        with mounted(Machine()):
            pass
    except NamespaceUnavailable as e:
        pytest.skip(str(e))


def as_machine(items: tuple[Machine | PciFunction, ...]) -> Machine:
    if len(items) == 1 and isinstance(items[0], Machine):
        return items[0]
    if not all(isinstance(item, PciFunction) for item in items):
        raise TypeError("sim() takes one Machine or any number of PciFunction")
    return Machine(list(items))


@pytest.fixture
def sim(sim_namespace):
    """sim(Machine(...)) or sim(PciFunction(...), ...): mount that machine for
    the rest of the test and return the tree's root; unmounted at teardown.
    A machine with faults is skipped where FUSE cannot be used."""
    with ExitStack() as mounts:
        def mount(*items: Machine | PciFunction) -> Path:
            try:
                return mounts.enter_context(mounted(as_machine(items)))
            except (NamespaceUnavailable, FaultsUnavailable) as e:
                pytest.skip(str(e))
        yield mount


@pytest.fixture(scope="session")
def faults(sim_namespace) -> None:
    """Check once that a mounted machine's files can be given faults
    (tarvina_sim.set_fault), so that every test that needs them is skipped
    with the same reason where FUSE cannot be used."""
    try:
        with mounted(Machine(faults={"/sys/bus/pci/drivers_probe": "errno EIO"})):
            pass
    except FaultsUnavailable as e:
        pytest.skip(str(e))


@pytest.fixture
def one_device(sim):
    """one_device(device_id=1, **npu): mount a machine with one accelerator,
    npu0 at 0000:51:00.0 described by Npu(0, **npu), and return its Device."""
    import tarvina_smi

    def mount(device_id: int = 1, **npu):
        sim(PciFunction("0000:51:00.0", device_id=device_id, npu=Npu(0, **npu)))
        device, = tarvina_smi.list_devices()
        return device
    return mount
