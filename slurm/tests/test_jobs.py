"""Jobs on a real one-node Slurm cluster learn their accelerators from
tarvina-slurm-task-prolog, and Slurm allocates by the generated gres.conf."""

from __future__ import annotations

import os
import re
import subprocess
import time

import pytest

from conftest import installed
from tarvina_sim import Machine, Npu, PciFunction

NODE_LINE = "CPUs=32 Boards=1 SocketsPerBoard=2 CoresPerSocket=16 ThreadsPerCore=1"  # a machine's default CPUs
SHOW = 'echo "devices=${TARVINA_VISIBLE_DEVICES-unset}"'


def gres_conf() -> tuple[str, str]:
    """The generated gres.conf, and the Gres= it says the node line takes."""
    out = subprocess.run([installed("tarvina-smi"), "slurm", "gres-conf"], capture_output=True, text=True,
                         check=True).stdout
    return out, re.search(r"Gres=(\S+)", out).group(1)


def start(cluster, gres_conf_text: str | None = None):
    """Start a cluster on the mounted machine, with the generated gres.conf
    or `gres_conf_text`, and the task prolog."""
    text, gres = gres_conf()
    c = cluster(f"{NODE_LINE} Gres={gres}", gres_conf_text or text, TaskProlog=installed("tarvina-slurm-task-prolog"))
    c.wait_state("IDLE")
    return c


def seen(output: str) -> str:
    return re.search(r"devices=(\S*)", output).group(1)


FOUR = Machine([PciFunction(f"0000:5{n}:00.0", numa_node=n // 2, npu=Npu(n)) for n in range(4)])


def test_each_job_sees_the_devices_it_holds(machine, cluster, tmp_path):
    machine(FOUR)
    c = start(cluster)
    # Two jobs at once, each holding one device while the other runs.
    jobs = [subprocess.Popen(["srun", "--gres=npu:1", "sh", "-c", f"{SHOW}; sleep 2"], env=c.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outputs = [job.communicate(timeout=60) for job in jobs]
    assert all(job.returncode == 0 for job in jobs), outputs
    one, other = (seen(out) for out, _ in outputs)
    assert {one, other} <= {"npu0", "npu1", "npu2", "npu3"} and one != other

    two = c.run("srun", "--gres=npu:2", "sh", "-c", SHOW)
    assert two.returncode == 0, two.stderr
    assert seen(two.stdout) == "npu0,npu1"  # the first two, which share a socket
    # A job without devices sees none, even when the shell it came from
    # had the variable set.
    none = c.run("srun", "sh", "-c", SHOW, env={"TARVINA_VISIBLE_DEVICES": "npu3"})
    assert (none.returncode, seen(none.stdout)) == (0, "unset"), none.stderr


def test_a_batch_job_of_an_ordinary_user(machine, cluster):
    machine(FOUR)
    c = start(cluster)
    out = c.root / "jobs"
    out.mkdir(mode=0o777)
    out.chmod(0o777)
    batch = c.run("runuser", "-u", "nobody", "--", "sbatch", "--wait", "--gres=npu:3", f"--chdir={out}",
                  f"--output={out}/job.out", "--wrap", SHOW)
    assert batch.returncode == 0, batch.stdout + batch.stderr
    assert seen((out / "job.out").read_text()) == "npu0,npu1,npu2"


# Sockets alternate along the PCI addresses, so the first two devices are
# the worse linked pair (5, across sockets), the first and third the better
# (6, one socket). Cores= is taken out, so that only the links tell them
# apart: Slurm takes the first two free devices, unless Links says better.
ALTERNATING = Machine([PciFunction(f"0000:5{n}:00.0", numa_node=n % 2, npu=Npu(n)) for n in range(4)])


@pytest.mark.parametrize("links, pair", [(True, "npu0,npu2"), (False, "npu0,npu1")])
def test_which_pair_a_two_device_job_gets(machine, cluster, links, pair):
    machine(ALTERNATING)
    text, _ = gres_conf()
    assert "Links=-1,5,6,5" in text
    text = re.sub(r" Cores=\S+", "", text)
    if not links:
        text = re.sub(r" Links=\S+", "", text)
    c = start(cluster, text)
    two = c.run("srun", "--gres=npu:2", "sh", "-c", SHOW)
    assert (two.returncode, seen(two.stdout)) == (0, pair), two.stderr


def test_as_gpus_without_the_gpu_libraries_variables(machine, cluster):
    """The alternative some sites take: Slurm's GPU options then apply, and
    Slurm itself tells a step its devices, by the numbers in their names."""
    machine(FOUR)
    text = subprocess.run([installed("tarvina-smi"), "slurm", "gres-conf", "--name", "gpu"],
                          capture_output=True, text=True, check=True).stdout
    assert text.startswith("# This node's line in slurm.conf takes Gres=gpu:zelk:4 (and GresTypes=gpu)\n")
    assert "Name=gpu Flags=no_gpu_env Type=zelk File=/dev/zelk/npu0 " in text
    c = cluster(f"{NODE_LINE} Gres=gpu:zelk:4", text, GresTypes="gpu")
    c.wait_state("IDLE")
    job = c.run("srun", "--gpus=2", "sh", "-c", 'echo "$SLURM_STEP_GPUS ${CUDA_VISIBLE_DEVICES-unset}"')
    assert (job.returncode, job.stdout) == (0, "0,1 unset\n"), job.stderr
