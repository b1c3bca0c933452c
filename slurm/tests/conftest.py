"""Fixtures for the Slurm programs: simulated machines (the module's own
fixtures, loaded under a name of their own), the installed programs, and a
one-node Slurm cluster of Debian's real daemons inside the machine's
mount namespace (cluster.py).
"""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import tempfile
from contextlib import ExitStack
from pathlib import Path

import pytest

from cluster import Cluster

_spec = importlib.util.spec_from_file_location(
    "smi_fixtures", Path(__file__).resolve().parents[2] / "smi-py/tests/conftest.py")
_fixtures = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_fixtures)
sim_namespace = _fixtures.sim_namespace
faults = _fixtures.faults
installed = _fixtures.installed

DAEMONS = ("munged", "slurmctld", "slurmd", "scontrol", "srun", "sbatch")


@pytest.fixture(scope="session")
def cgroup_tree(sim_namespace, tmp_path_factory) -> Path:
    """The host's cgroup tree, bound where a mounted machine's /sys cannot
    hide it: slurmd does not start without /sys/fs/cgroup."""
    for daemon in DAEMONS:
        if shutil.which(daemon) is None:
            pytest.fail(f"{daemon} is not installed (scripts/lib.sh installs Slurm and munge)")
    if not os.path.isdir("/sys/fs/cgroup"):
        pytest.skip("this host has no /sys/fs/cgroup for slurmd")
    kept = tmp_path_factory.mktemp("cgroup")
    subprocess.run(["mount", "--rbind", "/sys/fs/cgroup", str(kept)], check=True)
    return kept


@pytest.fixture
def machine(sim_namespace, cgroup_tree):
    """machine(Machine(...)): mount it as the module's `sim` does, with the
    host's cgroup tree at /sys/fs/cgroup."""
    from tarvina_sim.mount import mounted

    with ExitStack() as mounts:
        def mount(m):
            root = mounts.enter_context(mounted(m))
            os.makedirs("/sys/fs/cgroup", exist_ok=True)
            subprocess.run(["mount", "--rbind", str(cgroup_tree), "/sys/fs/cgroup"], check=True)
            mounts.callback(subprocess.run, ["umount", "-R", "/sys/fs/cgroup"], check=False)
            return root
        yield mount


@pytest.fixture
def cluster(request):
    """cluster(node_line, gres_conf, **settings): start munged, slurmctld and
    slurmd with that NodeName line (without NodeName=), that gres.conf and
    any more slurm.conf settings; all are stopped at teardown, and their
    logs shown when the test failed."""
    started: list[Cluster] = []

    def start(node_line: str, gres_conf: str, **settings: str) -> Cluster:
        # Not under pytest's own directories, which only root may enter:
        # jobs of other users reach munged's socket here.
        c = Cluster(Path(tempfile.mkdtemp(prefix="tarvina-slurm-")), node_line, gres_conf, settings)
        started.append(c)
        c.start()
        return c
    yield start
    for c in started:
        c.stop()
        if getattr(request.node, "failed", False):
            print(c.logs())
        shutil.rmtree(c.root, ignore_errors=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    if call.when == "call" and outcome.get_result().failed:
        item.failed = True
