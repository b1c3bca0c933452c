"""tarvina-slurm-task-prolog against a stand-in scontrol that answers from a
table: what jobs of several nodes and types look like, and a controller
that fails or does not answer."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import pytest

from conftest import installed

FAKE_SCONTROL = f"""#!{sys.executable}
import json, os, sys, time
answer = json.load(open(os.environ["FAKE_ANSWERS"])).get(" ".join(sys.argv[1:]))
if answer is None:
    sys.exit("fake scontrol: no answer for " + " ".join(sys.argv[1:]))
time.sleep(answer.get("sleep", 0))
sys.stdout.write(answer.get("out", ""))
sys.stderr.write(answer.get("err", ""))
sys.exit(answer.get("status", 0))
"""

FOUR_NODES_GRES_CONF = "NodeName=n[1-4] Name=npu Type=zelk File=/dev/zelk/npu[0-3]\n"
# slurmd gathers each type's lines where the type first appears: npu0,
# npu2, then npu1, npu3.
MIXED_GRES_CONF = """\
# two types
Name=npu Type=zelk_plus File=/dev/zelk/npu0
Name=npu Type=zelk File=/dev/zelk/npu1
name=npu type=zelk_plus \\
    file=/dev/zelk/npu2
Name=gpu File=/dev/other0
Name=npu Type=zelk File=/dev/zelk/npu3
"""
HOSTNAMES = {
    "show hostnames n[1-2]": {"out": "n1\nn2\n"},
    "show hostnames n[1-4]": {"out": "n1\nn2\nn3\nn4\n"},
    "show hostnames /dev/zelk/npu[0-3]": {"out": "/dev/zelk/npu0\n/dev/zelk/npu1\n/dev/zelk/npu2\n/dev/zelk/npu3\n"},
}


def show_job(*node_lines: str) -> dict:
    lines = "".join(f"     {line}\n" for line in node_lines)
    return {"show job -d 7": {"out": f"JobId=7 JobName=x\n   JOB_GRES=npu:2\n{lines}   MinCPUsNode=1\n"}}


@pytest.fixture
def prolog(tmp_path):
    """prolog(answers, gres_conf, **env): run the task prolog of job 7 on
    node n2 with a stand-in scontrol giving `answers`."""
    scontrol = tmp_path / "bin/scontrol"
    scontrol.parent.mkdir()
    scontrol.write_text(FAKE_SCONTROL)
    scontrol.chmod(0o755)

    def run(answers: dict, gres_conf: str = FOUR_NODES_GRES_CONF, *args: str, **env: str):
        (tmp_path / "answers.json").write_text(json.dumps({**HOSTNAMES, **answers}))
        (tmp_path / "gres.conf").write_text(gres_conf)
        environment = {"PATH": f"{scontrol.parent}:/usr/bin:/bin", "FAKE_ANSWERS": str(tmp_path / "answers.json"),
                       "SLURM_CONF": str(tmp_path / "slurm.conf"), "SLURM_JOB_ID": "7", "SLURMD_NODENAME": "n2",
                       **env}
        return subprocess.run([installed("tarvina-slurm-task-prolog"), *args], env=environment,
                              capture_output=True, text=True, timeout=30)
    return run


@pytest.mark.parametrize("answers, gres_conf, env, out", [
    # n2 is in the first group of nodes.
    (show_job("Nodes=n[1-2] CPU_IDs=0-1 Mem=0 GRES=npu:zelk:2(IDX:1,3)", "Nodes=n3 CPU_IDs=0 Mem=0 GRES=npu:zelk:1(IDX:0)"),
     FOUR_NODES_GRES_CONF, {}, "export TARVINA_VISIBLE_DEVICES=npu1,npu3\n"),
    # Indices count the lines in slurmd's order; other GRES do not count.
    (show_job("Nodes=n2 CPU_IDs=0 Mem=0 GRES=gpu:1(IDX:0),npu:zelk:1(IDX:2),npu:zelk_plus:1(IDX:1)"),
     MIXED_GRES_CONF, {}, "export TARVINA_VISIBLE_DEVICES=npu2,npu1\n"),
    (show_job("Nodes=n2 CPU_IDs=0 Mem=0 GRES=npu:zelk:4(IDX:0-3)"), MIXED_GRES_CONF, {},
     "export TARVINA_VISIBLE_DEVICES=npu0,npu2,npu1,npu3\n"),
    # None on this node: nothing, or the submitter's value taken away.
    (show_job("Nodes=n2 CPU_IDs=0 Mem=0 GRES=gpu:1(IDX:0)"), FOUR_NODES_GRES_CONF, {}, ""),
    (show_job("Nodes=n2 CPU_IDs=0 Mem=0 GRES="), FOUR_NODES_GRES_CONF, {"TARVINA_VISIBLE_DEVICES": "npu0"},
     "unset TARVINA_VISIBLE_DEVICES\n"),
    (show_job("Nodes=n1 CPU_IDs=0 Mem=0 GRES=npu:1(IDX:0)"), FOUR_NODES_GRES_CONF, {}, ""),
])
def test_the_devices_of_this_node(prolog, answers, gres_conf, env, out):
    result = prolog(answers, gres_conf, **env)
    assert (result.returncode, result.stdout, result.stderr) == (0, out, "")


PREFIX = "tarvina-slurm-task-prolog: "


@pytest.mark.parametrize("answers, gres_conf, message", [
    ({"show job -d 7": {"err": "slurm_load_jobs error: Invalid job id specified\n", "status": 1}},
     FOUR_NODES_GRES_CONF, "unexpected value: scontrol show job -d 7: slurm_load_jobs error: Invalid job id specified"),
    (show_job("Nodes=n2 CPU_IDs=0 Mem=0 GRES=npu:1(IDX:4)"), FOUR_NODES_GRES_CONF,
     "unexpected value: job 7 holds npu 4 on n2, and gres.conf lists 4 there"),
    (show_job("Nodes=n2 CPU_IDs=0 Mem=0 GRES=npu:1(IDX:x)"), FOUR_NODES_GRES_CONF,
     "parse error: job 7: unreadable GRES=npu:1(IDX:x)"),
    (show_job("Nodes=n2 CPU_IDs=0 Mem=0 GRES=npu:1(IDX:0)"), "Name=npu Count=4\n",
     "unexpected value: {dir}/gres.conf: a line of Name=npu without File="),
])
def test_failures_are_one_line_for_the_log_and_one_for_the_user(prolog, tmp_path, answers, gres_conf, message):
    result = prolog(answers, gres_conf)
    message = message.format(dir=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (1, f"print {PREFIX}{message}\n",
                                                                 f"{PREFIX}{message}\n")


def test_a_controller_that_does_not_answer(prolog):
    started = time.monotonic()
    result = prolog({"show job -d 7": {"sleep": 30}}, FOUR_NODES_GRES_CONF, "--timeout", "0.5")
    assert time.monotonic() - started < 2
    assert result.returncode == 1
    assert result.stderr == f"{PREFIX}io error: timed out after 0.5 s (running scontrol show job -d 7)\n"


def test_outside_a_job(prolog):
    result = prolog({}, FOUR_NODES_GRES_CONF, SLURM_JOB_ID="")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(PREFIX + "SLURM_JOB_ID and SLURMD_NODENAME are not set")
