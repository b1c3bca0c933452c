"""The CDI file that `cdi generate` writes, used by a real container runtime:
Debian's podman with runc gives a container the device files a name asks
for, with the host's device numbers.

Each run of podman happens in a mount namespace of its own, where a tmpfs
over /run holds /run/cdi (podman 4.3 reads CDI files only from /etc/cdi and
/var/run/cdi, whatever its configuration says), and where the host's /sys
shows again (runc needs its cgroup mounts) while /dev stays the simulated
machine's. The container's root file system is one static busybox, so no
image is needed; podman keeps its storage, locks and state in directories of
the tests' own.
"""

from __future__ import annotations

import os
import shutil
import subprocess

import pytest
from tarvina_sim import Machine, Npu, PciFunction, mounted

# In podman's namespace: the CDI file is written where the boot unit writes it,
# from the simulated machine; then the machine's /sys makes way for the host's.
IN_NAMESPACE = r"""
mount -t tmpfs tmpfs /run
mkdir /run/cdi
"$TARVINA_SMI" cdi generate --output /var/run/cdi/tarvina.json
umount -l /sys
exec podman "$@"
"""

# What the container sees of the accelerator's files.
LIST_FILES = "cd /dev/zelk && stat -c '%n %t %T %F' *"


@pytest.fixture(scope="session")
def podman(sim_namespace, command, tmp_path_factory):
    """podman(*run_args): run a container of busybox with these arguments
    of `podman run`, after writing the CDI file of the mounted machine; skipped,
    with podman's own reason, where no container runs here."""
    missing = [name for name in ("podman", "runc", "busybox", "unshare") if shutil.which(name) is None]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)}")
    dirs = tmp_path_factory.mktemp("podman")
    (dirs / "rootfs/bin").mkdir(parents=True)
    shutil.copy(shutil.which("busybox"), dirs / "rootfs/bin/busybox")
    # The simulated /dev has no /dev/shm for podman's default locks.
    (dirs / "containers.conf").write_text('[engine]\nlock_type = "file"\n')
    env = {**os.environ, "TARVINA_SMI": command, "CONTAINERS_CONF": str(dirs / "containers.conf")}
    options = ["--root", dirs / "storage", "--runroot", dirs / "run", "--tmpdir", dirs / "tmp",
               "--storage-driver", "vfs", "--cgroup-manager", "cgroupfs", "--events-backend", "file",
               # crun refuses the hybrid cgroups of such hosts.
               "--runtime", "runc"]

    def run(*run_args: str) -> subprocess.CompletedProcess:
        args = [*options, "run", "--rm", "--network=none",
                # podman's default limits exceed what such hosts allow.
                "--ulimit", "nofile=1024:1024", "--ulimit", "nproc=4096:4096",
                *run_args[:-1], "--rootfs", dirs / "rootfs", "/bin/busybox", "sh", "-c", run_args[-1]]
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec", IN_NAMESPACE, "sh",
                               *map(str, args)], capture_output=True, text=True, env=env, timeout=120)

    with mounted(Machine()):
        probe = run("true")
    if probe.returncode != 0:
        last_line = (probe.stderr.strip().splitlines() or ["no message"])[-1]
        pytest.skip(f"podman runs no container here: {last_line}")
    return run


def host_files(*npus: int) -> list[str]:
    """The lines LIST_FILES prints for these devices' files on the host."""
    lines = []
    for npu in npus:
        for name in os.listdir("/dev/zelk"):
            if name == f"npu{npu}" or name.startswith(f"npu{npu}pe"):
                rdev = os.stat(f"/dev/zelk/{name}").st_rdev
                lines.append(f"{name} {os.major(rdev):x} {os.minor(rdev):x} character special file")
    return sorted(lines)


DIGIT_UUID = "0f6c2a4e-7b1d-4e3a-9c5f-2d8e1a7b3c90"
LETTER_UUID = "e3b1c2d4-5f60-4a7b-8c9d-0e1f2a3b4c5d"
NPU1_UUID = "b7a9c1d3-2e4f-4a6b-8c0d-1e2f3a4b5c6d"


@pytest.mark.parametrize(("uuid0", "device", "npus"), [
    (LETTER_UUID, "npu1", [1]),
    (LETTER_UUID, "all", [0, 1]),
    (LETTER_UUID, LETTER_UUID, [0]),
    # A name that begins with a digit: the file says 0.5.0, which podman 4.3 takes.
    (DIGIT_UUID, DIGIT_UUID, [0]),
    (DIGIT_UUID, "all", [0, 1]),
])
def test_container_sees_the_named_devices_files(sim, podman, uuid0, device, npus):
    sim(Machine([PciFunction("0000:51:00.0", npu=Npu(0, uuid=uuid0, cores=2)),
                 PciFunction("0000:52:00.0", npu=Npu(1, uuid=NPU1_UUID, cores=3))]))
    done = podman("--device", f"tarvina.dev/npu={device}", LIST_FILES)
    assert done.returncode == 0, done.stderr
    # Exactly the devices' own files: no other device's, no peer-to-peer file.
    assert sorted(done.stdout.splitlines()) == host_files(*npus)


def test_a_name_not_in_the_file_is_refused(sim, podman):
    sim(PciFunction("0000:51:00.0", npu=Npu(0)))
    done = podman("--device", "tarvina.dev/npu=npu1", LIST_FILES)
    assert done.returncode == 126 and "unresolvable CDI devices tarvina.dev/npu=npu1" in done.stderr
