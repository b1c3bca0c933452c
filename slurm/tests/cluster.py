"""A one-node Slurm cluster of Debian's own daemons, started inside this
process's private mount namespace, so that slurmd sees the simulated
machine's /sys and /dev: munged with a key of its own, slurmctld and slurmd,
each in the foreground with its files in one temporary directory, on free
ports, and each stopped by its process id.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

NODE = "simnode"  # the node's name in slurm.conf
PARTITION = "sim"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Cluster:
    root: Path  # every file of the cluster's, created by start()
    node_line: str  # slurm.conf's NodeName line, without NodeName=
    gres_conf: str
    settings: dict[str, str] = field(default_factory=dict)  # more slurm.conf lines
    daemons: dict[str, subprocess.Popen] = field(default_factory=dict)

    node_name = NODE

    @property
    def conf(self) -> Path:
        return self.root / "etc/slurm.conf"

    @property
    def env(self) -> dict[str, str]:
        return dict(os.environ, SLURM_CONF=str(self.conf), HWLOC_COMPONENTS="-x86")

    def start(self) -> None:
        for name in ("etc", "munge", "ctld", "spool", "log"):
            (self.root / name).mkdir(parents=True, exist_ok=True)
        # Users other than root reach munged through its socket.
        os.chmod(self.root, 0o755)
        os.chmod(self.root / "munge", 0o755)
        self._write_conf()
        self._start_munge()
        self._start("slurmctld", ["slurmctld", "-D", "-i"])
        self.start_slurmd()

    def _write_conf(self) -> None:
        r = self.root
        lines = {
            "ClusterName": "sim",
            "SlurmctldHost": f"{socket.gethostname()}(127.0.0.1)",
            "SlurmctldPort": str(free_port()),
            "SlurmdPort": str(free_port()),
            "AuthType": "auth/munge",
            "CredType": "cred/munge",
            "AuthInfo": f"socket={r}/munge/munge.socket.2",
            "SlurmUser": "root",
            "SlurmdUser": "root",
            "StateSaveLocation": f"{r}/ctld",
            "SlurmdSpoolDir": f"{r}/spool",
            "SlurmctldPidFile": f"{r}/ctld/slurmctld.pid",
            "SlurmdPidFile": f"{r}/spool/slurmd.pid",
            "SlurmctldLogFile": f"{r}/log/slurmctld.log",
            "SlurmdLogFile": f"{r}/log/slurmd.log",
            "SlurmdDebug": "debug",
            # No systemd and a hybrid cgroup tree here: track processes by
            # their parents and leave tasks unbound.
            "ProctrackType": "proctrack/linuxproc",
            "TaskPlugin": "task/none",
            "SelectType": "select/cons_tres",
            "SelectTypeParameters": "CR_Core",
            "GresTypes": "npu",
            "ReturnToService": "2",
            "MpiDefault": "none",
            "JobCompType": "jobcomp/none",
            "AccountingStorageType": "accounting_storage/none",
            "JobAcctGatherType": "jobacct_gather/none",
            "SchedulerParameters": "sched_interval=1",
            **self.settings,
        }
        text = "".join(f"{key}={value}\n" for key, value in lines.items())
        text += f"NodeName={NODE} NodeAddr=127.0.0.1 {self.node_line} State=UNKNOWN\n"
        text += f"PartitionName={PARTITION} Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n"
        self.conf.write_text(text)
        (self.root / "etc/gres.conf").write_text(self.gres_conf)

    def _start_munge(self) -> None:
        key = self.root / "munge/munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o600)
        m = self.root / "munge"
        self._start("munged", ["munged", "-F", f"--socket={m}/munge.socket.2", f"--key-file={key}",
                               f"--pid-file={m}/munged.pid", f"--seed-file={m}/munged.seed",
                               f"--log-file={m}/munged.log"])
        self._wait(lambda: (m / "munge.socket.2").exists(), "munged to listen")

    def start_slurmd(self) -> None:
        self._start("slurmd", ["slurmd", "-D", "-N", NODE])

    def stop_slurmd(self) -> None:
        self._stop("slurmd")

    def _start(self, name: str, argv: Sequence[str]) -> None:
        log = open(self.root / f"log/{name}.out", "ab")
        self.daemons[name] = subprocess.Popen(argv, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                              stdin=subprocess.DEVNULL)
        log.close()

    def _stop(self, name: str) -> None:
        process = self.daemons.pop(name, None)
        if process is None or process.poll() is not None:
            return
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def stop(self) -> None:
        # Jobs a failed test left running would outlive slurmd in their
        # slurmstepd; cancelled, they end with it.
        if "slurmctld" in self.daemons:
            try:
                self.run("scancel", "--quiet", f"--partition={PARTITION}", timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for name in ("slurmd", "slurmctld", "munged"):
            self._stop(name)

    def _wait(self, ready, what: str, timeout: float = 20) -> None:
        end = time.monotonic() + timeout
        while not ready():
            for name, process in self.daemons.items():
                if process.poll() is not None:
                    raise RuntimeError(f"{name} exited with {process.returncode} while waiting for {what}:\n"
                                       + self.logs())
            if time.monotonic() > end:
                raise RuntimeError(f"timed out waiting for {what}:\n" + self.logs())
            time.sleep(0.1)

    def logs(self) -> str:
        return "".join(f"--- {path.name}\n{path.read_text(errors='replace')[-3000:]}"
                       for path in sorted((self.root / "log").iterdir()))

    def run(self, *argv: str, timeout: float = 60, env: dict[str, str] | None = None,
            **kwargs) -> subprocess.CompletedProcess:
        """Run a command of Slurm's (or any) with this cluster's SLURM_CONF,
        plus `env`."""
        return subprocess.run(argv, env={**self.env, **(env or {})}, capture_output=True, text=True,
                              timeout=timeout, **kwargs)

    def node(self) -> dict[str, str]:
        """The node's fields, as `scontrol show node` prints them."""
        out = self.run("scontrol", "-o", "show", "node", NODE).stdout
        fields = {}
        for word in out.split():
            key, _, value = word.partition("=")
            fields[key] = value
        return fields

    def wait_state(self, state: str, timeout: float = 30) -> dict[str, str]:
        node: dict[str, str] = {}

        def reached() -> bool:
            nonlocal node
            node = self.node()
            return node.get("State") == state
        try:
            self._wait(reached, f"node state {state}", timeout)
        except RuntimeError as e:
            raise RuntimeError(f"node is {node.get('State')}, reason {node.get('Reason')}: {e}") from None
        return node
